// @vitest-environment jsdom
import { expect, test } from "vitest";
import { renderInline } from "../src/editor/render";

import { isPlainCell } from "../src/editor/table/widget";

test("plain cells render as their own text", () => {
  expect(["**b**", "a|b", "<i>", "[[x]]", "see www.x.org", "a@b.c", "`c`"].filter(isPlainCell)).toEqual([]);
  const alphabet = ["a", "Z", "0", " ", ".", ",", "-", "+", "中", "文", "?", "%", "/", ";", "9", "é", "\t"];
  let seed = 9;
  const rnd = (n: number) => ((seed = (seed * 1103515245 + 12345) >>> 0) % n);
  for (let i = 0; i < 400; i++) {
    let s = "";
    for (let k = 1 + rnd(12); k > 0; k--) s += alphabet[rnd(alphabet.length)];
    s = s.trim();
    if (!s) continue;
    // The grid draws plain cells without the Markdown pipeline.
    expect(isPlainCell(s)).toBe(true);
    expect(renderInline(s)).toBe(s);
  }
});
