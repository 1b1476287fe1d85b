// The assistant in Debian's Chromium against a loopback chat-completions
// stub: the endpoint settings and their connectivity test; a proofread of a
// selection from the editor's menu, compared and applied into the saved note;
// a result that keeps streaming while the user opens another note and still
// lands in the note it was made from; and closing the panel during a hanging
// answer, which drops the connection.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { launchBrowser, pageProblems, type RunningBrowser } from "../tests/support/browser";
import { startLlmStub, type LlmStub } from "../tests/support/llm-stub";
import { startServer, type RunningServer } from "../tests/support/server";
import { seedBuiltinVault } from "./support/seed";
import { storedText } from "./support/stored";

let server: RunningServer;
let browser: RunningBrowser;
let stub: LlmStub;
let page: Page;
let problems: string[];

const NOTES = {
  "甲.md": "# 甲\n\n今天天汽很好。\n\n第二段不动。\n",
  "乙.md": "# 乙\n\n乙的正文。\n",
};

beforeAll(async () => {
  server = await startServer();
  stub = await startLlmStub();
  browser = await launchBrowser();
  page = await browser.context.newPage();
  problems = pageProblems(page);
  await page.goto(`${server.url}/app/`);
  await seedBuiltinVault(page, NOTES, "甲.md");
}, 120_000);

afterAll(async () => {
  // The scripted 401 of the connectivity test is the browser's console noise, not a fault.
  expect(problems.filter((p) => !(p.includes("status of 401") && p.includes(stub.url)))).toEqual([]);
  await browser?.close();
  await stub?.stop();
  await server?.stop();
});

async function until<T>(what: string, fn: () => Promise<T | null | undefined | false>, ms = 15_000): Promise<T> {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** A note's bytes in the built-in vault's private storage. */
const fileText = (path: string) => storedText(page, path);

const item = (label: string) => page.locator(".ctx-item", { has: page.locator(".ctx-label", { hasText: new RegExp(`^${label}$`) }) }).first();
const panel = () => page.locator(".ai-panel");
const toast = (text: string) => page.locator(".toast", { hasText: text });

async function openNote(path: string, firstLine: string) {
  await page.locator(`.ft-row[data-path="${path}"]`).click();
  await page.locator(".cm-content", { hasText: firstLine }).waitFor();
}

/** Selects one whole line of the main editor, as a user does with Home and Shift+End. */
async function selectLine(text: string) {
  await page.locator(".cm-line", { hasText: text }).first().click();
  await page.keyboard.press("Home");
  await page.keyboard.press("Shift+End");
}

test("the endpoint is configured in the settings and its connectivity test answers", async () => {
  await page.getByRole("button", { name: "设置", exact: true }).click();
  const dlg = page.getByRole("dialog", { name: "设置" });
  await dlg.waitFor();
  // Not configured: said without a request.
  await dlg.getByRole("button", { name: "测试连通性" }).click();
  await dlg.getByText("接口地址与模型名都要填").waitFor();
  expect(stub.requests).toHaveLength(0);

  await dlg.getByRole("textbox", { name: "接口地址" }).fill(stub.url + "/v1/");
  await dlg.getByRole("textbox", { name: "模型" }).fill("stub-model");
  stub.script({ pieces: ["可", "用"] });
  await dlg.getByRole("button", { name: "测试连通性" }).click();
  await dlg.getByText("通了，模型回：可用").waitFor();
  const probe = stub.requests[0];
  expect(probe.url).toBe("/v1/chat/completions");
  expect(probe.headers.authorization).toBeUndefined();
  expect(probe.json).toMatchObject({ model: "stub-model", temperature: 0, stream: true });

  await dlg.getByLabel("API Key").fill("sk-e2e-secret");
  stub.script({ status: 401, body: "bad key" });
  await dlg.getByRole("button", { name: "测试连通性" }).click();
  await dlg.getByText("接口拒绝了这个 API Key（401）。检查 Key 是否正确、是否过期").waitFor();
  expect(stub.requests[1].headers.authorization).toBe("Bearer sk-e2e-secret");
  // The key is kept sealed, never in clear in the stored preferences.
  expect(await page.evaluate(() => localStorage.getItem("pelnik.prefs"))).not.toContain("sk-e2e-secret");
  await dlg.getByLabel("API Key").fill("");
  await dlg.getByRole("button", { name: "关闭" }).first().click();
  await dlg.waitFor({ state: "detached" });
});

test("a proofread of the selection shows the comparison and applies into the saved note", async () => {
  await openNote("甲.md", "今天天汽很好。");
  await selectLine("今天天汽很好。");
  stub.script({ pieces: ["今天天气", "很好。"], paceMs: 30 });
  await page.locator(".cm-line", { hasText: "今天天汽很好。" }).first().click({ button: "right", position: { x: 10, y: 5 } });
  await item("AI 助手").hover();
  await item("校对").click();

  await panel().getByText("AI · 校对").waitFor();
  await panel().getByText("选中的 7 字").waitFor();
  await panel().getByText("2 行有改动").waitFor();
  expect(await panel().locator(".ai-row.del").innerText()).toContain("今天天汽很好。");
  expect(await panel().locator(".ai-row.add").innerText()).toContain("今天天气很好。");
  const req = stub.requests.at(-1)!;
  expect(req.json!.temperature).toBe(0);
  expect(req.json!.messages![1]).toEqual({ role: "user", content: "今天天汽很好。" });

  await panel().getByRole("button", { name: "应用" }).click();
  await toast("已应用「校对」（Ctrl+Z 可撤销）").waitFor();
  await panel().waitFor({ state: "detached" });
  await page.locator(".cm-content", { hasText: "今天天气很好。" }).waitFor();
  await until("the corrected note on disk", async () => (await fileText("甲.md")) === "# 甲\n\n今天天气很好。\n\n第二段不动。\n");
});

test("a result still streaming when another note opens lands in the note it came from", async () => {
  await openNote("甲.md", "今天天气很好。");
  // No selection: a summary takes the whole note.
  await page.locator(".cm-line", { hasText: "第二段不动。" }).click();
  let release!: () => void;
  const gate = new Promise<void>((r) => (release = r));
  stub.script({ pieces: ["摘要：", "甲说天气好"], paceMs: 50, gate });
  await page.getByRole("button", { name: "更多操作" }).click();
  await item("AI 助手").hover();
  await item("写摘要").click();
  await panel().getByText("摘要：").waitFor();
  await panel().getByRole("status", { name: "进行中" }).waitFor();
  expect(stub.requests.at(-1)!.json!.messages![1].content).toBe("# 甲\n\n今天天气很好。\n\n第二段不动。\n");

  await openNote("乙.md", "乙的正文。");
  release();
  await panel().getByText("摘要：甲说天气好").waitFor();
  await panel().getByRole("button", { name: "插入到文末" }).click();
  await toast("已插入「写摘要」的结果到文末").waitFor();
  await until("the summary in 甲", async () => (await fileText("甲.md")) === "# 甲\n\n今天天气很好。\n\n第二段不动。\n\n\n摘要：甲说天气好\n");
  expect(await fileText("乙.md")).toBe(NOTES["乙.md"]);
  expect(await page.locator(".cm-content").innerText()).not.toContain("摘要");
});

test("closing the panel during a hanging answer drops the connection", async () => {
  await openNote("乙.md", "乙的正文。");
  stub.script({ pieces: ["写到一半"], hang: true });
  await page.locator(".status-bar .st-ai").click();
  await item("写摘要").click();
  await panel().getByText("写到一半").waitFor();
  const req = stub.requests.at(-1)!;
  expect(req.isAborted()).toBe(false);
  await panel().getByRole("button", { name: "关闭" }).click();
  await panel().waitFor({ state: "detached" });
  await Promise.race([req.aborted, new Promise((_, no) => setTimeout(() => no(new Error("the stub never saw the connection close")), 10_000))]);
  expect(req.isAborted()).toBe(true);
  expect(await fileText("乙.md")).toBe(NOTES["乙.md"]);
});
