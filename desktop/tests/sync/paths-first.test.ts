// A scan with nothing remembered for its vault (a first sync, the first run
// after one) starts from the paths alone: it does not wait for every file's
// stamp, remembers each file at the stamp its own read gave, and sends what
// a scan from a full listing sends.
import { expect, test } from "vitest";
import type { VaultIO } from "../../src/sync/vault-io";
import { TRANSFER_WINDOW } from "../../src/sync/engine";
import { Device, serverFiles } from "./devices";
import { serverWithAccount } from "./server-account";
import { ModelServer } from "./model-server";

const live = serverWithAccount(new ModelServer());
const server = live.server;

type Hashed = NonNullable<VaultIO["readHashed"]>;

/**
 * Device A whose storage reads with stamps (taken before the bytes, as the
 * storage worker takes them from its snapshot) and whose listing of stamps
 * waits until the test lets it answer.
 */
async function device(name: string) {
  const vault = await live.admin.createVault(name);
  const a = new Device("A-" + name, server, live.account);
  await a.signIn(vault.id, live.tokens);
  const io = a.io as typeof a.io & { readHashed: Hashed };
  const reads: string[] = [];
  let afterRead: ((path: string) => Promise<void>) | null = null;
  io.readHashed = async (root, path, text) => {
    const f = io.roots.get(root)?.get(path);
    const stamp = f ? { mtime: f.mtime, size: f.bytes.length } : undefined;
    const bytes = await io.readBinary(root, path);
    reads.push(path);
    await afterRead?.(path);
    return text ? { text: new TextDecoder().decode(bytes), bytes, hash: null, stamp } : { bytes, hash: null, stamp };
  };
  let metaAsked = 0;
  let answer!: () => void;
  const answered = new Promise<void>((r) => (answer = r));
  const listMeta = io.listMeta.bind(io);
  io.listMeta = async (root) => {
    metaAsked++;
    await answered;
    return listMeta(root);
  };
  return {
    a,
    reads,
    metaAsked: () => metaAsked,
    answer,
    setAfterRead: (fn: typeof afterRead) => void (afterRead = fn),
  };
}

async function until(cond: () => boolean, what: string) {
  const deadline = Date.now() + 60_000;
  while (!cond()) {
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 5));
  }
}

test.each([
  // Attachments within the transfer window need no sizes: the run ends with no stamp listed.
  { name: "notes-and-few", attachments: 2, needsSizes: false },
  // More than the window: their sizes (for the read-ahead) are listed once, asked after every note's read began.
  { name: "notes-and-many", attachments: TRANSFER_WINDOW * 3, needsSizes: true },
])("a first sync reads and sends before any stamp is listed ($name)", async ({ name, attachments, needsSizes }) => {
  const d = await device(name);
  const { a } = d;
  for (let i = 0; i < 30; i++) await a.write(`d/n${i}.md`, `# n${i}\nbody ${i}\n`);
  for (let i = 0; i < attachments; i++) await a.io.writeBinary(a.root, `img/p${i}.png`, new Uint8Array([i, 1, 2, 3]));
  const run = a.sync();
  // Every note is read while the listing of stamps has not answered.
  await until(() => d.reads.filter((p) => p.endsWith(".md")).length === 30, "the notes' reads");
  if (needsSizes) {
    await until(() => d.metaAsked() === 1, "the sizes asked");
    d.answer();
  }
  const r = await run;
  d.answer();
  expect(r.errors).toEqual([]);
  expect(d.metaAsked()).toBeLessThanOrEqual(1);
  const { files } = await serverFiles(a.client, a.vault.id);
  expect(Object.keys(files).length).toBe(30 + attachments);
  expect(files["d/n7.md"]).toBe("# n7\nbody 7\n");
  expect(files[`img/p${attachments - 1}.png`]).toBe("bin:" + Buffer.from([attachments - 1, 1, 2, 3]).toString("hex"));
});

test("the first scan after an upload remembers each file at the stamp its read gave: a write during the run is sent by the next", async () => {
  const d = await device("stamps");
  const { a } = d;
  d.answer();
  for (let i = 0; i < 20; i++) await a.write(`d/n${i}.md`, `# n${i}\n`);
  await a.io.writeBinary(a.root, "pic.png", new Uint8Array([9, 9, 9]));
  expect((await a.sync()).errors).toEqual([]);
  const scan = async () => {
    d.reads.length = 0;
    const r = await a.sync();
    expect(r.errors).toEqual([]);
    return [...d.reads].sort();
  };
  // Written again just after the scan read it (same size: only the stamp tells).
  d.setAfterRead(async (path) => {
    if (path === "d/n3.md") {
      d.setAfterRead(null);
      await a.write("d/n3.md", "# N3\n");
    }
  });
  expect((await scan()).length).toBe(21);
  // The file written after its read is read again and sent (and read once
  // more against its new record); the rest stays unread.
  expect(await scan()).toEqual(["d/n3.md"]);
  expect(await scan()).toEqual(["d/n3.md"]);
  expect(await scan()).toEqual([]);
  const { files } = await serverFiles(a.client, a.vault.id);
  expect(files["d/n3.md"]).toBe("# N3\n");
});
