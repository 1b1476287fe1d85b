// The Markdown renderer (marked, DOMPurify and their rule tables, built when
// their modules load) is kept out of the page's first script: a start pays
// for it only after the workspace is painted, or when a reading view, a
// rendered table cell or an export first asks for it.

export type RenderModule = typeof import("./render");
export type ReadingModule = typeof import("./ReadingView");

/** A module imported on first ask and kept; a failed import is tried again at the next ask. */
function lazyModule<M>(load: () => Promise<M>): { loaded: () => M | null; load: () => Promise<M>; asked: () => boolean } {
  let mod: M | null = null;
  let pending: Promise<M> | null = null;
  return {
    loaded: () => mod,
    asked: () => mod !== null || pending !== null,
    load: () => {
      if (mod) return Promise.resolve(mod);
      pending ??= load().then(
        (m) => (mod = m),
        (e: unknown) => {
          pending = null;
          throw e;
        },
      );
      return pending;
    },
  };
}

const renderModule = lazyModule<RenderModule>(() => import("./render"));
const readingModule = lazyModule<ReadingModule>(() => import("./ReadingView"));

/** The renderer once loaded; null before. */
export const loadedRender = renderModule.loaded;
/** Loads the renderer (once); resolves with it. A failed load is tried again at the next call. */
export const loadRender = renderModule.load;
/** The reading view's module (which holds the renderer) once loaded; null before. */
export const loadedReading = readingModule.loaded;
/** Loads the reading view's module (once); a failed load is tried again at the next call. */
export const loadReading = readingModule.load;

/** Loads the renderer once the page has painted and is idle, so the first reading or table costs no wait. */
export function preloadRenderWhenIdle(): void {
  if (readingModule.asked()) return;
  const w = globalThis as { requestIdleCallback?: (cb: () => void, o?: { timeout: number }) => number };
  const go = () => {
    void loadRender().catch(() => undefined);
    void loadReading().catch(() => undefined);
  };
  if (w.requestIdleCallback) w.requestIdleCallback(go, { timeout: 2000 });
  else setTimeout(go, 200);
}
