// Choice of the active vault's back-end, folder permission, and the copy of
// a whole vault from one back-end to another.

import { DesktopVaultIO } from "./desktop-io";
import { OpfsVaultIO, type PrivateVaultRef } from "./opfs";
import { isSafTree, SafVaultIO } from "./saf-io";
import { getShell } from "./shell";
import { isInternalPath, isTextNotePath, type VaultIO } from "./vault-io";

export type BackendKind = "saf" | "desktop" | "opfs";

/** Which back-end a vault location uses. */
export function backendKind(localPath: string | undefined, insideShell: boolean = getShell() !== null): BackendKind {
  const lp = localPath ?? "";
  if (lp.startsWith("content://")) return "saf";
  if (lp !== "" && !lp.startsWith("opfs://") && insideShell) return "desktop";
  return "opfs";
}

/**
 * The back-end of the active vault. `activeVault` gives the live record (or
 * null), so a private-storage back-end follows the record it was made for.
 */
export function chooseVaultIO(activeVault: () => PrivateVaultRef | null, insideShell: boolean = getShell() !== null): VaultIO {
  const v = activeVault();
  switch (backendKind(v?.localPath, insideShell)) {
    case "saf":
      return new SafVaultIO();
    case "desktop":
      return new PermittedFolderIO(new DesktopVaultIO());
    default:
      return new OpfsVaultIO(() => activeVault() ?? { id: -1, name: "tmp" });
  }
}

export { isSafTree };

// Folders a shell was asked to permit, by path: the request in flight or
// done. A failed request is forgotten, so the next use asks again.
const permits = new WeakMap<object, Map<string, Promise<void>>>();

/**
 * Asks the shell to permit a folder vault (once per folder and page); every
 * failure is ignored. The shell refuses every file operation on a folder
 * until then, so folder back-ends wait for this first.
 */
export function allowVaultFolder(localPath: string | undefined): Promise<void> {
  const lp = localPath ?? "";
  const shell = getShell();
  if (lp === "" || lp.startsWith("opfs://") || !shell) return Promise.resolve();
  let asked = permits.get(shell);
  if (!asked) permits.set(shell, (asked = new Map()));
  let p = asked.get(lp);
  if (!p) {
    p = shell.invoke("allow_vault_path", { path: lp }).then(
      () => undefined,
      () => {
        // listing the folder reports the real problem
        asked.delete(lp);
      },
    );
    asked.set(lp, p);
  }
  return p;
}

/**
 * A folder back-end whose every operation waits until the shell permits the
 * folder: a note made in the first moments after start, before the vault's
 * permission came back, is written instead of refused.
 */
export class PermittedFolderIO implements VaultIO {
  readonly rename?: (root: string, from: string, to: string) => Promise<void>;
  // What the wrapped back-end offers beyond the basics stays offered: the
  // stamps a pull's writes tell spare the next scan a read of every file.
  readonly writeStamped?: (root: string, path: string, text: string) => Promise<{ mtime: number; size: number } | null>;
  readonly writeBinaryStamped?: (root: string, path: string, bytes: Uint8Array) => Promise<{ mtime: number; size: number } | null>;
  readonly applyWindow?: number;
  readonly stampsOpenEachFile?: boolean;
  readonly othersWrite?: boolean;
  readonly readIfExists?: VaultIO["readIfExists"];
  constructor(private readonly io: VaultIO) {
    const rename = io.rename?.bind(io);
    const readIfExists = io.readIfExists?.bind(io);
    if (readIfExists)
      this.readIfExists = async (root, path, text) => {
        await this.ready(root);
        return readIfExists(root, path, text);
      };
    if (rename)
      this.rename = async (root, from, to) => {
        await this.ready(root);
        return rename(root, from, to);
      };
    const writeStamped = io.writeStamped?.bind(io);
    if (writeStamped)
      this.writeStamped = async (root, path, text) => {
        await this.ready(root);
        return writeStamped(root, path, text);
      };
    const writeBinaryStamped = io.writeBinaryStamped?.bind(io);
    if (writeBinaryStamped)
      this.writeBinaryStamped = async (root, path, bytes) => {
        await this.ready(root);
        return writeBinaryStamped(root, path, bytes);
      };
    if (io.applyWindow !== undefined) this.applyWindow = io.applyWindow;
    if (io.othersWrite !== undefined) this.othersWrite = io.othersWrite;
    if (io.stampsOpenEachFile !== undefined) this.stampsOpenEachFile = io.stampsOpenEachFile;
  }
  private async ready(root: string) {
    await allowVaultFolder(root);
  }
  async list(root: string) {
    await this.ready(root);
    return this.io.list(root);
  }
  async listMeta(root: string) {
    await this.ready(root);
    return this.io.listMeta(root);
  }
  async read(root: string, path: string) {
    await this.ready(root);
    return this.io.read(root, path);
  }
  async write(root: string, path: string, text: string) {
    await this.ready(root);
    return this.io.write(root, path, text);
  }
  async readBinary(root: string, path: string) {
    await this.ready(root);
    return this.io.readBinary(root, path);
  }
  async writeBinary(root: string, path: string, bytes: Uint8Array) {
    await this.ready(root);
    return this.io.writeBinary(root, path, bytes);
  }
  async remove(root: string, path: string) {
    await this.ready(root);
    return this.io.remove(root, path);
  }
  async exists(root: string, path: string) {
    await this.ready(root);
    return this.io.exists(root, path);
  }
}

/**
 * Copies every file of a vault (the interface's own ".larko/" and ".trash/"
 * folders left out) into another back-end and checks that each arrived.
 * Gives the number of files copied. Nothing is removed from the source; with
 * tombstones, paths deleted in the source are removed from the target.
 */
export async function copyVaultFiles(
  src: VaultIO,
  srcRoot: string,
  dst: VaultIO,
  dstRoot: string,
  tombstones?: Record<string, number> | null,
): Promise<number> {
  const paths = (await src.list(srcRoot)).filter((p) => !isInternalPath(p));
  const copied: string[] = [];
  for (const p of paths) {
    if (isTextNotePath(p)) await dst.write(dstRoot, p, await src.read(srcRoot, p));
    else await dst.writeBinary(dstRoot, p, await src.readBinary(srcRoot, p));
    copied.push(p);
  }
  if (copied.length > 0) {
    const there = new Set(await dst.list(dstRoot));
    const missing = copied.filter((p) => !there.has(p));
    if (missing.length > 0) {
      throw new Error("复制后在新位置找不到 " + missing.length + " 个文件（如 " + missing[0] + "），已放弃");
    }
  }
  if (tombstones) {
    for (const p of Object.keys(tombstones)) {
      const inSrc = await src.exists(srcRoot, p).catch(() => false);
      if (inSrc) continue;
      const inDst = await dst.exists(dstRoot, p).catch(() => false);
      if (inDst) await dst.remove(dstRoot, p);
    }
  }
  return copied.length;
}
