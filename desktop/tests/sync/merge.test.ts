import { describe, expect, test } from "vitest";
import {
  conflictCopyName,
  conflictOriginal,
  conflictStamp,
  conflictText,
  diffLines,
  hunksOf,
  isConflictCopy,
  mergeThreeWay,
  type DiffRun,
  type Hunk,
} from "../../src/sync/merge";

// The plain model: full LCS table over the whole texts, no trimming.
function naiveDiff(a: string[], b: string[]): DiffRun[] {
  const n = a.length;
  const m = b.length;
  const L: number[][] = Array.from({ length: n + 1 }, () => new Array(m + 1).fill(0));
  for (let i = n - 1; i >= 0; i--)
    for (let j = m - 1; j >= 0; j--) L[i][j] = a[i] === b[j] ? L[i + 1][j + 1] + 1 : Math.max(L[i + 1][j], L[i][j + 1]);
  const runs: DiffRun[] = [];
  const add = (op: DiffRun["op"], l: string) => {
    const last = runs[runs.length - 1];
    if (last && last.op === op) last.lines.push(l);
    else runs.push({ op, lines: [l] });
  };
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (a[i] === b[j]) {
      add("=", a[i++]);
      j++;
    } else if (L[i + 1][j] >= L[i][j + 1]) add("-", a[i++]);
    else add("+", b[j++]);
  }
  while (i < n) add("-", a[i++]);
  while (j < m) add("+", b[j++]);
  return runs;
}

function naiveHunks(base: string[], other: string[]): Hunk[] {
  const runs = naiveDiff(base, other);
  const out: Hunk[] = [];
  let p = 0;
  for (let k = 0; k < runs.length; ) {
    if (runs[k].op === "=") {
      p += runs[k++].lines.length;
      continue;
    }
    let del = 0;
    const lines: string[] = [];
    for (; k < runs.length && runs[k].op !== "="; k++) {
      if (runs[k].op === "-") del += runs[k].lines.length;
      else lines.push(...runs[k].lines);
    }
    out.push({ start: p, end: p + del, lines });
    p += del;
  }
  return out;
}

function naiveMerge(base: string, ours: string, theirs: string): string | null {
  if (ours === theirs) return ours;
  if (ours === base) return theirs;
  if (theirs === base) return ours;
  const b = base.split("\n");
  const O = naiveHunks(b, ours.split("\n"));
  const T = naiveHunks(b, theirs.split("\n"));
  const out: string[] = [];
  let c = 0;
  while (O.length || T.length) {
    const n = Math.min(O[0]?.start ?? Infinity, T[0]?.start ?? Infinity);
    out.push(...b.slice(c, n));
    let d = n;
    let o: string[] | null = null;
    let t: string[] | null = null;
    for (let added = true; added; ) {
      added = false;
      if (O.length && O[0].start <= d) {
        const h = O.shift()!;
        o = [...(o ?? []), ...h.lines];
        d = Math.max(d, h.end);
        added = true;
      }
      if (T.length && T[0].start <= d) {
        const h = T.shift()!;
        t = [...(t ?? []), ...h.lines];
        d = Math.max(d, h.end);
        added = true;
      }
    }
    if (o && t) {
      if (o.join("\n") !== t.join("\n")) return null;
      out.push(...o);
    } else out.push(...(o ?? t ?? []));
    c = d;
  }
  out.push(...b.slice(c));
  return out.join("\n");
}

const L = (...lines: string[]) => lines.join("\n");

describe("mergeThreeWay", () => {
  test.each([
    ["changes apart from each other", L("a", "b", "c", "d"), L("A", "b", "c", "d"), L("a", "b", "c", "D"), L("A", "b", "c", "D")],
    // Changes to neighbouring lines fall into one region, which then differs.
    ["changes to neighbouring lines conflict", L("a", "b", "c"), L("a", "B", "c"), L("a", "b", "C"), null],
    ["both change the same line differently", L("a", "b", "c"), L("a", "X", "c"), L("a", "Y", "c"), null],
    ["identical sides", L("a"), L("a", "z"), L("a", "z"), L("a", "z")],
    ["both delete the same line", L("a", "b", "c"), L("a", "c"), L("a", "c"), L("a", "c")],
    ["delete against change", L("a", "b", "c"), L("a", "c"), L("a", "B", "c"), null],
    ["adjacent changes touch and conflict", L("a", "b", "c", "d"), L("a", "B", "c", "d"), L("a", "b", "C", "d"), null],
    ["identical insertion once", L("a", "b", "c"), L("a", "X", "b", "C"), L("a", "X", "b", "c"), L("a", "X", "b", "C")],
    ["final newline kept", L("a", "b"), L("a", "b", ""), L("x", "b"), L("x", "b", "")],
    ["only ours changed", "base", "ours", "base", "ours"],
    ["only theirs changed", "base", "base", "theirs", "theirs"],
    ["carriage returns stay part of lines", L("a\r", "b\r", "c\r"), L("A\r", "b\r", "c\r"), L("a\r", "b\r", "c"), L("A\r", "b\r", "c")],
  ])("%s", (_name, base, ours, theirs, merged) => {
    const r = mergeThreeWay(base, ours, theirs);
    expect(r.merged).toBe(merged);
    expect(r).toMatchObject({ ours, theirs, base });
  });

  test("equal sides never build a table", () => {
    // A limit of zero cells would make any diff fail.
    expect(mergeThreeWay("a", "b", "b", 0).merged).toBe("b");
  });

  test("a note too large to compare fails cleanly as a conflict", () => {
    const big = Array.from({ length: 3000 }, (_, i) => `line ${i}`);
    const ours = big.map((l, i) => (i % 2 ? l + " ours" : l)).join("\n");
    const theirs = big.map((l, i) => (i % 3 ? l : l + " theirs")).join("\n");
    const r = mergeThreeWay(big.join("\n"), ours, theirs, 1_000_000);
    expect(r.merged).toBeNull();
    expect(r.tooLarge).toBe(true);
  });

  test("a long note with a small edit on each side merges without a large table", () => {
    // 200,000 lines: the full table would need 160 GB.
    const base = Array.from({ length: 200_000 }, (_, i) => `row ${i}`);
    const ours = [...base];
    ours[10] = "ours edit";
    const theirs = [...base];
    theirs[199_990] = "theirs edit";
    // Common prefix and suffix are set aside, so only the edited middle is compared.
    const r = mergeThreeWay(base.join("\n"), ours.join("\n"), theirs.join("\n"));
    const want = [...base];
    want[10] = "ours edit";
    want[199_990] = "theirs edit";
    expect(r.merged).toBe(want.join("\n"));
  });
});

// Deterministic pseudo-random texts over a tiny alphabet, so lines repeat
// often and ties in the table matter.
function rng(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

function randomEdit(r: () => number, lines: string[]): string[] {
  const out = [...lines];
  const edits = Math.floor(r() * 4);
  for (let e = 0; e < edits; e++) {
    const at = Math.floor(r() * (out.length + 1));
    const kind = r();
    if (kind < 0.33 && out.length) out.splice(Math.min(at, out.length - 1), 1);
    else if (kind < 0.66) out.splice(at, 0, "abcx"[Math.floor(r() * 4)]);
    else if (out.length) out[Math.min(at, out.length - 1)] = "abcy"[Math.floor(r() * 4)];
  }
  return out;
}

describe("against the plain model", () => {
  test("diffLines and hunksOf match on random texts", () => {
    const r = rng(7);
    for (let k = 0; k < 3000; k++) {
      const a = Array.from({ length: Math.floor(r() * 12) }, () => "abc"[Math.floor(r() * 3)]);
      const b = r() < 0.5 ? randomEdit(r, a) : Array.from({ length: Math.floor(r() * 12) }, () => "abc"[Math.floor(r() * 3)]);
      expect(diffLines(a, b)).toEqual(naiveDiff(a, b));
      expect(hunksOf(a, b)).toEqual(naiveHunks(a, b));
    }
  });

  test("mergeThreeWay matches on random edits of one base", () => {
    const r = rng(42);
    let merged = 0;
    for (let k = 0; k < 3000; k++) {
      const base = Array.from({ length: Math.floor(r() * 10) }, () => "abc"[Math.floor(r() * 3)]);
      const ours = randomEdit(r, base).join("\n");
      const theirs = randomEdit(r, base).join("\n");
      const want = naiveMerge(base.join("\n"), ours, theirs);
      expect(mergeThreeWay(base.join("\n"), ours, theirs).merged).toBe(want);
      if (want !== null) merged++;
    }
    // Both outcomes are exercised.
    expect(merged).toBeGreaterThan(300);
    expect(merged).toBeLessThan(2900);
  });
});

describe("conflict copies", () => {
  const stamp = "2026-03-04T05-06-07";
  test.each([
    ["notes/a.md", true, `notes/a.conflict-${stamp}.md`],
    ["notes/a.markdown", true, `notes/a.conflict-${stamp}.md`],
    ["notes/a.v2/readme", true, `notes/a.v2/readme.conflict-${stamp}.md`],
    ["img/photo.png", false, `img/photo.conflict-${stamp}.png`],
    [".gitignore", false, `.gitignore.conflict-${stamp}`],
    ["dir.x/file", false, `dir.x/file.conflict-${stamp}`],
    ["名字 带空格#?.md", true, `名字 带空格#?.conflict-${stamp}.md`],
  ])("%s (text %s)", (path, isText, want) => {
    expect(conflictCopyName(path, stamp, isText)).toBe(want);
  });

  test("stamp is UTC without colons or dots", () => {
    expect(conflictStamp(new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 678)))).toBe("2026-01-02T03-04-05");
  });

  test("copy text holds the three versions in fences and ends with a newline", () => {
    const t = conflictText("a/b.md", { merged: null, ours: "O", theirs: "T", base: "B" }, stamp);
    const lines = t.split("\n");
    expect(lines).toHaveLength(19);
    expect(lines[0]).toBe("# ⚠️ 冲突副本：a/b.md");
    expect(lines[1]).toBe("# 生成时间：" + stamp);
    expect(lines[4]).toBe("<!-- ===== 本地版本（ours）===== -->");
    expect([lines[5], lines[6], lines[7]]).toEqual(["```markdown", "O", "```"]);
    expect([lines[9], lines[11]]).toEqual(["<!-- ===== 服务端版本（theirs）===== -->", "T"]);
    expect([lines[14], lines[16], lines[17]]).toEqual(["<!-- ===== 共同祖先（base）===== -->", "B", "```"]);
    expect(t.endsWith("```\n\n")).toBe(false);
    expect(t.endsWith("```\n")).toBe(true);
  });

  test("recognises copies and their notes", () => {
    const copy = conflictCopyName("n/x.md", stamp, true);
    expect(isConflictCopy(copy)).toBe(true);
    expect(conflictOriginal(copy)).toBe("n/x.md");
    expect(isConflictCopy("n/x.CONFLICT-2026-03-04T05-06-07.MD")).toBe(true);
    expect(isConflictCopy("n/x.conflict-notes.md")).toBe(false);
    expect(conflictOriginal("n/x.md")).toBeNull();
  });
});
