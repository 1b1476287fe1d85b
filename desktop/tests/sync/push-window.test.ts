// A push reads attachments ahead of their batches by their listed sizes: a
// window of a few files kept about one batch on the way, and the next reads
// waited for each batch to be stored. The bytes read ahead stay bounded.
import { afterAll, beforeAll, expect, test } from "vitest";
import { ApiClient, type TokenPair } from "../../src/sync/api";
import { ATTACHMENT_AHEAD_BYTES, TRANSFER_WINDOW } from "../../src/sync/engine";
import { BATCH_BLOB_BYTES, BATCH_BLOBS, BATCH_WINDOW } from "../../src/sync/blob-batch";
import { Device, TestServer, startedWithAccount, serverFiles, type Account } from "./devices";

let server: TestServer;
let account: Account;
let session: TokenPair;

beforeAll(async () => {
  ({ server, account, session } = await startedWithAccount());
}, 180_000);
afterAll(async () => {
  await server?.stop();
});

const SIZE = 600_000;
const FILES = 60;

test("attachments are read ahead of their stored batches by size, within the bound; every one reaches the server", async () => {
  const admin = new ApiClient(server.url, session, () => undefined, "", { fetch: server.fetch });
  const vault = await admin.createVault("attachments");
  const a = new Device("A", server, account);
  await a.signIn(vault.id, session);
  for (let i = 0; i < FILES; i++) {
    const b = new Uint8Array(SIZE);
    b.fill(i + 1);
    await a.io.writeBinary(a.root, `assets/a${i}.bin`, b);
  }
  // Batches wait to be stored until the test lets them.
  let open!: () => void;
  const gate = new Promise<void>((r) => (open = r));
  let batches = 0;
  const putBlobs = a.client.putBlobs.bind(a.client);
  a.client.putBlobs = async (items) => {
    batches++;
    await gate;
    return putBlobs(items);
  };
  const reading = new Set<string>();
  a.io.failHook = (op, _root, path) => void (op === "readBinary" && path && reading.add(path));
  const run = a.sync();
  const bound = Math.floor(ATTACHMENT_AHEAD_BYTES / SIZE);
  // Well past the transfer window, while no batch has been stored.
  const deadline = Date.now() + 60_000;
  while (reading.size < Math.min(bound, FILES) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  while (batches === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  expect(SIZE).toBeLessThanOrEqual(BATCH_BLOB_BYTES);
  expect(batches).toBeGreaterThan(0);
  expect(reading.size).toBeGreaterThan(TRANSFER_WINDOW);
  expect(reading.size).toBeLessThanOrEqual(bound);
  open();
  const r = await run;
  expect(r.errors).toEqual([]);
  expect(r.pushed).toBe(FILES);
  const { files } = await serverFiles(a.client, vault.id);
  expect(Object.keys(files).filter((p) => p.startsWith("assets/"))).toHaveLength(FILES);
}, 180_000);

test.each([
  // name, notes, bytes each, fewest read while no batch is stored, most
  ["short notes: more than the batches on their way, within the count", 1200, 100, 2 * BATCH_BLOBS + 1, (BATCH_WINDOW + 1) * BATCH_BLOBS],
  ["long notes: within the bytes read ahead", 160, 300_000, TRANSFER_WINDOW + 1, Math.floor(ATTACHMENT_AHEAD_BYTES / 300_000)],
])("notes are read ahead of their stored batches (%s); every one reaches the server", async (_name, notes, size, fewest, most) => {
  const admin = new ApiClient(server.url, session, () => undefined, "", { fetch: server.fetch });
  const vault = await admin.createVault("notes-" + size);
  const a = new Device("A", server, account);
  await a.signIn(vault.id, session);
  for (let i = 0; i < notes; i++) await a.io.write(a.root, `n/${i}.md`, `# ${i}\n` + "x".repeat(size - 8));
  // Batches wait to be stored until the test lets them.
  let open!: () => void;
  const gate = new Promise<void>((r) => (open = r));
  let batches = 0;
  const putBlobs = a.client.putBlobs.bind(a.client);
  a.client.putBlobs = async (items) => {
    batches++;
    await gate;
    return putBlobs(items);
  };
  const reading = new Set<string>();
  a.io.failHook = (op, _root, path) => void (op === "read" && path?.startsWith("n/") && reading.add(path));
  const run = a.sync();
  // The reads stop once the bound is reached: no new one for a while, a batch on its way.
  const deadline = Date.now() + 120_000;
  let seen = -1;
  while (Date.now() < deadline && (batches === 0 || reading.size !== seen || reading.size < fewest)) {
    seen = reading.size;
    await new Promise((r) => setTimeout(r, 300));
  }
  expect(batches).toBeGreaterThan(0);
  expect(reading.size).toBeGreaterThanOrEqual(fewest);
  expect(reading.size).toBeLessThanOrEqual(most);
  open();
  const r = await run;
  expect(r.errors).toEqual([]);
  expect(r.pushed).toBe(notes);
  const { files } = await serverFiles(a.client, vault.id);
  expect(Object.keys(files).filter((p) => p.startsWith("n/"))).toHaveLength(notes);
}, 240_000);

test.each([
  ["with the hash", true, false],
  ["without a hash (a worker with no digest)", false, false],
  ["the bytes as a Blob, with the hash", true, true],
  ["the bytes as a Blob, without a hash", false, true],
])("a back-end that reads for a push itself (%s): files are read once through it and arrive whole", async (_name, withHash, asBlob) => {
  const admin = new ApiClient(server.url, session, () => undefined, "", { fetch: server.fetch });
  const vault = await admin.createVault("hashed");
  const a = new Device("A", server, account);
  await a.signIn(vault.id, session);
  await a.write("n.md", "# 标题\nbody ✓\n");
  await a.io.writeBinary(a.root, "p.bin", new Uint8Array([1, 2, 3, 250]));
  // Too big for a batch: it goes alone, as it came.
  const big = new Uint8Array(BATCH_BLOB_BYTES + 1000).map((_, i) => (i * 7) % 256);
  await a.io.writeBinary(a.root, "big.bin", big);
  const through: string[] = [];
  const plain: string[] = [];
  const io = a.io as typeof a.io & { readHashed: NonNullable<import("../../src/sync/vault-io").VaultIO["readHashed"]> };
  io.readHashed = async (root, path, text) => {
    through.push(path);
    const bytes = await a.io.readBinary(root, path);
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes as Uint8Array<ArrayBuffer>));
    const hash = withHash ? [...digest].map((x) => x.toString(16).padStart(2, "0")).join("") : null;
    const sent = asBlob ? new Blob([bytes as Uint8Array<ArrayBuffer>]) : bytes;
    return text ? { text: new TextDecoder().decode(bytes), bytes: sent, hash } : { bytes: sent, hash };
  };
  a.io.failHook = (op, _root, path) => void ((op === "read" || op === "readBinary") && path && !path.startsWith(".larko/") && plain.push(path));
  const r = await a.sync();
  expect(r.errors).toEqual([]);
  expect(through.sort()).toEqual(["big.bin", "n.md", "p.bin"]);
  // Only the back-end's own reads within readHashed.
  expect(plain.sort()).toEqual(["big.bin", "n.md", "p.bin"]);
  const { files } = await serverFiles(a.client, vault.id);
  expect(files["n.md"]).toBe("# 标题\nbody ✓\n");
  expect(files["p.bin"]).toBe("bin:010203fa");
  expect(files["big.bin"] === "bin:" + Buffer.from(big).toString("hex"), "big.bin whole").toBe(true);
});
