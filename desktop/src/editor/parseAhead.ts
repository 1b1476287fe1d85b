// Parsing ahead of the screen in idle time once typing pauses. After a jump
// into the middle of a long note (a search hit, an outline entry, a scroll)
// every key would otherwise pay for parsing towards the new position until
// CodeMirror's own background parse catches up, and the lines there would
// show no highlighting. Here the text up to a margin past what is on screen
// is parsed in short idle slices, so that typing there finds a tree it only
// has to update.
//
// Never further: once the tree covers the whole note, CodeMirror takes every
// keystroke's parse to the note's end (reusing the old tree, but still
// visiting and rebalancing every block after the edit), so a megabyte note
// parsed to its end made each key in its middle cost twice what it costs
// with a tree that stops past the screen. The margin is the one CodeMirror's
// own background parse keeps.
import { forceParsing, syntaxTreeAvailable } from "@codemirror/language";
import { ViewPlugin, type EditorView, type ViewUpdate } from "@codemirror/view";

/** Quiet time after a change before parsing ahead resumes. */
export const PARSE_AHEAD_PAUSE_MS = 400;
/** Parse time per idle slice. */
const SLICE_MS = 6;
/** How far past the end of the screen the text is parsed ahead. */
export const PARSE_AHEAD_CHARS = 100_000;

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

/** Where parsing ahead stops: a margin past the screen, or the note's end. */
export const parseAheadTarget = (view: EditorView) => Math.min(view.state.doc.length, view.viewport.to + PARSE_AHEAD_CHARS);

const done = (view: EditorView) => syntaxTreeAvailable(view.state, parseAheadTarget(view));

/** Whether parsing ahead has work scheduled in `view`. */
export function isParsingAhead(view: EditorView): boolean {
  return view.plugin(parseAhead)?.busy ?? false;
}

export const parseAhead = ViewPlugin.fromClass(
  class {
    /** Stops what is scheduled: the pause's timer or an idle slice. */
    private cancel: (() => void) | null = null;
    /** Whether what is scheduled is the pause's timer. */
    private pausing = false;
    /** When the pause after the last change or move ends. */
    private resumeAt = 0;
    constructor(private readonly view: EditorView) {
      this.later();
    }
    get busy() {
      return this.cancel !== null;
    }
    update(u: ViewUpdate) {
      // A change takes the parse back to where it was edited, and a scroll or
      // a jump moves the screen: start again after the pause.
      if (u.docChanged || u.viewportChanged) this.later();
    }
    private later() {
      // A keystroke only moves the pause's end: the timer already waiting
      // finds it moved and waits the rest, rather than every key clearing
      // one timer and setting another.
      this.resumeAt = performance.now() + PARSE_AHEAD_PAUSE_MS;
      if (this.pausing) return;
      this.cancel?.();
      this.pause(PARSE_AHEAD_PAUSE_MS);
    }
    private pause(ms: number) {
      this.pausing = true;
      const id = window.setTimeout(() => {
        this.pausing = false;
        this.cancel = null;
        const left = this.resumeAt - performance.now();
        if (left > 0) this.pause(left);
        else this.slice();
      }, ms);
      this.cancel = () => {
        clearTimeout(id);
        this.pausing = false;
      };
    }
    private slice() {
      this.cancel = null;
      if (done(this.view)) return;
      this.cancel = whenIdle(() => {
        this.cancel = null;
        // Work left unfinished is kept by the parse and continued next time.
        if (!forceParsing(this.view, parseAheadTarget(this.view), SLICE_MS)) this.slice();
      });
    }
    destroy() {
      this.cancel?.();
      this.cancel = null;
    }
  },
);
