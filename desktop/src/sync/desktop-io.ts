// Folder vaults on disk, reached through the desktop shell's file-system
// service (plugin "fs"); the shell permits a folder only after
// `allow_vault_path`.

import { base64ToBytes, bytesToBase64 } from "./base64";
import { bridgeErrorText, requireShell, type LarkoShell } from "./shell";
import { isHiddenDirName, isHiddenFileName, type FileMeta, type VaultIO } from "./vault-io";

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

export class DesktopVaultIO implements VaultIO {
  private readonly sep: "\\" | "/";
  constructor(
    private readonly shell: () => LarkoShell = requireShell,
    sep?: "\\" | "/",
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
    const out: string[] = [];
    await this.walk(root, "", out);
    return out;
  }

  async listMeta(root: string): Promise<FileMeta[]> {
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

  read(root: string, path: string): Promise<string> {
    return this.fs<string>("read_text_file", { path: this.join(root, path) });
  }

  async readBinary(root: string, path: string): Promise<Uint8Array> {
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
    const full = this.join(root, path);
    await this.mkParent(full);
    await this.fs("write_text_file", { path: full, contents: text });
  }

  async writeBinary(root: string, path: string, bytes: Uint8Array): Promise<void> {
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
