import { describe, expect, it } from "vitest";
import { BUILTIN_ACTIONS } from "../../src/ai/actions";
import { AiRunner, NOT_CONFIGURED, RANGE_CHANGED, appendResult, replaceRange, type AiRunState } from "../../src/ai/runner";
import { scripted } from "./scripted-stream";

const proofread = BUILTIN_ACTIONS.find((a) => a.id === "proofread")!;
const summarize = BUILTIN_ACTIONS.find((a) => a.id === "summarize")!;
const configured = { baseUrl: "http://127.0.0.1:1", apiKey: "", model: "m" };



describe("AiRunner", () => {
  it("keys pieces by run: a late piece of a cancelled run never reaches the new one", async () => {
    const { calls, stream } = scripted();
    const states: AiRunState[] = [];
    const r = new AiRunner({ settings: () => configured, stream, onChange: (s) => states.push(s) });
    const first = r.run({ spec: proofread, source: "原文", scope: "选中的 2 字", range: { from: 0, to: 2 }, notePath: "a.md" });
    calls[0].piece("旧");
    const second = r.run({ spec: summarize, source: "整篇", scope: "整篇笔记", notePath: "a.md" });
    expect(calls[0].signal.aborted).toBe(true);
    calls[0].piece("迟到");
    calls[0].fail(new DOMException("aborted", "AbortError"));
    calls[1].piece("新");
    expect(r.current.result).toBe("新");
    calls[1].finish("```\n新的摘要\n```");
    await Promise.all([first, second]);
    expect(r.current).toMatchObject({ spec: summarize, result: "新的摘要", busy: false, error: null });
    expect(states.some((s) => s.result.includes("迟到"))).toBe(false);
    expect(calls[0].settings.temperature).toBe(0);
    expect(calls[1].settings.temperature).toBe(0.3);
    expect(calls[1].messages).toEqual([
      { role: "system", content: summarize.system },
      { role: "user", content: "整篇" },
    ]);
  });

  it("shows a failure, retries the same request, and refuses without settings", async () => {
    const { calls, stream } = scripted();
    let settings = configured;
    const r = new AiRunner({ settings: () => settings, stream, onChange: () => {} });
    const req = { spec: proofread, source: "原文", scope: "选中的 2 字", range: { from: 3, to: 5 }, notePath: "n.md" };
    const run = r.run(req);
    calls[0].fail(new Error("被限流了"));
    await run;
    expect(r.current).toMatchObject({ busy: false, error: "被限流了" });
    const again = r.retry();
    expect(calls[1].messages[1].content).toBe("原文");
    calls[1].finish("改好的");
    await again;
    expect(r.current).toMatchObject({ result: "改好的", range: { from: 3, to: 5 }, notePath: "n.md", error: null });
    r.close();
    expect(r.current.spec).toBeNull();
    settings = { ...configured, model: "  " };
    expect(await r.run(req)).toBe(NOT_CONFIGURED);
    expect(calls.length).toBe(2);
  });
});

describe("applying", () => {
  it.each([
    ["abcdef", { from: 2, to: 4 }, "cd", { ok: true, text: "abXYef" }],
    ["abXdef", { from: 2, to: 4 }, "cd", { ok: false, message: RANGE_CHANGED }],
    ["ab", { from: 2, to: 4 }, "cd", { ok: false, message: RANGE_CHANGED }],
  ])("replace in %j", (text, range, expected, want) => {
    expect(replaceRange(text, range, expected, "XY")).toEqual(want);
  });

  it("appends a produced result after a blank line", () => {
    expect(appendResult("正文", "  摘要 \n")).toBe("正文\n\n摘要\n");
  });
});
