// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { expect, test, vi } from "vitest";
import { SettingsDialog, type SettingsDialogProps } from "../../src/settings/SettingsDialog";
import { DEFAULT_APPEARANCE, normalizeAppearance } from "../../src/workspace/appearance";
import { defaultPreferences, normalizePreferences } from "../../src/workspace/preferences";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function render(over: Partial<SettingsDialogProps> = {}) {
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  const props: SettingsDialogProps = {
    appearance: { ...DEFAULT_APPEARANCE, theme: "dark", fontSize: 18 },
    onAppearance: vi.fn(),
    prefs: defaultPreferences(),
    onPreferences: vi.fn(),
    onClose: vi.fn(),
    sync: { account: null, syncing: false, lastError: null, onSyncNow: vi.fn(), onLogin: vi.fn(), onLogout: vi.fn() },
    agent: <div className="agent">agent</div>,
    ...over,
  };
  act(() => root.render(<SettingsDialog {...props} />));
  return { host, props, root };
}

test("sections of features not built stay hidden; registered blocks take their place", () => {
  const { host, root } = render({
    extra: [
      { id: "ai", title: "AI", render: () => <p>ai block</p> },
      { id: "x", title: "实验", render: () => <p>x</p> },
    ],
  });
  expect([...host.querySelectorAll(".set-section h3")].map((h) => h.textContent)).toEqual(["外观", "编辑器", "AI", "同步", "Agent 接入", "快捷键", "实验", "关于"]);
  expect(host.textContent).toContain("当前是本地模式，笔记只存在这台设备上。开启同步之后，多台设备之间就会自动流动； 不开也能一直用。");
  act(() => root.unmount());
});

test("each change goes out at once with only its field changed", () => {
  const { host, props, root } = render();
  const click = (el: Element | null | undefined) => act(() => (el as HTMLElement).click());
  click([...host.querySelectorAll(".set-seg-btn")].find((b) => b.textContent === "跟随系统"));
  expect(props.onAppearance).toHaveBeenLastCalledWith({ ...props.appearance, theme: "system" });
  click(host.querySelector('[role="switch"][aria-label="标题跟随文件名"]'));
  expect(props.onPreferences).toHaveBeenLastCalledWith({ ...props.prefs, titleSync: !props.prefs.titleSync });
  click([...host.querySelectorAll("button")].find((b) => b.textContent === "恢复默认外观"));
  expect(props.onAppearance).toHaveBeenLastCalledWith({ ...DEFAULT_APPEARANCE });
  expect(host.querySelector(".set-default")?.textContent).toBe("默认 15px");
  // A press on the dimmed area closes; one inside the card does not.
  act(() => host.querySelector(".set-card")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
  expect(props.onClose).not.toHaveBeenCalled();
  act(() => host.querySelector(".set-mask")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
  expect(props.onClose).toHaveBeenCalledTimes(1);
  act(() => root.unmount());
});

test("corrupt stored records read as clamped defaults", () => {
  expect(normalizeAppearance({ theme: "neon", fontSize: 999, lineHeight: "x", measure: -5 })).toMatchObject({
    theme: DEFAULT_APPEARANCE.theme,
    fontSize: 24,
    measure: 560,
  });
  expect(normalizePreferences("garbage")).toEqual(defaultPreferences());
  expect(normalizePreferences({ htmlScripts: "sometimes", htmlScriptFiles: Array(900).fill("a.html") }).htmlScriptFiles).toHaveLength(500);
});
