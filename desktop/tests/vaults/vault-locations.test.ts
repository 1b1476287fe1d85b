// Private-storage folders stay one vault's each through signing in (the
// built-in vault's folder adopted by a linked vault), signing out (a new
// built-in vault), binding, unbinding, creating and deleting vaults: no
// vault ever reads, writes, trashes or removes another's files.
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { VaultListResponse } from "../../src/sync/api";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import { MemoryPrivateStorage } from "../../src/sync/memory-storage";
import { privateDirName } from "../../src/sync/opfs";
import { reconcileVaultList, type Identity } from "../../src/sync/reconcile";
import { builtinVault, newVaultState, withDefaultVault, type VaultState } from "../../src/sync/state";
import { createVaultFrom, deleteVault, moveVaultLocation, unbindFolder, type VaultOpsContext } from "../../src/workspace/vaultOps";

class FakeServer {
  vaults: { id: number; name: string }[] = [];
  nextId = 100;
  async listVaults(): Promise<VaultListResponse> {
    return { vaults: this.vaults.map((v) => ({ ...v, created_at: "2026-01-01T00:00:00Z" })), deleted: [] };
  }
  async createVault(name: string) {
    const v = { id: this.nextId++, name };
    this.vaults.push(v);
    return v;
  }
}

const A: Identity = { serverUrl: "https://a.example", userId: 1 };
const B: Identity = { serverUrl: "https://b.example", userId: 4 };

let priv: MemoryPrivateStorage;
let disk: MemoryVaultIO;
let reg: { vaults: Record<string, VaultState>; active: number | null };

beforeEach(() => {
  priv = new MemoryPrivateStorage();
  disk = new MemoryVaultIO();
  reg = { vaults: {}, active: null };
});

const isPrivateAt = (loc: string) => loc.startsWith("opfs://");
const filesOf = (v: VaultState) =>
  isPrivateAt(v.localPath ?? "") ? priv.mem.storedPaths(privateDirName(v)) : disk.storedPaths(v.localPath ?? "");

// The operations' context over the registry above: private locations map to
// their real folders, anything else is a folder on disk.
function ctx(): VaultOpsContext {
  return {
    vaults: () => reg.vaults,
    activeId: () => reg.active,
    commit: (v, a) => {
      reg.vaults = v;
      reg.active = a;
    },
    client: () => null,
    insideShell: () => true,
    android: () => false,
    folderDialog: async () => null,
    ioAt: (v, loc) => (isPrivateAt(loc) ? priv.ioFor({ ...v, localPath: loc }) : disk),
    removePrivate: (v) => priv.removeDir(privateDirName(v)),
    files: () => filesOf(reg.vaults[String(reg.active)]),
    closeNote: vi.fn(),
    refresh: vi.fn(async () => undefined),
    sync: vi.fn(),
    toast: vi.fn(),
    prompt: async () => null,
    confirm: async () => true,
    errText: (e) => String(e),
    storage: null,
  };
}

function expectApart(vaults: Record<string, VaultState>) {
  const dirs = Object.values(vaults)
    .filter((v) => isPrivateAt(v.localPath ?? ""))
    .map((v) => privateDirName(v));
  expect(new Set(dirs).size).toBe(dirs.length);
}

async function signIn(server: FakeServer, who: Identity = A) {
  const out = await reconcileVaultList(server, { vaults: reg.vaults }, reg.active ?? -1, { storage: priv, identity: who });
  await out.removeObsolete();
  reg = { vaults: out.vaults, active: out.activeId };
  return out;
}

function signOut() {
  reg.vaults = withDefaultVault({ vaults: reg.vaults }).vaults;
}

describe("private folders of the built-in vault and its successors", () => {
  it("a later built-in vault bound and unbound never lands in the linked vault's folder", async () => {
    const server = new FakeServer();
    reg = { vaults: { "-1": builtinVault() }, active: -1 };
    priv.mem.seed("vault--1", "linked.md", "server vault's note");
    priv.mem.seed("vault--1", ".trash/gone.md", "its trash");
    await signIn(server);
    expect(privateDirName(reg.vaults["100"])).toBe("vault--1");

    signOut();
    reg.active = -1;
    const local = reg.vaults["-1"];
    expect(local.localPath).toBe("opfs://-1~2");
    priv.mem.seed(privateDirName(local), "mine.md", "local note");

    await moveVaultLocation(ctx(), "/disk/Mine");
    expect(reg.vaults["-1"].localPath).toBe("/disk/Mine");

    await unbindFolder(ctx());
    const back = reg.vaults["-1"];
    expect(back.localPath).toBe("opfs://-1~2");
    expect(back.privatePath).toBeUndefined();
    expect(filesOf(back)).toEqual(["mine.md"]);
    expect(filesOf(reg.vaults["100"])).toEqual([".trash/gone.md", "linked.md"]);
    expectApart(reg.vaults);

    // Deleting it removes only its own folder.
    await deleteVault(ctx(), -1);
    expect(priv.mem.storedPaths("vault--1")).toEqual([".trash/gone.md", "linked.md"]);
    expect(priv.mem.storedPaths("vault--1~2")).toEqual([]);
  });

  it("a bound record without a remembered folder unbinds into an empty folder of its own", async () => {
    // Stored before the folder was remembered: "opfs://-1" is the linked vault's.
    reg = {
      vaults: {
        "100": { ...newVaultState(100, "我的笔记"), localPath: "opfs://-1" },
        "-1": { ...builtinVault(), localPath: "/disk/Mine" },
      },
      active: -1,
    };
    priv.mem.seed("vault--1", "linked.md", "x");
    priv.mem.seed("vault--1~2", "stale.md", "left by an earlier vault");
    await unbindFolder(ctx());
    expect(reg.vaults["-1"].localPath).toBe("opfs://-1~3");
    expect(filesOf(reg.vaults["-1"])).toEqual([]);
    // Two records already sharing a folder: deleting one leaves it to the other.
    reg.vaults["-2"] = { ...newVaultState(-2, "旧"), localPath: "opfs://-1" };
    await deleteVault(ctx(), -2);
    expect(reg.vaults["-2"]).toBeUndefined();
    expect(priv.mem.storedPaths("vault--1")).toEqual(["linked.md"]);
    // A vault whose usual folder is free still unbinds there.
    reg = { vaults: { "-3": { ...newVaultState(-3, "x"), localPath: "/disk/X" } }, active: -3 };
    await unbindFolder(ctx());
    expect(reg.vaults["-3"].localPath).toBe("opfs://-3");
  });

  it("a new local vault with the freed id -1 does not take the linked vault's folder", async () => {
    const server = new FakeServer();
    reg = { vaults: { "-1": builtinVault() }, active: -1 };
    priv.mem.seed("vault--1", "linked.md", "server vault's note");
    await signIn(server);
    signOut();
    reg.active = -1;
    await deleteVault(ctx(), -1);
    expect(Object.keys(reg.vaults)).toEqual(["100"]);
    await createVaultFrom(ctx(), "新库");
    const made = reg.vaults[String(reg.active)];
    expect(made.id).toBe(-1);
    expect(privateDirName(made)).not.toBe("vault--1");
    expect(filesOf(made)).toEqual([]);
    expectApart(reg.vaults);

    // Signing in again links it to a server vault of its own.
    priv.mem.seed(privateDirName(made), "new.md", "n");
    await signIn(server);
    expect(Object.keys(reg.vaults).sort()).toEqual(["100", "101"]);
    expect(filesOf(reg.vaults["101"])).toEqual(["new.md"]);
    expect(filesOf(reg.vaults["100"])).toEqual(["linked.md"]);
    expectApart(reg.vaults);
  });

  it("a kept copy of another account's vault never shares an empty adopted folder", async () => {
    // Vault 100 of account A adopted "vault--1" and holds no file yet.
    reg = {
      vaults: {
        "100": { ...newVaultState(100, "我的笔记"), localPath: "opfs://-1", serverUrl: A.serverUrl, userId: A.userId },
        "7": { ...newVaultState(7, "B 的库"), serverUrl: B.serverUrl, userId: B.userId },
      },
      active: 100,
    };
    priv.mem.seed("vault-7", "b.md", "account B's note");
    const server = new FakeServer();
    server.vaults = [{ id: 100, name: "我的笔记" }];
    const out = await signIn(server, A);
    expect(out.released).toEqual([{ id: 7, name: "B 的库", keptAs: -1 }]);
    expect(privateDirName(reg.vaults["-1"])).not.toBe("vault--1");
    expect(filesOf(reg.vaults["-1"])).toEqual(["b.md"]);
    expect(filesOf(reg.vaults["100"])).toEqual([]);
    expectApart(reg.vaults);
  });
});
