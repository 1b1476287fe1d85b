// The kept picture of a vault folder hands a scan its own map of stamps, not
// a copy: the map must stay exactly as it was handed out, whatever the
// picture learns afterwards, and agree with the picture's listing.
import { expect, test } from "vitest";
import { VaultPicture, type Stamp } from "../../src/sync/vault-picture";

const stamp = (mtime: number, size = 1): Stamp => ({ mtime, size });

/** A picture taken from a walk of `files`, with a `stat` that answers from `disk` and counts its paths. */
function pictured(files: Record<string, number>) {
  const disk = new Map(Object.entries(files).map(([p, t]) => [p, stamp(t)]));
  const pic = new VaultPicture();
  const token = pic.walkStarted();
  pic.walkEnded(
    token,
    [...disk].map(([path, s]) => ({ path, ...s })),
  );
  const asked: string[] = [];
  const stat = async (paths: string[]) => {
    asked.push(...paths);
    return paths.map((p) => disk.get(p) ?? null);
  };
  return { pic, disk, stat, asked };
}

const plain = (m: ReadonlyMap<string, Stamp> | null) => Object.fromEntries([...(m ?? [])].map(([p, s]) => [p, s.mtime]));

test("the same map is handed out while nothing changed, and it agrees with the listing", async () => {
  const { pic, stat, asked } = pictured({ "a.md": 1, "b/c.md": 2, "pic.png": 3 });
  const first = await pic.stampMap(stat);
  expect(plain(first)).toEqual({ "a.md": 1, "b/c.md": 2, "pic.png": 3 });
  expect(await pic.stampMap(stat)).toBe(first);
  const listed = await pic.listing(stat);
  expect(Object.fromEntries(listed!.map((m) => [m.path, m.mtime]))).toEqual(plain(first));
  expect(await pic.stampMap(stat)).toBe(first);
  expect(asked).toEqual([]);
});

test.each<{ name: string; change: (t: ReturnType<typeof pictured>) => void; after: Record<string, number>; stats: string[] }>([
  {
    name: "this app's write that told its stamp",
    change: ({ pic, disk }) => {
      const at = pic.begin("a.md");
      disk.set("a.md", stamp(10));
      pic.end("a.md", at, stamp(10));
    },
    after: { "a.md": 10, "b/c.md": 2, "pic.png": 3 },
    stats: [],
  },
  {
    name: "a write that told no stamp",
    change: ({ pic, disk }) => {
      const at = pic.begin("new.md");
      disk.set("new.md", stamp(11));
      pic.end("new.md", at, null);
    },
    after: { "a.md": 1, "b/c.md": 2, "pic.png": 3, "new.md": 11 },
    stats: ["new.md"],
  },
  {
    name: "another tab's removal",
    change: ({ pic, disk }) => {
      disk.delete("b/c.md");
      pic.touch("b/c.md");
    },
    after: { "a.md": 1, "pic.png": 3 },
    stats: ["b/c.md"],
  },
])("a map handed out stays as it was after $name; the next one shows it", async ({ change, after, stats }) => {
  const t = pictured({ "a.md": 1, "b/c.md": 2, "pic.png": 3 });
  const held = await t.pic.stampMap(t.stat);
  change(t);
  const next = await t.pic.stampMap(t.stat);
  expect(plain(held)).toEqual({ "a.md": 1, "b/c.md": 2, "pic.png": 3 });
  expect(next).not.toBe(held);
  expect(plain(next)).toEqual(after);
  expect(t.asked).toEqual(stats);
  // Nothing since: the same map again, with nothing stamped.
  expect(await t.pic.stampMap(t.stat)).toBe(next);
  expect(t.asked).toEqual(stats);
  const listed = await t.pic.listing(t.stat);
  expect(Object.fromEntries(listed!.map((m) => [m.path, m.mtime]))).toEqual(after);
});

test("a picture changed while not handed out is changed in place; a dropped one answers nothing", async () => {
  const t = pictured({ "a.md": 1 });
  await t.pic.listing(t.stat);
  const at = t.pic.begin("a.md");
  t.pic.end("a.md", at, stamp(5));
  const m = await t.pic.stampMap(t.stat);
  expect(plain(m)).toEqual({ "a.md": 5 });
  t.pic.drop();
  expect(await t.pic.stampMap(t.stat)).toBeNull();
  expect(plain(m)).toEqual({ "a.md": 5 });
});

test("a walk that ends while touched paths are stamped wins: the map handed out is the walk's", async () => {
  const t = pictured({ "a.md": 1, "b.md": 2 });
  t.pic.touch("a.md");
  let release!: () => void;
  const gate = new Promise<void>((r) => (release = r));
  const slowStat = async (paths: string[]) => {
    await gate;
    return t.stat(paths);
  };
  const asked = t.pic.stampMap(slowStat);
  // A walk begun after the touch lands first, with a newer listing.
  const token = t.pic.walkStarted();
  t.pic.walkEnded(token, [
    { path: "a.md", mtime: 7, size: 1 },
    { path: "c.md", mtime: 8, size: 1 },
  ]);
  release();
  expect(plain(await asked)).toEqual({ "a.md": 7, "c.md": 8 });
});
