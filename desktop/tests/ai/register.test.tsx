// @vitest-environment jsdom
import { afterEach, expect, test, vi } from "vitest";
import "../../src/ai/register";
import { commandMenuEntries, PaneItems, StatusItems } from "../../src/host/FeatureHost";
import { registry, visibleNow, type HostContext } from "../../src/host/registry";
import { DEFAULT_APPEARANCE } from "../../src/workspace/appearance";
import { defaultPreferences, type Preferences } from "../../src/workspace/preferences";
import type { WorkspaceModel } from "../../src/workspace/model";
import type { MenuItem } from "../../src/ui/menus";
import { click, flush, mount, typeInto, type Mounted } from "../workspace/support";

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
});

function ctx(over: { prefs?: Preferences; text?: string | null; viewerPath?: string | null } = {}) {
  const toast = vi.fn();
  const transformNote = vi.fn(async (_p: string, fn: (old: string) => string | null | undefined) => fn(over.text ?? "") !== null);
  const setPreferences = vi.fn();
  const text = over.text === undefined ? "一行\n" : over.text;
  const model = {
    prefs: over.prefs ?? defaultPreferences(),
    setPreferences,
    appearance: { ...DEFAULT_APPEARANCE },
    mainNote: text === null ? null : { path: "a.md", text },
    splitNote: null,
    viewerPath: over.viewerPath ?? null,
    placeholder: false,
    setSettingsOpen: vi.fn(),
    contentIndex: { docs: [], entryOf: () => undefined },
    mtimeOf: () => undefined,
    ops: { toast, prompt: vi.fn(async () => null), transformNote },
  } as unknown as WorkspaceModel;
  const host: HostContext = { model, overlays: {} as HostContext["overlays"], openFile: vi.fn(), openAt: vi.fn(), openWiki: vi.fn(), docs: [] };
  return { host, toast, transformNote, setPreferences };
}

const rootVar = (name: string) => document.documentElement.style.getPropertyValue(name);

test("automatic density sets the reading variables while on, and gives the appearance back when off", () => {
  const list = Array.from({ length: 9 }, (_, i) => (i < 3 ? "- 短项 " + i : "短句第 " + i + " 行")).join("\n");
  const on = ctx({ prefs: { ...defaultPreferences(), autoDensity: true }, text: list });
  m = mount(<PaneItems ctx={on.host} />);
  expect(rootVar("--auto-density")).toBe("relaxed");
  expect([rootVar("--fs-body"), rootVar("--measure"), rootVar("--lh-body")]).toEqual(["16px", "660px", "1.9"]);
  m.render(<PaneItems ctx={ctx({ prefs: defaultPreferences(), text: list }).host} />);
  expect(rootVar("--auto-density")).toBe("");
  expect([rootVar("--fs-body"), rootVar("--measure"), rootVar("--lh-body")]).toEqual(["15px", "720px", "1.75"]);
});

test("the status item and the note menu offer the AI entries and the tidy only beside an open note", () => {
  const c = ctx();
  m = mount(<StatusItems ctx={c.host} />);
  const btn = m.host.querySelector<HTMLButtonElement>(".st-ai")!;
  expect(btn.title).toBe("AI：校对、润色、精简、写摘要…（替换类动作要先选中一段文字）");
  m.render(<StatusItems ctx={ctx({ viewerPath: "x.pdf" }).host} />);
  expect(m.host.querySelector(".st-ai")).toBeNull();
  const graph = ctx();
  graph.host.stage = { view: "graph", show: vi.fn(), close: vi.fn() };
  m.render(<StatusItems ctx={graph.host} />);
  expect(m.host.querySelector(".st-ai")).toBeNull();

  const note = commandMenuEntries(c.host, "note", "a.md") as MenuItem[];
  const tidy = note.find((e) => e.id === "tidy")!;
  const ai = note.find((e) => e.id === "ai")!;
  expect([tidy.label, tidy.icon, ai.label, ai.icon]).toEqual(["整理排版（本地规则）", "text-format", "AI 助手", "sparkle"]);
  const sub = ai.submenu!;
  expect(sub[0]).toMatchObject({ id: "ai-proofread", label: "校对", disabled: true });
  expect(sub.filter((e) => e.type === "sep").map((e) => e.id)).toEqual(["s-ai-make", "s-ai-ask"]);
  expect((sub.at(-1) as MenuItem).id).toBe("ai-recap-week");
  expect(commandMenuEntries(ctx({ text: null }).host, "note", "a.md")).toEqual([]);

  // The palette reaches the listed ids.
  const ids = visibleNow(registry.commands, c.host).map((x) => x.id);
  expect(ids).toEqual(expect.arrayContaining(["tidy", "ai-proofread", "ai-polish", "ai-summary", "ai-custom", "ai-ask-note", "ai-ask-vault"]));
});

test("the tidy opens the panel at once and applies through the note's transform", async () => {
  const c = ctx({ text: "用Python写\n" });
  m = mount(<PaneItems ctx={c.host} />);
  expect(m.host.querySelector(".ai-panel")).toBeNull();
  await registry.commands.find((x) => x.id === "tidy")!.run(c.host);
  m.render(<PaneItems ctx={c.host} />);
  expect(m.host.querySelector(".ai-head")!.textContent).toContain("AI · 排版整理");
  expect(m.host.querySelector(".ai-scope")!.textContent).toBe("中英文之间补空格 1 处");
  const apply = [...m.host.querySelectorAll("button")].find((b) => b.textContent === "应用")!;
  click(apply);
  await flush();
  expect(c.transformNote).toHaveBeenCalledWith("a.md", expect.any(Function));
  expect(c.toast).toHaveBeenCalledWith("排版已整理", "ok");
  expect(m.host.querySelector(".ai-panel")).toBeNull();
});

test("a run follows the open note when the user renames it", async () => {
  const c = ctx({ text: "用Python写\n" });
  (c.host.model as { mainKey: string }).mainKey = "k1";
  m = mount(<PaneItems ctx={c.host} />);
  await registry.commands.find((x) => x.id === "tidy")!.run(c.host);
  const renamed = { ...c.host, model: { ...c.host.model, mainNote: { path: "dir/b.md", text: "用Python写\n" } } as WorkspaceModel };
  m.render(<PaneItems ctx={renamed} />);
  click([...m.host.querySelectorAll("button")].find((b) => b.textContent === "应用")!);
  await flush();
  expect(c.transformNote).toHaveBeenCalledWith("dir/b.md", expect.any(Function));
});

test("the settings block saves each field at once and tests nothing without an address and model", async () => {
  const c = ctx();
  const section = registry.settings.find((s) => s.id === "ai")!;
  m = mount(section.render(c.host)!);
  const input = m.host.querySelector<HTMLInputElement>('input[aria-label="接口地址"]')!;
  typeInto(input, "http://127.0.0.1:11434/v1");
  expect(c.setPreferences).toHaveBeenCalledWith({ ...defaultPreferences(), ai: { ...defaultPreferences().ai, baseUrl: "http://127.0.0.1:11434/v1" } });
  expect(m.host.querySelector<HTMLInputElement>('input[aria-label="API Key"]')!.type).toBe("password");
  const test = [...m.host.querySelectorAll("button")].find((b) => b.textContent === "测试连通性")!;
  const fetchSpy = vi.spyOn(globalThis, "fetch");
  click(test);
  await flush();
  expect(m.host.textContent).toContain("接口地址与模型名都要填");
  expect(fetchSpy).not.toHaveBeenCalled();
  fetchSpy.mockRestore();
  expect(m.host.querySelector('[role="switch"][aria-label="按内容自动调整阅读密度"]')).not.toBeNull();
});
