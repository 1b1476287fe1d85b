// Typing that has not reached the disk yet when the page goes away. A save
// is asynchronous and a closing page does not wait for it, so on the way
// out the texts still waiting are put into local storage, which writes at
// once; the next start merges each into its note through the save path and
// drops it. Entries are keyed by vault and path and carry the text the
// editor's buffer started from, so that a note changed meanwhile (a pull, an
// edit elsewhere) is merged, not overwritten.

export const UNSAVED_KEY = "pelnik.unsavedEdits";

export interface UnsavedEdit {
  vault: number;
  path: string;
  text: string;
  /** The disk text the typing started from; null when unknown. */
  base: string | null;
  /** When it was put down (ms). */
  at: number;
}

function valid(e: unknown): e is UnsavedEdit {
  if (typeof e !== "object" || e === null) return false;
  const x = e as Record<string, unknown>;
  return (
    typeof x.vault === "number" &&
    typeof x.path === "string" &&
    x.path !== "" &&
    typeof x.text === "string" &&
    (x.base === null || typeof x.base === "string") &&
    typeof x.at === "number"
  );
}

export function readUnsaved(st: Storage | null): UnsavedEdit[] {
  if (!st) return [];
  try {
    const raw = st.getItem(UNSAVED_KEY);
    if (!raw) return [];
    const v = JSON.parse(raw) as unknown;
    return Array.isArray(v) ? v.filter(valid) : [];
  } catch {
    return [];
  }
}

function store(st: Storage, list: UnsavedEdit[]): boolean {
  try {
    if (list.length === 0) st.removeItem(UNSAVED_KEY);
    else st.setItem(UNSAVED_KEY, JSON.stringify(list));
    return true;
  } catch {
    return false;
  }
}

const same = (a: { vault: number; path: string }, b: { vault: number; path: string }) => a.vault === b.vault && a.path === b.path;

/**
 * Puts texts down, each replacing an older entry of its vault and path.
 * When local storage cannot take them all, as many as fit are kept, the
 * smallest first (a short note must not be lost to a huge one).
 */
export function putUnsaved(st: Storage | null, edits: readonly UnsavedEdit[]): void {
  if (!st || edits.length === 0) return;
  const list = readUnsaved(st).filter((o) => !edits.some((e) => same(o, e)));
  const byCost = [...edits].sort((a, b) => a.text.length + (a.base?.length ?? 0) - (b.text.length + (b.base?.length ?? 0)));
  if (store(st, [...list, ...byCost])) return;
  const kept = [...list];
  for (const e of byCost) {
    // Without the base the entry still keeps the words (it merges as a plain write).
    if (store(st, [...kept, e])) kept.push(e);
    else if (store(st, [...kept, { ...e, base: null }])) kept.push({ ...e, base: null });
  }
}

/** Drops the entry of a vault and path once a save newer than it (or of its very text) reached the disk. */
export function dropUnsaved(st: Storage | null, vault: number, path: string, savedText: string, startedAt: number): void {
  if (!st) return;
  const list = readUnsaved(st);
  const rest = list.filter((e) => !(e.vault === vault && e.path === path && (e.text === savedText || e.at <= startedAt)));
  if (rest.length !== list.length) store(st, rest);
}

/** Drops exactly this entry (it was merged into its note). */
export function removeUnsaved(st: Storage | null, edit: UnsavedEdit): void {
  if (!st) return;
  const list = readUnsaved(st);
  const rest = list.filter((e) => !(same(e, edit) && e.at === edit.at && e.text === edit.text));
  if (rest.length !== list.length) store(st, rest);
}
