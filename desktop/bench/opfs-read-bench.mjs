// What reading a small file of private storage costs in Debian's Chromium,
// by the way it is read from a worker: a snapshot's arrayBuffer() (the
// storage worker's way, the baseline), a synchronous access handle (shared
// read-only, or exclusive), and the snapshot alone. Counts the CPU seconds of
// each Chromium process per file, since most of the cost is in the browser
// process, which no page profile shows. Files of 1 to 16 KiB, 32 reads in
// flight, the methods alternating in one browser; prints medians and ratios
// against the baseline. Asserts nothing.
//   node bench/opfs-read-bench.mjs [files=2000] [rounds=3]
import { workerMethodsBench } from "./support-chromium.mjs";

const files = Number(process.argv[2] ?? 2000);
const rounds = Number(process.argv[3] ?? 3);
const methodsSrc = `
let dir;
const name = (i) => "f" + i + ".md";
const methods = {
  snapshot: async (i) => { const f = await (await dir.getFileHandle(name(i))).getFile(); return (await f.arrayBuffer()).byteLength; },
  "sync handle, read-only": async (i) => {
    const h = await (await dir.getFileHandle(name(i))).createSyncAccessHandle({ mode: "read-only" });
    try { const b = new Uint8Array(h.getSize()); return h.read(b, { at: 0 }); } finally { h.close(); }
  },
  "sync handle, exclusive": async (i) => {
    const h = await (await dir.getFileHandle(name(i))).createSyncAccessHandle();
    try { const b = new Uint8Array(h.getSize()); return h.read(b, { at: 0 }); } finally { h.close(); }
  },
  "snapshot, no read": async (i) => (await (await dir.getFileHandle(name(i))).getFile()).size,
  "handle only": async (i) => ((await dir.getFileHandle(name(i))), 0),
};
const setup = async (n) => {
  dir = await (await navigator.storage.getDirectory()).getDirectoryHandle("read-bench", { create: true });
  for (let i = 0; i < n; i++) {
    const h = await (await dir.getFileHandle(name(i), { create: true })).createSyncAccessHandle();
    const b = new Uint8Array(1024 + ((i * 7919) % 15360)).fill(97 + (i % 26));
    h.truncate(0); h.write(b, { at: 0 }); h.close();
  }
};
`;

await workerMethodsBench({ title: "private-storage reads from a worker", prefix: "opfs-read-bench-", methodsSrc, files, rounds, width: 32 });
