import { describe, expect, test } from "vitest";
import { computeStates, conflictOriginal, displayOrder, isConflictCopy, summarize } from "../../src/settings/syncStatus";

describe("conflict copies", () => {
  test.each<[string, boolean]>([
    ["a/b.conflict-2024-05-01T10-20-30.md", true],
    ["a/b.CONFLICT-2024-05-01T10-20-30-123.MD", true],
    ["a/b.conflict-2024-05-01T10-20-30.png", false],
    ["a/b.conflict-24-05-01T10.md", false],
    ["conflict.md", false],
  ])("%s", (p, want) => {
    expect(isConflictCopy(p)).toBe(want);
  });
  test("original", () => {
    expect(conflictOriginal("a/b.conflict-2024-05-01T10-20-30.md")).toBe("a/b.md");
  });
});

describe("computeStates", () => {
  const vault = {
    versions: { "same.md": 3, "edited.md": 2, "nobase.md": 1, "emptybase.md": 1, "gone.md": 4, "trashed.md": 5, "pic.png": 2, "x/.keep": 1, "old.png": 7 },
    bases: { "same.md": "hello", "edited.md": "before" },
    assets: { "pic.png": "aa", "x/.keep": "e3b0" },
    tombstones: { "trashed.md": 5, "old.png": 6 },
  };
  const texts = new Map([
    ["same.md", "hello"],
    ["edited.md", "after"],
    ["nobase.md", "text"],
    ["emptybase.md", ""],
    ["fresh.md", "new"],
    ["a.conflict-2024-05-01T10-20-30.md", "same as base"],
  ]);
  const bins = new Map([
    ["pic.png", "bb"],
    ["x/.keep", "e3b0"],
    ["new.bin", "cc"],
  ]);
  const list = computeStates(texts, vault, bins);
  const byPath = Object.fromEntries(list.map((f) => [f.path, [f.state, f.version]]));

  test("each file's state", () => {
    expect(byPath).toEqual({
      "same.md": ["synced", 3],
      "edited.md": ["modified", 2],
      "nobase.md": ["modified", 1],
      "emptybase.md": ["synced", 1],
      "fresh.md": ["new", undefined],
      "a.conflict-2024-05-01T10-20-30.md": ["conflict", undefined],
      "pic.png": ["modified", 2],
      "x/.keep": ["synced", 1],
      "new.bin": ["new", undefined],
      "gone.md": ["deleted", 4],
      // a tombstone at the known version: the deletion already went up
      // "trashed.md" is absent; a tombstone of another version does not count:
      "old.png": ["deleted", 7],
    });
  });

  test("summary and display order", () => {
    expect(summarize(list)).toEqual({ synced: 3, pending: 7, conflict: 1, total: 11 });
    expect(displayOrder(list).map((f) => f.state)).toEqual([
      "conflict",
      "new",
      "new",
      "modified",
      "modified",
      "modified",
      "deleted",
      "deleted",
      "synced",
      "synced",
      "synced",
    ]);
  });

  test("a vault with no sync state lists everything as new", () => {
    expect(computeStates(new Map([["a.md", ""]]), { versions: {}, bases: {} }, new Map()).map((f) => f.state)).toEqual(["new"]);
  });
});
