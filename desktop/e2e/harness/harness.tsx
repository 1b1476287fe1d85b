// Test-only page: mounts MarkdownEditor instances driven from the browser
// tests and benchmarks through window.__h. Never part of the application build.
import { markdown } from "@codemirror/lang-markdown";
import { syntaxParserRunning, syntaxTree } from "@codemirror/language";
import { EditorView } from "@codemirror/view";
import { useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { editorExtensionGroups, editorExtensions, type ExtensionGroup } from "../../src/editor/extensions";
import { MarkdownEditor, requestJump, type MarkdownEditorProps } from "../../src/editor/MarkdownEditor";
import { appendPart, markdownParts, renderMarkdown, readingWikiHref, renderPart } from "../../src/editor/render";
import { attachmentFolder, joinPath } from "../../src/editor/links";
import { fenceIndexField } from "../../src/editor/livepreview/docModel";
import { buildDecorations, livePreviewPlugin } from "../../src/editor/livepreview/plugin";
import { isParsingAhead } from "../../src/editor/parseAhead";
import type { TableOpName } from "../../src/editor/table/model";
import { tableField, tableOp } from "../../src/editor/table/widget";
import "../../src/styles.css";

type Cfg = Omit<MarkdownEditorProps, "onEdit" | "onPasteImage" | "resolveImage" | "onOpenPath" | "onOpenWiki" | "onInsertImage"> & {
  id: string;
  /** Resolve images through `Harness.images` (vault path → URL). */
  withImages?: boolean;
};

export interface Harness {
  /** Mounts editor `id` or changes its props. */
  set(id: string, patch: Partial<Cfg>): void;
  remove(id: string): void;
  /** The latest reported edits, at most `maxEdits` (big texts are not hoarded). */
  edits: { id: string; path: string; text: string }[];
  maxEdits: number;
  toasts: { msg: string; kind: string }[];
  pasted: { name: string; type: string; notePath: string }[];
  /** Vault paths opened through links, and wiki targets. */
  opened: string[];
  wikis: string[];
  /** Image URLs by vault path, for editors mounted with `withImages`. */
  images: Record<string, string>;
  /** Attachment mode of the harness's image store; unset stores at "Attachments/pasted image.png". */
  attachMode: string | null;
  /** The file the dialog insertion "picks" (stored path), or null. */
  dialogPick: string | null;
  /** Whether the owner passes reported texts back as `doc` (default true). */
  echo: boolean;
  renderMarkdown: typeof renderMarkdown;
  /**
   * Builds the reading page of `text` into a box on the page, all parts at
   * once, and gives the time (ms): with `direct` as the reading view does,
   * else by inserting each part's HTML (parsed again by the page).
   */
  buildPage(text: string, direct: boolean): number;
  readingWikiHref: typeof readingWikiHref;
  requestJump: typeof requestJump;
  /** The CodeMirror view of editor `id`. */
  view(id: string): EditorView | null;
  /**
   * Mounts a CodeMirror view outside React as editor `id`, for comparison:
   * with the Markdown language only, with the editor's whole extension set
   * (`full` true), or with the Markdown language and the named groups of it.
   * With `editorBox`, inside the editor component's own boxes and styles.
   */
  bare(id: string, doc: string, full?: boolean | ExtensionGroup[], editorBox?: boolean): void;
  /**
   * Destroys the view `bare` mounted as `id` and removes its box: a view only
   * taken off the page would go on parsing in idle time, under the next
   * editor's keystrokes.
   */
  unbare(id: string): void;
  /**
   * Median times (ms) of the live preview's work in editor `id`: building the
   * decorations of the visible lines, and the per-document models' update for
   * a one-character edit in the middle of the note.
   */
  measureRebuild(id: string, runs: number): { build: number; edit: number };
  /**
   * Lines the live preview decorated again for an Enter typed in the middle of
   * editor `id`'s screen, against the lines it decorates on screen (the Enter
   * is taken back afterwards).
   */
  enterLines(id: string): { redecorated: number; visible: number };
  /**
   * Differences between editor `id`'s live-preview decorations and a full
   * build of its visible lines (empty when they agree), as readable lines.
   */
  decorationDiff(id: string): string[];
  /** How many tables editor `id`'s note holds, and how many of them are drawn as grids. */
  tables(id: string): { all: number; shown: number };
  /** Runs a table operation on the table starting at `from` in editor `id`. */
  tableOp(id: string, from: number, row: number, col: number, op: string): boolean;
  /** How far editor `id`'s syntax tree reaches, its viewport's end, and whether parsing goes on in the background. */
  parse(id: string): { tree: number; viewportTo: number; length: number; running: boolean };
}

declare global {
  interface Window {
    __h: Harness;
  }
}

const h: Harness = {
  set: () => undefined,
  remove: () => undefined,
  edits: [],
  maxEdits: 50,
  toasts: [],
  pasted: [],
  opened: [],
  wikis: [],
  images: {},
  attachMode: null,
  dialogPick: null,
  echo: true,
  renderMarkdown,
  readingWikiHref,
  requestJump,
  view(id) {
    const dom = document.querySelector(`[data-editor-id="${id}"] .cm-editor`);
    return dom ? EditorView.findFromDOM(dom as HTMLElement) : null;
  },
  bare(id, doc, full = false, editorBox = false) {
    const box = document.createElement("div");
    box.className = "pane";
    box.setAttribute("data-editor-id", id);
    box.style.cssText = "position:fixed;inset:0;background:#fff;overflow:auto";
    document.body.append(box);
    let parent = box;
    if (editorBox) {
      box.innerHTML = '<div class="md-editor"><div class="md-body"><div class="editor-host"></div></div></div>';
      parent = box.querySelector(".editor-host")!;
    }
    const options = {
      onChange: () => undefined,
      // As the editor component does: a long note's text is read when it is reported, not per keystroke.
      onChangeLazy: () => undefined,
      dark: false,
      titles: () => [],
      openLink: () => undefined,
      images: null,
      pasteImage: () => false,
    };
    let extensions;
    if (full === true) extensions = editorExtensions(options);
    else {
      const groups = full || [];
      extensions = [
        groups.includes("language") ? [] : markdown(),
        EditorView.lineWrapping,
        editorExtensionGroups(options).filter((g) => groups.includes(g.group)).map((g) => g.ext),
      ];
    }
    new EditorView({ doc, extensions, parent });
  },
  unbare(id) {
    h.view(id)?.destroy();
    document.querySelector(`[data-editor-id="${id}"]`)?.remove();
  },
  buildPage(text, direct) {
    const box = document.createElement("div");
    box.className = "md-preview";
    document.body.append(box);
    const t0 = performance.now();
    const { parts } = markdownParts(text);
    for (const part of parts) {
      if (direct) appendPart(box, part, readingWikiHref, parts.length > 1);
      else box.insertAdjacentHTML("beforeend", renderPart(part, readingWikiHref, parts.length > 1));
    }
    const ms = performance.now() - t0;
    box.remove();
    return ms;
  },
  parse(id) {
    const view = h.view(id)!;
    return {
      tree: syntaxTree(view.state).length,
      viewportTo: view.viewport.to,
      length: view.state.doc.length,
      running: isParsingAhead(view) || syntaxParserRunning(view),
    };
  },
  tables(id) {
    const t = h.view(id)!.state.field(tableField);
    return { all: t.all.size, shown: t.shown.size };
  },
  tableOp(id, from, row, col, op) {
    return tableOp(h.view(id)!, { from, row, col }, op as TableOpName);
  },
  decorationDiff(id) {
    const view = h.view(id)!;
    const dump = (set: ReturnType<typeof buildDecorations>) => {
      const out: string[] = [];
      for (const it = set.iter(); it.value; it.next()) {
        const d = it.value;
        const w = d.spec.widget as object | undefined;
        const spec = { ...d.spec, widget: w ? `${w.constructor.name}${JSON.stringify(w)}` : undefined };
        out.push(`${view.state.doc.lineAt(it.from).number}:${it.from}-${it.to} ${JSON.stringify(spec)}`);
      }
      return out.sort();
    };
    const have = dump(view.plugin(livePreviewPlugin)!.decorations);
    const want = dump(buildDecorations(view));
    return [...have.filter((x) => !want.includes(x)).map((x) => `extra ${x}`), ...want.filter((x) => !have.includes(x)).map((x) => `missing ${x}`)];
  },
  enterLines(id) {
    const view = h.view(id)!;
    const plugin = view.plugin(livePreviewPlugin)!;
    const { from, to } = view.viewport;
    const at = view.state.doc.lineAt((from + to) >> 1).to;
    view.dispatch({ selection: { anchor: at } });
    view.dispatch({ changes: { from: at, insert: "\n" }, selection: { anchor: at + 1 } });
    const redecorated = plugin.lastDecorated;
    const visible = plugin.spans.reduce((n, [a, b]) => n + b - a + 1, 0);
    view.dispatch({ changes: { from: at, to: at + 1 }, selection: { anchor: at } });
    return { redecorated, visible };
  },
  measureRebuild(id, runs) {
    const view = h.view(id)!;
    const med = (xs: number[]) => xs.sort((a, b) => a - b)[xs.length >> 1];
    const builds: number[] = [];
    const edits: number[] = [];
    const mid = view.state.doc.lineAt(view.state.doc.length >> 1).to;
    for (let i = 0; i < runs; i++) {
      let t0 = performance.now();
      buildDecorations(view);
      builds.push(performance.now() - t0);
      t0 = performance.now();
      view.state.update({ changes: { from: mid, insert: "x" } }).state.field(fenceIndexField);
      edits.push(performance.now() - t0);
    }
    return { build: med(builds), edit: med(edits) };
  },
};
window.__h = h;
window.addEventListener("pelnik-toast", (e) => h.toasts.push((e as CustomEvent).detail));

async function resolveImage(path: string): Promise<string | null> {
  return h.images[path] ?? null;
}

function App() {
  const [eds, setEds] = useState<Record<string, Cfg>>({});
  useEffect(() => {
    h.set = (id, patch) => setEds((prev) => ({ ...prev, [id]: { ...prev[id], ...patch, id } }));
    h.remove = (id) =>
      setEds((prev) => {
        const next = { ...prev };
        delete next[id];
        return next;
      });
    document.body.setAttribute("data-ready", "");
  }, []);
  return (
    <div className="panes">
      {Object.values(eds).map((cfg) => (
        <div className="pane" key={cfg.id} data-pane={cfg.id}>
          <MarkdownEditor
            {...cfg}
            editorId={cfg.id}
            onEdit={(path, text) => {
              h.edits.push({ id: cfg.id, path, text });
              if (h.edits.length > h.maxEdits) h.edits.splice(0, h.edits.length - h.maxEdits);
              if (h.echo) setEds((prev) => ({ ...prev, [cfg.id]: { ...prev[cfg.id], doc: text } }));
            }}
            onPasteImage={async (file, notePath) => {
              h.pasted.push({ name: file.name, type: file.type, notePath });
              if (h.attachMode === null) return "Attachments/pasted image.png";
              return joinPath(attachmentFolder(h.attachMode, notePath), file.name);
            }}
            onInsertImage={async () => h.dialogPick}
            onOpenPath={(p) => h.opened.push(p)}
            onOpenWiki={(t) => h.wikis.push(t)}
            resolveImage={cfg.withImages ? resolveImage : undefined}
          />
        </div>
      ))}
    </div>
  );
}

createRoot(document.getElementById("root")!).render(<App />);
