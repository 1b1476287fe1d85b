import { describe, expect, test } from "vitest";
import {
  aiSheetGroups,
  askedSyncToast,
  bannerOf,
  historyStep,
  isOverlayFragment,
  longPressMoved,
  movedSyncToast,
  opensDrawer,
  outlineIndent,
  overlayFragment,
  stripShown,
  topTitle,
} from "../../src/mobile/shellModel";
import { usesPhoneLayout } from "../../src/workspace/phoneLayout";
import type { SyncReport } from "../../src/workspace/syncPort";

const report = (r: Partial<SyncReport> = {}): SyncReport => ({ pushed: 0, pulled: 0, merged: 0, conflicts: [], errors: [], ...r }) as SyncReport;

describe("layout rule", () => {
  test.each([
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8) Mobile", false, true],
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", false, true],
    ["Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", false, true],
    ["Mozilla/5.0 (X11; Linux x86_64) Chrome/130", false, false],
    ["Mozilla/5.0 (X11; Linux x86_64) Chrome/130", true, true],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) ANDROIDish", false, true],
  ])("%s, narrow %s → phone %s", (ua, narrow, phone) => {
    expect(usesPhoneLayout(ua, narrow)).toBe(phone);
  });
});

describe("back navigation", () => {
  test("the fragment names the last open overlay in the fixed order", () => {
    expect(overlayFragment({})).toBe("");
    expect(overlayFragment({ drawer: true })).toBe("#drawer");
    expect(overlayFragment({ drawer: true, outline: true })).toBe("#outline");
    // Order is fixed, not by opening: the sheet outranks the trash.
    expect(overlayFragment({ sheet: true, trash: true })).toBe("#sheet");
    expect(overlayFragment({ drawer: true, rename: true, history: true })).toBe("#rename");
  });

  test.each([
    ["", { drawer: true }, { kind: "push", hash: "#drawer" }],
    ["#drawer", { drawer: true }, { kind: "none" }],
    ["#drawer", { drawer: true, outline: true }, { kind: "push", hash: "#outline" }],
    ["#outline", {}, { kind: "clear" }],
    ["", {}, { kind: "none" }],
    ["#", {}, { kind: "none" }],
    // A fragment typed by hand with nothing open: left to be cleared, nothing opens.
    ["#sheet", {}, { kind: "clear" }],
  ] as const)("from %s with %o", (hash, open, step) => {
    expect(historyStep(hash, open)).toEqual(step);
  });

  test("only the shell's own fragments count as overlays", () => {
    expect(isOverlayFragment("#sheet")).toBe(true);
    expect(isOverlayFragment("#drawer")).toBe(true);
    expect(isOverlayFragment("#heading-1")).toBe(false);
    expect(isOverlayFragment("")).toBe(false);
  });
});

describe("gestures", () => {
  const closed = { textSelected: false, drawerOpen: false };
  test.each([
    ["a swipe from the edge", { x: 10, y: 300 }, { x: 120, y: 320 }, closed, true],
    ["starting 60 px from the edge", { x: 60, y: 300 }, { x: 200, y: 300 }, closed, false],
    ["starting 55 px from the edge", { x: 55, y: 300 }, { x: 200, y: 300 }, closed, true],
    ["too short", { x: 10, y: 300 }, { x: 74, y: 300 }, closed, false],
    ["too steep", { x: 10, y: 300 }, { x: 200, y: 348 }, closed, false],
    ["with text selected", { x: 10, y: 300 }, { x: 200, y: 300 }, { textSelected: true, drawerOpen: false }, false],
    ["with the drawer open", { x: 10, y: 300 }, { x: 200, y: 300 }, { textSelected: false, drawerOpen: true }, false],
  ])("%s", (_name, start, end, state, opens) => {
    expect(opensDrawer(start, end, 0, state)).toBe(opens);
  });

  test("the edge is the content area's left side", () => {
    expect(opensDrawer({ x: 110, y: 0 }, { x: 200, y: 0 }, 100, closed)).toBe(true);
    expect(opensDrawer({ x: 160, y: 0 }, { x: 300, y: 0 }, 100, closed)).toBe(false);
  });

  test("a long press allows 10 px of drift on either axis", () => {
    const s = { x: 100, y: 100 };
    expect(longPressMoved(s, { x: 110, y: 90 })).toBe(false);
    expect(longPressMoved(s, { x: 111, y: 100 })).toBe(true);
    expect(longPressMoved(s, { x: 100, y: 89 })).toBe(true);
  });
});

describe("texts", () => {
  test("title: folder's last segment and note title, or the vault's name", () => {
    expect(topTitle(null, "我的库")).toBe("我的库");
    expect(topTitle("a.md", "v")).toBe("a");
    expect(topTitle("work/2024/Plan.MARKDOWN", "v")).toBe("2024/Plan");
  });

  test("banner: the first that applies", () => {
    const mass = report({ massDelete: { missing: 12, known: 20, paths: [] }, errors: ["boom"] });
    expect(bannerOf({ signedIn: true, sessionExpired: true, lastReport: mass })?.text).toBe("⚠ 登录已过期，笔记不会丢");
    expect(bannerOf({ signedIn: true, sessionExpired: false, lastReport: mass })?.text).toBe("⚠ 本地少了 12 篇，已暂停删除");
    expect(bannerOf({ signedIn: true, sessionExpired: false, lastReport: report({ errors: ["network down"], offline: true }) })?.text).toBe("⚠ network down");
    expect(bannerOf({ signedIn: true, sessionExpired: false, lastReport: report({ offline: true }) })?.text).toBe("离线，联网后自动同步");
    expect(bannerOf({ signedIn: true, sessionExpired: false, lastReport: report() })).toBeNull();
    expect(bannerOf({ signedIn: true, sessionExpired: false, lastReport: null })).toBeNull();
  });

  test("sync toasts", () => {
    expect(askedSyncToast(report({ pushed: 2, pulled: 1 }))).toBe("已同步 ↑2 ↓1");
    expect(askedSyncToast(report({ offline: true }))).toBe("离线，联网后自动同步");
    expect(askedSyncToast(report())).toBe("已是最新");
    expect(askedSyncToast(report({ errors: ["x"], pushed: 1 }))).toBeNull();
    expect(movedSyncToast(report())).toBeNull();
    expect(movedSyncToast(report({ pulled: 3 }))).toBe("↑0 ↓3");
    expect(movedSyncToast(report({ pushed: 1, conflicts: ["a.md", "b.md"] }))).toBe("↑1 ↓0 · 冲突2");
    expect(movedSyncToast(report({ pushed: 1, errors: ["x"] }))).toBeNull();
  });

  test("the format strip needs focus, edit mode, an open note and the editor's format function", () => {
    const on = { editorFocused: true, mode: "edit" as const, noteOpen: true, hasFormat: true };
    expect(stripShown(on)).toBe(true);
    expect(stripShown({ ...on, editorFocused: false })).toBe(false);
    expect(stripShown({ ...on, mode: "read" })).toBe(false);
    expect(stripShown({ ...on, noteOpen: false })).toBe(false);
    expect(stripShown({ ...on, hasFormat: false })).toBe(false);
  });

  test("outline indentation", () => {
    expect([1, 2, 3].map(outlineIndent)).toEqual([16, 30, 44]);
  });
});

describe("assistant sheet", () => {
  test("groups edit, make, ask in that order; a selection-needing action says so; unknown groups go by the selection rule", () => {
    const groups = aiSheetGroups([
      { id: "ask-note", label: "问这篇笔记…", hint: "答案只来自这一篇", group: "ask" },
      { id: "summarize", label: "写摘要", hint: "放在文末", group: "make" },
      { id: "proofread", label: "校对", hint: "改错字", group: "edit", needsSelection: true },
      { id: "mine", label: "我的动作", hint: "自己存的", group: "saved", needsSelection: true },
      { id: "mine2", label: "我的生成", hint: "", group: "saved" },
    ]);
    expect(groups).toEqual([
      [
        { id: "proofread", label: "校对", sub: "要先选中一段文字" },
        { id: "mine", label: "我的动作", sub: "要先选中一段文字" },
      ],
      [
        { id: "summarize", label: "写摘要", sub: "放在文末" },
        { id: "mine2", label: "我的生成", sub: undefined },
      ],
      [{ id: "ask-note", label: "问这篇笔记…", sub: "答案只来自这一篇" }],
    ]);
    expect(aiSheetGroups([])).toEqual([]);
  });
});
