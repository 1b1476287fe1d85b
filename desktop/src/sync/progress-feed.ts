// The progress of a long sync run as the status bar shows it. The engine
// reports every file; the feed passes on the newest figure at most once per
// interval, so a run of ten thousand files redraws the item twice a second
// (each figure is a render and a frame of a page busy with the run), and a
// short run (done within one interval) shows no figure at all.

import type { SyncProgress } from "./engine";

export const PROGRESS_EVERY_MS = 500;

const PHASE_TEXT: Record<SyncProgress["phase"], string> = { upload: "上传", download: "下载" };

/** "上传 120/10100". */
export function progressText(p: SyncProgress): string {
  return `${PHASE_TEXT[p.phase]} ${p.done}/${p.total}`;
}

/** What a view reads: the figure to show now, and a change signal. */
export interface ProgressSource {
  current(): SyncProgress | null;
  subscribe(fn: () => void): () => void;
}

export class SyncProgressFeed implements ProgressSource {
  private latest: SyncProgress | null = null;
  private shown: SyncProgress | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private listeners = new Set<() => void>();

  constructor(private readonly everyMs = PROGRESS_EVERY_MS) {}

  /** A figure from the engine; null when the run ended (the figure goes at once). */
  report = (p: SyncProgress | null): void => {
    if (p === null) {
      if (this.timer !== null) clearTimeout(this.timer);
      this.timer = null;
      this.latest = null;
      if (this.shown !== null) {
        this.shown = null;
        this.notify();
      }
      return;
    }
    this.latest = p;
    this.timer ??= setTimeout(this.publish, this.everyMs);
  };

  current = (): SyncProgress | null => this.shown;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  private publish = () => {
    this.timer = null;
    if (this.latest === null) return;
    this.shown = this.latest;
    this.notify();
  };

  private notify() {
    for (const fn of this.listeners) fn();
  }
}
