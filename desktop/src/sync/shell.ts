// The page's view of the desktop shell's command bridge. The shell defines
// window.__LARKO_SHELL__ before any page script runs (top frame only); its
// presence is what "running inside the desktop shell" means.

export interface LarkoShell {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>, plugin?: string): Promise<T>;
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
