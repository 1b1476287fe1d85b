// A note of many tables draws as grids only the tables near the screen, in
// Debian's Chromium: scrolling to the end, jumping to the middle and typing
// in a far table's cell find a grid there, and the text stays as written.
import { expect, test } from "vitest";
import { harnessPage } from "./support/lifecycle";
import { scrollEditorTo } from "./support/editor-scroll";

const harness = harnessPage();
const page = () => harness.page;

const TABLES = 300;
const para = (i: number) => `Paragraph ${i}: ` + "some words of an ordinary note, ".repeat(6);
const table = (i: number) => [`| name ${i} | count |`, "| --- | ---: |", `| apple ${i} | ${i} |`, `| pear ${i} | ${i + 1} |`].join("\n");
const doc = Array.from({ length: TABLES }, (_, i) => `${para(i)}\n\n${table(i)}\n`).join("\n");

const text = () => page().evaluate(() => window.__h.view("m")!.state.doc.toString());
const tables = () => page().evaluate(() => window.__h.tables("m"));
const cellOf = (name: string) => page().locator(`[data-editor-id="m"] .cm-live-tbl th`, { hasText: new RegExp(`^${name}$`) });
const scrollTo = (fraction: number) => scrollEditorTo(page(), "m", fraction);

test("a note of many tables draws grids near the screen wherever it goes, and keeps its text", async () => {
  await page().evaluate(([d]) => window.__h.set("m", { doc: d, currentPath: "many.md" }), [doc]);
  await cellOf("name 0").waitFor();
  // Grids near the screen only.
  const t0 = await tables();
  expect(t0.all).toBe(TABLES);
  expect(t0.shown).toBeGreaterThan(0);
  expect(t0.shown).toBeLessThan(TABLES / 2);

  // Scrolled to the end: the last tables are grids.
  await scrollTo(1);
  await cellOf(`name ${TABLES - 1}`).waitFor({ timeout: 90_000 });
  expect((await tables()).shown).toBeLessThan(TABLES / 2);

  // A jump into the middle of a far table: its grid is drawn, and a cell of it takes typing.
  const mid = TABLES >> 1;
  await page().evaluate(([d, m]) => {
    const at = d.indexOf(`| apple ${m} |`) + 3;
    window.__h.requestJump({ offset: at, path: "many.md" });
  }, [doc, mid] as const);
  await cellOf(`name ${mid}`).waitFor({ timeout: 90_000 });
  await page().locator('[data-editor-id="m"] .cm-live-tbl td', { hasText: new RegExp(`^apple ${mid}$`) }).click();
  await page().keyboard.press("End");
  await page().keyboard.type("X");
  const want = doc.replace(`| apple ${mid} |`, `| apple ${mid}X |`);
  await expect.poll(text).toBe(want);

  // Back to the top: the first table is a grid again; nothing else changed.
  await scrollTo(0);
  await cellOf("name 0").waitFor({ timeout: 90_000 });
  expect(await text()).toBe(want);
});
