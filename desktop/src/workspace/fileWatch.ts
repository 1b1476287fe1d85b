// The desktop shell's folder watch for the active vault: events from the
// interface's own ".larko/" folder are ignored, everything else refreshes.

import { allowVaultFolder } from "../sync/backend";
import { folderWatchReported, folderWatchStarted, folderWatchStopped } from "../sync/desktop-io";
import { getShell } from "../sync/shell";

export const WATCH_DELAY_MS = 800;

/** True when every path of the event lies under "/.larko/" (an event without paths never is). */
export function watchEventIgnored(payload: unknown): boolean {
  const paths = (payload as { paths?: unknown } | null)?.paths;
  if (!Array.isArray(paths) || paths.length === 0) return false;
  return paths.every((p) => typeof p === "string" && p.replace(/\\/g, "/").includes("/.larko/"));
}

/**
 * Starts a recursive watch of `location` and gives its stop function. A stop
 * before the watch finished starting ends it as soon as it has started.
 */
export function watchFolder(location: string, onChange: () => void): () => void {
  const shell = getShell();
  let stopped = false;
  let rid: unknown = null;
  let unlisten: (() => void) | null = null;
  let told = false;
  const close = () => {
    // Listings walk the folder again: nobody reports its changes now.
    if (told) folderWatchStopped(location);
    told = false;
    unlisten?.();
    if (rid !== null) void shell?.invoke("close", { rid }, "resources").catch(() => undefined);
  };
  if (!shell) return () => undefined;
  void (async () => {
    try {
      // The shell refuses to watch a folder it has not permitted yet.
      await allowVaultFolder(location);
      if (stopped) return;
      const r = await shell.invoke<{ rid: unknown }>("watch", { paths: [location], recursive: true, delayMs: WATCH_DELAY_MS }, "fs");
      rid = r?.rid ?? null;
      if (rid === null) throw new Error("没有拿到监听编号");
      if (stopped) return close();
      unlisten = await shell.listen(`fs-watch:${String(rid)}`, (payload) => {
        if (stopped) return;
        // The folder's listings learn of it first, so the refresh below sees it.
        folderWatchReported(location, payload);
        const error = (payload as { error?: unknown } | null)?.error;
        if (typeof error === "string") {
          // The watch no longer sees every folder and has stopped: listings
          // walk the folder again, starting with the one this prompts.
          console.warn("文件监听已中断", error);
          close();
          rid = null;
          return onChange();
        }
        if (!watchEventIgnored(payload)) onChange();
      });
      if (stopped) return close();
      folderWatchStarted(location);
      told = true;
    } catch (e) {
      console.warn("文件监听未启用", e);
    }
  })();
  return () => {
    if (stopped) return;
    stopped = true;
    if (rid !== null) close();
  };
}
