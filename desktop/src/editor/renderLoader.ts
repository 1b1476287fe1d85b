// The Markdown renderer (marked, DOMPurify and their rule tables, built when
// their modules load) is kept out of the page's first script: a start pays
// for it only after the workspace is painted, or when a reading view, a
// rendered table cell or an export first asks for it.

export type RenderModule = typeof import("./render");
export type ReadingModule = typeof import("./ReadingView");

let loaded: RenderModule | null = null;
let loading: Promise<RenderModule> | null = null;

/** The renderer once loaded; null before. */
export function loadedRender(): RenderModule | null {
  return loaded;
}

/** Loads the renderer (once); resolves with it. A failed load is tried again at the next call. */
export function loadRender(): Promise<RenderModule> {
  if (loaded) return Promise.resolve(loaded);
  if (!loading) {
    loading = import("./render").then(
      (m) => (loaded = m),
      (e: unknown) => {
        loading = null;
        throw e;
      },
    );
  }
  return loading;
}

let reading: ReadingModule | null = null;
let readingLoading: Promise<ReadingModule> | null = null;

/** The reading view's module (which holds the renderer) once loaded; null before. */
export function loadedReading(): ReadingModule | null {
  return reading;
}

/** Loads the reading view's module (once); a failed load is tried again at the next call. */
export function loadReading(): Promise<ReadingModule> {
  if (reading) return Promise.resolve(reading);
  if (!readingLoading) {
    readingLoading = import("./ReadingView").then(
      (m) => (reading = m),
      (e: unknown) => {
        readingLoading = null;
        throw e;
      },
    );
  }
  return readingLoading;
}

/** Loads the renderer once the page has painted and is idle, so the first reading or table costs no wait. */
export function preloadRenderWhenIdle(): void {
  if (reading || readingLoading) return;
  const w = globalThis as { requestIdleCallback?: (cb: () => void, o?: { timeout: number }) => number };
  const go = () => {
    void loadRender().catch(() => undefined);
    void loadReading().catch(() => undefined);
  };
  if (w.requestIdleCallback) w.requestIdleCallback(go, { timeout: 2000 });
  else setTimeout(go, 200);
}
