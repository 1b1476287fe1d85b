// Folder vaults on disk, reached through the desktop shell's file-system
// service (plugin "fs"); the shell permits a folder only after
// `allow_vault_path`.

import { base64ToBytes, bytesToBase64 } from "./base64";
import { bridgeErrorText, requireShell, type LarkoShell, type ShellFiles, type ShellStamp } from "./shell";
import { encodeUtf8, isHiddenDirName, isHiddenFileName, isHiddenPath, type FileMeta, type VaultIO } from "./vault-io";
import { spanEnd, spanStart } from "./spans";
import { changeKnown, VaultPicture, type Stamp } from "./vault-picture";

interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink?: boolean;
}
interface Stat {
  isFile: boolean;
  isDirectory: boolean;
  size: number;
  mtime: number | null;
}

const keepBom = new TextDecoder("utf-8", { ignoreBOM: true });
/** No such file, or a parent that is a file: nothing there, as `exists` says. */
const MISSING = /\(os error (2|20)\)/;

/** "\" when the web view's user agent names Windows, else "/". */
export function desktopSeparator(userAgent?: string): "\\" | "/" {
  const ua = userAgent ?? (globalThis as { navigator?: { userAgent?: string } }).navigator?.userAgent ?? "";
  return /windows/i.test(ua) ? "\\" : "/";
}

export function joinPath(root: string, vaultPath: string, sep: "\\" | "/" = desktopSeparator()): string {
  const base = root.replace(/[/\\]+$/, "");
  const rel = sep === "\\" ? vaultPath.replace(/\//g, "\\") : vaultPath;
  return base + sep + rel;
}

export function parentDir(path: string): string {
  const i = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return i > 0 ? path.slice(0, i) : "";
}

/**
 * Gathers the calls made while the requests are out into the next one: at
 * most `inFlight` requests at once, each call answered with its own outcome.
 * A lone call goes out at once (after the calls of the same turn joined it).
 */
export class Gather<I, O> {
  private queue: { item: I; size: number; resolve: (o: O) => void; reject: (e: unknown) => void }[] = [];
  private out = 0;
  private scheduled = false;
  constructor(
    private readonly send: (items: I[]) => Promise<O[]>,
    private readonly maxItems: number,
    private readonly maxBytes: number,
    private readonly inFlight = 1,
    private readonly name = "gather",
  ) {}

  run(item: I, size = 0): Promise<O> {
    return new Promise<O>((resolve, reject) => {
      this.queue.push({ item, size, resolve, reject });
      this.schedule();
    });
  }

  private schedule() {
    if (this.scheduled || this.out >= this.inFlight || this.queue.length === 0) return;
    this.scheduled = true;
    queueMicrotask(() => {
      this.scheduled = false;
      while (this.out < this.inFlight && this.queue.length > 0) void this.sendNext();
    });
  }

  private async sendNext() {
    let n = 0;
    let bytes = 0;
    while (n < this.queue.length && n < this.maxItems && (n === 0 || bytes + this.queue[n].size <= this.maxBytes)) bytes += this.queue[n++].size;
    const take = this.queue.splice(0, n);
    this.out++;
    const t0 = spanStart();
    try {
      const outs = await this.send(take.map((t) => t.item));
      spanEnd(this.name, t0, take.length, bytes);
      take.forEach((t, i) => t.resolve(outs[i]));
    } catch (e) {
      for (const t of take) t.reject(e);
    }
    this.out--;
    this.schedule();
  }
}

type FileStamp = { mtime: number; size: number };

/** Paths touched since the last listing above which one tree listing costs less than a stat each. */
const STATS_AT_MOST = 64;
/**
 * The longest a folder's picture answers listings before the tree is walked
 * again: a watcher reports only after a pause in the writes, so a folder
 * another program writes without pause would otherwise go unchecked.
 */
export const FOLDER_PICTURE_MAX_AGE_MS = 10 * 60 * 1000;

/** The vault path of `abs` under folder `root`; null when it lies outside. */
export function vaultPathOf(root: string, abs: string): string | null {
  const r = root.replace(/\\/g, "/").replace(/\/+$/, "");
  const a = abs.replace(/\\/g, "/").replace(/\/+$/, "");
  if (a === r) return "";
  return a.startsWith(r + "/") ? a.slice(r.length + 1) : null;
}

function rootKey(root: string): string {
  return root.replace(/\\/g, "/").replace(/\/+$/, "");
}

/**
 * Folders the page's watch reports on, each with its picture: what a tree
 * listing found, brought up to date by the watch's reports and this app's
 * own writes. A folder without a running watch is walked at every listing.
 */
const watchedFolders = new Map<string, { pic: VaultPicture; watches: number }>();

/** A watch of folder `root` reports from now on (its listener is in place). */
export function folderWatchStarted(root: string): void {
  const k = rootKey(root);
  const w = watchedFolders.get(k);
  if (w) w.watches++;
  else watchedFolders.set(k, { pic: new VaultPicture(Date.now, FOLDER_PICTURE_MAX_AGE_MS), watches: 1 });
}

/** A watch of folder `root` ended: nobody tells its changes any more. */
export function folderWatchStopped(root: string): void {
  const k = rootKey(root);
  const w = watchedFolders.get(k);
  if (!w || --w.watches > 0) return;
  w.pic.drop();
  watchedFolders.delete(k);
}

/**
 * What a watch of folder `root` reported ({paths: [absolute path]}). Told
 * before anyone reacts to the report, so the listing it prompts knows.
 */
export function folderWatchReported(root: string, payload: unknown): void {
  const w = watchedFolders.get(rootKey(root));
  if (!w) return;
  const paths = (payload as { paths?: unknown } | null)?.paths;
  // A report it cannot read is a gap all the same.
  if (!Array.isArray(paths)) return w.pic.drop();
  for (const abs of paths) {
    const rel = typeof abs === "string" ? vaultPathOf(root, abs) : null;
    if (rel !== null) w.pic.seen(rel);
  }
}

function pictureOf(root: string): VaultPicture | null {
  return watchedFolders.get(rootKey(root))?.pic ?? null;
}

// A batch stays below the shell's limit of 256 files; three are out at
// once, so the shell works on some while the page gathers the next.
const BATCH_FILES = 128;
const BATCH_BYTES = 8 << 20;
const BATCHES_OUT = 3;

export class DesktopVaultIO implements VaultIO {
  /**
   * Applies of a pull writing side by side: each write waits on its file's
   * and its folder's sync, which the disk's journal commits many at a time.
   */
  readonly applyWindow = 256;
  /** Editors and other programs write the folder's files too. */
  readonly othersWrite = true;
  private readonly sep: "\\" | "/";
  private writes: Gather<{ path: string; data: Uint8Array }, { stamp: ShellStamp | null } | { error: string }> | null = null;
  private reads: Gather<string, { bytes: Uint8Array } | { error: string }> | null = null;
  /**
   * `batch`: which side-by-side calls share the shell's batch requests.
   * "notes" (the default) gathers reads and writes of notes: a first sync
   * reads or writes thousands of small files, and the page's own cost of one
   * request per file (a fetch each, in the page's one thread) is more than
   * the shell's work. Attachments go alone: a batch of large files would
   * travel as one huge message. "reads" gathers only reads of notes, `true`
   * every read and write, `false` none.
   */
  constructor(
    private readonly shell: () => LarkoShell = requireShell,
    sep?: "\\" | "/",
    private readonly batch: boolean | "reads" | "notes" = "notes",
  ) {
    this.sep = sep ?? desktopSeparator();
  }

  private async fs<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
    const t0 = spanStart();
    try {
      return await this.shell().invoke<T>(cmd, args, "fs");
    } catch (e) {
      throw e instanceof Error ? e : new Error(bridgeErrorText(e));
    } finally {
      spanEnd("fs." + cmd, t0);
    }
  }

  /** The shell's raw-bytes path, when it has one. */
  private files(): ShellFiles | null {
    return this.shell().files ?? null;
  }

  private async raw<T>(fn: (f: ShellFiles) => Promise<T>, f: ShellFiles): Promise<T> {
    try {
      return await fn(f);
    } catch (e) {
      throw e instanceof Error ? e : new Error(bridgeErrorText(e));
    }
  }

  /** One tree listing in one answer; hidden folders are never entered. */
  private async tree(root: string, f: ShellFiles): Promise<FileMeta[]> {
    const dir = root.replace(/[/\\]+$/, "");
    const t0 = spanStart();
    const entries = await this.raw((x) => x.tree(dir, { skipDotDirs: true, keepDirs: [".trash", ".larko"] }), f);
    const out = entries.filter((e) => !isHiddenPath(e.path));
    spanEnd("files.tree", t0, out.length);
    return out;
  }

  /**
   * Writes the bytes; a missing parent folder is made once the write finds it
   * missing. The written file's stamp, where the shell tells it.
   */
  private async putBytes(root: string, path: string, bytes: Uint8Array, f: ShellFiles, gather: boolean): Promise<FileStamp | null> {
    const full = this.join(root, path);
    let st: ShellStamp | null | void;
    if (gather && f.writeMany) {
      // Writes made side by side share a request and the shell's one flush.
      const many = f.writeMany.bind(f);
      this.writes ??= new Gather((items) => this.raw(() => many(items), f), BATCH_FILES, BATCH_BYTES, BATCHES_OUT, "files.writeMany");
      const r = await this.writes.run({ path: full, data: bytes }, bytes.length);
      if ("error" in r) throw new Error(r.error);
      st = r.stamp;
    } else
      try {
        const t0 = spanStart();
        st = await this.raw((x) => x.write(full, bytes), f);
        spanEnd("files.write", t0, 1, bytes.length);
      } catch (e) {
        if (!/\(os error 2\)/.test(e instanceof Error ? e.message : "")) throw e;
        await this.mkParent(full);
        st = await this.raw((x) => x.write(full, bytes), f);
      }
    return st && st.size === bytes.length && st.mtime > 0 ? { mtime: st.mtime, size: st.size } : null;
  }

  private get gatherNoteWrites(): boolean {
    return this.batch === true || this.batch === "notes";
  }

  private join(root: string, path: string) {
    return joinPath(root, path, this.sep);
  }

  private async walk(root: string, rel: string, out: string[]) {
    const dirPath = rel === "" ? root.replace(/[/\\]+$/, "") : this.join(root, rel);
    const entries = await this.fs<DirEntry[]>("read_dir", { path: dirPath });
    for (const e of entries) {
      const childRel = rel === "" ? e.name : rel + "/" + e.name;
      if (e.isDirectory) {
        if (isHiddenDirName(e.name)) continue;
        await this.walk(root, childRel, out);
      } else if (e.isFile) {
        if (isHiddenFileName(e.name)) continue;
        out.push(childRel);
      }
    }
  }

  /**
   * Runs this app's change of the file at `path` (stamped where `stampOf`
   * tells one): the picture knows it at once, not only when the watcher
   * reports it.
   */
  private changing<T>(root: string, path: string, op: () => Promise<T>, stampOf?: (r: T) => Stamp | null): Promise<T> {
    return changeKnown(pictureOf(root), path, op, stampOf);
  }

  /** Stamps of the named files; a failure other than a missing file throws. */
  private async stamps(root: string, paths: string[]): Promise<(Stamp | null)[]> {
    return Promise.all(
      paths.map(async (path) => {
        let st: Stat & { isSymlink?: boolean };
        try {
          st = await this.fs<Stat & { isSymlink?: boolean }>("stat", { path: this.join(root, path) });
        } catch (e) {
          if (/\(os error 2\)|\(os error 20\)/.test(e instanceof Error ? e.message : "")) return null;
          throw e;
        }
        // As the tree lists: regular files only, a link not at all.
        if (!st.isFile || st.isSymlink || typeof st.mtime !== "number") return null;
        return { mtime: st.mtime, size: st.size };
      }),
    );
  }

  /** The tree listing, answered from the folder's picture where a watch keeps one. */
  private async pictured(root: string, f: ShellFiles): Promise<FileMeta[]> {
    const pic = pictureOf(root);
    if (!pic) return this.tree(root, f);
    try {
      // Past that many paths one walk costs less than a stat each, however large the vault.
      const known = await pic.listing((paths) => this.stamps(root, paths), 0, STATS_AT_MOST);
      if (known) return known;
    } catch {
      pic.drop();
    }
    const token = pic.walkStarted();
    let out: FileMeta[] | null = null;
    try {
      out = await this.tree(root, f);
      return out;
    } finally {
      pic.walkEnded(token, out);
    }
  }

  async list(root: string): Promise<string[]> {
    const f = this.files();
    if (f) return (await this.pictured(root, f)).map((e) => e.path);
    const out: string[] = [];
    await this.walk(root, "", out);
    return out;
  }

  async listMeta(root: string): Promise<FileMeta[]> {
    const f = this.files();
    if (f) return this.pictured(root, f);
    const out: FileMeta[] = [];
    for (const path of await this.list(root)) {
      try {
        const st = await this.fs<Stat>("stat", { path: this.join(root, path) });
        out.push({ path, mtime: typeof st.mtime === "number" ? st.mtime : 0, size: typeof st.size === "number" ? st.size : 0 });
      } catch {
        out.push({ path, mtime: 0, size: 0 });
      }
    }
    return out;
  }

  /** The file's bytes; reads made side by side share a request where `gather` says so. */
  private async getBytes(root: string, path: string, f: ShellFiles, gather: boolean): Promise<Uint8Array> {
    const full = this.join(root, path);
    if (!gather || !f.readMany) {
      const t0 = spanStart();
      const b = await this.raw((x) => x.read(full), f);
      spanEnd("files.read", t0, 1, b.length);
      return b;
    }
    const r = await this.gatheredRead(full, f.readMany.bind(f), f);
    if ("error" in r) throw new Error(r.error);
    return r.bytes;
  }

  private gatheredRead(full: string, many: NonNullable<ShellFiles["readMany"]>, f: ShellFiles): Promise<{ bytes: Uint8Array } | { error: string }> {
    this.reads ??= new Gather((paths) => this.raw(() => many(paths), f), BATCH_FILES, Infinity, BATCHES_OUT, "files.readMany");
    return this.reads.run(full);
  }

  async read(root: string, path: string): Promise<string> {
    const f = this.files();
    // A byte-order mark stays part of the text, as the text command keeps it.
    if (f) return keepBom.decode(await this.getBytes(root, path, f, this.batch !== false));
    return this.fs<string>("read_text_file", { path: this.join(root, path) });
  }

  /**
   * A pull asks this of every file it writes: a note's read joins the
   * others' batch, and a missing file is its error there (a first sync of
   * 10,000 notes made one bridge call each to ask whether the file was
   * there). An attachment's read goes alone, and is the question too.
   */
  async readIfExists(root: string, path: string, text: boolean): Promise<string | Uint8Array | null> {
    const f = this.files();
    if (!f) {
      if (!(await this.exists(root, path))) return null;
      return text ? this.read(root, path) : this.readBinary(root, path);
    }
    const gather = text ? this.batch !== false : this.batch === true;
    if (gather && f.readMany) {
      // Told, not thrown: a first download into an empty folder meets no file 10,000 times.
      const r = await this.gatheredRead(this.join(root, path), f.readMany.bind(f), f);
      if ("error" in r) {
        if (MISSING.test(r.error)) return null;
        throw new Error(r.error);
      }
      return text ? keepBom.decode(r.bytes) : r.bytes;
    }
    try {
      // An attachment's read goes alone (unless every read is gathered), as `readBinary` reads it.
      const bytes = await this.getBytes(root, path, f, false);
      return text ? keepBom.decode(bytes) : bytes;
    } catch (e) {
      if (MISSING.test(e instanceof Error ? e.message : "")) return null;
      throw e;
    }
  }

  async readBinary(root: string, path: string): Promise<Uint8Array> {
    const f = this.files();
    if (f) return this.getBytes(root, path, f, this.batch === true);
    return base64ToBytes(await this.fs<string>("read_file", { path: this.join(root, path) }));
  }

  private async mkParent(full: string) {
    const dir = parentDir(full);
    if (!dir) return;
    try {
      await this.fs("mkdir", { path: dir, recursive: true });
    } catch {
      // the write reports the real problem
    }
  }

  write(root: string, path: string, text: string): Promise<void> {
    return this.changing(root, path, () => this.writeNow(root, path, text));
  }

  private async writeNow(root: string, path: string, text: string): Promise<void> {
    const f = this.files();
    if (f) {
      await this.putBytes(root, path, encodeUtf8(text), f, this.gatherNoteWrites);
      return;
    }
    const full = this.join(root, path);
    await this.mkParent(full);
    await this.fs("write_text_file", { path: full, contents: text });
  }

  /** The stamp spares the next scan a read of what a pull wrote. */
  writeStamped(root: string, path: string, text: string): Promise<FileStamp | null> {
    return this.changing(
      root,
      path,
      async () => {
        const f = this.files();
        if (f) return this.putBytes(root, path, encodeUtf8(text), f, this.gatherNoteWrites);
        await this.writeNow(root, path, text);
        return null;
      },
      (st) => st,
    );
  }

  writeBinaryStamped(root: string, path: string, bytes: Uint8Array): Promise<FileStamp | null> {
    return this.changing(
      root,
      path,
      async () => {
        const f = this.files();
        if (f) return this.putBytes(root, path, bytes, f, this.batch === true);
        await this.writeBinaryNow(root, path, bytes);
        return null;
      },
      (st) => st,
    );
  }

  writeBinary(root: string, path: string, bytes: Uint8Array): Promise<void> {
    return this.changing(root, path, () => this.writeBinaryNow(root, path, bytes));
  }

  private async writeBinaryNow(root: string, path: string, bytes: Uint8Array): Promise<void> {
    const f = this.files();
    if (f) {
      await this.putBytes(root, path, bytes, f, this.batch === true);
      return;
    }
    const full = this.join(root, path);
    await this.mkParent(full);
    await this.fs("write_file", { path: full, data: bytesToBase64(bytes) });
  }

  async remove(root: string, path: string): Promise<void> {
    const pic = pictureOf(root);
    try {
      await this.fs("remove", { path: this.join(root, path) });
    } finally {
      pic?.gone(path);
    }
  }

  async exists(root: string, path: string): Promise<boolean> {
    return (await this.fs<boolean>("exists", { path: this.join(root, path) })) === true;
  }

  async rename(root: string, from: string, to: string): Promise<void> {
    const pic = pictureOf(root);
    const full = this.join(root, to);
    try {
      await this.mkParent(full);
      await this.fs("rename", { path: this.join(root, from), newPath: full });
    } finally {
      pic?.gone(from);
      pic?.touch(to);
    }
  }
}
