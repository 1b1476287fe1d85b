import { describe, expect, test } from "vitest";
import {
  ACTIVE_VAULT_KEY,
  AppStateStore,
  copySyncMaps,
  isBoundFolder,
  lastOpenNote,
  loadActiveVaultId,
  mergeSyncMaps,
  newLocalVaultId,
  newVaultState,
  noteToReopen,
  saveActiveVaultId,
  setLastOpenNote,
  STATE_KEY,
  withDefaultVault,
  type AppState,
  type VaultState,
} from "../../src/sync/state";
import { MemoryKeyStore, TokenSealer } from "../../src/sync/token-seal";
import { MemoryStorage } from "./support";

const ACCESS = "eyJhbGciOiJIUzI1NiJ9.access-secret";
const REFRESH = "f".repeat(64);

function signedIn(): AppState {
  return {
    account: { serverUrl: "https://notes.example", email: "a@b.c", userId: 7, deviceId: "d1", tokens: { access: ACCESS, refresh: REFRESH } },
    vaults: { "3": { ...newVaultState(3, "工作"), cursor: 12, versions: { "a.md": 2 }, bases: { "a.md": "x" } } },
  };
}

describe("stored record", () => {
  test("round trip keeps everything and never shows the tokens", async () => {
    const storage = new MemoryStorage();
    const keys = new MemoryKeyStore();
    await new AppStateStore(storage, new TokenSealer(keys)).save(signedIn());
    const text = storage.getItem(STATE_KEY)!;
    expect(text).not.toContain(ACCESS);
    expect(text).not.toContain(REFRESH);
    expect(text).not.toContain("access-secret");
    expect(JSON.parse(text).account.sealedTokens).toBeTruthy();
    // A fresh store (as after a reload) with the same key store reads it back.
    expect(await new AppStateStore(storage, new TokenSealer(keys)).load()).toEqual(signedIn());
  });

  test("a record with the tokens in clear text is read and rewritten protected", async () => {
    const storage = new MemoryStorage();
    const old = signedIn();
    storage.setItem(STATE_KEY, JSON.stringify(old));
    const st = new AppStateStore(storage, new TokenSealer(new MemoryKeyStore()));
    expect((await st.load()).account?.tokens).toEqual({ access: ACCESS, refresh: REFRESH });
    const text = storage.getItem(STATE_KEY)!;
    expect(text).not.toContain(ACCESS);
    expect(text).not.toContain(REFRESH);
    expect((await st.load()).account?.tokens).toEqual({ access: ACCESS, refresh: REFRESH });
  });

  test("two sealers that start together use one key", async () => {
    const keys = new MemoryKeyStore();
    const [a, b] = [new TokenSealer(keys), new TokenSealer(keys)];
    const [sa, sb] = await Promise.all([a.seal({ access: "A", refresh: "1" }), b.seal({ access: "B", refresh: "2" })]);
    const c = new TokenSealer(keys);
    expect(await c.open(sa)).toEqual({ access: "A", refresh: "1" });
    expect(await c.open(sb)).toEqual({ access: "B", refresh: "2" });
    expect(await c.open({ ...sa, data: sb.data })).toBeNull();
  });

  test("a lost key keeps the account with an empty session", async () => {
    const storage = new MemoryStorage();
    await new AppStateStore(storage, new TokenSealer(new MemoryKeyStore())).save(signedIn());
    const loaded = await new AppStateStore(storage, new TokenSealer(new MemoryKeyStore())).load();
    expect(loaded.account).toMatchObject({ serverUrl: "https://notes.example", userId: 7, tokens: { access: "", refresh: "" } });
    expect(loaded.vaults["3"].cursor).toBe(12);
  });

  test("without WebCrypto the tokens are left out, never stored in clear", async () => {
    class NoCrypto extends TokenSealer {
      override async seal(): Promise<never> {
        throw new Error("加密功能不可用");
      }
    }
    const storage = new MemoryStorage();
    await new AppStateStore(storage, new NoCrypto(new MemoryKeyStore())).save(signedIn());
    const text = storage.getItem(STATE_KEY)!;
    expect(text).not.toContain(ACCESS);
    expect(JSON.parse(text).account).toMatchObject({ serverUrl: "https://notes.example", email: "a@b.c" });
  });

  test("saves land in call order", async () => {
    const storage = new MemoryStorage();
    const st = new AppStateStore(storage, new TokenSealer(new MemoryKeyStore()));
    const a = signedIn();
    const b = signedIn();
    b.account!.tokens = { access: "second", refresh: "r2" };
    b.vaults["3"].cursor = 99;
    await Promise.all([st.save(a), st.save(b)]);
    const loaded = await st.load();
    expect(loaded.vaults["3"].cursor).toBe(99);
    expect(loaded.account?.tokens.access).toBe("second");
  });

  test("a save that changes nothing writes nothing; the account another tab stored in between stays", async () => {
    const storage = new MemoryStorage();
    let writes = 0;
    const setItem = storage.setItem.bind(storage);
    storage.setItem = (k: string, v: string) => {
      writes++;
      setItem(k, v);
    };
    const st = new AppStateStore(storage, new TokenSealer(new MemoryKeyStore()));
    const state = signedIn();
    await st.save(state);
    expect(writes).toBe(1);
    await st.save(state);
    await st.save({ ...state });
    expect(writes).toBe(1);
    state.vaults["3"].cursor = 13;
    await st.save(state);
    expect(writes).toBe(2);
    // Another tab signs this account in again elsewhere: its stored account stays, the vaults follow this page.
    const other = JSON.parse(storage.getItem(STATE_KEY)!);
    other.account = { ...other.account, deviceId: "d2" };
    storage.setItem(STATE_KEY, JSON.stringify(other));
    writes = 0;
    state.vaults["3"].cursor = 14;
    await st.save(state);
    expect(writes).toBe(1);
    const stored = JSON.parse(storage.getItem(STATE_KEY)!);
    expect(stored.account.deviceId).toBe("d2");
    expect(stored.vaults["3"].cursor).toBe(14);
    await st.save(state);
    expect(writes).toBe(1);
  });

  test("a page behind another tab never rolls the stored cursor back, on this save or the ones after", async () => {
    const storage = new MemoryStorage();
    const keys = new MemoryKeyStore();
    const a = new AppStateStore(storage, new TokenSealer(keys));
    const b = new AppStateStore(storage, new TokenSealer(keys));
    const mine = signedIn();
    await a.save(mine);
    const theirs = signedIn();
    theirs.vaults["3"].cursor = 40;
    theirs.vaults["3"].versions = { "a.md": 9 };
    await b.save(theirs);
    // A still holds cursor 12: its saves keep B's sync state, again and again.
    for (const name of ["first", "second", "third"]) {
      mine.vaults["3"].name = name;
      await a.save(mine);
      const stored = JSON.parse(storage.getItem(STATE_KEY)!).vaults["3"];
      expect(stored).toMatchObject({ name, cursor: 40, versions: { "a.md": 9 } });
    }
    // Once A has caught up and moved on, its own state is what is stored.
    mine.vaults["3"].cursor = 41;
    await a.save(mine);
    expect(JSON.parse(storage.getItem(STATE_KEY)!).vaults["3"].cursor).toBe(41);
  });

  test.each<[string, (v: VaultState) => void]>([
    ["a version moved", (v) => (v.versions["a.md"] = 3)],
    ["a version added", (v) => (v.versions["b.md"] = 1)],
    ["a version removed", (v) => delete v.versions["a.md"]],
    ["a tombstone added", (v) => (v.tombstones = { ...(v.tombstones ?? {}), "c.md": 4 })],
    ["a nested record changed", (v) => (v.releasedFrom!.id = 8)],
    ["a flag set", (v) => (v.reconcileDue = true)],
  ])("a change made in place between saves is stored: %s", async (_name, change) => {
    const storage = new MemoryStorage();
    const st = new AppStateStore(storage, new TokenSealer(new MemoryKeyStore()));
    const state = signedIn();
    state.vaults["3"].releasedFrom = { serverUrl: "https://old.example", userId: 1, id: 7 };
    await st.save(state);
    await st.save(state);
    change(state.vaults["3"]);
    await st.save(state);
    const stored = JSON.parse(storage.getItem(STATE_KEY)!).vaults["3"];
    expect(stored).toEqual(JSON.parse(JSON.stringify(state.vaults["3"])));
  });

  test("logging out keeps every vault and its sync state", async () => {
    const storage = new MemoryStorage();
    const st = new AppStateStore(storage, new TokenSealer(new MemoryKeyStore()));
    await st.save(signedIn());
    await st.clearAccount();
    const loaded = await st.load();
    expect(loaded.account).toBeUndefined();
    expect(loaded.vaults["3"]).toMatchObject({ cursor: 12, versions: { "a.md": 2 } });
  });

  test.each([
    ["missing", null, {}],
    ["not JSON", "{oops", {}],
    ["JSON null", "null", {}],
    ["an array", "[1,2]", {}],
    ["vaults not a map", '{"vaults":5}', {}],
    ["no vaults member", '{"account":{"serverUrl":"https://x"}}', {}],
    ["record not an object", '{"vaults":{"3":"x","4":null}}', {}],
    ["key that is not an id", '{"vaults":{"abc":{"id":0,"name":"n"},"0":{"name":"z"}}}', {}],
    [
      "wrong member types",
      '{"vaults":{"3":{"id":3,"name":5,"cursor":"a","versions":[1],"bases":{"a.md":1,"b.md":"t"},"tombstones":{"x":"1","y":2},"localPath":9}}}',
      { "3": { id: 3, name: "3", cursor: 0, versions: {}, bases: { "b.md": "t" }, tombstones: { y: 2 } } },
    ],
    ["negative cursor", '{"vaults":{"-2":{"id":-2,"name":"n","cursor":-5}}}', { "-2": { id: -2, name: "n", cursor: 0, versions: {}, bases: {} } }],
  ])("corrupt stored value: %s reads as defaults", async (_name, text, vaults) => {
    const storage = new MemoryStorage();
    if (text !== null) storage.setItem(STATE_KEY, text);
    const loaded = await new AppStateStore(storage, new TokenSealer(new MemoryKeyStore())).load();
    expect(loaded.vaults).toEqual(vaults);
  });

  test("a malformed account is dropped; an account with damaged tokens keeps an empty session", async () => {
    const storage = new MemoryStorage();
    const st = new AppStateStore(storage, new TokenSealer(new MemoryKeyStore()));
    storage.setItem(STATE_KEY, '{"account":{"email":"x"},"vaults":{}}');
    expect((await st.load()).account).toBeUndefined();
    storage.setItem(STATE_KEY, '{"account":{"serverUrl":"https://x","userId":"7","sealedTokens":{"v":1,"iv":"!!","data":5}},"vaults":{}}');
    expect((await st.load()).account).toEqual({ serverUrl: "https://x", email: "", userId: 0, deviceId: "", tokens: { access: "", refresh: "" } });
  });
});

describe("small keys", () => {
  test.each([
    [null, null],
    ["0", null],
    ["abc", null],
    ["", null],
    ["Infinity", null],
    ["-1", -1],
    ["12", 12],
  ])("active vault %j reads as %j", (raw, want) => {
    const s = new MemoryStorage();
    if (raw !== null) s.setItem(ACTIVE_VAULT_KEY, raw);
    expect(loadActiveVaultId(s)).toBe(want);
  });

  test("active vault and last open note survive storage failures", () => {
    const s = new MemoryStorage();
    saveActiveVaultId(5, s);
    expect(loadActiveVaultId(s)).toBe(5);
    saveActiveVaultId(null, s);
    expect(s.getItem(ACTIVE_VAULT_KEY)).toBeNull();
    setLastOpenNote(5, "a/b.md", s);
    expect(lastOpenNote(5, s)).toBe("a/b.md");
    setLastOpenNote(5, null, s);
    expect(lastOpenNote(5, s)).toBeNull();
    s.failWrites = true;
    expect(() => setLastOpenNote(5, "x.md", s)).not.toThrow();
    expect(() => saveActiveVaultId(3, s)).not.toThrow();
  });

  test.each([
    ["a.md", ["a.md"], null, "a.md"],
    ["a.MARKDOWN", ["a.MARKDOWN"], null, "a.MARKDOWN"],
    ["a.md", ["a.md"], "b.md", null],
    [null, ["a.md"], null, null],
    ["a.pdf", ["a.pdf"], null, null],
    ["gone.md", ["a.md"], null, null],
  ])("noteToReopen(%j)", (stored, list, open, want) => {
    expect(noteToReopen(stored, list, open)).toBe(want);
  });
});

describe("vault records", () => {
  test.each([
    [[3, -1, -4], -5],
    [[3, 8], -1],
    [[], -1],
  ])("next local id after %j is %d", (ids, want) => {
    const map = Object.fromEntries(ids.map((id) => [String(id), newVaultState(id, "v")]));
    expect(newLocalVaultId(map)).toBe(want);
  });

  test("the built-in vault is added once", () => {
    const s = withDefaultVault({ vaults: {} });
    expect(s.vaults["-1"]).toEqual({ id: -1, name: "我的笔记", cursor: 0, versions: {}, bases: {}, localPath: "opfs://local" });
    expect(withDefaultVault(s)).toBe(s);
  });

  test.each([
    [undefined, false],
    ["", false],
    ["opfs://3", false],
    ["/home/u/notes", true],
    ["content://tree/x", true],
  ])("isBoundFolder(%j)", (localPath, want) => {
    expect(isBoundFolder({ localPath })).toBe(want);
  });

  test("mergeSyncMaps takes the local vault's newer versions with their bases", () => {
    const local: VaultState = {
      ...newVaultState(-1, "l"),
      cursor: 4,
      versions: { "a.md": 3, "b.md": 1, "c.png": 2 },
      bases: { "a.md": "local a", "b.md": "local b" },
      tombstones: { "d.md": 5 },
    };
    const target: VaultState = {
      ...newVaultState(9, "t"),
      cursor: 10,
      versions: { "a.md": 2, "b.md": 4 },
      bases: { "a.md": "t a", "b.md": "t b" },
      assets: { "x.png": "h" },
      tombstones: { "d.md": 1, "e.md": 2 },
    };
    expect(mergeSyncMaps(local, target)).toEqual({
      ...target,
      cursor: 10,
      versions: { "a.md": 3, "b.md": 4, "c.png": 2 },
      bases: { "a.md": "local a", "b.md": "t b", "c.png": "" },
      tombstones: { "d.md": 5, "e.md": 2 },
    });
    expect(target.versions["a.md"]).toBe(2);
  });

  test("copySyncMaps copies the sync fields by reference only between different records", () => {
    const from: VaultState = { ...newVaultState(3, "a"), cursor: 8, syncedAt: "opfs://3", reconcileDue: true };
    const into: VaultState = { ...newVaultState(3, "b"), localPath: "/x" };
    copySyncMaps(into, from);
    expect(into).toMatchObject({ name: "b", localPath: "/x", cursor: 8, syncedAt: "opfs://3", reconcileDue: true });
    expect(into.versions).toBe(from.versions);
    copySyncMaps(from, from);
    expect(from.cursor).toBe(8);
  });
});
