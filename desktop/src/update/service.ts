// Finding and installing new versions. Inside the desktop shell the shell's
// updater fetches the signed manifest and verifies every package before it
// is used; on a phone the public release feed is read and the user is sent
// to the release page. In a plain browser there is nothing to update.

import type { LarkoShell } from "../sync/shell";

export const APP_VERSION = "0.11.40";
export const DISMISSED_KEY = "pelnik.update.dismissed";
export const RELEASE_FEED = "https://api.github.com/repos/larko-note/larko-note/releases/latest";
export const RELEASE_PAGE = "https://github.com/larko-note/larko-note/releases/latest";
export const PROGRESS_EVENT = "updater://download-progress";

export interface Update {
  version: string;
  notes?: string;
  /** Set when this program cannot install the package itself: what the user does instead. */
  installHint?: string;
}

function parts(v: string): number[] {
  return v.split(/[.-]/).map((p) => {
    const m = /^\d+/.exec(p);
    return m ? Number(m[0]) : 0;
  });
}

/** Whether `a` comes after `b`: parts split at "." and "-", leading digits, missing parts 0. */
export function isNewer(a: string, b: string): boolean {
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return d > 0;
  }
  return false;
}

export function mobileAgent(ua: string = globalThis.navigator?.userAgent ?? ""): boolean {
  return /Android|iPhone|iPad/.test(ua);
}

export interface UpdateEnv {
  shell: LarkoShell | null;
  mobile: boolean;
  fetch: typeof fetch;
  version: string;
  log?: (...a: unknown[]) => void;
  /** Opens a URL with the system's opener (phones). */
  openUrl?: (url: string) => void;
}

/** The phone's check: the feed's latest tag, when it is newer. Every failure reads as no update. */
export async function feedCheck(env: UpdateEnv): Promise<Update | null> {
  try {
    const res = await env.fetch(RELEASE_FEED, { headers: { Accept: "application/vnd.github+json" } });
    if (!res.ok) return null;
    const body = (await res.json()) as { tag_name?: unknown };
    if (typeof body?.tag_name !== "string") return null;
    const v = body.tag_name.trim().replace(/^v/, "").trim();
    return v && isNewer(v, env.version) ? { version: v } : null;
  } catch (e) {
    (env.log ?? console.warn)("[updater] 移动端检查失败", e);
    return null;
  }
}

export async function findUpdate(env: UpdateEnv): Promise<Update | null> {
  if (!env.shell) return null;
  if (env.mobile) return feedCheck(env);
  try {
    const u = (await env.shell.invoke("check", {}, "updater")) as { version?: unknown; notes?: unknown; canInstall?: unknown; installHint?: unknown } | null;
    if (!u || typeof u.version !== "string") return null;
    const update: Update = { version: u.version, notes: typeof u.notes === "string" ? u.notes : undefined };
    if (u.canInstall === false) update.installHint = typeof u.installHint === "string" && u.installHint ? u.installHint : "这个系统上程序不能自己安装更新";
    return update;
  } catch (e) {
    (env.log ?? console.error)("[updater] 检查失败", e);
    throw e;
  }
}

/** Opens the release page with the system's opener, else in a new browser window. */
export async function openReleasePage(env: UpdateEnv): Promise<void> {
  if (env.openUrl) env.openUrl(RELEASE_PAGE);
  else if (env.shell) await env.shell.invoke("open_url", { url: RELEASE_PAGE }, "opener").catch(() => window.open(RELEASE_PAGE, "_blank"));
  else window.open(RELEASE_PAGE, "_blank");
}

/**
 * Desktop: checks again, downloads and installs (counting the progress
 * events' bytes), then restarts. Phone: opens the release page.
 */
export async function installUpdate(env: UpdateEnv, onBytes?: (n: number) => void): Promise<void> {
  if (env.mobile) return openReleasePage(env);
  const shell = env.shell;
  if (!shell) return;
  const u = await shell.invoke("check", {}, "updater");
  if (!u) return;
  let bytes = 0;
  const stop = await shell.listen(PROGRESS_EVENT, (p) => {
    const ev = p as { event?: string; chunkLength?: number };
    if (ev?.event === "Started") bytes = 0;
    else if (ev?.event === "Progress" && typeof ev.chunkLength === "number") bytes += ev.chunkLength;
    onBytes?.(bytes);
  });
  try {
    await shell.invoke("download_and_install", {}, "updater");
  } finally {
    stop();
  }
  await shell.invoke("restart", {}, "process");
}
