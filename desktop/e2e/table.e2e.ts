// Tables edited as grids in Debian's Chromium: typing in cells, Tab past the
// last cell, structural operations, leaving the table, and the Markdown left
// in the note.
import { expect, test } from "vitest";
import { harnessPage } from "./support/lifecycle";

const harness = harnessPage();

const text = () => harness.page.evaluate(() => window.__h.view("t")!.state.doc.toString());
const cell = (r: number, c: number) => harness.page.locator(`[data-editor-id="t"] .cm-live-tbl [data-r="${r}"][data-c="${c}"]`);
const focusedCell = () =>
  harness.page.evaluate(() => {
    const a = document.activeElement;
    return a?.closest(".cm-live-tbl") ? [Number(a.getAttribute("data-r")), Number(a.getAttribute("data-c"))] : null;
  });

test("a table is edited as a grid and stays clean Markdown", async () => {
  const doc = "Intro\n| a | b |\n| --- | :-: |\n| 1 | **2** |\nAfter";
  await harness.page.evaluate((d) => window.__h.set("t", { doc: d, currentPath: "t.md" }), doc);
  await cell(0, 0).waitFor();
  expect(await cell(1, 1).innerHTML()).toBe("<strong>2</strong>");
  expect(await cell(1, 1).evaluate((e) => (e as HTMLElement).style.textAlign)).toBe("center");

  // Typing in a cell rewrites only its row line; a "|" is escaped.
  await cell(1, 0).click();
  await harness.page.keyboard.press("End");
  await harness.page.keyboard.type("0|x");
  await expect.poll(text).toBe("Intro\n| a | b |\n| --- | :-: |\n| 10\\|x | **2** |\nAfter");
  await expect.poll(() => harness.page.evaluate(() => window.__h.edits.at(-1)?.text)).toContain("| 10\\|x | **2** |");
  // The focused cell keeps showing its source while edited.
  expect(await cell(1, 0).textContent()).toBe("10|x");

  // Tab moves on; past the last cell it appends a row.
  await harness.page.keyboard.press("Tab");
  expect(await focusedCell()).toEqual([1, 1]);
  expect(await cell(1, 1).textContent()).toBe("**2**");
  await harness.page.keyboard.press("Tab");
  await expect.poll(focusedCell).toEqual([2, 0]);
  expect(await text()).toBe("Intro\n| a | b |\n| --- | :---: |\n| 10\\|x | **2** |\n|  |  |\nAfter");
  await harness.page.keyboard.type("new");
  await expect.poll(text).toContain("| new |  |");

  await harness.page.keyboard.press("ArrowUp");
  await expect.poll(focusedCell).toEqual([1, 0]);
  await harness.page.keyboard.press("ArrowUp");
  await harness.page.keyboard.press("ArrowUp");
  // Leaving upward puts the cursor at the end of the line before the table.
  await expect.poll(focusedCell).toBe(null);
  const sel = await harness.page.evaluate(() => window.__h.view("t")!.state.selection.main.head);
  expect(sel).toBe(5);
  // ArrowDown from that line enters the header's first cell.
  await harness.page.keyboard.press("ArrowDown");
  await expect.poll(focusedCell).toEqual([0, 0]);
  // Downward from the last row leaves to the line after.
  await harness.page.keyboard.press("ArrowDown");
  await harness.page.keyboard.press("ArrowDown");
  await harness.page.keyboard.press("ArrowDown");
  await expect.poll(focusedCell).toBe(null);
  const after = await harness.page.evaluate(() => {
    const v = window.__h.view("t")!;
    return v.state.doc.lineAt(v.state.selection.main.head).text;
  });
  expect(after).toBe("After");
  // The appended row rewrote the whole table, normalising its delimiter row.
  expect(await text()).toBe("Intro\n| a | b |\n| --- | :---: |\n| 10\\|x | **2** |\n| new |  |\nAfter");
});

test("structural operations, a table at the end of the text, and pasting into a cell", async () => {
  await harness.page.evaluate(() => window.__h.remove("t"));
  await harness.page.evaluate(() => window.__h.set("t", { doc: "| a | b | c |\n| - | - | - |\n| 1 | 2 | 3 |", currentPath: "t2.md" }));
  await cell(1, 1).click();
  await harness.page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData("text/plain", "two\nlines");
    document.activeElement!.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  await expect.poll(text).toContain("two lines");
  // Structural operations rewrite the whole table and move the focus.
  const op = (row: number, col: number, name: string) => harness.page.evaluate(([r, c, n]) => window.__h.tableOp("t", 0, r as number, c as number, n as string), [row, col, name] as const);
  expect(await op(1, 1, "col-delete")).toBe(true);
  await expect.poll(text).toBe("| a | c |\n| --- | --- |\n| 1 | 3 |");
  await expect.poll(focusedCell).toEqual([1, 1]);
  expect(await op(0, 0, "row-delete")).toBe(false);
  expect(await op(1, 0, "row-up")).toBe(false);
  expect(await op(1, 1, "align-right")).toBe(true);
  await expect.poll(text).toBe("| a | c |\n| --- | ---: |\n| 1 | 3 |");
  expect(await op(0, 1, "row-below")).toBe(true);
  await expect.poll(focusedCell).toEqual([1, 1]);
  await expect.poll(text).toBe("| a | c |\n| --- | ---: |\n|  |  |\n| 1 | 3 |");
  await harness.page.keyboard.press("Control+z");
  await expect.poll(text).toBe("| a | c |\n| --- | ---: |\n| 1 | 3 |");
  await cell(1, 1).click();
  await harness.page.keyboard.press("Escape");
  // Leaving a table that ends the text downward adds a line after it.
  await expect.poll(text).toMatch(/\| 3 \|\n$/);
  // Deleting the only column deletes the table.
  await harness.page.evaluate(() => window.__h.remove("t"));
  await harness.page.evaluate(() => window.__h.set("t", { doc: "x\n| a |\n| - |\n| 1 |\ny", currentPath: "t3.md" }));
  await cell(0, 0).waitFor();
  expect(await harness.page.evaluate(() => window.__h.tableOp("t", 2, 1, 0, "col-delete"))).toBe(true);
  await expect.poll(text).toBe("x\ny");
  expect(await focusedCell()).toBe(null);
});

test("typing in the text and then clicking a cell types into the cell", async () => {
  await harness.page.evaluate(() => window.__h.remove("t"));
  await harness.page.evaluate(() => window.__h.set("t", { doc: "top\n\n| a | b |\n| - | - |\n| 1 | 2 |\n", currentPath: "t4.md" }));
  await cell(1, 1).waitFor();
  await harness.page.evaluate(() => {
    const v = window.__h.view("t")!;
    v.focus();
    v.dispatch({ selection: { anchor: 3 } });
  });
  await harness.page.keyboard.type("!");
  await expect.poll(text).toContain("top!");
  await cell(1, 1).click();
  await harness.page.keyboard.type("3");
  await expect.poll(text).toBe("top!\n\n| a | b |\n| - | - |\n| 1 | 23 |\n");
});

// Tab and Shift-Tab select the whole content of the cell they move to, so
// what is typed next replaces it, as in any grid ("5 斤" over "3" is "5 斤").
test.each([
  ["Tab to the next cell", [1, 0], "Tab", "| 苹果 | 5 斤 |"],
  ["Tab past a row's last cell", [1, 1], "Tab", "| 5 斤 | 4 斤 |"],
  ["Shift-Tab to the previous cell", [2, 1], "Shift+Tab", "| 5 斤 | 4 斤 |"],
  ["Shift-Tab past a row's first cell", [2, 0], "Shift+Tab", "| 苹果 | 5 斤 |"],
  ["Tab into a formatted cell", [0, 0], "Tab", "| 品名 | 5 斤 |"],
] as const)("%s selects that cell's content", async (_name, [r, c], key, line) => {
  await harness.page.evaluate(() => window.__h.remove("t"));
  const doc = "| 品名 | **数量** |\n| --- | --- |\n| 苹果 | 3 |\n| 梨 | 4 斤 |\n";
  await harness.page.evaluate((d) => window.__h.set("t", { doc: d, currentPath: "t5.md" }), doc);
  await cell(r, c).click();
  await expect.poll(focusedCell).toEqual([r, c]);
  await harness.page.keyboard.press(key);
  await harness.page.keyboard.type("5 斤");
  await expect.poll(text).toContain(line);
  // Nothing but the one cell changed.
  const rest = (await text()).split("\n").filter((l) => !l.includes("5 斤"));
  expect(doc.split("\n").filter((l) => !rest.includes(l))).toHaveLength(1);
});
