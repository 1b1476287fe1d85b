import { expect, test } from "vitest";
import { byRecency, loadRecent, pushRecent, remapRecent } from "../../src/workspace/recent";

test("the list keeps the last 50 and reopening moves a note to the front", () => {
  let l: string[] = [];
  for (let i = 0; i < 51; i++) l = pushRecent(l, `n${i}.md`);
  expect(l).toHaveLength(50);
  expect(l[0]).toBe("n50.md");
  expect(l).not.toContain("n0.md");
  l = pushRecent(l, "n1.md");
  expect(l[0]).toBe("n1.md");
  expect(l.filter((p) => p === "n1.md")).toHaveLength(1);
});

test("renaming onto a listed path leaves one entry at the earlier position", () => {
  expect(remapRecent(["x.md", "a.md", "y.md", "b.md"], [{ from: "a.md", to: "b.md" }])).toEqual(["x.md", "b.md", "y.md"]);
});

test("stored values that are not a list read as empty; ordering puts unknown items last", () => {
  const st = { getItem: () => "{}" } as unknown as Storage;
  expect(loadRecent(st)).toEqual([]);
  expect(byRecency(["c", "a", "z", "b"], ["b", "a"], (s) => s)).toEqual(["b", "a", "c", "z"]);
});
