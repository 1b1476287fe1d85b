// The private-storage vault's file I/O, run in a dedicated worker where the
// browser offers synchronous access handles: the page sends the operations
// it has gathered in one message and gets their results back in one.
//
// `opfsWorkerMain` is started from its own source text (see opfs.ts), so it
// must stay self-contained: no imports, no names from outside its body.
//
// Writes keep the rule the page's own writer has always kept: a file is
// replaced as a whole, never torn. The new content goes to a hidden
// temporary file beside it, is flushed and closed, and then the temporary
// file is moved over the old name in one step. A crash (page closed, worker
// stopped, browser killed) leaves the old content or the new one; at worst a
// hidden temporary file stays behind, which listings never show and which
// a later listing clears away. A journal instead would cost a journal write
// per batch plus a copy of every replaced file, for the same guarantee.

export type WorkerOp =
  | { k: "read"; dir: string; path: string; text: boolean }
  | { k: "readJson"; dir: string; path: string }
  | { k: "write"; dir: string; path: string; data: string | ArrayBuffer; stamp?: boolean }
  | { k: "hold"; dir: string; path: string; key: string }
  | { k: "take"; id: number; from: number; to: number }
  | { k: "drop"; id: number }
  | { k: "open"; dir: string; path: string }
  | { k: "append"; id: number; data: ArrayBuffer }
  | { k: "commit"; id: number }
  | { k: "discard"; id: number }
  | { k: "remove"; dir: string; path: string }
  | { k: "exists"; dir: string; path: string }
  | { k: "stat"; dir: string; path: string }
  | { k: "readHashed"; dir: string; path: string; text: boolean }
  | { k: "list"; dir: string; meta: boolean }
  | { k: "removeDir"; dir: string }
  | { k: "occupied"; dir: string };

export type WorkerResult = { ok: unknown } | { err: { name: string; message: string } };

export interface WorkerRequest {
  id: number;
  ops: WorkerOp[];
}

export interface WorkerReply {
  id: number;
  /** Index in the request's ops of the first result (0 when absent). */
  at?: number;
  results: WorkerResult[];
}

/** Several answers in one message: [request id, index of the op, result]. */
export interface WorkerReplies {
  many: [number, number, WorkerResult][];
}

/** Prefix of the hidden temporary files of writes in progress. */
export const TEMP_PREFIX = ".larko-tmp-";

export function opfsWorkerMain(): void {
  /* eslint-disable @typescript-eslint/no-explicit-any */
  const scope = self as any;
  const TEMP = ".larko-tmp-";
  // Temporary files older than this are left over from a crash.
  const STALE_MS = 10 * 60 * 1000;
  const MAX_CACHED_DIRS = 20000;
  // Files read for a push from this size on go to the page as a Blob.
  const BLOB_MIN = 64 << 10;
  // Handle calls kept in flight at once: the browser process serves them in
  // parallel, more would only queue there.
  const PARALLEL = 32;

  const isNotFound = (e: any) => !!e && (e.name === "NotFoundError" || e.name === "TypeMismatchError");
  const hiddenDir = (n: string) => n.startsWith(".") && n !== ".trash" && n !== ".larko";
  const hiddenFile = (n: string) => n.startsWith(".") && n !== ".keep";
  // Both halves of the write rule are needed: synchronous handles to write
  // the temporary file, and a move that puts it in place in one step.
  const syncHandles =
    typeof scope.FileSystemFileHandle === "function" &&
    typeof scope.FileSystemFileHandle.prototype.createSyncAccessHandle === "function" &&
    typeof scope.FileSystemFileHandle.prototype.move === "function";
  const encoder = new TextEncoder();
  const decoder = new TextDecoder("utf-8");
  // Throws where the bytes are not plain UTF-8: only then must a note's text be encoded again.
  const strict = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });

  let free = PARALLEL;
  const waiting: (() => void)[] = [];
  const take = async () => {
    if (free > 0) {
      free--;
      return;
    }
    await new Promise<void>((r) => waiting.push(r));
  };
  const give = () => {
    const w = waiting.shift();
    if (w) w();
    else free++;
  };
  const turn = async <T>(fn: () => Promise<T>): Promise<T> => {
    await take();
    try {
      return await fn();
    } finally {
      give();
    }
  };

  let root: Promise<any> | null = null;
  const getRoot = (): Promise<any> => {
    if (!root) {
      const p: Promise<any> = scope.navigator.storage.getDirectory();
      root = p;
      p.catch(() => {
        if (root === p) root = null;
      });
    }
    return root!;
  };

  // Folder handles kept per vault directory and folder path, as the page's
  // own layer keeps them; a stale one makes the operation run once more
  // over fresh lookups.
  const caches = new Map<string, Map<string, Promise<any>>>();
  const cacheOf = (vaultDir: string) => {
    let c = caches.get(vaultDir);
    if (!c || c.size > MAX_CACHED_DIRS) {
      c = new Map();
      caches.set(vaultDir, c);
    }
    return c;
  };
  const dirAt = (vaultDir: string, parts: string[], create: boolean, look: { used: boolean }): Promise<any> => {
    const cache = cacheOf(vaultDir);
    const key = parts.join("/");
    const fresh = (): Promise<any> => {
      const p = (async () => {
        if (parts.length === 0) return (await getRoot()).getDirectoryHandle(vaultDir, { create: true });
        const parent = await dirAt(vaultDir, parts.slice(0, -1), create, look);
        return parent.getDirectoryHandle(parts[parts.length - 1], { create });
      })();
      cache.set(key, p);
      p.catch(() => {
        if (cache.get(key) === p) cache.delete(key);
      });
      return p;
    };
    const hit = cache.get(key);
    if (!hit) return fresh();
    look.used = true;
    return create ? hit.catch((e: any) => (isNotFound(e) ? fresh() : Promise.reject(e))) : hit;
  };
  const withDirs = async <T>(vaultDir: string, op: (look: { used: boolean }) => Promise<T>): Promise<T> => {
    const look = { used: false };
    try {
      return await op(look);
    } catch (e) {
      if (!look.used || !isNotFound(e)) throw e;
      caches.delete(vaultDir);
      return op({ used: false });
    }
  };
  const split = (path: string): string[] => {
    const parts = path.split("/").filter((p) => p !== "");
    if (parts.length === 0) throw new Error("空路径：" + path);
    return parts;
  };

  // Operations on one path run in the order they arrived; others run side by side.
  const tails = new Map<string, Promise<unknown>>();
  const inOrder = <T>(key: string, fn: () => Promise<T>): Promise<T> => {
    const prev = tails.get(key) ?? Promise.resolve();
    const result = prev.then(fn, fn);
    const tail = result.then(
      () => undefined,
      () => undefined,
    );
    tails.set(key, tail);
    void tail.then(() => {
      if (tails.get(key) === tail) tails.delete(key);
    });
    return result;
  };

  const fileOf = async (vaultDir: string, path: string): Promise<File> => {
    const parts = split(path);
    return withDirs(vaultDir, async (look) => {
      const dir = await dirAt(vaultDir, parts.slice(0, -1), false, look);
      return (await dir.getFileHandle(parts[parts.length - 1])).getFile();
    });
  };

  // A file replaced between taking its snapshot and reading it (a write of
  // the other worker or of another tab) fails as not readable or not found:
  // a fresh snapshot reads the new content whole. The read is asynchronous
  // on purpose: the browser serves many of them at once, while a
  // synchronous read would hold this thread, one file at a time, for twice
  // as long per file.
  const read = async (vaultDir: string, path: string, text: boolean): Promise<string | ArrayBuffer> => {
    const { buf } = await readStamped(vaultDir, path);
    return text ? decoder.decode(buf) : buf;
  };

  // The bytes with the stamp of the snapshot they were read from: a write
  // after it gives the file a later stamp, never the old one with new bytes.
  const readStamped = async (vaultDir: string, path: string): Promise<{ buf: ArrayBuffer; stamp: [number, number]; file: File }> => {
    for (let attempt = 1; ; attempt++) {
      const file = await fileOf(vaultDir, path);
      try {
        const buf: ArrayBuffer = await file.arrayBuffer();
        return { buf, stamp: [file.lastModified || 0, file.size], file };
      } catch (e: any) {
        // The snapshot's file was there when taken: gone now means replaced
        // (a move over its name) as surely as unreadable does. A file truly
        // removed fails the next lookup instead.
        if (attempt >= 20 || !e || (e.name !== "NotReadableError" && e.name !== "NotFoundError")) throw e;
      }
    }
  };

  let seq = 0;
  // With `stamp`, answers the written file's [modification time, size].
  const write = async (vaultDir: string, path: string, data: string | ArrayBuffer, stamp = false): Promise<[number, number] | undefined> => {
    const parts = split(path);
    const name = parts[parts.length - 1];
    const bytes = typeof data === "string" ? encoder.encode(data) : new Uint8Array(data);
    const tmpName = TEMP + (seq++).toString(36) + "-" + Math.random().toString(36).slice(2, 10);
    // Opening is retried on a stale folder; the writing itself is not.
    const [dir, tmp] = await withDirs(vaultDir, async (look) => {
      const d = await dirAt(vaultDir, parts.slice(0, -1), true, look);
      return [d, await d.getFileHandle(syncHandles ? tmpName : name, { create: true })];
    });
    if (!syncHandles) {
      // Without synchronous handles the writable stream replaces the file as a whole on close.
      const w = await tmp.createWritable();
      try {
        await w.write(bytes);
      } catch (e) {
        await w.abort?.().catch(() => undefined);
        throw e;
      }
      await w.close();
    } else
      try {
        const h = await tmp.createSyncAccessHandle();
        try {
          let at = 0;
          while (at < bytes.length) {
            const n = h.write(at === 0 ? bytes : bytes.subarray(at), { at });
            if (n <= 0) throw new Error("写入失败：" + path);
            at += n;
          }
          h.flush();
        } finally {
          h.close();
        }
        // One step from the old content to the new one.
        await tmp.move(dir, name);
      } catch (e) {
        await dir.removeEntry(tmpName).catch(() => undefined);
        throw e;
      }
    if (!stamp) return;
    // The handle is the file under its name now (moved there, or written in place).
    const f: File = await tmp.getFile();
    return [f.lastModified, f.size];
  };

  // Files written in parts over several messages: each goes to its own
  // temporary file, moved over the name when committed (as a whole write
  // is), or removed when discarded; the old file stays whole meanwhile.
  type Stream = { key: string; dir: any; name: string; tmpName: string; tmp: any; h: any; w: any; at: number };
  const streams = new Map<number, Stream>();
  let nextStream = 1;
  const open = async (vaultDir: string, path: string): Promise<number> => {
    const parts = split(path);
    const name = parts[parts.length - 1];
    const tmpName = TEMP + (seq++).toString(36) + "-" + Math.random().toString(36).slice(2, 10);
    const [dir, tmp] = await withDirs(vaultDir, async (look) => {
      const d = await dirAt(vaultDir, parts.slice(0, -1), true, look);
      return [d, await d.getFileHandle(syncHandles ? tmpName : name, { create: true })];
    });
    const s: Stream = { key: vaultDir + "\u0000" + path, dir, name, tmpName, tmp, h: null, w: null, at: 0 };
    try {
      if (syncHandles) {
        s.h = await tmp.createSyncAccessHandle();
      } else s.w = await tmp.createWritable();
    } catch (e) {
      if (syncHandles) await dir.removeEntry(tmpName).catch(() => undefined);
      throw e;
    }
    const id = nextStream++;
    streams.set(id, s);
    return id;
  };
  const streamOf = (id: number): Stream => {
    const s = streams.get(id);
    if (!s) throw new Error("写入已结束");
    return s;
  };
  const append = async (id: number, data: ArrayBuffer): Promise<void> => {
    const s = streamOf(id);
    const bytes = new Uint8Array(data);
    if (!s.h) return s.w.write(bytes);
    let done = 0;
    while (done < bytes.length) {
      const n = s.h.write(done === 0 ? bytes : bytes.subarray(done), { at: s.at });
      if (n <= 0) throw new Error("写入失败：" + s.name);
      done += n;
      s.at += n;
    }
  };
  const discard = async (id: number): Promise<void> => {
    const s = streams.get(id);
    if (!s) return;
    streams.delete(id);
    if (!s.h) return s.w.abort?.().catch(() => undefined);
    try {
      s.h.close();
    } catch {
      // closed already
    }
    await s.dir.removeEntry(s.tmpName).catch(() => undefined);
  };
  const commit = (id: number): Promise<void> => {
    const s = streamOf(id);
    streams.delete(id);
    // In the order of the other operations on the same file.
    return inOrder(s.key, async () => {
      if (!s.h) return s.w.close();
      try {
        s.h.flush();
        s.h.close();
        await s.tmp.move(s.dir, s.name);
      } catch (e) {
        try {
          s.h.close();
        } catch {
          // closed already
        }
        await s.dir.removeEntry(s.tmpName).catch(() => undefined);
        throw e;
      }
    });
  };

  // A large JSON array parsed here and handed to the page in batches: one
  // reply of the whole would be deserialized on the page's thread in one go.
  const held = new Map<number, unknown[]>();
  let nextHeld = 1;
  const hold = async (vaultDir: string, path: string, key: string) => {
    const value: any = JSON.parse((await read(vaultDir, path, true)) as string);
    const isObject = !!value && typeof value === "object" && !Array.isArray(value);
    const list = isObject && Array.isArray(value[key]) ? (value[key] as unknown[]) : null;
    const head: Record<string, unknown> = {};
    if (isObject) for (const k of Object.keys(value)) if (k !== key) head[k] = value[k];
    if (!list) return { id: 0, object: isObject, head, n: -1 };
    const id = nextHeld++;
    held.set(id, list);
    return { id, object: true, head, n: list.length };
  };

  const remove = async (vaultDir: string, path: string): Promise<void> => {
    const parts = split(path);
    await withDirs(vaultDir, async (look) => {
      const dir = await dirAt(vaultDir, parts.slice(0, -1), false, look);
      await dir.removeEntry(parts[parts.length - 1]);
    });
  };

  const exists = async (vaultDir: string, path: string): Promise<boolean> => {
    try {
      const parts = split(path);
      await withDirs(vaultDir, async (look) => {
        const dir = await dirAt(vaultDir, parts.slice(0, -1), false, look);
        await dir.getFileHandle(parts[parts.length - 1]);
      });
      return true;
    } catch {
      return false;
    }
  };

  // What a push sends of a file, hashed here where the bytes are: for a note
  // its text (as the page's read decodes it) and that text's UTF-8 bytes,
  // for an attachment its bytes. The hash is null where this worker has no
  // digest. A large file goes to the page as the snapshot its bytes were
  // read from: the upload sends it from the disk, and no copy of its bytes
  // is held in memory for it (a Blob made of them stayed in the browser's
  // process until this worker's garbage was collected, all of a first
  // sync's attachments at once). A snapshot whose file changed since fails
  // to read, so it never sends other bytes than the ones hashed.
  const readHashed = async (vaultDir: string, path: string, text: boolean): Promise<{ text?: string; bytes: ArrayBuffer | Blob; hash: string | null; stamp: [number, number] }> => {
    const { buf: raw, stamp, file } = await readStamped(vaultDir, path);
    let t: string | undefined;
    let bytes = raw;
    if (text) {
      const u = new Uint8Array(raw);
      const bom = u.length >= 3 && u[0] === 0xef && u[1] === 0xbb && u[2] === 0xbf;
      let plain: string | null = null;
      if (!bom)
        try {
          plain = strict.decode(u);
        } catch {
          // a broken sequence: the page's read replaces it, and the text is what is sent
        }
      if (plain !== null) {
        // Valid UTF-8 without a byte-order mark: the text's bytes are the file's, no copy needed.
        t = plain;
      } else {
        t = decoder.decode(raw);
        const enc = encoder.encode(t);
        bytes = enc.byteLength === enc.buffer.byteLength ? (enc.buffer as ArrayBuffer) : (enc.slice().buffer as ArrayBuffer);
      }
    }
    let hash: string | null = null;
    const subtle = scope.crypto?.subtle;
    if (subtle) {
      const d = new Uint8Array(await subtle.digest("SHA-256", bytes));
      let h = "";
      for (let i = 0; i < d.length; i++) h += d[i].toString(16).padStart(2, "0");
      hash = h;
    }
    // A small file's bytes cross as they are (moved, not copied): the page
    // joins them into one piece of the request, where a Blob each would cost
    // it more than the copy.
    const out = bytes.byteLength < BLOB_MIN || typeof scope.Blob !== "function" ? bytes : bytes === raw ? file : new scope.Blob([bytes]);
    // The file's bytes, when they do not cross to the page, are freed now:
    // this worker allocates too little to collect them soon.
    if (out !== raw && typeof (raw as any).transfer === "function") (raw as any).transfer(0);
    return text ? { text: t, bytes: out, hash, stamp } : { bytes: out, hash, stamp };
  };

  // A file's [modification time, size], or null where there is no file.
  const stat = async (vaultDir: string, path: string): Promise<[number, number] | null> => {
    try {
      const f: File = await fileOf(vaultDir, path);
      return [f.lastModified || 0, f.size];
    } catch (e) {
      if (isNotFound(e)) return null;
      throw e;
    }
  };

  type Listed = { path: string; handle: any };
  // Depth first in entry order; sibling folders are read in parallel, and a
  // folder's turn is given back before its subfolders are awaited.
  const walk = async (dir: any, prefix: string, cache: Map<string, Promise<any>>, stale: { dir: any; name: string; handle: any }[]): Promise<Listed[]> => {
    const slots: (Listed | Promise<Listed[]>)[] = [];
    await take();
    try {
      for await (const [name, handle] of dir.entries()) {
        if (handle.kind === "directory") {
          if (hiddenDir(name)) continue;
          const key = prefix + name;
          if (!cache.has(key)) cache.set(key, Promise.resolve(handle));
          const sub = walk(handle, key + "/", cache, stale).catch((e) => {
            if (!isNotFound(e)) throw e;
            return [] as Listed[];
          });
          sub.catch(() => undefined);
          slots.push(sub);
        } else if (name.startsWith(TEMP)) {
          stale.push({ dir, name, handle });
        } else if (!hiddenFile(name)) {
          slots.push({ path: prefix + name, handle });
        }
      }
    } finally {
      give();
    }
    const out: Listed[] = [];
    for (const s of slots) {
      if (s instanceof Promise) out.push(...(await s));
      else out.push(s);
    }
    return out;
  };

  const mapLimited = async <T, R>(items: T[], fn: (x: T) => Promise<R>): Promise<R[]> => {
    const out = new Array<R>(items.length);
    let next = 0;
    const run = async () => {
      while (next < items.length) {
        const i = next++;
        out[i] = await fn(items[i]);
      }
    };
    await Promise.all(Array.from({ length: Math.min(PARALLEL, items.length) }, run));
    return out;
  };

  const list = async (vaultDir: string, meta: boolean): Promise<unknown> => {
    const stale: { dir: any; name: string; handle: any }[] = [];
    const files = await withDirs(vaultDir, async (look) => {
      stale.length = 0;
      const top = await dirAt(vaultDir, [], true, look);
      return walk(top, "", cacheOf(vaultDir), stale);
    });
    // Temporary files of writes that a crash cut short; a write still in
    // progress is younger than any of these. Awaited: a worker that lists
    // once and ends must not end before them.
    await mapLimited(stale, async (s) => {
      try {
        const f: File = await s.handle.getFile();
        if (Date.now() - f.lastModified > STALE_MS) await s.dir.removeEntry(s.name);
      } catch {
        // gone already, or in use: a later listing tries again
      }
    });
    if (!meta) return files.map((f) => f.path);
    // Paths and figures in three parallel arrays: one compact reply.
    const metas = await mapLimited(files, async (f) => {
      try {
        const file: File = await f.handle.getFile();
        return [file.lastModified || 0, file.size];
      } catch (e) {
        if (isNotFound(e)) return null;
        throw e;
      }
    });
    const paths: string[] = [];
    const mtimes: number[] = [];
    const sizes: number[] = [];
    metas.forEach((m, i) => {
      if (!m) return;
      paths.push(files[i].path);
      mtimes.push(m[0]);
      sizes.push(m[1]);
    });
    return { paths, mtimes, sizes };
  };

  const hasAnyFile = async (dir: any): Promise<boolean> => {
    for await (const [, handle] of dir.entries()) {
      if (handle.kind === "file") return true;
      if (await hasAnyFile(handle)) return true;
    }
    return false;
  };

  const run = (op: WorkerOp): Promise<unknown> => {
    switch (op.k) {
      case "read":
        return inOrder(op.dir + "\u0000" + op.path, () => turn(() => read(op.dir, op.path, op.text)));
      case "readJson":
        // Parsed here, off the page's thread: the value crosses as a structured copy.
        return inOrder(op.dir + "\u0000" + op.path, () => turn(async () => JSON.parse((await read(op.dir, op.path, true)) as string) as unknown));
      case "write":
        return inOrder(op.dir + "\u0000" + op.path, () => turn(() => write(op.dir, op.path, op.data, op.stamp === true)));
      case "hold":
        return inOrder(op.dir + "\u0000" + op.path, () => turn(() => hold(op.dir, op.path, op.key)));
      case "take":
        return (async () => {
          const list = held.get(op.id);
          if (!list) throw new Error("读取已结束");
          return list.slice(op.from, op.to);
        })();
      case "drop":
        return (async () => void held.delete(op.id))();
      case "open":
        return turn(() => open(op.dir, op.path));
      // The parts of one file are written in the order they came.
      case "append":
        return inOrder("\u0001" + op.id, () => append(op.id, op.data));
      case "commit":
        return inOrder("\u0001" + op.id, () => commit(op.id));
      case "discard":
        return inOrder("\u0001" + op.id, () => discard(op.id));
      case "remove":
        return inOrder(op.dir + "\u0000" + op.path, () => turn(() => remove(op.dir, op.path)));
      case "exists":
        return inOrder(op.dir + "\u0000" + op.path, () => turn(() => exists(op.dir, op.path)));
      case "readHashed":
        return inOrder(op.dir + "\u0000" + op.path, () => turn(() => readHashed(op.dir, op.path, op.text)));
      case "stat":
        return inOrder(op.dir + "\u0000" + op.path, () => turn(() => stat(op.dir, op.path)));
      case "list":
        return list(op.dir, op.meta);
      case "occupied":
        return (async () => {
          try {
            return await hasAnyFile(await (await getRoot()).getDirectoryHandle(op.dir));
          } catch (e) {
            if (isNotFound(e)) return false;
            throw e;
          }
        })();
      case "removeDir":
        return (async () => {
          caches.delete(op.dir);
          try {
            await (await getRoot()).removeEntry(op.dir, { recursive: true });
          } catch (e) {
            if (!isNotFound(e)) throw e;
          } finally {
            caches.delete(op.dir);
          }
        })();
    }
  };

  // Each operation is answered as soon as it is done: a quick read sent in
  // one message with slow writes must not wait for them. Answers that come
  // while others are still running leave together at the next turn of this
  // thread: a first sync's 10,000 reads cost the page a few hundred messages
  // instead of 10,000, each a task and a deserialization of its own.
  let outbox: [number, number, WorkerResult][] = [];
  let outTransfer: ArrayBuffer[] = [];
  let pending = 0;
  let armed = false;
  const OUTBOX_MAX = 128;
  const send = () => {
    armed = false;
    if (outbox.length === 0) return;
    const many = outbox;
    const transfer = outTransfer;
    outbox = [];
    outTransfer = [];
    scope.postMessage({ many } satisfies WorkerReplies, transfer);
  };
  scope.onmessage = (ev: MessageEvent) => {
    const req = ev.data as WorkerRequest;
    pending += req.ops.length;
    req.ops.forEach((op, at) => {
      void run(op)
        .then(
          (ok): WorkerResult => ({ ok }),
          (e: any): WorkerResult => ({ err: { name: String(e?.name ?? "Error"), message: String(e?.message ?? e) } }),
        )
        .then((r) => {
          pending--;
          const ok: any = "ok" in r ? r.ok : null;
          if (ok instanceof ArrayBuffer) outTransfer.push(ok);
          else if (ok && ok.bytes instanceof ArrayBuffer) outTransfer.push(ok.bytes);
          outbox.push([req.id, at, r]);
          // Nothing else running: nothing to wait for.
          if (pending === 0 || outbox.length >= OUTBOX_MAX) send();
          else if (!armed) {
            armed = true;
            setTimeout(send, 0);
          }
        });
    });
  };
  scope.postMessage({ id: 0, results: [{ ok: { syncHandles } }] });
}
