// The page's view of the desktop shell's command bridge. The shell defines
// window.__LARKO_SHELL__ before any page script runs (top frame only); its
// presence is what "running inside the desktop shell" means.

import { base64ToBytes } from "./base64";

/** One file of a tree listing: its path from the listed folder, '/'-joined. */
export interface ShellTreeEntry {
  path: string;
  size: number;
  mtime: number;
}

/** A written file's size and modification time, as the tree lists them. */
export interface ShellStamp {
  size: number;
  mtime: number;
}

/**
 * File contents as raw bytes between the page and the shell's file-system
 * service (same grants and scope as its commands); failures reject with the
 * service's error text. Absent in shells that predate it.
 */
export interface ShellFiles {
  read(path: string): Promise<Uint8Array>;
  /**
   * Writes (or appends) the bytes. A write answers the file's stamp as the
   * tree lists it, where the shell tells one (not for a link, nor in shells
   * that predate it).
   */
  write(path: string, data: Uint8Array, append?: boolean): Promise<ShellStamp | null | void>;
  /**
   * Many files in one request, each path checked by the shell on its own:
   * one outcome per file, in order (for a written file its stamp, as `write`
   * answers it). Written files are replaced atomically, missing parent
   * folders made, and everything is durable before the answer. Absent in
   * shells that predate it.
   */
  writeMany?(items: { path: string; data: Uint8Array }[]): Promise<({ stamp: ShellStamp | null } | { error: string })[]>;
  readMany?(paths: string[]): Promise<({ bytes: Uint8Array } | { error: string })[]>;
  /** Every regular file below the folder; dot folders skipped when asked, except those kept. */
  tree(path: string, opts?: { skipDotDirs?: boolean; keepDirs?: string[] }): Promise<ShellTreeEntry[]>;
}

export interface LarkoShell {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>, plugin?: string): Promise<T>;
  readonly files?: ShellFiles;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  readonly os: string;
}

declare global {
  interface Window {
    __LARKO_SHELL__?: LarkoShell;
  }
}

/** The bridge, or null when the page runs in a plain browser. */
export function getShell(): LarkoShell | null {
  const g = globalThis as { __LARKO_SHELL__?: LarkoShell };
  return g.__LARKO_SHELL__ ?? null;
}

export function inShell(): boolean {
  return getShell() !== null;
}

/** The bridge or a clear error; back-ends that need it call this. */
export function requireShell(): LarkoShell {
  const s = getShell();
  if (!s) throw new Error("桌面程序的命令通道不可用");
  return s;
}

/**
 * A file's bytes through the shell: the raw-bytes path when the shell has
 * one, else the read_file command (Base64). Rejects with the shell's error
 * text as an Error.
 */
export async function readShellFile(shell: LarkoShell, path: string): Promise<Uint8Array> {
  try {
    if (shell.files) return await shell.files.read(path);
    return base64ToBytes(await shell.invoke<string>("read_file", { path }, "fs"));
  } catch (e) {
    throw e instanceof Error ? e : new Error(bridgeErrorText(e));
  }
}

/** The text of an error value that crossed the bridge (a plain string as a rule). */
export function bridgeErrorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}
