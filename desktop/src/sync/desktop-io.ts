// Folder vaults on disk, reached through the desktop shell's file-system
// service (plugin "fs"); the shell permits a folder only after
// `allow_vault_path`.

import { base64ToBytes, bytesToBase64 } from "./base64";
import { bridgeErrorText, requireShell, type LarkoShell, type ShellFiles, type ShellStamp } from "./shell";
import { encodeUtf8, isHiddenDirName, isHiddenFileName, isHiddenPath, type FileMeta, type VaultIO } from "./vault-io";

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
    try {
      const outs = await this.send(take.map((t) => t.item));
      take.forEach((t, i) => t.resolve(outs[i]));
    } catch (e) {
      for (const t of take) t.reject(e);
    }
    this.out--;
    this.schedule();
  }
}

type FileStamp = { mtime: number; size: number };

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
    try {
      return await this.shell().invoke<T>(cmd, args, "fs");
    } catch (e) {
      throw e instanceof Error ? e : new Error(bridgeErrorText(e));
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
    const entries = await this.raw((x) => x.tree(dir, { skipDotDirs: true, keepDirs: [".trash", ".larko"] }), f);
    return entries.filter((e) => !isHiddenPath(e.path));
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
      this.writes ??= new Gather((items) => this.raw(() => many(items), f), BATCH_FILES, BATCH_BYTES, BATCHES_OUT);
      const r = await this.writes.run({ path: full, data: bytes }, bytes.length);
      if ("error" in r) throw new Error(r.error);
      st = r.stamp;
    } else
      try {
        st = await this.raw((x) => x.write(full, bytes), f);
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

  async list(root: string): Promise<string[]> {
    const f = this.files();
    if (f) return (await this.tree(root, f)).map((e) => e.path);
    const out: string[] = [];
    await this.walk(root, "", out);
    return out;
  }

  async listMeta(root: string): Promise<FileMeta[]> {
    const f = this.files();
    if (f) return this.tree(root, f);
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
    if (!gather || !f.readMany) return this.raw((x) => x.read(full), f);
    const many = f.readMany.bind(f);
    this.reads ??= new Gather((paths) => this.raw(() => many(paths), f), BATCH_FILES, Infinity, BATCHES_OUT);
    const r = await this.reads.run(full);
    if ("error" in r) throw new Error(r.error);
    return r.bytes;
  }

  async read(root: string, path: string): Promise<string> {
    const f = this.files();
    // A byte-order mark stays part of the text, as the text command keeps it.
    if (f) return keepBom.decode(await this.getBytes(root, path, f, this.batch !== false));
    return this.fs<string>("read_text_file", { path: this.join(root, path) });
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

  async write(root: string, path: string, text: string): Promise<void> {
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
  async writeStamped(root: string, path: string, text: string): Promise<FileStamp | null> {
    const f = this.files();
    if (f) return this.putBytes(root, path, encodeUtf8(text), f, this.gatherNoteWrites);
    await this.write(root, path, text);
    return null;
  }

  async writeBinaryStamped(root: string, path: string, bytes: Uint8Array): Promise<FileStamp | null> {
    const f = this.files();
    if (f) return this.putBytes(root, path, bytes, f, this.batch === true);
    await this.writeBinary(root, path, bytes);
    return null;
  }

  async writeBinary(root: string, path: string, bytes: Uint8Array): Promise<void> {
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
    await this.fs("remove", { path: this.join(root, path) });
  }

  async exists(root: string, path: string): Promise<boolean> {
    return (await this.fs<boolean>("exists", { path: this.join(root, path) })) === true;
  }

  async rename(root: string, from: string, to: string): Promise<void> {
    const full = this.join(root, to);
    await this.mkParent(full);
    await this.fs("rename", { path: this.join(root, from), newPath: full });
  }
}
