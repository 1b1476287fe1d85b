import { describe, expect, it } from "vitest";
import { lineDiff, type DiffRow } from "../../src/panels/lineDiff";

/** A plain recursive LCS diff with the same tie rule, as the model. */
function naive(a: string[], b: string[]): DiffRow[] {
  const memo = new Map<string, number>();
  const lcs = (i: number, j: number): number => {
    if (i >= a.length || j >= b.length) return 0;
    const k = i + "," + j;
    let v = memo.get(k);
    if (v === undefined) {
      v = a[i] === b[j] ? lcs(i + 1, j + 1) + 1 : Math.max(lcs(i + 1, j), lcs(i, j + 1));
      memo.set(k, v);
    }
    return v;
  };
  const out: DiffRow[] = [];
  let i = 0;
  let j = 0;
  while (i < a.length && j < b.length) {
    if (a[i] === b[j]) {
      out.push({ kind: "same", text: a[i] });
      i++;
      j++;
    } else if (lcs(i + 1, j) >= lcs(i, j + 1)) out.push({ kind: "del", text: a[i++] });
    else out.push({ kind: "add", text: b[j++] });
  }
  while (i < a.length) out.push({ kind: "del", text: a[i++] });
  while (j < b.length) out.push({ kind: "add", text: b[j++] });
  return out;
}

describe("lineDiff", () => {
  it("puts the removed line before the added one", () => {
    expect(lineDiff("a\nb\nc", "a\nB\nc")).toEqual([
      { kind: "same", text: "a" },
      { kind: "del", text: "b" },
      { kind: "add", text: "B" },
      { kind: "same", text: "c" },
    ]);
  });

  it("summarizes texts of more than 400 lines", () => {
    const long = Array.from({ length: 401 }, (_, i) => "l" + i).join("\n");
    expect(lineDiff(long, "x\ny")).toEqual([
      { kind: "del", text: "（原文 401 行，太长不逐行比对）" },
      { kind: "add", text: "（结果 2 行，切到「结果」页看全文）" },
    ]);
    expect(lineDiff("x", long)[1].text).toBe("（结果 401 行，切到「结果」页看全文）");
    expect(lineDiff(long.split("\n").slice(0, 400).join("\n"), "").length).toBeGreaterThan(2);
  });

  it("matches a naive LCS diff on random small texts", () => {
    const words = ["a", "b", "c", "", "d"];
    for (let n = 0; n < 600; n++) {
      const gen = () => Array.from({ length: Math.floor(Math.random() * 8) }, () => words[Math.floor(Math.random() * words.length)]);
      const a = gen();
      const b = gen();
      const got = lineDiff(a.join("\n"), b.join("\n"));
      expect(got).toEqual(naive(a.join("\n").split("\n"), b.join("\n").split("\n")));
      expect(got.filter((r) => r.kind !== "add").map((r) => r.text)).toEqual(a.join("\n").split("\n"));
      expect(got.filter((r) => r.kind !== "del").map((r) => r.text)).toEqual(b.join("\n").split("\n"));
    }
  });

  it("handles two 1 MB texts of 400 long lines quickly", () => {
    const line = "x".repeat(2600);
    const a = Array.from({ length: 400 }, () => line).join("\n");
    const b = Array.from({ length: 400 }, (_, i) => (i % 7 ? line : line + i)).join("\n");
    const rows = lineDiff(a, b);
    expect(rows.filter((r) => r.kind === "same").length).toBeGreaterThan(300);
  });
});
