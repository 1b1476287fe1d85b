// Two and three simulated devices syncing one vault through the real server,
// with failures injected in the fetch layer, device crashes that drop their
// in-memory state, and a killed server. After every scenario all devices
// agree with each other and with the server, every text ever written can
// still be found (files, conflict copies, trash, local or server history),
// and nothing is deleted on the server that no device deleted.

import { afterAll, beforeAll, describe, expect, test, type TestContext } from "vitest";
import { ApiClient, sha256Hex, type TokenPair } from "../../src/sync/api";
import { MemoryPrivateStorage } from "../../src/sync/memory-storage";
import { reconcileVaultList } from "../../src/sync/reconcile";
import { runSync } from "../../src/sync/engine";
import type { VaultState } from "../../src/sync/state";
import { isConflictCopy } from "../../src/sync/merge";
import { Device, NOT_BUILT, TestServer, is501, isBlobGet, isBlobHead, isBlobPut, isPull, isPush, newAccount, serverFiles, type Account, type SyncServer } from "./devices";
import { ModelServer } from "./model-server";

const backends: [string, () => SyncServer][] = [
  ["the real server", () => new TestServer()],
  ["the in-process protocol model", () => new ModelServer()],
];

describe.each(backends)("against %s", (_label, makeServer) => {
let server: SyncServer;
let notBuilt = false;
let account: Account;
let session: TokenPair;

beforeAll(async () => {
  server = makeServer();
  await server.start();
  try {
    account = await newAccount(server);
    const s = await ApiClient.login(server.url, account.email, account.password, { fetch: server.fetch });
    session = { access: s.access_token, refresh: s.refresh_token };
    const c = new ApiClient(server.url, session, () => undefined, "", { fetch: server.fetch });
    const v = await c.createVault("probe");
    await c.pullPage(v.id, 0);
  } catch (e) {
    if (!is501(e)) throw e;
    notBuilt = true;
  }
});
afterAll(async () => {
  await server?.stop();
});

interface World {
  account: Account;
  vaultId: number;
  devices: Device[];
  /** Marker lines of every text written by a device. */
  markers: string[];
  /** Paths some device deleted on purpose. */
  deletedOnPurpose: Set<string>;
  admin: ApiClient;
}

async function world(n = 2, srv: SyncServer = server): Promise<World> {
  // The shared account on the suite's server; a fresh one on any other.
  let acc = account;
  let tokens = session;
  if (srv !== server) {
    acc = await newAccount(srv);
    const s = await ApiClient.login(srv.url, acc.email, acc.password, { fetch: srv.fetch });
    tokens = { access: s.access_token, refresh: s.refresh_token };
  }
  const admin = new ApiClient(srv.url, tokens, () => undefined, "", { fetch: srv.fetch });
  const vault = await admin.createVault("scenario");
  const devices: Device[] = [];
  for (let i = 0; i < n; i++) {
    const d = new Device("ABC"[i], srv, acc);
    await d.signIn(vault.id, tokens);
    devices.push(d);
  }
  return { account: acc, vaultId: vault.id, devices, markers: [], deletedOnPurpose: new Set(), admin };
}

let markerSeq = 0;
/** A text of numbered lines, each a unique marker recorded in the world. */
function lines(w: World, tag: string, count = 6): string[] {
  const out: string[] = [];
  for (let i = 0; i < count; i++) {
    const m = `${tag}-${++markerSeq}`;
    w.markers.push(m);
    out.push(m);
  }
  return out;
}
function mark(w: World, text: string): string {
  const m = `m-${++markerSeq}`;
  w.markers.push(m);
  return text + "\n" + m;
}

/** Runs every device twice in turn without faults, then checks the three promises. */
async function settle(w: World) {
  for (const d of w.devices) d.faults.clear();
  // Rounds until one changes nothing anywhere (conflict copies made in a round travel in the next).
  let quiet = false;
  for (let round = 0; round < 6 && !quiet; round++) {
    quiet = round > 0;
    for (const d of w.devices) {
      const r = await d.sync();
      if (r.pushed || r.pulled || r.conflicts.length || r.errors.length) quiet = false;
    }
  }
  expect(quiet, "the devices settle").toBe(true);
  const first = await w.devices[0].files();
  for (const d of w.devices.slice(1)) expect(await d.files(), `${d.name} agrees with A`).toEqual(first);
  const srv = await serverFiles(w.admin, w.vaultId);
  expect(srv.files).toEqual(first);
  const onDevices = w.devices.map((d) => d.everything()).join("\n");
  let lost = w.markers.filter((m) => !onDevices.includes(m));
  if (lost.length > 0) {
    const all = await srv.history();
    lost = lost.filter((m) => !all.includes(m));
  }
  expect(lost, "texts found nowhere").toEqual([]);
  for (const p of srv.deleted) expect(w.deletedOnPurpose.has(p), `${p} deleted on the server by no device`).toBe(true);
  return { files: first, server: srv };
}

function serverTest(name: string, body: (ctx: TestContext) => Promise<void>, timeout?: number) {
  test(
    name,
    async (ctx) => {
      if (notBuilt) return ctx.skip(NOT_BUILT);
      try {
        await body(ctx);
      } catch (e) {
        if (is501(e)) ctx.skip(NOT_BUILT);
        throw e;
      }
    },
    timeout,
  );
}

async function shared(w: World, path: string, text: string) {
  const [a, b] = w.devices;
  await a.write(path, text);
  await a.sync();
  await b.sync();
  expect(await b.read(path)).toBe(text);
}

serverTest("edits on different lines merge; edits of the same line keep a conflict copy", async () => {
  const w = await world();
  const [a, b] = w.devices;
  const base = lines(w, "base", 8);
  await shared(w, "n.md", base.join("\n"));
  const ea = [...base];
  ea[1] = mark(w, "A edits line 2");
  const eb = [...base];
  eb[6] = mark(w, "B edits line 7");
  await a.write("n.md", ea.join("\n"));
  await b.write("n.md", eb.join("\n"));
  await a.sync();
  const rb = await b.sync();
  expect(rb.merged).toBe(1);
  expect(rb.conflicts).toEqual([]);
  const { files } = await settle(w);
  expect(files["n.md"]).toContain("A edits line 2");
  expect(files["n.md"]).toContain("B edits line 7");

  // The same line on both sides.
  const sa = files["n.md"].split("\n");
  const sb = [...sa];
  sa[3] = mark(w, "A's line 4");
  sb[3] = mark(w, "B's line 4");
  await a.write("n.md", sa.join("\n"));
  await b.write("n.md", sb.join("\n"));
  await a.sync();
  const r2 = await b.sync();
  expect(r2.conflicts).toHaveLength(1);
  expect(isConflictCopy(r2.conflicts[0])).toBe(true);
  const end = await settle(w);
  // The note ends as B's text (pushed against the server's version); A's text lives in the copy.
  expect(end.files["n.md"]).toContain("B's line 4");
  expect(end.files[r2.conflicts[0]]).toContain("A's line 4");
});

serverTest("simultaneous pushes of one new path: one is accepted, the other merges or keeps a copy", async () => {
  const w = await world();
  const [a, b] = w.devices;
  await a.write("same.md", lines(w, "a").join("\n"));
  await b.write("same.md", lines(w, "b").join("\n"));
  const [ra, rb] = await Promise.all([a.sync(), b.sync()]);
  expect(ra.pushed + rb.pushed).toBeGreaterThanOrEqual(1);
  await settle(w);
});

serverTest("delete against edit, both ways round: the edit survives", async () => {
  const w = await world();
  const [a, b] = w.devices;
  await shared(w, "x.md", lines(w, "x").join("\n"));
  await shared(w, "y.md", lines(w, "y").join("\n"));

  // A deletes x first; B edits x afterwards.
  await a.remove("x.md");
  w.deletedOnPurpose.add("x.md");
  await a.sync();
  await b.write("x.md", mark(w, await b.read("x.md")));
  await b.sync();

  // B edits y first; A deletes y afterwards.
  await b.write("y.md", mark(w, await b.read("y.md")));
  await b.sync();
  await a.remove("y.md");
  w.deletedOnPurpose.add("y.md");
  await a.sync();

  const { files } = await settle(w);
  expect(Object.keys(files).sort()).toEqual(["x.md", "y.md"]);
});

serverTest("rename against edit: the renamed note and the edited old name both remain", async () => {
  const w = await world();
  const [a, b] = w.devices;
  const text = lines(w, "r").join("\n");
  await shared(w, "old.md", text);
  await a.write("new.md", text);
  await a.remove("old.md");
  w.deletedOnPurpose.add("old.md");
  await b.write("old.md", mark(w, text));
  await a.sync();
  await b.sync();
  const { files } = await settle(w);
  expect(files["new.md"]).toBe(text);
  expect(files["old.md"]).toContain(text);
});

serverTest("the mass-delete guard withholds deletes until they are allowed", async () => {
  const w = await world();
  const [a, b] = w.devices;
  for (let i = 0; i < 12; i++) await a.write(`n${String(i).padStart(2, "0")}.md`, lines(w, "g" + i, 2).join("\n"));
  await a.sync();
  await b.sync();
  for (let i = 0; i < 10; i++) await a.remove(`n${String(i).padStart(2, "0")}.md`);
  const r = await a.sync();
  expect(r.massDelete).toEqual({ missing: 10, known: 12, paths: Array.from({ length: 10 }, (_, i) => `n0${i}.md`) });
  expect(Object.keys((await serverFiles(w.admin, w.vaultId)).files)).toHaveLength(12);
  // Every run reports it again until the user decides.
  expect((await a.sync()).massDelete?.missing).toBe(10);
  const allowed = await a.sync("full", true);
  expect(allowed.massDelete).toBeUndefined();
  expect(allowed.pushed).toBe(10);
  for (let i = 0; i < 10; i++) w.deletedOnPurpose.add(`n${String(i).padStart(2, "0")}.md`);
  const rb = await b.sync();
  expect(rb.errors).toEqual([]);
  expect((await b.io.list(b.root)).filter((p) => p.startsWith(".trash/"))).toHaveLength(10);
  const { files } = await settle(w);
  expect(Object.keys(files)).toEqual(["n10.md", "n11.md"]);
});

// The long scenarios' timeouts guard against a hang, not a budget: on two
// busy cores a thousand notes' round trips take minutes.
for (const n of [499, 500, 501, 1000]) {
  serverTest(`${n} new notes: batches of 200, pages of 500, and own echoes skipped`, async () => {
    const w = await world();
    const [a, b] = w.devices;
    await shared(w, "seed.md", "seed");
    for (let i = 0; i < n; i++) await a.write(`bulk/${i}.md`, `note ${i}\n${mark(w, "")}`);
    const pushesBefore = a.faults.count(isPush);
    const ra = await a.sync();
    expect(ra.pushed).toBe(n);
    expect(a.faults.count(isPush) - pushesBefore).toBe(Math.ceil(n / 200));
    const pullsBefore = b.faults.count(isPull);
    const rb = await b.sync();
    expect(rb.pulled).toBe(n);
    // Pages of 500, and one more page that finds the log exhausted.
    expect(b.faults.count(isPull) - pullsBefore).toBe(Math.ceil(n / 500) + 1);
    // A's next run meets only its own echoes: nothing downloaded, nothing written.
    const getsBefore = a.faults.count(isBlobGet);
    const again = await a.sync();
    expect(again).toMatchObject({ pushed: 0, pulled: 0, errors: [] });
    expect(a.faults.count(isBlobGet) - getsBefore).toBe(0);
    await settle(w);
  }, 600_000);
}

serverTest("a blob download that fails mid-page stops the pull; the next run resumes there", async () => {
  const w = await world();
  const [a, b] = w.devices;
  await shared(w, "seed.md", "seed");
  for (let i = 0; i < 10; i++) await a.write(`p${i}.md`, mark(w, `page note ${i}`));
  await a.sync();
  // Blob by blob (an older server), so the fifth download alone fails.
  b.client.batchBlobs = false;
  b.faults.inject("500", isBlobGet, 1, 4);
  const r = await b.sync();
  expect(r.errors).toHaveLength(1);
  expect(r.errors[0]).toMatch(/^应用 p\d\.md 失败：/);
  // The four before the failed one are applied; others of the page that were
  // already under way may be too (applies of different paths overlap).
  expect(r.pulled).toBeGreaterThanOrEqual(4);
  expect(r.pulled).toBeLessThan(10);
  const gets = b.faults.count(isBlobGet);
  const r2 = await b.sync();
  expect(r2.pulled).toBe(10 - r.pulled);
  // Only the changes not yet applied are fetched again.
  expect(b.faults.count(isBlobGet) - gets).toBe(10 - r.pulled);
  await settle(w);
});

serverTest("a push whose reply is lost, and a crash before the state was saved, leave no copies", async () => {
  const w = await world();
  const [a] = w.devices;
  await a.write("lost.md", mark(w, "written once"));
  a.faults.inject("lostReply", isPush);
  const r = await a.sync();
  expect(r.offline).toBe(true);
  expect(r.errors.some((e) => e.startsWith("推送失败："))).toBe(true);
  const r2 = await a.sync();
  expect(r2.conflicts).toEqual([]);
  expect(r2.errors).toEqual([]);

  // Accepted by the server, then the device dies before persisting.
  await a.write("lost.md", mark(w, await a.read("lost.md")));
  await runSync("full", a.client, a.vault, a.io, a.deviceId, a.root);
  await a.crash();
  const r3 = await a.sync();
  expect(r3.conflicts).toEqual([]);
  const { files } = await settle(w);
  expect(Object.keys(files)).toEqual(["lost.md"]);
});

serverTest("a device that crashes in the middle of a pull catches up without losses", async () => {
  const w = await world(3);
  const [a, b, c] = w.devices;
  await shared(w, "seed.md", "seed");
  await c.sync();
  for (let i = 0; i < 8; i++) await a.write(`c${i}.md`, mark(w, `crash note ${i}`));
  await a.sync();
  // B edits one of them locally before it ever pulled it: a never-synced local file.
  await b.write("c5.md", mark(w, "B's own c5"));
  // Blob by blob (an older server), so three downloads land before the one that hangs.
  b.client.batchBlobs = false;
  b.faults.inject("hang", isBlobGet, 1, 3);
  void b.sync();
  // Let the run reach the hanging download, then drop everything in memory.
  for (let i = 0; i < 200 && b.faults.count(isBlobGet) < 4; i++) await new Promise((r) => setTimeout(r, 10));
  await b.crash();
  b.faults.clear();
  await b.sync();
  await c.sync();
  await settle(w);
});

serverTest("a save that lands while a pulled change is applied is merged, not overwritten", async () => {
  const w = await world();
  const [a, b] = w.devices;
  const base = lines(w, "s", 8);
  await shared(w, "open.md", base.join("\n"));
  const ea = [...base];
  ea[0] = mark(w, "A's first line");
  await a.write("open.md", ea.join("\n"));
  await a.sync();

  // B's editor holds an edit of the last line; its save lands during the apply.
  const eb = [...base];
  eb[7] = mark(w, "B's last line typed during the pull");
  // The apply holds the note's lock while it reads the local text.
  const gate = b.io.gateRead("open.md");
  const run = b.sync("pull");
  await gate.reached;
  expect(b.engine.locks.busy(b.root, "open.md")).toBe(true);
  const save = b.engine.writeNote(b.io, b.root, "open.md", eb.join("\n"));
  gate.release();
  const [report, saved] = await Promise.all([run, save]);
  expect(report.pulled).toBe(1);
  expect(saved.merged).toBe(true);
  expect(await b.read("open.md")).toBe([ea[0], ...base.slice(1, 7), eb[7]].join("\n"));
  const { files } = await settle(w);
  expect(files["open.md"]).toContain("A's first line");
  expect(files["open.md"]).toContain("B's last line");
});

serverTest("a killed server: runs report offline, nothing is lost, and sync resumes after restart", async () => {
  const own = makeServer();
  await own.start();
  try {
    const w = await world(2, own);
    const [a, b] = w.devices;
    await shared(w, "k.md", lines(w, "k").join("\n"));
    await a.write("k.md", mark(w, await a.read("k.md")));
    await a.write("k2.md", mark(w, "while the server is down"));
    // The server dies while A's push is on its way.
    const gate = a.faults.gate(isPush);
    const run = a.sync();
    await gate.reached;
    await own.kill();
    gate.release();
    const r = await run;
    expect(r.offline).toBe(true);
    expect((await b.sync()).offline).toBe(true);
    await own.start();
    await settle(w);
  } finally {
    await own.stop();
  }
});

/** The server dies while the upload after `skip` others is on its way. */
const killedDuringUpload = (skip: number) => async (a: Device, own: SyncServer) => {
  const gate = a.faults.gate(isBlobPut, skip);
  const run = a.sync();
  await gate.reached;
  // Uploads sent before the held one land first, as they would have on a
  // server that lived a moment longer; the kill takes what comes after.
  await a.faults.settled();
  await own.kill();
  gate.release();
  expect((await run).offline).toBe(true);
  await own.start();
};
/**
 * The page is closed while the upload after `skip` others is on its way: the
 * held upload never comes back, nothing the run asks after it reaches the
 * server (a closed page asks nothing more), and only what the run saved on
 * its way survives.
 */
const closedDuringUpload = (skip: number) => async (a: Device) => {
  const gate = a.faults.gate(isBlobPut, skip);
  void a.sync();
  await gate.reached;
  a.faults.clear();
  a.faults.inject("hang", () => true, Number.POSITIVE_INFINITY);
  // Uploads already on the wire when the page closed still land: the
  // server's holdings are counted once they have.
  await a.faults.settled();
};

// Blob by blob (an older server) unless marked batched: the counts of uploads are the counts of blobs.
const firstSyncBreaks: [string, number, (a: Device, own: SyncServer) => Promise<void>, boolean?][] = [
  ["the server is killed halfway through the uploads", 30, killedDuringUpload(15)],
  [
    "half the uploads fail and the push's reply is lost after the server took it",
    30,
    async (a) => {
      a.faults.inject("before", isBlobPut, 1000, 15);
      a.faults.inject("lostReply", isPush);
      expect((await a.sync()).errors.length).toBeGreaterThan(0);
      a.faults.clear();
    },
  ],
  ["the page is closed halfway through the uploads: the run never ends", 30, closedDuringUpload(15)],
  [
    "the server is killed after the first batch was accepted",
    450,
    async (a, own) => {
      const gate = a.faults.gate(isBlobPut, 300);
      const run = a.sync();
      await gate.reached;
      // Pushed behind the uploads: the first batch is answered while later files still upload.
      for (let i = 0; i < 1000 && Object.keys(a.vault.versions).length < 200; i++) await new Promise((r) => setTimeout(r, 5));
      expect(Object.keys(a.vault.versions).length).toBe(200);
      await own.kill();
      gate.release();
      expect((await run).offline).toBe(true);
      await own.start();
    },
  ],
  ["batched uploads: the server is killed while the second batch is on its way", 600, killedDuringUpload(1), true],
  ["batched uploads: the page is closed while the second batch is on its way", 600, closedDuringUpload(1), true],
];

for (const [label, n, interrupt, batched = false] of firstSyncBreaks) {
  serverTest(`a first sync resumes without uploading again what the server holds (${label})`, async () => {
    const own = makeServer();
    await own.start();
    try {
      const w = await world(2, own);
      const [a, b] = w.devices;
      a.client.batchBlobs = batched;
      const texts: string[] = [];
      for (let i = 0; i < n; i++) {
        texts.push(lines(w, "f" + i, 2).join("\n"));
        await a.write(`f${i}.md`, texts[i]);
      }
      await interrupt(a, own);
      await a.crash();
      // The first run marked the vault before its first upload, and that survived.
      expect(a.vault.uploadsStarted).toBe(true);
      let missing = 0;
      for (const t of texts) if (!(await w.admin.hasBlob(await sha256Hex(new TextEncoder().encode(t))))) missing++;
      expect(missing).toBeGreaterThan(0);
      expect(missing).toBeLessThan(n);
      // The resumed run's pull records what the server's log holds; it asks about every other path.
      const logged = new Set<string>();
      for (let cursor = 0; ; ) {
        const page = await w.admin.pullPage(w.vaultId, cursor, 1000);
        for (const c of page.changes) logged.add(c.path);
        if (page.next_cursor === cursor || page.changes.length === 0) break;
        cursor = page.next_cursor;
      }
      // The page opened again: its requests reach the server.
      a.faults.clear();
      a.faults.log = [];
      const r = await a.sync();
      expect(r.errors).toEqual([]);
      if (batched) {
        expect(a.faults.count(isBlobPut), "uploads in the resumed run").toBeGreaterThan(0);
        expect(a.faults.count(isBlobPut), "uploads in the resumed run").toBeLessThanOrEqual(missing);
      } else {
        expect(a.faults.count(isBlobPut), "uploads in the resumed run").toBe(missing);
      }
      expect(a.faults.count(isBlobHead), "questions in the resumed run").toBe(n - logged.size);
      expect(a.vault.uploadsStarted).toBeUndefined();
      await b.sync();
      const { files } = await settle(w);
      expect(Object.keys(files).length).toBe(n);
      // One change per note in the server's log: nothing was pushed twice, nothing lost.
      const perPath = new Map<string, number>();
      for (let cursor = 0; ; ) {
        const page = await w.admin.pullPage(w.vaultId, cursor, 1000);
        for (const c of page.changes) perPath.set(c.path, (perPath.get(c.path) ?? 0) + 1);
        if (page.next_cursor === cursor || page.changes.length === 0) break;
        cursor = page.next_cursor;
      }
      expect([...perPath.values()].every((k) => k === 1)).toBe(true);
      expect(perPath.size).toBe(n);
    } finally {
      await own.stop();
    }
  }, 600_000);
}

serverTest("a fresh first sync asks the server about no blob, and neither do the runs after it", async () => {
  const w = await world(2);
  const [a, b] = w.devices;
  for (let i = 0; i < 20; i++) await a.write(`fresh/${i}.md`, mark(w, `fresh ${i}`));
  await a.io.writeBinary(a.root, "fresh/img.png", new Uint8Array([7, 7, 7]));
  await b.write("own.md", mark(w, "B's own note before its first sync"));
  await a.sync();
  expect(a.faults.count(isBlobPut)).toBeGreaterThan(0);
  await b.sync();
  await a.write("later.md", mark(w, "written after the first sync"));
  await a.sync();
  for (const d of [a, b]) {
    expect(d.faults.count(isBlobHead), d.name).toBe(0);
    expect(d.vault.uploadsStarted, d.name).toBeUndefined();
  }
  await settle(w);
});

serverTest("hidden files written through MCP are kept, never deleted by a device", async (ctx) => {
  const w = await world();
  const [a, b] = w.devices;
  await shared(w, "visible.md", "v");
  let token: string;
  try {
    token = (await w.admin.createMcpToken("scenario")).token;
  } catch (e) {
    if (is501(e)) return ctx.skip("the MCP token endpoint answers 501 on this server build");
    throw e;
  }
  const res = await server.fetch(server.url + "/mcp", {
    method: "POST",
    headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
    body: JSON.stringify({
      jsonrpc: "2.0",
      id: 1,
      method: "tools/call",
      params: { name: "notes_write", arguments: { vault_id: w.vaultId, path: ".hidden/agent.md", content: mark(w, "from the agent") } },
    }),
  });
  if (res.status === 501 || res.status === 404) return ctx.skip("the MCP endpoint is not on this server build");
  const body = (await res.json()) as { result?: { isError?: boolean; content?: { text: string }[] } };
  if (body.result?.isError) return ctx.skip("the MCP write tool is not available: " + body.result.content?.[0]?.text);
  await a.sync();
  await b.sync();
  expect(b.io.storedPaths(b.root)).toContain(".hidden/agent.md");
  await a.sync();
  await b.sync();
  const srv = await serverFiles(w.admin, w.vaultId);
  expect(srv.deleted).toEqual([]);
  await settle(w);
});

serverTest("signing in to a second server keeps the vault's files and deletes nothing on either server", async () => {
  const second = makeServer();
  await second.start();
  try {
    const w = await world(1);
    const [a] = w.devices;
    for (let i = 0; i < 5; i++) await a.write(`s${i}.md`, mark(w, "first server " + i));
    await a.sync();

    // The same notes in private storage under the first server's record, sync maps included.
    const storage = new MemoryPrivateStorage();
    const rec: VaultState = { ...structuredClone(a.vault), localPath: "opfs://" + a.vault.id, serverUrl: server.url, userId: 1 };
    const io1 = storage.ioFor(rec);
    for (const [p, t] of Object.entries(await a.files())) await io1.write("", p, t);

    const acc2 = await newAccount(second);
    const s = await ApiClient.login(second.url, acc2.email, acc2.password, { fetch: second.fetch });
    const client2 = new ApiClient(second.url, { access: s.access_token, refresh: s.refresh_token }, () => undefined, "dev-two", { fetch: second.fetch });
    const out = await reconcileVaultList(client2, { vaults: { [String(rec.id)]: rec } }, rec.id, {
      storage,
      identity: { serverUrl: second.url, userId: s.user_id },
    });
    // Kept as a local vault with its files and without the first server's sync maps.
    const keptId = out.released[0]?.keptAs;
    expect(keptId).toBeLessThan(0);
    const kept = out.vaults[String(keptId)];
    expect(kept.versions).toEqual({});
    const keptIo = storage.ioFor(kept);
    expect((await keptIo.list("")).sort()).toEqual(["s0.md", "s1.md", "s2.md", "s3.md", "s4.md"]);
    const r0 = await runSync("full", client2, kept, keptIo, "dev-two", kept.localPath!);
    expect(r0.unlinked).toBe(true);

    // Linked by the user to a vault of the second server: everything is uploaded, nothing deleted.
    const target = await client2.createVault("linked");
    const linked: VaultState = { id: target.id, name: "linked", cursor: 0, versions: {}, bases: {}, localPath: kept.localPath };
    const r = await runSync("full", client2, linked, keptIo, "dev-two", linked.localPath!);
    expect(r.errors).toEqual([]);
    expect(r.pushed).toBe(5);
    const there = await serverFiles(client2, target.id);
    expect(Object.keys(there.files).sort()).toEqual(["s0.md", "s1.md", "s2.md", "s3.md", "s4.md"]);
    expect(there.deleted).toEqual([]);
    const first = await serverFiles(w.admin, w.vaultId);
    expect(Object.keys(first.files)).toHaveLength(5);
    expect(first.deleted).toEqual([]);
    await settle(w);
  } finally {
    await second.stop();
  }
});

serverTest("uploads come before the changes that name them", async () => {
  const w = await world(1);
  const [a] = w.devices;
  await a.write("one.md", "1");
  await a.io.writeBinary(a.root, "img.png", new Uint8Array([1, 2, 3]));
  await a.sync();
  const kinds = a.faults.log.filter((l) => isBlobPut(l.method, l.url) || isPush(l.method, l.url)).map((l) => (isPush(l.method, l.url) ? "push" : "put"));
  // One batch, or two uploads alone: either way before the push.
  expect(kinds.at(-1)).toBe("push");
  expect(kinds.slice(0, -1).length).toBeGreaterThan(0);
  expect(kinds.slice(0, -1).every((k) => k === "put")).toBe(true);
});
serverTest("random edits, deletes, renames, faults and crashes on three devices", async () => {
  const w = await world(3);
  // A small deterministic generator, so a failure can be replayed.
  let seed = Number(process.env.SYNC_SEED ?? 20240611);
  const rnd = (n: number) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const pool = ["a.md", "b.md", "dir/c.md", "dir/d.md", "e.md", "f.md", "g.md", "h.md"];
  const faults = ["before", "lostReply", "500"] as const;
  const kinds = [isPush, isPull, isBlobGet, isBlobPut];
  const steps = server instanceof TestServer ? 60 : 150;
  // The engine answers for what was on a device when it synced; a line the
  // user replaced or a note deleted before any sync is the user's own doing.
  let n = 0;
  const line = () => `r-${++n}-${step}`;
  const entrusted = async (d: Device) => {
    for (const t of Object.values(await d.files())) for (const m of t.match(/r-\d+-\d+/g) ?? []) if (!w.markers.includes(m)) w.markers.push(m);
  };
  const sync = async (d: Device) => {
    await entrusted(d);
    return d.sync();
  };
  let step = 0;
  for (step = 0; step < steps; step++) {
    const d = w.devices[rnd(3)];
    const files = (await d.io.list(d.root)).filter((p) => pool.includes(p));
    const op = rnd(10);
    if (op < 3 || files.length === 0) {
      const p = pool[rnd(pool.length)];
      const old = files.includes(p) ? (await d.read(p)).split("\n") : [];
      old.splice(rnd(old.length + 1), 0, line());
      await d.write(p, old.join("\n"));
    } else if (op < 5) {
      const p = files[rnd(files.length)];
      const lines = (await d.read(p)).split("\n");
      lines[rnd(lines.length)] = line();
      await d.write(p, lines.join("\n"));
    } else if (op === 5 && files.length > 3) {
      const p = files[rnd(files.length)];
      await d.remove(p);
      w.deletedOnPurpose.add(p);
    } else if (op === 6 && files.length > 3) {
      const p = files[rnd(files.length)];
      const to = pool[rnd(pool.length)];
      if (!files.includes(to)) {
        await d.write(to, await d.read(p));
        await d.remove(p);
        w.deletedOnPurpose.add(p);
      }
    } else if (op === 7) {
      d.faults.inject(faults[rnd(3)], kinds[rnd(4)], 1, rnd(3));
      await sync(d);
      d.faults.clear();
    } else if (op === 8) {
      await d.crash();
    } else {
      await sync(d);
    }
  }
  for (const d of w.devices) await entrusted(d);
  await settle(w);
}, 600_000);
});
