// A later (not first) pull through the real server: changes of different
// paths are applied side by side within the window, a path's own changes in
// log order, and a run that stops part-way leaves the cursor where every
// change before it is applied, so the next run finishes the rest.
import { afterAll, beforeAll, expect, test } from "vitest";
import { ApiClient, type TokenPair } from "../../src/sync/api";
import { PathLanes } from "../../src/sync/bounded";
import { APPLY_WINDOW } from "../../src/sync/engine";
import { Device, GatedIO, TestServer, isBlobGet, startedWithAccount, type Account } from "./devices";

/** Slow storage that records how many writes overlap and each path's writes in order. */
class TrackingIO extends GatedIO {
  writing = 0;
  peak = 0;
  writes = new Map<string, string[]>();
  override async write(r: string, p: string, t: string): Promise<void> {
    this.writing++;
    this.peak = Math.max(this.peak, this.writing);
    // The paths of one run finish out of order.
    await new Promise((res) => setTimeout(res, 2 + (p.length % 5) * 3));
    try {
      await super.write(r, p, t);
      if (!this.writes.has(p)) this.writes.set(p, []);
      this.writes.get(p)!.push(t);
    } finally {
      this.writing--;
    }
  }
}

class SlowDevice extends Device {
  override readonly io = new TrackingIO();
}

let server: TestServer;
let account: Account;
let session: TokenPair;

beforeAll(async () => {
  ({ server, account, session } = await startedWithAccount());
}, 180_000);
afterAll(async () => {
  await server?.stop();
});

async function pair(): Promise<{ a: Device; b: SlowDevice }> {
  const admin = new ApiClient(server.url, session, () => undefined, "", { fetch: server.fetch });
  const vault = await admin.createVault("window");
  const a = new Device("A", server, account);
  const b = new SlowDevice("B", server, account);
  await a.signIn(vault.id, session);
  await b.signIn(vault.id, session);
  for (let i = 0; i < 40; i++) await a.write(`n${i}.md`, `note ${i}`);
  await a.write("old-name.md", "renamed note");
  await a.write("gone.md", "deleted later");
  expect((await a.sync()).errors).toEqual([]);
  expect((await b.sync()).errors).toEqual([]);
  return { a, b };
}

test("a later pull applies different paths side by side, each path's changes in order, and ends where the other device is", async () => {
  const { a, b } = await pair();
  // The log B pulls: one path edited in three runs, forty notes edited, a rename, a delete, a new folder.
  for (let k = 1; k <= 3; k++) {
    await a.write("n0.md", `note 0 edit ${k}`);
    expect((await a.sync()).errors).toEqual([]);
  }
  for (let i = 1; i < 40; i++) await a.write(`n${i}.md`, `note ${i} edited`);
  await a.remove("old-name.md");
  await a.write("new-name.md", "renamed note");
  await a.remove("gone.md");
  await a.write("sub/deep/x.md", "in a folder");
  expect((await a.sync()).errors).toEqual([]);

  b.io.writes.clear();
  b.io.peak = 0;
  const r = await b.sync();
  expect(r.errors).toEqual([]);
  expect(b.io.peak, "applies overlap").toBeGreaterThan(1);
  expect(b.io.peak, "within the window").toBeLessThanOrEqual(APPLY_WINDOW);
  expect(b.io.writes.get("n0.md"), "one path's changes in log order").toEqual(["note 0 edit 1", "note 0 edit 2", "note 0 edit 3"]);
  expect(await b.files()).toEqual(await a.files());
  expect(await b.files()).not.toHaveProperty("old-name.md");
  // Nothing is left to pull, and the deleted notes are in B's trash.
  const again = await b.sync();
  expect(again.pulled).toBe(0);
  expect(b.everything()).toContain("deleted later");
}, 180_000);

test.each([
  // Blob by blob (an older server): the 20th download fails, after others were applied.
  ["the 20th of single downloads", false, 19],
  ["a batched download", true, 0],
])("a pull stopped by a failed download (%s) keeps the cursor before it; the next run applies the rest", async (_label, batched, skip) => {
  const { a, b } = await pair();
  for (let i = 0; i < 40; i++) await a.write(`n${i}.md`, `note ${i} second`);
  expect((await a.sync()).errors).toEqual([]);
  const before = b.vault.cursor;
  b.client.batchBlobs = batched;
  // It fails as a dropped connection would: the run stops.
  b.faults.inject("before", isBlobGet, 1, skip);
  const r = await b.sync();
  expect(r.errors.length).toBeGreaterThan(0);
  const files = await b.files();
  const applied = Object.entries(files).filter(([p, t]) => p.startsWith("n") && t.endsWith("second")).length;
  expect(applied).toBeLessThan(40);
  // The cursor passes no change that was not applied.
  const page = await b.client.pullPage(b.vault.id, before, 500);
  for (const c of page.changes ?? []) if (c.seq <= b.vault.cursor) expect(files[c.path], `${c.path} at seq ${c.seq}`).toBe(`note ${c.path.slice(1, -3)} second`);
  // A crash now loses nothing: the persisted record resumes from its cursor.
  await b.crash();
  expect((await b.sync()).errors).toEqual([]);
  expect(await b.files()).toEqual(await a.files());
}, 180_000);

test.each([
  ["the same path", "a.md", "a.md", true],
  ["the same path in another case", "Notes/A.md", "notes/a.md", true],
  ["a file and a path inside it as a folder", "x", "x/y.md", true],
  ["a path inside a folder and the folder as a file", "x/y/z.md", "x", true],
  ["two notes of one folder", "d/a.md", "d/b.md", false],
  ["a name that merely starts like the other", "ab.md", "ab.md.bak/c.md", false],
])("path lanes: %s → in order %s", async (_label, first, second, ordered) => {
  const lanes = new PathLanes(8);
  const log: string[] = [];
  let release!: () => void;
  const held = new Promise<void>((r) => (release = r));
  await lanes.add(first, async () => {
    await held;
    log.push("first");
  });
  await lanes.add(second, async () => {
    log.push("second");
  });
  await new Promise((r) => setTimeout(r, 20));
  release();
  await lanes.drain();
  expect(log).toEqual(ordered ? ["first", "second"] : ["second", "first"]);
});

test("path lanes: at most the limit run at once, and a failure holds back nothing", async () => {
  const lanes = new PathLanes(3);
  let running = 0;
  let peak = 0;
  const done: string[] = [];
  for (let i = 0; i < 20; i++) {
    await lanes.add(i % 4 === 0 ? "same.md" : `p${i}.md`, async () => {
      running++;
      peak = Math.max(peak, running);
      await new Promise((r) => setTimeout(r, 3));
      running--;
      if (i === 4) throw new Error("boom");
      done.push(String(i));
    });
  }
  await lanes.drain();
  expect(peak).toBe(3);
  expect(done.length).toBe(19);
  expect(done.filter((x) => Number(x) % 4 === 0)).toEqual(["0", "8", "12", "16"]);
});
