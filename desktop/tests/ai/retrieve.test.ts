import { describe, expect, it } from "vitest";
import { bestExcerpt, questionTerms, retrieve, totalLength } from "../../src/ai/retrieve";

describe("retrieve", () => {
  const docs = [
    { path: "笔记/定价策略.md", content: "这里没有那个词" },
    { path: "会议.md", content: "讨论了很多。\n最后定价为 99 元，定价偏低。\n其他事项" },
    { path: "杂项.md", content: "无关内容" },
  ];

  it("finds nothing for a one-character Chinese question", () => {
    expect(questionTerms("价")).toEqual([]);
    expect(retrieve(docs, "价")).toEqual([]);
  });

  it("ranks by text hits and title, ties in document order", () => {
    const r = retrieve(docs, "定价？定价");
    expect(r.map((s) => s.path)).toEqual(["笔记/定价策略.md", "会议.md"]);
    // The title alone scores: 1.5 × weight beats 2/(2+2) × weight.
    expect(r[0].score).toBeGreaterThan(r[1].score);
    expect(r[1]).toMatchObject({ line: 1 });
    expect(totalLength(r)).toBe(r[0].text.length + r[1].text.length);
  });

  it("keeps at most five documents and stops when the budget runs low", () => {
    const many = Array.from({ length: 8 }, (_, i) => ({ path: i + ".md", content: ("alpha " + "x".repeat(40) + "\n").repeat(60) }));
    const r = retrieve(many, "alpha");
    expect(r.length).toBeLessThanOrEqual(5);
    expect(totalLength(r)).toBeLessThanOrEqual(6000);
    expect(r.every((s) => s.text.length <= 1600)).toBe(true);
  });
});

describe("bestExcerpt", () => {
  it.each([
    // No hits: the head, cut back to a line feed beyond half the allowance.
    ["aaaa\nbbbb\ncccc", ["zz"], 12, { text: "aaaa\nbbbb", line: 1 }],
    ["aaaa\nbbbb", ["zz"], 50, { text: "aaaa\nbbbb", line: 1 }],
    // Grows below first, then above.
    ["l1\nl2\nhit\nl4", ["hit"], 8, { text: "hit\nl4", line: 3 }],
    ["l1\nl2\nhit\nl4", ["hit"], 11, { text: "l2\nhit\nl4", line: 2 }],
    // The centre line is taken even when longer than the allowance.
    ["a\n" + "hit".repeat(10), ["hit"], 5, { text: "hit".repeat(10), line: 2 }],
  ])("%#", (text, terms, allowance, want) => {
    expect(bestExcerpt(text, terms, allowance)).toEqual(want);
  });
});
