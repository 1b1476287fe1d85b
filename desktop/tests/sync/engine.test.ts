// The engine's rules one at a time: the guard's thresholds, the start checks,
// batches and size limits, the apply rules for pulled changes, paging, the
// reconciliation schedule and the lock shared with the save pipeline.
import { beforeEach, expect, test } from "vitest";
import { ApiClient, sha256Hex, type Change, type PullResponse } from "../../src/sync/api";
import {
  applyChange,
  BATCH_SIZE,
  emptyReport,
  knownOnServer,
  massDeleteWithheld,
  MAX_BINARY_BYTES,
  APPLY_WINDOW,
  TRANSFER_WINDOW,
  READ_AHEAD,
  reconcileIsDue,
  runSync,
  type SyncReport,
} from "../../src/sync/engine";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import type { VaultState } from "../../src/sync/state";
import { SyncEngine } from "../../src/sync/sync-engine";
import { FaultyFetch, GatedIO, isBlobPut, isPull, isPush } from "./devices";
import { ModelServer } from "./model-server";

test.each([
  [9, 10, false],
  [10, 30, true],
  [10, 34, false],
  [3, 3, true],
  [2, 2, false],
  [0, 5, false],
  [10, 33, true],
  [12, 40, true],
])("guard: %d missing of %d known withheld = %s", (missing, known, out) => {
  expect(massDeleteWithheld(missing, known)).toBe(out);
});

test.each([
  [undefined, false, 0, true],
  [1_000, true, 1_000 + 4 * 60_000, false],
  [1_000, true, 1_000 + 6 * 60_000, true],
  [1_000, false, 1_000 + 6 * 60_000, false],
  [1_000, false, 1_000 + 604_800_000, true],
])("reconcile due: at %s, failed %s, now %d → %s", (at, due, now, out) => {
  const v: VaultState = { id: 1, name: "v", cursor: 1, versions: {}, bases: {} };
  if (at !== undefined) v.reconciledAt = at;
  v.reconcileDue = due;
  expect(reconcileIsDue(v, now)).toBe(out);
});

// ---------------------------------------------------------------------------
// Against the protocol model

let model: ModelServer;
let faults: FaultyFetch;
let client: ApiClient;
let io: GatedIO;
let vault: VaultState;
const root = "mem://r";

async function vaultOnModel(): Promise<VaultState> {
  const v = await client.createVault("v");
  return { id: v.id, name: "v", cursor: 0, versions: {}, bases: {}, localPath: root };
}

beforeEach(async () => {
  model = new ModelServer();
  faults = new FaultyFetch(model.fetch);
  client = new ApiClient(model.url, await model.signedIn(), () => undefined, "me", { fetch: faults.fetch });
  io = new GatedIO();
  vault = await vaultOnModel();
  faults.log = [];
});

/** Another device's client on the same account. */
function other(id = "other"): ApiClient {
  return new ApiClient(model.url, client.tokens, () => undefined, id, { fetch: model.fetch });
}

async function pushFrom(c: ApiClient, path: string, text: string, base: number) {
  const hash = await c.putBlob(new TextEncoder().encode(text));
  return (await c.push(vault.id, [{ client_change_id: crypto.randomUUID(), path, op: "upsert", blob_hash: hash, base_version: base }])).results[0];
}

test("start checks: no root, a local vault, a relocated vault", async () => {
  expect((await runSync("push", client, vault, io, "me", "")).errors).toEqual(["该 vault 未绑定本地文件夹"]);
  const local: VaultState = { id: -3, name: "A", cursor: 0, versions: {}, bases: {} };
  const r = await runSync("push", client, local, io, "me", root);
  expect(r).toEqual(emptyReport({ unlinked: true, errors: ["「A」还是本地笔记库，正在接入云端…"], recordUnchanged: true }));
  expect(faults.log).toEqual([]);
  // A copy kept from another server's vault is never linked on its own: the run says why.
  const kept: VaultState = { ...local, releasedFrom: { serverUrl: "http://127.0.0.1:18080", userId: 1, id: 4 } };
  const rk = await runSync("push", client, kept, io, "me", root);
  expect(rk.errors).toEqual([
    "「A」是另一台服务器（127.0.0.1:18080）上的笔记库留在这台设备上的副本，不会自动接入现在登录的服务器；登录回原来的服务器就能接着同步",
  ]);
  // Kept from this very server (another account, or not yet restored): linking is still up to the reconciliation.
  const same: VaultState = { ...local, releasedFrom: { serverUrl: client.baseUrl, userId: 9, id: 4 } };
  expect((await runSync("push", client, same, io, "me", root)).errors).toEqual(["「A」还是本地笔记库，正在接入云端…"]);
  expect(faults.log).toEqual([]);

  io.seed(root, "a.md", "a");
  await runSync("full", client, vault, io, "me", root);
  const moved = new MemoryVaultIO();
  moved.seed("mem://new", "b.md", "b");
  const r2 = await runSync("full", client, vault, moved, "me", "mem://new");
  expect(r2.relocated).toEqual({ from: root, to: "mem://new" });
  // Pulled first from cursor 0 (a.md arrives), nothing deleted on the server.
  expect(await moved.read("mem://new", "a.md")).toBe("a");
  expect(r2.pushed).toBe(1);
  expect(Object.keys(vault.tombstones ?? {})).toEqual([]);
});

test("changed notes only, base version 0 for new ones, even when empty", async () => {
  io.seed(root, "empty.md", "");
  io.seed(root, "same.md", "s");
  vault.syncedAt = root;
  vault.cursor = 1;
  vault.versions["same.md"] = 4;
  vault.bases["same.md"] = "s";
  faults.inject("before", isPull, 10);
  const r = await runSync("push", client, vault, io, "me", root);
  expect(r.pushed).toBe(1);
  expect(vault.versions["empty.md"]).toBe(1);
});

test("an empty note created again at a deleted path is sent", async () => {
  await synced("e.md", "old");
  await io.remove(root, "e.md");
  await runSync("push", client, vault, io, "me", root);
  expect(vault.tombstones).toEqual({ "e.md": 2 });
  io.seed(root, "e.md", "");
  const r = await runSync("push", client, vault, io, "me", root);
  expect(r.pushed).toBe(1);
  expect(vault.versions["e.md"]).toBe(3);
  expect(vault.tombstones).toEqual({});
});

test("a file renamed away between listing and reading is skipped; other read errors still fail the run", async () => {
  io.seed(root, "untitled.md", "# Foo");
  io.seed(root, "keep.md", "k");
  vault.syncedAt = root;
  // The title rename lands between the run's listing and its read.
  io.failHook = (op, _r, p) => {
    if (op === "read" && p === "untitled.md") {
      io.failHook = null;
      void io.remove(root, "untitled.md");
      throw new Error("A requested file or directory could not be found");
    }
  };
  const r = await runSync("push", client, vault, io, "me", root);
  expect(r.errors).toEqual([]);
  expect(r.pushed).toBe(1);
  expect(vault.versions["keep.md"]).toBe(1);
  io.failHook = (op, _r, p) => {
    if (op === "read" && p === "keep.md") throw new Error("磁盘坏了");
  };
  io.seed(root, "keep.md", "k2");
  const r2 = await runSync("push", client, vault, io, "me", root);
  expect(r2.errors).toEqual(["keep.md 读取失败：磁盘坏了"]);
});

test("the binary size limit: exactly 50 MiB is sent, one byte more is reported", async () => {
  io.seed(root, "ok.bin", new Uint8Array(MAX_BINARY_BYTES));
  io.seed(root, "big.bin", new Uint8Array(MAX_BINARY_BYTES + 1));
  const r = await runSync("push", client, vault, io, "me", root);
  expect(r.errors).toEqual(["big.bin 超过 50MB，服务端不收（当前 50.0MB）"]);
  expect(r.pushed).toBe(1);
}, 180_000); // hashes 100 MiB: slow on a loaded two-core machine

test("450 changes go out as 200, 200, 50; a failed second batch stops the third", async () => {
  for (let i = 0; i < 450; i++) io.seed(root, `n${i}.md`, "t" + i);
  faults.inject("500", isPush, 1, 1);
  const r = await runSync("push", client, vault, io, "me", root);
  expect(faults.count(isPush)).toBe(2);
  expect(r.pushed).toBe(200);
  expect(r.errors).toEqual(["推送失败：injected 500"]);
  const r2 = await runSync("push", client, vault, io, "me", root);
  expect(r2.pushed).toBe(250);
  expect(faults.count(isPush)).toBe(4);
});

test("hidden paths are never counted missing nor deleted", async () => {
  vault.syncedAt = root;
  vault.cursor = 1;
  for (const p of [".obsidian/a.md", ".b.md", "x/.c.md"]) {
    io.seed(root, p, "hidden");
    vault.versions[p] = 1;
    vault.bases[p] = "hidden";
  }
  io.seed(root, "v.md", "v");
  vault.versions["v.md"] = 1;
  vault.bases["v.md"] = "v";
  faults.inject("before", isPull, 10);
  const r = await runSync("push", client, vault, io, "me", root);
  expect(r.massDelete).toBeUndefined();
  expect(faults.count(isPush)).toBe(0);
});

test("a pulled path that breaks the vault-path rule never touches a file", async () => {
  const report = emptyReport();
  const bad = ["../escape.md", "/abs.md", "a//b.md", "a\\b.md", "./x.md", ""];
  for (const path of bad) {
    const c: Change = { seq: 1, path, op: "upsert", blob_hash: "x", version: 1, device_id: "o", created_at: "" };
    await expect(applyChange(client, vault, io, root, c, report)).rejects.toThrow(/路径无效/);
    await expect(applyChange(client, vault, io, root, { ...c, op: "delete" }, report)).rejects.toThrow(/路径无效/);
  }
  expect(io.roots.get(root)?.size ?? 0).toBe(0);
  expect(faults.log).toEqual([]);
  expect(vault.versions).toEqual({});
});

test("a pulled change with a bad path is reported, skipped, and the pull goes on", async () => {
  const page: PullResponse = {
    changes: [
      { seq: 1, path: "../x.md", op: "delete", blob_hash: "", version: 1, device_id: "o", created_at: "" },
      { seq: 2, path: "ok.md", op: "delete", blob_hash: "", version: 1, device_id: "o", created_at: "" },
    ],
    next_cursor: 2,
  };
  const stub = scripted([page, { changes: [], next_cursor: 2 }]);
  vault.cursor = 0;
  const r = await runSync("pull", stub, vault, io, "me", root);
  expect(r.errors).toEqual(['应用 ../x.md 失败：路径无效，不写入本地："../x.md"']);
  expect(vault.reconcileDue).toBe(true);
  expect(vault.versions).toEqual({ "ok.md": 1 });
});

/** A client whose pull pages are scripted; every other call fails. */
function scripted(pages: PullResponse[], log: number[] = []): ApiClient {
  let i = 0;
  return {
    pullPage: async (_v: number, cursor: number) => {
      log.push(cursor);
      return pages[Math.min(i++, pages.length - 1)];
    },
    history: async () => ({ versions: [] }),
  } as unknown as ApiClient;
}

test("own echoes skip only when the known version covers them; next_cursor equal to the request ends paging", async () => {
  vault.cursor = 10;
  vault.syncedAt = root;
  vault.reconciledAt = Date.now();
  vault.versions = { "a.md": 7, "b.md": 6 };
  io.seed(root, "b.md", "b");
  vault.bases["b.md"] = "b";
  const pages: PullResponse[] = [
    {
      changes: [
        { seq: 11, path: "a.md", op: "upsert", blob_hash: "h", version: 7, device_id: "me", created_at: "" },
        { seq: 12, path: "b.md", op: "delete", blob_hash: "", version: 7, device_id: "me", created_at: "" },
      ],
      next_cursor: 10,
    },
  ];
  const cursors: number[] = [];
  const r = await runSync("pull", scripted(pages, cursors), vault, io, "me", root);
  expect(r.errors).toEqual([]);
  expect(cursors).toEqual([10]);
  // b.md was applied (known 6 < 7): the unchanged note went to the trash.
  expect(vault.tombstones).toEqual({ "b.md": 7 });
  expect(io.storedPaths(root).filter((p) => p.startsWith(".trash/"))).toHaveLength(1);
  expect(vault.cursor).toBe(12);
});

test("a log longer than 100 pages is read 50,000 changes per run", async () => {
  vault.cursor = 1;
  vault.syncedAt = root;
  vault.reconciledAt = Date.now();
  let served = 0;
  const stub = {
    pullPage: async (_v: number, cursor: number) => {
      const changes: Change[] = [];
      for (let k = 1; k <= 500 && cursor + k <= 120_000; k++) {
        changes.push({ seq: cursor + k, path: ".larko/x", op: "delete", blob_hash: "", version: cursor + k, device_id: "o", created_at: "" });
      }
      served += changes.length;
      return { changes, next_cursor: changes.length ? cursor + changes.length : cursor };
    },
  } as unknown as ApiClient;
  await runSync("pull", stub, vault, io, "me", root);
  expect(served).toBe(50_000);
  expect(vault.cursor).toBe(50_001);
});

async function synced(path: string, text: string) {
  io.seed(root, path, text);
  await runSync("full", client, vault, io, "me", root);
  expect(vault.bases[path]).toBe(text);
}

test("pulled delete: an edited note is pushed back, an unedited one goes to the trash", async () => {
  await synced("edited.md", "e");
  await synced("plain.md", "p");
  const o = other();
  await o.push(vault.id, [{ client_change_id: "d1", path: "edited.md", op: "delete", base_version: 1 }]);
  await o.push(vault.id, [{ client_change_id: "d2", path: "plain.md", op: "delete", base_version: 1 }]);
  await io.write(root, "edited.md", "e plus edit");
  const r = await runSync("pull", client, vault, io, "me", root);
  expect(r.errors).toEqual([]);
  expect(await io.read(root, "edited.md")).toBe("e plus edit");
  expect(vault.versions["edited.md"]).toBe(3);
  expect(await io.exists(root, "plain.md")).toBe(false);
  const trashed = io.storedPaths(root).filter((p) => p.startsWith(".trash/"));
  expect(trashed).toHaveLength(1);
  expect(await io.read(root, trashed[0])).toBe("p");
});

test("a delete undone later in the page: the note never leaves the vault, no trash copy, local edits merge", async () => {
  await synced("plain.md", "p");
  await synced("edited.md", "a\nb\nc");
  const o = other();
  for (const [path, text] of [
    ["plain.md", "p"],
    ["edited.md", "a\nb\nc!"],
  ]) {
    await o.push(vault.id, [{ client_change_id: "d-" + path, path, op: "delete", base_version: 1 }]);
    await pushFrom(o, path, text, 2);
  }
  await io.write(root, "edited.md", "A\nb\nc");
  const removed: string[] = [];
  const remove = io.remove.bind(io);
  io.remove = async (r: string, p: string) => {
    removed.push(p);
    return remove(r, p);
  };
  const r = await runSync("pull", client, vault, io, "me", root);
  expect(r.errors).toEqual([]);
  expect(removed).toEqual([]);
  expect(io.storedPaths(root).filter((p) => p.startsWith(".trash/"))).toEqual([]);
  expect(await io.read(root, "plain.md")).toBe("p");
  expect(await io.read(root, "edited.md")).toBe("A\nb\nc!");
  expect(vault.versions["plain.md"]).toBe(3);
  expect(vault.tombstones?.["plain.md"]).toBeUndefined();
});

test("a pulled delete whose trash copy cannot be written keeps the file and retries later", async () => {
  await synced("t.md", "keep me");
  await other().push(vault.id, [{ client_change_id: "d", path: "t.md", op: "delete", base_version: 1 }]);
  io.failHook = (op, _r, p) => {
    if (op === "write" && p?.startsWith(".trash/")) throw new Error("disk full");
  };
  const r = await runSync("pull", client, vault, io, "me", root);
  expect(r.errors).toEqual(["应用 t.md 失败：放入回收站失败，文件保留：disk full"]);
  expect(await io.read(root, "t.md")).toBe("keep me");
  expect(vault.reconcileDue).toBe(true);
  io.failHook = null;
  vault.reconciledAt = Date.now() - 301_000;
  const r2 = await runSync("pull", client, vault, io, "me", root);
  expect(r2.errors).toEqual([]);
  expect(await io.exists(root, "t.md")).toBe(false);
  expect(vault.reconcileDue).toBe(false);
});

test("pulled delete of a never-synced note: kept unless the server held that very text", async () => {
  await synced("seed.md", "s");
  const o = other();
  await pushFrom(o, "mine.md", "server text", 0);
  await o.push(vault.id, [{ client_change_id: "d", path: "mine.md", op: "delete", base_version: 1 }]);
  await pushFrom(o, "theirs.md", "same text", 0);
  await o.push(vault.id, [{ client_change_id: "d2", path: "theirs.md", op: "delete", base_version: 1 }]);
  io.seed(root, "mine.md", "local only text");
  io.seed(root, "theirs.md", "same text");
  vault.versions = { "seed.md": vault.versions["seed.md"] };
  const r = await runSync("pull", client, vault, io, "me", root);
  expect(r.errors).toEqual([]);
  expect(await io.read(root, "mine.md")).toBe("local only text");
  expect(await io.exists(root, "theirs.md")).toBe(false);
  // The next push sends the kept note as a new upsert.
  const p = await runSync("push", client, vault, io, "me", root);
  expect(p.pushed).toBe(1);
});

test("a merge whose push meets a new conflict stays pending: the next run sends it", async () => {
  await synced("m.md", "1\n2\n3\n4\n5");
  const o = other();
  await pushFrom(o, "m.md", "ONE\n2\n3\n4\n5", 1);
  await io.write(root, "m.md", "1\n2\n3\n4\nFIVE");
  // Another device moves the head again between our pull and our push of the merge.
  let raced = false;
  const racing = new FaultyFetch(async (u, i) => {
    if (!raced && i?.method === "POST" && u.includes("/sync/push")) {
      raced = true;
      await pushFrom(o, "m.md", "ONE\n2\nTHREE\n4\n5", 2);
    }
    return model.fetch(u, i);
  });
  const c2 = new ApiClient(model.url, client.tokens, () => undefined, "me", { fetch: racing.fetch });
  const r = await runSync("pull", c2, vault, io, "me", root);
  expect(r.merged).toBe(1);
  expect(r.errors).toEqual(["m.md 合并回推遇到新冲突，将在下轮同步重试"]);
  expect(await io.read(root, "m.md")).toBe("ONE\n2\n3\n4\nFIVE");
  // The server's text is the base, so the merge is not mistaken for synced.
  expect(vault.bases["m.md"]).toBe("ONE\n2\n3\n4\n5");
  const r2 = await runSync("full", client, vault, io, "me", root);
  expect(r2.errors).toEqual([]);
  expect(await io.read(root, "m.md")).toBe("ONE\n2\nTHREE\n4\nFIVE");
  const head = await other().history(vault.id, "m.md", 1);
  const text = new TextDecoder().decode(await client.getBlob(head.versions[0].blob_hash));
  expect(text).toBe("ONE\n2\nTHREE\n4\nFIVE");
});

test("binary upsert over a local file never synced keeps the local bytes as a copy", async () => {
  await synced("seed.md", "s");
  const o = other();
  const hash = await o.putBlob(new Uint8Array([9, 9]));
  await o.push(vault.id, [{ client_change_id: "b", path: "img.png", op: "upsert", blob_hash: hash, base_version: 0 }]);
  io.seed(root, "img.png", new Uint8Array([1, 2]));
  const r = await runSync("pull", client, vault, io, "me", root);
  expect(r.conflicts).toHaveLength(1);
  expect(r.conflicts[0]).toMatch(/^img\.conflict-.*\.png$/);
  expect([...(await io.readBinary(root, r.conflicts[0]))]).toEqual([1, 2]);
  expect([...(await io.readBinary(root, "img.png"))]).toEqual([9, 9]);
});

test("knownOnServer: with gathered hashes, or by the server's history", async () => {
  const o = other();
  await pushFrom(o, "k.md", "held", 0);
  const h = await sha256Hex(new TextEncoder().encode("held"));
  expect(await knownOnServer(client, vault, "k.md", h)).toBe(true);
  expect(await knownOnServer(client, vault, "k.md", "nope")).toBe(false);
  expect(await knownOnServer(client, vault, "k.md", h, new Map([["k.md", new Set(["x"])]]))).toBe(false);
  faults.inject("500", () => true);
  await expect(knownOnServer(client, vault, "k.md", h)).rejects.toMatchObject({ status: 500 });
  faults.clear();
  await expect(knownOnServer(client, { ...vault, id: 999 }, "k.md", h)).resolves.toBe(false);
});

test("the save pipeline's write waits for an apply of the same note and merges with it", async () => {
  const engine = new SyncEngine();
  await synced("n.md", "a\nb\nc\nd");
  await pushFrom(other(), "n.md", "A\nb\nc\nd", 1);
  const gate = io.gateRead("n.md");
  const run = engine.runSync({ client, vault, io, deviceId: "me", root, mode: "pull" });
  await gate.reached;
  expect(engine.locks.busy(root, "n.md")).toBe(true);
  const save = engine.writeNote(io, root, "n.md", "a\nb\nc\nD");
  gate.release();
  const [rep, saved] = await Promise.all([run, save]);
  expect(rep.pulled).toBe(1);
  expect(saved).toEqual({ text: "A\nb\nc\nD", merged: true, conflict: null });
  // A second save of the same buffer keeps merging against what it started from.
  const again = await engine.writeNote(io, root, "n.md", "a\nb\nc\nD!");
  expect(again.text).toBe("A\nb\nc\nD!");
  // Unmergeable: the editor's text is written and the disk text kept as a copy.
  const clash = await engine.writeNote(io, root, "n.md", "X\nb\nc\nD!", { base: "Z\nb\nc\nD!" });
  expect(clash.merged).toBe(false);
  expect(await io.read(root, "n.md")).toBe("X\nb\nc\nD!");
  expect(await io.read(root, clash.conflict!)).toContain("A\nb\nc\nD!");
});

test("conflict copies made within one second do not overwrite each other", async () => {
  const report: SyncReport = emptyReport();
  await synced("c.md", "x");
  const o = other();
  await pushFrom(o, "c.md", "server 1", 1);
  await io.write(root, "c.md", "local 1");
  await runSync("pull", client, vault, io, "me", root);
  await pushFrom(o, "c.md", "server 2", 2);
  const c: Change = { seq: 99, path: "c.md", op: "upsert", blob_hash: await sha256Hex(new TextEncoder().encode("server 2")), version: 3, device_id: "o", created_at: "" };
  await applyChange(client, vault, io, root, c, report);
  const copies = io.storedPaths(root).filter((p) => p.includes(".conflict-"));
  expect(copies).toHaveLength(2);
});

test("blob by blob (an older server): transfers run up to the window at once, notes are read ahead of them; every blob is on the server before a push names it; applies keep log order", async () => {
  // A transport that delays blob transfers by varying amounts and records the order of events.
  const events: string[] = [];
  let inFlight = 0;
  let peak = 0;
  let reads = 0;
  let readsAtFirstPut = -1;
  const slow = async (url: string, init?: RequestInit) => {
    const method = (init?.method ?? "GET").toUpperCase();
    const blob = url.includes("/blobs/") ? url.slice(url.lastIndexOf("/") + 1) : null;
    if (method === "POST" && url.includes("/sync/push")) {
      const body = JSON.parse(String(init!.body)) as { changes: { blob_hash?: string }[] };
      events.push("push " + body.changes.map((c) => c.blob_hash).join(","));
    }
    if (!blob) return faults.fetch(url, init);
    inFlight++;
    peak = Math.max(peak, inFlight);
    await new Promise((r) => setTimeout(r, 1 + (parseInt(blob.slice(0, 2), 16) % 7)));
    try {
      const res = await faults.fetch(url, init);
      events.push(`${method} ${blob} ${res.status}`);
      if (method === "PUT" && readsAtFirstPut < 0) readsAtFirstPut = reads;
      return res;
    } finally {
      inFlight--;
    }
  };
  const c = new ApiClient(model.url, client.tokens, () => undefined, "me", { fetch: slow, batchBlobs: false });
  const n = 60;
  for (let i = 0; i < n; i++) io.seed(root, `n${i}.md`, "note " + i);
  for (let i = 0; i < 10; i++) io.seed(root, `a${i}.bin`, new Uint8Array([i, 1, 2]));
  io.failHook = (op) => void (op === "read" && reads++);
  const progress: string[] = [];
  const r = await runSync("push", c, vault, io, "me", root, {}, { onProgress: (p) => progress.push(`${p.phase} ${p.done}/${p.total}`) });
  expect(r.errors).toEqual([]);
  expect(r.pushed).toBe(n + 10);
  expect(peak).toBeGreaterThan(1);
  expect(peak).toBeLessThanOrEqual(TRANSFER_WINDOW);
  // Storage does not wait for the network: notes were read beyond the uploads' window.
  expect(readsAtFirstPut).toBeGreaterThan(TRANSFER_WINDOW);
  expect(readsAtFirstPut).toBeLessThanOrEqual(READ_AHEAD);
  io.failHook = null;
  expect(progress.at(-1)).toBe(`upload ${n + 10}/${n + 10}`);
  // Each hash named by a push was answered 2xx (uploaded, or already held) before that push.
  for (const [k, e] of events.entries()) {
    if (!e.startsWith("push ")) continue;
    const before = events.slice(0, k);
    for (const h of e.slice(5).split(",")) expect(before.some((x) => /^(PUT|HEAD) /.test(x) && x.includes(h) && /2\d\d$/.test(x)), h).toBe(true);
  }

  // Another device downloads them concurrently, and each file ends with its newest text.
  await pushFrom(other(), "n0.md", "note 0 edited", 1);
  peak = 0;
  const io2 = new MemoryVaultIO();
  const v2: VaultState = { id: vault.id, name: "v", cursor: 0, versions: {}, bases: {}, localPath: "mem://second" };
  const r2 = await runSync("full", c, v2, io2, "second", "mem://second");
  expect(r2.errors).toEqual([]);
  expect(peak).toBeGreaterThan(1);
  expect(peak).toBeLessThanOrEqual(TRANSFER_WINDOW);
  expect(await io2.read("mem://second", "n0.md")).toBe("note 0 edited");
  for (let i = 1; i < n; i++) expect(await io2.read("mem://second", `n${i}.md`)).toBe("note " + i);
  expect([...(await io2.readBinary("mem://second", "a9.bin"))]).toEqual([9, 1, 2]);

  // A third device whose storage is slow: the catch-up's applies of different
  // paths overlap, within their window, and every file still ends right.
  let writing = 0;
  let peakWrites = 0;
  class SlowIO extends MemoryVaultIO {
    override async write(r: string, p: string, t: string): Promise<void> {
      writing++;
      peakWrites = Math.max(peakWrites, writing);
      await new Promise((res) => setTimeout(res, 5));
      try {
        await super.write(r, p, t);
      } finally {
        writing--;
      }
    }
  }
  peak = 0;
  const io3 = new SlowIO();
  const v3: VaultState = { id: vault.id, name: "v", cursor: 0, versions: {}, bases: {}, localPath: "mem://third" };
  const r3 = await runSync("full", c, v3, io3, "third", "mem://third");
  expect(r3.errors).toEqual([]);
  expect(peakWrites).toBeGreaterThan(1);
  expect(peakWrites).toBeLessThanOrEqual(APPLY_WINDOW);
  expect(peak).toBeLessThanOrEqual(TRANSFER_WINDOW);
  expect(await io3.read("mem://third", "n0.md")).toBe("note 0 edited");
  for (let i = 1; i < n; i++) expect(await io3.read("mem://third", `n${i}.md`)).toBe("note " + i);
  expect(v3.cursor).toBeGreaterThan(0);
});

test.each([
  ["every upload succeeds", null],
  ["one upload fails", 5],
])("blob by blob, pipelined pushes (%s): a batch goes out before later uploads end, never before its own blobs; uploads stay a bounded way ahead", async (_label, failAt) => {
  const n = 450;
  for (let i = 0; i < n; i++) io.seed(root, `n${String(i).padStart(3, "0")}.md`, "note " + i);
  const events: string[] = [];
  const batches: string[][] = [];
  let puts = 0;
  let putsAtFirstPush = -1;
  let releaseFirst!: () => void;
  const firstHeld = new Promise<void>((r) => (releaseFirst = r));
  if (failAt !== null) {
    const h = await sha256Hex(new TextEncoder().encode("note " + failAt));
    faults.inject("500", (m, u) => isBlobPut(m, u) && u.endsWith("/" + h));
  }
  const recording = async (url: string, init?: RequestInit) => {
    const method = (init?.method ?? "GET").toUpperCase();
    if (method === "POST" && url.includes("/sync/push")) {
      const body = JSON.parse(String(init!.body)) as { changes: { path: string; blob_hash?: string }[] };
      events.push("push " + body.changes.map((c) => c.blob_hash).join(","));
      batches.push(body.changes.map((c) => c.path));
      // The first push is held while the uploads go on behind it.
      if (batches.length === 1) {
        putsAtFirstPush = puts;
        await firstHeld;
      }
      return faults.fetch(url, init);
    }
    if (!url.includes("/blobs/")) return faults.fetch(url, init);
    await new Promise((r) => setTimeout(r, 1));
    const res = await faults.fetch(url, init);
    if (method === "PUT") puts++;
    events.push(`${method} ${url.slice(url.lastIndexOf("/") + 1)} ${res.status}`);
    return res;
  };
  const c = new ApiClient(model.url, client.tokens, () => undefined, "me", { fetch: recording, batchBlobs: false });
  const run = runSync("full", c, vault, io, "me", root);
  for (let i = 0; i < 500 && batches.length === 0; i++) await new Promise((r) => setTimeout(r, 2));
  // Let the uploads run as far as they may while the push waits (quiet for 100 ms).
  for (let seen = -1, quiet = 0; quiet < 5; ) {
    quiet = seen === puts ? quiet + 1 : 0;
    seen = puts;
    await new Promise((r) => setTimeout(r, 20));
  }
  expect(putsAtFirstPush).toBeLessThan(n);
  expect(puts, "uploads went on behind the first push").toBeGreaterThan(BATCH_SIZE + 1);
  expect(puts, "and stopped a batch ahead of it").toBeLessThanOrEqual(2 * BATCH_SIZE + READ_AHEAD + 1);
  releaseFirst();
  const r = await run;

  // Batches keep their size and the notes' order; a failed upload leaves out its own file only.
  const failed = failAt === null ? [] : [`n${String(failAt).padStart(3, "0")}.md`];
  expect(batches.map((b) => b.length)).toEqual([200, 200, 50 - failed.length]);
  expect(batches.flat()).toEqual(io.storedPaths(root).filter((p) => !failed.includes(p)).sort());
  expect(r.pushed).toBe(n - failed.length);
  expect(r.errors).toEqual(failed.map((p) => p + " 内容上传失败：上传附件失败 HTTP 500"));
  // Each hash named by a push was answered 2xx before that push.
  for (const [k, e] of events.entries()) {
    if (!e.startsWith("push ")) continue;
    const before = events.slice(0, k);
    for (const h of e.slice(5).split(",")) expect(before.some((x) => x.startsWith("PUT " + h + " 2")), h).toBe(true);
  }
  // A fresh first sync asks the server nothing about blobs.
  expect(faults.count((m) => m === "HEAD")).toBe(0);
  // The failed upload keeps the vault marked, so the next run asks before sending what it does not know.
  expect(vault.uploadsStarted).toBe(failAt === null ? undefined : true);
  const again = await runSync("full", c, vault, io, "me", root);
  expect(again).toMatchObject({ pushed: failed.length, errors: [] });
  expect(faults.count((m) => m === "HEAD")).toBe(failed.length);
  expect(vault.uploadsStarted).toBeUndefined();
});

test("progress: an upload run reports every file, an idle run reports nothing", async () => {
  for (let i = 0; i < 30; i++) io.seed(root, `p${i}.md`, "p" + i);
  const seen: string[] = [];
  const hooks = { onProgress: (p: { phase: string; done: number; total: number }) => seen.push(`${p.phase} ${p.done}/${p.total}`) };
  await runSync("full", client, vault, io, "me", root, {}, hooks);
  expect(seen).toEqual(Array.from({ length: 30 }, (_, i) => `upload ${i + 1}/30`));
  seen.length = 0;
  await runSync("full", client, vault, io, "me", root, {}, hooks);
  expect(seen).toEqual([]);
  // Another device's first sync reports its downloads.
  const v2: VaultState = { id: vault.id, name: "v", cursor: 0, versions: {}, bases: {}, localPath: "mem://d" };
  await runSync("full", client, v2, new MemoryVaultIO(), "d", "mem://d", {}, hooks);
  expect(seen.at(-1)).toBe("download 30/30");
  expect(seen.length).toBe(30);
});

// ---------------------------------------------------------------------------
// Targeted pushes: only the paths the app wrote

/** Records every file operation of the back-end from now on. */
function recordOps(): string[] {
  const ops: string[] = [];
  io.failHook = (op, _r, p) => void ops.push(p === undefined ? op : op + " " + p);
  return ops;
}

test("a targeted push reads only its paths; a later full scan still finds an external change", async () => {
  io.seed(root, "a.md", "a");
  io.seed(root, "b.md", "b");
  io.seed(root, "img.png", new Uint8Array([1, 2, 3]));
  await runSync("full", client, vault, io, "me", root);
  io.seed(root, "a.md", "a saved");
  io.seed(root, "b.md", "b changed by another program");
  const ops = recordOps();
  faults.log = [];
  const r = await runSync("full", client, vault, io, "me", root, { only: ["a.md", "a.md"] });
  expect(r).toMatchObject({ pushed: 1, errors: [], unsettled: [] });
  expect(ops).toEqual(["exists a.md", "read a.md"]);
  expect(faults.count(isPush)).toBe(1);
  // It pulls as usual.
  expect(faults.count(isPull)).toBeGreaterThan(0);
  expect(vault.bases["a.md"]).toBe("a saved");
  expect(vault.bases["b.md"]).toBe("b");

  const full = await runSync("full", client, vault, io, "me", root);
  expect(full.pushed).toBe(1);
  expect(vault.bases["b.md"]).toBe("b changed by another program");
});

test("a targeted push sends a rename as delete plus upsert and a delete through the guard", async () => {
  for (const p of ["x.md", "y.md", "z.md"]) io.seed(root, p, p);
  await runSync("full", client, vault, io, "me", root);
  io.seed(root, "x2.md", "x.md");
  await io.remove(root, "x.md");
  await io.remove(root, "y.md");
  const r = await runSync("full", client, vault, io, "me", root, { only: ["x.md", "x2.md", "y.md"] });
  expect(r).toMatchObject({ pushed: 3, errors: [], unsettled: [] });
  expect(vault.tombstones).toEqual({ "x.md": 2, "y.md": 2 });
  expect(vault.versions["x2.md"]).toBe(1);
  const seen = await other().pullPage(vault.id, 0, 100);
  expect(seen.changes.slice(3).map((c) => [c.op, c.path])).toEqual([
    ["upsert", "x2.md"],
    ["delete", "x.md"],
    ["delete", "y.md"],
  ]);

  // Every known path gone: the guard withholds the deletes, which stay to do.
  await io.remove(root, "x2.md");
  await io.remove(root, "z.md");
  io.seed(root, "w.md", "w");
  await runSync("full", client, vault, io, "me", root, { only: ["w.md"] });
  await io.remove(root, "w.md");
  const g = await runSync("full", client, vault, io, "me", root, { only: ["x2.md", "z.md", "w.md"] });
  expect(g.massDelete).toEqual({ missing: 3, known: 3, paths: ["w.md", "x2.md", "z.md"] });
  expect(g.unsettled).toEqual(["x2.md", "z.md", "w.md"]);
  expect(vault.tombstones?.["z.md"]).toBeUndefined();
});

test.each([
  ["a failed batch keeps every path", () => faults.inject("500", isPush, 1), ["p.md", "q.md"], ["推送失败：injected 500"]],
  // Uploads run side by side and their hashes finish in any order: the fault
  // names p.md's content, never just the first upload to arrive.
  ["a failed upload keeps that path", async () => {
    // Blob by blob, so the fault can name p.md's content alone.
    client.batchBlobs = false;
    const h = await sha256Hex(new TextEncoder().encode("p2"));
    faults.inject("500", (m, u) => isBlobPut(m, u) && u.endsWith("/" + h), 1);
  }, ["p.md"], ["p.md 内容上传失败：上传附件失败 HTTP 500"]],
  ["failed batched uploads keep their paths", () => faults.inject("500", isBlobPut, 100), ["p.md", "q.md"], ["p.md 内容上传失败：上传附件失败 HTTP 500", "q.md 内容上传失败：上传附件失败 HTTP 500"]],
  ["a failed read keeps that path", () => (io.failHook = (op, _r, p) => {
    if (op === "read" && p === "q.md") throw new Error("坏扇区");
  }), ["q.md"], ["q.md 读取失败：坏扇区"]],
])("a targeted push that fails keeps paths to do: %s", async (_name, fault, left, errors) => {
  io.seed(root, "p.md", "p");
  io.seed(root, "q.md", "q");
  await runSync("full", client, vault, io, "me", root);
  io.seed(root, "p.md", "p2");
  io.seed(root, "q.md", "q2");
  await fault();
  const r = await runSync("full", client, vault, io, "me", root, { only: ["p.md", "q.md"] });
  // Uploads end in any order.
  expect([...r.errors].sort()).toEqual(errors);
  expect(r.unsettled).toEqual(left);
  io.failHook = null;
  faults.clear();
  const again = await runSync("full", client, vault, io, "me", root, { only: r.unsettled });
  expect(again).toMatchObject({ pushed: left.length, errors: [], unsettled: [] });
  expect(vault.bases).toEqual({ "p.md": "p2", "q.md": "q2" });
});

test("a first sync scans everything even when given paths", async () => {
  io.seed(root, "a.md", "a");
  io.seed(root, "b.md", "b");
  const r = await runSync("full", client, vault, io, "me", root, { only: ["a.md"] });
  expect(r.pushed).toBe(2);
  expect(r.unsettled).toBeUndefined();
  // A local vault runs no push at all: nothing is settled.
  const local: VaultState = { id: -1, name: "L", cursor: 3, versions: { "a.md": 1 }, bases: {}, localPath: root };
  expect((await runSync("full", client, local, io, "me", root, { only: ["a.md"] })).unsettled).toBeUndefined();
});
