// The sync state with its per-note bases kept apart from the local-storage record.
import { expect, test } from "vitest";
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
