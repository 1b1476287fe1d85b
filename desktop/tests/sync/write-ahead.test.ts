// A long download stores its notes' bases as it applies them, ahead of the
// record saved at its end. A run killed part way must leave stored state from
// which the next run ends exactly where one whole run would have.
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { ApiClient } from "../../src/sync/api";
import { MemoryBaseStore, SplitStateStore } from "../../src/sync/base-store";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import { AppStateStore, type VaultState } from "../../src/sync/state";
import { SyncEngine } from "../../src/sync/sync-engine";
import { emptyReport } from "../../src/sync/engine";
import { SyncScheduler, WRITE_AHEAD_AFTER_MS, WRITE_AHEAD_EVERY } from "../../src/sync/sync-hook";
import { MemoryStorage } from "./support";
import { ModelServer } from "./model-server";

const NOTES = WRITE_AHEAD_EVERY * 2 + 137;
const ROOT = "mem://device";

/** A vault folder whose writes stop for good after `limit` of them, as a killed page's would. */
class StoppingIO extends MemoryVaultIO {
  writes = 0;
  held = 0;
  constructor(private readonly limit = Infinity) {
    super();
  }
  private async gate() {
    if (++this.writes > this.limit) {
      this.held++;
      await new Promise<never>(() => undefined);
    }
  }
  override async write(root: string, path: string, text: string) {
    await this.gate();
    return super.write(root, path, text);
  }
  override async writeBinary(root: string, path: string, bytes: Uint8Array) {
    await this.gate();
    return super.writeBinary(root, path, bytes);
  }
  /** The files as they are on disk, in a folder that writes on (a new start of the program). */
  restarted(): MemoryVaultIO {
    const next = new MemoryVaultIO();
    for (const [root, files] of this.roots) next.roots.set(root, new Map(files));
    return next;
  }
}

let model: ModelServer;
let tokens: { access: string; refresh: string };
let vaultId: number;

async function waitFor(what: string, ok: () => boolean, ms = 60_000) {
  const end = Date.now() + ms;
  while (!ok()) {
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 5));
  }
}

beforeEach(async () => {
  model = new ModelServer();
  tokens = await model.signedIn();
  const a = new ApiClient(model.url, tokens, () => undefined, "a", { fetch: model.fetch });
  vaultId = (await a.createVault("v")).id;
  // Device A's vault: many notes and an attachment, pushed in one run.
  const io = new MemoryVaultIO();
  for (let i = 0; i < NOTES; i++) io.seed("mem://a", `n/${String(i).padStart(5, "0")}.md`, `# note ${i}\n\nbody ${i}\n`);
  io.seed("mem://a", "pic.png", new Uint8Array([1, 2, 3, 4]));
  const va: VaultState = { id: vaultId, name: "v", cursor: 0, versions: {}, bases: {}, localPath: "mem://a" };
  const r = await new SyncEngine().runSync({ client: a, vault: va, io, deviceId: "a", root: "mem://a", mode: "full" });
  expect(r.errors).toEqual([]);
});

/** A device as the page has it: the scheduler, the engine, and the record with its bases in a base store. */
function device(storage: MemoryStorage, bases: MemoryBaseStore, io: MemoryVaultIO, vault: VaultState, id: string) {
  const store = new SplitStateStore(new AppStateStore(storage), bases);
  const client = new ApiClient(model.url, tokens, () => undefined, id, { fetch: model.fetch });
  const engine = new SyncEngine();
  const persist = (v: VaultState) => store.save({ vaults: { [String(v.id)]: v } });
  const scheduler = new SyncScheduler({
    run: (req) => engine.runSync(req),
    client: () => client,
    vault: () => vault,
    io: () => io,
    deviceId: () => id,
    refresh: () => undefined,
    persist,
    writeAhead: (v) => store.writeAhead(v),
    afterPull: () => undefined,
    errText: (e) => String(e),
    onUnlinked: async () => false,
    onAuthExpired: () => undefined,
    isOnline: () => true,
  });
  return { store, scheduler, persist };
}

/** What a run leaves: the files and the stored record with its bases, as a new start reads them. */
async function outcome(storage: MemoryStorage, bases: MemoryBaseStore, io: MemoryVaultIO) {
  const st = await new SplitStateStore(new AppStateStore(storage), bases).load();
  const v = st.vaults[String(vaultId)];
  const files: Record<string, string> = {};
  // The app's own caches (stamps of when files were written) aside.
  for (const p of (await io.list(ROOT)).filter((p) => !p.startsWith(".")).sort()) files[p] = new TextDecoder().decode(await io.readBinary(ROOT, p));
  return { files, cursor: v.cursor, versions: v.versions, bases: v.bases, assets: v.assets, tombstones: v.tombstones ?? {}, stored: await bases.all(vaultId) };
}

const fresh = (): VaultState => ({ id: vaultId, name: "v", cursor: 0, versions: {}, bases: {}, localPath: ROOT });

test.each([
  ["download", false],
  ["upload", true],
])("the end of a long %s writes only the bases not written ahead", async (_what, upload) => {
  const storage = new MemoryStorage();
  const bases = new MemoryBaseStore();
  const io = new MemoryVaultIO();
  const vault = fresh();
  if (upload) {
    // A vault of its own on the server, filled from this device's folder.
    const c = new ApiClient(model.url, tokens, () => undefined, "b", { fetch: model.fetch });
    vault.id = (await c.createVault("up")).id;
    for (let i = 0; i < NOTES; i++) io.seed(ROOT, `u/${i}.md`, `up ${i}`);
  }
  const d = device(storage, bases, io, vault, "b");
  await d.persist(vault);
  const ahead: number[] = [];
  const apply = bases.apply.bind(bases);
  bases.apply = async (id, puts, removes) => {
    ahead.push(puts.length);
    return apply(id, puts, removes);
  };
  await d.scheduler.sync();
  expect(d.scheduler.lastReport?.errors).toEqual([]);
  expect(Object.keys(vault.bases)).toHaveLength(NOTES);
  // Every note's base written once: what went ahead is not written again at
  // the end. How many go ahead follows the machine's pace (a write ahead in
  // flight lets the next progress pass; an upload's bases come as the server
  // takes them), so that is for the first-sync benches; that bases do go
  // ahead is the next test's.
  expect(bases.writes).toBe(NOTES);
  expect(ahead.reduce((a, b) => a + b, 0)).toBe(NOTES);
});

test.each([
  ["nothing changes before the next start", false],
  ["a note written before the stop is deleted before the next start", true],
])("a download stopped part way, then run again, ends as one whole run: %s", async (_what, deleteOne) => {
  // The whole run, on a device of its own.
  const refStorage = new MemoryStorage();
  const refBases = new MemoryBaseStore();
  const refIo = new MemoryVaultIO();
  const refVault = fresh();
  const ref = device(refStorage, refBases, refIo, refVault, "c");
  await ref.persist(refVault);
  await ref.scheduler.sync();
  expect(ref.scheduler.lastReport?.errors).toEqual([]);
  const whole = await outcome(refStorage, refBases, refIo);
  const seqAfterWhole = (await new ApiClient(model.url, tokens, () => undefined, "x", { fetch: model.fetch }).pullPage(vaultId, 0, 1)).next_cursor;

  // Device B stops for good once most notes are written, with bases of some written ahead.
  const storage = new MemoryStorage();
  const bases = new MemoryBaseStore();
  const io = new StoppingIO(NOTES - 100);
  const killed = fresh();
  const b = device(storage, bases, io, killed, "b");
  await b.persist(killed);
  void b.scheduler.sync();
  await waitFor("the writes to stop", () => io.held > 0);
  await waitFor("bases written ahead", () => bases.size >= WRITE_AHEAD_EVERY);
  // Let whatever write ahead was asked land, as a page may have before it was killed.
  await new Promise((r) => setTimeout(r, 50));
  expect(bases.size).toBeLessThan(NOTES);

  // The next start: what is stored, and the files on disk.
  const disk = io.restarted();
  const written = Object.keys(await bases.all(vaultId)).sort();
  if (deleteOne) await disk.remove(ROOT, written[0]);
  const loaded = (await new SplitStateStore(new AppStateStore(storage), bases).load()).vaults[String(vaultId)];
  // The record that was stored names no note yet: the bases ahead of it are not taken.
  expect(loaded.versions).toEqual({});
  expect(loaded.bases).toEqual({});
  const again = device(storage, bases, disk, loaded, "b");
  await again.scheduler.sync();
  expect(again.scheduler.lastReport?.errors).toEqual([]);

  const got = await outcome(storage, bases, disk);
  expect(got).toEqual(whole);
  // Nothing was sent: the server's log is as the whole run left it.
  const seq = (await new ApiClient(model.url, tokens, () => undefined, "x", { fetch: model.fetch }).pullPage(vaultId, 0, 1)).next_cursor;
  expect(seq).toBe(seqAfterWhole);
});

test("bases written ahead of a record that names older versions are taken, and a stray one is removed at the next save", async () => {
  const storage = new MemoryStorage();
  const bases = new MemoryBaseStore();
  const store = new SplitStateStore(new AppStateStore(storage), bases);
  const v: VaultState = { id: 4, name: "v", cursor: 3, versions: { "a.md": 1 }, bases: { "a.md": "A1" }, localPath: ROOT };
  await store.save({ vaults: { "4": v } });
  // A run applies a.md at version 2 and a new b.md, writes their bases ahead, and stops.
  await store.writeAhead({ ...v, versions: { "a.md": 2, "b.md": 1 }, bases: { "a.md": "A2", "b.md": "B" } });
  const next = new SplitStateStore(new AppStateStore(storage), bases);
  const st = await next.load();
  expect(st.vaults["4"].versions).toEqual({ "a.md": 1 });
  expect(st.vaults["4"].bases).toEqual({ "a.md": "A2" });
  await next.save(st);
  expect(await bases.all(4)).toEqual({ "a.md": "A2" });
});

test("a failed write ahead is made good by the save that follows it", async () => {
  const storage = new MemoryStorage();
  const bases = new MemoryBaseStore();
  const store = new SplitStateStore(new AppStateStore(storage), bases);
  const v: VaultState = { id: 5, name: "v", cursor: 1, versions: { "a.md": 1 }, bases: { "a.md": "A" }, localPath: ROOT };
  bases.fail = true;
  await expect(store.writeAhead(v)).rejects.toThrow();
  bases.fail = false;
  await store.save({ vaults: { "5": v } });
  expect(await bases.all(5)).toEqual({ "a.md": "A" });
  // Written ahead once it works, and not again by the save after it.
  v.versions["b.md"] = 1;
  v.bases["b.md"] = "B";
  await store.writeAhead(v);
  const before = bases.writes;
  await store.save({ vaults: { "5": v } });
  expect(bases.writes).toBe(before);
  expect(await bases.all(5)).toEqual({ "a.md": "A", "b.md": "B" });
});

afterEach(() => vi.restoreAllMocks());

test("bases go ahead every batch of files, or a second on with fewer; one write ahead at a time", async () => {
  let now = 1_000_000;
  vi.spyOn(Date, "now").mockImplementation(() => now);
  const asked: number[] = [];
  let landed: () => void = () => undefined;
  const vault = fresh();
  const s = new SyncScheduler({
    run: async (req) => {
      const tell = (done: number) => req.onProgress?.({ phase: "download", done, total: 5_000 });
      const land = async () => {
        landed();
        await new Promise((r) => setTimeout(r, 0));
      };
      tell(10); // too few, too soon
      tell(WRITE_AHEAD_EVERY); // a batch
      tell(WRITE_AHEAD_EVERY * 2 + 1); // one is still out
      await land();
      tell(WRITE_AHEAD_EVERY * 2 + 2); // what waited goes now
      await land();
      tell(WRITE_AHEAD_EVERY * 2 + 5); // too few, too soon
      now += WRITE_AHEAD_AFTER_MS;
      tell(WRITE_AHEAD_EVERY * 2 + 6); // a second on
      await land();
      return emptyReport();
    },
    client: () => new ApiClient(model.url, tokens, () => undefined, "b", { fetch: model.fetch }),
    vault: () => vault,
    io: () => new MemoryVaultIO(),
    deviceId: () => "b",
    refresh: () => undefined,
    persist: () => undefined,
    writeAhead: () => {
      asked.push(Date.now());
      return new Promise<void>((r) => (landed = r));
    },
    afterPull: () => undefined,
    errText: (e) => String(e),
    onUnlinked: async () => false,
    onAuthExpired: () => undefined,
    isOnline: () => true,
  });
  await s.sync();
  expect(asked).toEqual([1_000_000, 1_000_000, 1_000_000 + WRITE_AHEAD_AFTER_MS]);
});
