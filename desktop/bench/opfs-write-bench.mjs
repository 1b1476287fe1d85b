// What writing a small new file of private storage costs in Debian's
// Chromium, by the way a worker writes it: the storage worker's way (a
// hidden temporary file written through a synchronous access handle,
// flushed, closed and moved over the name, then the written file's stamp
// taken: the baseline), and the same without the stamp, with the stamp
// taken before the close instead (the same value: the move keeps the
// file's time), with every stamp taken once all files are written, without
// the flush, the writable stream on the name, and a sync handle on the name
// itself, and the move by name alone (a rename in the same folder). A first download writes thousands of such files. Counts the CPU seconds of
// each Chromium process per file, since most of the cost is in the browser
// process, which no page profile shows. Files of 1 to 16 KiB into a fresh
// folder each time, 32 writes in flight, the methods alternating in one
// browser; prints medians and ratios against the baseline. Asserts nothing.
//   node bench/opfs-write-bench.mjs [files=2000] [rounds=3]
//   PELNIK_BENCH_METHODS="rename|temp, move": only the methods named so, beside the baseline
import { workerMethodsBench } from "./support-chromium.mjs";

const files = Number(process.argv[2] ?? 2000);
const rounds = Number(process.argv[3] ?? 3);
const methodsSrc = `
let top, dir, seq = 0;
const name = (i) => "f" + i + ".md";
const bytesOf = (i) => new Uint8Array(1024 + ((i * 7919) % 15360)).fill(97 + (i % 26));
const viaTemp = async (i, flush, stamp, rename = false) => {
  const tmpName = ".larko-tmp-" + (seq++).toString(36);
  const tmp = await dir.getFileHandle(tmpName, { create: true });
  const h = await tmp.createSyncAccessHandle();
  try { h.write(bytesOf(i), { at: 0 }); if (flush) h.flush(); } finally { h.close(); }
  if (rename) await tmp.move(name(i));
  else await tmp.move(dir, name(i));
  if (stamp) { const f = await tmp.getFile(); return f.lastModified + f.size; }
  return 0;
};
// Handles of the files written so far by "stamps after", and how many a run writes.
const written = [];
let files = 0;
const methods = {
  "temp, flush, move, stamp": (i) => viaTemp(i, true, true),
  "temp, flush, move": (i) => viaTemp(i, true, false),
  // The move by the new name alone: same folder, no folder handle handed to the browser.
  "temp, flush, rename, stamp": (i) => viaTemp(i, true, true, true),
  "temp, flush, stamp, close, move": async (i) => {
    const tmp = await dir.getFileHandle(".larko-tmp-" + (seq++).toString(36), { create: true });
    const h = await tmp.createSyncAccessHandle();
    let st = 0;
    try { h.write(bytesOf(i), { at: 0 }); h.flush(); const f = await tmp.getFile(); st = f.lastModified + f.size; } finally { h.close(); }
    await tmp.move(dir, name(i));
    return st;
  },
  // The last write of the run takes every stamp, 32 at once: what a listing afterwards pays.
  "temp, flush, move; stamps after": async (i) => {
    const tmp = await dir.getFileHandle(".larko-tmp-" + (seq++).toString(36), { create: true });
    const h = await tmp.createSyncAccessHandle();
    try { h.write(bytesOf(i), { at: 0 }); h.flush(); } finally { h.close(); }
    await tmp.move(dir, name(i));
    written.push(tmp);
    if (written.length < files) return 0;
    let k = 0;
    await Promise.all(Array.from({ length: 32 }, async () => { while (k < written.length) (await written[k++].getFile()).lastModified; }));
    written.length = 0;
    return 0;
  },
  "temp, move, stamp": (i) => viaTemp(i, false, true),
  "temp, move": (i) => viaTemp(i, false, false),
  "writable on the name": async (i) => {
    const w = await (await dir.getFileHandle(name(i), { create: true })).createWritable();
    await w.write(bytesOf(i)); await w.close(); return 0;
  },
  "sync handle on the name": async (i) => {
    const h = await (await dir.getFileHandle(name(i), { create: true })).createSyncAccessHandle();
    try { h.write(bytesOf(i), { at: 0 }); h.flush(); } finally { h.close(); }
    return 0;
  },
};
const setup = async (n) => {
  files = n;
  top = await (await navigator.storage.getDirectory()).getDirectoryHandle("write-bench", { create: true });
};
// Each method writes into a fresh folder.
const prepare = async () => {
  await top.removeEntry("d", { recursive: true }).catch(() => undefined);
  dir = await top.getDirectoryHandle("d", { create: true });
};
`;

await workerMethodsBench({ title: "private-storage writes of new files from a worker", prefix: "opfs-write-bench-", methodsSrc, files, rounds, width: 32 });
