// The live-preview view plugin: decorations for the lines on screen, rebuilt
// when the text, the selection, the viewport or the focus changes, or when
// image answers arrive. Markup near a selection shows; elsewhere it is hidden
// with a zero-size mark, so the text stays as written and the cursor can
// still move through it. The only edit it makes is the task toggle.
import { StateEffect, type EditorSelection, type EditorState, type Range } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin, type DecorationSet, type ViewUpdate } from "@codemirror/view";
import { imageResolverFacet, imagesChanged, type ImageCache } from "../imageCache";
import { frontmatterEnd } from "../highlight";
import { coveredBlocks, fenceIndexField, listEntries } from "./docModel";
import {
  FENCE_CLOSE,
  FENCE_NONE,
  FENCE_OPEN,
  bareUrls,
  footnoteRefs,
  headingLevel,
  imageMatches,
  inlineMatches,
  isDelimiterLine,
  isFootnoteDef,
  isHorizontalRule,
  isTableLine,
  linkMatches,
  markerColumn,
  quoteInfo,
  taskBox,
  type ListEntry,
} from "./models";
import { BulletWidget, ImageWidget, ListIndentWidget, TaskBoxWidget } from "./widgets";

/** Sent with the text position of a clicked task box. */
export const toggleTask = StateEffect.define<number>();

/**
 * Lines longer than this get line styles only: decorating a multi-megabyte
 * line would cost more than it shows, and its markup stays readable as text.
 */
export const LONG_LINE = 20_000;

const hidden = Decoration.mark({ class: "cm-live-marker" });
const marks: Record<string, Decoration> = {
  bold: Decoration.mark({ class: "cm-live-bold" }),
  strike: Decoration.mark({ class: "cm-live-strike" }),
  mark: Decoration.mark({ class: "cm-live-mark" }),
  code: Decoration.mark({ class: "cm-live-code" }),
  italic: Decoration.mark({ class: "cm-live-italic" }),
};
const fenceMark = Decoration.mark({ class: "cm-live-fence-mark" });
const footnoteRef = Decoration.mark({ class: "cm-live-footnote-ref" });
const checkedText = Decoration.mark({ class: "cm-task-checked-text" });
const lineDecos = new Map<string, Decoration>();
function lineClass(cls: string): Decoration {
  let d = lineDecos.get(cls);
  if (!d) lineDecos.set(cls, (d = Decoration.line({ class: cls })));
  return d;
}

/** 1-based, inclusive line spans, in order. */
type LineSpans = [number, number][];

/** The visible lines, less those drawn by block widgets (tables): the lines the live preview decorates. */
export function decoratedSpans(view: EditorView): LineSpans {
  const state = view.state;
  const doc = state.doc;
  const covers = state.facet(coveredBlocks);
  const out: LineSpans = [];
  let lastLine = 0;
  for (const vr of view.visibleRanges) {
    const skip: [number, number][] = [];
    for (const c of covers) c(state).between(vr.from, vr.to, (from, to) => void skip.push([from, to]));
    skip.sort((a, b) => a[0] - b[0]);
    let at = vr.from;
    const spans: [number, number][] = [];
    for (const [from, to] of skip) {
      if (from > at) spans.push([at, Math.min(from - 1, vr.to)]);
      at = Math.max(at, to + 1);
    }
    if (at <= vr.to) spans.push([at, vr.to]);
    for (const [sf, st] of spans) {
      let first = doc.lineAt(Math.min(sf, doc.length)).number;
      const last = doc.lineAt(Math.min(Math.max(st, sf), doc.length)).number;
      if (first <= lastLine) first = lastLine + 1;
      if (first > last) continue;
      if (out.length && out[out.length - 1][1] === first - 1) out[out.length - 1][1] = last;
      else out.push([first, last]);
      lastLine = last;
    }
  }
  return out;
}

/** Whether a position range is at (or next to) a selection: its markup shows there. */
function nearSelection(view: EditorView): (from: number, to: number) => boolean {
  const focused = view.hasFocus;
  const sel = view.state.selection.ranges;
  return (from, to) => {
    if (!focused) return false;
    for (const r of sel) if (r.to >= from - 1 && r.from <= to + 1) return true;
    return false;
  };
}

/** List entries of the lines in `spans`. */
function spanLists(state: EditorState, spans: LineSpans): Map<number, ListEntry> {
  const out = new Map<number, ListEntry>();
  for (const [first, last] of spans) for (const [n, e] of listEntries(state, first, last)) out.set(n, e);
  return out;
}

/** Decorations of the lines `lines` (ascending line numbers). */
function decorateLines(view: EditorView, lines: Iterable<number>, lists: Map<number, ListEntry>): Range<Decoration>[] {
  const state = view.state;
  const doc = state.doc;
  const fences = state.field(fenceIndexField);
  const images = state.facet(imageResolverFacet);
  const near = nearSelection(view);
  const out: Range<Decoration>[] = [];
  for (const n of lines) {
    const line = doc.line(n);
    decorateLine(state, line.from, line.text, n, fences.kind(n), lists.get(n), near, images, out);
  }
  return out;
}

function* spanLines(spans: LineSpans): Generator<number> {
  for (const [first, last] of spans) for (let n = first; n <= last; n++) yield n;
}

/** Builds the decorations of the visible lines. */
export function buildDecorations(view: EditorView): DecorationSet {
  const spans = decoratedSpans(view);
  return Decoration.set(decorateLines(view, spanLines(spans), spanLists(view.state, spans)), true);
}

const sameEntry = (a: ListEntry | undefined, b: ListEntry | undefined) =>
  a === b ||
  (!!a && !!b && a.level === b.level && a.kind === b.kind && a.indent === b.indent && a.markEnd === b.markEnd && a.marker === b.marker);

function decorateLine(
  state: EditorState,
  from: number,
  text: string,
  n: number,
  fence: number,
  list: ListEntry | undefined,
  near: (from: number, to: number) => boolean,
  images: ImageCache | null,
  out: Range<Decoration>[],
) {
  const to = from + text.length;
  // Marks over nothing are dropped rather than handed to the view.
  const mark = (d: Decoration, a: number, b: number) => {
    if (b > a) out.push(d.range(a, b));
  };
  if (fence !== FENCE_NONE) {
    const cls =
      fence === FENCE_OPEN ? "cm-live-fence cm-live-fence-open" : fence === FENCE_CLOSE ? "cm-live-fence cm-live-fence-close" : "cm-live-fence";
    out.push(lineClass(cls).range(from));
    if (fence !== 2) mark(fenceMark, from, to);
    return;
  }
  if (isHorizontalRule(text)) {
    out.push(lineClass("cm-live-hr").range(from));
    if (!near(from, to)) mark(hidden, from, to);
    return;
  }
  if (text.length > LONG_LINE) return;
  if (isTableLine(text)) {
    let cls = "cm-live-table";
    if (isDelimiterLine(text)) cls += " cm-live-table-div";
    else if (n < state.doc.lines && isDelimiterLine(state.doc.line(n + 1).text)) cls += " cm-live-table-head";
    out.push(lineClass(cls).range(from));
    return;
  }
  // A "#" line in the frontmatter is a YAML comment, no heading.
  const level = from < frontmatterEnd(state.doc) ? 0 : headingLevel(text);
  if (level) {
    out.push(lineClass(`cm-live-h${level}`).range(from));
    if (!near(from, to)) mark(hidden, from, from + Math.min(level + 1, text.length));
  } else {
    const q = quoteInfo(text);
    if (q) {
      out.push(lineClass(q.callout ? `cm-live-quote cm-live-callout cm-callout-${q.callout}` : "cm-live-quote").range(from));
      if (!near(from, to)) mark(hidden, from, from + q.prefix);
    } else if (isFootnoteDef(text)) {
      out.push(lineClass("cm-live-footnote-def").range(from));
    }
    for (const f of footnoteRefs(text)) {
      if (!near(from + f.from, from + f.to)) mark(footnoteRef, from + f.from, from + f.to);
    }
  }

  // Inline emphasis.
  for (const m of inlineMatches(text)) {
    const a = from + m.from;
    const b = from + m.to;
    if (near(a, b)) continue;
    mark(hidden, a, a + m.marker);
    mark(marks[m.kind], a + m.marker, b - m.marker);
    mark(hidden, b - m.marker, b);
  }

  // Images.
  if (images) {
    for (const im of imageMatches(text)) {
      const a = from + im.from;
      const b = from + im.to;
      if (near(a, b)) continue;
      const url = images.get(im.src);
      if (url === undefined) {
        images.request(im.src);
        continue;
      }
      mark(hidden, a, b);
      out.push(Decoration.widget({ widget: new ImageWidget(url, im.alt, im.src, im.alone), side: 1 }).range(b));
    }
  }

  // Links, then bare URLs outside them.
  const links = linkMatches(text);
  for (const l of links) {
    const a = from + l.from;
    const b = from + l.to;
    if (l.text.to === l.text.from || near(a, b)) continue;
    const link = Decoration.mark({ class: "cm-live-link", attributes: { "data-href": l.target, title: l.target } });
    mark(hidden, a, from + l.text.from);
    mark(link, from + l.text.from, from + l.text.to);
    mark(hidden, from + l.text.to, b);
  }
  for (const u of bareUrls(text)) {
    if (links.some((l) => u.from < l.to && u.to > l.from)) continue;
    const link = Decoration.mark({ class: "cm-live-link", attributes: { "data-href": u.url, title: u.url } });
    mark(link, from + u.from, from + u.to);
  }

  // List items, near or not: hanging indent and the marker's widget.
  if (list) {
    const col = markerColumn(list);
    const w = +(list.level * 1.6 + col).toFixed(3);
    const cls = `cm-live-list cm-live-list-${list.kind}${list.kind === "task" ? " cm-live-task" : ""}`;
    out.push(
      Decoration.line({ class: cls, attributes: { style: `padding-left: calc(${w}em + 6px); text-indent: -${w}em` } }).range(from),
    );
    if (list.kind === "task") {
      const box = taskBox(text);
      const checked = !!box?.checked;
      out.push(Decoration.replace({ widget: new TaskBoxWidget(checked, list.level) }).range(from, from + list.markEnd));
      if (checked) mark(checkedText, from + list.markEnd, to);
    } else if (list.kind === "ul") {
      out.push(Decoration.replace({ widget: new BulletWidget(list.level) }).range(from, from + list.markEnd));
    } else {
      if (list.indent > 0) {
        out.push(Decoration.replace({ widget: new ListIndentWidget(list.level) }).range(from, from + list.indent));
      }
      const olmark = Decoration.mark({ class: "cm-live-olmark", attributes: { style: `width: ${+col.toFixed(3)}em` } });
      mark(olmark, from + list.indent, from + list.indent + list.marker.length);
    }
  }
}

/** The text change of a task toggle at `pos`, or null when no task line is there. */
export function taskToggleChange(state: EditorState, pos: number): { from: number; to: number; insert: string } | null {
  if (pos < 0 || pos > state.doc.length) return null;
  const line = state.doc.lineAt(pos);
  const box = taskBox(line.text);
  if (!box) return null;
  const at = line.from + box.at + 1;
  return { from: at, to: at + 1, insert: box.checked ? " " : "x" };
}

export const livePreviewPlugin = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    /** The lines decorated, and their list entries. */
    spans: LineSpans;
    lists: Map<number, ListEntry>;
    /** How many lines the last update decorated (all visible ones on a full build). */
    lastDecorated = 0;
    constructor(readonly view: EditorView) {
      this.spans = decoratedSpans(view);
      this.lists = spanLists(view.state, this.spans);
      this.decorations = Decoration.set(decorateLines(view, spanLines(this.spans), this.lists), true);
      this.lastDecorated = this.lists.size;
    }
    update(u: ViewUpdate) {
      let toggles: number[] | null = null;
      let images = false;
      for (const tr of u.transactions) {
        for (const e of tr.effects) {
          if (e.is(toggleTask)) (toggles ??= []).push(e.value);
          else if (e.is(imagesChanged)) images = true;
        }
      }
      if (u.docChanged || u.selectionSet || u.viewportChanged || u.focusChanged || images) {
        if (images || u.focusChanged || !this.updateTouched(u)) this.rebuild(u.view);
      }
      if (toggles) {
        const view = u.view;
        const list = toggles;
        // Never inside an update: the edit goes out in a microtask.
        queueMicrotask(() => {
          for (const pos of list) {
            const change = taskToggleChange(view.state, pos);
            if (change) view.dispatch({ changes: change, userEvent: "input.toggle" });
          }
        });
      }
    }
    rebuild(view: EditorView) {
      this.spans = decoratedSpans(view);
      this.lists = spanLists(view.state, this.spans);
      let count = 0;
      for (const [a, b] of this.spans) count += b - a + 1;
      this.decorations = Decoration.set(decorateLines(view, spanLines(this.spans), this.lists), true);
      this.lastDecorated = count;
    }
    /**
     * A keystroke or a cursor move redecorates only the lines it can have
     * changed: the edited lines and their neighbours (a table's head line
     * depends on the next line), the lines whose fence kind or list entry
     * changed, the lines the selection left or entered, and lines that came
     * into view; every other decoration is mapped through the change, so its
     * DOM stays as drawn. Lines added or removed (Enter, a join, a paste)
     * shift the line numbers below the change: the previous lines are
     * compared under their new numbers. False when the update needs a full
     * build (several transactions).
     */
    updateTouched(u: ViewUpdate): boolean {
      const state = u.state;
      const doc = state.doc;
      if (u.docChanged && u.transactions.length !== 1) return false;
      if (u.startState.facet(imageResolverFacet) !== state.facet(imageResolverFacet)) return false;
      const spans = decoratedSpans(u.view);
      const lists = spanLists(state, spans);
      const isShown = (n: number) => {
        for (const [a, b] of spans) if (n >= a && n <= b) return true;
        return false;
      };
      const touched = new Set<number>();
      const touch = (first: number, last: number) => {
        for (const [a, b] of spans) for (let n = Math.max(a, first); n <= Math.min(b, last); n++) touched.add(n);
      };
      // The previously decorated lines and their list entries, under their current numbers.
      let wasShown: (n: number) => boolean;
      let prevList: (n: number) => ListEntry | undefined;
      let prevLines: Iterable<number>;
      if (u.startState.doc.lines === doc.lines) {
        wasShown = (n) => {
          for (const [a, b] of this.spans) if (n >= a && n <= b) return true;
          return false;
        };
        prevList = (n) => this.lists.get(n);
        prevLines = spanLines(this.spans);
      } else {
        // A line's start maps to where its text now begins; lines the change
        // removed land in its range, which is redecorated anyway.
        const old = u.startState.doc;
        const shown = new Set<number>();
        const entries = new Map<number, ListEntry>();
        for (const m of spanLines(this.spans)) {
          const n = doc.lineAt(u.changes.mapPos(old.line(m).from, 1)).number;
          shown.add(n);
          const e = this.lists.get(m);
          if (e) entries.set(n, e);
        }
        wasShown = (n) => shown.has(n);
        prevList = (n) => entries.get(n);
        prevLines = shown;
      }
      for (const n of spanLines(spans)) {
        if (!wasShown(n) || !sameEntry(lists.get(n), prevList(n))) touched.add(n);
      }
      if (u.docChanged) {
        u.changes.iterChangedRanges((_fa, _ta, fb, tb) => touch(doc.lineAt(fb).number - 1, doc.lineAt(tb).number + 1));
        const fences = state.field(fenceIndexField);
        if (fences !== u.startState.field(fenceIndexField)) touch(fences.touched[0], fences.touched[1]);
      }
      // Markup shows next to a selection: the lines it left and entered (one character around it).
      const selLines = (sel: EditorSelection) => {
        for (const r of sel.ranges) {
          touch(doc.lineAt(Math.max(0, r.from - 1)).number, doc.lineAt(Math.min(doc.length, r.to + 1)).number);
        }
      };
      if (u.docChanged || u.selectionSet) {
        selLines(u.startState.selection.map(u.changes));
        selLines(state.selection);
      }
      let dropped = false;
      for (const n of prevLines) if (!isShown(n)) dropped = true;
      this.spans = spans;
      this.lists = lists;
      this.lastDecorated = touched.size;
      const mapped = this.decorations.map(u.changes);
      if (!touched.size && !dropped && !u.viewportChanged) {
        this.decorations = mapped;
        return true;
      }
      const lines = [...touched].sort((a, b) => a - b);
      this.decorations = mapped.update({
        add: decorateLines(u.view, lines, lists),
        sort: true,
        // Only the touched lines' range is visited unless lines left the screen.
        filterFrom: dropped || !lines.length ? 0 : doc.line(lines[0]).from,
        filterTo: dropped || !lines.length ? doc.length : doc.line(lines[lines.length - 1]).to,
        filter: (from) => {
          const n = doc.lineAt(from).number;
          return isShown(n) && !touched.has(n);
        },
      });
      return true;
    }
  },
  {
    decorations: (p) => p.decorations,
    eventHandlers: {
      mousedown(e, view) {
        const box = (e.target as Element | null)?.closest?.(".cm-task-checkbox");
        if (!box || !view.contentDOM.contains(box)) return false;
        e.preventDefault();
        let pos: number;
        try {
          pos = view.posAtDOM(box);
        } catch {
          return true;
        }
        view.dispatch({ effects: toggleTask.of(pos) });
        return true;
      },
      "cm-resize"(_e, view) {
        view.requestMeasure();
        return false;
      },
    },
  },
);

export const livePreview = [fenceIndexField, livePreviewPlugin];
