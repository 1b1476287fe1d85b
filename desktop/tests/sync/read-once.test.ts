// Files a sync run does not read again. Notes a pull writes join the search
// index as written: the listing after a first download or a merge reads none
// of them back, and the index holds exactly what the disk holds; a pull into
// another vault's back-end leaves the index alone. A full scan skips the
// files unchanged since a former scan read them, and still sends every
// change made meanwhile.
import { expect, test } from "vitest";
import { recount } from "../../src/settings/syncStatus";
import { ContentIndex } from "../../src/sync/content-index";
import { FileList } from "../../src/sync/file-list";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import type { VaultIO } from "../../src/sync/vault-io";
import { STATE_KEY } from "../../src/sync/state";
import { SyncEngine } from "../../src/sync/sync-engine";
import { Device, serverFiles } from "./devices";
import { serverWithAccount } from "./server-account";
import { ModelServer } from "./model-server";

const live = serverWithAccount(new ModelServer());
const server = live.server;

async function pair() {
  const vault = await live.admin.createVault("indexed");
  const [a, b] = [new Device("A", server, live.account), new Device("B", server, live.account)];
  await a.signIn(vault.id, live.tokens);
  await b.signIn(vault.id, live.tokens);
  return { a, b };
}

test("a first download and a merge reach the index without a read; the index holds what the disk holds", async () => {
  const { a, b } = await pair();
  for (let i = 0; i < 30; i++) await a.write(`d/n${i}.md`, `# n${i}\nbody ${i}\n`);
  await a.write("shared.md", "one\ntwo\nthree\n");
  await a.write("pic.png", "not a note");
  await a.sync();

  const idx = new ContentIndex(60_000);
  await idx.update(b.io, b.root, await b.io.listMeta(b.root));
  const pullB = () =>
    b.engine.runSync({
      client: b.client,
      vault: b.vault,
      io: b.io,
      deviceId: b.deviceId,
      root: b.root,
      mode: "full",
      onNoteWritten: (root, path, text) => idx.written([{ path, size: new TextEncoder().encode(text).length, text }], { io: b.io, root }),
    });
  let reads = 0;
  b.io.failHook = (op, _root, path) => void (op === "read" && path?.endsWith(".md") && reads++);
  const indexed = async () => {
    await idx.update(b.io, b.root, await b.io.listMeta(b.root));
    return Object.fromEntries(idx.docs.map((d) => [d.path, d.content]));
  };
  const notesOnDisk = async () => Object.fromEntries(Object.entries(await b.files()).filter(([p]) => p.endsWith(".md")));

  await pullB();
  reads = 0;
  const first = await indexed();
  expect(reads).toBe(0);
  expect(Object.keys(first)).toHaveLength(31);
  expect(first).toEqual(await notesOnDisk());

  // Both edit the shared note apart: B's pull merges, and the index has the merged text.
  await b.write("shared.md", "ONE\ntwo\nthree\n");
  await idx.update(b.io, b.root, await b.io.listMeta(b.root));
  await a.write("shared.md", "one\ntwo\nTHREE\n");
  await a.sync();
  await pullB();
  reads = 0;
  const merged = await indexed();
  expect(reads).toBe(0);
  expect(merged["shared.md"]).toBe("ONE\ntwo\nTHREE\n");
  expect(merged).toEqual(await notesOnDisk());
  await idx.close();
});

test.each([
  { name: "stamped writes", stamped: true },
  { name: "writes with no stamp", stamped: false },
])("a pull's files reach the file list as they land, with no walk of the vault ($name)", async ({ stamped }) => {
  const { a, b } = await pair();
  for (let i = 0; i < 12; i++) await a.write(`d/n${i}.md`, `# n${i}\nbody ${i}\n`);
  await a.write("pic.png", "not a note, bytes");
  await a.write("doc.pdf", "%PDF-1.4");
  await a.sync();

  const inner = { on: false };
  const stamp = async (root: string, path: string) => {
    inner.on = true;
    try {
      return (await b.io.listMeta(root)).find((m) => m.path === path)!;
    } finally {
      inner.on = false;
    }
  };
  if (stamped)
    Object.assign(b.io, {
      writeStamped: async (root: string, path: string, text: string) => (await b.io.write(root, path, text), stamp(root, path)),
      writeBinaryStamped: async (root: string, path: string, bytes: Uint8Array) => (await b.io.writeBinary(root, path, bytes), stamp(root, path)),
    });
  const fl = new FileList(b.io, b.root, null, undefined, 0, async () => undefined, async () => undefined);
  await fl.refresh();
  expect(fl.allFiles).toEqual([]);
  let walks = 0;
  b.io.failHook = (op) => void ((op === "list" || op === "listMeta") && !inner.on && walks++);
  const other = new MemoryVaultIO();
  const seen: number[] = [];
  fl.subscribe(() => seen.push(fl.allFiles.length));
  await b.engine.runSync({
    client: b.client,
    vault: b.vault,
    io: b.io,
    deviceId: b.deviceId,
    root: b.root,
    mode: "pull",
    onFileWritten: (root, path, size, st) => {
      // A run through another back-end is not this list's.
      fl.landed(other, root, [{ path, size }]);
      fl.landed(b.io, root, [st ? { path, size: st.size, mtime: st.mtime } : { path, size }]);
    },
  });
  b.io.failHook = null;
  expect(walks).toBe(0);
  expect(seen.length).toBeGreaterThanOrEqual(14);
  // What landed is what a walk of the vault lists, stamps included when the writes told them.
  const walked = new FileList(b.io, b.root, null, undefined, 0, async () => undefined, async () => undefined);
  await walked.refresh();
  expect(fl.allFiles).toEqual(walked.allFiles);
  expect(fl.files).toEqual(walked.files);
  expect(fl.pdfs).toEqual(["doc.pdf"]);
  for (const p of walked.allFiles) {
    const m = fl.metaOf(p)!;
    expect(m.size).toBe(walked.metaOf(p)!.size);
    if (stamped) expect(m.mtime).toBe(walked.metaOf(p)!.mtime);
    expect(!!m.provisional).toBe(!stamped);
  }
});

test("a pull through another vault's back-end leaves the index alone", async () => {
  const idx = new ContentIndex(60_000);
  const shown = new MemoryVaultIO();
  shown.seed("mem://shown", "a.md", "shown text");
  await idx.update(shown, "mem://shown", await shown.listMeta("mem://shown"));
  const other = new MemoryVaultIO();
  idx.written([{ path: "b.md", size: 5, text: "other" }], { io: other, root: "mem://shown" });
  idx.written([{ path: "c.md", size: 5, text: "other" }], { io: shown, root: "mem://elsewhere" });
  // Same-named files in the shown vault, of the same size, but another text.
  await shown.write("mem://shown", "b.md", "mine!");
  await shown.write("mem://shown", "c.md", "mine?");
  await idx.update(shown, "mem://shown", await shown.listMeta("mem://shown"));
  expect(Object.fromEntries(idx.docs.map((d) => [d.path, d.content]))).toEqual({ "a.md": "shown text", "b.md": "mine!", "c.md": "mine?" });
  await idx.close();
});

test("a full scan reads only the files changed since the last one; every change still reaches the server", async () => {
  const { a, b } = await pair();
  for (let i = 0; i < 40; i++) await a.write(`d/n${i}.md`, `# n${i}\n`);
  await a.write("pic.png", "binary bytes");
  await a.sync();
  const readsOf = new Map<string, number>();
  a.io.failHook = (op, _root, path) => {
    if ((op === "read" || op === "readBinary") && path) readsOf.set(path, (readsOf.get(path) ?? 0) + 1);
  };
  const scan = async () => {
    readsOf.clear();
    await a.sync();
    return [...readsOf.keys()].sort();
  };
  // The first scan after the upload reads everything once; the next, nothing.
  expect((await scan()).length).toBe(41);
  expect(await scan()).toEqual([]);
  // Changed behind the app's back (another program, a save whose run never
  // came): read and sent. A note another device changed is read to be merged.
  await a.write("d/n3.md", "# n3\nedited outside\n");
  await a.io.writeBinary(a.root, "pic.png", new TextEncoder().encode("other bytes"));
  await b.sync();
  await b.write("d/n7.md", "# n7\nfrom B\n");
  await b.sync();
  expect(await scan()).toEqual(["d/n3.md", "d/n7.md", "pic.png"]);
  // What was sent or pulled is read once more, found equal to its record, and then left alone.
  expect(await scan()).toEqual(["d/n3.md", "d/n7.md", "pic.png"]);
  expect(await scan()).toEqual([]);
  const { files } = await serverFiles(a.client, a.vault.id);
  expect(files["d/n3.md"]).toBe("# n3\nedited outside\n");
  expect(files["pic.png"]).toBe("bin:" + Buffer.from("other bytes").toString("hex"));
  await b.sync();
  expect(await b.read("d/n3.md")).toBe("# n3\nedited outside\n");
  expect(await a.read("d/n7.md")).toBe("# n7\nfrom B\n");
});

test("a scan with nothing changed asks the storage's properties a few times, not once per file", async () => {
  const { a } = await pair();
  for (let i = 0; i < 40; i++) await a.write(`d/n${i}.md`, `# n${i}\n`);
  await a.sync();
  await a.sync();
  // The page's run goes through a proxy that notices writes: each property read there costs a trap.
  let asked = 0;
  const counted = new Proxy(a.io, {
    get(t, k, r) {
      if (k === "othersWrite") asked++;
      return Reflect.get(t, k, r);
    },
  });
  const report = await a.engine.runSync({ client: a.client, vault: a.vault, io: counted, deviceId: a.deviceId, root: a.root, mode: "full" });
  expect(report.errors).toEqual([]);
  expect(report.pushed + report.pulled).toBe(0);
  expect(asked).toBeGreaterThan(0);
  expect(asked).toBeLessThan(5);
});

test("a stamp too young to trust is read again by the next scan", async () => {
  const { a } = await pair();
  for (let i = 0; i < 5; i++) await a.write(`n${i}.md`, `n${i}`);
  // A clock just after the files' stamps: none is settled yet.
  a.engine = new SyncEngine(() => Math.max(...(stampsOf(a))) + 1);
  await a.sync();
  let reads = 0;
  a.io.failHook = (op) => void (op === "read" && reads++);
  await a.sync();
  expect(reads).toBe(5);
});

test("the status count hashes no attachment a scan found unchanged; one changed since is read and counted as modified", async () => {
  const { a } = await pair();
  await a.write("n.md", "# n\n");
  await a.write("pic.png", "binary bytes");
  await a.write("other.png", "other bytes");
  await a.sync();
  // The scan after the upload is the one that remembers what it found.
  await a.sync();
  const count = async () => {
    const reads: string[] = [];
    a.io.failHook = (op, _root, path) => void (op === "readBinary" && path && reads.push(path));
    // The files the tree lists: the app's own folder is none of them.
    const metas = new Map((await a.io.listMeta(a.root)).filter((m) => !m.path.startsWith(".larko/")).map((m) => [m.path, m]));
    const hashed = (p: string) => {
      const m = metas.get(p);
      return m ? a.engine.scannedRecord(a.root, p, m) : undefined;
    };
    const states = await recount(a.io, a.root, a.vault, { allFiles: [...metas.keys()], emptyDirs: [] }, undefined, undefined, hashed);
    a.io.failHook = null;
    return { reads: reads.sort(), states: Object.fromEntries(states.map((s) => [s.path, s.state])) };
  };
  expect(await count()).toEqual({ reads: [], states: { "n.md": "synced", "other.png": "synced", "pic.png": "synced" } });
  await a.io.writeBinary(a.root, "pic.png", new TextEncoder().encode("changed bytes"));
  expect(await count()).toEqual({ reads: ["pic.png"], states: { "n.md": "synced", "other.png": "synced", "pic.png": "modified" } });
});

function stampsOf(d: Device): number[] {
  return [...(d.io.roots.get(d.root)?.values() ?? [])].map((f) => f.mtime);
}

test("notes a pull writes keep the stamp their write gave: no scan reads them back; a merged note and a later edit are read and sent", async () => {
  const { a, b } = await pair();
  for (let i = 0; i < 20; i++) await a.write(`d/n${i}.md`, `# n${i}\n`);
  await a.write("shared.md", "one\ntwo\nthree\n");
  await a.sync();
  // A back-end that tells the stamp of its own writes, as private storage does.
  const io = b.io as typeof b.io & { writeStamped: NonNullable<VaultIO["writeStamped"]> };
  io.writeStamped = async (root, path, text) => {
    await io.write(root, path, text);
    const f = io.roots.get(root)!.get(path)!;
    return { mtime: f.mtime, size: f.bytes.length };
  };
  const reads: string[] = [];
  // The vault's files; the app's own cache is no part of them.
  io.failHook = (op, _root, path) => void (op === "read" && path && !path.startsWith(".larko/") && reads.push(path));
  const scan = async () => {
    reads.length = 0;
    await b.sync();
    return [...reads].sort();
  };
  // The download's own scan, and the next, read none of what it wrote.
  expect(await scan()).toEqual([]);
  expect(Object.keys(await b.files()).filter((p) => p.endsWith(".md"))).toHaveLength(21);
  expect(await scan()).toEqual([]);

  // A merged note differs from the base the pull records: it is read and sent.
  await b.write("shared.md", "ONE\ntwo\nthree\n");
  await a.write("shared.md", "one\ntwo\nTHREE\n");
  await a.sync();
  expect(await scan()).toContain("shared.md");
  // A pulled note edited afterwards is read and sent (the merged note, just
  // sent, is read once more to be remembered).
  await b.write("d/n4.md", "# n4\nedited on B\n");
  expect(await scan()).toEqual(["d/n4.md", "shared.md"]);
  const { files } = await serverFiles(b.client, b.vault.id);
  expect(files["shared.md"]).toBe("ONE\ntwo\nTHREE\n");
  expect(files["d/n4.md"]).toBe("# n4\nedited on B\n");
});

test.each([
  ["a back-end only this app writes", false, [[], []]],
  // Another program's write in the same tick as the pull's would keep the
  // stamp: the scan of the same run trusts it, the next one reads the files.
  ["a folder other programs write to", true, [[], ["d/n0.md", "d/n1.md", "d/n2.md", "pic.png"]]],
] as const)("attachments a pull writes keep their stamps too, in %s", async (_name, othersWrite, expected) => {
  const { a, b } = await pair();
  for (let i = 0; i < 3; i++) await a.write(`d/n${i}.md`, `# n${i}\n`);
  await a.write("pic.png", "not a note");
  await a.sync();
  // Stamps as a disk gives them: the wall clock's time of the write.
  const io = b.io as typeof b.io & Required<Pick<VaultIO, "writeStamped" | "writeBinaryStamped">> & { othersWrite: boolean };
  const stamped = (root: string, path: string) => {
    const f = io.roots.get(root)!.get(path)!;
    f.mtime = Date.now();
    return { mtime: f.mtime, size: f.bytes.length };
  };
  io.writeStamped = async (root, path, text) => (await io.write(root, path, text), stamped(root, path));
  io.writeBinaryStamped = async (root, path, bytes) => (await io.writeBinary(root, path, bytes), stamped(root, path));
  io.othersWrite = othersWrite;
  const reads: string[] = [];
  io.failHook = (op, _root, path) => void ((op === "read" || op === "readBinary") && path && !path.startsWith(".larko/") && reads.push(path));
  const scan = async () => {
    reads.length = 0;
    await b.sync();
    return [...reads].sort();
  };
  expect([await scan(), await scan()]).toEqual(expected);
  expect(await b.io.read(b.root, "d/n1.md")).toBe("# n1\n");
});

test("what the scans found unchanged survives a reload; a change made while closed, or a record older than the saved stamps, is read", async () => {
  const { a, b } = await pair();
  for (let i = 0; i < 30; i++) await a.write(`d/n${i}.md`, `# n${i}\n`);
  await a.write("pic.png", "binary bytes");
  await a.sync();
  await a.sync();
  const reads: string[] = [];
  a.io.failHook = (op, _root, path) => void ((op === "read" || op === "readBinary") && path && !path.startsWith(".larko/") && reads.push(path));
  const scan = async () => {
    reads.length = 0;
    await a.sync();
    return [...new Set(reads)].sort();
  };
  // A reload: a new engine and the record as persisted.
  await a.crash();
  expect(await scan()).toEqual([]);

  // Changed while the page was closed: read and sent after the reload.
  await a.crash();
  await a.write("d/n5.md", "# n5\nedited while closed\n");
  await a.io.writeBinary(a.root, "pic.png", new TextEncoder().encode("new bytes"));
  expect(await scan()).toEqual(["d/n5.md", "pic.png"]);
  expect((await serverFiles(a.client, a.vault.id)).files["d/n5.md"]).toBe("# n5\nedited while closed\n");

  // The stamps were saved, then the page died before its record was: the
  // reloaded record's older version makes the scan read the path again.
  await b.sync();
  await b.write("d/n9.md", "# n9\nfrom B\n");
  await b.sync();
  // The record as stored before these runs: the one the page leaves (a
  // later save never puts an older cursor back, so it is put back by hand).
  const recordThen = a.storage.getItem(STATE_KEY)!;
  await a.sync();
  await a.sync();
  a.storage.setItem(STATE_KEY, recordThen);
  await a.crash();
  expect(await scan()).toEqual(["d/n9.md"]);
  expect(await a.read("d/n9.md")).toBe("# n9\nfrom B\n");
  // What the pull wrote is read once more to be remembered, then left alone.
  expect(await scan()).toEqual(["d/n9.md"]);
  expect(await scan()).toEqual([]);
});

test("notes a first upload read reach an index still reading the vault: none is read twice, one changed since its listing is", async () => {
  const { a } = await pair();
  for (let i = 0; i < 30; i++) await a.write(`d/n${i}.md`, `# n${i}\nbody ${i}\n`);
  await a.write("pic.png", "not a note");
  // The index has the vault in hand but has not read it yet (a first start).
  const idx = new ContentIndex(60_000);
  await idx.prepare(a.io, a.root);
  const stranger = new MemoryVaultIO();
  await a.engine.runSync({
    client: a.client,
    vault: a.vault,
    io: a.io,
    deviceId: a.deviceId,
    root: a.root,
    mode: "full",
    onNoteRead: (root, path, text, stamp) => {
      // Told through another back-end: never taken.
      if (path === "d/n7.md") return idx.readElsewhere({ path, ...stamp, text: "not this" }, { io: stranger, root });
      idx.readElsewhere({ path, ...stamp, text }, { io: a.io, root });
    },
  });
  expect(Object.keys((await serverFiles(a.client, a.vault.id)).files)).toHaveLength(31);
  await a.write("d/n3.md", "# n3\nedited after the upload read it\n");
  const reads: string[] = [];
  a.io.failHook = (op, _root, path) => void (op === "read" && path?.endsWith(".md") && reads.push(path));
  await idx.update(a.io, a.root, await a.io.listMeta(a.root));
  expect(reads.sort()).toEqual(["d/n3.md", "d/n7.md"]);
  const notesOnDisk = Object.fromEntries(Object.entries(await a.files()).filter(([p]) => p.endsWith(".md")));
  expect(Object.fromEntries(idx.docs.map((d) => [d.path, d.content]))).toEqual(notesOnDisk);
  await idx.close();
});
