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
      return new DesktopVaultIO();
    default:
      return new OpfsVaultIO(() => activeVault() ?? { id: -1, name: "tmp" });
  }
}

export { isSafTree };

/** Asks the shell to permit a folder vault; every failure is ignored. */
export async function allowVaultFolder(localPath: string | undefined): Promise<void> {
  const lp = localPath ?? "";
  const shell = getShell();
  if (lp === "" || lp.startsWith("opfs://") || !shell) return;
  try {
    await shell.invoke("allow_vault_path", { path: lp });
  } catch {
    // listing the folder reports the real problem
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
