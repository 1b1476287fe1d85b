// Creating, deleting, binding and unbinding vaults against an in-memory
// back-end and, for the server's part, the real pelnik-server.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { ApiClient } from "../../src/sync/api";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import { MemoryPrivateStorage } from "../../src/sync/memory-storage";
import { reconcileVaultList } from "../../src/sync/reconcile";
import { PENDING_PICK_KEY } from "../../src/sync/saf-io";
import { builtinVault, newVaultState, type VaultState } from "../../src/sync/state";
import {
  PICK_MAX_AGE_MS,
  bindFolder,
  createVault,
  createVaultFrom,
  deleteVault,
  moveVaultLocation,
  pickFolder,
  resumeFolderPick,
  unbindFolder,
  type VaultOpsContext,
  type VaultServer,
} from "../../src/workspace/vaultOps";
import { startServer, type RunningServer } from "../support/server";

function memStorage(): Storage {
  const m = new Map<string, string>();
  return {
    getItem: (k: string) => m.get(k) ?? null,
    setItem: (k: string, v: string) => void m.set(k, v),
    removeItem: (k: string) => void m.delete(k),
    clear: () => m.clear(),
    key: () => null,
    get length() {
      return m.size;
    },
  };
}

interface World {
  ctx: VaultOpsContext;
  io: MemoryVaultIO;
  state: { vaults: Record<string, VaultState>; active: number | null };
  toasts: [string, string | undefined][];
  confirms: { title: string; description?: string }[];
  removed: number[];
  storage: Storage;
}

function world(
  opts: {
    vaults?: VaultState[];
    active?: number;
    client?: VaultServer | null;
    identity?: { serverUrl: string; userId: number };
    shell?: boolean;
    confirm?: boolean;
    prompt?: string | null;
    folder?: string | null;
  } = {},
): World {
  const io = new MemoryVaultIO();
  const vs = opts.vaults ?? [builtinVault()];
  const state: World["state"] = { vaults: Object.fromEntries(vs.map((v) => [String(v.id), v])), active: opts.active ?? vs[0]?.id ?? null };
  const toasts: [string, string | undefined][] = [];
  const confirms: { title: string; description?: string }[] = [];
  const removed: number[] = [];
  const storage = memStorage();
  const ctx: VaultOpsContext = {
    vaults: () => state.vaults,
    activeId: () => state.active,
    commit: (v, a) => {
      state.vaults = v;
      state.active = a;
    },
    client: () => opts.client ?? null,
    identity: () => opts.identity ?? null,
    insideShell: () => !!opts.shell,
    android: () => false,
    folderDialog: async () => opts.folder ?? null,
    ioAt: () => io,
    removePrivate: async (v) => void removed.push(v.id),
    files: () => {
      const v = state.vaults[String(state.active)];
      return io.storedPaths(v?.localPath ?? "");
    },
    closeNote: vi.fn(),
    refresh: vi.fn(async () => undefined),
    sync: vi.fn(),
    toast: (m, k) => void toasts.push([m, k]),
    prompt: async () => opts.prompt ?? null,
    confirm: async (o) => {
      confirms.push({ title: o.title, description: o.description });
      return opts.confirm ?? true;
    },
    errText: (e) => (e instanceof Error ? e.message : String(e)),
    storage,
    now: () => 1_000_000_000,
  };
  return { ctx, io, state, toasts, confirms, removed, storage };
}

describe("creating", () => {
  it("makes a local vault from a name offline, below every id in use", async () => {
    const w = world({ vaults: [builtinVault(), newVaultState(-4, "x")], prompt: "  新库  " });
    await createVault(w.ctx);
    expect(w.state.active).toBe(-5);
    expect(w.state.vaults["-5"]).toMatchObject({ id: -5, name: "新库", localPath: "opfs://-5" });
    expect(w.toasts).toEqual([["已创建本地笔记库「新库」", "ok"]]);
    expect(w.ctx.closeNote).toHaveBeenCalled();
    await createVaultFrom(w.ctx, "   ");
    expect(Object.keys(w.state.vaults)).toHaveLength(3);
  });

  it("in the shell makes it from a picked folder, and refuses a folder that already is a vault", async () => {
    const w = world({ shell: true, folder: "/home/u/Notes" });
    await createVault(w.ctx);
    const rec = w.state.vaults[String(w.state.active)];
    expect(rec).toMatchObject({ name: "Notes", localPath: "/home/u/Notes", syncedAt: "/home/u/Notes" });
    expect(w.toasts.pop()).toEqual(["笔记库「Notes」已建在 /home/u/Notes", "ok"]);
    w.state.active = -1;
    await createVault(w.ctx);
    expect(w.toasts.pop()).toEqual(["这个文件夹已经是「Notes」了", "error"]);
    expect(w.state.active).toBe(rec.id);
    const none = world({ shell: true, folder: null });
    await createVault(none.ctx);
    expect(none.toasts).toEqual([]);
  });

  it("with a server uses its id and name; a failure says why and adds nothing", async () => {
    const client = { createVault: vi.fn(async (name: string) => ({ id: 7, name })), deleteVault: vi.fn(), renameVault: vi.fn() };
    const w = world({ client });
    await createVaultFrom(w.ctx, "Team");
    expect(w.state.vaults["7"]).toMatchObject({ id: 7, name: "Team" });
    expect(w.toasts).toEqual([["已创建笔记库「Team」", "ok"]]);
    client.createVault.mockRejectedValueOnce(new Error("quota"));
    await createVaultFrom(w.ctx, "More");
    expect(w.toasts.pop()).toEqual(["创建失败：quota", "error"]);
    expect(Object.keys(w.state.vaults).sort()).toEqual(["-1", "7"]);
  });
});

describe("deleting", () => {
  it("asks first; a server that refuses leaves the vault and says why", async () => {
    const client = { createVault: vi.fn(), deleteVault: vi.fn(async () => Promise.reject(new Error("network down"))), renameVault: vi.fn() };
    const w = world({ vaults: [newVaultState(3, "Work")], client });
    await deleteVault(w.ctx, 3);
    expect(w.confirms[0].title).toBe("删除笔记库「Work」？");
    expect(w.confirms[0].description).toContain("云端也会标记删除");
    expect(w.toasts).toEqual([["云端删除失败，笔记库未改变：network down", "error"]]);
    expect(w.state.vaults["3"]).toBeDefined();
    expect(w.removed).toEqual([]);
  });

  it("removes private storage, re-adds the default vault when none is left, and activates the highest id", async () => {
    const w = world({ vaults: [newVaultState(-2, "Only")], active: -2 });
    await deleteVault(w.ctx, -2);
    expect(w.removed).toEqual([-2]);
    expect(Object.keys(w.state.vaults)).toEqual(["-1"]);
    expect(w.state.active).toBe(-1);
    expect(w.toasts).toEqual([["已删除笔记库「Only」", "ok"]]);
    const bound = { ...newVaultState(-3, "B"), localPath: "/data/B" };
    const w2 = world({ vaults: [builtinVault(), newVaultState(-2, "x"), bound], active: -3 });
    await deleteVault(w2.ctx, -3);
    expect(w2.confirms[0].description).toContain("文件夹 /data/B 里的文件不会被删除");
    expect(w2.removed).toEqual([]);
    expect(w2.state.active).toBe(-1);
    expect(w2.toasts).toEqual([["已删除笔记库「B」（文件还在原文件夹里）", "ok"]]);
    const w3 = world({ confirm: false });
    await deleteVault(w3.ctx, -1);
    expect(w3.state.vaults["-1"]).toBeDefined();
  });
});

describe("binding and unbinding", () => {
  it("copies every file and reads it back before switching; the old place keeps its files", async () => {
    const w = world({ shell: true, folder: "/disk/Vault" });
    w.io.seed("opfs://local", "a.md", "alpha");
    w.io.seed("opfs://local", "img/p.png", new Uint8Array([1, 2, 3]));
    await bindFolder(w.ctx);
    expect(w.confirms[0].description).toBe("将把当前笔记库的 2 个文件复制到：\n/disk/Vault\n\n复制完成后，笔记库指向新位置。原位置的文件不会被删除，可自行清理。");
    expect(w.state.vaults["-1"]).toMatchObject({ localPath: "/disk/Vault", name: "Vault" });
    expect(w.io.storedPaths("/disk/Vault")).toEqual(["a.md", "img/p.png"]);
    expect(w.io.storedPaths("opfs://local")).toEqual(["a.md", "img/p.png"]);
    expect(w.toasts.pop()).toEqual(["已移动 2 个文件到新位置，库名改为「Vault」", "ok"]);
    await unbindFolder(w.ctx);
    expect(w.state.vaults["-1"]).toMatchObject({ localPath: "opfs://-1", localLabel: undefined });
    expect(w.io.storedPaths("/disk/Vault")).toEqual(["a.md", "img/p.png"]);
  });

  it("a failed copy or a copy that reads back wrong leaves the vault where it was", async () => {
    const w = world({ shell: true, folder: "/disk/V" });
    w.io.seed("opfs://local", "a.md", "alpha");
    w.io.failHook = (op, root) => {
      if (op === "write" && root === "/disk/V") throw new Error("disk full");
    };
    await bindFolder(w.ctx);
    expect(w.toasts.pop()).toEqual(["移动失败，笔记库位置未改变：disk full", "error"]);
    expect(w.state.vaults["-1"].localPath).toBe("opfs://local");
    w.io.failHook = null;
    // A lossy target: the write is accepted, the file later reads back different.
    const orig = w.io.readBinary.bind(w.io);
    w.io.readBinary = async (root, path) => (root === "/disk/V" ? new TextEncoder().encode("other") : orig(root, path));
    await moveVaultLocation(w.ctx, "/disk/V");
    expect(w.toasts.pop()?.[0]).toMatch(/^移动失败，笔记库位置未改变：「a.md」复制后读回的内容不一致/);
    expect(w.state.vaults["-1"].localPath).toBe("opfs://local");
  });

  it("an empty vault binds without asking; the browser cannot bind", async () => {
    const w = world({ shell: true, folder: "/disk/E" });
    await bindFolder(w.ctx);
    expect(w.confirms).toEqual([]);
    expect(w.toasts.pop()).toEqual(["已设置笔记库位置：E", "ok"]);
    const b = world();
    await bindFolder(b.ctx);
    expect(b.toasts.pop()?.[1]).toBe("error");
  });
});

describe("the phone's folder pick", () => {
  it("stores a pending record while picking and clears it after; cancel is no error", async () => {
    const w = world();
    let seen: string | null = null;
    w.ctx.android = () => true;
    w.ctx.pickTree = async () => {
      seen = w.storage.getItem(PENDING_PICK_KEY);
      throw new Error("用户已取消");
    };
    expect(await pickFolder(w.ctx, "bind", -1)).toBeNull();
    expect(JSON.parse(seen!)).toEqual({ action: "bind", vaultId: -1, at: 1_000_000_000 });
    expect(w.storage.getItem(PENDING_PICK_KEY)).toBeNull();
    expect(w.toasts).toEqual([["没有选择文件夹", "info"]]);
  });

  it.each([
    ["corrupt record", "{not json", null, []],
    ["record 16 minutes old", JSON.stringify({ action: "create", vaultId: null, at: 1_000_000_000 - 16 * 60_000 }), { folder: "content://t", label: "T" }, []],
    ["no result", JSON.stringify({ action: "create", vaultId: null, at: 1_000_000_000 }), null, [["上次选文件夹没有拿到结果，请再选一次", "info"]]],
    ["fresh create", JSON.stringify({ action: "create", vaultId: null, at: 1_000_000_000 - 1000 }), { folder: "content://t", label: "T", at: 1_000_000_000 }, [["笔记库「T」已建在 T", "ok"]]],
  ])("%s", async (_name, stored, result, toasts) => {
    const w = world();
    w.storage.setItem(PENDING_PICK_KEY, stored);
    w.ctx.takePendingTree = async () => result;
    await resumeFolderPick(w.ctx);
    expect(w.toasts).toEqual(toasts);
    expect(w.storage.getItem(PENDING_PICK_KEY)).toBeNull();
    expect(PICK_MAX_AGE_MS).toBe(15 * 60_000);
  });
});

describe("against the real server", () => {
  let server: RunningServer;
  beforeAll(async () => {
    server = await startServer({ env: { PELNIK_OPEN_REGISTRATION: "true" } });
  });
  afterAll(async () => {
    await server?.stop();
  });

  it("a folder vault made while signed in stays one record of its server vault at the next reconciliation", async () => {
    const email = `f${Date.now()}@example.test`;
    const res = await fetch(server.url + "/api/v1/auth/register", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ email, password: "correct horse battery" }) });
    expect(res.status).toBe(201);
    const s = await ApiClient.login(server.url, email, "correct horse battery");
    const client = new ApiClient(server.url, { access: s.access_token, refresh: s.refresh_token }, () => undefined, "");
    const who = { serverUrl: server.url, userId: s.user_id };
    const first = await client.createVault("活动库");
    const active = { ...newVaultState(first.id, "活动库"), ...who };
    const w = world({ client, identity: who, shell: true, folder: "/home/u/绑定库", vaults: [active] });
    await createVault(w.ctx);
    const id = w.state.active!;
    expect(w.state.vaults[String(id)]).toMatchObject({ localPath: "/home/u/绑定库" });

    // Back in the other vault, the next reconciliation runs (a relink, the start's silent one).
    const account = { ...who, email, deviceId: "d", tokens: { access: s.access_token, refresh: s.refresh_token } };
    const out = await reconcileVaultList(client, { account, vaults: w.state.vaults }, first.id, { storage: new MemoryPrivateStorage() });
    expect(out.released).toEqual([]);
    expect(Object.keys(out.vaults).map(Number).sort((a, b) => a - b)).toEqual([first.id, id]);
    expect(out.vaults[String(id)]).toMatchObject({ id, localPath: "/home/u/绑定库", serverUrl: server.url, userId: s.user_id });
  });

  it("creates and deletes a server vault; with the server gone the delete is refused and the vault stays", async () => {
    const email = `v${Date.now()}@example.test`;
    const res = await fetch(server.url + "/api/v1/auth/register", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ email, password: "correct horse battery" }) });
    expect(res.status).toBe(201);
    const s = await ApiClient.login(server.url, email, "correct horse battery");
    const client = new ApiClient(server.url, { access: s.access_token, refresh: s.refresh_token }, () => undefined, "");
    const w = world({ client });
    await createVaultFrom(w.ctx, "Server Vault");
    const id = w.state.active!;
    expect(id).toBeGreaterThan(0);
    expect((await client.listVaults()).vaults.map((v) => v.name)).toContain("Server Vault");
    await createVaultFrom(w.ctx, "Second");
    const second = w.state.active!;
    await deleteVault(w.ctx, id);
    expect(w.state.vaults[String(id)]).toBeUndefined();
    expect((await client.listVaults()).vaults.map((v) => v.id)).not.toContain(id);
    await server.stop();
    await deleteVault(w.ctx, second);
    expect(w.toasts.pop()?.[0]).toMatch(/^云端删除失败，笔记库未改变：/);
    expect(w.state.vaults[String(second)]).toBeDefined();
  });

});
