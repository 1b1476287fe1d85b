// A run stores the vault record only when it changed it: an idle run of a
// large vault would otherwise spend most of its time writing the same record
// again. Each case runs the real engine against the protocol model, through
// the scheduler, into the split store the page uses.
import { beforeEach, expect, test } from "vitest";
import { ApiClient } from "../../src/sync/api";
import { MemoryBaseStore, SplitStateStore } from "../../src/sync/base-store";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import { AppStateStore, markRecordChanged, recordUnstored, type AppState, type VaultState } from "../../src/sync/state";
import { SyncEngine } from "../../src/sync/sync-engine";
import { SyncScheduler } from "../../src/sync/sync-hook";
import { MemoryStorage } from "./support";
import { ModelServer } from "./model-server";

const ROOT = "mem://here";

let model: ModelServer;
let tokens: { access: string; refresh: string };

beforeEach(async () => {
  model = new ModelServer();
  tokens = await model.signedIn();
});

const client = (device: string) => new ApiClient(model.url, tokens, () => undefined, device, { fetch: model.fetch });

/** This device: a synced vault of three notes and a picture, its store counting the saves asked. */
async function device() {
  const vaultId = (await client("here").createVault("v")).id;
  const io = new MemoryVaultIO();
  io.seed(ROOT, "a.md", "alpha");
  io.seed(ROOT, "b.md", "beta");
  io.seed(ROOT, "dir/c.md", "gamma");
  io.seed(ROOT, "pic.png", new Uint8Array([1, 2, 3]));
  const storage = new MemoryStorage();
  const store = new SplitStateStore(new AppStateStore(storage), new MemoryBaseStore());
  const vault: VaultState = { id: vaultId, name: "v", cursor: 0, versions: {}, bases: {}, localPath: ROOT };
  const saves: AppState[] = [];
  const save = store.save.bind(store);
  store.save = (s) => {
    saves.push(s);
    return save(s);
  };
  const engine = new SyncEngine();
  const scheduler = new SyncScheduler({
    run: (req) => engine.runSync(req),
    client: () => client("here"),
    vault: () => vault,
    io: () => io,
    deviceId: () => "here",
    refresh: () => undefined,
    // As the page stores it (a failed store is logged, never raised).
    persist: (v) => store.save({ vaults: { [String(v.id)]: v } }).catch(() => undefined),
    afterPull: () => undefined,
    errText: (e) => String(e),
    onUnlinked: async () => false,
    onAuthExpired: () => undefined,
    isOnline: () => true,
  });
  const run = async () => {
    await scheduler.sync();
    expect(scheduler.lastReport?.errors).toEqual([]);
    return scheduler.lastReport!;
  };
  // The first sync, and a run that takes back its own changes' echo.
  await run();
  await run();
  saves.length = 0;
  /** The record as a new start of the page reads it. */
  const stored = async () => (await new SplitStateStore(new AppStateStore(storage), store.bases).load()).vaults[String(vaultId)];
  return { vaultId, io, storage, vault, saves, run, stored };
}

type Device = Awaited<ReturnType<typeof device>>;

async function pushFrom(d: Device, path: string, text: string) {
  const c = client("there");
  const hash = await c.putBlob(new TextEncoder().encode(text));
  const r = await c.push(d.vaultId, [{ client_change_id: crypto.randomUUID(), path, op: "upsert", blob_hash: hash, base_version: d.vault.versions[path] ?? 0 }]);
  expect(r.results[0].status).toBe("accepted");
}

const cases: { name: string; change: (d: Device) => Promise<void> | void; stores: boolean }[] = [
  { name: "nothing changed", change: () => undefined, stores: false },
  { name: "a note saved here", change: (d) => d.io.seed(ROOT, "a.md", "alpha 2"), stores: true },
  { name: "a note created here", change: (d) => d.io.seed(ROOT, "new.md", "new"), stores: true },
  { name: "a note deleted here", change: (d) => void d.io.roots.get(ROOT)!.delete("b.md"), stores: true },
  { name: "a picture replaced here", change: (d) => d.io.seed(ROOT, "pic.png", new Uint8Array([9])), stores: true },
  { name: "a note changed on another device", change: (d) => pushFrom(d, "dir/c.md", "gamma 2"), stores: true },
  { name: "a note created on another device", change: (d) => pushFrom(d, "there.md", "from there"), stores: true },
  {
    name: "a note deleted on another device",
    change: async (d) => {
      const r = await client("there").push(d.vaultId, [{ client_change_id: crypto.randomUUID(), path: "b.md", op: "delete", base_version: d.vault.versions["b.md"] }]);
      expect(r.results[0].status).toBe("accepted");
    },
    stores: true,
  },
  {
    // A run whose pull fell through left the cursor behind its own changes: the next one moves the cursor alone.
    name: "the cursor alone moves",
    change: async (d) => {
      await pushFrom(d, "a.md", "alpha 3");
      await d.run();
      d.saves.length = 0;
      d.vault.cursor -= 1;
      markRecordChanged(d.vault);
      await d.run();
      d.saves.length = 0;
      d.vault.cursor -= 1;
    },
    stores: true,
  },
];

test.each(cases)("a run stores the record only when it changed it: $name", async ({ change, stores }) => {
  const d = await device();
  await change(d);
  const saved = d.saves.length;
  const report = await d.run();
  expect(d.saves.length - saved > 0, "stored").toBe(stores);
  expect(report.recordUnchanged === true).toBe(!stores);
  // Whatever it did is what a new start finds.
  const s = await d.stored();
  expect({ cursor: s.cursor, versions: s.versions, bases: s.bases, assets: s.assets ?? {}, tombstones: s.tombstones ?? {} }).toEqual({
    cursor: d.vault.cursor,
    versions: d.vault.versions,
    bases: d.vault.bases,
    assets: d.vault.assets ?? {},
    tombstones: d.vault.tombstones ?? {},
  });
  // And the run after it has nothing left to store.
  d.saves.length = 0;
  expect((await d.run()).recordUnchanged).toBe(true);
  expect(d.saves).toHaveLength(0);
});

test("a run after a store that failed stores the record again, though it changed nothing itself", async () => {
  const d = await device();
  await pushFrom(d, "a.md", "from there");
  d.storage.failWrites = true;
  await d.run();
  expect(d.saves.length).toBeGreaterThan(0);
  expect(recordUnstored(d.vault)).toBe(true);
  expect((await d.stored()).versions["a.md"]).toBeLessThan(d.vault.versions["a.md"]);
  d.storage.failWrites = false;
  d.saves.length = 0;
  const idle = await d.run();
  expect(idle.recordUnchanged).toBe(true);
  expect(d.saves).toHaveLength(1);
  expect((await d.stored()).versions["a.md"]).toBe(d.vault.versions["a.md"]);
  expect(recordUnstored(d.vault)).toBe(false);
  d.saves.length = 0;
  await d.run();
  expect(d.saves).toHaveLength(0);
});
