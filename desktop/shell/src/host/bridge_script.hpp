// The page side of the bridge, injected at document start into the top frame
// only. "@TOKEN@" is replaced by the per-process token (hex digits).
#pragma once

namespace larko {

inline constexpr const char* kBridgeScript = R"JS((() => {
  if (window.top !== window || window.__LARKO_SHELL__) return;
  const token = "@TOKEN@";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.larko;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  // Taken once, at document start: whatever later replaces these on the page
  // never sees a message (and the token in it) or a file request.
  const stringify = JSON.stringify;
  const assign = Object.assign;
  const fetchRaw = window.fetch.bind(window);
  // The shell's web-process extension fixes this on the window before any
  // script runs; bytes the page writes go through it (see fsCall).
  const sendBytes = typeof window.__LARKO_SHELL_SEND__ === "function" ? window.__LARKO_SHELL_SEND__ : null;
  const listeners = new Map();
  // Large answers are pushed: they arrive as one message of the shell into
  // this page (file bytes, a command's reply as its text, under the name
  // the request gave, before the request itself answers) rather than as a
  // response body, which WebKit carries in 8 KiB messages. The name holds a
  // key of this page load, so an answer meant for an earlier page is never
  // taken, and only a request still waiting takes one.
  const pageKey = Array.from(crypto.getRandomValues(new Uint8Array(9)), (b) => (b + 256).toString(16).slice(1)).join("");
  const awaiting = new Map();
  // Requests that settle as soon as their answer is taken: bytes sent to the
  // shell, and calls whose large reply is handed over (they need not wait
  // for the reply that only says it was).
  const settle = new Map();
  let seq = 0;
  const fromBase64 = typeof Uint8Array.fromBase64 === "function"
    ? (s) => Uint8Array.fromBase64(s)
    : (s) => { const bin = atob(s); const u = new Uint8Array(bin.length); for (let i = 0; i < bin.length; i++) u[i] = bin.charCodeAt(i); return u; };
  // Bytes come as a Uint8Array from the shell's web-process extension, or as
  // Base64 text from a script call when the extension is not there.
  const take = (id, data, asText) => {
    if (typeof id !== "string" || awaiting.get(id) !== null) return false;
    if (asText === true) {
      if (typeof data !== "string") return false;
      awaiting.set(id, data);
      const done = settle.get(id);
      if (done) done(data);
      return true;
    }
    let bytes = data;
    if (!(data instanceof Uint8Array)) {
      if (typeof data !== "string") return false;
      try { bytes = fromBase64(data); } catch { return false; }
    }
    awaiting.set(id, bytes);
    const done = settle.get(id);
    if (done) done(bytes);
    return true;
  };
  const toBase64 = (bytes) => {
    let bin = "";
    for (let i = 0; i < bytes.length; i += 32768) bin += String.fromCharCode.apply(null, Array.from(bytes.subarray(i, i + 32768)));
    return btoa(bin);
  };
  // Sends one message to the shell; resolves with the reply's text after
  // "1", rejects with the error value after "0". `raw`: the text is the
  // answer itself (a compact listing, or a tree's columns as bytes), else
  // JSON.
  const send = (msg, raw) => {
    // A large reply is handed over under this name before the reply says "3";
    // the call settles once it is taken.
    const id = pageKey + "-" + (++seq);
    msg.push = id;
    let text;
    try { text = stringify(msg); } catch (e) { return Promise.reject(String(e && e.message || e)); }
    awaiting.set(id, null);
    const handed = new Promise((resolve) => settle.set(id, () => resolve("3")));
    return Promise.race([post(text), handed]).then(async (r) => {
      if (r === "3") {
        r = awaiting.get(id);
        if (raw && r instanceof Uint8Array) return r;
        if (typeof r !== "string") throw "the reply did not arrive";
      }
      // A large reply waits in the shell, to be fetched by its number.
      if (r.charAt(0) === "2") {
        const got = await fetchRaw("larko://app/__reply?t=" + token + "&id=" + r.slice(1), { cache: "no-store" });
        if (!got.ok) throw await got.text();
        r = await got.text();
      }
      if (raw && r.charAt(0) === "1") return r.slice(1);
      const value = JSON.parse(r.slice(1));
      if (r.charAt(0) === "1") return value;
      throw value;
    }).finally(() => { awaiting.delete(id); settle.delete(id); });
  };
  // A listing in the shell's compact form: per entry a type letter, the
  // name (or the path with its size and time for a tree), NUL.
  const listing = (what, path, extra) => send(assign({ files: what, path, token }, extra || {}), true);
  // One pass over the text, one string per name.
  const readDir = async (path) => {
    const text = await listing("list", path);
    const out = [];
    const n = text.length;
    let at = 0;
    while (at < n) {
      let end = text.indexOf("\0", at);
      if (end < 0) end = n;
      const t = text.charCodeAt(at);
      out.push({ name: text.slice(at + 1, end), isDirectory: t === 100, isFile: t === 102, isSymlink: t === 108 });
      at = end + 1;
    }
    return out;
  };
  const toBase64Text = typeof Uint8Array.prototype.toBase64 === "function" ? (b) => b.toBase64() : toBase64;
  // Whether a path can take the raw routes and meet the same checks and
  // error texts as the command (a NUL cannot travel in a file request).
  const plainPath = (args) => args !== null && typeof args === "object" && typeof args.path === "string" && args.path.indexOf("\0") < 0 &&
    (typeof args.path.isWellFormed !== "function" || args.path.isWellFormed());
  // File commands whose answer is file contents or a listing take the raw
  // routes (no Base64 or JSON objects crossing the bridge); their results
  // and errors are the commands' own. Anything else, or arguments the
  // command itself must judge, goes as a command.
  // Base64 every decoder reads alike (the shell's too): whole groups of
  // four, the alphabet only, padding only at the end.
  const plainBase64 = (s) => {
    if (s.length % 4 !== 0) return false;
    let end = s.length;
    if (end > 0 && s.charCodeAt(end - 1) === 61) end--;
    if (end > 0 && s.charCodeAt(end - 1) === 61) end--;
    for (let i = 0; i < end; i++) {
      const c = s.charCodeAt(i);
      if (!((c >= 65 && c <= 90) || (c >= 97 && c <= 122) || (c >= 48 && c <= 57) || c === 43 || c === 47)) return false;
    }
    return true;
  };
  // The bytes of plain Base64, or null. The engine's strict decoder checks
  // the alphabet and padding as it decodes; it skips ASCII whitespace, which
  // shows as fewer bytes than the text's length gives.
  const plainBytes = (s) => {
    if (typeof Uint8Array.fromBase64 !== "function") {
      if (!plainBase64(s)) return null;
      try { return fromBase64(s); } catch { return null; }
    }
    if (s.length % 4 !== 0) return null;
    const pad = s.endsWith("==") ? 2 : s.endsWith("=") ? 1 : 0;
    let bytes;
    try { bytes = Uint8Array.fromBase64(s, { lastChunkHandling: "strict" }); } catch { return null; }
    return bytes.length === (s.length / 4) * 3 - pad ? bytes : null;
  };
  const fastFs = (cmd, args) => {
    if (!plainPath(args)) return null;
    if (cmd === "read_dir") return readDir(args.path);
    if (cmd === "read_file") return fsBytes("read", args.path).then(toBase64Text);
    // Only plain Base64 is decoded here; other text the command judges.
    if (cmd === "write_file" && typeof args.data === "string" &&
        (args.append === undefined || args.append === null || typeof args.append === "boolean")) {
      const bytes = plainBytes(args.data);
      if (!bytes) return null;
      return fsCall(args.append ? "append" : "write", args.path, { method: "POST", body: bytes }).then(() => null);
    }
    return null;
  };
  function invoke(cmd, args, plugin) {
    if (plugin === "fs") {
      const fast = fastFs(String(cmd), args);
      if (fast) return fast;
    }
    const msg = { plugin: plugin === undefined ? null : plugin, cmd: String(cmd), token };
    if (args instanceof ArrayBuffer) msg.bytes = toBase64(new Uint8Array(args));
    else if (ArrayBuffer.isView(args)) msg.bytes = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    else msg.args = args === undefined ? {} : args;
    return send(msg, false);
  }
  // File contents as raw bytes: requests to the application's own scheme,
  // answered by the shell's file-system service (the same grants and scope
  // as the fs commands); no Base64, no JSON.
  // Bytes written go to the shell as one memory file through the extension
  // (a request body crosses WebKit in many pieces); the answer comes back
  // as "STATUS TEXT" to the take function. Null when that route is not there.
  const viaExtension = (op, query, bytes) => {
    if (!sendBytes) return null;
    const id = pageKey + "-" + (++seq);
    return new Promise((resolve) => {
      awaiting.set(id, null);
      settle.set(id, resolve);
      let sent = false;
      try { sent = sendBytes(id, op, query, bytes) === true; } catch { sent = false; }
      if (!sent) resolve(null);
    }).then((text) => {
      if (text === null) return null;
      const sp = text.indexOf(" ");
      const status = Number(text.slice(0, sp));
      const body = text.slice(sp + 1);
      return { ok: status === 200, status, text: async () => body };
    }).finally(() => { awaiting.delete(id); settle.delete(id); });
  };
  const asBytes = (b) => b instanceof Uint8Array ? b : b instanceof ArrayBuffer ? new Uint8Array(b)
    : ArrayBuffer.isView(b) ? new Uint8Array(b.buffer, b.byteOffset, b.byteLength) : null;
  const fsCall = async (op, path, init, extra) => {
    const query = "t=" + token + "&n=" + (++seq) + "&path=" + encodeURIComponent(String(path)) + (extra || "");
    if (init && init.method === "POST" && (op === "write" || op === "append" || op === "writes")) {
      const bytes = asBytes(init.body);
      const r = bytes ? await viaExtension(op, query, bytes) : null;
      if (r) {
        if (r.ok) return r;
        throw await r.text();
      }
    }
    const r = await fetchRaw("larko://app/__fs/" + op + "?" + query, assign({ cache: "no-store" }, init || {}));
    if (r.ok) return r;
    throw await r.text();
  };
  const fsBytes = async (op, path, init, extra) => {
    const id = pageKey + "-" + (++seq);
    awaiting.set(id, null);
    try {
      const r = await fsCall(op, path, init, "&push=" + id + (extra || ""));
      if (r.status !== 204) return new Uint8Array(await r.arrayBuffer());
      const bytes = awaiting.get(id);
      if (!bytes) throw "read_file failed: the answer did not arrive";
      return bytes;
    } finally {
      awaiting.delete(id);
    }
  };
  // Many files in one request (each path checked on its own by the shell):
  // writes as u32 path length, path, u32 data length, data; reads as paths
  // each ending in NUL. Lengths are little-endian.
  const utf8 = new TextEncoder();
  const errText = new TextDecoder();
  const writeMany = async (items) => {
    const parts = items.map((it) => [utf8.encode(String(it.path)), it.data instanceof Uint8Array ? it.data : new Uint8Array(it.data)]);
    let size = 0;
    for (const [p, d] of parts) size += 8 + p.length + d.length;
    const body = new Uint8Array(size);
    const view = new DataView(body.buffer);
    let at = 0;
    for (const [p, d] of parts) {
      view.setUint32(at, p.length, true); body.set(p, at + 4); at += 4 + p.length;
      view.setUint32(at, d.length, true); body.set(d, at + 4); at += 4 + d.length;
    }
    const r = await fsCall("writes", "", { method: "POST", body }, "&mkdirs=1");
    const text = await r.text();
    // Per file: "" (written), TAB and the written file's stamp, or the error.
    const out = text.split("\0").slice(0, items.length).map((e) => {
      if (e === "") return { stamp: null };
      if (e[0] !== "\t") return { error: e };
      const tab = e.indexOf("\t", 1);
      const size = Number(e.slice(1, tab)), mtime = Number(e.slice(tab + 1));
      return { stamp: tab > 0 && Number.isFinite(size) && Number.isFinite(mtime) ? { size, mtime } : null };
    });
    while (out.length < items.length) out.push({ error: "write_file failed: no answer" });
    return out;
  };
  const readMany = async (paths) => {
    const buf = await fsBytes("reads", "", { method: "POST", body: paths.map((p) => String(p) + "\0").join("") });
    const view = new DataView(buf.buffer, buf.byteOffset, buf.byteLength);
    const out = [];
    let at = 0;
    for (let i = 0; i < paths.length; i++) {
      if (at + 5 > buf.length) { out.push({ error: "read_file failed: no answer" }); continue; }
      const ok = buf[at] === 1;
      const n = view.getUint32(at + 1, true);
      // A lone file keeps the answer's buffer; files of a batch get their own, so none holds the others.
      const bytes = paths.length === 1 ? buf.subarray(at + 5, at + 5 + n) : buf.slice(at + 5, at + 5 + n);
      at += 5 + n;
      out.push(ok ? { bytes } : { error: errText.decode(bytes) });
    }
    return out;
  };
  // A large tree comes as columns (the shell's tree_columns): count, paths'
  // byte length, sizes and times as f64, each path's end in UTF-16 units,
  // then the paths' UTF-8. One decode for all paths, no text scanned.
  const treeColumns = (buf) => {
    const bad = () => { throw "read_dir failed: malformed answer"; };
    if (buf.length < 8) bad();
    // In the machine's own byte order; the arrays need their alignment, and
    // an answer not at one is copied.
    const own = buf.byteOffset % 8 === 0 ? buf : buf.slice();
    const head = new Uint32Array(own.buffer, own.byteOffset, 2);
    const n = head[0];
    const pathBytes = head[1];
    if (buf.length !== 8 + n * 20 + pathBytes) bad();
    const sizes = new Float64Array(own.buffer, own.byteOffset + 8, n);
    const mtimes = new Float64Array(own.buffer, own.byteOffset + 8 + n * 8, n);
    const ends = new Uint32Array(own.buffer, own.byteOffset + 8 + n * 16, n);
    const names = errText.decode(own.subarray(8 + n * 20));
    if (n > 0 && ends[n - 1] !== names.length) bad();
    // Pushed, not preallocated: the engine keeps an array made by its length
    // in a slower form.
    const out = [];
    let at = 0;
    for (let i = 0; i < n; i++) {
      const end = ends[i];
      if (end < at) bad();
      out.push({ path: names.slice(at, end), size: sizes[i], mtime: mtimes[i] });
      at = end;
    }
    return out;
  };
  const files = Object.freeze({
    readMany,
    writeMany,
    read: (path) => fsBytes("read", path),
    // A write answers the written file's stamp as the tree lists it ("size\tmtime"), or nothing.
    write: async (path, data, append) => {
      const r = await fsCall(append ? "append" : "write", path, { method: "POST", body: data });
      const t = await r.text();
      const tab = t.indexOf("\t");
      if (append || tab < 0) return null;
      const size = Number(t.slice(0, tab)), mtime = Number(t.slice(tab + 1));
      return Number.isFinite(size) && Number.isFinite(mtime) ? { size, mtime } : null;
    },
    tree: async (path, opts) => {
      const extra = opts && opts.skipDotDirs ? { skipdot: "1", keep: (opts.keepDirs || []).join("/") } : {};
      extra.cols = "1";
      const text = await listing("tree", String(path), extra);
      if (text instanceof Uint8Array) return treeColumns(text);
      const out = [];
      const n = text.length;
      let at = 0;
      // Per file: size, tab, time, tab, path (which may hold tabs), NUL.
      while (at < n) {
        let end = text.indexOf("\0", at);
        if (end < 0) end = n;
        const t1 = text.indexOf("\t", at);
        const t2 = t1 < 0 || t1 >= end ? -1 : text.indexOf("\t", t1 + 1);
        if (t2 >= 0 && t2 < end) out.push({ path: text.slice(t2 + 1, end), size: Number(text.slice(at, t1)), mtime: Number(text.slice(t1 + 1, t2)) });
        at = end + 1;
      }
      return out;
    },
  });
  function listen(event, handler) {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = (p) => handler(p);
    set.add(entry);
    return Promise.resolve(() => { set.delete(entry); });
  }
  // Events arrive as data: the event name and the payload's JSON text.
  const emit = (event, payloadText) => {
    const set = listeners.get(event);
    if (!set || set.size === 0) return;
    let payload;
    try { payload = JSON.parse(payloadText); } catch { return; }
    for (const h of Array.from(set)) { try { h(payload); } catch (e) { console.error(e); } }
  };
  // The close handshake: handlers of "larko://close-requested" may return a
  // promise (pending saves and their push); the shell waits for them, 25 s
  // at most here (the window is gone meanwhile; the shell gives up at 30 s).
  const beforeClose = async () => {
    const set = listeners.get("larko://close-requested");
    const work = [];
    if (set) for (const h of Array.from(set)) { try { work.push(Promise.resolve(h(null))); } catch (e) { console.error(e); } }
    await Promise.race([Promise.allSettled(work), new Promise((r) => setTimeout(r, 25000))]);
    return true;
  };
  const hidden = (name, value) => Object.defineProperty(window, name, { value, writable: false, configurable: false, enumerable: false });
  hidden("__LARKO_SHELL__", Object.freeze({ invoke, listen, files, os: "linux" }));
  hidden("__LARKO_SHELL_EMIT__", emit);
  hidden("__LARKO_SHELL_TAKE__", take);
  hidden("__LARKO_SHELL_BEFORE_CLOSE__", beforeClose);
  // Outside links (target _blank, or Ctrl/Shift-click) go to the system's handler.
  document.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target && e.target.closest ? e.target.closest("a[href]") : null;
    if (!a) return;
    if (!(a.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.href, location.href); } catch { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    e.preventDefault();
    invoke("open_url", { url: url.href }, "opener").catch(() => undefined);
  });
})();)JS";

}  // namespace larko
