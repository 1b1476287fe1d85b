import { describe, expect, test, vi } from "vitest";
import { aiMenuItems, editorMenuItems, type MenuHandlers } from "../src/editor/commands/menu";
import type { MenuEntry } from "../src/ui/menus";

const NAMES = ["tableOp", "ai", "tidy", "format", "heading", "insertBlock", "insertImage", "insertClipboardImage", "link", "externalLink",
  "clearFormat", "cut", "copy", "paste", "pastePlain", "selectAll", "openLink", "copyToClipboard"];
const handlers = () => Object.fromEntries(NAMES.map((n) => [n, vi.fn()])) as unknown as MenuHandlers & Record<string, ReturnType<typeof vi.fn>>;
const ids = (es: MenuEntry[]) => es.map((e) => e.id);
const find = (es: MenuEntry[], id: string): MenuEntry | undefined => {
  for (const e of es) {
    if (e.id === id) return e;
    const sub = e.type !== "sep" && e.submenu ? find(e.submenu, id) : undefined;
    if (sub) return sub;
  }
};

describe("editor context menu", () => {
  const base = { hasSelection: false, canInsertImage: false, readOnly: false };

  test("the full menu of a writable editor", () => {
    const h = handlers();
    const items = editorMenuItems({ ...base, aiActions: [{ id: "sum", label: "总结" }] }, { ...h, tidy: undefined });
    expect(ids(items)).toEqual(["ai", "s-ai", "link", "ext-link", "s1", "text-format", "para", "insert", "s2", "cut", "copy", "paste", "paste-plain", "select-all"]);
    expect(find(items, "cut")).toMatchObject({ disabled: true, shortcut: "Ctrl+X" });
    expect(find(items, "clear")).toMatchObject({ disabled: true });
    expect(find(items, "image")).toMatchObject({ disabled: true });
    expect(ids((find(items, "para") as { submenu: MenuEntry[] }).submenu)).toEqual(["p", "h1", "h2", "h3", "h4", "h5", "h6", "s-para", "quote", "ul", "ol", "task", "codeblock"]);
    (find(items, "h3") as { run: () => void }).run();
    expect(h.heading).toHaveBeenCalledWith(3);
    (find(items, "quote") as { run: () => void }).run();
    expect(h.format).toHaveBeenCalledWith("q");
    (find(items, "callout") as { run: () => void }).run();
    expect(h.insertBlock).toHaveBeenCalledWith("callout");
  });

  test("the read view offers only copy, select all and the link or image entries", () => {
    const h = handlers();
    const items = editorMenuItems({ ...base, readOnly: true, hasSelection: true, linkHref: "https://x.org", imageSrc: "a.png", aiActions: [{ id: "x", label: "x" }] }, h);
    expect(ids(items)).toEqual(["open-link", "copy-link", "s-link", "copy-img-path", "s-img", "copy", "select-all"]);
    (find(items, "copy-link") as { run: () => void }).run();
    expect(h.copyToClipboard).toHaveBeenCalledWith("https://x.org");
  });

  test("a table cell's menu", () => {
    const h = handlers();
    const items = editorMenuItems({ ...base, hasSelection: true, tableCell: { from: 0, row: 1, col: 0, rows: 1, cols: 2 } }, h);
    expect(ids(items)).toEqual(["tbl-row", "tbl-col", "table-delete", "s-tbl", "cut", "copy", "paste", "select-all"]);
    expect(find(items, "select-all")).toMatchObject({ label: "全选本格" });
    (find(items, "col-delete") as { run: () => void }).run();
    expect(h.tableOp).toHaveBeenCalledWith("col-delete");
  });

  test("AI entries: separators between groups, disabled without a needed selection", () => {
    const run = vi.fn();
    const items = aiMenuItems(
      [
        { id: "a", label: "A", group: "g1" },
        { id: "b", label: "B", group: "g1", needsSelection: true },
        { id: "c", label: "C" },
      ],
      false,
      run,
    );
    expect(items.map((e) => [e.id, e.type === "sep" ? null : !!e.disabled])).toEqual([
      ["ai-a", false],
      ["ai-b", true],
      ["s-ai-x", null],
      ["ai-c", false],
    ]);
    (items[0] as { run: () => void }).run();
    expect(run).toHaveBeenCalledWith("a");
  });
});
