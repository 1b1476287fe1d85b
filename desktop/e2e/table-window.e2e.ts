// Long tables draw only the rows near the screen, in Debian's Chromium:
// typing in the last row after scrolling there, Tab and Enter across the
// edge of the drawn rows, leaving the table at both ends, deleting a row
// through the menu and undoing it, and the Markdown left in the note. Also
// what a user types into a cell or writes as a table by hand.
import { expect, test } from "vitest";
import { harnessPage } from "./support/lifecycle";
import { scrollEditorTo } from "./support/editor-scroll";

const harness = harnessPage();
const page = () => harness.page;

const ROWS = 400;
const rowLine = (i: number) => `| item ${i} | ${i} | **n** ${i % 7} |`;
const tableLines = () => ["| 名称 | 数量 | 备注 |", "| --- | ---: | :-: |", ...Array.from({ length: ROWS }, (_, i) => rowLine(i))];
const longDoc = () => ["Before", ...tableLines(), "After"].join("\n");

const text = () => page().evaluate(() => window.__h.view("w")!.state.doc.toString());
const lineText = (n: number) => page().evaluate((n) => window.__h.view("w")!.state.doc.line(n).text, n);
const cell = (r: number, c: number) => page().locator(`[data-editor-id="w"] .cm-live-tbl [data-r="${r}"][data-c="${c}"]`);
const drawnRows = () => page().locator('[data-editor-id="w"] .cm-live-tbl tbody tr[data-row]').count();
const focusedCell = () =>
  page().evaluate(() => {
    const a = document.activeElement;
    return a?.closest(".cm-live-tbl") ? [Number(a.getAttribute("data-r")), Number(a.getAttribute("data-c"))] : null;
  });
const cursorLine = () =>
  page().evaluate(() => {
    const v = window.__h.view("w")!;
    return v.state.doc.lineAt(v.state.selection.main.head).text;
  });
const scrollTo = (fraction: number) => scrollEditorTo(page(), "w", fraction);

async function open(doc: string, path: string) {
  await page().evaluate(() => window.__h.remove("w"));
  await page().evaluate(([d, p]) => window.__h.set("w", { doc: d, currentPath: p }), [doc, path] as const);
  await cell(0, 0).waitFor();
}

test("a long table draws a window of rows; typing in the last row after scrolling writes that row", async () => {
  await open(longDoc(), "long.md");
  // Far fewer rows drawn than the table has, and placeholders for the rest.
  expect(await drawnRows()).toBeLessThan(ROWS / 2);
  expect(await page().locator('[data-editor-id="w"] .cm-live-tbl .cm-live-tbl-gap').count()).toBeGreaterThan(0);

  await scrollTo(1);
  await cell(ROWS, 0).waitFor({ timeout: 90_000 });
  expect(await drawnRows()).toBeLessThan(ROWS / 2);
  await cell(ROWS, 0).click();
  await page().keyboard.press("End");
  await page().keyboard.type(" last");
  await expect.poll(() => lineText(ROWS + 3)).toBe(`| item ${ROWS - 1} last | ${ROWS - 1} | **n** ${(ROWS - 1) % 7} |`);
  // Downward from the last row leaves to the line after the table.
  await page().keyboard.press("ArrowDown");
  await expect.poll(focusedCell).toBe(null);
  await expect.poll(cursorLine).toBe("After");
  // ArrowUp from there enters the last row again.
  await page().keyboard.press("ArrowUp");
  await expect.poll(focusedCell).toEqual([ROWS, 0]);
  // Every other line is as written.
  const lines = (await text()).split("\n");
  const want = ["Before", ...tableLines(), "After"];
  want[ROWS + 2] = `| item ${ROWS - 1} last | ${ROWS - 1} | **n** ${(ROWS - 1) % 7} |`;
  expect(lines).toEqual(want);
});

test("Tab and Enter cross the edge of the drawn rows; the header leaves the table upward", async () => {
  await open(longDoc(), "edge.md");
  await scrollTo(0);
  const lastDrawn = await page().evaluate(() => {
    const rows = document.querySelectorAll('[data-editor-id="w"] .cm-live-tbl tbody tr[data-row]');
    return Number(rows[rows.length - 1].getAttribute("data-row")) + 1;
  });
  expect(lastDrawn).toBeLessThan(ROWS);
  // Tab from the last cell of the last drawn row goes to the next row, drawn on demand.
  await cell(lastDrawn, 2).click();
  await page().keyboard.press("Tab");
  await expect.poll(focusedCell).toEqual([lastDrawn + 1, 0]);
  // Tab selected that cell's content: what is typed replaces it.
  await page().keyboard.type("x");
  await expect.poll(() => lineText(lastDrawn + 4)).toBe(`| x | ${lastDrawn} | **n** ${lastDrawn % 7} |`);
  // Enter keeps the column, many rows on, well past the first window.
  for (let i = 0; i < 80; i++) await page().keyboard.press("Enter");
  await expect.poll(focusedCell).toEqual([lastDrawn + 81, 0]);
  expect(await cell(lastDrawn + 81, 0).isVisible()).toBe(true);
  // Shift-Tab back across rows, and ArrowUp all the way out of the header.
  await page().keyboard.press("Shift+Tab");
  await expect.poll(focusedCell).toEqual([lastDrawn + 80, 2]);
  for (let i = 0; i < lastDrawn + 80; i++) await page().keyboard.press("ArrowUp");
  await expect.poll(focusedCell).toEqual([0, 2]);
  await page().keyboard.press("ArrowUp");
  await expect.poll(focusedCell).toBe(null);
  await expect.poll(cursorLine).toBe("Before");
  expect((await text()).split("\n").length).toBe(ROWS + 4);
});

test("deleting a row far down through the menu, then undo, leaves the other rows as written", async () => {
  await open(longDoc(), "menu.md");
  await scrollTo(0.75);
  // The drawn rows follow the scroll in the widget's own time: wait for some in view.
  const rowInView = () =>
    page().evaluate(() => {
      const rows = Array.from(document.querySelectorAll<HTMLElement>('[data-editor-id="w"] .cm-live-tbl tbody tr[data-row]'));
      const inView = rows.filter((r) => {
        const b = r.getBoundingClientRect();
        return b.top > 50 && b.bottom < window.innerHeight - 50;
      });
      return inView.length ? Number(inView[Math.floor(inView.length / 2)].getAttribute("data-row")) + 1 : null;
    });
  await expect.poll(rowInView).not.toBe(null);
  const target = (await rowInView())!;
  expect(target).toBeGreaterThan(100);
  await cell(target, 1).click({ button: "right" });
  const item = (label: string) => page().locator(".ctx-item", { has: page().locator(".ctx-label", { hasText: new RegExp(`^${label}$`) }) });
  await item("行").first().hover();
  await item("删除行").first().waitFor();
  await item("删除行").first().click();
  const without = tableLines().filter((_, i) => i !== target + 1);
  // A structural operation writes the whole table anew (the delimiter row normalised).
  without[1] = "| --- | ---: | :---: |";
  await expect.poll(text).toBe(["Before", ...without, "After"].join("\n"));
  // The focus stays on the row that took the deleted row's place.
  await expect.poll(focusedCell).toEqual([target, 1]);
  expect(await cell(target, 0).textContent()).toBe(`item ${target}`);
  await page().keyboard.press("Control+z");
  await expect.poll(text).toBe(longDoc());
});

test("a space typed in a cell stays; a table typed by hand becomes a grid once the cursor leaves it", async () => {
  await open("x\n\n| a | b |\n| - | - |\n| 1 | 2 |\n", "space.md");
  await cell(1, 1).click();
  await page().keyboard.press("End");
  await page().keyboard.type(" hello world 你好 世界 ");
  await expect.poll(() => lineText(5)).toMatch(/^\| 1 \| 2 hello world 你好 世界 +\|$/);
  expect(await cell(1, 1).textContent()).toBe("2 hello world 你好 世界 ");
  await page().keyboard.press("Tab");
  await expect.poll(focusedCell).toEqual([2, 0]);
  await expect.poll(text).toBe("x\n\n| a | b |\n| --- | --- |\n| 1 | 2 hello world 你好 世界 |\n|  |  |\n");

  await page().evaluate(() => window.__h.remove("w"));
  await page().evaluate(() => window.__h.set("w", { doc: "", currentPath: "typed.md" }));
  await page().locator('[data-editor-id="w"] .cm-content').click();
  await page().keyboard.type("| a | b |");
  await page().keyboard.press("Enter");
  await page().keyboard.type("|---|---|");
  await expect.poll(text).toBe("| a | b |\n|---|---|");
  expect(await page().locator('[data-editor-id="w"] .cm-live-tbl').count()).toBe(0);
  await page().keyboard.press("Enter");
  await expect.poll(text).toBe("| a | b |\n|---|---|\n");
  await cell(0, 1).waitFor();
  expect(await cell(0, 1).textContent()).toBe("b");
  // Typing goes on below the table, as text.
  await page().keyboard.type("after");
  await expect.poll(text).toBe("| a | b |\n|---|---|\nafter");
});
