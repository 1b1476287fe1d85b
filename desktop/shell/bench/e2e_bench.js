// Runs inside the desktop program (LARKO_E2E_SCRIPT); NATIVE and VAULT are
// prepended by run.sh. Figures: bridge round trip p50/p99 over 1,000 calls
// against an in-page MessageChannel round trip; a folder listing and a big
// file through the bridge against the native figures of the core run (each
// the median of five runs after a warm-up).
await new Promise((r) => setTimeout(r, 500));
const shell = window.__LARKO_SHELL__;
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
// The page's clock is coarse (about 1 ms), so calls are timed in batches of
// 10 and each batch gives the mean of its calls.
const N = NATIVE.smoke ? 200 : 1000;
const B = 10;
const timed = async (one) => {
  const out = [];
  for (let i = 0; i < N; i += B) {
    const t0 = performance.now();
    for (let k = 0; k < B; k++) await one(i + k);
    out.push((performance.now() - t0) / B);
  }
  return out;
};
await shell.invoke("allow_vault_path", { path: VAULT });
const bridge = await timed(() => shell.invoke("exists", { path: VAULT + "/missing.md" }, "fs"));
const ch = new MessageChannel();
ch.port2.onmessage = (e) => ch.port2.postMessage(e.data);
const local = await timed((i) => new Promise((r) => { ch.port1.onmessage = r; ch.port1.postMessage(i); }));
// The median of five runs after a first one that warms the path; the best
// of the five too (under `best`, by name), as the native figures are each
// the best of their runs: on a loaded machine the median follows the load.
const best = {};
const med = async (fn, name) => {
  await fn();
  const xs = [];
  for (let i = 0; i < 5; i++) {
    const t = performance.now();
    await fn();
    xs.push(performance.now() - t);
  }
  if (name) best[name] = Math.min(...xs);
  return pct(xs, 0.5);
};
// The commands: the folder listed, the big file read and written as Base64
// (decoded and encoded by the page as its own code does: the engine's coder
// where it has one); the first listing also on its own.
const fromB64 = typeof Uint8Array.fromBase64 === "function" ? (s) => Uint8Array.fromBase64(s) : (s) => {
  const bin = atob(s);
  const u = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) u[i] = bin.charCodeAt(i);
  return u;
};
const toB64 = typeof Uint8Array.prototype.toBase64 === "function" ? (b) => b.toBase64() : (b) => {
  let s = "";
  for (let i = 0; i < b.length; i += 32768) s += String.fromCharCode.apply(null, b.subarray(i, i + 32768));
  return btoa(s);
};
let t0 = performance.now();
let list = await shell.invoke("read_dir", { path: VAULT }, "fs");
const listFirstMs = performance.now() - t0;
const listMs = await med(async () => { list = await shell.invoke("read_dir", { path: VAULT }, "fs"); }, "list");
let bytes = new Uint8Array(0);
const readMs = await med(async () => {
  bytes = fromB64(await shell.invoke("read_file", { path: VAULT + "/big.bin" }, "fs"));
}, "read");
const writeMs = await med(async () => {
  await shell.invoke("write_file", { path: VAULT + "/big-copy.bin", data: toB64(bytes) }, "fs");
}, "write");
// The raw-bytes path: the same listing (as one tree answer) and the same file.
let tree = [];
let raw = new Uint8Array(0);
const treeMs = await med(async () => { tree = await shell.files.tree(VAULT); }, "tree");
const rawReadMs = await med(async () => { raw = await shell.files.read(VAULT + "/big.bin"); }, "rawRead");
const rawWriteMs = await med(() => shell.files.write(VAULT + "/big-copy2.bin", raw), "rawWrite");
const same = raw.length === bytes.length && raw.every((b, i) => b === bytes[i]);
// Many small files (a first sync's shape): one request each against the
// batches of 64 the page's file layer sends.
const SMALL = NATIVE.smoke ? 256 : 1024;
const note = new TextEncoder().encode("# note\n" + "text ".repeat(1400));
const smallPaths = Array.from({ length: SMALL }, (_, i) => VAULT + "/small/n" + i + ".md");
await shell.invoke("mkdir", { path: VAULT + "/small", recursive: true }, "fs");
// Two batches out at once, as the page's file layer sends them.
const inChunks = async (fn) => {
  let next = 0;
  const lane = async () => { while (next < smallPaths.length) { const at = next; next += 64; await fn(smallPaths.slice(at, at + 64)); } };
  await Promise.all([lane(), lane()]);
};
t0 = performance.now();
await Promise.all(smallPaths.map((p) => shell.files.write(p, note)));
const smallWriteMs = performance.now() - t0;
t0 = performance.now();
await inChunks(async (ps) => { const errs = await shell.files.writeMany(ps.map((p) => ({ path: p, data: note }))); const bad = errs.find((e) => "error" in e); if (bad) throw new Error(bad.error); });
const smallWriteManyMs = performance.now() - t0;
t0 = performance.now();
await Promise.all(smallPaths.map((p) => shell.files.read(p)));
const smallReadMs = performance.now() - t0;
t0 = performance.now();
await inChunks(async (ps) => { const rs = await shell.files.readMany(ps); if (rs.some((r) => !r.bytes || r.bytes.length !== note.length)) throw new Error("batch read differs"); });
const smallReadManyMs = performance.now() - t0;
return {
  best,
  tree: tree.length, treeMs, rawReadMs, rawWriteMs, same,
  small: SMALL, smallBytes: note.length, smallWriteMs, smallWriteManyMs, smallReadMs, smallReadManyMs,
  calls: N,
  bridgeP50: pct(bridge, 0.5), bridgeP99: pct(bridge, 0.99),
  localP50: pct(local, 0.5), localP99: pct(local, 0.99),
  listed: list.length, listMs, listFirstMs, readBytes: bytes.length, readMs, writeMs,
};
