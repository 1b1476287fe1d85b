// Batched blob transfers: the framing, and sync runs that move many blobs per
// request — big ones alone, full replies asked again, a missing blob failing
// its own path only, a cut reply stopping the run without passing the cursor,
// and an older server without the batch routes getting one request per blob.
import { beforeEach, expect, test } from "vitest";
import { ApiClient, sha256Hex } from "../../src/sync/api";
import { decodeFrames, encodeFrames, encodeFramesBody } from "../../src/sync/blob-frames";
import { APPLY_WINDOW, runSync } from "../../src/sync/engine";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import type { VaultState } from "../../src/sync/state";
import { FaultyFetch, isBlobGet, isBlobPut, isPush } from "./devices";
import { ModelServer } from "./model-server";

const enc = new TextEncoder();
/** Byte equality without a deep comparison's cost on megabytes. */
const same = (a: Uint8Array, b: Uint8Array) => Buffer.from(a.buffer, a.byteOffset, a.byteLength).equals(Buffer.from(b.buffer, b.byteOffset, b.byteLength));

test("frames: bytes with newlines, NUL and frame-like text come back as they went", () => {
  const items = [
    { hash: "a", bytes: enc.encode('x\n{"hash":"b","size":1}\n') },
    { hash: "empty", bytes: new Uint8Array(0) },
    { hash: "bin\n\"q\"", bytes: new Uint8Array([0, 10, 255, 10]) },
  ];
  const back = decodeFrames(encodeFrames(items));
  expect(back).toEqual(items.map((it) => ({ hash: it.hash, bytes: it.bytes })));
  const marks = enc.encode('{"hash":"m","missing":true}\n{"hash":"l","large":true,"size":9}\n{"hash":"t","later":true}\n');
  expect(decodeFrames(marks)).toEqual([
    { hash: "m", missing: true },
    { hash: "l", large: true },
    { hash: "t", later: true },
  ]);
});

test("frames: an upload body of bytes and Blobs, in any order, is the same frames as one of bytes", async () => {
  const bytes = [enc.encode("note one\n"), new Uint8Array([0, 10, 255]), new Uint8Array(0), new Uint8Array(70_000).map((_, i) => i % 253), enc.encode("last")];
  for (const asBlob of [[], [3], [0, 3], [0, 1, 2, 3, 4], [4]]) {
    const items = bytes.map((b, k) => ({ hash: "h" + k, bytes: asBlob.includes(k) ? new Blob([b as Uint8Array<ArrayBuffer>]) : b }));
    const body = encodeFramesBody(items);
    const got = body instanceof Blob ? new Uint8Array(await body.arrayBuffer()) : body;
    expect(same(got, encodeFrames(bytes.map((b, k) => ({ hash: "h" + k, bytes: b })))), `Blobs at ${asBlob.join(",")}`).toBe(true);
  }
});

test.each([
  ["a cut header", '{"hash":"a","size":1}'],
  ["bytes cut short", '{"hash":"a","size":5}\nabc'],
  ["a header that is not an object", "[1]\n"],
  ["a header without a hash", '{"size":0}\n'],
  ["a negative size", '{"hash":"a","size":-1}\n'],
  ["a size that is not a number", '{"hash":"a","size":"1"}\nx'],
  ["garbage", "not json\n"],
])("frames: %s is refused", (_label, text) => {
  expect(() => decodeFrames(enc.encode(text))).toThrow();
});

let model: ModelServer;
let faults: FaultyFetch;
let tokens: { access: string; refresh: string };
let vaultId: number;
const log: { method: string; url: string }[] = [];

beforeEach(async () => {
  model = new ModelServer();
  faults = new FaultyFetch(model.fetch);
  tokens = await model.signedIn();
  vaultId = (await client("admin").createVault("v")).id;
  log.length = 0;
});

function client(device: string, fetch = faults.fetch): ApiClient {
  const recording = (url: string, init?: RequestInit) => {
    log.push({ method: (init?.method ?? "GET").toUpperCase(), url });
    return fetch(url, init);
  };
  return new ApiClient(model.url, tokens, () => undefined, device, { fetch: recording });
}

function device(name: string): { io: MemoryVaultIO; v: VaultState; root: string } {
  const root = "mem://" + name;
  return { io: new MemoryVaultIO(), root, v: { id: vaultId, name: "v", cursor: 0, versions: {}, bases: {}, localPath: root } };
}

const count = (pred: (m: string, u: string) => boolean) => log.filter((l) => pred(l.method, l.url)).length;
const isBatchPut = (m: string, u: string) => m === "POST" && /\/blobs$/.test(u);
const isBatchGet = (m: string, u: string) => m === "POST" && u.endsWith("/blobs/fetch");
const isSinglePut = (m: string, u: string) => m === "PUT" && u.includes("/blobs/");
const isSingleGet = (m: string, u: string) => m === "GET" && u.includes("/blobs/");

/** A 2 MiB attachment: too big for a batch either way. */
const big = new Uint8Array(2 << 20).map((_, i) => i % 251);

test("a first sync moves hundreds of notes in a few batched requests each way; a big attachment moves alone", async () => {
  const a = device("a");
  const n = 600;
  for (let i = 0; i < n; i++) a.io.seed(a.root, `d${i % 7}/n${i}.md`, `note ${i}\nline two`);
  a.io.seed(a.root, "big.bin", big);
  const ca = client("A");
  const r = await runSync("full", ca, a.v, a.io, "A", a.root);
  expect(r).toMatchObject({ pushed: n + 1, errors: [] });
  expect(count(isSinglePut), "the big attachment alone").toBe(1);
  expect(count(isBatchPut)).toBeGreaterThan(0);
  expect(count(isBatchPut), "many notes per request").toBeLessThan(n / 10);
  expect(count(isPush)).toBe(Math.ceil((n + 1) / 200));

  log.length = 0;
  const b = device("b");
  const rb = await runSync("full", client("B"), b.v, b.io, "B", b.root);
  expect(rb).toMatchObject({ pulled: n + 1, errors: [] });
  // 600 notes ask 256 a request; the big one is fetched alone at its apply.
  expect(count(isBatchGet)).toBeLessThanOrEqual(Math.ceil(n / 256) + 1);
  expect(count(isSingleGet)).toBe(1);
  for (let i = 0; i < n; i += 37) expect(await b.io.read(b.root, `d${i % 7}/n${i}.md`)).toBe(`note ${i}\nline two`);
  expect(same(await b.io.readBinary(b.root, "big.bin"), big)).toBe(true);

  // A later edit on B goes up as one small batch, and comes down to A the same way.
  log.length = 0;
  await b.io.write(b.root, "d0/n0.md", "note 0 edited on B");
  expect(await runSync("full", client("B"), b.v, b.io, "B", b.root)).toMatchObject({ pushed: 1, errors: [] });
  expect(count(isBatchPut)).toBe(1);
  expect(await runSync("full", ca, a.v, a.io, "A", a.root)).toMatchObject({ pulled: 1, errors: [] });
  expect(await a.io.read(a.root, "d0/n0.md")).toBe("note 0 edited on B");
});

test("a reply full at 8 MiB sends the rest later; each blob arrives once, whole", async () => {
  const a = device("a");
  // Twelve blobs just under 1 MiB: eight fit in a reply.
  const blobs = Array.from({ length: 12 }, (_, k) => new Uint8Array((1 << 20) - 16).fill(k + 1));
  blobs.forEach((bytes, k) => a.io.seed(a.root, `img${k}.png`, bytes));
  expect((await runSync("full", client("A"), a.v, a.io, "A", a.root)).errors).toEqual([]);
  log.length = 0;
  const b = device("b");
  expect(await runSync("full", client("B"), b.v, b.io, "B", b.root)).toMatchObject({ pulled: 12, errors: [] });
  expect(count(isBatchGet)).toBeGreaterThanOrEqual(2);
  expect(count(isSingleGet)).toBe(0);
  for (let k = 0; k < 12; k++) expect(same(await b.io.readBinary(b.root, `img${k}.png`), blobs[k]), `img${k}.png`).toBe(true);
});

test("large attachments download side by side in smaller batches, not one full reply after another", async () => {
  const a = device("a");
  // 24 attachments of 600 KB: 13 fill a reply of 8 MiB.
  const blobs = Array.from({ length: 24 }, (_, k) => new Uint8Array(600 << 10).fill(k + 1));
  blobs.forEach((bytes, k) => a.io.seed(a.root, `img${k}.png`, bytes));
  expect((await runSync("full", client("A"), a.v, a.io, "A", a.root)).errors).toEqual([]);
  let out = 0;
  let most = 0;
  const asked: number[] = [];
  const watching = async (url: string, init?: RequestInit) => {
    if (!url.endsWith("/blobs/fetch")) return faults.fetch(url, init);
    asked.push(JSON.parse(String(init?.body)).hashes.length);
    most = Math.max(most, ++out);
    try {
      return await faults.fetch(url, init);
    } finally {
      out--;
    }
  };
  const b = device("b");
  expect(await runSync("full", client("B", watching), b.v, b.io, "B", b.root)).toMatchObject({ pulled: 24, errors: [] });
  // The first reply shows the sizes; what it left for later is asked a few at a time, several requests at once.
  expect(asked[0]).toBe(24);
  expect(asked.slice(1).every((n) => n <= 4)).toBe(true);
  expect(asked.slice(1).reduce((x, y) => x + y, 0)).toBe(11);
  expect(most).toBeGreaterThanOrEqual(2);
  for (let k = 0; k < 24; k++) expect(same(await b.io.readBinary(b.root, `img${k}.png`), blobs[k]), `img${k}.png`).toBe(true);
});

test("a blob the server no longer has fails its own path; the rest of the pull lands", async () => {
  const a = device("a");
  for (let i = 0; i < 20; i++) a.io.seed(a.root, `n${i}.md`, `note ${i}`);
  expect((await runSync("full", client("A"), a.v, a.io, "A", a.root)).errors).toEqual([]);
  const lost = await sha256Hex(enc.encode("note 7"));
  const blobs = model["blobs"] as Map<string, Uint8Array>;
  for (const k of [...blobs.keys()]) if (k.endsWith(":" + lost)) blobs.delete(k);
  const b = device("b");
  const r = await runSync("full", client("B"), b.v, b.io, "B", b.root);
  expect(r.errors).toHaveLength(1);
  expect(r.errors[0]).toContain("n7.md");
  expect(r.errors[0]).toContain("HTTP 404");
  expect(r.pulled).toBe(19);
  expect(await b.io.exists(b.root, "n7.md")).toBe(false);
  expect(await b.io.read(b.root, "n8.md")).toBe("note 8");
});

test("a batched reply cut short stops the pull before its changes; the next run lands them all", async () => {
  const a = device("a");
  for (let i = 0; i < 30; i++) a.io.seed(a.root, `n${i}.md`, `note ${i}`);
  expect((await runSync("full", client("A"), a.v, a.io, "A", a.root)).errors).toEqual([]);
  // B knows the vault, so the next pull goes change by change behind its cursor.
  const b = device("b");
  expect((await runSync("full", client("B"), b.v, b.io, "B", b.root)).errors).toEqual([]);
  for (let i = 0; i < 30; i++) await a.io.write(a.root, `n${i}.md`, `note ${i} second`);
  expect((await runSync("full", client("A"), a.v, a.io, "A", a.root)).errors).toEqual([]);
  const cursor = b.v.cursor;
  let cut = true;
  const cutting = async (url: string, init?: RequestInit) => {
    const res = await faults.fetch(url, init);
    if (!cut || !url.endsWith("/blobs/fetch")) return res;
    cut = false;
    const bytes = new Uint8Array(await res.arrayBuffer());
    return new Response(bytes.slice(0, bytes.length - 3), { status: 200, headers: res.headers });
  };
  const r = await runSync("full", client("B", cutting), b.v, b.io, "B", b.root);
  expect(r.errors.length).toBeGreaterThan(0);
  expect(r.errors.join("\n")).toContain("回复不完整");
  expect(b.v.cursor).toBe(cursor);
  expect(await b.io.read(b.root, "n0.md")).toBe("note 0");
  expect(await runSync("full", client("B"), b.v, b.io, "B", b.root)).toMatchObject({ pulled: 30, errors: [] });
  for (let i = 0; i < 30; i++) expect(await b.io.read(b.root, `n${i}.md`)).toBe(`note ${i} second`);
});

test("a failed batched upload names no blob of its request in a push; the next run sends them", async () => {
  const a = device("a");
  for (let i = 0; i < 40; i++) a.io.seed(a.root, `n${i}.md`, `note ${i}`);
  faults.inject("500", isBlobPut, 1);
  const ca = client("A");
  const r = await runSync("full", ca, a.v, a.io, "A", a.root);
  expect(r.errors.length).toBeGreaterThan(0);
  // Whatever was pushed is on the server with its blob; whatever was not stays to do.
  const b = device("b");
  const rb = await runSync("full", client("B"), b.v, b.io, "B", b.root);
  expect(rb.errors).toEqual([]);
  expect(rb.pulled).toBe(r.pushed);
  expect(await runSync("full", ca, a.v, a.io, "A", a.root)).toMatchObject({ pushed: 40 - r.pushed, errors: [] });
  expect(await runSync("full", client("B"), b.v, b.io, "B", b.root)).toMatchObject({ pulled: 40 - r.pushed, errors: [] });
  for (let i = 0; i < 40; i++) expect(await b.io.read(b.root, `n${i}.md`)).toBe(`note ${i}`);
});

test("an older server without the batch routes gets one request per blob, after one try each way", async () => {
  const older = (url: string, init?: RequestInit) => {
    if ((init?.method ?? "GET").toUpperCase() === "POST" && /\/blobs(\/fetch)?$/.test(url)) return Promise.resolve(new Response("404 page not found\n", { status: 404 }));
    return faults.fetch(url, init);
  };
  const a = device("a");
  for (let i = 0; i < 30; i++) a.io.seed(a.root, `n${i}.md`, `note ${i}`);
  const ca = client("A", older);
  expect(await runSync("full", ca, a.v, a.io, "A", a.root)).toMatchObject({ pushed: 30, errors: [] });
  expect(ca.batchBlobs).toBe(false);
  expect(count(isBatchPut)).toBe(1);
  expect(count(isSinglePut)).toBe(30);
  log.length = 0;
  const b = device("b");
  const cb = client("B", older);
  expect(await runSync("full", cb, b.v, b.io, "B", b.root)).toMatchObject({ pulled: 30, errors: [] });
  expect(count(isBatchGet)).toBe(1);
  expect(count(isSingleGet)).toBe(30);
  for (let i = 0; i < 30; i++) expect(await b.io.read(b.root, `n${i}.md`)).toBe(`note ${i}`);
  // Counted as downloads by the fault rules of other tests.
  expect(isBlobGet("POST", "http://x/api/v1/blobs/fetch")).toBe(true);
});

/** Storage slower than the network, as private storage in a browser is; counts the writes at once. */
class SlowWrites extends MemoryVaultIO {
  writing = 0;
  peak = 0;
  override async write(root: string, path: string, text: string): Promise<void> {
    this.peak = Math.max(this.peak, ++this.writing);
    try {
      await new Promise((r) => setTimeout(r, 2));
      return await super.write(root, path, text);
    } finally {
      this.writing--;
    }
  }
}

/** Storage that serves many writes at once better, and says so. */
class WideWrites extends SlowWrites {
  readonly applyWindow = 40;
}

test.each([
  ["the engine's window", () => new SlowWrites(), APPLY_WINDOW],
  ["a window the storage asks for", () => new WideWrites(), 40],
])("applies write side by side up to %s", async (_label, make, window) => {
  const a = device("a");
  for (let i = 0; i < 300; i++) a.io.seed(a.root, `n${i}.md`, `note ${i}`);
  expect((await runSync("full", client("A"), a.v, a.io, "A", a.root)).errors).toEqual([]);
  const b = { ...device("b"), io: make() };
  expect(await runSync("full", client("B"), b.v, b.io, "B", b.root)).toMatchObject({ pulled: 300, errors: [] });
  expect(b.io.peak).toBeLessThanOrEqual(window);
  // Downloads come in batches ahead of the applies, so the window fills.
  expect(b.io.peak).toBeGreaterThan(window / 2);
});

test("downloads stay in big batches when the applies are the slower side, on a first pull and a later one", async () => {
  const a = device("a");
  // More changes than run ahead at once, so the look-ahead must be topped up.
  const n = 3000;
  for (let i = 0; i < n; i++) a.io.seed(a.root, `n${i}.md`, `note ${i}`);
  expect((await runSync("full", client("A"), a.v, a.io, "A", a.root)).errors).toEqual([]);
  const b = { ...device("b"), io: new SlowWrites() };
  log.length = 0;
  expect(await runSync("full", client("B"), b.v, b.io, "B", b.root)).toMatchObject({ pulled: n, errors: [] });
  expect(count(isBatchGet), "first pull").toBeLessThanOrEqual(30);
  for (let i = 0; i < n; i++) await a.io.write(a.root, `n${i}.md`, `note ${i} second`);
  expect((await runSync("full", client("A"), a.v, a.io, "A", a.root)).errors).toEqual([]);
  log.length = 0;
  expect(await runSync("full", client("B"), b.v, b.io, "B", b.root)).toMatchObject({ pulled: n, errors: [] });
  expect(count(isBatchGet), "later pull").toBeLessThanOrEqual(30);
  for (let i = 0; i < n; i += 41) expect(await b.io.read(b.root, `n${i}.md`)).toBe(`note ${i} second`);
});

/** A file's snapshot as private storage hands it over: once the file changes, it no longer reads. */
class Snapshot extends Blob {
  stale = false;
  override slice(start?: number, end?: number, type?: string): Blob {
    if (this.stale) return { arrayBuffer: () => Promise.reject(new DOMException("the file changed", "NotReadableError")) } as unknown as Blob;
    return super.slice(start, end, type);
  }
}

test("a file sent from its snapshot and changed before its request fails alone, not as offline; the rest of the request goes again; the next run sends the new bytes", async () => {
  const a = device("a");
  for (let i = 0; i < 6; i++) a.io.seed(a.root, `p${i}.bin`, new Uint8Array(100).fill(i));
  const io = a.io as MemoryVaultIO & { readHashed: NonNullable<import("../../src/sync/vault-io").VaultIO["readHashed"]> };
  const snaps = new Map<string, Snapshot>();
  io.readHashed = async (root, path) => {
    const bytes = await a.io.readBinary(root, path);
    const snap = new Snapshot([bytes as Uint8Array<ArrayBuffer>]);
    snaps.set(path, snap);
    return { bytes: snap, hash: await sha256Hex(bytes) };
  };
  // The browser fails the request as it meets the changed file.
  faults.inject("before", (m, u) => {
    if (!isBatchPut(m, u) || !snaps.has("p2.bin")) return false;
    a.io.seed(a.root, "p2.bin", new Uint8Array(100).fill(77));
    snaps.get("p2.bin")!.stale = true;
    return true;
  });
  const ca = client("A");
  const r = await runSync("full", ca, a.v, a.io, "A", a.root);
  expect(r.errors).toEqual([expect.stringContaining("p2.bin")]);
  expect(r.errors[0]).toContain("读取后文件又被修改");
  expect(r.offline ?? false).toBe(false);
  expect(r.pushed).toBe(5);
  expect(await runSync("full", ca, a.v, a.io, "A", a.root)).toMatchObject({ pushed: 1, errors: [] });
  const b = device("b");
  expect(await runSync("full", client("B"), b.v, b.io, "B", b.root)).toMatchObject({ pulled: 6, errors: [] });
  expect(same(await b.io.readBinary(b.root, "p2.bin"), new Uint8Array(100).fill(77))).toBe(true);
  for (const i of [0, 1, 3, 4, 5]) expect(same(await b.io.readBinary(b.root, `p${i}.bin`), new Uint8Array(100).fill(i))).toBe(true);
});
