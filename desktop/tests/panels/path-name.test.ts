import { describe, expect, it } from "vitest";
import { decodePathName, encodePathName, legacyPathName, pathNames } from "../../src/sync/path-name";
import { parseSnapshot, snapshotPath, snapshotsOf } from "../../src/sync/history";
import { restorePath, trashPath } from "../../src/sync/trash";

describe("path names", () => {
  it.each([
    ["a/b.md", "a__b.md"],
    ["a__b.md", "a_-_-b.md"],
    ["my_note.md", "my_-note.md"],
    ["x/_y_/z", "x___-y_-__z"],
    ["plain.md", "plain.md"],
    ["", ""],
  ])("%s ↔ %s", (path, name) => {
    expect(encodePathName(path)).toBe(name);
    expect(decodePathName(name)).toBe(path);
  });

  it("reads names older versions wrote", () => {
    expect(decodePathName("my_note.md")).toBe("my_note.md");
    expect(decodePathName("a__b_c.md")).toBe("a/b_c.md");
    expect(decodePathName("end_")).toBe("end_");
  });

  it("never gives two paths one name (random paths)", () => {
    const alphabet = ["a", "_", "/", "-", ".", "b"];
    const seen = new Map<string, string>();
    for (let n = 0; n < 4000; n++) {
      let p = "";
      const len = 1 + Math.floor(Math.random() * 7);
      for (let i = 0; i < len; i++) p += alphabet[Math.floor(Math.random() * alphabet.length)];
      const name = encodePathName(p);
      expect(name.includes("/")).toBe(false);
      expect(decodePathName(name)).toBe(p);
      const other = seen.get(name);
      if (other !== undefined) expect(other).toBe(p);
      seen.set(name, p);
    }
  });

  it("reads an old folder only for the note an old reader gave it to", () => {
    expect(pathNames("a/b.md")).toEqual(["a__b.md"]);
    expect(pathNames("my_note.md")).toEqual(["my_-note.md", "my_note.md"]);
    // The old folder "a__b.md" belongs to a/b.md, never to a__b.md.
    expect(pathNames("a__b.md")).toEqual(["a_-_-b.md"]);
    expect(legacyPathName("a/b/c")).toBe("a__b__c");
  });
});

describe("history folders and trash entries keep a__b.md and a/b.md apart", () => {
  const at = Date.UTC(2024, 4, 1, 8, 9, 10, 123);
  it("snapshots", () => {
    const one = snapshotPath("a__b.md", at);
    const two = snapshotPath("a/b.md", at + 1);
    expect(one).not.toBe(two.replace("124", "123"));
    const paths = [one, two];
    expect(snapshotsOf(paths, "a__b.md").map((s) => s.file)).toEqual([one]);
    expect(snapshotsOf(paths, "a/b.md").map((s) => s.file)).toEqual([two]);
    expect(parseSnapshot(one)?.note).toBe("a__b.md");
    expect(parseSnapshot(two)?.note).toBe("a/b.md");
  });

  it("snapshots in folders older versions wrote are still listed", () => {
    const old = ".larko/history/my_note.md/2024-05-01T08-09-10-123.md";
    const fresh = snapshotPath("my_note.md", at + 60_000);
    expect(snapshotsOf([old, fresh], "my_note.md").map((s) => s.file)).toEqual([fresh, old]);
    expect(parseSnapshot(old)?.note).toBe("my_note.md");
  });

  it("trash", () => {
    const now = new Date(Date.UTC(2024, 2, 2, 10, 11, 12, 345));
    expect(trashPath("a/b.md", now)).toBe(".trash/2024-03-02T10-11-12-a__b.md");
    expect(trashPath("a__b.md", now)).toBe(".trash/2024-03-02T10-11-12-a_-_-b.md");
    expect(restorePath(trashPath("a__b.md", now))).toBe("a__b.md");
    expect(restorePath(trashPath("a/b.md", now))).toBe("a/b.md");
    expect(restorePath(trashPath("x/my_note.md", now))).toBe("x/my_note.md");
  });

  it.each([
    // old entries and files the app did not make
    [".trash/2024-03-02T10-11-12-my_note.md", "my_note.md"],
    [".trash/2024-03-02T10-11-12-a__b.md", "a/b.md"],
    [".trash/no stamp.md", "no stamp.md"],
    [".trash/2024-03-02-odd.md", "2024-03-02-odd.md"],
  ])("decodes the trash entry %s", (entry, path) => {
    expect(restorePath(entry)).toBe(path);
  });
});
