// The tab list: up to 12 open notes, persisted, with one active tab. The
// empty path stands for the blank tab, of which there is at most one.

import { useCallback, useEffect, useRef, useState } from "react";

export const TABS_KEY = "pelnik.tabs";
export const ACTIVE_TAB_KEY = "pelnik.activeTab";
export const MAX_TABS = 12;
export const BLANK_TAB = "";

export interface TabState {
  tabs: string[];
  /** The active path, BLANK_TAB for the blank tab, or null for none. */
  active: string | null;
}

function defaultStorage(): Storage | null {
  try {
    return (globalThis as { localStorage?: Storage }).localStorage ?? null;
  } catch {
    return null;
  }
}

export function loadTabs(st: Storage | null = defaultStorage()): TabState {
  let tabs: string[] = [];
  let active: string | null = null;
  try {
    const raw: unknown = JSON.parse(st?.getItem(TABS_KEY) ?? "[]");
    if (Array.isArray(raw)) tabs = raw.filter((x): x is string => typeof x === "string").slice(0, MAX_TABS);
  } catch {
    tabs = [];
  }
  try {
    active = st?.getItem(ACTIVE_TAB_KEY) ?? null;
  } catch {
    active = null;
  }
  // The blank tab is never stored as active, so it is never restored.
  if (active === BLANK_TAB) active = null;
  return { tabs, active };
}

export function saveTabs(s: TabState, st: Storage | null = defaultStorage()): void {
  try {
    st?.setItem(TABS_KEY, JSON.stringify(s.tabs.slice(0, MAX_TABS)));
    if (s.active === null || s.active === BLANK_TAB) st?.removeItem(ACTIVE_TAB_KEY);
    else st?.setItem(ACTIVE_TAB_KEY, s.active);
  } catch {
    // storage failures are ignored
  }
}

/** Every vault's own tabs, by vault id: a switch puts one vault's away and brings the other's back. */
export const VAULT_TABS_KEY = "pelnik.vaultTabs";

function readVaultTabs(st: Storage | null): Record<string, unknown> {
  try {
    const raw: unknown = JSON.parse(st?.getItem(VAULT_TABS_KEY) ?? "{}");
    return raw && typeof raw === "object" && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

/** The tabs kept for a vault, or null when it has none stored. */
export function loadVaultTabs(vault: number, st: Storage | null = defaultStorage()): TabState | null {
  const v = readVaultTabs(st)[String(vault)] as { tabs?: unknown; active?: unknown } | undefined;
  if (!v || typeof v !== "object" || !Array.isArray(v.tabs)) return null;
  const tabs = v.tabs.filter((x): x is string => typeof x === "string").slice(0, MAX_TABS);
  const active = typeof v.active === "string" && v.active !== BLANK_TAB && tabs.includes(v.active) ? v.active : null;
  return { tabs, active };
}

export function saveVaultTabs(vault: number, s: TabState, st: Storage | null = defaultStorage()): void {
  try {
    const all = readVaultTabs(st);
    all[String(vault)] = { tabs: s.tabs.slice(0, MAX_TABS), active: s.active === BLANK_TAB ? null : s.active };
    st?.setItem(VAULT_TABS_KEY, JSON.stringify(all));
  } catch {
    // storage failures are ignored
  }
}

const appendKeepingLast = (tabs: string[], path: string) => [...tabs, path].slice(-MAX_TABS);

/** The tab list after opening `path`. */
export function placePath(s: TabState, path: string, newTab = false): string[] {
  const { tabs, active } = s;
  if (tabs.includes(path)) return tabs;
  if (newTab || tabs.length === 0) return appendKeepingLast(tabs, path);
  if (active !== null) {
    const i = tabs.indexOf(active);
    if (i >= 0) {
      const next = tabs.slice();
      next[i] = path;
      return next;
    }
  }
  return appendKeepingLast(tabs, path);
}

/** The active tab after closing `path` in the given list (before removal). */
export function tabAfterClose(s: TabState, path: string): string | null {
  if (s.active !== path) return s.active;
  const i = s.tabs.indexOf(path);
  if (i < 0) return s.active;
  if (i + 1 < s.tabs.length) return s.tabs[i + 1];
  if (i > 0) return s.tabs[i - 1];
  return null;
}

export function remapTabs(s: TabState, pairs: readonly { from: string; to: string }[]): TabState {
  const map = (p: string) => pairs.find((x) => x.from === p)?.to ?? p;
  const tabs: string[] = [];
  for (const t of s.tabs.map(map)) if (!tabs.includes(t)) tabs.push(t);
  return { tabs, active: s.active === null ? null : map(s.active) };
}

/** Drops the tabs of paths that no longer exist: a lookup per tab, never a pass over the vault. */
export function pruneTabs(s: TabState, existing: readonly string[] | ((path: string) => boolean)): TabState {
  const has = typeof existing === "function" ? existing : ((set: Set<string>) => (p: string) => set.has(p))(new Set(existing));
  const tabs = s.tabs.filter((t) => t === BLANK_TAB || has(t));
  const active = s.active !== null && s.active !== BLANK_TAB && !has(s.active) ? null : s.active;
  if (tabs.length === s.tabs.length && active === s.active) return s;
  return { tabs, active };
}

/**
 * The tabs once `path`, which `placed` showed in place of `before`, turned
 * out not to be in the vault: its tab goes and the tab it took the place of
 * comes back, active again; when the tabs changed meanwhile, or the path had
 * a tab already, that tab alone is closed.
 */
export function tabsAfterMissing(before: TabState, placed: TabState, now: TabState, path: string): TabState {
  if (now === placed && !before.tabs.includes(path)) return before;
  const tabs = now.tabs.filter((t) => t !== path);
  if (now.active !== path) return { tabs, active: now.active };
  const back = before.active !== null && before.active !== path && tabs.includes(before.active) ? before.active : tabAfterClose(now, path);
  return { tabs, active: back };
}

export interface TabList {
  tabs: string[];
  activeNote: string | null;
  /** The active path at this moment (changes since the last render included). */
  activeNow(): string | null;
  open(path: string, opts?: { newTab?: boolean }): Promise<void>;
  openBlank(): void;
  close(path: string): string | null;
  remap(pairs: readonly { from: string; to: string }[]): void;
  prune(existing: readonly string[] | ((path: string) => boolean)): void;
}

/**
 * The tab service. `openFile` is the root's read-and-show step; it is awaited
 * after the tabs changed.
 */
export function useTabList(
  /** False when the note is not in the vault (its tab then goes). */
  openFile: (path: string) => Promise<boolean | void> | boolean | void,
  st: Storage | null = defaultStorage(),
  /** The vault the tabs belong to (null while none is known yet). */
  vault: number | null = null,
): TabList {
  const [state, setState] = useState<TabState>(() => (vault !== null ? loadVaultTabs(vault, st) : null) ?? loadTabs(st));
  // Changes apply to the latest state at once, so several calls in one event
  // see each other.
  const cur = useRef(state);
  const openRef = useRef(openFile);
  openRef.current = openFile;
  // Tabs belong to their vault: a switch puts this vault's tabs away and
  // brings back the ones the other vault had (none the first time). The
  // tabs stored before any vault had its own belong to the first vault shown.
  const owner = useRef<number | null>(vault);
  if (vault !== null && owner.current !== vault) {
    const prev = owner.current;
    if (prev !== null) saveVaultTabs(prev, cur.current, st);
    owner.current = vault;
    cur.current = loadVaultTabs(vault, st) ?? (prev === null ? cur.current : { tabs: [], active: null });
  }
  if (cur.current !== state) setState(cur.current);

  const update = useCallback((next: TabState) => {
    if (next === cur.current) return;
    cur.current = next;
    setState(next);
  }, []);

  useEffect(() => {
    saveTabs(state, st);
    if (owner.current !== null) saveVaultTabs(owner.current, state, st);
  }, [state, st]);

  const open = useCallback(
    async (path: string, opts?: { newTab?: boolean }) => {
      const before = cur.current;
      const placed = { tabs: placePath(before, path, !!opts?.newTab), active: path };
      update(placed);
      if ((await openRef.current(path)) !== false) return;
      update(tabsAfterMissing(before, placed, cur.current, path));
    },
    [update],
  );

  const openBlank = useCallback(() => {
    const s = cur.current;
    const tabs = s.tabs.includes(BLANK_TAB) ? s.tabs : appendKeepingLast(s.tabs, BLANK_TAB);
    update({ tabs, active: BLANK_TAB });
  }, [update]);

  const close = useCallback(
    (path: string) => {
      const s = cur.current;
      const active = tabAfterClose(s, path);
      update({ tabs: s.tabs.filter((t) => t !== path), active });
      return active;
    },
    [update],
  );

  const remap = useCallback((pairs: readonly { from: string; to: string }[]) => update(remapTabs(cur.current, pairs)), [update]);
  const prune = useCallback((existing: readonly string[] | ((path: string) => boolean)) => update(pruneTabs(cur.current, existing)), [update]);

  const activeNow = useCallback(() => cur.current.active, []);
  return { tabs: cur.current.tabs, activeNote: cur.current.active, activeNow, open, openBlank, close, remap, prune };
}
