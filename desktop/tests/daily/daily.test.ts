import { describe, expect, test } from "vitest";
import { applyTemplate, chooseTemplate, dailyPath, newFromTemplate, openDaily, pathFromAnswer, templatesOf, type DailyDeps } from "../../src/daily/daily";
import { MemoryVaultIO } from "../../src/sync/memory-io";

const ROOT = "opfs://v";
// Local time: the daily note follows the device's calendar, not UTC.
const at = (y: number, m: number, d: number, h = 9, min = 5) => new Date(y, m - 1, d, h, min);

describe("daily names and template text", () => {
  test.each([
    [at(2027, 3, 1, 0, 30), "日记/2027-03-01.md"],
    [at(2026, 12, 31, 23, 59), "日记/2026-12-31.md"],
    [at(2027, 1, 1, 0, 0), "日记/2027-01-01.md"],
    [at(2028, 2, 29), "日记/2028-02-29.md"],
  ])("%s → %s", (now, want) => {
    expect(dailyPath(now)).toBe(want);
  });

  test("variables are replaced everywhere", () => {
    expect(applyTemplate("{{date}} {{title}} {{time}} {{date}} {{other}}", at(2027, 3, 1, 7, 4), "T")).toBe("2027-03-01 T 07:04 2027-03-01 {{other}}");
  });

  test.each([
    ["a/b.MD", "a/b.MD.md"],
    ["  工作/周报/ ", "工作/周报.md"],
    ["x.md", "x.md"],
  ])("answer %s → %s", (answer, want) => {
    expect(pathFromAnswer(answer)).toBe(want);
  });

  test("templates in list order; the one named like the note, else the first", () => {
    const t = templatesOf(["Templates/会议.md", "a.md", "Templates/周报.MARKDOWN", "x/Templates/y.md"]);
    expect(t).toEqual(["Templates/会议.md", "Templates/周报.MARKDOWN"]);
    expect(chooseTemplate(t, "周报")).toBe("Templates/周报.MARKDOWN");
    expect(chooseTemplate(t, "随手记")).toBe("Templates/会议.md");
  });
});

function setup(now = at(2027, 3, 1, 0, 30), answer: string | null = null) {
  const io = new MemoryVaultIO();
  const log = { opened: [] as string[], toasts: [] as string[], syncs: 0, prompts: [] as string[] };
  const d: DailyDeps = {
    io,
    root: ROOT,
    notes: () => io.storedPaths(ROOT),
    refreshFiles: async () => {},
    openNote: async (p) => void log.opened.push(p),
    sync: async () => void log.syncs++,
    prompt: async (o) => {
      log.prompts.push(o.description ?? "");
      return answer;
    },
    toast: (m) => void log.toasts.push(m),
    now: () => now,
  };
  return { io, log, d };
}

describe("daily note", () => {
  test("created once from the built-in text, then opened as it is", async () => {
    const { io, log, d } = setup();
    await openDaily(d);
    expect(await io.read(ROOT, "日记/2027-03-01.md")).toBe("# 2027-03-01\n\n## 待办\n- [ ] \n\n## 记录\n\n");
    await io.write(ROOT, "日记/2027-03-01.md", "mine");
    await openDaily(d);
    expect(await io.read(ROOT, "日记/2027-03-01.md")).toBe("mine");
    expect(log.opened).toEqual(["日记/2027-03-01.md", "日记/2027-03-01.md"]);
    expect(log.syncs).toBe(1);
  });

  test("the 日记 template is used, its title being the date", async () => {
    const { io, d } = setup();
    io.seed(ROOT, "Templates/日记.md", "{{date}} {{title}}");
    await openDaily(d);
    expect(await io.read(ROOT, "日记/2027-03-01.md")).toBe("2027-03-01 2027-03-01");
  });

  test("a failure is one toast", async () => {
    const { io, log, d } = setup();
    io.failHook = (op) => {
      if (op === "write") throw new Error("disk full");
    };
    await openDaily(d);
    expect(log.toasts).toEqual(["打开日记失败：disk full"]);
  });
});

describe("new note from a template", () => {
  test("an empty vault gets the sample and opens nothing", async () => {
    const { io, log, d } = setup();
    await newFromTemplate(d);
    expect(await io.read(ROOT, "Templates/会议.md")).toContain("# {{title}}");
    expect(log.opened).toEqual([]);
    expect(log.toasts).toEqual(["已创建 Templates/会议.md 示例模板，编辑后即可使用"]);
  });

  test("the answer picks the template by title and the note is written with its variables", async () => {
    const { io, log, d } = setup(at(2027, 3, 1, 14, 0), "工作/周报");
    io.seed(ROOT, "Templates/会议.md", "M {{title}}");
    io.seed(ROOT, "Templates/周报.md", "# {{title}} {{date}} {{time}}");
    await newFromTemplate(d);
    expect(log.prompts).toEqual(["可用模板：会议、周报。输入新笔记名（可含目录）"]);
    expect(await io.read(ROOT, "工作/周报.md")).toBe("# 周报 2027-03-01 14:00");
    expect(log.opened).toEqual(["工作/周报.md"]);
  });

  test.each([
    ["../out", "创建失败：不是有效的库内路径：../out.md"],
    [".larko/x", "创建失败：不是有效的库内路径：.larko/x.md"],
    ["a/.hidden/x", "创建失败：不是有效的库内路径：a/.hidden/x.md"],
  ])("refused: %s", async (answer, msg) => {
    const { io, log, d } = setup(undefined, answer);
    io.seed(ROOT, "Templates/会议.md", "M");
    await newFromTemplate(d);
    expect(log.toasts).toEqual([msg]);
    expect(io.storedPaths(ROOT)).toEqual(["Templates/会议.md"]);
  });

  test("an existing note is opened, never replaced", async () => {
    const { io, log, d } = setup(undefined, "a");
    io.seed(ROOT, "Templates/会议.md", "M");
    io.seed(ROOT, "a.md", "keep");
    await newFromTemplate(d);
    expect(await io.read(ROOT, "a.md")).toBe("keep");
    expect(log.opened).toEqual(["a.md"]);
    expect(log.toasts).toEqual(["「a.md」已经存在，已打开它"]);
  });
});
