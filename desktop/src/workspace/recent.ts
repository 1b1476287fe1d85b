// The recently opened notes, most recent first, one list for all vaults.

export const RECENT_KEY = "pelnik.recent";
export const MAX_RECENT = 50;

export function loadRecent(st: Storage | null): string[] {
  try {
    const v = JSON.parse(st?.getItem(RECENT_KEY) ?? "null");
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string").slice(0, MAX_RECENT) : [];
  } catch {
    return [];
  }
}

export function saveRecent(list: readonly string[], st: Storage | null): void {
  try {
    st?.setItem(RECENT_KEY, JSON.stringify(list.slice(0, MAX_RECENT)));
  } catch {
    // kept for this session only
  }
}

export function pushRecent(list: readonly string[], path: string): string[] {
  return [path, ...list.filter((p) => p !== path)].slice(0, MAX_RECENT);
}

export function remapRecent(list: readonly string[], moves: readonly { from: string; to: string }[]): string[] {
  const byFrom = new Map(moves.map((m) => [m.from, m.to]));
  const seen = new Set<string>();
  const out: string[] = [];
  for (const p of list) {
    const q = byFrom.get(p) ?? p;
    if (seen.has(q)) continue;
    seen.add(q);
    out.push(q);
  }
  return out;
}

/** The items ordered by the position of their path in the list; unknown ones last, in their order. */
export function byRecency<T>(items: readonly T[], list: readonly string[], pathOf: (t: T) => string): T[] {
  const pos = new Map(list.map((p, i) => [p, i] as const));
  const rank = (t: T) => pos.get(pathOf(t)) ?? Number.MAX_SAFE_INTEGER;
  return [...items].sort((a, b) => rank(a) - rank(b));
}
