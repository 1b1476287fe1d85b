// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { Icon, ICON_NAMES } from "../../src/ui/Icon";
import { showToast, useToasts, type ToastFn } from "../../src/workspace/toasts";
import { useDialogs, type DialogService } from "../../src/workspace/dialogs";
import {
  ActionSheet,
  MenuLayer,
  menuToSheetGroups,
  nextEnabled,
  placeMenu,
  sheetDragCloses,
  type MenuAnchor,
  type MenuEntry,
} from "../../src/ui/menus";
import { click, flush, key, mount, typeInto, type Mounted } from "./support";

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
  vi.useRealTimers();
});

describe("toasts", () => {
  let toast: ToastFn;
  function Host() {
    const t = useToasts();
    toast = t.toast;
    return <div>{t.toastEl}</div>;
  }
  const texts = () => [...m!.host.querySelectorAll(".toast")].map((e) => `${e.className}|${e.textContent}`);

  beforeEach(() => vi.useFakeTimers());

  test("at most three, oldest dropped, each gone 3.2 s after it was shown", () => {
    m = mount(<Host />);
    expect(m.host.querySelector(".toast-host")).toBeNull();
    act(() => toast("a"));
    act(() => vi.advanceTimersByTime(1000));
    act(() => {
      toast("b", "ok");
      toast("c", "error");
      toast("d");
    });
    expect(texts()).toEqual(["toast toast-ok|b", "toast toast-error|c", "toast toast-info|d"]);
    expect(m.host.querySelector(".toast")!.getAttribute("role")).toBe("status");
    act(() => vi.advanceTimersByTime(3199));
    expect(texts()).toHaveLength(3);
    act(() => vi.advanceTimersByTime(1));
    expect(m.host.querySelector(".toast-host")).toBeNull();
  });

  test("the window event shows a toast; no message shows nothing; a missing kind is info", () => {
    m = mount(<Host />);
    act(() => showToast(""));
    act(() => window.dispatchEvent(new CustomEvent("pelnik-toast", { detail: { kind: "ok" } })));
    expect(texts()).toEqual([]);
    act(() => window.dispatchEvent(new CustomEvent("pelnik-toast", { detail: { msg: "来自编辑器" } })));
    act(() => showToast("坏了", "error"));
    expect(texts()).toEqual(["toast toast-info|来自编辑器", "toast toast-error|坏了"]);
  });
});

describe("icons", () => {
  test("every name draws something; an unknown name is an empty square of the size", () => {
    const wanted = "file folder file-plus folder-plus move pin trash undo history tag book sidebar outline backlink graph chevron-left chevron-right chevron-down more-vertical plus close sort collapse search filter settings eye edit focus sync cloud alert check widget play external-link link-plus sparkle win-min win-max win-restore win-close zoom-in zoom-out page-left page-right moon sun text-format paragraph insert cut copy paste paste-text select-all table minus calendar strikethrough highlight clear-format code-block callout bold italic heading list-ul list-ol task quote code link image".split(" ");
    expect([...ICON_NAMES].sort()).toEqual([...wanted].sort());
    m = mount(
      <div>
        {ICON_NAMES.map((n) => (
          <Icon key={n} name={n} />
        ))}
        <Icon name="no-such-icon" size={30} />
      </div>,
    );
    const svgs = [...m.host.querySelectorAll("svg")];
    for (const s of svgs.slice(0, -1)) expect(s.childElementCount, s.getAttribute("data-icon")!).toBeGreaterThan(0);
    const last = svgs[svgs.length - 1];
    expect(last.childElementCount).toBe(0);
    expect([last.getAttribute("width"), last.getAttribute("height"), last.getAttribute("viewBox")]).toEqual(["30", "30", "0 0 24 24"]);
    expect(svgs[0].getAttribute("aria-hidden")).toBe("true");
    expect(svgs[0].getAttribute("stroke-width")).toBe("1.6");
    // the dots of these two are filled, the rest is stroked
    const filled = m.host.querySelectorAll('svg[data-icon="more-vertical"] circle[fill="currentColor"]');
    expect(filled).toHaveLength(3);
  });
});

describe("prompt and confirm", () => {
  let svc: DialogService;
  function Host() {
    svc = useDialogs();
    return <div>{svc.dialogEl}</div>;
  }

  test("a rejected prompt stays open with the message; the answer keeps blanks", async () => {
    m = mount(<Host />);
    let answer: string | null | undefined;
    act(() => {
      void svc.prompt({ title: "新建文件夹", initial: "x", validate: (t) => (t.trim() === "" ? "请输入文件夹名" : null) }).then((v) => (answer = v));
    });
    const input = m.host.querySelector<HTMLInputElement>(".dlg-input")!;
    expect(document.activeElement).toBe(input);
    expect(input.value).toBe("x");
    typeInto(input, "  ");
    key(input, "Enter");
    expect(m.host.querySelector(".dlg-error")?.textContent).toBe("请输入文件夹名");
    expect(document.activeElement).toBe(input);
    typeInto(input, "  a b  ");
    expect(m.host.querySelector(".dlg-error")).toBeNull();
    key(input, "Enter");
    await flush();
    expect(answer).toBe("  a b  ");
    expect(m.host.querySelector(".dlg-card")).toBeNull();
  });

  test.each([
    ["Escape", (h: HTMLElement) => key(document, "Escape", {}) ?? h],
    ["cancel button", (h: HTMLElement) => click(h.querySelector(".dlg-actions .btn"))],
    ["mask press", (h: HTMLElement) => act(() => void h.querySelector(".dlg-mask")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })))],
  ])("%s cancels: null for a prompt, false for a confirm", async (_n, cancel) => {
    m = mount(<Host />);
    let p: unknown = "unset";
    act(() => void svc.prompt({ title: "t" }).then((v) => (p = v)));
    cancel(m.host);
    await flush();
    expect(p).toBeNull();
    let c: unknown = "unset";
    act(() => void svc.confirm({ title: "删除？", danger: true }).then((v) => (c = v)));
    cancel(m.host);
    await flush();
    expect(c).toBe(false);
  });

  test("confirm focuses cancel, styles danger and answers true on confirm", async () => {
    m = mount(<Host />);
    let c: unknown;
    act(() => void svc.confirm({ title: "删除笔记？", okText: "删除", danger: true }).then((v) => (c = v)));
    expect(m.host.querySelector('[role="alertdialog"]')).not.toBeNull();
    const [cancel, ok] = [...m.host.querySelectorAll<HTMLButtonElement>(".dlg-actions button")];
    expect(document.activeElement).toBe(cancel);
    expect(ok.className).toBe("btn danger");
    expect(ok.textContent).toBe("删除");
    click(ok);
    await flush();
    expect(c).toBe(true);
    act(() => void svc.confirm({ title: "普通" }));
    expect(m.host.querySelectorAll(".dlg-actions button")[1].className).toBe("btn primary");
  });

  test("a newer request replaces the open one and answers the older caller", async () => {
    m = mount(<Host />);
    let first: unknown = "unset";
    let second: unknown = "unset";
    act(() => void svc.prompt({ title: "one" }).then((v) => (first = v)));
    act(() => void svc.confirm({ title: "two" }).then((v) => (second = v)));
    await flush();
    expect(first).toBeNull();
    expect(m.host.querySelector(".dlg-title")?.textContent).toBe("two");
    let third: unknown = "unset";
    act(() => void svc.prompt({ title: "three" }).then((v) => (third = v)));
    await flush();
    expect(second).toBe(false);
    // unmounting answers what is still open
    m.unmount();
    m = null;
    await flush();
    expect(third).toBeNull();
  });
});

describe("menus", () => {
  const entries = (run = vi.fn()): MenuEntry[] => [
    { id: "a", label: "A", run },
    { id: "b", label: "B", disabled: true, run },
    { type: "sep", id: "s1" },
    { id: "c", label: "C", submenu: [{ id: "c1", label: "C1", run }, { id: "c2", label: "C2", run }] },
    { id: "d", label: "D", danger: true, run },
  ];

  test("placement flips at the right edge, for submenus and above an anchor", () => {
    const win = { width: 1000, height: 800 };
    const size = { width: 200, height: 300 };
    expect(placeMenu({ x: 900, y: 100, sub: false }, size, win)).toEqual({ x: 792, y: 100 });
    expect(placeMenu({ x: 900, y: 100, flipFromX: 700, sub: true }, size, win)).toEqual({ x: 500, y: 100 });
    expect(placeMenu({ x: 100, y: 700, sub: false }, size, win)).toEqual({ x: 100, y: 492 });
    expect(placeMenu({ x: 100, y: 760, flipY: 740, sub: false }, size, win)).toEqual({ x: 100, y: 440 });
    expect(placeMenu({ x: 100, y: 2, sub: false }, size, win)).toEqual({ x: 100, y: 8 });
  });

  test("arrow keys skip separators and disabled entries and wrap", () => {
    const e = entries();
    expect(nextEnabled(e, 0, 1)).toBe(3);
    expect(nextEnabled(e, 4, 1)).toBe(0);
    expect(nextEnabled(e, 0, -1)).toBe(4);
  });

  function Layer({ anchor, onClose }: { anchor: MenuAnchor | null; onClose: () => void }) {
    return <MenuLayer anchor={anchor} onClose={onClose} />;
  }

  test("keyboard: Escape in a submenu goes back, in the top menu closes; Enter runs", () => {
    vi.useFakeTimers();
    const run = vi.fn();
    const onClose = vi.fn();
    m = mount(<Layer anchor={{ x: 10, y: 10, items: entries(run) }} onClose={onClose} />);
    const labels = () => [...m!.host.querySelectorAll(".ctx-item.active .ctx-label")].map((e) => e.textContent);
    expect(labels()).toEqual(["A"]);
    key(window, "ArrowDown");
    expect(labels()).toEqual(["C"]);
    key(window, "ArrowRight");
    expect(m.host.querySelector(".ctx-sub-menu")).not.toBeNull();
    key(window, "ArrowDown"); // moves inside the submenu only
    expect(labels()).toEqual(["C", "C2"]);
    key(window, "Escape");
    expect(m.host.querySelector(".ctx-sub-menu")).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    key(window, "ArrowDown");
    key(window, "Enter");
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(run).toHaveBeenCalledTimes(1);
    onClose.mockClear();
    key(window, "Escape");
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  test("hover opens a submenu after 130 ms; disabled entries ignore clicks; scrolling closes", () => {
    vi.useFakeTimers();
    const run = vi.fn();
    const onClose = vi.fn();
    m = mount(<Layer anchor={{ x: 10, y: 10, items: entries(run) }} onClose={onClose} />);
    const items = m.host.querySelectorAll<HTMLElement>(".ctx-menu > .ctx-item");
    act(() => void items[2].dispatchEvent(new MouseEvent("mouseover", { bubbles: true })));
    act(() => vi.advanceTimersByTime(129));
    expect(m.host.querySelector(".ctx-sub-menu")).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(m.host.querySelector(".ctx-sub-menu")).not.toBeNull();
    click(items[1]);
    expect(run).not.toHaveBeenCalled();
    expect(items[1].className).toContain("disabled");
    expect(m.host.querySelector(".ctx-sep")?.getAttribute("role")).toBe("separator");
    act(() => void document.body.dispatchEvent(new Event("scroll")));
    expect(onClose).toHaveBeenCalled();
  });

  test("menus become sheet groups; submenus open a further sheet", () => {
    const run = vi.fn();
    const opened: string[] = [];
    const groups = menuToSheetGroups(
      [{ type: "sep", id: "s0" }, ...entries(run), { type: "sep", id: "s2" }],
      (it) => opened.push(it.id),
    );
    expect(groups.map((g) => g.map((i) => `${i.key}${i.more ? ">" : ""}`))).toEqual([["a", "b"], ["c>", "d"]]);
    groups[1][0].onClick!();
    groups[1][1].onClick!();
    expect(opened).toEqual(["c"]);
    expect(run).toHaveBeenCalledTimes(1);
  });

  test("sheet: swipe rules, the mask's grace time, a tap closes then runs", () => {
    expect(sheetDragCloses(100, 2000)).toBe(true);
    expect(sheetDragCloses(50, 1000)).toBe(false);
    expect(sheetDragCloses(50, 50)).toBe(true);
    expect(sheetDragCloses(20, 10)).toBe(false);
    vi.useFakeTimers();
    const order: string[] = [];
    const onClose = vi.fn(() => order.push("close"));
    m = mount(<ActionSheet open title="更多" groups={[[{ key: "x", label: "X", onClick: () => order.push("run") }], []]} onClose={onClose} />);
    expect(m.host.querySelectorAll(".m-sheet2-group")).toHaveLength(1);
    expect(m.host.querySelector('[role="dialog"]')?.getAttribute("aria-label")).toBe("更多");
    click(m.host.querySelector(".m-sheet-mask"));
    expect(onClose).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(400));
    click(m.host.querySelector(".m-sheet2-item"));
    expect(order).toEqual(["close", "run"]);
  });

  test("sheet: only a press that began on the mask closes it, not the lift of the long press that opened it", () => {
    vi.useFakeTimers();
    const onClose = vi.fn();
    m = mount(<ActionSheet open title="更多" groups={[[{ key: "x", label: "X", onClick: () => {} }]]} onClose={onClose} />);
    act(() => vi.advanceTimersByTime(400));
    const mask = m.host.querySelector(".m-sheet-mask")!;
    // The finger went down on the row before the sheet was there; its lift lands on the mask.
    click(mask);
    expect(onClose).not.toHaveBeenCalled();
    act(() => void mask.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true })));
    click(mask);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
