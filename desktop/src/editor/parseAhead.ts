// Parsing the whole note in idle time once typing pauses. CodeMirror parses
// only up to a little past what is on screen; after a jump into the middle
// of a long note (a search hit, an outline entry, a scroll) every key then
// pays for parsing towards the new position until it catches up, and the
// lines there show no highlighting. Here the rest is parsed in short idle
// slices, so that typing anywhere finds a tree it only has to update.
import { forceParsing, syntaxTreeAvailable } from "@codemirror/language";
import { ViewPlugin, type EditorView, type ViewUpdate } from "@codemirror/view";

/** Quiet time after a change before parsing ahead resumes. */
const PAUSE_MS = 400;
/** Parse time per idle slice. */
const SLICE_MS = 6;

type IdleWindow = Window & {
  requestIdleCallback?: (cb: () => void, opts?: { timeout: number }) => number;
  cancelIdleCallback?: (id: number) => void;
};

function whenIdle(run: () => void): () => void {
  const w = window as IdleWindow;
  if (w.requestIdleCallback && w.cancelIdleCallback) {
    const id = w.requestIdleCallback(run, { timeout: 2000 });
    return () => w.cancelIdleCallback!(id);
  }
  const id = window.setTimeout(run, 10);
  return () => clearTimeout(id);
}

const done = (view: EditorView) => syntaxTreeAvailable(view.state, view.state.doc.length);

export const parseAhead = ViewPlugin.fromClass(
  class {
    private cancel: (() => void) | null = null;
    constructor(private readonly view: EditorView) {
      this.later();
    }
    update(u: ViewUpdate) {
      // A change takes the parse back to where it was edited: start again after the pause.
      if (u.docChanged) this.later();
    }
    private later() {
      this.cancel?.();
      const id = window.setTimeout(() => this.slice(), PAUSE_MS);
      this.cancel = () => clearTimeout(id);
    }
    private slice() {
      this.cancel = null;
      if (done(this.view)) return;
      this.cancel = whenIdle(() => {
        this.cancel = null;
        // Work left unfinished is kept by the parse and continued next time.
        if (!forceParsing(this.view, this.view.state.doc.length, SLICE_MS)) this.slice();
      });
    }
    destroy() {
      this.cancel?.();
      this.cancel = null;
    }
  },
);
