import { describe, expect, it } from "vitest";
import { AiController, TIDY_STALE, type AiHost } from "../../src/ai/controller";
import { NOT_CONFIGURED, RANGE_CHANGED } from "../../src/ai/runner";
import { defaultPreferences, type Preferences } from "../../src/workspace/preferences";
import type { PromptOptions } from "../../src/workspace/dialogs";
import { scripted } from "./scripted-stream";


/**
 * A workspace in memory: files, the note in the main editor with its
 * selection, and a transform that works like the root's (the open editor's
 * text first, else the file; writes the file and the editor).
 */
function world(files: Record<string, string>, open = "a.md") {
  const disk = new Map(Object.entries(files));
  const toasts: [string, string | undefined][] = [];
  const prompts: PromptOptions[] = [];
  const answers: (string | null)[] = [];
  const opened: string[] = [];
  const log: string[] = [];
  let prefs: Preferences = { ...defaultPreferences(), ai: { baseUrl: "http://127.0.0.1:1", apiKey: "", model: "m", actions: [] } };
  const w = {
    main: { path: open, text: disk.get(open) ?? "" } as { path: string; text: string } | null,
    sel: null as { from: number; to: number } | null,
    settingsOpened: 0,
    mtimes: new Map<string, number>(),
    chatAnswer: "" as string,
  };
  const { calls, stream } = scripted(() => log.push("stream"));
  const host: AiHost = {
    prefs: () => prefs,
    setPrefs: (p) => (prefs = p),
    openSettings: () => w.settingsOpened++,
    toast: (m, k) => void toasts.push([m, k]),
    prompt: async (o) => {
      prompts.push(o);
      return answers.length ? answers.shift()! : null;
    },
    mainNote: () => w.main,
    selection: () =>
      w.main
        ? {
            get: () => (w.sel && w.sel.from !== w.sel.to ? { ...w.sel, text: w.main!.text.slice(w.sel.from, w.sel.to) } : null),
            replace: (from, to, text, expected) => {
              const t = w.main!.text;
              if (expected !== undefined && t.slice(from, to) !== expected) return false;
              w.main!.text = t.slice(0, from) + text + t.slice(to);
              disk.set(w.main!.path, w.main!.text);
              return true;
            },
          }
        : null,
    transformNote: async (path, fn) => {
      const current = w.main?.path === path ? w.main.text : disk.get(path);
      if (current === undefined) throw new Error("不存在：" + path);
      const next = fn(current);
      if (next === null || next === undefined || next === current) return false;
      disk.set(path, next);
      if (w.main?.path === path) w.main.text = next;
      return true;
    },
    noteText: (path) => (w.main?.path === path ? w.main.text : (disk.get(path) ?? null)),
    openPath: (p) => void opened.push(p),
    openDaily: async () => {
      log.push("daily");
      const p = "日记/today.md";
      if (!disk.has(p)) disk.set(p, "# today\n");
      w.main = { path: p, text: disk.get(p)! };
      return p;
    },
    notes: () => [...disk].map(([path, content]) => ({ path, content, mtime: w.mtimes.get(path) ?? 0 })),
    copy: async () => undefined,
    chat: async () => w.chatAnswer,
  };
  const ai = new AiController(host, stream);
  const select = (text: string) => {
    const from = w.main!.text.indexOf(text);
    w.sel = { from, to: from + text.length };
  };
  const switchTo = (path: string) => {
    w.main = { path, text: disk.get(path)! };
    w.sel = null;
  };
  return { ai, w, disk, calls, toasts, prompts, answers, opened, log, select, switchTo, prefs: () => prefs, setPrefs: (p: Preferences) => (prefs = p) };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("starting runs", () => {
  it("a rewrite without a selection only says so and sends nothing; an unknown id does nothing", async () => {
    const t = world({ "a.md": "一段   正文\n" });
    await t.ai.run("proofread");
    t.select("   ");
    await t.ai.run("proofread");
    const msg = "「校对」要先选中一段文字——默认不会把整篇笔记发出去";
    expect(t.toasts).toEqual([[msg, "error"], [msg, "error"]]);
    await t.ai.run("no-such-action");
    await t.ai.run("saved:gone");
    expect(t.calls).toHaveLength(0);
    expect(t.prompts).toHaveLength(0);
    expect(t.toasts).toHaveLength(2);
    expect(t.ai.getState().spec).toBeNull();
  });

  it("a produce action without a selection sends the whole note; a blank note is refused", async () => {
    const t = world({ "a.md": "第一行\n第二行\n", "b.md": "  \n" });
    void t.ai.run("summarize");
    expect(t.calls[0].messages[1].content).toBe("第一行\n第二行\n");
    expect(t.ai.getState().scope).toBe("整篇笔记");
    t.switchTo("b.md");
    await t.ai.run("summarize");
    expect(t.toasts.at(-1)).toEqual(["这篇还是空的", "error"]);
    expect(t.calls).toHaveLength(1);
  });

  it("without settings the run is refused and the settings open", async () => {
    const t = world({ "a.md": "正文" });
    t.setPrefs({ ...t.prefs(), ai: { ...t.prefs().ai, model: "  " } });
    await t.ai.run("summarize");
    expect(t.toasts).toEqual([[NOT_CONFIGURED, "error"]]);
    expect(t.w.settingsOpened).toBe(1);
    expect(t.calls).toHaveLength(0);
  });

  it("the custom prompt validates, runs on the selection, and the retried run can be saved", async () => {
    const t = world({ "a.md": "我们内部叫它 X 计划。" });
    t.select("内部叫它 X 计划");
    t.answers.push("  改成客户口吻，去掉内部黑话  ");
    void t.ai.run("custom");
    await tick();
    const p = t.prompts[0];
    expect(p).toMatchObject({ title: "让 AI 做什么", okText: "开始", description: "作用于选中的 9 字，结果先给你看对照，不直接写进笔记" });
    expect(p.validate!(" a ")).toBe("说清楚要怎么处理");
    expect(p.validate!("改写")).toBeFalsy();
    expect(t.ai.getState()).toMatchObject({ instruction: "改成客户口吻，去掉内部黑话", range: { from: 2, to: 11 } });
    expect(t.calls[0].messages[0].content).toContain("「改成客户口吻，去掉内部黑话」");
    t.calls[0].finish("对外称为新方案");
    await tick();
    t.ai.retry();
    await tick();
    t.calls[1].finish("对外称为新方案");
    await tick();
    expect(t.ai.canSave()).toBe(true);
    t.answers.push(" 客户口吻 ");
    await t.ai.saveAsAction();
    expect(t.prompts[1]).toMatchObject({ title: "存为动作", initial: "改成客户口吻，去掉内部黑", okText: "存" });
    expect(t.prompts[1].validate!("  ")).toBe("起个名字");
    expect(t.prefs().ai.actions).toEqual([{ id: expect.stringMatching(/^a[0-9a-z]+$/), label: "客户口吻", instruction: "改成客户口吻，去掉内部黑话", mode: "replace" }]);
    expect(t.toasts.at(-1)).toEqual(["已存为动作「客户口吻」", "ok"]);
    // The saved action is now a menu entry that runs with its own id and label.
    const entry = t.ai.menuEntries().find((e) => e.group === "saved")!;
    expect(entry).toMatchObject({ label: "客户口吻", needsSelection: true });
    void t.ai.run(entry.id);
    expect(t.ai.getState().spec).toMatchObject({ id: entry.id, label: "客户口吻" });
  });
});

describe("applying", () => {
  it("a replace refuses after the user edited the selected text, and keeps the result", async () => {
    const t = world({ "a.md": "今天天汽很好。\n" });
    t.select("今天天汽很好");
    void t.ai.run("proofread");
    t.calls[0].finish("今天天气很好");
    await tick();
    t.w.main!.text = "今天天汽真好。\n"; // typed over the selection meanwhile
    await t.ai.apply();
    expect(t.toasts.at(-1)).toEqual([RANGE_CHANGED, "error"]);
    expect(t.ai.getState()).toMatchObject({ result: "今天天气很好" });
    expect(t.w.main!.text).toBe("今天天汽真好。\n");
  });

  it("a replace in the open note goes through the editor's hook", async () => {
    const t = world({ "a.md": "标题\n今天天汽很好。\n" });
    t.select("今天天汽很好");
    void t.ai.run("proofread");
    t.calls[0].finish("```\n今天天气很好\n```");
    await tick();
    await t.ai.apply();
    expect(t.disk.get("a.md")).toBe("标题\n今天天气很好。\n");
    expect(t.toasts.at(-1)).toEqual(["已应用「校对」（Ctrl+Z 可撤销）", "ok"]);
    expect(t.ai.getState().spec).toBeNull();
  });

  it("results land in the run's own note after the user switched notes", async () => {
    const t = world({ "a.md": "甲的正文，错别子。\n", "b.md": "乙的正文\n" });
    t.select("错别子");
    void t.ai.run("proofread");
    t.calls[0].piece("错别");
    t.switchTo("b.md");
    t.calls[0].finish("错别字");
    await tick();
    await t.ai.apply();
    expect(t.disk.get("a.md")).toBe("甲的正文，错别字。\n");
    expect(t.disk.get("b.md")).toBe("乙的正文\n");

    // A produce result appends to the note it was made from.
    t.switchTo("a.md");
    void t.ai.run("summarize");
    t.switchTo("b.md");
    t.calls[1].finish("  摘要一句  ");
    await tick();
    await t.ai.apply();
    expect(t.disk.get("a.md")).toBe("甲的正文，错别字。\n\n\n摘要一句\n");
    expect(t.disk.get("b.md")).toBe("乙的正文\n");
    expect(t.toasts.at(-1)).toEqual(["已插入「写摘要」的结果到文末", "ok"]);
  });

  it("tags go into the frontmatter; tags already there say so", async () => {
    const t = world({ "a.md": "---\ntags: [b, c]\n---\n正文\n" });
    void t.ai.run("tags");
    t.calls[0].finish("#a #B");
    await tick();
    await t.ai.apply();
    expect(t.disk.get("a.md")).toBe("---\ntags: [b, c, a]\n---\n正文\n");
    expect(t.toasts.at(-1)).toEqual(["已写入 frontmatter：#a", "ok"]);
    void t.ai.run("tags");
    t.calls[1].finish("#A #c");
    await tick();
    await t.ai.apply();
    expect(t.toasts.at(-1)).toEqual(["这些标签这篇已经都有了", "ok"]);
  });

  it("switching vaults cancels the run, so nothing lands in a same-named note there", async () => {
    const t = world({ "a.md": "正文\n" });
    t.ai.setVault(1);
    void t.ai.run("summarize");
    t.ai.setVault(1);
    expect(t.calls[0].signal.aborted).toBe(false);
    t.ai.setVault(2);
    expect(t.calls[0].signal.aborted).toBe(true);
    expect(t.ai.getState().spec).toBeNull();
    await t.ai.apply();
    expect(t.disk.get("a.md")).toBe("正文\n");
  });

  it("a run follows its note when the note is renamed meanwhile", async () => {
    const t = world({ "a.md": "正文\n" });
    void t.ai.run("summarize");
    t.disk.set("b.md", t.disk.get("a.md")!);
    t.disk.delete("a.md");
    t.w.main = { path: "b.md", text: "正文\n" };
    t.ai.notesMoved([{ from: "a.md", to: "b.md" }]);
    t.calls[0].finish("摘要");
    await tick();
    await t.ai.apply();
    expect(t.disk.get("b.md")).toBe("正文\n\n\n摘要\n");
  });

  it("a failed write keeps the panel for copying", async () => {
    const t = world({ "a.md": "正文\n" });
    void t.ai.run("summarize");
    t.calls[0].finish("摘要");
    await tick();
    t.disk.delete("a.md");
    t.w.main = null;
    await t.ai.apply();
    expect(t.toasts.at(-1)![0]).toMatch(/^保存失败：/);
    expect(t.ai.getState().result).toBe("摘要");
  });
});

describe("tidy", () => {
  it("opens the panel without a model, applies over the previewed text only", async () => {
    const t = world({ "a.md": "用Python写\n\n\n\n好,谢谢\n", "ok.md": "# 规整\n" });
    t.ai.tidyNote();
    expect(t.calls).toHaveLength(0);
    expect(t.ai.getState()).toMatchObject({ busy: false, result: "用 Python 写\n\n好，谢谢\n", source: "用Python写\n\n\n\n好,谢谢\n" });
    expect(t.ai.getState().scope).toContain("中英文之间补空格");
    t.w.main!.text += "新写的一行\n";
    await t.ai.apply();
    expect(t.toasts.at(-1)).toEqual([TIDY_STALE, "error"]);
    expect(t.w.main!.text).toContain("新写的一行");
    t.ai.retry();
    await t.ai.apply();
    expect(t.w.main!.text).toBe("用 Python 写\n\n好，谢谢\n新写的一行\n");
    expect(t.toasts.at(-1)).toEqual(["排版已整理", "ok"]);
    t.switchTo("ok.md");
    t.ai.tidyNote();
    expect(t.toasts.at(-1)).toEqual(["排版已经很规范，没有要改的", "ok"]);
    expect(t.ai.getState().spec).toBeNull();
  });
});

describe("recaps and vault questions", () => {
  it("a day without changes opens no daily note and sends nothing", async () => {
    const t = world({ "a.md": "旧笔记\n" });
    t.w.mtimes.set("a.md", Date.now() - 3 * 86_400_000);
    await t.ai.run("recap-day");
    expect(t.toasts).toEqual([["今天还没有改动过任何笔记", "ok"]]);
    expect(t.log).toEqual([]);
    void t.ai.run("recap-week");
    await tick();
    expect(t.log).toEqual(["daily", "stream"]);
  });

  it("a recap opens today's note first and its result goes there", async () => {
    const t = world({ "a.md": "今天写的\n", "b.md": "别的\n" });
    t.w.mtimes.set("a.md", Date.now());
    void t.ai.run("recap-day");
    await tick();
    expect(t.log).toEqual(["daily", "stream"]);
    expect(t.calls[0].messages[1].content).toBe("【a.md】\n今天写的");
    t.switchTo("b.md");
    t.calls[0].finish("今天主要在写 a。[[a]]");
    await tick();
    await t.ai.apply();
    expect(t.disk.get("日记/today.md")).toBe("# today\n\n\n今天主要在写 a。[[a]]\n");
    expect(t.disk.get("b.md")).toBe("别的\n");
  });

  it("a vault question falls back to model keywords and scopes the passages", async () => {
    const t = world({ "定价.md": "我们决定打折百分之十。\n", "杂记.md": "天气\n" });
    t.w.chatAnswer = "打折 折扣";
    t.answers.push("降价的结论");
    void t.ai.run("ask-vault");
    await tick();
    await tick();
    expect(t.calls).toHaveLength(1);
    expect(t.calls[0].messages[1].content).toBe("【出处：定价.md】\n我们决定打折百分之十。\n");
    expect(t.ai.getState().scope).toMatch(/^1 篇 · 约 \d+ 字：定价$/);

    const empty = world({});
    await empty.ai.run("ask-vault");
    expect(empty.toasts).toEqual([["库里还没有可检索的笔记", "error"]]);
  });
});
