// The choices of the conflicts dialog, carried out on the vault. None
// loses a version: the copy goes to the trash (it holds both texts), and a
// note's present text is snapshotted before another text replaces it.
//
// A conflict copy is written by the device whose push met the conflict: its
// "ours" block is that device's text (which stays in the note there and
// becomes the server's head) and its "theirs" block the text the server held,
// which another device had pushed. On that other device the roles are the
// other way round: there "keep mine" takes the copy's server block back into
// the note, and a third choice keeps the note as it stands (the writer's
// text). "Use the copy" puts the copy's text into the note on either device.

import type { ApiClient } from "../sync/api";
import type { VaultState } from "../sync/state";
import { freeTrashPath } from "../sync/trash";
import type { VaultIO } from "../sync/vault-io";
import { copyContent, parseConflictDoc, type ConflictItem } from "./conflicts";

export interface ResolveDeps {
  io: VaultIO;
  root: string;
  /** Writes a note's text the way a restore does (snapshot first, editors follow). */
  writeNote(path: string, text: string): Promise<void>;
  withPathLock<T>(path: string, fn: () => Promise<T>): Promise<T>;
  /** Whether another device wrote the copy (it reached this one through sync); unknown counts as this device. */
  writtenElsewhere?(copy: string): Promise<boolean>;
}

/** Which device's version the note and the copy hold, as this device sees them. */
export interface ConflictSides {
  /** Another device wrote the copy. */
  foreign: boolean;
  /** This device's text, when the copy tells it apart; null when the note is this device's (or the copy was edited). */
  mine: string | null;
  /** The other device's text, when the copy tells it apart. */
  other: string | null;
  /** The copy's stamp (UTC), when it is the untouched document. */
  stamp: string | null;
}

/**
 * Whether another device wrote a conflict copy: the sync engine notes the
 * writer of every copy it pulls; a copy pulled before that was noted is
 * looked up in the server's history of the path (its first version).
 */
export async function copyWrittenElsewhere(
  k: { vault: VaultState; deviceId: string; client: ApiClient | null; cache?: Map<string, boolean> },
  copy: string,
): Promise<boolean> {
  const writer = k.vault.copyWriters?.[copy];
  if (writer !== undefined) return writer !== k.deviceId;
  if (!k.client || !k.deviceId || k.vault.id <= 0) return false;
  const key = k.vault.id + "\u0000" + copy;
  const known = k.cache?.get(key);
  if (known !== undefined) return known;
  const h = await k.client.history(k.vault.id, copy, 200);
  let first: { version: number; device_id: string } | null = null;
  for (const x of h.versions) if (first === null || x.version < first.version) first = x;
  const foreign = first !== null && !!first.device_id && first.device_id !== k.deviceId;
  if (first !== null) k.cache?.set(key, foreign);
  return foreign;
}

async function foreignCopy(d: ResolveDeps, c: ConflictItem): Promise<boolean> {
  if (!d.writtenElsewhere) return false;
  try {
    return await d.writtenElsewhere(c.copy);
  } catch {
    return false;
  }
}

export async function conflictSides(d: ResolveDeps, c: ConflictItem): Promise<ConflictSides> {
  const foreign = await foreignCopy(d, c);
  if (c.binary || !c.original) return { foreign, mine: null, other: null, stamp: null };
  const doc = parseConflictDoc(await d.io.read(d.root, c.copy), c.original);
  if (!doc) return { foreign, mine: null, other: null, stamp: null };
  return foreign
    ? { foreign, mine: doc.theirs, other: doc.ours, stamp: doc.stamp }
    : { foreign, mine: doc.ours, other: doc.theirs, stamp: doc.stamp };
}

/** Moves the copy into the vault's trash: it holds both versions, so nothing is lost. */
async function copyToTrash(d: ResolveDeps, c: ConflictItem): Promise<void> {
  const target = await freeTrashPath(d.io, d.root, c.copy);
  if (c.binary) await d.io.writeBinary(d.root, target, await d.io.readBinary(d.root, c.copy));
  else await d.io.write(d.root, target, await d.io.read(d.root, c.copy));
  await d.io.remove(d.root, c.copy);
}

/**
 * "Keep mine": the note ends up with this device's version. Where this
 * device wrote the copy the note holds it already; where another device did,
 * this device's text is the copy's server block and goes back into the note.
 * Binary copies hold the writer's bytes, the file the other version.
 */
export async function keepMine(d: ResolveDeps, c: ConflictItem): Promise<void> {
  const foreign = await foreignCopy(d, c);
  if (c.binary) {
    if (!c.original) throw new Error("找不到它对应的文件");
    const original = c.original;
    if (!foreign) {
      const bytes = await d.io.readBinary(d.root, c.copy);
      await d.withPathLock(original, () => d.io.writeBinary(d.root, original, bytes));
    }
  } else if (foreign && c.original) {
    const doc = parseConflictDoc(await d.io.read(d.root, c.copy), c.original);
    if (doc && (await d.io.read(d.root, c.original)) !== doc.theirs) await d.writeNote(c.original, doc.theirs);
  }
  await copyToTrash(d, c);
}

/**
 * "Use the copy": the note ends up with the copy's text, on either device.
 * For the untouched document that is its server block (the text the writer
 * met on the server: on the other device, that device's own text); for a
 * copy edited by hand, the copy's whole text. Binary copies hold the
 * writer's bytes, which are the other version only where another device
 * wrote them.
 */
export async function useCopy(d: ResolveDeps, c: ConflictItem): Promise<void> {
  if (!c.original) throw new Error("找不到它对应的笔记");
  const original = c.original;
  if (c.binary) {
    if (await foreignCopy(d, c)) {
      const bytes = await d.io.readBinary(d.root, c.copy);
      await d.withPathLock(original, () => d.io.writeBinary(d.root, original, bytes));
    }
  } else {
    const text = copyContent(await d.io.read(d.root, c.copy), original);
    if ((await d.io.read(d.root, original)) !== text) await d.writeNote(original, text);
  }
  await copyToTrash(d, c);
}

/**
 * Takes the note as it stands: on the device whose own text went into a copy
 * another device wrote, this is the other device's version. The copy (with
 * this device's text) goes to the trash.
 */
export async function keepNote(d: ResolveDeps, c: ConflictItem): Promise<void> {
  if (!c.original) throw new Error("找不到它对应的笔记");
  await copyToTrash(d, c);
}
