// The two choices of the conflicts dialog, carried out on the vault. Neither
// loses a version: a text note's present text is snapshotted before the
// copy's content replaces it, and a binary's other bytes stay in the server's
// history.

import type { VaultIO } from "../sync/vault-io";
import { copyContent, type ConflictItem } from "./conflicts";

export interface ResolveDeps {
  io: VaultIO;
  root: string;
  /** Writes a note's text the way a restore does (snapshot first, editors follow). */
  writeNote(path: string, text: string): Promise<void>;
  withPathLock<T>(path: string, fn: () => Promise<T>): Promise<T>;
}

/** "Keep mine": a text note keeps its text; a binary gets this device's bytes (kept in the copy) back. The copy goes. */
export async function keepMine(d: ResolveDeps, c: ConflictItem): Promise<void> {
  if (c.binary) {
    if (!c.original) throw new Error("找不到它对应的文件");
    const original = c.original;
    const bytes = await d.io.readBinary(d.root, c.copy);
    await d.withPathLock(original, () => d.io.writeBinary(d.root, original, bytes));
  }
  await d.io.remove(d.root, c.copy);
}

/** "Use the copy" (for a binary: the other version, already at the path). The copy goes. */
export async function useCopy(d: ResolveDeps, c: ConflictItem): Promise<void> {
  if (!c.original) throw new Error("找不到它对应的笔记");
  if (!c.binary) await d.writeNote(c.original, copyContent(await d.io.read(d.root, c.copy), c.original));
  await d.io.remove(d.root, c.copy);
}
