import { describe, expect, it } from "vitest";
import {
  addTagsToFrontmatter,
  density,
  densityStats,
  parseTags,
  protectedSplit,
  tidy,
  tidySummary,
  recapSelection,
  recapContext,
  recapAction,
  startOfToday,
  startOfWeek,
} from "../../src/ai/text-tools";

describe("parseTags", () => {
  it.each([
    ["#a #B #b，#c、#d,#e", ["a", "B", "c", "d", "e"]],
    ["#标签一 #标签二\n#标签三", ["标签一", "标签二", "标签三"]],
    ["项目管理， 复盘、 OKR\nokr", ["项目管理", "复盘", "OKR"]],
    ["## ", []],
    ["", []],
  ])("%j", (answer, want) => {
    expect(parseTags(answer)).toEqual(want);
  });
});

describe("addTagsToFrontmatter", () => {
  it.each([
    ["---\ntitle: x\ntags: [b, c]\n---\nbody", ["#a", "#B"], "---\ntitle: x\ntags: [b, c, a]\n---\nbody", ["a"]],
    ["---\ntags: ['#b', \"c\"]\n---\n", ["c"], "---\ntags: ['#b', \"c\"]\n---\n", []],
    ["---\ntags:\n    - b\n---\nx", ["a", "b"], "---\ntags:\n    - b\n    - a\n---\nx", ["a"]],
    ["---\ntags:\ntitle: t\n---\nx", ["a"], "---\ntags:\n  - a\ntitle: t\n---\nx", ["a"]],
    ["---\r\ntitle: t\r\n---\r\nbody\r\n", ["a", "b"], "---\r\ntitle: t\r\ntags: [a, b]\r\n---\r\nbody\r\n", ["a", "b"]],
    ["\n\n# 标题\n", ["a"], "---\ntags: [a]\n---\n\n# 标题\n", ["a"]],
    ["text", [], "text", []],
    // A lone "---" line with no closing one is a rule, not frontmatter.
    ["---\nno end", ["a"], "---\ntags: [a]\n---\n\n---\nno end", ["a"]],
  ])("%j + %j", (note, tags, content, added) => {
    expect(addTagsToFrontmatter(note, tags)).toEqual({ content, added });
  });
});

describe("tidy", () => {
  it.each([
    ["用Python写", "用 Python 写\n"],
    ["好,谢谢", "好，谢谢\n"],
    ["结束.", "结束。\n"],
    ["版本v2发布了3个", "版本 v2 发布了 3 个\n"],
    ["看`a,b`和[链接](http://x/中,文)", "看`a,b`和[链接](http://x/中,文)\n"],
    ["见https://e.com/中,文 吧", "见https://e.com/中,文 吧\n"],
    ["中<b>粗,体</b>中", "中<b>粗，体</b>中\n"],
    ["硬换行  \n下一行\t \n", "硬换行  \n下一行\n"],
    ["a\n\n\n\nb\n\n\n", "a\n\nb\n"],
    ["a\n\n```\n中,文  \n\n\n```\n\nb", "a\n\n```\n中,文  \n\n\n```\n\nb\n"],
    ["---\ntitle: 中,文 \n---\n正文", "---\ntitle: 中,文 \n---\n正文\n"],
    ["# A\n### B\n#### C\n# D\n### E", "# A\n## B\n### C\n# D\n## E\n"],
    ["* 一\n  + 二\n* * *\n中**粗**好*斜*", "- 一\n  - 二\n* * *\n中 **粗**好 *斜*\n"],
    ["| a | b |\n|:--|--:| \t\n", "| a | b |\n|:--|--:|\n"],
    ["    code 中,文  ", "    code 中,文  \n"],
    ["a\r\n\r\n\r\n用Python\r\n", "a\r\n\r\n用 Python\r\n"],
  ])("%j", (input, want) => {
    expect(tidy(input).text).toBe(want);
  });

  it("reports what it changed and summarises it", () => {
    const r = tidy("用Python写,好\n* 项\n# A\n### B \n\n\n");
    expect(r.report).toEqual({ spaced: 1, punctuation: 1, listMarkers: 1, blankLines: 2, trailing: 1, headings: 1 });
    expect(tidySummary(r.report)).toBe(
      "中英文之间补空格 1 处 · 标点规范 1 处 · 列表符号统一 1 处 · 标题层级 1 处 · 多余空行 2 行 · 行尾空白 1 处",
    );
    expect(r.changed).toBe(true);
    const tidyAgain = tidy(r.text);
    expect(tidyAgain.changed).toBe(false);
    expect(tidySummary(tidyAgain.report)).toBeNull();
  });

  it("stays linear on long lines of brackets", () => {
    for (const line of ["[".repeat(100_000), "<".repeat(100_000), "<a".repeat(50_000) + ">", "[a](".repeat(30_000), "`a".repeat(50_000)]) {
      const parts = protectedSplit(line);
      expect(parts.map((p) => p.text).join("")).toBe(line);
      expect(tidy(line).text).toBe(line + "\n");
    }
  });
});

describe("density", () => {
  const short = (n: number, list: number) =>
    Array.from({ length: n }, (_, i) => (i < list ? "- 要点" + i : "短句" + i)).join("\n");
  it.each([
    [short(7, 7), "normal"],
    [short(9, 3), "relaxed"],
    [short(9, 2), "normal"],
    ["```\n" + "x\n".repeat(3) + "```\n" + "正文".repeat(20) + "\n" + ("一段很长的正文内容".repeat(5) + "\n").repeat(4), "compact"],
    [("一段很长的正文内容".repeat(5) + "\n").repeat(10), "normal"],
  ])("%#", (note, tier) => {
    expect(density(note).tier).toBe(tier);
  });

  it("gives the tier's values and no ratios for an empty note", () => {
    expect(density(short(9, 3))).toEqual({ tier: "relaxed", fontSize: 16, measure: 660, lineHeight: 1.9 });
    expect(densityStats("\n\n")).toEqual({ lines: 0, denseRatio: 0, avgLineLen: 0, listRatio: 0, cjkRatio: 0 });
  });
});

describe("recap", () => {
  const now = new Date(2026, 4, 20, 15, 0);
  const today = new Date(2026, 4, 20).getTime();
  it("takes the notes changed since the start of the day or week, newest first, within budget", () => {
    expect(startOfToday(now)).toBe(today);
    expect(startOfWeek(now)).toBe(today - 518_400_000);
    const notes = [
      { path: "a.md", mtime: today + 10, content: "---\ntitle: t\n---\n\n  正文A  \n" },
      { path: "日记/2026-05-20.md", mtime: today + 20, content: "日记" },
      { path: "old.md", mtime: today - 1, content: "旧" },
      { path: "blank.md", mtime: today + 30, content: "  \n" },
      { path: "long.md", mtime: today + 40, content: "x".repeat(400) + "\n" + "y".repeat(400) },
    ];
    const sel = recapSelection(notes, today);
    expect(sel).toEqual([
      { path: "long.md", text: "x".repeat(400) + "…" },
      { path: "a.md", text: "正文A" },
    ]);
    expect(recapContext(sel)).toBe("【long.md】\n" + "x".repeat(400) + "…\n\n---\n\n【a.md】\n正文A");
    expect(recapAction("week").system.startsWith("下面是用户最近一周改动过的")).toBe(true);
  });

  it("stops when the remaining budget is under 120 characters", () => {
    const notes = Array.from({ length: 12 }, (_, i) => ({ path: i + ".md", mtime: 100 - i, content: "z".repeat(700) }));
    const sel = recapSelection(notes, 0);
    // 8 × 700 = 5600; the 9th gets 400; the 10th would get 0.
    expect(sel.map((s) => s.text.length)).toEqual([700, 700, 700, 700, 700, 700, 700, 700, 401]);
  });
});
