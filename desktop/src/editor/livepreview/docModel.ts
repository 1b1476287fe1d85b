// Whole-document models kept with the editor state: the fence map is updated
// from the first changed line and stops as soon as the fence state after a
// line matches the old one, so a keystroke costs the changed lines (all the
// following ones only when an edit opens or closes a fence). The list model
// is worked out for the lines on screen, from the nearest line above them
// that starts at the margin (such a line closes every open item).
import { Facet, StateField, type EditorState, type RangeSet, type RangeValue, type Text, type Transaction } from "@codemirror/state";
import { FENCE_NONE, fenceStep, indentWidth, isBlank, listStep, type ListEntry } from "./models";

export class FenceIndex {
  private constructor(
    /** Kind code of each line (index = line number − 1). */
    readonly kinds: Uint8Array,
    /** Fence state after each line. */
    private readonly after: Int32Array,
    /**
     * Lines (1-based, inclusive) whose kind the last update may have changed;
     * [1, lines] after a full build.
     */
    readonly touched: [number, number] = [1, kinds.length],
  ) {}

  static build(doc: Text): FenceIndex {
    const kinds = new Uint8Array(doc.lines);
    const after = new Int32Array(doc.lines);
    let state = 0;
    let i = 0;
    for (const it = doc.iterLines(); !it.next().done; i++) {
      const [k, s] = fenceStep(it.value, state);
      kinds[i] = k;
      after[i] = state = s;
    }
    return new FenceIndex(kinds, after);
  }

  kind(line: number): number {
    return this.kinds[line - 1] ?? FENCE_NONE;
  }

  update(tr: Transaction): FenceIndex {
    if (!tr.docChanged) return this;
    const doc = tr.newDoc;
    let minB = Infinity;
    let maxB = 0;
    tr.changes.iterChangedRanges((_fa, _ta, fb, tb) => {
      if (fb < minB) minB = fb;
      if (tb > maxB) maxB = tb;
    });
    const first = doc.lineAt(minB).number;
    const last = doc.lineAt(maxB).number;
    const delta = doc.lines - tr.startState.doc.lines;
    if (delta === 0) {
      // The usual keystroke: the changed lines keep their kinds and the state
      // after them is as before, so the arrays are shared, not copied.
      let state = first > 1 ? this.after[first - 2] : 0;
      let n = first;
      let same = true;
      for (const it = doc.iterLines(first); same && !it.next().done; n++) {
        const [k, s] = fenceStep(it.value, state);
        state = s;
        if (k !== this.kinds[n - 1] || s !== this.after[n - 1]) same = false;
        else if (n >= last) return new FenceIndex(this.kinds, this.after, [first, n + 1]);
      }
    }
    const kinds = new Uint8Array(doc.lines);
    const after = new Int32Array(doc.lines);
    kinds.set(this.kinds.subarray(0, first - 1));
    after.set(this.after.subarray(0, first - 1));
    let state = first > 1 ? this.after[first - 2] : 0;
    let n = first;
    for (const it = doc.iterLines(first); !it.next().done; n++) {
      const [k, s] = fenceStep(it.value, state);
      kinds[n - 1] = k;
      after[n - 1] = state = s;
      const old = n - 1 - delta;
      if (n > last && old >= 0 && old < this.after.length && this.after[old] === s) {
        // Same state after an unchanged line: the rest is as it was.
        kinds.set(this.kinds.subarray(old + 1), n);
        after.set(this.after.subarray(old + 1), n);
        return new FenceIndex(kinds, after, [first, n]);
      }
    }
    return new FenceIndex(kinds, after, [first, doc.lines]);
  }
}

export const fenceIndexField = StateField.define<FenceIndex>({
  create: (state) => FenceIndex.build(state.doc),
  update: (value, tr) => value.update(tr),
});

/** List entries of lines `from`..`to` (1-based, inclusive), by line number. */
export function listEntries(state: EditorState, from: number, to: number): Map<number, ListEntry> {
  const doc = state.doc;
  const fences = state.field(fenceIndexField);
  // Start at the nearest line above that starts at the margin: it empties the stack.
  let start = from;
  for (; start > 1; start--) {
    if (fences.kind(start) !== FENCE_NONE) continue;
    const text = doc.line(start).text;
    if (isBlank(text)) continue;
    if (indentWidth(text) === 0) break;
  }
  const out = new Map<number, ListEntry>();
  const stack: number[] = [];
  let n = start;
  for (const it = doc.iterLines(start, to + 1); !it.next().done; n++) {
    if (fences.kind(n) !== FENCE_NONE || isBlank(it.value)) continue;
    const e = listStep(it.value, stack);
    if (e && n >= from) out.set(n, e);
  }
  return out;
}

/**
 * Ranges of the text drawn by block widgets of other extensions (tables): the
 * live preview does not decorate the lines under them.
 */
export const coveredBlocks = Facet.define<(state: EditorState) => RangeSet<RangeValue>>();
