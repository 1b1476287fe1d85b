// Backlinks follow the content index in work that does not grow with the
// vault: a save reads its one note again, and a wide change (the first build
// of a large vault) reads a bounded number of notes per slice. Counted reads,
// never clocks.
import { describe, expect, test } from "vitest";
import { BACKLINK_STEP, BacklinkFollower, BacklinkIndex } from "../../src/panels/links";
import { CACHE_PATH, ContentIndex, serializeCache } from "../../src/sync/content-index";
import { MemoryVaultIO } from "../../src/sync/memory-io";

const ROOT = "opfs://v";
const N = 3000;

async function vault() {
  const io = new MemoryVaultIO();
  // Every note links to the one before it; every tenth also to "hub".
  for (let i = 0; i < N; i++) io.seed(ROOT, `d${i % 7}/n${i}.md`, `# n${i}\n[[n${Math.max(0, i - 1)}]]${i % 10 === 0 ? " [[hub]]" : ""}`);
  const ci = new ContentIndex(60_000);
  await ci.update(io, ROOT, await io.listMeta(ROOT));
  return { io, ci };
}

/** Slices the test hands out one at a time. */
function slices() {
  const waiting: (() => void)[] = [];
  return {
    slice: () => new Promise<void>((r) => waiting.push(r)),
    async give() {
      const r = waiting.shift();
      if (!r) return false;
      r();
      for (let i = 0; i < 3; i++) await new Promise((t) => setTimeout(t, 0));
      return true;
    },
  };
}

describe("backlinks of a large vault", () => {
  test("the first build reads a bounded number of notes per slice and ends as a build in one go", async () => {
    const { ci } = await vault();
    const s = slices();
    const f = new BacklinkFollower(ci, s.slice);
    let told = 0;
    f.subscribe(() => told++);
    f.follow();
    expect(f.idx.reads).toBeLessThanOrEqual(BACKLINK_STEP);
    expect(f.building).toBe(true);
    let before = f.idx.reads;
    let rounds = 0;
    while (await s.give()) {
      expect(f.idx.reads - before).toBeLessThanOrEqual(BACKLINK_STEP);
      before = f.idx.reads;
      rounds++;
    }
    expect(f.building).toBe(false);
    expect(rounds).toBeGreaterThan(N / BACKLINK_STEP - 2);
    expect(f.idx.reads).toBe(N);
    expect(told).toBe(1);
    const whole = new BacklinkIndex();
    whole.update(ci.docs);
    for (const p of ["d0/hub.md", "d3/n10.md", "d1/n2999.md"]) expect(f.backlinks(p)).toEqual(whole.backlinks(p));
    expect(f.backlinks("hub.md")).toHaveLength(N / 10);
  });

  test("a save reads its one note again; a save during the build is not undone by the rest of it", async () => {
    const { ci } = await vault();
    const s = slices();
    const f = new BacklinkFollower(ci, s.slice);
    f.follow();
    await s.give();
    // Typed into the last note, which the build has not reached yet.
    ci.touch("d3/n2999.md", "no links now");
    ci.touch("d0/n0.md", "[[hub]]");
    f.follow();
    while (await s.give());
    expect(f.backlinks("hub.md")).toHaveLength(N / 10);
    expect(f.backlinks("n2998.md")).toEqual([]);

    const reads = f.idx.reads;
    for (let k = 0; k < 5; k++) {
      ci.touch("d1/n1.md", `[[hub]] typed ${k}`);
      f.follow();
    }
    expect(f.idx.reads - reads).toBe(5);
    expect(f.building).toBe(false);
    expect(f.backlinks("d0/n0.md")).toEqual([]);
    expect(f.backlinks("hub.md")).toHaveLength(N / 10 + 1);
  });
});

describe("a warm start", () => {
  // The cache is told as it loads, so the readers build from it before the
  // first listing; that listing then tells them only what it changed.
  test.each([
    { name: "nothing changed", change: async (_io: MemoryVaultIO) => {}, told: [] as string[], reads: 0 },
    { name: "a note changed elsewhere", change: async (io: MemoryVaultIO) => io.write(ROOT, "d5/n5.md", "[[hub]]"), told: ["d5/n5.md"], reads: 1 },
    { name: "a note deleted elsewhere", change: async (io: MemoryVaultIO) => io.remove(ROOT, "d6/n6.md"), told: ["d6/n6.md"], reads: 1 },
  ])("$name: the first listing tells readers only that", async ({ change, told, reads }) => {
    const { io, ci: first } = await vault();
    await io.write(ROOT, CACHE_PATH, serializeCache(first.docs.map((d) => first.entryOf(d.path)!)));
    await first.close();
    await change(io);

    const ci = new ContentIndex(60_000);
    let tells = 0;
    ci.subscribe(() => tells++);
    await ci.prepare(io, ROOT);
    await expect.poll(() => tells, { timeout: 30_000 }).toBe(1);
    expect(ci.ready).toBe(false);
    expect(ci.docs).toHaveLength(N);
    const bl = new BacklinkFollower(ci, () => Promise.resolve());
    bl.follow();
    await expect.poll(() => bl.building, { timeout: 30_000 }).toBe(false);
    expect(bl.backlinks("hub")).toContain("d0/n0.md");
    const docs = ci.docs;
    const rev = ci.revision;
    const readsBefore = bl.idx.reads;

    await ci.update(io, ROOT, await io.listMeta(ROOT));
    expect(ci.ready).toBe(true);
    expect(ci.changesSince(rev)).toEqual(told);
    if (told.length === 0) expect(ci.docs).toBe(docs);
    bl.follow();
    expect(bl.building).toBe(false);
    expect(bl.idx.reads - readsBefore).toBe(reads);
    // The same backlinks a build from scratch gives.
    const fresh = new BacklinkIndex();
    fresh.update(ci.docs);
    for (const t of ["hub", "n4", "n5", "n6"]) expect(bl.backlinks(t)).toEqual(fresh.backlinks(t));
    // The same listing again tells no one at all.
    const tellsAfter = tells;
    await ci.update(io, ROOT, await io.listMeta(ROOT));
    expect(tells).toBe(tellsAfter);
    await ci.close();
  });
});

describe("the follower against a build from scratch", () => {
  test("following the index reads no note and asks for no list of every note; the slices do", async () => {
    const { ci } = await vault();
    let lists = 0;
    const source = {
      get revision() {
        return ci.revision;
      },
      get docs() {
        lists++;
        return ci.docs;
      },
      changesSince: (rev: number) => ci.changesSince(rev),
      entryOf: (p: string) => ci.entryOf(p),
    };
    const s = slices();
    const f = new BacklinkFollower(source, s.slice);
    expect(f.backlinks("hub.md")).toEqual([]);
    expect(f.idx.reads).toBe(0);
    expect(lists).toBe(0);
    expect(f.building).toBe(true);
    while (await s.give());
    expect(lists).toBe(1);
    expect(f.backlinks("hub.md")).toHaveLength(N / 10);
  });

  // Each edit made through the content index as the interface makes it;
  // the follower's backlinks then equal those of an index built anew.
  const edits: { name: string; edit: (ci: ContentIndex, io: MemoryVaultIO) => Promise<void> | void }[] = [
    { name: "a save adds a link", edit: (ci) => ci.touch("d2/n100.md", "[[hub]] [[n7]]") },
    { name: "a save drops every link", edit: (ci) => ci.touch("d0/n0.md", "plain") },
    { name: "a note renamed by its heading", edit: (ci) => ci.moved("d1/n8.md", "d1/hub2.md", "[[n5]]", 6) },
    { name: "a link target renamed", edit: (ci) => ci.moved("d5/n5.md", "d5/renamed.md", "# renamed\n[[hub]]", 17) },
    {
      name: "a note deleted elsewhere",
      edit: async (ci, io) => {
        await io.remove(ROOT, "d6/n6.md");
        await ci.update(io, ROOT, await io.listMeta(ROOT));
      },
    },
    {
      name: "a note written elsewhere",
      edit: async (ci, io) => {
        await io.write(ROOT, "new/n.md", "[[hub]] [[renamed]] [[n9]]");
        await ci.update(io, ROOT, await io.listMeta(ROOT));
      },
    },
    {
      name: "a wide change (many notes at once)",
      edit: async (ci, io) => {
        for (let i = 0; i < 200; i++) await io.write(ROOT, `d4/n${i * 7 + 4}.md`, `[[n${i}]] [[hub]]`);
        await ci.update(io, ROOT, await io.listMeta(ROOT));
      },
    },
  ];
  test.each(edits)("$name: the followed backlinks equal a fresh build", async ({ edit }) => {
    const { io, ci } = await vault();
    const f = new BacklinkFollower(ci, () => Promise.resolve());
    f.follow();
    await expect.poll(() => f.building, { timeout: 30_000 }).toBe(false);
    await edit(ci, io);
    f.follow();
    await expect.poll(() => f.building, { timeout: 30_000 }).toBe(false);
    const fresh = new BacklinkIndex();
    fresh.update(ci.docs);
    for (const p of ["hub.md", "n5.md", "n7.md", "n9.md", "renamed.md", "n0.md", "n99.md", "n6.md"]) expect(f.backlinks(p), p).toEqual(fresh.backlinks(p));
    await ci.close();
  });
});
