// The private-storage layer as it was before folder handles were kept:
// every operation looks up the origin root, the vault directory and each
// folder afresh. Kept only as the baseline of bench/opfs-bench.ts.

import { isHiddenDirName, isHiddenFileName, type FileMeta, type VaultIO } from "../../src/sync/vault-io";
import { privateDirName, type PrivateVaultRef } from "../../src/sync/opfs";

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

function splitPath(path: string): string[] {
  const parts = path.split("/").filter((p) => p !== "");
  if (parts.length === 0) throw new Error("空路径：" + path);
  return parts;
}

async function walk(dir: DirHandle, prefix: string, out: { path: string; handle: FileHandle }[]) {
  for await (const [name, handle] of dir.entries()) {
    if (handle.kind === "directory") {
      if (isHiddenDirName(name)) continue;
      try {
        await walk(handle, prefix + name + "/", out);
      } catch (e) {
        // A folder removed while the listing ran (the trash emptied, say) is simply gone.
        if (!isNotFound(e)) throw e;
      }
    } else {
      if (isHiddenFileName(name)) continue;
      out.push({ path: prefix + name, handle });
    }
  }
}

export class BaselineOpfsVaultIO implements VaultIO {
  constructor(private readonly vault: () => PrivateVaultRef) {}

  private async dir(): Promise<DirHandle> {
    const root = await originRoot();
    return root.getDirectoryHandle(privateDirName(this.vault()), { create: true });
  }

  private async resolve(path: string, create: boolean): Promise<{ dir: DirHandle; name: string }> {
    const parts = splitPath(path);
    let dir = await this.dir();
    for (const p of parts.slice(0, -1)) dir = await dir.getDirectoryHandle(p, { create });
    return { dir, name: parts[parts.length - 1] };
  }

  private async files(): Promise<{ path: string; handle: FileHandle }[]> {
    const out: { path: string; handle: FileHandle }[] = [];
    await walk(await this.dir(), "", out);
    return out;
  }

  async list(): Promise<string[]> {
    return (await this.files()).map((f) => f.path);
  }

  async listMeta(): Promise<FileMeta[]> {
    const out: FileMeta[] = [];
    for (const f of await this.files()) {
      let file: File;
      try {
        file = await f.handle.getFile();
      } catch (e) {
        // Removed between the walk and this read: not listed.
        if (isNotFound(e)) continue;
        throw e;
      }
      out.push({ path: f.path, mtime: file.lastModified || 0, size: file.size });
    }
    return out;
  }

  private async file(path: string): Promise<File> {
    const { dir, name } = await this.resolve(path, false);
    return (await dir.getFileHandle(name)).getFile();
  }

  async read(_root: string, path: string): Promise<string> {
    return (await this.file(path)).text();
  }

  async readBinary(_root: string, path: string): Promise<Uint8Array> {
    return new Uint8Array(await (await this.file(path)).arrayBuffer());
  }

  private async put(path: string, data: BufferSource | string): Promise<void> {
    const { dir, name } = await this.resolve(path, true);
    const handle = await dir.getFileHandle(name, { create: true });
    const w = await handle.createWritable();
    try {
      await w.write(data);
    } catch (e) {
      await w.abort?.().catch(() => undefined);
      throw e;
    }
    await w.close();
  }

  write(_root: string, path: string, text: string): Promise<void> {
    return this.put(path, text);
  }

  writeBinary(_root: string, path: string, bytes: Uint8Array): Promise<void> {
    const copy = new Uint8Array(bytes.byteLength);
    copy.set(bytes);
    return this.put(path, copy);
  }

  async remove(_root: string, path: string): Promise<void> {
    const { dir, name } = await this.resolve(path, false);
    await dir.removeEntry(name);
  }

  async exists(_root: string, path: string): Promise<boolean> {
    try {
      const { dir, name } = await this.resolve(path, false);
      await dir.getFileHandle(name);
      return true;
    } catch {
      return false;
    }
  }
}

