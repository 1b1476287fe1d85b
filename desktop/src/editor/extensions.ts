// The editor's extension set, in a fixed order (the order fixes key-binding
// precedence and the order of decorations at equal precedence). The theme and
// the live-preview group sit in compartments so that a change of either is a
// reconfiguration that keeps the text, the selection and the undo history.
import { autocompletion } from "@codemirror/autocomplete";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { markdown } from "@codemirror/lang-markdown";
import { HighlightStyle, indentUnit } from "@codemirror/language";
import { highlightSelectionMatches, search, searchKeymap } from "@codemirror/search";
import { Annotation, Compartment, EditorState, Facet, type Extension } from "@codemirror/state";
import { oneDarkHighlightStyle, oneDarkTheme } from "@codemirror/theme-one-dark";
import { EditorView, highlightActiveLine, keymap } from "@codemirror/view";
import { tags } from "@lezer/highlight";
import { cursorDisplay } from "./caret";
import { docText, linkOpenerFacet } from "./core";
import { editorFeatures, type EditorFeatures } from "./features";
import { visibleHighlighting } from "./highlight";
import { imageResolverFacet, type ImageCache } from "./imageCache";
import { markdownBlockLimits } from "./markdownBlocks";
import { multilineInput } from "./multilineInput";
import { parseAhead } from "./parseAhead";
import { wikiCompletionTrigger, type WikiTitle } from "./wikiCompletion";

/**
 * Whether the note's text uses CRLF line breaks throughout. The editor works
 * on "\n" internally (positions, commands, pasted text); what it reports to
 * the owner has "\r\n" again, so editing one line does not rewrite a CRLF
 * file with LF.
 */
export const crlfFacet = Facet.define<boolean, boolean>({ combine: (v) => v.some(Boolean) });

export function isCrlfText(text: string): boolean {
  return text.includes("\r\n") && !/(^|[^\r])\n|\r(?!\n)/.test(text);
}

/** The line break the owner's text uses. */
export function reportedLineBreak(state: EditorState): string {
  return state.facet(crlfFacet) ? "\r\n" : "\n";
}

/** The owner's text in the editor's form ("\n" breaks). */
export function editorForm(text: string, state: EditorState): string {
  return state.facet(crlfFacet) ? text.replace(/\r\n/g, "\n") : text;
}

/** Marks a transaction that brings an outside text into the editor: not reported back. */
export const outsideReplace = Annotation.define<boolean>();

export const themeCompartment = new Compartment();
export const livePreviewCompartment = new Compartment();

export const searchPhrases: Record<string, string> = {
  Find: "查找",
  Replace: "替换",
  next: "下一个",
  previous: "上一个",
  all: "全部替换",
  "match case": "区分大小写",
  "by word": "全词匹配",
  regexp: "正则",
  replace: "替换",
  "replace all": "全部替换",
  close: "关闭",
  "current match": "当前匹配",
  "Go to line": "跳转到行",
  go: "跳转",
  "on line": "行号",
};

const hideGutters = EditorView.theme({ ".cm-gutters": { display: "none" } });

/** The application's highlight style; a fallback, so one-dark's wins in the dark theme. */
export const appHighlight = HighlightStyle.define([
  { tag: tags.heading, fontWeight: "700" },
  { tag: tags.strong, fontWeight: "700" },
  { tag: tags.emphasis, fontStyle: "italic" },
  { tag: tags.link, color: "var(--accent)" },
  { tag: [tags.url, tags.quote, tags.comment], color: "var(--muted)" },
  { tag: tags.monospace, fontFamily: "var(--font-mono, ui-monospace, monospace)" },
]);

export function themeExtension(dark: boolean): Extension {
  return dark ? [oneDarkTheme, visibleHighlighting(oneDarkHighlightStyle)] : [];
}

export function livePreviewExtension(on: boolean, openLink: (target: string) => void, f: EditorFeatures): Extension {
  return on ? [f.livePreview, f.tableEditing, linkOpenerFacet.of(openLink)] : [];
}

export interface EditorExtensionOptions {
  /** Called with the whole text after every change made in the editor. */
  onChange: (text: string) => void;
  /**
   * When given, changes to a long note are announced through it instead: it
   * gets a function that reads the whole text, to call when the text is
   * wanted (joining a megabyte of text on every keystroke would be most of
   * the keystroke's cost).
   */
  onChangeLazy?: (read: () => string) => void;
  dark: boolean;
  titles: () => WikiTitle[];
  livePreview?: boolean;
  openLink: (target: string) => void;
  images: ImageCache | null;
  /** Offered the clipboard data first on paste; true when it took an image. */
  pasteImage: (data: DataTransfer) => boolean;
  /** Offered a drop first; true when it took an image (the editor then inserts nothing itself). */
  dropImage?: (e: DragEvent, view: EditorView) => boolean;
  features?: EditorFeatures;
}

const PLAIN_PASTE_WINDOW_MS = 800;

/** Notes at least this long report their changes lazily (see `onChangeLazy`). */
export const LAZY_REPORT_CHARS = 64 * 1024;

/**
 * The parts of the extension set, named: the benchmark mounts them one at a
 * time over bare CodeMirror to see what each costs a keystroke. "language" is
 * the Markdown language with the editor's parse limits.
 */
export type ExtensionGroup =
  | "layout"
  | "livePreview"
  | "lineChrome"
  | "history"
  | "language"
  | "highlight"
  | "selectionMatches"
  | "search"
  | "keys"
  | "completion"
  | "report";

export function editorExtensions(o: EditorExtensionOptions): Extension[] {
  return editorExtensionGroups(o).map((g) => g.ext);
}

/** The extension set in its fixed order, each part with the group it belongs to. */
export function editorExtensionGroups(o: EditorExtensionOptions): { group: ExtensionGroup; ext: Extension }[] {
  const f = o.features ?? editorFeatures;
  let plainPasteAt = 0;
  const g = (group: ExtensionGroup, ext: Extension) => ({ group, ext });
  return [
    g("layout", [imageResolverFacet.of(o.images), EditorView.lineWrapping, f.keyboardAvoidance, hideGutters, f.livePreviewTheme]),
    g("livePreview", livePreviewCompartment.of(livePreviewExtension(o.livePreview ?? true, o.openLink, f))),
    g("lineChrome", [highlightActiveLine(), cursorDisplay()]),
    g("history", history()),
    g("language", [indentUnit.of("    "), markdown({ extensions: [markdownBlockLimits] }), parseAhead]),
    g("highlight", [themeCompartment.of(themeExtension(o.dark)), visibleHighlighting(appHighlight, { fallback: true })]),
    g("selectionMatches", highlightSelectionMatches()),
    g("search", [search({ top: true }), EditorState.phrases.of(searchPhrases)]),
    g("keys", [
      keymap.of([
        { key: "Mod-b", run: (v) => f.applyFormat(v, "b") },
        { key: "Mod-i", run: (v) => f.applyFormat(v, "i") },
      ]),
      keymap.of([...defaultKeymap, ...historyKeymap, ...searchKeymap, indentWithTab]),
      multilineInput,
    ]),
    // Started by what was typed (an open "[["), not by every key.
    g("completion", [autocompletion({ override: [...f.completionSources(o.titles)], activateOnTyping: false }), wikiCompletionTrigger]),
    g("report", [
      EditorView.updateListener.of((u) => {
        if (!u.docChanged) return;
        if (u.transactions.some((t) => t.annotation(outsideReplace))) return;
        if (o.onChangeLazy && u.state.doc.length >= LAZY_REPORT_CHARS) {
          const view = u.view;
          o.onChangeLazy(() => docText(view.state.doc, reportedLineBreak(view.state)));
        } else o.onChange(docText(u.state.doc, reportedLineBreak(u.state)));
      }),
      EditorView.domEventHandlers({
        keydown(e) {
          const plain = (e.ctrlKey || e.metaKey) && e.shiftKey && !e.altKey && e.key.toLowerCase() === "v";
          plainPasteAt = plain ? Date.now() : 0;
          return false;
        },
        paste(e, view) {
          if (e.defaultPrevented) return false;
          const data = e.clipboardData;
          if (data && o.pasteImage(data)) {
            e.preventDefault();
            return true;
          }
          if (plainPasteAt && Date.now() - plainPasteAt < PLAIN_PASTE_WINDOW_MS) {
            plainPasteAt = 0;
            const text = f.stripMarkdown(data?.getData("text/plain") ?? "");
            e.preventDefault();
            if (text) {
              view.dispatch(view.state.replaceSelection(text), { scrollIntoView: true, userEvent: "input.paste" });
            }
            return true;
          }
          return false;
        },
        drop(e, view) {
          if (e.defaultPrevented || !o.dropImage?.(e, view)) return false;
          e.preventDefault();
          return true;
        },
        mousedown(e, view) {
          if (e.button !== 0 || e.altKey || e.shiftKey) return false;
          const el = (e.target as Element | null)?.closest?.(".cm-live-link[data-href]");
          if (!el) return false;
          const opener = view.state.facet(linkOpenerFacet);
          if (!opener) return false;
          e.preventDefault();
          opener(el.getAttribute("data-href") ?? "");
          return true;
        },
      }),
    ]),
  ];
}
