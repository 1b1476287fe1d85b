// A vault back-end that tells the other tabs of this profile what it changed.
// Every write, removal and rename of a private-storage vault passes through
// the active vault's back-end, so wrapping it here reaches them all: saves,
// note and folder operations, a pull's applies, trash, history snapshots and
// the content index's cache. Changes made within one turn of the event loop
// go out as one message.

import { backendKind } from "./backend";
import { moveLog } from "./move-log";
import { postToTabs, type TabFileChange } from "./tab-channel";
import { isInternalPath, type FileMeta, type VaultIO } from "./vault-io";

type Stamp = { mtime: number; size: number } | null;

/** Gathers changes per vault root and posts each root's batch once the current turn ends. */
class Outbox {
  private pending = new Map<string, TabFileChange[]>();
  private armed = false;

  add(root: string, change: TabFileChange) {
    let list = this.pending.get(root);
    if (!list) this.pending.set(root, (list = []));
    list.push(change);
    if (this.armed) return;
    this.armed = true;
    setTimeout(() => this.flush(), 0);
  }

  flush() {
    this.armed = false;
    const batches = this.pending;
    this.pending = new Map();
    for (const [root, changes] of batches) postToTabs({ type: "vault-files", root, changes });
  }
}

const outbox = new Outbox();

/** Posts what a tab changed outside a back-end (kept for callers that write private storage directly). */
export function tellTabs(root: string, change: TabFileChange): void {
  outbox.add(root, change);
}

/**
 * Wraps a private-storage back-end. Optional operations stay optional: the
 * wrapper offers exactly what the wrapped one offers, plus `rename`, which
 * private storage lacks; it is posted as one rename so that other tabs
 * follow the file instead of seeing it vanish.
 */
export class TabPostingIO implements VaultIO {
  /** Set where the wrapped back-end tells the other tabs itself: then this wrapper tells nothing, so nothing is told twice. */
  private readonly quiet: boolean;
  readonly stampsOpenEachFile?: boolean;
  readonly applyWindow?: number;
  readonly othersWrite?: boolean;
  readonly readJson?: (root: string, path: string) => Promise<unknown>;
  readonly readJsonBatches?: VaultIO["readJsonBatches"];
  readonly writeParts?: (root: string, path: string, parts: AsyncIterable<string>) => Promise<void>;
  readonly writeStamped?: (root: string, path: string, text: string) => Promise<Stamp>;
  readonly writeBinaryStamped?: (root: string, path: string, bytes: Uint8Array) => Promise<Stamp>;
  readonly readHashed?: VaultIO["readHashed"];
  readonly readIfExists?: VaultIO["readIfExists"];
  readonly listStamps?: VaultIO["listStamps"];

  constructor(readonly inner: VaultIO) {
    this.quiet = (inner as { tellsTabs?: boolean }).tellsTabs === true;
    if (inner.stampsOpenEachFile !== undefined) this.stampsOpenEachFile = inner.stampsOpenEachFile;
    if (inner.applyWindow !== undefined) this.applyWindow = inner.applyWindow;
    if (inner.othersWrite !== undefined) this.othersWrite = inner.othersWrite;
    if (inner.readJson) this.readJson = inner.readJson.bind(inner);
    if (inner.readJsonBatches) this.readJsonBatches = inner.readJsonBatches.bind(inner);
    // A push reads and hashes in the storage's worker through this; without
    // it the page decoded, encoded and hashed every file itself.
    if (inner.readHashed) this.readHashed = inner.readHashed.bind(inner);
    if (inner.readIfExists) this.readIfExists = inner.readIfExists.bind(inner);
    if (inner.listStamps) this.listStamps = inner.listStamps.bind(inner);
    const writeParts = inner.writeParts?.bind(inner);
    if (writeParts)
      this.writeParts = async (root, path, parts) => {
        await writeParts(root, path, parts);
        this.post(root, { op: "write", path });
      };
    const writeStamped = inner.writeStamped?.bind(inner);
    if (writeStamped)
      this.writeStamped = async (root, path, text) => {
        const st = await writeStamped(root, path, text);
        this.post(root, { op: "write", path });
        return st;
      };
    const writeBinaryStamped = inner.writeBinaryStamped?.bind(inner);
    if (writeBinaryStamped)
      this.writeBinaryStamped = async (root, path, bytes) => {
        const st = await writeBinaryStamped(root, path, bytes);
        this.post(root, { op: "write", path });
        return st;
      };
  }

  private post(root: string, change: TabFileChange): void {
    if (!this.quiet) outbox.add(root, change);
  }

  list(root: string): Promise<string[]> {
    return this.inner.list(root);
  }
  listMeta(root: string): Promise<FileMeta[]> {
    return this.inner.listMeta(root);
  }
  read(root: string, path: string): Promise<string> {
    return this.inner.read(root, path);
  }
  readBinary(root: string, path: string): Promise<Uint8Array> {
    return this.inner.readBinary(root, path);
  }
  exists(root: string, path: string): Promise<boolean> {
    return this.inner.exists(root, path);
  }
  async write(root: string, path: string, text: string): Promise<void> {
    await this.inner.write(root, path, text);
    this.post(root, { op: "write", path });
  }
  async writeBinary(root: string, path: string, bytes: Uint8Array): Promise<void> {
    await this.inner.writeBinary(root, path, bytes);
    this.post(root, { op: "write", path });
  }
  async remove(root: string, path: string): Promise<void> {
    await this.inner.remove(root, path);
    this.post(root, { op: "remove", path });
  }
  /**
   * Moves a file, never over an existing one; a copy and a removal where the
   * back-end has no move of its own. A note that stays in the vault is
   * entered in the move log before this resolves, that is while the caller
   * still holds the path's lock: a save another tab makes right after finds
   * where the note went.
   */
  async rename(root: string, from: string, to: string): Promise<void> {
    if (this.inner.rename) {
      await this.inner.rename(root, from, to);
    } else {
      if (await this.inner.exists(root, to)) throw new Error(`「${to}」已存在`);
      await this.inner.writeBinary(root, to, await this.inner.readBinary(root, from));
      await this.inner.remove(root, from);
    }
    this.post(root, { op: "rename", path: from, to });
    if (!isInternalPath(from) && !isInternalPath(to)) {
      // The move is done: without the entry a late save elsewhere fails, or brings the old name back.
      await moveLog()
        .record(root, from, to)
        .catch((e) => console.warn("移动记录未能保存", e));
    }
  }
}

/**
 * Moves a file: one posted rename on a back-end that tells other tabs, so
 * they follow it; elsewhere the copy and removal every back-end can do.
 */
export async function moveFile(io: VaultIO, root: string, from: string, to: string): Promise<void> {
  if (io instanceof TabPostingIO) return io.rename(root, from, to);
  await io.writeBinary(root, to, await io.readBinary(root, from));
  await io.remove(root, from);
}

/** The back-end other tabs share: private storage is one per profile, so its changes are posted. */
export function sharedWithTabs(io: VaultIO, localPath: string | undefined, insideShell: boolean): VaultIO {
  return backendKind(localPath, insideShell) === "opfs" && !(io instanceof TabPostingIO) ? new TabPostingIO(io) : io;
}
