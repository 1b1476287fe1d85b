// Vaults kept in the browser's private origin file system: one directory
// per vault directly under the origin's root, normally "vault-" + the id.

import { mapBounded } from "./bounded";
import { isHiddenDirName, isHiddenFileName, type FileMeta, type VaultIO } from "./vault-io";
import { opfsWorkerMain, type WorkerOp, type WorkerReplies, type WorkerReply, type WorkerResult } from "./opfs-worker";
import { atBurstEnd } from "./locks";
import { spanEnd, spanStart } from "./spans";
import { onTabMessage, postToTabs, type TabEnvelope, type TabFileChange } from "./tab-channel";
import { changeKnown, VaultPicture, type Stamp } from "./vault-picture";

/** What the private back-ends need of a vault record. */
export interface PrivateVaultRef {
  id: number;
  name?: string;
  localPath?: string;
}

/**
 * Directory of a private-storage vault: "vault-" followed by the key of its
 * "opfs://<key>" location, or by the id ("opfs://local", the built-in vault,
 * lives in "vault--1"). A vault whose natural directory was still occupied
 * when its record was made carries a suffixed key ("opfs://5~2"), so it never
 * takes over files left by another vault.
 */
/** A private vault's name in the messages between tabs: its location, or "opfs://" and its id. */
export function tabRootName(vault: PrivateVaultRef): string {
  return vault.localPath ?? "opfs://" + vault.id;
}

export function privateDirName(vault: PrivateVaultRef): string {
  const lp = vault.localPath ?? "";
  if (lp.startsWith("opfs://")) {
    const key = lp.slice("opfs://".length);
    if (key !== "" && key !== "local" && /^-?[0-9]+(~[0-9]+)?$/.test(key)) return "vault-" + key;
  }
  return "vault-" + vault.id;
}

/** Private storage as reconciliation and vault deletion see it. */
export interface PrivateStorage {
  /** A back-end over the vault's private directory (the root argument is ignored). */
  ioFor(vault: PrivateVaultRef): VaultIO;
  /** True when the directory exists and holds at least one file (hidden ones too). */
  isOccupied(dir: string): Promise<boolean>;
  /** Removes the directory with everything in it; a missing one is no failure. */
  removeDir(dir: string): Promise<void>;
}

// Minimal shapes of the file-system access API, so the code compiles
// without the async-iterable DOM typings.
interface DirHandle {
  kind: "directory";
  name: string;
  getDirectoryHandle(name: string, opts?: { create?: boolean }): Promise<DirHandle>;
  getFileHandle(name: string, opts?: { create?: boolean }): Promise<FileHandle>;
  removeEntry(name: string, opts?: { recursive?: boolean }): Promise<void>;
  entries(): AsyncIterableIterator<[string, DirHandle | FileHandle]>;
}
interface FileHandle {
  kind: "file";
  name: string;
  getFile(): Promise<File>;
  createWritable(): Promise<{ write(data: BufferSource | string): Promise<void>; close(): Promise<void>; abort?(): Promise<void> }>;
}

async function originRoot(): Promise<DirHandle> {
  const storage = (globalThis as { navigator?: { storage?: { getDirectory?: () => Promise<unknown> } } }).navigator?.storage;
  if (!storage?.getDirectory) {
    throw new Error("浏览器的私有文件存储不可用（需要 HTTPS 或本机地址）");
  }
  return (await storage.getDirectory()) as DirHandle;
}

function isNotFound(e: unknown): boolean {
  return e instanceof Error && (e.name === "NotFoundError" || e.name === "TypeMismatchError");
}

/** Snapshots taken again before a read that keeps meeting replaced files gives up. */
const READ_TRIES = 20;

/**
 * Reads a file whole. A write from elsewhere (the storage worker, another
 * tab) that replaces the file between taking its snapshot and reading it
 * makes the read fail as not readable, or as not found when the new file was
 * moved over the name; a fresh snapshot reads the new content whole, so a
 * read never reports a file that is there as failed or missing.
 */
async function readWhole<T>(snapshot: () => Promise<File>, body: (file: File) => Promise<T>): Promise<T> {
  for (let attempt = 1; ; attempt++) {
    const file = await snapshot();
    try {
      return await body(file);
    } catch (e) {
      // The file was there when the snapshot was taken: gone now means it was
      // replaced (moved over) as surely as unreadable does. A file truly
      // removed fails the next snapshot's lookup instead.
      if (attempt >= READ_TRIES || !(e instanceof Error && (e.name === "NotReadableError" || e.name === "NotFoundError"))) throw e;
    }
  }
}

function splitPath(path: string): string[] {
  const parts = path.split("/").filter((p) => p !== "");
  if (parts.length === 0) throw new Error("空路径：" + path);
  return parts;
}

// Every handle call is a round trip to the browser process, so directory
// handles are kept per vault directory and folder path ("" is the vault
// directory itself) instead of being looked up segment by segment on every
// operation. A kept handle may go stale when its folder is removed (by
// another page, say); an operation through it then fails as not found, and
// the operation is run once more over fresh lookups (see `withDirs`), so it
// never writes into a removed folder. Removing a vault directory drops its
// handles, and handles are kept by directory name, so two vaults never share one.
let rootHandle: Promise<DirHandle> | null = null;
const dirCaches = new Map<string, Map<string, Promise<DirHandle>>>();
// Plenty for real vaults; a bigger tree just starts over rather than grow without bound.
const MAX_CACHED_DIRS = 20000;

function cachedRoot(): Promise<DirHandle> {
  if (!rootHandle) {
    const p = originRoot();
    rootHandle = p;
    // An unavailable store stays reported on every call, never cached.
    p.catch(() => {
      if (rootHandle === p) rootHandle = null;
    });
  }
  return rootHandle;
}

function forgetDirs(vaultDir?: string): void {
  if (vaultDir === undefined) dirCaches.clear();
  else dirCaches.delete(vaultDir);
}

function cacheOf(vaultDir: string): Map<string, Promise<DirHandle>> {
  let cache = dirCaches.get(vaultDir);
  if (!cache || cache.size > MAX_CACHED_DIRS) {
    cache = new Map();
    dirCaches.set(vaultDir, cache);
  }
  return cache;
}

/** Whether a lookup was answered from kept handles (so a failure may be a stale one). */
interface Lookup {
  usedCache: boolean;
}

/** The handle of folder `parts` in vault directory `vaultDir`, created when asked (the vault directory always is). */
function dirAt(vaultDir: string, parts: string[], create: boolean, look: Lookup): Promise<DirHandle> {
  const cache = cacheOf(vaultDir);
  const key = parts.join("/");
  const fresh = (): Promise<DirHandle> => {
    const p = (async () => {
      if (parts.length === 0) return (await cachedRoot()).getDirectoryHandle(vaultDir, { create: true });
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
  look.usedCache = true;
  // A plain lookup still in flight may find nothing where a write must create.
  return create ? hit.catch((e) => (isNotFound(e) ? fresh() : Promise.reject(e))) : hit;
}

// Independent handle calls kept in flight at once: the browser process
// serves them in parallel, while a few more would only queue there.
const PARALLEL = 16;

/** Hands out at most `n` turns at once. */
class Turns {
  private free: number;
  private waiting: (() => void)[] = [];
  constructor(n: number) {
    this.free = n;
  }
  async take(): Promise<void> {
    if (this.free > 0) {
      this.free--;
      return;
    }
    await new Promise<void>((r) => this.waiting.push(r));
  }
  give(): void {
    const w = this.waiting.shift();
    if (w) w();
    else this.free++;
  }
}

type Listed = { path: string; handle: FileHandle };

// Depth first in entry order, as before, but sibling folders are read in
// parallel (a folder's turn is given back before its subfolders are awaited,
// so the walk cannot starve itself). Folder handles met on the way are kept.
async function walk(dir: DirHandle, prefix: string, turns: Turns, cache: Map<string, Promise<DirHandle>>): Promise<Listed[]> {
  const slots: (Listed | Promise<Listed[]>)[] = [];
  await turns.take();
  try {
    for await (const [name, handle] of dir.entries()) {
      if (handle.kind === "directory") {
        if (isHiddenDirName(name)) continue;
        const key = prefix + name;
        if (!cache.has(key)) cache.set(key, Promise.resolve(handle));
        const sub = walk(handle, key + "/", turns, cache).catch((e) => {
          // A folder removed while the listing ran (the trash emptied, say) is simply gone.
          if (!isNotFound(e)) throw e;
          return [] as Listed[];
        });
        // Awaited below unless an earlier failure ends the walk first.
        sub.catch(() => undefined);
        slots.push(sub);
      } else {
        if (isHiddenFileName(name)) continue;
        slots.push({ path: prefix + name, handle });
      }
    }
  } finally {
    turns.give();
  }
  const out: Listed[] = [];
  for (const s of slots) {
    if (s instanceof Promise) out.push(...(await s));
    else out.push(s);
  }
  return out;
}

/** Private storage through the page's own asynchronous handles: where no worker can do it. */
/**
 * Applies of a pull writing side by side into private storage: each write
 * mostly waits on the browser's storage, which serves many at once (a first
 * download of 10,000 notes took 28.7 s with 16, 18.3 s with 64; later, with
 * eight writing workers, 128 and eight took 14.3 s where 64 and four took
 * 16.5 s).
 */
export const OPFS_APPLY_WINDOW = 128;

export class DirectOpfsVaultIO implements VaultIO {
  readonly stampsOpenEachFile = true;
  readonly applyWindow = OPFS_APPLY_WINDOW;
  constructor(private readonly vault: () => PrivateVaultRef) {}

  /**
   * Runs an operation over kept folder handles; when it fails as not found
   * after using one, the vault's handles are dropped and it runs once more
   * over fresh lookups, which either succeed or give the true failure.
   */
  private async withDirs<T>(op: (vaultDir: string, look: Lookup) => Promise<T>): Promise<T> {
    const vaultDir = privateDirName(this.vault());
    const look: Lookup = { usedCache: false };
    try {
      return await op(vaultDir, look);
    } catch (e) {
      if (!look.usedCache || !isNotFound(e)) throw e;
      forgetDirs(vaultDir);
      return op(vaultDir, { usedCache: false });
    }
  }

  private async files(): Promise<Listed[]> {
    return this.withDirs(async (vaultDir, look) => {
      const top = await dirAt(vaultDir, [], true, look);
      return walk(top, "", new Turns(PARALLEL), cacheOf(vaultDir));
    });
  }

  async list(_root?: string): Promise<string[]> {
    return (await this.files()).map((f) => f.path);
  }

  async listMeta(_root?: string): Promise<FileMeta[]> {
    const metas = await mapBounded(await this.files(), PARALLEL, async (f): Promise<FileMeta | null> => {
      let file: File;
      try {
        file = await f.handle.getFile();
      } catch (e) {
        // Removed between the walk and this read: not listed.
        if (isNotFound(e)) return null;
        throw e;
      }
      return { path: f.path, mtime: file.lastModified || 0, size: file.size };
    });
    return metas.filter((m): m is FileMeta => m !== null);
  }

  private async file(path: string): Promise<File> {
    const parts = splitPath(path);
    return this.withDirs(async (vaultDir, look) => {
      const dir = await dirAt(vaultDir, parts.slice(0, -1), false, look);
      return (await dir.getFileHandle(parts[parts.length - 1])).getFile();
    });
  }

  read(_root: string, path: string): Promise<string> {
    return readWhole(() => this.file(path), (f) => f.text());
  }

  /** The file's stamp, or null where there is no file. */
  async stat(path: string): Promise<Stamp | null> {
    try {
      const f = await this.file(path);
      return { mtime: f.lastModified || 0, size: f.size };
    } catch (e) {
      if (isNotFound(e)) return null;
      throw e;
    }
  }

  async readBinary(_root: string, path: string): Promise<Uint8Array> {
    return new Uint8Array(await readWhole(() => this.file(path), (f) => f.arrayBuffer()));
  }

  private async put(path: string, data: BufferSource | string): Promise<void> {
    const parts = splitPath(path);
    // Opening the writer is retried on a stale folder; the writing itself is
    // not, so a failed write is never repeated.
    return this.withDirs(async (vaultDir, look) => {
      const dir = await dirAt(vaultDir, parts.slice(0, -1), true, look);
      const handle = await dir.getFileHandle(parts[parts.length - 1], { create: true });
      return handle.createWritable();
    }).then(async (w) => {
      try {
        await w.write(data);
      } catch (e) {
        await w.abort?.().catch(() => undefined);
        throw e;
      }
      await w.close();
    });
  }

  write(_root: string, path: string, text: string): Promise<void> {
    return this.put(path, text);
  }

  async writeParts(_root: string, path: string, parts: AsyncIterable<string>): Promise<void> {
    const p = splitPath(path);
    // The writable stream replaces the file as a whole on close; abort leaves it.
    const w = await this.withDirs(async (vaultDir, look) => {
      const dir = await dirAt(vaultDir, p.slice(0, -1), true, look);
      return (await dir.getFileHandle(p[p.length - 1], { create: true })).createWritable();
    });
    try {
      for await (const part of parts) await w.write(part);
    } catch (e) {
      await w.abort?.().catch(() => undefined);
      throw e;
    }
    await w.close();
  }

  writeBinary(_root: string, path: string, bytes: Uint8Array): Promise<void> {
    const copy = new Uint8Array(bytes.byteLength);
    copy.set(bytes);
    return this.put(path, copy);
  }

  async remove(_root: string, path: string): Promise<void> {
    const parts = splitPath(path);
    return this.withDirs(async (vaultDir, look) => {
      const dir = await dirAt(vaultDir, parts.slice(0, -1), false, look);
      await dir.removeEntry(parts[parts.length - 1]);
    });
  }

  async exists(_root: string, path: string): Promise<boolean> {
    try {
      const parts = splitPath(path);
      await this.withDirs(async (vaultDir, look) => {
        const dir = await dirAt(vaultDir, parts.slice(0, -1), false, look);
        await dir.getFileHandle(parts[parts.length - 1]);
      });
      return true;
    } catch {
      return false;
    }
  }
}

async function hasAnyFile(dir: DirHandle): Promise<boolean> {
  for await (const [, handle] of dir.entries()) {
    if (handle.kind === "file") return true;
    if (await hasAnyFile(handle)) return true;
  }
  return false;
}

const directStorage: PrivateStorage = {
  ioFor: (vault) => new DirectOpfsVaultIO(() => vault),
  async isOccupied(dir) {
    try {
      return await hasAnyFile(await (await cachedRoot()).getDirectoryHandle(dir));
    } catch (e) {
      if (isNotFound(e)) return false;
      throw e;
    }
  },
  async removeDir(dir) {
    forgetDirs(dir);
    try {
      await (await cachedRoot()).removeEntry(dir, { recursive: true });
    } catch (e) {
      if (!isNotFound(e)) throw e;
    } finally {
      // Lookups that ran meanwhile may have kept handles into the removed tree.
      forgetDirs(dir);
    }
  },
};

/** The origin's private file system as `PrivateStorage`. */
export const opfsStorage: PrivateStorage = {
  ioFor: (vault) => new OpfsVaultIO(() => vault),
  async isOccupied(dir) {
    const w = await storageWorker();
    return w ? ((await w.call({ k: "occupied", dir })) as boolean) : directStorage.isOccupied(dir);
  },
  async removeDir(dir) {
    // A helper's write still in flight, or one in a storage worker handing
    // over, would bring the tree back.
    await spreadSettled();
    await drained();
    const w = await storageWorker();
    pictures.get(dir)?.pic.drop();
    try {
      // The page's own handles into the removed tree go too.
      if (w) await w.call({ k: "removeDir", dir }).finally(() => forgetDirs(dir));
      else await directStorage.removeDir(dir);
    } finally {
      pictures.get(dir)?.pic.drop();
      // The other tabs' pictures of it go too.
      postToTabs({ type: "vault-files", root: "opfs://" + dir.slice("vault-".length), changes: [] });
    }
  },
};

/** Removes a private-storage vault's directory (when the vault is deleted). */
export function removeVaultStorage(vault: number | PrivateVaultRef): Promise<void> {
  const ref = typeof vault === "number" ? { id: vault } : vault;
  return opfsStorage.removeDir(privateDirName(ref));
}

// ---------------------------------------------------------------------------
// The storage worker

const encoder = new TextEncoder();

type Waiter = { resolve: (v: unknown) => void; reject: (e: unknown) => void };

/**
 * The page's end of the storage worker: operations asked for while the page
 * runs one stretch of work are gathered and sent in one message when it
 * yields, so the page never waits on one file at a time; each is answered
 * as soon as it is done.
 */
export class StorageWorker {
  private nextId = 1;
  private queue: { op: WorkerOp; transfer?: ArrayBuffer; waiter: Waiter }[] = [];
  /** Requests sent and the waiters of their operations not yet answered. */
  private sent = new Map<number, { waiters: (Waiter | null)[]; left: number }>();
  private scheduled = false;
  private dead: Error | null = null;
  /** Operations asked of this worker so far. */
  calls = 0;
  /** Work that spans several operations (a file written in parts) and keeps the worker alive. */
  private holds = 0;
  /** Set when the worker is to end as soon as nothing is left in it. */
  private retiring = false;
  private idleWaiters: (() => void)[] = [];
  private idleTimer: ReturnType<typeof setTimeout> | null = null;

  /** `idleMs`: a worker with nothing to do for that long ends (the next operation starts another). */
  constructor(
    private readonly worker: Worker,
    private readonly idleMs = 0,
  ) {
    worker.onmessage = (ev: MessageEvent<WorkerReply | WorkerReplies>) => {
      const d = ev.data;
      if ("many" in d) for (const [id, at, r] of d.many) this.answer(id, at, [r]);
      else this.answer(d.id, d.at ?? 0, d.results);
    };
    worker.onerror = (ev) => {
      ev.preventDefault?.();
      this.stop(new Error("私有文件存储的后台线程出错：" + (ev.message || "未知错误")));
    };
  }

  private answer(id: number, at: number, results: WorkerResult[]): void {
    const sent = this.sent.get(id);
    if (!sent) return;
    results.forEach((r: WorkerResult, i: number) => {
      const w = sent.waiters[at + i];
      if (!w) return;
      sent.waiters[at + i] = null;
      sent.left--;
      if ("ok" in r) w.resolve(r.ok);
      else w.reject(Object.assign(new Error(r.err.message), { name: r.err.name }));
    });
    if (sent.left <= 0) {
      this.sent.delete(id);
      this.settle();
    }
  }

  get stopped(): boolean {
    return this.dead !== null;
  }

  /** Nothing asked and unanswered, nothing held. */
  private get idle(): boolean {
    return this.sent.size === 0 && this.queue.length === 0 && this.holds === 0;
  }

  /** Keeps the worker alive across several operations; `release` when done. */
  hold(): void {
    this.holds++;
    this.unschedule();
  }

  release(): void {
    this.holds--;
    this.settle();
  }

  /** Ends the worker once nothing is left in it; resolves then. */
  retire(): Promise<void> {
    this.retiring = true;
    const done = new Promise<void>((resolve) => this.idleWaiters.push(resolve));
    this.settle();
    return done;
  }

  private unschedule(): void {
    if (this.idleTimer !== null) clearTimeout(this.idleTimer);
    this.idleTimer = null;
  }

  private settle(): void {
    if (this.dead || !this.idle) return;
    if (this.retiring) {
      this.stop();
      return;
    }
    if (this.idleMs > 0 && this.idleTimer === null)
      this.idleTimer = setTimeout(() => {
        this.idleTimer = null;
        if (this.idle) this.stop();
      }, this.idleMs);
  }

  call(op: WorkerOp, transfer?: ArrayBuffer): Promise<unknown> {
    if (this.dead) return Promise.reject(this.dead);
    this.calls++;
    this.unschedule();
    return new Promise((resolve, reject) => {
      this.queue.push({ op, transfer, waiter: { resolve, reject } });
      if (!this.scheduled) {
        this.scheduled = true;
        queueMicrotask(() => this.flush());
      }
    });
  }

  private flush(): void {
    this.scheduled = false;
    const batch = this.queue;
    this.queue = [];
    if (batch.length === 0 || this.dead) return;
    const id = this.nextId++;
    this.sent.set(id, { waiters: batch.map((b) => b.waiter), left: batch.length });
    const transfer = batch.flatMap((b) => (b.transfer ? [b.transfer] : []));
    const t0 = spanStart();
    this.worker.postMessage({ id, ops: batch.map((b) => b.op) }, transfer);
    // Benches see how many operations a message carries.
    spanEnd("storage.post", t0, batch.length);
  }

  /** Ends the worker; everything unanswered fails (a write may or may not have landed, whole). */
  stop(why = new Error("私有文件存储的后台线程已停止")): void {
    if (this.dead) return;
    this.dead = why;
    this.unschedule();
    this.worker.terminate();
    for (const done of this.idleWaiters.splice(0)) done();
    for (const { waiters } of this.sent.values()) for (const w of waiters) w?.reject(why);
    for (const q of this.queue) q.waiter.reject(why);
    this.sent.clear();
    this.queue = [];
    if (current && workerOf.get(current) === this) current = null;
    if (reader && workerOf.get(reader) === this) reader = null;
    bulkWorkers.forEach((w, k) => {
      if (w && workerOf.get(w) === this) bulkWorkers[k] = null;
    });
  }
}

const workerOf = new WeakMap<Promise<StorageWorker | null>, StorageWorker>();
let current: Promise<StorageWorker | null> | null = null;
let reader: Promise<StorageWorker | null> | null = null;
let workerUrl: string | null = null;

function startWorker(idleMs = 0): Promise<StorageWorker | null> {
  const g = globalThis as { Worker?: typeof Worker; Blob?: typeof Blob; URL?: typeof URL };
  if (typeof g.Worker !== "function" || typeof g.Blob !== "function" || typeof g.URL?.createObjectURL !== "function") return Promise.resolve(null);
  let worker: Worker;
  try {
    // Started from its own source text: no separate file to serve or bundle.
    workerUrl ??= URL.createObjectURL(new Blob(["(" + opfsWorkerMain.toString() + ")()"], { type: "text/javascript" }));
    worker = new Worker(workerUrl, { name: "private-storage" });
  } catch {
    return Promise.resolve(null);
  }
  const p = new Promise<StorageWorker | null>((resolve) => {
    worker.onmessage = (ev: MessageEvent<WorkerReply>) => {
      const hello = ev.data.results[0] as { ok?: { syncHandles?: boolean } };
      if (ev.data.id !== 0 || !hello.ok?.syncHandles) {
        // No synchronous handles there: the page's own layer is as good.
        worker.terminate();
        resolve(null);
        return;
      }
      const sw = new StorageWorker(worker, idleMs);
      workerOf.set(p, sw);
      resolve(sw);
    };
    worker.onerror = (ev) => {
      ev.preventDefault?.();
      worker.terminate();
      resolve(null);
    };
  });
  return p;
}

/**
 * The storage worker, started on first use and ended after a quiet spell;
 * null where the page's own handles must do. The browser backs every file
 * handle and snapshot a worker has taken (5 to 12 KB each) in its own
 * process until that worker collects its garbage, which one that allocates
 * little may not do for minutes: a first sync's 10,000 existence checks,
 * reads or writes held 50 to 120 MB there (about 9.5 KB a read). So a
 * worker that has served `STORAGE_RECYCLE_AFTER` operations hands over to a
 * new one and ends once what it was asked is answered, and one idle for
 * `STORAGE_IDLE_MS` ends; ending a worker frees all it held at once. A
 * handover costs a worker's start and its folder lookups again, a few
 * milliseconds.
 */
export const STORAGE_IDLE_MS = 20_000;
export const STORAGE_RECYCLE_AFTER = 500;
let idleMs = STORAGE_IDLE_MS;
let recycleAfter = STORAGE_RECYCLE_AFTER;

/** Sets both limits for the storage workers started from now on (tests); no argument restores them. */
export function storageWorkerLimits(limits: { idleMs?: number; recycleAfter?: number } = {}): void {
  idleMs = limits.idleMs ?? STORAGE_IDLE_MS;
  recycleAfter = limits.recycleAfter ?? STORAGE_RECYCLE_AFTER;
}
/** Workers handing over, until what they were asked is answered. */
const draining = new Map<StorageWorker, Promise<void>>();

export function storageWorker(): Promise<StorageWorker | null> {
  const w = current ? workerOf.get(current) : undefined;
  if (w && !w.stopped && w.calls >= recycleAfter) {
    current = null;
    // A path with operations in this worker keeps sending there until they
    // are answered (its order), so it ends only once nothing is left in it.
    const done = w.retire();
    draining.set(w, done);
    void done.then(() => draining.delete(w));
  }
  if (!current) current = startWorker(idleMs);
  return current;
}

/** Waits until every storage worker handing over has answered all it was asked. */
async function drained(): Promise<void> {
  if (draining.size > 0) await Promise.all([...draining.values()]);
}

/**
 * A second worker of the same code for the large reads a start makes (the
 * content cache, parsed whole before it is handed over in batches): parsing
 * tens of megabytes there leaves the storage worker free for the listing
 * and the note the user opens meanwhile. It ends once idle, as the storage
 * worker does: the tens of megabytes it parsed are garbage it would
 * otherwise keep for the page's life, since it allocates nothing more.
 */
function readerWorker(): Promise<StorageWorker | null> {
  // One that stopped (a crash, or idle) has cleared itself: the next read starts another.
  if (!reader) reader = startWorker(idleMs);
  return reader;
}

/**
 * Helpers of the storage worker for bulk writes (an import, a first
 * download): a synchronous write holds its worker's thread while it opens,
 * writes, closes and moves its file, so writes of different paths in
 * different workers go on side by side. They start only when writes pile up
 * in the storage worker; a start, which mostly reads, never pays for them.
 * Each write ends with a flush to disk: more of them side by side share the
 * disk's journal commits, so seven helpers write faster than three.
 */
export const BULK_WORKERS = 7;
/** Writes waiting in the storage worker from which new paths' writes spread out. */
export const BULK_AT = 4;
const bulkWorkers: (Promise<StorageWorker | null> | null)[] = new Array<null>(BULK_WORKERS).fill(null);

function pathHash(path: string): number {
  let h = 0x811c9dc5;
  for (let i = 0; i < path.length; i++) h = Math.imul(h ^ path.charCodeAt(i), 0x01000193);
  return h >>> 0;
}

/**
 * A path's unanswered operations and the worker they went to. A path's next
 * operation goes to the same worker while any is unanswered, so one path's
 * operations keep their order; only a path with nothing in flight may move.
 */
type Route = { worker: Promise<StorageWorker | null>; n: number; spread: boolean };
const routes = new Map<string, Route>();
/** Operations of paths routed to a bulk helper, not yet answered. */
const spreadOps = new Set<Promise<unknown>>();
/** Writes asked of the storage worker and not yet answered: the measure of a bulk write. */
let writesWaiting = 0;

function routeOf(dir: string, path: string, write: boolean): Route {
  const key = dir + "\u0000" + path;
  let r = routes.get(key);
  if (!r) {
    const first = storageWorker();
    const k = pathHash(key) % (BULK_WORKERS + 1);
    // A read goes to a helper only while a bulk write keeps them busy: the
    // storage worker then has writes of its own queued ahead of it.
    if (k > 0 && (write ? writesWaiting >= BULK_AT : spreadOps.size > 0)) {
      // One that cannot start leaves its paths to the storage worker.
      const helper = (bulkWorkers[k - 1] ??= startWorker());
      r = { worker: helper.then((w) => w ?? first), n: 0, spread: true };
    } else r = { worker: first, n: 0, spread: false };
    routes.set(key, r);
  }
  return r;
}

/** Runs `fn` on the worker of `path` (or `direct` where there is none), in the path's order. */
function onPath<T>(dir: string, path: string, write: boolean, fn: (w: StorageWorker) => Promise<T>, direct: () => Promise<T>): Promise<T> {
  const key = dir + "\u0000" + path;
  const r = routeOf(dir, path, write);
  const counted = write && !r.spread;
  r.n++;
  if (counted) writesWaiting++;
  const done = r.worker
    // A worker that stopped (a crash) has failed the path's earlier operations: a new one takes the rest.
    .then(async (w) => (w?.stopped ? storageWorker() : w))
    .then((w) => (w ? fn(w) : direct()))
    .finally(() => {
      if (counted) writesWaiting--;
      if (--r.n === 0 && routes.get(key) === r) routes.delete(key);
    });
  if (r.spread) {
    const settled = done.then(
      () => undefined,
      () => undefined,
    );
    spreadOps.add(settled);
    void settled.then(() => {
      spreadOps.delete(settled);
      if (spreadOps.size === 0) retireLater();
    });
  }
  return done;
}

/** Idle time after which the bulk helpers stop, giving their memory back. */
export const BULK_IDLE_MS = 15_000;
let retireTimer: ReturnType<typeof setTimeout> | null = null;

function retireLater(): void {
  if (retireTimer !== null) clearTimeout(retireTimer);
  retireTimer = setTimeout(() => {
    retireTimer = null;
    // Every helper's route has an operation in flight until it is answered.
    if (spreadOps.size > 0) return;
    for (let k = 0; k < BULK_WORKERS; k++) {
      const p = bulkWorkers[k];
      const w = p ? workerOf.get(p) : undefined;
      if (w) w.stop();
    }
  }, BULK_IDLE_MS);
}

/** Waits until every operation asked for so far in a bulk helper has been answered. */
async function spreadSettled(): Promise<void> {
  if (spreadOps.size > 0) await Promise.all([...spreadOps]);
}

/** How many bulk helpers are running (tests). */
export function bulkHelpers(): number {
  return bulkWorkers.filter((w) => w !== null).length;
}

/** Stops the storage workers as a crash would (tests); the next operation starts new ones. */
export async function stopStorageWorker(): Promise<void> {
  const w = await current;
  w?.stop();
  current = null;
  for (const d of [...draining.keys()]) d.stop();
  const r = reader;
  reader = null;
  (await r)?.stop();
  for (let k = 0; k < BULK_WORKERS; k++) {
    const p = bulkWorkers[k];
    bulkWorkers[k] = null;
    (await p)?.stop();
  }
}

/**
 * Listings run in a worker of their own, started for the listing and ended
 * once it has answered; null where there is no worker. Every entry a walk
 * meets, and each stamp's snapshot of its file, is backed in the browser's
 * own process (about 5 KB and 12 KB a file) until the worker that took it
 * collects its garbage, which a worker that allocates little may not do for
 * minutes: each listing of a 10,000-file vault kept 55 to 120 MB there, one
 * on top of the other. Ending the worker frees them at once.
 *
 * Listings of one folder asked while one runs are answered by a single
 * listing that starts when it ends: a start or a sync asks for the same
 * listing from several places at once, and each would walk the whole vault
 * beside the others. The one that starts later shows every write answered
 * before any of them was asked. Paths alone are listed apart from stamps:
 * a walk of the folders costs a fraction of one that opens every file, and
 * a first upload asking for the paths must not wait seconds behind the
 * start's walk of every stamp.
 */
type Listing = { paths: string[]; mtimes?: number[]; sizes?: number[] };
type ListRun = { done: Promise<Listing | null> };
const listRuns = new Map<string, { running: ListRun | null; next: ListRun | null }>();
let walks = 0;

/** How many walks listings have made so far (tests). */
export function listingWalks(): number {
  return walks;
}

function listing(dir: string, meta: boolean): Promise<Listing | null> {
  const key = (meta ? "m\u0000" : "p\u0000") + dir;
  let s = listRuns.get(key);
  if (!s) listRuns.set(key, (s = { running: null, next: null }));
  const state = s;
  if (state.next) return state.next.done;
  const run: ListRun = { done: Promise.resolve(null) };
  const before = state.running?.done.catch(() => null) ?? Promise.resolve(null);
  if (state.running) state.next = run;
  else state.running = run;
  run.done = before.then(async () => {
    if (state.next === run) state.next = null;
    state.running = run;
    try {
      return await walkListing(dir, meta);
    } finally {
      state.running = null;
      if (!state.next) listRuns.delete(key);
    }
  });
  return run.done;
}

async function walkListing(dir: string, meta: boolean): Promise<Listing | null> {
  walks++;
  const own = await startWorker();
  try {
    const w = own ?? (await storageWorker());
    if (!w) return null;
    const r = await w.call({ k: "list", dir, meta });
    return meta ? (r as Listing) : { paths: r as string[] };
  } finally {
    own?.stop();
  }
}

// ---------------------------------------------------------------------------
// What each vault directory holds, kept between listings
//
// This app is the only writer of its private storage. A tab keeps, per vault
// directory, the listing its last walk found and what its own writes and the
// other tabs' messages told since (see vault-picture.ts): a listing then
// stamps the paths touched since instead of walking the vault. Only where
// the tabs can hear each other; elsewhere every listing walks.

type Pictured = { pic: VaultPicture; root: string };
const pictures = new Map<string, Pictured>();
/** The full walk of each directory under way for its picture, settled (never failing) when it ends. */
const pictureWalks = new Map<string, Promise<void>>();
let hearing = false;

function pictureOf(dir: string, root: string): VaultPicture | null {
  if (typeof BroadcastChannel !== "function") return null;
  if (!hearing) {
    hearing = true;
    onTabMessage(heard);
  }
  let p = pictures.get(dir);
  if (!p) pictures.set(dir, (p = { pic: new VaultPicture(), root }));
  p.root = root;
  return p.pic;
}

function validChange(c: unknown): c is TabFileChange {
  if (!c || typeof c !== "object") return false;
  const x = c as Record<string, unknown>;
  if (typeof x.path !== "string") return false;
  return x.op === "write" || x.op === "remove" || (x.op === "rename" && typeof x.to === "string");
}

/** Another tab changed files of a vault: the pictures of its directory check them at the next listing. */
function heard(msg: TabEnvelope): void {
  if (msg.type !== "vault-files") return;
  const named = privateDirName({ id: Number.NaN, localPath: msg.root });
  const placed = named.endsWith("NaN") ? null : named;
  const hit = [...pictures].filter(([dir, p]) => p.root === msg.root || dir === placed).map(([, p]) => p.pic);
  // A root this tab cannot place may be one of its own vaults by another name.
  if (hit.length === 0 && placed === null) for (const p of pictures.values()) p.pic.drop();
  for (const pic of hit) {
    // No changes named: the whole directory may have changed (removed, say).
    if (msg.changes.length === 0) pic.drop();
    for (const c of msg.changes as unknown[]) {
      if (!validChange(c)) {
        pic.drop();
        break;
      }
      if (c.op === "write") pic.touch(c.path);
      else pic.gone(c.path);
      if (c.op === "rename") pic.touch(c.to);
    }
  }
}

/** The changes of this tab not yet told, per vault root: sent together at the end of the current task. */
const untold = new Map<string, TabFileChange[]>();

function tell(root: string, change: TabFileChange): void {
  let list = untold.get(root);
  if (!list) {
    untold.set(root, (list = []));
    // While this tab's download holds the vault from the other tabs, its
    // changes are told once as the burst ends, before they may look: one
    // message for a burst of files instead of one for every few.
    if (!atBurstEnd(root, flushTold) && !toldSoon) {
      toldSoon = true;
      queueMicrotask(flushTold);
    }
  }
  list.push(change);
}
let toldSoon = false;
// A page closed during a burst still tells what it wrote.
if (typeof addEventListener === "function") addEventListener("pagehide", () => flushTold());

function flushTold(): void {
  toldSoon = false;
  const all = [...untold];
  untold.clear();
  for (const [root, changes] of all) postToTabs({ type: "vault-files", root, changes });
}

/** Drops every kept picture (tests: files changed behind the app's back). */
export function forgetPictures(): void {
  for (const p of pictures.values()) p.pic.drop();
}

export class OpfsVaultIO implements VaultIO {
  readonly stampsOpenEachFile = true;
  readonly applyWindow = OPFS_APPLY_WINDOW;
  /** Every change is told to the other tabs here, once; a wrapper need not tell them again. */
  readonly tellsTabs = true;
  private readonly direct: DirectOpfsVaultIO;
  /** Paths whose single changes a move in progress tells as one rename instead. */
  private readonly moving = new Set<string>();
  constructor(private readonly vault: () => PrivateVaultRef) {
    this.direct = new DirectOpfsVaultIO(vault);
  }

  private dir(): string {
    return privateDirName(this.vault());
  }

  /** The vault's name in the messages between tabs. */
  private rootName(): string {
    return tabRootName(this.vault());
  }

  async list(root?: string): Promise<string[]> {
    const dir = this.dir();
    const pic = pictureOf(dir, this.rootName());
    if (pic?.usable) {
      const known = await pic.listing((paths) => this.stamps(dir, paths));
      if (known) return known.map((m) => m.path);
    }
    // The paths alone: a start paints its tree before any stamp is taken.
    const r = await listing(dir, false);
    // A listing may answer several callers: each gets its own array.
    return r ? r.paths.slice() : this.direct.list(root);
  }

  async listMeta(root?: string): Promise<FileMeta[]> {
    const dir = this.dir();
    const pic = pictureOf(dir, this.rootName());
    if (!pic) return this.walkMeta(dir, root);
    // A walk under way answers this listing too: the picture it leaves
    // stamps again what was touched after it began. One may start while
    // this listing asks the picture.
    let under: Promise<void> | undefined;
    for (let tries = 0; tries < 3; tries++) {
      const walking = pictureWalks.get(dir);
      if (walking && walking !== under) await (under = walking);
      const known = await pic.listing((paths) => this.stamps(dir, paths));
      if (known) return known;
      const again = pictureWalks.get(dir);
      if (!again || again === under) break;
    }
    const token = pic.walkStarted();
    let out: FileMeta[] | null = null;
    const walked = (async () => {
      try {
        out = await this.walkMeta(dir, root);
        return out;
      } finally {
        pic.walkEnded(token, out);
      }
    })();
    const settled = walked.then(
      () => undefined,
      () => undefined,
    );
    pictureWalks.set(dir, settled);
    void settled.then(() => {
      if (pictureWalks.get(dir) === settled) pictureWalks.delete(dir);
    });
    return walked;
  }

  async listStamps(root?: string): Promise<ReadonlyMap<string, Stamp>> {
    const dir = this.dir();
    const pic = pictureOf(dir, this.rootName());
    // A walk under way is waited for as `listMeta` waits for it.
    if (pic?.usable && !pictureWalks.has(dir)) {
      const known = await pic.stampMap((paths) => this.stamps(dir, paths));
      if (known) return known;
    }
    const metas = await this.listMeta(root);
    return new Map(metas.map((m) => [m.path, { mtime: m.mtime, size: m.size }]));
  }

  private async walkMeta(dir: string, root?: string): Promise<FileMeta[]> {
    const r = await listing(dir, true);
    if (!r?.mtimes || !r.sizes) return this.direct.listMeta(root);
    const { mtimes, sizes } = r;
    return r.paths.map((path, i) => ({ path, mtime: mtimes[i], size: sizes[i] }));
  }

  /** Stamps of the named paths, each in its path's order behind the writes asked before. */
  private stamps(dir: string, paths: string[]): Promise<(Stamp | null)[]> {
    return Promise.all(
      paths.map((path) =>
        onPath(
          dir,
          path,
          false,
          async (w) => {
            const st = (await w.call({ k: "stat", dir, path })) as [number, number] | null;
            return st ? { mtime: st[0], size: st[1] } : null;
          },
          () => this.direct.stat(path),
        ),
      ),
    );
  }

  /**
   * Runs a change of the file at `path`: the kept picture learns it (with
   * the written stamp where `stampOf` tells one) and the other tabs are told.
   */
  private async changing<T>(path: string, op: () => Promise<T>, stampOf?: (r: T) => Stamp | null): Promise<T> {
    const root = this.rootName();
    try {
      return await changeKnown(pictureOf(this.dir(), root), path, op, stampOf);
    } finally {
      // Told even when it failed: part of it may have happened.
      if (!this.moving.has(path)) tell(root, { op: "write", path });
    }
  }

  read(root: string, path: string): Promise<string> {
    const dir = this.dir();
    return onPath(dir, path, false, async (w) => (await w.call({ k: "read", dir, path, text: true })) as string, () => this.direct.read(root, path));
  }

  readJson(root: string, path: string): Promise<unknown> {
    const dir = this.dir();
    return onPath(dir, path, false, (w) => w.call({ k: "readJson", dir, path }), async () => JSON.parse(await this.direct.read(root, path)) as unknown);
  }

  async readJsonBatches(root: string, path: string, key: string, batch: number): Promise<{ head: Record<string, unknown>; items: AsyncIterable<unknown[]> | null }> {
    const w = await readerWorker();
    if (!w) {
      const value = JSON.parse(await this.direct.read(root, path)) as unknown;
      const obj = value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
      const list = obj && Array.isArray(obj[key]) ? (obj[key] as unknown[]) : null;
      const head = obj ? Object.fromEntries(Object.entries(obj).filter(([k]) => k !== key)) : {};
      return { head, items: list ? (async function* () { for (let i = 0; i < list.length; i += batch) yield list.slice(i, i + batch); })() : null };
    }
    // The worker stays while the parsed list is taken, however slowly.
    w.hold();
    let r: { id: number; head: Record<string, unknown>; n: number };
    try {
      r = (await w.call({ k: "hold", dir: this.dir(), path, key })) as { id: number; head: Record<string, unknown>; n: number };
    } catch (e) {
      w.release();
      throw e;
    }
    if (r.id === 0) {
      w.release();
      return { head: r.head, items: null };
    }
    const id = r.id;
    async function* items() {
      try {
        for (let from = 0; from < r.n; from += batch) yield (await w!.call({ k: "take", id, from, to: from + batch })) as unknown[];
      } finally {
        void w!.call({ k: "drop", id }).catch(() => undefined);
        w!.release();
      }
    }
    return { head: r.head, items: items() };
  }

  readHashed(root: string, path: string, text: boolean): Promise<{ text?: string; bytes: Uint8Array | Blob; hash: string | null; stamp?: Stamp }> {
    const dir = this.dir();
    type Read = { text?: string; bytes: Uint8Array | Blob; hash: string | null; stamp?: Stamp };
    return onPath<Read>(
      dir,
      path,
      false,
      async (w) => {
        const r = (await w.call({ k: "readHashed", dir, path, text })) as { text?: string; bytes: ArrayBuffer | Blob; hash: string | null; stamp?: [number, number] };
        const bytes = r.bytes instanceof ArrayBuffer ? new Uint8Array(r.bytes) : r.bytes;
        const out: Read = { bytes, hash: r.hash };
        if (text) out.text = r.text;
        if (r.stamp) out.stamp = { mtime: r.stamp[0], size: r.stamp[1] };
        return out;
      },
      async () => {
        // The stamp before the read: a write in between leaves a stamp the
        // next scan finds changed, never new bytes remembered at an old one.
        const stamp = (await this.direct.stat(path)) ?? undefined;
        if (!text) return { bytes: await this.direct.readBinary(root, path), hash: null, stamp };
        const t = await this.direct.read(root, path);
        return { text: t, bytes: encoder.encode(t), hash: null, stamp };
      },
    );
  }

  readBinary(root: string, path: string): Promise<Uint8Array> {
    const dir = this.dir();
    return onPath(dir, path, false, async (w) => new Uint8Array((await w.call({ k: "read", dir, path, text: false })) as ArrayBuffer), () => this.direct.readBinary(root, path));
  }

  async write(root: string, path: string, text: string): Promise<void> {
    const dir = this.dir();
    await this.changing(path, () => onPath(dir, path, true, (w) => w.call({ k: "write", dir, path, data: text }), () => this.direct.write(root, path, text)));
  }

  async writeStamped(root: string, path: string, text: string): Promise<{ mtime: number; size: number } | null> {
    const dir = this.dir();
    return this.changing(
      path,
      async () => {
        const st: unknown = await onPath(dir, path, true, (w) => w.call({ k: "write", dir, path, data: text, stamp: true }), () => this.direct.write(root, path, text));
        // The page's own writer, where there is no worker, tells no stamp.
        return Array.isArray(st) ? { mtime: st[0] as number, size: st[1] as number } : null;
      },
      (st) => st,
    );
  }

  writeParts(root: string, path: string, parts: AsyncIterable<string>): Promise<void> {
    return this.changing(path, () => this.writePartsNow(root, path, parts));
  }

  private writePartsNow(root: string, path: string, parts: AsyncIterable<string>): Promise<void> {
    const dir = this.dir();
    return onPath(
      dir,
      path,
      true,
      async (w) => {
        // The open file lives in this worker while the parts are awaited.
        w.hold();
        try {
          const id = (await w.call({ k: "open", dir, path })) as number;
          try {
            for await (const part of parts) {
              // Encoded here and handed over, not copied: a part is never held twice.
              const buf = encoder.encode(part).buffer as ArrayBuffer;
              await w.call({ k: "append", id, data: buf }, buf);
            }
          } catch (e) {
            await w.call({ k: "discard", id }).catch(() => undefined);
            throw e;
          }
          await w.call({ k: "commit", id });
        } finally {
          w.release();
        }
      },
      () => this.direct.writeParts(root, path, parts),
    );
  }

  async writeBinary(root: string, path: string, bytes: Uint8Array): Promise<void> {
    await this.changing(path, () => this.putBinary(root, path, bytes, false));
  }

  async writeBinaryStamped(root: string, path: string, bytes: Uint8Array): Promise<{ mtime: number; size: number } | null> {
    return this.changing(
      path,
      async () => {
        const st = await this.putBinary(root, path, bytes, true);
        return Array.isArray(st) ? { mtime: st[0] as number, size: st[1] as number } : null;
      },
      (st) => st,
    );
  }

  private putBinary(root: string, path: string, bytes: Uint8Array, stamp: boolean): Promise<unknown> {
    const dir = this.dir();
    return onPath(
      dir,
      path,
      true,
      (w) => {
        // A copy of its own crosses to the worker; the caller keeps its bytes.
        const copy = bytes.slice().buffer;
        return w.call({ k: "write", dir, path, data: copy, ...(stamp ? { stamp: true } : {}) }, copy);
      },
      () => this.direct.writeBinary(root, path, bytes),
    );
  }

  async remove(root: string, path: string): Promise<void> {
    const dir = this.dir();
    const name = this.rootName();
    const pic = pictureOf(dir, name);
    const at = pic?.begin(path) ?? 0;
    try {
      await onPath(dir, path, false, (w) => w.call({ k: "remove", dir, path }), () => this.direct.remove(root, path));
    } finally {
      pic?.end(path, at, null);
      if (!this.moving.has(path)) tell(name, { op: "remove", path });
    }
  }

  /**
   * Moves a file, never over an existing one: private storage has no move
   * of its own, so a copy and a removal, told to the other tabs as one
   * rename so that they follow the file instead of seeing it vanish.
   */
  async rename(root: string, from: string, to: string): Promise<void> {
    if (from === to) return;
    if (this.moving.has(from) || this.moving.has(to)) throw new Error(`「${from}」正在移动`);
    if (await this.exists(root, to)) throw new Error(`「${to}」已存在`);
    this.moving.add(from);
    this.moving.add(to);
    let moved = false;
    try {
      await this.writeBinary(root, to, await this.readBinary(root, from));
      await this.remove(root, from);
      moved = true;
    } finally {
      this.moving.delete(from);
      this.moving.delete(to);
      // A move that failed part way may have left a copy beside the file.
      if (moved) tell(this.rootName(), { op: "rename", path: from, to });
      else tell(this.rootName(), { op: "write", path: to });
    }
  }

  exists(root: string, path: string): Promise<boolean> {
    const dir = this.dir();
    // A first download asks this of every note it writes: the picture
    // answers for the paths nobody touched since it was taken.
    const known = pictureOf(dir, this.rootName())?.has(path);
    if (known !== undefined) return Promise.resolve(known);
    return onPath(dir, path, false, async (w) => (await w.call({ k: "exists", dir, path })) as boolean, () => this.direct.exists(root, path));
  }
}
