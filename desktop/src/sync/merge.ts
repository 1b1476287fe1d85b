// Line diff, three-way merge of text notes and the conflict copies written
// when a merge fails. Pure functions of their inputs.

export type DiffOp = "=" | "-" | "+";
export interface DiffRun {
  op: DiffOp;
  lines: string[];
}
export interface Hunk {
  start: number;
  end: number;
  lines: string[];
}
export interface MergeResult {
  merged: string | null;
  ours: string;
  theirs: string;
  base: string;
  /** Set when the texts were too large to compare; the note then gets a conflict copy. */
  tooLarge?: boolean;
}

/**
 * Upper bound of LCS table cells (4 bytes each, so 64 MiB). Past it the diff
 * refuses and the merge fails cleanly instead of exhausting memory.
 */
export const MAX_DIFF_CELLS = 16 * 1024 * 1024;

export class DiffTooLargeError extends Error {
  constructor(n: number, m: number) {
    super(`文本太大，无法逐行比较（${n} × ${m} 行）`);
    this.name = "DiffTooLargeError";
  }
}

export function splitLines(text: string): string[] {
  return text.split("\n");
}

function push(runs: DiffRun[], op: DiffOp, line: string) {
  const last = runs[runs.length - 1];
  if (last && last.op === op) last.lines.push(line);
  else runs.push({ op, lines: [line] });
}

/**
 * Length of a common suffix that can be set aside without changing the walk.
 * The walk matches equal lines as early as it can, so a stripped suffix gives
 * the same runs unless the suffix's first line also occurs in the remaining
 * middle of either text (the walk could then match it early). The suffix is
 * shortened until its first line is absent from both middles.
 */
function safeSuffix(a: string[], b: string[], prefix: number): number {
  let s = 0;
  const maxS = Math.min(a.length, b.length) - prefix;
  while (s < maxS && a[a.length - 1 - s] === b[b.length - 1 - s]) s++;
  if (s === 0) return 0;
  const counts = new Map<string, number>();
  const add = (line: string) => counts.set(line, (counts.get(line) ?? 0) + 1);
  for (let i = prefix; i < a.length - s; i++) add(a[i]);
  for (let j = prefix; j < b.length - s; j++) add(b[j]);
  while (s > 0) {
    const first = a[a.length - s];
    if (!counts.has(first)) break;
    // The line moves into both middles.
    add(first);
    add(first);
    s--;
  }
  return s;
}

/** Line diff; on a tie a deletion comes before an insertion. */
export function diffLines(a: string[], b: string[], maxCells: number = MAX_DIFF_CELLS): DiffRun[] {
  const runs: DiffRun[] = [];
  let prefix = 0;
  while (prefix < a.length && prefix < b.length && a[prefix] === b[prefix]) prefix++;
  const suffix = safeSuffix(a, b, prefix);
  for (let k = 0; k < prefix; k++) push(runs, "=", a[k]);

  const a0 = prefix;
  const b0 = prefix;
  const n = a.length - suffix - a0;
  const m = b.length - suffix - b0;
  if (n > 0 && m > 0) {
    const cells = (n + 1) * (m + 1);
    if (cells > maxCells) throw new DiffTooLargeError(n, m);
    const w = m + 1;
    const L = new Uint32Array(cells);
    for (let i = n - 1; i >= 0; i--) {
      const ai = a[a0 + i];
      for (let j = m - 1; j >= 0; j--) {
        L[i * w + j] = ai === b[b0 + j] ? L[(i + 1) * w + j + 1] + 1 : Math.max(L[(i + 1) * w + j], L[i * w + j + 1]);
      }
    }
    let i = 0;
    let j = 0;
    while (i < n && j < m) {
      if (a[a0 + i] === b[b0 + j]) {
        push(runs, "=", a[a0 + i]);
        i++;
        j++;
      } else if (L[(i + 1) * w + j] >= L[i * w + j + 1]) {
        push(runs, "-", a[a0 + i]);
        i++;
      } else {
        push(runs, "+", b[b0 + j]);
        j++;
      }
    }
    for (; i < n; i++) push(runs, "-", a[a0 + i]);
    for (; j < m; j++) push(runs, "+", b[b0 + j]);
  } else {
    for (let i = 0; i < n; i++) push(runs, "-", a[a0 + i]);
    for (let j = 0; j < m; j++) push(runs, "+", b[b0 + j]);
  }
  for (let k = a.length - suffix; k < a.length; k++) push(runs, "=", a[k]);
  return runs;
}

/** The other text's hunks against the base, in base order. */
export function hunksOf(base: string[], other: string[], maxCells: number = MAX_DIFF_CELLS): Hunk[] {
  const runs = diffLines(base, other, maxCells);
  const hunks: Hunk[] = [];
  let p = 0;
  let k = 0;
  while (k < runs.length) {
    if (runs[k].op === "=") {
      p += runs[k].lines.length;
      k++;
      continue;
    }
    let del = 0;
    const lines: string[] = [];
    while (k < runs.length && runs[k].op !== "=") {
      if (runs[k].op === "-") del += runs[k].lines.length;
      else for (const l of runs[k].lines) lines.push(l);
      k++;
    }
    hunks.push({ start: p, end: p + del, lines });
    p += del;
  }
  return hunks;
}

/** Three-way merge; `merged` is null when both sides changed the same region differently. */
export function mergeThreeWay(base: string, ours: string, theirs: string, maxCells: number = MAX_DIFF_CELLS): MergeResult {
  const result = (merged: string | null): MergeResult => ({ merged, ours, theirs, base });
  if (ours === theirs) return result(ours);
  if (ours === base) return result(theirs);
  if (theirs === base) return result(ours);

  const b = splitLines(base);
  let O: Hunk[];
  let T: Hunk[];
  try {
    O = hunksOf(b, splitLines(ours), maxCells);
    T = hunksOf(b, splitLines(theirs), maxCells);
  } catch (e) {
    if (e instanceof DiffTooLargeError || e instanceof RangeError) return { ...result(null), tooLarge: true };
    throw e;
  }

  const out: string[] = [];
  let c = 0;
  let oi = 0;
  let ti = 0;
  while (oi < O.length || ti < T.length) {
    const n = Math.min(oi < O.length ? O[oi].start : Infinity, ti < T.length ? T[ti].start : Infinity);
    for (let k = c; k < n; k++) out.push(b[k]);
    let d = n;
    let oLines: string[] | null = null;
    let tLines: string[] | null = null;
    for (;;) {
      let added = false;
      if (oi < O.length && O[oi].start <= d) {
        oLines = oLines ?? [];
        for (const l of O[oi].lines) oLines.push(l);
        d = Math.max(d, O[oi].end);
        oi++;
        added = true;
      }
      if (ti < T.length && T[ti].start <= d) {
        tLines = tLines ?? [];
        for (const l of T[ti].lines) tLines.push(l);
        d = Math.max(d, T[ti].end);
        ti++;
        added = true;
      }
      if (!added) break;
    }
    if (oLines && tLines) {
      if (oLines.join("\n") !== tLines.join("\n")) return result(null);
      for (const l of oLines) out.push(l);
    } else {
      for (const l of oLines ?? tLines ?? []) out.push(l);
    }
    c = d;
  }
  for (let k = c; k < b.length; k++) out.push(b[k]);
  return result(out.join("\n"));
}

// ---------------------------------------------------------------------------
// Conflict copies

/** Current UTC time as YYYY-MM-DDTHH-MM-SS. */
export function conflictStamp(now: Date = new Date()): string {
  return now.toISOString().replace(/[:.]/g, "-").slice(0, 19);
}

export function conflictCopyName(path: string, stamp: string, isText: boolean): string {
  const r = path.lastIndexOf(".");
  const s = path.lastIndexOf("/");
  const hasExt = r > s && r > 0;
  if (isText) return (hasExt ? path.slice(0, r) : path) + ".conflict-" + stamp + ".md";
  return hasExt ? path.slice(0, r) + ".conflict-" + stamp + path.slice(r) : path + ".conflict-" + stamp;
}

export function conflictText(path: string, m: MergeResult, stamp: string): string {
  const fence = "```";
  return [
    "# ⚠️ 冲突副本：" + path,
    "# 生成时间：" + stamp,
    "# 本文件由自动合并失败产生。请对比下方三个版本，保留正确内容后删除本文件。",
    "",
    "<!-- ===== 本地版本（ours）===== -->",
    fence + "markdown",
    m.ours,
    fence,
    "",
    "<!-- ===== 服务端版本（theirs）===== -->",
    fence + "markdown",
    m.theirs,
    fence,
    "",
    "<!-- ===== 共同祖先（base）===== -->",
    fence + "markdown",
    m.base,
    fence,
    "",
  ].join("\n");
}

const conflictPattern = /\.conflict-\d{4}-\d{2}-\d{2}T[0-9-]+\.md$/i;

/** True when the path is a text note's conflict copy. */
export function isConflictCopy(path: string): boolean {
  return conflictPattern.test(path);
}

/** The note a conflict copy belongs to (the pattern replaced by ".md"), or null. */
export function conflictOriginal(path: string): string | null {
  return isConflictCopy(path) ? path.replace(conflictPattern, ".md") : null;
}
