// A walk of the vault's folders that read them before the interface made,
// wrote or renamed a note, and lands after it, must not take the note out of
// the listing: the tabs are pruned against that listing, so the note just
// made would lose its tab (and look gone) until the next walk.
import { describe, expect, test } from "vitest";
import { FileList } from "../../src/sync/file-list";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import type { FileMeta, VaultIO } from "../../src/sync/vault-io";
import { pruneTabs } from "../../src/workspace/tabs";
import { MemoryStorage } from "./support";

const ROOT = "opfs://v";

/** Storage whose walks read the folders at once and answer only when let go. */
function slowWalks(stampsOpenEachFile: boolean) {
  const io = new MemoryVaultIO();
  for (let i = 0; i < 20; i++) io.seed(ROOT, `d/n${i}.md`, `note ${i}`, 1000 + i);
  const held: (() => void)[] = [];
  const late = <T,>(v: T) => new Promise<T>((r) => held.push(() => r(v)));
  const page = Object.assign(Object.create(io) as MemoryVaultIO, {
    stampsOpenEachFile,
    list: async (root: string) => late(await io.list(root)),
    listMeta: async (root: string): Promise<FileMeta[]> => late(await io.listMeta(root)),
  }) as VaultIO;
  return {
    io,
    page,
    walksRead: () => held.length,
    async letGo() {
      while (held.length) held.shift()!();
      await new Promise((r) => setTimeout(r, 0));
    },
  };
}

async function until(cond: () => boolean, what: string) {
  for (let i = 0; i < 2000 && !cond(); i++) await new Promise((r) => setTimeout(r, 0));
  if (!cond()) throw new Error("never: " + what);
}

/** A file list over `s` whose first walk has landed. */
async function listedOnce(s: ReturnType<typeof slowWalks>): Promise<FileList> {
  const fl = new FileList(s.page, ROOT, new MemoryStorage(), undefined, 0, async () => undefined, async () => undefined);
  await walkedThrough(s, fl);
  return fl;
}

/** A refresh of `fl`, its walks let go until it has landed. */
async function walkedThrough(s: ReturnType<typeof slowWalks>, fl: FileList) {
  let landed = false;
  void fl.refresh().then(() => (landed = true));
  await until(() => {
    void s.letGo();
    return landed;
  }, "a walk landed");
}

type Change = { name: string; act: (fl: FileList, io: MemoryVaultIO) => Promise<void>; listed: string[]; gone: string[] };
const changes: Change[] = [
  {
    name: "a note made",
    act: async (fl, io) => {
      fl.creating("untitled 1.md");
      await io.write(ROOT, "untitled 1.md", "");
    },
    listed: ["untitled 1.md"],
    gone: [],
  },
  {
    name: "notes a pull wrote",
    act: async (fl, io) => {
      await io.write(ROOT, "pulled/a.md", "a");
      await io.write(ROOT, "pulled/b.md", "b");
      fl.notesWritten([
        { path: "pulled/a.md", size: 1 },
        { path: "pulled/b.md", size: 1, mtime: 5000 },
      ]);
    },
    listed: ["pulled/a.md", "pulled/b.md"],
    gone: [],
  },
  {
    name: "a note renamed",
    act: async (fl, io) => {
      await io.write(ROOT, "d/renamed.md", await io.read(ROOT, "d/n3.md"));
      await io.remove(ROOT, "d/n3.md");
      expect(fl.moved("d/n3.md", "d/renamed.md", 6)).toBe(true);
    },
    listed: ["d/renamed.md"],
    gone: ["d/n3.md"],
  },
  {
    name: "notes a folder move took elsewhere",
    act: async (fl, io) => {
      for (const i of [4, 5]) {
        await io.write(ROOT, `e/n${i}.md`, await io.read(ROOT, `d/n${i}.md`));
        await io.remove(ROOT, `d/n${i}.md`);
      }
      fl.movedBy([
        { from: "d/n4.md", to: "e/n4.md" },
        { from: "d/n5.md", to: "e/n5.md" },
      ]);
    },
    listed: ["e/n4.md", "e/n5.md"],
    gone: ["d/n4.md", "d/n5.md"],
  },
];

describe.each([
  ["stamps from the listing", false],
  ["paths first, stamps behind (private storage)", true],
])("a walk that read the folders before the change lands after it: %s", (_, eachFile) => {
  test.each(changes)("$name stays as the interface left it, and no tab of it is pruned", async ({ act, listed, gone }) => {
    const s = slowWalks(eachFile);
    // The vault shown once, so `moved` has a listing to patch.
    const fl = await listedOnce(s);
    expect(fl.loaded).toBe(true);

    // The start's walk: it has read the folders but not answered yet.
    const walk = fl.refresh();
    await until(() => s.walksRead() > 0, "the walk read the folders");
    await act(fl, s.io);
    while (s.walksRead() > 0) await s.letGo();
    await walk;

    for (const p of listed) expect(fl.shows(p)).toBe(true);
    for (const p of gone) expect(fl.shows(p)).toBe(false);
    const tabs = pruneTabs({ tabs: [...listed, "d/n1.md"], active: listed[0] }, (p) => fl.shows(p));
    expect(tabs.tabs).toEqual([...listed, "d/n1.md"]);

    // A walk begun after the change needs nothing remembered: it reads the truth.
    await s.io.remove(ROOT, listed[0]);
    await walkedThrough(s, fl);
    expect(fl.shows(listed[0])).toBe(false);
  });
});

test("a note made after the checked listing was taken is kept by the prune before any walk saw it", async () => {
  const s = slowWalks(true);
  const fl = await listedOnce(s);
  // The tab is placed (and pruned against this listing) before the row is.
  fl.creating("untitled 1.md");
  await s.io.write(ROOT, "untitled 1.md", "");
  expect(fl.files).not.toContain("untitled 1.md");
  const tabs = pruneTabs({ tabs: ["d/n1.md", "untitled 1.md"], active: "untitled 1.md" }, (p) => fl.shows(p));
  expect(tabs).toEqual({ tabs: ["d/n1.md", "untitled 1.md"], active: "untitled 1.md" });
  // A path nobody made is still pruned.
  expect(fl.shows("untitled 2.md")).toBe(false);
});
