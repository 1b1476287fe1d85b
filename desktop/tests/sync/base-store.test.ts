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
