// Building and sorting the tree, labels and badges, pins after moves and
// deletions, drop acceptance and the short vault labels.
import { expect, test } from "vitest";
import {
  acceptsDrop,
  buildTree,
  dropPinsUnder,
  extBadge,
  flatRows,
  flattenTree,
  loadPathSet,
  rowKey,
  remapPins,
  renamedInTree,
  treeLabel,
  vaultDisplayName,
  vaultLocation,
  type TreeNode,
} from "../../src/views/fileTree";
import { planMove, checkFolderRename } from "../../src/sync/trash";

const names = (ns: TreeNode[]): string[] => ns.map((n) => (n.type === "dir" ? n.name + "/" : n.name));

test("folders come first, then files by name; empty folders appear without children", () => {
  const t = buildTree(["b.md", "a.md", "z/x.md", "c/d/e.md"], ["empty", "c/d"]);
  expect(names(t)).toEqual(["c/", "empty/", "z/", "a.md", "b.md"]);
  expect(t[1].children).toEqual([]);
  expect(names(t[0].children)).toEqual(["d/"]);
  expect(names(t[0].children[0].children)).toEqual(["e.md"]);
  expect(buildTree([], [])).toEqual([]);
});

test("pins lead their siblings: a pinned file above folders, a pinned folder above all", () => {
  const files = ["a.md", "b.md", "d1/x.md", "d2/y.md"];
  expect(names(buildTree(files, [], { pinned: new Set(["b.md"]) }))).toEqual(["b.md", "d1/", "d2/", "a.md"]);
  expect(names(buildTree(files, [], { pinned: new Set(["d2"]) }))).toEqual(["d2/", "d1/", "a.md", "b.md"]);
});

test("mtime mode orders files newest first, unknown times last, folders stay by name", () => {
  const m: Record<string, number> = { "old.md": 10, "new.md": 30, "mid.md": 20 };
  const t = buildTree(["a.md", "old.md", "new.md", "mid.md", "z/q.md", "b/q.md"], [], { sort: "mtime", mtimeOf: (p) => m[p] });
  expect(names(t)).toEqual(["b/", "z/", "new.md", "mid.md", "old.md", "a.md"]);
});

test("Chinese names sort by their reading", () => {
  expect(names(buildTree(["中文.md", "阿.md", "波.md"], []))).toEqual(["阿.md", "波.md", "中文.md"]);
});

test.each([
  ["note.md", "note", null],
  ["Note.MARKDOWN", "Note", null],
  ["photo.jpeg", "photo", "JPEG"],
  ["archive.backup", "archive", null],
  [".gitignore", ".gitignore", null],
  ["a.tar.gz", "a.tar", "GZ"],
  ["README", "README", null],
])("label and badge of %s", (name, label, badge) => {
  expect(treeLabel(name)).toBe(label);
  expect(extBadge(name)).toBe(badge);
});

test("a pinned folder follows its own move or rename, not a single file leaving it", () => {
  const before = ["proj/a.md", "proj/b.md", "other/c.md", "top.md"];
  const pins = new Set(["proj", "top.md"]);
  // one file leaves the pinned folder: the pin stays on the folder
  const fileOut = planMove("proj/a.md", "other", before, false)!;
  expect(remapPins(pins, fileOut, before)).toEqual(new Set(["proj", "top.md"]));
  // the folder itself moves
  const folderMove = planMove("proj", "other", before, true)!;
  expect(remapPins(pins, folderMove, before)).toEqual(new Set(["other/proj", "top.md"]));
  // the folder is renamed
  const r = checkFolderRename("proj", "work", before);
  if (!r.ok) throw new Error("rename refused");
  expect(remapPins(pins, r.ops, before)).toEqual(new Set(["work", "top.md"]));
  // a pinned file follows its move; an empty move list changes nothing
  expect(remapPins(pins, [{ from: "top.md", to: "other/top.md" }], before)).toEqual(new Set(["proj", "other/top.md"]));
  expect(remapPins(pins, [], before)).toEqual(pins);
});

test("deleting drops the pins of the path and everything inside it", () => {
  const pins = new Set(["a", "a/b.md", "ab.md", "c.md"]);
  expect(dropPinsUnder(pins, "a")).toEqual(new Set(["ab.md", "c.md"]));
  expect(dropPinsUnder(pins, "zzz")).toBeNull();
});

test("stored sets: a missing or unreadable value is empty", () => {
  const st = new Map<string, string>();
  const storage = { getItem: (k: string) => st.get(k) ?? null } as Storage;
  expect(loadPathSet("k", storage).size).toBe(0);
  st.set("k", "{not json");
  expect(loadPathSet("k", storage).size).toBe(0);
  st.set("k", JSON.stringify(["a", 3, "b"]));
  expect(loadPathSet("k", storage)).toEqual(new Set(["a", "b"]));
});

test.each([
  [{ path: "a.md", isDir: false }, "", false],
  [{ path: "a.md", isDir: false }, "f", true],
  [{ path: "f/a.md", isDir: false }, "f", false],
  [{ path: "f/a.md", isDir: false }, "", true],
  [{ path: "f", isDir: true }, "f", false],
  [{ path: "f", isDir: true }, "f/sub", false],
  [{ path: "f", isDir: true }, "fg", true],
])("drop of %o on %j accepted: %s", (dragged, target, ok) => {
  expect(acceptsDrop(dragged, target)).toBe(ok);
});

test("vault labels", () => {
  const tree = "content://com.android.externalstorage.documents/tree/primary%3ANotes%2FWork";
  expect(vaultDisplayName({ name: "v", localPath: tree })).toBe("Work");
  expect(vaultLocation({ name: "v", localPath: tree })).toBe("Notes/Work");
  expect(vaultLocation({ name: "v", localPath: "content://x/tree/1234-ABCD%3ABooks" })).toBe("1234-ABCD/Books");
  expect(vaultDisplayName({ name: "Local", localPath: "opfs://local" })).toBe("Local");
  expect(vaultLocation({ name: "Local", localPath: "opfs://local" })).toBe("应用内部存储");
  expect(vaultDisplayName({ name: "x", localPath: "C:\\Users\\me\\Notes\\" })).toBe("Notes");
});

test("a rename patched into the tree gives the tree built afresh, sharing every folder off its way", () => {
  const files = [...Array.from({ length: 40 }, (_, i) => `d${i % 3}/sub/笔记 ${i}.md`), "top.md", "b.md", "d1/x.pdf"].sort(new Intl.Collator("zh-Hans-CN").compare);
  const cases: [string, string, string, ReadonlySet<string>][] = [
    ["to the end of its folder", "d1/sub/笔记 1.md", "d1/sub/zz.md", new Set()],
    ["to the front", "d2/sub/笔记 5.md", "d2/sub/Aa.md", new Set()],
    ["at the top level", "top.md", "a top.md", new Set()],
    ["past a pinned row", "d0/sub/笔记 3.md", "d0/sub/A.md", new Set(["d0/sub/笔记 9.md"])],
    ["a pinned row", "d0/sub/笔记 9.md", "d0/sub/Z.md", new Set(["d0/sub/Z.md"])],
  ];
  for (const [what, from, to, pinned] of cases) {
    const opts = { pinned, presorted: false };
    const before = buildTree(files, ["empty"], opts);
    const after = files.filter((p) => p !== from).concat(to);
    const patched = renamedInTree(before, from, to, opts);
    expect(patched, what).toEqual(buildTree(after, ["empty"], opts));
    const off = before.find((n) => n.path === (from.startsWith("d0/") ? "d2" : "d0"));
    expect(patched!.find((n) => n.path === off!.path), what).toBe(off);
  }
  const tree = buildTree(files, [], {});
  // Not renames within a folder the tree holds: built afresh instead.
  expect(renamedInTree(tree, "top.md", "d0/top.md")).toBeNull();
  expect(renamedInTree(tree, "gone/a.md", "gone/b.md")).toBeNull();
  expect(renamedInTree(tree, "top.md", "b.md")).toBeNull();
});

test("the rows drawn after a rename by title are the rows of the renamed tree, patched where they can be", () => {
  const files = ["a.md", "m.md", "z.md", "d0/b.md", "d0/k.md", "d0/y.md", "d0/sub/q.md", "d0/sub/r.md", "d1/x.md", "d1/deep/er/t.md", "d1/deep/er/u.md"];
  const cases: { what: string; from: string; to: string; collapsed?: string[]; pinned?: string[]; patched: boolean }[] = [
    { what: "forward within a folder", from: "d0/b.md", to: "d0/x.md", patched: true },
    { what: "backward within a folder", from: "d0/y.md", to: "d0/c.md", patched: true },
    { what: "to the first file after subfolders", from: "d0/k.md", to: "d0/a.md", patched: true },
    { what: "at the top level", from: "z.md", to: "b.md", patched: true },
    { what: "deep in open folders", from: "d1/deep/er/u.md", to: "d1/deep/er/s.md", patched: true },
    { what: "in place", from: "m.md", to: "n.md", patched: true },
    { what: "pinned siblings ahead", from: "d0/y.md", to: "d0/c.md", pinned: ["d0/k.md"], patched: true },
    { what: "inside a closed folder", from: "d0/sub/q.md", to: "d0/sub/s.md", collapsed: ["d0/sub"], patched: false },
    { what: "past a subfolder (a pinned file loses its pin by the new name)", from: "d0/b.md", to: "d0/x.md", pinned: ["d0/b.md"], patched: false },
  ];
  for (const c of cases) {
    const opts = { pinned: new Set(c.pinned ?? []) };
    const collapsed = new Set(c.collapsed ?? []);
    const before = buildTree(files, [], opts);
    const last = { nodes: before, collapsed, flat: flatRows(before, collapsed, null) };
    const after = renamedInTree(before, c.from, c.to, opts);
    expect(after, c.what).not.toBeNull();
    const made = flatRows(after!, collapsed, last);
    const walked = flattenTree(after!, collapsed);
    expect(made.rows, c.what).toEqual(walked);
    // The rows hold the new tree's own nodes (folders on the way are new objects).
    made.rows.forEach((r, i) => expect(r.node, c.what).toBe(walked[i].node));
    expect(made.index, c.what).toEqual(new Map(walked.map((r, i) => [rowKey(r.node), i])));
    // Patched: the rows away from the rename are the same row objects.
    const kept = new Set(last.flat.rows);
    expect(made.rows.some((r) => kept.has(r)), c.what).toBe(c.patched);
  }
  // Another tree, or other folders closed: walked afresh.
  const t = buildTree(files, []);
  const last = { nodes: t, collapsed: new Set<string>(), flat: flatRows(t, new Set(), null) };
  const renamed = renamedInTree(t, "a.md", "c.md")!;
  expect(flatRows(renamed, new Set(["d0"]), last).rows).toEqual(flattenTree(renamed, new Set(["d0"])));
});
