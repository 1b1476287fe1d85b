import { describe, expect, it } from "vitest";
import {
  BUILTIN_ACTIONS,
  OUTPUT_RULE,
  actionForId,
  addSavedAction,
  askVaultAction,
  citationPath,
  cleanAnswer,
  customAction,
  menuCatalogue,
  rewriteMessages,
  runMessages,
  savedAction,
  splitCitations,
  vaultContext,
} from "../../src/ai/actions";

describe("built-in actions", () => {
  it("are the twelve in menu order with their modes", () => {
    expect(BUILTIN_ACTIONS.map((a) => [a.id, a.label, a.mode])).toEqual([
      ["proofread", "校对", "replace"],
      ["polish", "润色", "replace"],
      ["concise", "精简", "replace"],
      ["formal", "更正式", "replace"],
      ["structure", "整理成结构", "replace"],
      ["expand", "扩写", "replace"],
      ["translate-en", "译成英文", "replace"],
      ["translate-zh", "译成中文", "replace"],
      ["summarize", "写摘要", "produce"],
      ["title", "起标题", "produce"],
      ["todos", "提取待办", "produce"],
      ["tags", "生成标签", "produce"],
    ]);
  });

  it("end with the output rule exactly where the rewrite actions need it", () => {
    const withRule = BUILTIN_ACTIONS.filter((a) => a.system.endsWith(OUTPUT_RULE)).map((a) => a.id);
    expect(withRule).toEqual(["proofread", "polish", "concise", "formal", "expand", "translate-en", "translate-zh"]);
    expect(OUTPUT_RULE).toBe(
      "只输出处理后的正文本身，不要任何前言、解释或代码围栏。保持原有的 Markdown 结构（标题层级、列表、表格、代码块、链接）不变。",
    );
    const todos = BUILTIN_ACTIONS.find((a) => a.id === "todos")!.system;
    expect(todos).toContain('"要做的事"');
    expect(todos).toContain("`- [ ] 事项`");
  });
});

describe("built actions", () => {
  const thirty = "把这段话改成适合发给客户的正式邮件语气并且保留所有的数字不要改";
  it("cut a long instruction to 24 characters for the panel, 20 for the menu", () => {
    expect(Array.from(thirty).length).toBe(31);
    expect(customAction(thirty, "replace").hint).toBe(Array.from(thirty).slice(0, 24).join("") + "…");
    const saved = { id: "a1", label: "客户邮件", instruction: thirty, mode: "produce" as const };
    const entry = menuCatalogue([saved]).find((e) => e.id === "saved:a1")!;
    expect(entry).toMatchObject({ label: "客户邮件", group: "saved", needsSelection: false });
    expect(entry.hint).toBe(Array.from(thirty).slice(0, 20).join("") + "…");
    expect(savedAction(saved)).toMatchObject({ id: "saved:a1", label: "客户邮件", mode: "produce" });
    expect(actionForId("saved:a1", [saved])?.system).toBe(customAction(thirty, "produce").system);
  });

  it.each([
    ["replace", OUTPUT_RULE],
    ["produce", "直接输出结果本身，不要前言与解释。"],
  ] as const)("custom %s prompt", (mode, tail) => {
    expect(customAction("短一点", mode).system).toBe(
      "你是中文写作助手。按用户的要求处理下面这段内容。用户的要求是：「短一点」。" + tail,
    );
  });

  it("catalogue lists built-ins, saved, then the five questions", () => {
    const ids = menuCatalogue([{ id: "x", label: "L", instruction: "i", mode: "replace" }]).map(
      (e) => e.id + ":" + e.group + ":" + e.needsSelection,
    );
    expect(ids.slice(0, 2)).toEqual(["proofread:edit:true", "polish:edit:true"]);
    expect(ids[8]).toBe("summarize:make:false");
    expect(ids.slice(12)).toEqual([
      "saved:x:saved:true",
      "custom:ask:false",
      "ask-note:ask:false",
      "ask-vault:ask:false",
      "recap-day:ask:false",
      "recap-week:ask:false",
    ]);
  });
});

describe("messages and context", () => {
  it("pair the system prompt with the text sent", () => {
    const a = askVaultAction("定价？");
    expect(runMessages(a, "ctx")).toEqual([
      { role: "system", content: a.system },
      { role: "user", content: "ctx" },
    ]);
    expect(a.system.startsWith("根据用户给出的若干篇笔记片段回答这个问题：「定价？」。每一段前面有 `【出处：路径】`。")).toBe(true);
    expect(rewriteMessages("q")[1]).toEqual({ role: "user", content: "q" });
  });

  it("formats the vault context", () => {
    expect(
      vaultContext([
        { path: "a.md", text: "甲" },
        { path: "b/c.md", text: "乙" },
      ]),
    ).toBe("【出处：a.md】\n甲\n\n---\n\n【出处：b/c.md】\n乙");
  });
});

describe("cleanAnswer", () => {
  it.each([
    ["  plain \n", "plain"],
    ["```markdown\n# 标题\n正文\n```", "# 标题\n正文"],
    ["\n```\n  x  \n```\n", "x"],
    ["前言\n```js\ncode\n```\n后记", "前言\n```js\ncode\n```\n后记"],
    ["```c++\nx\n```", "```c++\nx\n```"],
    // Two blocks back to back are not one block: unwrapping would break both.
    ["```a\nx\n```\n中间\n```b\ny\n```", "```a\nx\n```\n中间\n```b\ny\n```"],
    ["``````", "``````"],
  ])("%j -> %j", (answer, want) => {
    expect(cleanAnswer(answer)).toBe(want);
  });
});

describe("citations", () => {
  it("finds each citation on a line and checks its path", () => {
    expect(splitCitations("见 [[项目/周报]] 与 [[计划|别名]]。")).toEqual([
      { kind: "text", text: "见 " },
      { kind: "cite", target: "项目/周报", path: "项目/周报.md" },
      { kind: "text", text: " 与 " },
      { kind: "cite", target: "计划|别名", path: "计划.md" },
      { kind: "text", text: "。" },
    ]);
  });

  it.each([
    ["../secret", null],
    ["/etc/passwd", null],
    ["a//b", null],
    ["a\\b", null],
    ["图/x.png", "图/x.png"],
    ["v1.2/说明", "v1.2/说明.md"],
  ])("citationPath(%j) = %j", (target, want) => {
    expect(citationPath(target)).toBe(want);
  });

  it("keeps unclosed or nested brackets as text and stays linear", () => {
    expect(splitCitations("[[a [[b]] c")).toEqual([
      { kind: "text", text: "[[a " },
      { kind: "cite", target: "b", path: "b.md" },
      { kind: "text", text: " c" },
    ]);
    for (const s of ["[".repeat(200_000), "[[\n".repeat(100_000) + "]]", "[[x".repeat(100_000) + "]]"]) {
      const parts = splitCitations(s);
      expect(parts.map((p) => (p.kind === "text" ? p.text : "[[" + p.target + "]]")).join("")).toBe(s);
    }
  });
});

describe("addSavedAction", () => {
  const entry = { label: "客户邮件", instruction: "改正式", mode: "replace" as const };
  it("gives a base-36 time id, unique within one millisecond", () => {
    const r1 = addSavedAction([], entry, 1_700_000_000_000);
    if (!r1.ok) throw new Error(r1.message);
    expect(r1.action.id).toBe("a" + (1_700_000_000_000).toString(36));
    const r2 = addSavedAction(r1.list, entry, 1_700_000_000_000);
    if (!r2.ok) throw new Error(r2.message);
    expect(new Set(r2.list.map((a) => a.id)).size).toBe(2);
  });

  it("refuses a 51st action and keeps the list as it was", () => {
    const full = Array.from({ length: 50 }, (_, i) => ({ id: "a" + i, label: "L" + i, instruction: "i", mode: "replace" as const }));
    const r = addSavedAction(full, entry);
    expect(r.ok).toBe(false);
    expect(full.length).toBe(50);
    if (!r.ok) expect(r.message).toContain("50");
  });
});
