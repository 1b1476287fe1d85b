// Editors whose latest change has not reached their owner yet (a long note
// reports its text lazily, once typing pauses). The owner asks them all to
// report at once before it writes everything out (the desktop window is
// closing), and the status bar asks whether any typing is still on its way.

type Entry = { flush: () => void; pending: () => boolean };

const editors = new Set<Entry>();
const watchers = new Set<() => void>();

/** Registers an editor; gives its removal. */
export function registerEditorReports(flush: () => void, pending: () => boolean): () => void {
  const e: Entry = { flush, pending };
  editors.add(e);
  return () => void editors.delete(e);
}

/** Every editor reports its pending change now. */
export function flushEditorReports(): void {
  for (const e of [...editors]) {
    try {
      e.flush();
    } catch (err) {
      console.error(err);
    }
  }
}

/** Whether some editor holds a change it has not reported yet. */
export function editorReportsPending(): boolean {
  for (const e of editors) if (e.pending()) return true;
  return false;
}

/** Told when an editor starts or stops holding an unreported change. */
export function onEditorReportsChange(fn: () => void): () => void {
  watchers.add(fn);
  return () => void watchers.delete(fn);
}

export function editorReportsChanged(): void {
  for (const fn of [...watchers]) fn();
}
