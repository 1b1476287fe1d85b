// The sync state with its per-note bases kept apart from the local-storage record.
import { describe, expect, test } from "vitest";
import { MemoryBaseStore, SplitStateStore } from "../../src/sync/base-store";
import { AppStateStore, STATE_KEY, type VaultState } from "../../src/sync/state";
import { MemoryStorage } from "./support";

function vault(id: number, bases: Record<string, string>): VaultState {
  return { id, name: "v" + id, cursor: 5, versions: Object.fromEntries(Object.keys(bases).map((p) => [p, 1])), bases, localPath: "opfs://" + id };
}

test("bases leave the record, come back on load, and only changes are written", async () => {
  const storage = new MemoryStorage();
  const bases = new MemoryBaseStore();
  const store = new SplitStateStore(new AppStateStore(storage), bases);
  await store.save({ vaults: { "1": vault(1, { "a.md": "A", "b.md": "B" }) } });
  expect(JSON.parse(storage.getItem(STATE_KEY)!).vaults["1"].bases).toEqual({});
  expect(bases.writes).toBe(2);
  await store.save({ vaults: { "1": vault(1, { "a.md": "A2" }) } });
  expect(bases.writes).toBe(4);

  const again = new SplitStateStore(new AppStateStore(storage), bases);
  const st = await again.load();
  expect(st.vaults["1"].bases).toEqual({ "a.md": "A2" });
  expect(st.vaults["1"].cursor).toBe(5);
  // A vault that left the registry takes its bases with it.
  await again.save({ vaults: {} });
  expect(bases.size).toBe(0);
});

test("a load asks for every vault's bases at once and gives each vault its own", async () => {
  const storage = new MemoryStorage();
  const bases = new MemoryBaseStore();
  await new SplitStateStore(new AppStateStore(storage), bases).save({
    vaults: { "1": vault(1, { "a.md": "A" }), "-2": vault(-2, { "b.md": "B", "c.md": "C" }), "3": vault(3, {}) },
  });
  // Each read is held until all three were asked: one after another, the load would never end.
  const asked: number[] = [];
  let release = () => undefined as void;
  const allAsked = new Promise<void>((r) => (release = r));
  const gated = Object.assign(Object.create(bases) as MemoryBaseStore, {
    all: async (id: number) => {
      asked.push(id);
      if (asked.length === 3) release();
      await allAsked;
      return bases.all(id);
    },
  });
  const st = await new SplitStateStore(new AppStateStore(storage), gated).load();
  expect(asked.sort((x, y) => x - y)).toEqual([-2, 1, 3]);
  expect(st.vaults["1"].bases).toEqual({ "a.md": "A" });
  expect(st.vaults["-2"].bases).toEqual({ "b.md": "B", "c.md": "C" });
  expect(st.vaults["3"].bases).toEqual({});
});

test("a record from before the split keeps its bases until the next save moves them", async () => {
  const storage = new MemoryStorage();
  await new AppStateStore(storage).save({ vaults: { "2": vault(2, { "x.md": "X" }) } });
  const bases = new MemoryBaseStore();
  const store = new SplitStateStore(new AppStateStore(storage), bases);
  const st = await store.load();
  expect(st.vaults["2"].bases).toEqual({ "x.md": "X" });
  await store.save(st);
  expect(await bases.all(2)).toEqual({ "x.md": "X" });
  expect(JSON.parse(storage.getItem(STATE_KEY)!).vaults["2"].bases).toEqual({});
});

test("a failing base store leaves the record as it was", async () => {
  const storage = new MemoryStorage();
  const bases = new MemoryBaseStore();
  const store = new SplitStateStore(new AppStateStore(storage), bases);
  await store.save({ vaults: { "1": vault(1, { "a.md": "A" }) } });
  const before = storage.getItem(STATE_KEY);
  bases.fail = true;
  await expect(store.save({ vaults: { "1": { ...vault(1, { "a.md": "A2" }), cursor: 9 } } })).rejects.toThrow();
  expect(storage.getItem(STATE_KEY)).toBe(before);
});

describe("two tabs of one profile writing one record", () => {
  const synced = (cursor: number, versions: Record<string, number>, over: Partial<VaultState> = {}): VaultState => ({
    id: 7,
    name: "v7",
    cursor,
    versions,
    bases: Object.fromEntries(Object.entries(versions).map(([p, ver]) => [p, `${p}@${ver}`])),
    localPath: "opfs://7",
    serverUrl: "http://s",
    userId: 1,
    syncedAt: "opfs://7",
    ...over,
  });
  const stored = (storage: MemoryStorage) => JSON.parse(storage.getItem(STATE_KEY)!).vaults["7"] as VaultState;

  test.each([
    ["a record that synced less keeps the stored sync state, and still renames the vault", synced(3, { "a.md": 1 }, { name: "renamed" }), 9, { "a.md": 1, "b.md": 4 }, "renamed"],
    ["a record that synced further replaces it", synced(12, { "a.md": 5, "b.md": 4 }), 12, { "a.md": 5, "b.md": 4 }, "v7"],
    ["a record of another server vault place replaces it", synced(3, { "a.md": 1 }, { syncedAt: "opfs://7~2" }), 3, { "a.md": 1 }, "v7"],
    ["a record of another account replaces it", synced(3, { "a.md": 1 }, { userId: 2 }), 3, { "a.md": 1 }, "v7"],
  ])("%s", async (_what, saved, cursor, versions, name) => {
    const storage = new MemoryStorage();
    const bases = new MemoryBaseStore();
    // The other tab stored its run first.
    await new SplitStateStore(new AppStateStore(storage), bases).save({ vaults: { "7": synced(9, { "a.md": 1, "b.md": 4 }) } });
    await new AppStateStore(storage).save({ vaults: { "7": saved } });
    expect(stored(storage)).toMatchObject({ cursor, versions, name });
  });

  test("a run catches up with the record another tab stored, reading only the bases that moved", async () => {
    const storage = new MemoryStorage();
    const bases = new MemoryBaseStore();
    const a = new SplitStateStore(new AppStateStore(storage), bases);
    const b = new SplitStateStore(new AppStateStore(storage), bases);
    await a.save({ vaults: { "7": synced(3, { "a.md": 1, "b.md": 1, "pic.png": 1 }) } });
    const live = (await b.load()).vaults["7"];
    // A runs on: b.md changes, c.md arrives, a.md is deleted.
    await a.save({ vaults: { "7": synced(9, { "a.md": 2, "b.md": 4, "c.md": 5, "pic.png": 1 }, { tombstones: { "a.md": 2 } }) } });
    const reads: string[][] = [];
    const some = bases.some.bind(bases);
    bases.some = async (id, paths) => (reads.push([...paths]), some(id, paths));
    const before = bases.writes;

    expect(await b.catchUp(live)).toBe(true);
    expect(live.cursor).toBe(9);
    expect(live.versions).toEqual({ "a.md": 2, "b.md": 4, "c.md": 5, "pic.png": 1 });
    expect(live.tombstones).toEqual({ "a.md": 2 });
    expect(live.bases).toEqual({ "b.md": "b.md@4", "c.md": "c.md@5" });
    expect(reads.flat().sort()).toEqual(["b.md", "c.md"]);
    // Nothing further to take, and B's next save writes no base again.
    expect(await b.catchUp(live)).toBe(false);
    await b.save({ vaults: { "7": live } });
    expect(bases.writes).toBe(before);
    expect(stored(storage).cursor).toBe(9);
  });

  test("a record of another place is not caught up with", async () => {
    const storage = new MemoryStorage();
    const a = new SplitStateStore(new AppStateStore(storage), new MemoryBaseStore());
    await a.save({ vaults: { "7": synced(9, { "a.md": 4 }) } });
    const live = synced(2, { "a.md": 1 }, { syncedAt: "opfs://7~2" });
    expect(await a.catchUp(live)).toBe(false);
    expect(live.cursor).toBe(2);
  });
});

test("after a failed save the next one writes what it missed; saves asked behind the failed one give up without their record", async () => {
  const storage = new MemoryStorage();
  const bases = new MemoryBaseStore();
  const store = new SplitStateStore(new AppStateStore(storage), bases);
  const v = vault(1, { "a.md": "A", "b.md": "B" });
  await store.save({ vaults: { "1": v } });
  const before = storage.getItem(STATE_KEY);
  bases.fail = true;
  v.bases["a.md"] = "A2";
  v.cursor = 7;
  const failing = store.save({ vaults: { "1": v } });
  // Asked before the failure was known: its changes were taken as if the first had landed.
  v.bases["b.md"] = "B2";
  v.cursor = 8;
  const behind = store.save({ vaults: { "1": v } });
  await expect(failing).rejects.toThrow();
  await expect(behind).rejects.toThrow();
  expect(storage.getItem(STATE_KEY)).toBe(before);
  bases.fail = false;
  delete v.bases["b.md"];
  delete v.versions["b.md"];
  v.bases["c.md"] = "C";
  v.versions["c.md"] = 1;
  await store.save({ vaults: { "1": v } });
  expect(await bases.all(1)).toEqual({ "a.md": "A2", "c.md": "C" });
  expect(JSON.parse(storage.getItem(STATE_KEY)!).vaults["1"].cursor).toBe(8);
});

test("saves of an unchanged vault write no base, and each change is written once, removals included", async () => {
  const storage = new MemoryStorage();
  const bases = new MemoryBaseStore();
  const store = new SplitStateStore(new AppStateStore(storage), bases);
  const many: Record<string, string> = {};
  for (let i = 0; i < 1000; i++) many[`n${i}.md`] = "text " + i;
  const v = vault(3, many);
  await store.save({ vaults: { "3": v } });
  expect(bases.writes).toBe(1000);
  for (let i = 0; i < 3; i++) await store.save({ vaults: { "3": v } });
  expect(bases.writes).toBe(1000);
  v.bases["n1.md"] = "changed";
  delete v.bases["n2.md"];
  const a = store.save({ vaults: { "3": v } });
  const b = store.save({ vaults: { "3": v } });
  await Promise.all([a, b]);
  expect(bases.writes).toBe(1002);
  const again = new SplitStateStore(new AppStateStore(storage), bases);
  const st = await again.load();
  expect(Object.keys(st.vaults["3"].bases)).toHaveLength(999);
  expect(st.vaults["3"].bases["n1.md"]).toBe("changed");
  await again.save(st);
  expect(bases.writes).toBe(1002);
});
