// The throttle between the engine's per-file progress and the status bar.
import { afterEach, expect, test, vi } from "vitest";
import { progressText, PROGRESS_EVERY_MS, SyncProgressFeed } from "../../src/sync/progress-feed";

afterEach(() => {
  vi.useRealTimers();
});

test("a run shorter than one interval shows no figure; a longer one shows the newest at most once per interval", () => {
  vi.useFakeTimers();
  const feed = new SyncProgressFeed();
  const changes = vi.fn();
  feed.subscribe(changes);
  for (let i = 1; i <= 50; i++) feed.report({ phase: "upload", done: i, total: 50 });
  vi.advanceTimersByTime(PROGRESS_EVERY_MS - 1);
  feed.report(null);
  vi.advanceTimersByTime(10 * PROGRESS_EVERY_MS);
  expect(changes).not.toHaveBeenCalled();
  expect(feed.current()).toBeNull();

  for (let ms = 0; ms < 1000; ms++) {
    feed.report({ phase: "download", done: ms + 1, total: 1000 });
    vi.advanceTimersByTime(1);
  }
  // Still moving at least once a second, and no more often than the interval.
  expect(PROGRESS_EVERY_MS).toBeLessThanOrEqual(1000);
  const shown = Math.floor(1000 / PROGRESS_EVERY_MS);
  expect(changes).toHaveBeenCalledTimes(shown);
  expect(progressText(feed.current()!)).toBe("下载 1000/1000");
  feed.report(null);
  expect(feed.current()).toBeNull();
  expect(changes).toHaveBeenCalledTimes(shown + 1);
  expect(progressText({ phase: "upload", done: 120, total: 10_100 })).toBe("上传 120/10100");
});
