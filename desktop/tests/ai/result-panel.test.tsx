// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { BUILTIN_ACTIONS, askVaultAction } from "../../src/ai/actions";
import { AiResultPanel, type AiResultPanelProps } from "../../src/ai/AiResultPanel";
import { click, mount, type Mounted } from "../workspace/support";

const proofread = BUILTIN_ACTIONS.find((a) => a.id === "proofread")!;
let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
});

function show(over: Partial<AiResultPanelProps>) {
  const props: AiResultPanelProps = {
    spec: proofread,
    source: "一\n二",
    result: "一\n三",
    busy: false,
    error: null,
    scope: "选中的 3 字",
    onApply: vi.fn(),
    onRetry: vi.fn(),
    onClose: vi.fn(),
    ...over,
  };
  m = mount(<AiResultPanel {...props} />);
  return { host: m.host, props };
}

const button = (host: HTMLElement, text: string) =>
  [...host.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement | undefined;

describe("AiResultPanel", () => {
  it("compares lines for a rewrite and applies", () => {
    const { host, props } = show({});
    expect(host.textContent).toContain("AI · 校对");
    expect(host.textContent).toContain("2 行有改动");
    expect([...host.querySelectorAll(".ai-row")].map((r) => r.className + ":" + r.textContent)).toEqual([
      "ai-row same: 一",
      "ai-row del:\u2212二",
      "ai-row add:+三",
    ]);
    click(button(host, "应用"));
    expect(props.onApply).toHaveBeenCalledTimes(1);
  });

  it("says nothing to change, but still applies a non-blank answer", () => {
    const { host } = show({ result: "一\n二" });
    expect(host.textContent).toContain("没有需要改的");
    expect(button(host, "应用")!.disabled).toBe(false);
  });

  it.each([
    [{ busy: true, result: "" }, true, true],
    [{ error: "被限流了" }, false, true],
    [{ result: "   " }, false, true],
  ])("disables buttons for %j", (over, retryDisabled, applyDisabled) => {
    const { host } = show(over);
    expect(button(host, "重试")!.disabled).toBe(retryDisabled);
    expect(button(host, "应用")!.disabled).toBe(applyDisabled);
  });

  it("opens only citations that pass the vault-path rule", () => {
    const open = vi.fn();
    const { host } = show({
      spec: askVaultAction("?"),
      result: "见 [[项目/周报]] 和 [[计划]]，又见 [[../外面]]",
      onOpenNote: open,
    });
    const cites = [...host.querySelectorAll("button.ai-cite")] as HTMLButtonElement[];
    expect(cites.map((c) => c.textContent)).toEqual(["项目/周报", "计划"]);
    expect(cites[0].title).toBe("打开 项目/周报");
    click(cites[0]);
    expect(open).toHaveBeenCalledWith("项目/周报.md");
    expect(host.textContent).toContain("[[../外面]]");
    expect(button(host, "插入到文末")).toBeDefined();
  });
});
