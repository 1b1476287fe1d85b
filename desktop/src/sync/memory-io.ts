// An in-memory `VaultIO` for tests and for previews: one map of files per
// root, with hooks that make chosen operations fail or silently drop writes.

import { isHiddenPath, type FileMeta, type VaultIO } from "./vault-io";

export type MemoryOp = "list" | "listMeta" | "read" | "write" | "readBinary" | "writeBinary" | "remove" | "exists";

export interface MemoryFile {
  bytes: Uint8Array;
  mtime: number;
}

export class MemoryVaultIO implements VaultIO {
  readonly roots = new Map<string, Map<string, MemoryFile>>();
  /** Called before each operation; throw to make it fail. */
  failHook: ((op: MemoryOp, root: string, path?: string) => void) | null = null;
  /** Return true to accept a write without storing it (a lossy back-end). */
  dropHook: ((root: string, path: string) => boolean) | null = null;
  private clock = 1_700_000_000_000;

  private files(root: string): Map<string, MemoryFile> {
    let m = this.roots.get(root);
    if (!m) {
      m = new Map();
      this.roots.set(root, m);
    }
    return m;
  }

  private check(op: MemoryOp, root: string, path?: string) {
    this.failHook?.(op, root, path);
  }

  private validPath(path: string): string {
    const parts = path.split("/").filter((p) => p !== "");
    if (parts.length === 0) throw new Error("空路径：" + path);
    return parts.join("/");
  }

  /** Puts a file directly, hidden names included (test set-up). */
  seed(root: string, path: string, content: string | Uint8Array, mtime?: number) {
    const bytes = typeof content === "string" ? new TextEncoder().encode(content) : content.slice();
    this.files(root).set(path, { bytes, mtime: mtime ?? ++this.clock });
  }

  /** Every stored path of a root, hidden ones included. */
  storedPaths(root: string): string[] {
    return [...this.files(root).keys()].sort();
  }

  async list(root: string): Promise<string[]> {
    this.check("list", root);
    return [...this.files(root).keys()].filter((p) => !isHiddenPath(p));
  }

  async listMeta(root: string): Promise<FileMeta[]> {
    this.check("listMeta", root);
    const out: FileMeta[] = [];
    for (const [path, f] of this.files(root)) if (!isHiddenPath(path)) out.push({ path, mtime: f.mtime, size: f.bytes.length });
    return out;
  }

  /** A map of its own each call: the folder keeps no picture to hand out. */
  async listStamps(root: string): Promise<ReadonlyMap<string, { mtime: number; size: number }>> {
    return new Map((await this.listMeta(root)).map((m) => [m.path, { mtime: m.mtime, size: m.size }]));
  }

  private get(root: string, path: string): MemoryFile {
    const f = this.files(root).get(this.validPath(path));
    if (!f) throw new Error("文件不存在：" + path);
    return f;
  }

  async read(root: string, path: string): Promise<string> {
    this.check("read", root, path);
    return new TextDecoder().decode(this.get(root, path).bytes);
  }

  async readBinary(root: string, path: string): Promise<Uint8Array> {
    this.check("readBinary", root, path);
    return this.get(root, path).bytes.slice();
  }

  private put(root: string, path: string, bytes: Uint8Array) {
    const p = this.validPath(path);
    if (this.dropHook?.(root, p)) return;
    this.files(root).set(p, { bytes, mtime: ++this.clock });
  }

  async write(root: string, path: string, text: string): Promise<void> {
    this.check("write", root, path);
    this.put(root, path, new TextEncoder().encode(text));
  }

  async writeBinary(root: string, path: string, bytes: Uint8Array): Promise<void> {
    this.check("writeBinary", root, path);
    this.put(root, path, bytes.slice());
  }

  async remove(root: string, path: string): Promise<void> {
    this.check("remove", root, path);
    const p = this.validPath(path);
    if (!this.files(root).delete(p)) throw new Error("文件不存在：" + path);
  }

  async exists(root: string, path: string): Promise<boolean> {
    this.check("exists", root, path);
    return this.files(root).has(this.validPath(path));
  }
}
