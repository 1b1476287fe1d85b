import { beforeEach, describe, expect, test, vi } from "vitest";
import type { VaultListResponse } from "../../src/sync/api";
import { MemoryPrivateStorage } from "../../src/sync/memory-storage";
import { privateDirName } from "../../src/sync/opfs";
import { reconcileVaultList, type Identity } from "../../src/sync/reconcile";
import { builtinVault, newVaultState, withDefaultVault, type AppState, type VaultState } from "../../src/sync/state";

// The server's side of the vault list.
class FakeServer {
  vaults: { id: number; name: string }[] = [];
  deleted: number[] = [];
  nextId = 100;
  created: string[] = [];
  reply: unknown = undefined;
  async listVaults(): Promise<VaultListResponse> {
    if (this.reply !== undefined) return this.reply as VaultListResponse;
    return { vaults: this.vaults.map((v) => ({ ...v, created_at: "2026-01-01T00:00:00Z" })), deleted: [...this.deleted] };
  }
  async createVault(name: string) {
    this.created.push(name);
    const v = { id: this.nextId++, name };
    this.vaults.push(v);
    return v;
  }
}

const A: Identity = { serverUrl: "https://a.example", userId: 1 };
const B: Identity = { serverUrl: "http://192.168.1.9:8080", userId: 1 };

function serverVault(id: number, name: string, who: Identity = A, extra: Partial<VaultState> = {}): VaultState {
  return { ...newVaultState(id, name), serverUrl: who.serverUrl, userId: who.userId, ...extra };
}

function stateOf(...vaults: VaultState[]): AppState {
  return { vaults: Object.fromEntries(vaults.map((v) => [String(v.id), v])) };
}

let storage: MemoryPrivateStorage;
let server: FakeServer;
const files = (v: VaultState | string) => storage.mem.storedPaths(typeof v === "string" ? v : privateDirName(v));

beforeEach(() => {
  storage = new MemoryPrivateStorage();
  server = new FakeServer();
});

function seed(v: VaultState, paths: Record<string, string>) {
  for (const [p, c] of Object.entries(paths)) storage.mem.seed(privateDirName(v), p, c);
}

describe("reconcileVaultList", () => {
  test("a new server vault and a rename, without linking", async () => {
    const v3 = serverVault(3, "旧名");
    server.vaults = [
      { id: 3, name: "新名" },
      { id: 7, name: "七" },
    ];
    const out = await reconcileVaultList(server, stateOf(v3), 3, { storage, identity: A });
    expect(out.linked).toBeNull();
    expect(out.activeId).toBe(3);
    expect(out.vaults["3"]).toEqual({ ...v3, name: "新名" });
    expect(v3.name).toBe("旧名");
    expect(out.vaults["7"]).toEqual({ ...newVaultState(7, "七"), localPath: "opfs://7", serverUrl: A.serverUrl, userId: 1 });
    expect(out.released).toEqual([]);
  });

  test("a vault deleted elsewhere is kept as a local vault with its files", async () => {
    const v5 = serverVault(5, "五", A, { tombstones: { "gone.md": 3 } });
    seed(v5, { "a.md": "# a", "img/p.png": "bytes", ".larko/history/a.md/1.md": "old" });
    server.vaults = [{ id: 2, name: "二" }];
    server.deleted = [5];
    const state = stateOf(serverVault(2, "二"), v5, newVaultState(-1, "本地"));
    const out = await reconcileVaultList(server, state, 2, { storage, identity: A });
    expect(out.vaults["5"]).toBeUndefined();
    expect(out.released).toEqual([{ id: 5, name: "五", keptAs: -2 }]);
    expect(out.vaults["-2"]).toMatchObject({ id: -2, name: "五", cursor: 0, localPath: "opfs://-2" });
    expect(files(out.vaults["-2"])).toEqual(["a.md", "img/p.png"]);
    // The released vault's folder, with its local history, is left as it is.
    expect(out.obsoleteStorage).toEqual([]);
    await out.removeObsolete();
    expect(files("vault-5")).toEqual([".larko/history/a.md/1.md", "a.md", "img/p.png"]);
    // The given state is untouched.
    expect(state.vaults["5"]).toBe(v5);
  });

  test("a folder-bound vault deleted elsewhere leaves the registry only", async () => {
    const v5 = serverVault(5, "五", A, { localPath: "/home/u/notes" });
    server.deleted = [5];
    const out = await reconcileVaultList(server, stateOf(v5), 5, { storage, identity: A });
    expect(out.released).toEqual([{ id: 5, name: "五", keptAs: null }]);
    expect(out.obsoleteStorage).toEqual([]);
  });

  test("first sign-in links the built-in vault to a vault made on another device, trash and history included", async () => {
    const local = builtinVault();
    seed(local, { "a.md": "hello", "b/c.md": "c", ".trash/old.md": "binned", ".larko/history/a.md/1.md": "earlier" });
    server.vaults = [{ id: 9, name: "手机上的库" }];
    const write = vi.spyOn(storage.mem, "write");
    const out = await reconcileVaultList(server, { vaults: { "-1": local } }, null, { storage, identity: A });
    expect(out.linked).toEqual({ from: -1, to: 9, name: "手机上的库", copied: 2 });
    expect(out.activeId).toBe(9);
    expect(Object.keys(out.vaults)).toEqual(["9"]);
    expect(out.vaults["9"]).toMatchObject({ serverUrl: A.serverUrl, userId: 1 });
    await out.removeObsolete();
    // The linked vault adopts the folder: nothing is copied, nothing is lost.
    expect(write).not.toHaveBeenCalled();
    expect(files(out.vaults["9"])).toEqual([".larko/history/a.md/1.md", ".trash/old.md", "a.md", "b/c.md"]);
    expect(server.created).toEqual([]);
    // A built-in vault made later (signed out) gets a folder of its own.
    const fresh = withDefaultVault({ vaults: out.vaults }).vaults["-1"];
    expect(privateDirName(fresh)).not.toBe(privateDirName(out.vaults["9"]));
    expect(await storage.ioFor(fresh).list("")).toEqual([]);
  });

  test("first sign-in to an empty server creates a vault for the built-in one", async () => {
    const local = builtinVault();
    seed(local, { "a.md": "hello" });
    const out = await reconcileVaultList(server, { vaults: { "-1": local } }, -1, { storage, identity: A });
    expect(server.created).toEqual(["我的笔记"]);
    expect(out.linked).toEqual({ from: -1, to: 100, name: "我的笔记", copied: 1 });
    expect(out.vaults["100"]).toMatchObject({ tombstones: {}, cursor: 0 });
  });

  test.each([
    ["the listing shown counts it, and the folder is not listed again", 3, 3, 0],
    ["no listing shown: the folder is listed", null, 1, 1],
  ] as const)("first sign-in to an empty server: %s", async (_name, shown, copied, lists) => {
    const local = builtinVault();
    seed(local, { "a.md": "hello" });
    const list = vi.spyOn(storage.mem, "list");
    const asked: number[] = [];
    const heldFiles = (rec: VaultState) => (asked.push(rec.id), shown);
    const out = await reconcileVaultList(server, { vaults: { "-1": local } }, -1, { storage, identity: A, heldFiles });
    expect(asked).toEqual([-1]);
    expect(list).toHaveBeenCalledTimes(lists);
    expect(out.linked).toEqual({ from: -1, to: 100, name: "我的笔记", copied });
  });

  test("a folder-bound local vault is linked in place", async () => {
    const local: VaultState = { ...newVaultState(-2, "工作"), localPath: "/home/u/work", localLabel: "work" };
    const out = await reconcileVaultList(server, stateOf(local), -2, { storage, identity: A });
    expect(out.linked).toEqual({ from: -2, to: 100, name: "工作", copied: 0 });
    expect(out.vaults["100"]).toMatchObject({ localPath: "/home/u/work", localLabel: "work" });
    expect(out.obsoleteStorage).toEqual([]);
  });

  test("a leftover folder is never adopted by a new vault", async () => {
    storage.mem.seed("vault-7", "stale.md", "from some earlier vault");
    server.vaults = [{ id: 7, name: "七" }];
    const out = await reconcileVaultList(server, stateOf(serverVault(3, "三")), 3, { storage, identity: A });
    expect(privateDirName(out.vaults["7"])).not.toBe("vault-7");
    expect(await storage.ioFor(out.vaults["7"]).list("")).toEqual([]);
    expect(files("vault-7")).toEqual(["stale.md"]);
  });

  test("signing in to a second server whose vault ids collide", async () => {
    const a5 = serverVault(5, "A 的库", A, { cursor: 30, versions: { "a.md": 4 }, bases: { "a.md": "A text" } });
    const a6 = serverVault(6, "A 的文件夹", A, { localPath: "/home/u/a", localLabel: "a", cursor: 9, versions: { "x.md": 2 }, syncedAt: "/home/u/a" });
    seed(a5, { "a.md": "A text", "pic.png": "png" });
    server.vaults = [
      { id: 5, name: "B 的库" },
      { id: 6, name: "B 的另一个" },
    ];
    const out = await reconcileVaultList(server, stateOf(a5, a6), 5, { storage, identity: B });

    // A's vaults became local vaults and are not pushed into B's account.
    expect(out.released).toEqual([
      { id: 5, name: "A 的库", keptAs: -1 },
      { id: 6, name: "A 的文件夹", keptAs: -2 },
    ]);
    expect(out.linked).toBeNull();
    expect(server.created).toEqual([]);
    expect(out.vaults["-1"]).toMatchObject({ name: "A 的库", cursor: 0, versions: {}, releasedFrom: { serverUrl: A.serverUrl, userId: 1, id: 5 } });
    expect(files(out.vaults["-1"])).toEqual(["a.md", "pic.png"]);
    expect(out.vaults["-2"]).toEqual({
      id: -2,
      name: "A 的文件夹",
      cursor: 0,
      versions: {},
      bases: {},
      localPath: "/home/u/a",
      localLabel: "a",
      releasedFrom: { serverUrl: A.serverUrl, userId: 1, id: 6 },
    });

    // B's vault 5 starts from nothing: no cursor, no maps, no files of A.
    const b5 = out.vaults["5"];
    expect(b5).toMatchObject({ name: "B 的库", cursor: 0, versions: {}, bases: {}, serverUrl: B.serverUrl, userId: 1 });
    expect(await storage.ioFor(b5).list("")).toEqual([]);
    expect(out.activeId).toBe(5);

    await out.removeObsolete();
    expect(files("vault-5")).toEqual(["a.md", "pic.png"]);
    expect(files(out.vaults["-1"])).toEqual(["a.md", "pic.png"]);

    // Reconciling again with B changes nothing more.
    const again = await reconcileVaultList(server, { vaults: out.vaults }, out.activeId, { storage, identity: B });
    expect(again.released).toEqual([]);
    expect(again.linked).toBeNull();
    expect(again.vaults).toEqual(out.vaults);
  });

  test("the same server with another user also releases the vaults", async () => {
    const a5 = serverVault(5, "五", A);
    seed(a5, { "n.md": "x" });
    server.vaults = [{ id: 5, name: "别人的五" }];
    const out = await reconcileVaultList(server, stateOf(a5), 5, { storage, identity: { ...A, userId: 2 } });
    expect(out.released).toEqual([{ id: 5, name: "五", keptAs: -1 }]);
    expect(out.vaults["5"]).toMatchObject({ userId: 2, cursor: 0 });
  });

  test("the same server written differently is the same identity", async () => {
    const a5 = serverVault(5, "五", { serverUrl: "https://A.example/", userId: 1 });
    server.vaults = [{ id: 5, name: "五" }];
    const out = await reconcileVaultList(server, stateOf(a5), 5, { storage, identity: { serverUrl: "https://a.example/api/v1", userId: 1 } });
    expect(out.released).toEqual([]);
    expect(out.vaults["5"]).toBe(a5);
  });

  test("a copy that fails midway fails the reconciliation and leaves the source untouched", async () => {
    const v5 = serverVault(5, "五");
    seed(v5, { "a.md": "1", "b.md": "2", "c.bin": "3" });
    server.deleted = [5];
    let writes = 0;
    storage.mem.failHook = (op, root) => {
      if ((op === "write" || op === "writeBinary") && root === "vault--1" && ++writes === 2) throw new Error("磁盘已满");
    };
    const state: AppState = { vaults: { "5": v5 } };
    await expect(reconcileVaultList(server, state, 5, { storage, identity: A })).rejects.toThrow("磁盘已满");
    expect(files(v5)).toEqual(["a.md", "b.md", "c.bin"]);
    expect(Object.keys(state.vaults)).toEqual(["5"]);
  });

  test("a back-end that silently drops a file fails with the missing count", async () => {
    const v5 = serverVault(5, "五");
    seed(v5, { "a.md": "1", "b.md": "2" });
    server.deleted = [5];
    storage.mem.dropHook = (root, path) => root === "vault--1" && path === "b.md";
    await expect(reconcileVaultList(server, { vaults: { "5": v5 } }, 5, { storage, identity: A })).rejects.toThrow(
      "复制后在新位置找不到 1 个文件（如 b.md），已放弃",
    );
    expect(files(v5)).toEqual(["a.md", "b.md"]);
  });

  test.each([
    ["null", null],
    ["no vaults member", { deleted: [1] }],
    ["vaults not a list", { vaults: "x" }],
  ])("a vault list reply with %s fails without changes", async (_n, reply) => {
    server.reply = reply;
    await expect(reconcileVaultList(server, stateOf(serverVault(3, "三")), 3, { storage, identity: A })).rejects.toThrow();
  });

  test("an identity of another server than the client's is refused", async () => {
    const client = Object.assign(server, { baseUrl: "https://b.example/api/v1" });
    await expect(reconcileVaultList(client, stateOf(serverVault(3, "三")), 3, { storage, identity: A })).rejects.toThrow("不一致");
    const ok = await reconcileVaultList(Object.assign(server, { baseUrl: "https://a.example/api/v1" }), stateOf(serverVault(3, "三")), 3, { storage, identity: A });
    expect(ok.linked?.from).toBe(3);
  });

  test("malformed entries and a missing deleted member are tolerated", async () => {
    server.reply = { vaults: [{ id: 4, name: "四" }, { name: "no id" }, null, { id: "5" }] };
    const out = await reconcileVaultList(server, stateOf(serverVault(4, "四")), 4, { storage, identity: A });
    expect(Object.keys(out.vaults)).toEqual(["4"]);
  });
});

describe("a server vault stays one record while the server lists it", () => {
  const account = (who: Identity) => ({ serverUrl: who.serverUrl, email: "a@b.c", userId: who.userId, deviceId: "d", tokens: { access: "x", refresh: "y" } });
  const inSession = (...vaults: VaultState[]): AppState => ({ ...stateOf(...vaults), account: account(A) });

  test.each([
    ["bound to a folder", { localPath: "/home/u/绑定库", localLabel: "绑定库" }],
    ["in private storage", {}],
  ])("a vault made during the session without the account's mark, %s, is marked, not released", async (_n, place) => {
    const made = { ...newVaultState(8, "绑定库"), ...place };
    seed(made, { "n.md": "x" });
    server.vaults = [
      { id: 3, name: "活动库" },
      { id: 8, name: "绑定库" },
    ];
    const out = await reconcileVaultList(server, inSession(serverVault(3, "活动库"), made), 3, { storage });
    expect(out.released).toEqual([]);
    expect(Object.keys(out.vaults).sort()).toEqual(["3", "8"]);
    expect(out.vaults["8"]).toMatchObject({ ...place, serverUrl: A.serverUrl, userId: A.userId });
    expect(out.activeId).toBe(3);
    expect(server.created).toEqual([]);
  });

  test("a folder released by that mistake goes back under its server id, and the duplicate goes", async () => {
    const kept: VaultState = { id: -2, name: "绑定库", cursor: 0, versions: {}, bases: {}, localPath: "/home/u/绑定库", releasedFrom: { serverUrl: A.serverUrl, userId: A.userId, id: 8 } };
    const dup = serverVault(8, "绑定库", A, { cursor: 12 });
    server.vaults = [
      { id: 3, name: "活动库" },
      { id: 8, name: "绑定库" },
    ];
    const out = await reconcileVaultList(server, inSession(serverVault(3, "活动库"), kept, dup), -2, { storage });
    expect(Object.keys(out.vaults).sort()).toEqual(["3", "8"]);
    expect(out.vaults["8"]).toMatchObject({ id: 8, localPath: "/home/u/绑定库", privatePath: "opfs://8", cursor: 0, serverUrl: A.serverUrl, userId: A.userId });
    expect(out.vaults["8"].releasedFrom).toBeUndefined();
    expect(out.activeId).toBe(8);
    expect(out.linked).toBeNull();
    expect(server.created).toEqual([]);
  });

  test("a vault is released as deleted elsewhere only when a second listing says so too", async () => {
    const v5 = serverVault(5, "五");
    seed(v5, { "a.md": "x" });
    const state = inSession(serverVault(2, "二"), v5);
    // A listing caught mid-change names vault 5 deleted; the next one lists it.
    const replies = [
      { vaults: [{ id: 2, name: "二" }], deleted: [5] },
      { vaults: [{ id: 2, name: "二" }, { id: 5, name: "五" }], deleted: [] },
    ];
    const flaky = { listVaults: async () => replies.shift() as VaultListResponse, createVault: server.createVault.bind(server) };
    const out = await reconcileVaultList(flaky, state, 2, { storage });
    expect(out.released).toEqual([]);
    expect(out.vaults["5"]).toBe(v5);
    expect(Object.keys(out.vaults).sort()).toEqual(["2", "5"]);

    // Deleted in both listings: released, once.
    server.vaults = [{ id: 2, name: "二" }];
    server.deleted = [5];
    const gone = await reconcileVaultList(server, state, 2, { storage });
    expect(gone.released).toEqual([{ id: 5, name: "五", keptAs: -1 }]);
  });

  test("a link that fails before it is done leaves no server vault behind; the retry makes one", async () => {
    const local = newVaultState(-1, "我的笔记");
    seed(local, { "n.md": "x" });
    const broken = Object.assign(Object.create(storage) as MemoryPrivateStorage, {
      ioFor: (v: VaultState) => ({ ...storage.ioFor(v), list: async () => Promise.reject(new Error("读不了")) }),
    });
    await expect(reconcileVaultList(server, inSession(local), -1, { storage: broken })).rejects.toThrow("读不了");
    expect(server.created).toEqual([]);
    const out = await reconcileVaultList(server, inSession(local), -1, { storage });
    expect(server.created).toEqual(["我的笔记"]);
    expect(out.linked).toMatchObject({ from: -1, to: 100, copied: 1 });
    expect(Object.keys(out.vaults)).toEqual(["100"]);
  });
});
