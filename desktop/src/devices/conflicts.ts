// Conflict copies as the files present show them (not only the last sync
// report, which the next run replaces), the note or file each belongs to,
// and the server's version kept inside a text copy.

import { conflictText } from "../sync/merge";

const STAMP = String.raw`\.conflict-\d{4}-\d{2}-\d{2}T[0-9-]+`;
// A text note's copy: the stamp, then ".md" (any case) at the end.
const TEXT_COPY = new RegExp(STAMP + String.raw`\.md$`, "i");
// Any other file's copy keeps its own extension (or none) after the stamp.
const BINARY_COPY = new RegExp(String.raw`\.conflict-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}(?:-\d+)?(?=(?:\.[^./]*)?$)`);

/** What every copy's path holds, in the case its patterns accept. */
const STAMP_MARK = /\.conflict-/i;

export interface ConflictItem {
  copy: string;
  /** The note or file it belongs to; null when none exists any more. */
  original: string | null;
  /** Text copies hold the conflict document; binary copies hold this device's bytes. */
  binary: boolean;
}

/**
 * The original of a copy among the present paths. A text copy maps back to
 * the existing note of its stem (".md", ".markdown" in any case, or no
 * extension), never to a new file beside it; a binary copy to the path with
 * its stamp removed.
 */
export function conflictOriginal(copy: string, present: ReadonlySet<string>): { original: string | null; binary: boolean } {
  if (TEXT_COPY.test(copy)) {
    const stem = copy.replace(TEXT_COPY, "");
    const candidates = [stem + ".md", stem + ".markdown", stem];
    for (const c of candidates) if (present.has(c)) return { original: c, binary: false };
    // Other cases of the extension (".MD", ".Markdown").
    for (const p of present) {
      if (p.length > stem.length && p.startsWith(stem) && /^\.(md|markdown)$/i.test(p.slice(stem.length))) return { original: p, binary: false };
    }
    // A binary with a ".md"-looking copy cannot happen; a text note without a
    // matching original is refused by the caller.
    return { original: null, binary: false };
  }
  const nameAt = copy.lastIndexOf("/") + 1;
  const m = BINARY_COPY.exec(copy.slice(nameAt));
  if (!m) return { original: null, binary: true };
  const start = nameAt + m.index;
  const original = copy.slice(0, start) + copy.slice(start + m[0].length);
  return { original: present.has(original) ? original : null, binary: true };
}

/** Whether a path is a conflict copy (text or binary). */
export function isConflictPath(path: string): boolean {
  const name = path.slice(path.lastIndexOf("/") + 1);
  return TEXT_COPY.test(path) || BINARY_COPY.test(name);
}

/** The conflict copies among the present paths (trash and the app's own folders left out), in path order. */
export function conflictsIn(paths: Iterable<string>): ConflictItem[] {
  // Every copy's name holds the stamp's ".conflict-": a vault without one
  // costs a substring test per path, not a set of every path and two patterns.
  const list = [...paths];
  if (!list.some((p) => STAMP_MARK.test(p))) return [];
  const present = new Set<string>();
  for (const p of list) if (!p.startsWith(".trash/") && !p.startsWith(".larko/")) present.add(p);
  const out: ConflictItem[] = [];
  for (const p of present) {
    if (!STAMP_MARK.test(p) || !isConflictPath(p)) continue;
    const { original, binary } = conflictOriginal(p, present);
    // A binary copy whose original is gone is no conflict any more, just a file.
    if (binary && original === null) continue;
    out.push({ copy: p, original, binary });
  }
  return out.sort((a, b) => (a.copy < b.copy ? -1 : a.copy > b.copy ? 1 : 0));
}

const THEIRS_HEAD = "\n\n<!-- ===== 服务端版本（theirs）===== -->\n```markdown\n";
const BASE_HEAD = "\n```\n\n<!-- ===== 共同祖先（base）===== -->\n```markdown\n";
const OURS_HEAD = "\n\n<!-- ===== 本地版本（ours）===== -->\n```markdown\n";

export interface ConflictDoc {
  ours: string;
  theirs: string;
  base: string;
  /** The copy's stamp (UTC, "YYYY-MM-DDTHH-MM-SS"). */
  stamp: string;
}

/** The three versions of a copy that is still the untouched conflict document the sync engine wrote; null otherwise. */
export function parseConflictDoc(copyText: string, original: string): ConflictDoc | null {
  const o = copyText.indexOf(OURS_HEAD);
  const t = copyText.indexOf(THEIRS_HEAD);
  const b = copyText.lastIndexOf(BASE_HEAD);
  if (o < 0 || t < 0 || b < 0 || !(o < t && t < b)) return null;
  const head = copyText.slice(0, o);
  const stamp = /^# 生成时间：(.*)$/m.exec(head)?.[1] ?? "";
  const ours = copyText.slice(o + OURS_HEAD.length, t - "\n```".length);
  const theirs = copyText.slice(t + THEIRS_HEAD.length, b);
  const baseEnd = copyText.endsWith("\n```\n") ? copyText.length - "\n```\n".length : -1;
  if (baseEnd < b + BASE_HEAD.length) return null;
  const base = copyText.slice(b + BASE_HEAD.length, baseEnd);
  // Only the exact document the sync engine wrote counts as untouched.
  const rebuilt = conflictText(original, { merged: null, ours, theirs, base }, stamp);
  return rebuilt === copyText ? { ours, theirs, base, stamp } : null;
}

/**
 * The text "use the copy" puts over the note: the server's version when the
 * copy is still the untouched conflict document (writing the document itself
 * would put its headers and fences into the note), else the copy's whole
 * text (the user edited it into the version to keep).
 */
export function copyContent(copyText: string, original: string): string {
  return parseConflictDoc(copyText, original)?.theirs ?? copyText;
}

/** The local time of a copy's stamp ("YYYY-MM-DDTHH-MM-SS" in UTC), e.g. "12月13日 18:00"; null when it is no stamp. */
export function stampTime(stamp: string): string | null {
  const m = /(\d{4})-(\d{2})-(\d{2})T(\d{2})-(\d{2})-(\d{2})/.exec(stamp);
  if (!m) return null;
  const d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
  if (Number.isNaN(d.getTime())) return null;
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getMonth() + 1}月${d.getDate()}日 ${two(d.getHours())}:${two(d.getMinutes())}`;
}
