// The client half of sync for one vault: a run pushes local changes (blobs
// first, then the changes in batches, with a guard against mass deletion and
// one re-push per conflict), pulls the change log page by page and applies
// each change to the files (merging texts three ways, keeping conflict copies,
// moving deleted files to the trash), and repairs paths whose last change
// could not be applied by a periodic reconciliation over the whole log.

import { spanEnd, spanStart, spanned } from "./spans";
import { ApiError, newUuid, sameServer, sha256Hex, type ApiClient, type Change, type PushChange, type PushResult } from "./api";
import { conflictCopyName, conflictStamp, conflictText, isConflictCopy, mergeThreeWay } from "./merge";
import { freeTrashPath, isValidVaultPath } from "./trash";
import { markRecordChanged, recordChanges, type VaultState } from "./state";
import { isHiddenPath, isTextNotePath, utf8Length, type VaultIO } from "./vault-io";
import { PathLocks } from "./locks";
import { mapBounded, PathLanes, Turns } from "./bounded";
import { BATCH_BLOB_BYTES, BATCH_BLOBS, BATCH_WINDOW, BlobBatches } from "./blob-batch";
import { uploadBytes, uploadSize, type UploadBytes } from "./blob-frames";

export type SyncMode = "full" | "push" | "pull";

export interface SyncReport {
  pushed: number;
  pulled: number;
  merged: number;
  conflicts: string[];
  errors: string[];
  unlinked?: boolean;
  authExpired?: boolean;
  offline?: boolean;
  relocated?: { from: string; to: string };
  massDelete?: { missing: number; known: number; paths: string[] };
  /**
   * Set by a run that left the vault record as it found it (nothing pulled,
   * pushed or recorded, no cursor moved): there is nothing new to store.
   */
  recordUnchanged?: boolean;
  /**
   * Set by a run given `only`: the paths among them that still need a push
   * (a failure met them, or the run could not send them). Absent when the
   * push did not take place, so the caller keeps every path.
   */
  unsettled?: string[];
}

export const BATCH_SIZE = 200;
export const MAX_BINARY_BYTES = 52_428_800;
export const PAGE_SIZE = 500;
export const MAX_PULL_PAGES = 100;
export const MAX_RECONCILE_PAGES = 1000;
export const RECONCILE_INTERVAL_MS = 604_800_000;
export const RECONCILE_RETRY_MS = 300_000;
export const HISTORY_PROBE = 200;
/**
 * Blob transfers alone in flight at once (blobs too big for a batch, and
 * every blob with a server that has no batch routes), and how far those
 * downloads run ahead of the applies: a browser opens six connections to one
 * origin, and a request beyond them only waits in its queue.
 */
export const TRANSFER_WINDOW = 6;
/**
 * Notes read and hashed at once in a push, ahead of their uploads (which stay
 * within the transfer window): a read waits on storage and an upload on the
 * network, and neither should wait for the other. Attachments, which can be
 * large, are read within the transfer window. Batched uploads read a batch
 * ahead instead.
 */
export const READ_AHEAD = 24;
/**
 * Bytes of batchable attachments a push reads ahead of their stored batches
 * (by their listed sizes): enough for the batches in flight and the next
 * ones filling.
 */
export const ATTACHMENT_AHEAD_BYTES = 24 << 20;
/**
 * Applies of different paths in flight at once in a pull, unless the storage
 * asks for another number (the blobs fetched alone stay within the transfer
 * window).
 */
export const APPLY_WINDOW = 16;
/**
 * How far batched downloads run ahead of the applies, in changes and in
 * bytes downloaded but not yet applied: far enough for full batches, while a
 * blob too big for a batch is fetched only at its own apply.
 */
export const DOWNLOAD_AHEAD = 4 * BATCH_BLOBS;
export const DOWNLOAD_AHEAD_BYTES = 16 << 20;

export interface SyncProgress {
  phase: "upload" | "download";
  done: number;
  total: number;
}

export function emptyReport(extra: Partial<SyncReport> = {}): SyncReport {
  return { pushed: 0, pulled: 0, merged: 0, conflicts: [], errors: [], ...extra };
}

/** A path of the interface's own folders: never pushed, deleted or counted. */
export function isExcludedPath(path: string): boolean {
  return path.startsWith(".larko/") || path.startsWith(".trash/");
}

/** Whether the guard withholds the deletes. */
export function massDeleteWithheld(missing: number, known: number): boolean {
  if (missing <= 0 || known <= 0) return false;
  return (missing >= 10 && missing / known >= 0.3) || (missing === known && known >= 3);
}

export function isRetryable(e: unknown): boolean {
  if (!(e instanceof ApiError)) return false;
  return e.code === "network_error" || e.code === "refresh_invalid" || e.status === 401 || e.status === 429 || e.status >= 500;
}

function message(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** Marks the report's flags for an error; 403 only for whole batches and pages. */
export function classify(report: SyncReport, e: unknown, whole = false) {
  if (!(e instanceof ApiError)) return;
  if (whole && e.status === 403) report.unlinked = true;
  if (e.code === "refresh_invalid" || e.status === 401) report.authExpired = true;
  if (e.code === "network_error") report.offline = true;
}

export function reconcileIsDue(v: VaultState, now: number): boolean {
  if (v.reconciledAt === undefined) return true;
  if (v.reconcileDue) return now - v.reconciledAt >= RECONCILE_RETRY_MS;
  return now - v.reconciledAt >= RECONCILE_INTERVAL_MS;
}

/** Path → every blob hash the server's log ever gave that path. */
export type ServerHashes = Map<string, Set<string>>;

function addHash(h: ServerHashes, c: Change) {
  if (c.op !== "upsert" || !c.blob_hash) return;
  let s = h.get(c.path);
  if (!s) h.set(c.path, (s = new Set()));
  s.add(c.blob_hash);
}

export async function knownOnServer(
  client: Pick<ApiClient, "history">,
  vault: VaultState,
  path: string,
  hash: string,
  hashes?: ServerHashes | null,
): Promise<boolean> {
  if (hashes) return hashes.get(path)?.has(hash) ?? false;
  try {
    const r = await client.history(vault.id, path, HISTORY_PROBE);
    return (r.versions ?? []).some((v) => v.blob_hash === hash);
  } catch (e) {
    if (isRetryable(e)) throw e;
    return false;
  }
}

export interface EngineHooks {
  /** Keeps the note's current text in the local history before it is replaced. */
  snapshot?: (io: VaultIO, root: string, path: string) => Promise<void>;
  /** The per-path lock shared with the save pipeline. */
  locks?: PathLocks;
  now?: () => number;
  /** Called after an applied change replaced a note's text (for the save pipeline's merge). */
  onApplied?: (root: string, path: string, before: string, after: string) => void;
  /**
   * Called after a pull wrote a note's whole text (a new or changed note, a
   * merge, a conflict copy): the search index takes it without reading the
   * file back.
   */
  onNoteWritten?: (root: string, path: string, text: string) => void;
  /**
   * Called after a pull wrote a file (a note or an attachment), with the
   * written file's stamp where the back-end tells it (else null): the file
   * list takes the file as it lands instead of listing the vault again.
   */
  onFileWritten?: (root: string, path: string, size: number, stamp: { mtime: number; size: number } | null) => void;
  /**
   * Called after a push read a note's text at the listed stamp: the search
   * index, while it is still reading the vault itself (a first start beside
   * a first sync), takes it instead of reading the file again.
   */
  onNoteRead?: (root: string, path: string, text: string, stamp: { mtime: number; size: number }) => void;
  /** Called as a long transfer advances (blob uploads of a push, downloads of a catch-up). */
  onProgress?: (p: SyncProgress) => void;
  /** Blob transfers at once (benchmarks compare 1 with the default). */
  transferWindow?: number;
  /** Bytes of attachments read ahead of their batches (benchmarks compare 0 with the default). */
  attachmentAheadBytes?: number;
  /** Applies of different paths at once in a pull (tests shrink it). */
  applyWindow?: number;
  /** Persists the vault record in the middle of a run (a first sync marks the vault before its first upload). */
  checkpoint?: () => void | Promise<void>;
  /**
   * Kept between the runs of one vault folder: the stamp each file had when a
   * full scan last read it equal to its record. A later full scan skips the
   * files whose stamp and record are still those, rather than reading the
   * whole vault again.
   */
  scanMemo?: Map<string, ScanMemo>;
}

/** A file's stamp when a scan read it equal to `record` (its base text, or an attachment's hash). */
export interface ScanMemo {
  mtime: number;
  size: number;
  record: string;
}

/**
 * A stamp this young may still be shared by a write to come (timestamps are
 * coarse), so a scan that meets it reads the file again next time.
 */
export const SCAN_MEMO_SETTLE_MS = 2000;

export interface RunOptions {
  allowMassDelete?: boolean;
  /**
   * Push only these paths (the ones this app wrote) instead of scanning the
   * whole vault: each is sent, or deleted when it is gone, by the same rules
   * as in a full scan. Ignored by a first sync and a relocated vault, which
   * scan everything.
   */
  only?: readonly string[];
}

interface Ctx {
  client: ApiClient;
  v: VaultState;
  io: VaultIO;
  deviceId: string;
  root: string;
  report: SyncReport;
  hooks: EngineHooks;
  locks: PathLocks;
  now: () => number;
  /** Paths whose single push the current conflict handling already made. */
  pushedAlone: Set<string>;
  /** The run began with a record that knew no path (or was relocated): a first sync. */
  firstSync: boolean;
  /** Paths a push of this run failed on (read, upload, size, rejection, conflict). */
  failedPaths: Set<string>;
  /** The run's blob transfers, gathered into batches. */
  blobs: BlobBatches;
}

function makeCtx(client: ApiClient, v: VaultState, io: VaultIO, deviceId: string, root: string, report: SyncReport, hooks: EngineHooks, firstSync = false): Ctx {
  const blobs = new BlobBatches(client, hooks.transferWindow ?? TRANSFER_WINDOW);
  return { client, v, io, deviceId, root, report, hooks, locks: hooks.locks ?? new PathLocks(), now: hooks.now ?? Date.now, pushedAlone: new Set(), firstSync, failedPaths: new Set(), blobs };
}

// ---------------------------------------------------------------------------
// Vault record helpers

function tombstones(v: VaultState): Record<string, number> {
  return (v.tombstones ??= {});
}
function assets(v: VaultState): Record<string, string> {
  return (v.assets ??= {});
}
function knownVersion(v: VaultState, path: string): number | undefined {
  return Object.prototype.hasOwnProperty.call(v.versions, path) ? v.versions[path] : undefined;
}
// Every change of the record below is marked (markRecordChanged): a run that
// marked none stores nothing at its end.
function setCursor(v: VaultState, cursor: number) {
  if (cursor === v.cursor) return;
  v.cursor = cursor;
  markRecordChanged(v);
}
function recordText(v: VaultState, path: string, version: number, text: string) {
  markRecordChanged(v);
  v.versions[path] = version;
  v.bases[path] = text;
  delete tombstones(v)[path];
}
function recordBinary(v: VaultState, path: string, version: number, hash: string) {
  markRecordChanged(v);
  v.versions[path] = version;
  assets(v)[path] = hash;
  delete tombstones(v)[path];
}
function recordDelete(v: VaultState, path: string, version: number) {
  markRecordChanged(v);
  v.versions[path] = version;
  tombstones(v)[path] = version;
  delete v.bases[path];
  delete assets(v)[path];
}
function forget(v: VaultState, path: string) {
  markRecordChanged(v);
  delete v.versions[path];
  delete v.bases[path];
  delete assets(v)[path];
  delete tombstones(v)[path];
}

const enc = new TextEncoder();
const dec = new TextDecoder("utf-8");

async function readIfExists(io: VaultIO, root: string, path: string, text: true): Promise<string | null>;
async function readIfExists(io: VaultIO, root: string, path: string, text: false): Promise<Uint8Array | null>;
async function readIfExists(io: VaultIO, root: string, path: string, text: boolean): Promise<string | Uint8Array | null> {
  if (io.readIfExists) return io.readIfExists(root, path, text);
  if (!(await io.exists(root, path))) return null;
  return text ? io.read(root, path) : io.readBinary(root, path);
}

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

/** A conflict-copy path that is not taken yet (two conflicts in one second keep both copies). */
async function freeConflictPath(io: VaultIO, root: string, path: string, isText: boolean): Promise<{ copy: string; stamp: string }> {
  const stamp = conflictStamp();
  let p = conflictCopyName(path, stamp, isText);
  for (let k = 1; k < 1000 && (await io.exists(root, p)); k++) p = conflictCopyName(path, stamp + "-" + k, isText);
  return { copy: p, stamp };
}

/**
 * Moves a file removed by a pulled delete into the trash. When the trash copy
 * cannot be written the file stays where it is and the apply fails, so that
 * no local text disappears without a copy; reconciliation tries again.
 */
async function toTrash(ctx: Ctx, path: string, content: string | Uint8Array) {
  try {
    const target = await freeTrashPath(ctx.io, ctx.root, path);
    if (typeof content === "string") await ctx.io.write(ctx.root, target, content);
    else await ctx.io.writeBinary(ctx.root, target, content);
  } catch (e) {
    throw new Error("放入回收站失败，文件保留：" + message(e));
  }
  await ctx.io.remove(ctx.root, path);
}

// ---------------------------------------------------------------------------
// Single pushes (conflict re-pushes and pushes made while applying)

type Single = { path: string; text: string } | { path: string; bytes: Uint8Array };

function onAccepted(ctx: Ctx, ch: PushChange, res: PushResult, sent: { text?: string; hash?: string }) {
  ctx.report.pushed++;
  const v = ctx.v;
  if (ch.op === "delete") recordDelete(v, ch.path, res.version);
  else if (sent.text !== undefined) recordText(v, ch.path, res.version, sent.text);
  else recordBinary(v, ch.path, res.version, sent.hash ?? ch.blob_hash ?? "");
}

/** Uploads and pushes one file alone; a failure of the request is raised. */
async function pushAlone(ctx: Ctx, item: Single, baseVersion: number): Promise<void> {
  const isText = "text" in item;
  const bytes = isText ? enc.encode(item.text) : item.bytes;
  const hash = await ctx.client.putBlob(bytes);
  const ch: PushChange = { client_change_id: newUuid(), path: item.path, op: "upsert", blob_hash: hash, base_version: baseVersion };
  const r = await ctx.client.push(ctx.v.id, [ch]);
  const res = (r.results ?? []).find((x) => x.client_change_id === ch.client_change_id);
  ctx.pushedAlone.add(item.path);
  if (res?.status !== "accepted") ctx.failedPaths.add(item.path);
  if (!res) {
    ctx.report.errors.push("? 被服务端拒绝：未说明原因");
  } else if (res.status === "accepted") {
    onAccepted(ctx, ch, res, isText ? { text: item.text } : { hash });
  } else if (res.status === "conflict") {
    ctx.report.errors.push(item.path + (isText ? " 合并回推遇到新冲突，将在下轮同步重试" : " 回推遇到新冲突，将在下轮同步重试"));
  } else {
    ctx.report.errors.push(item.path + " 被服务端拒绝：" + (res.reason || "未说明原因"));
  }
}

// ---------------------------------------------------------------------------
// Applying one pulled change

export class InvalidPathError extends Error {
  constructor(path: string) {
    super("路径无效，不写入本地：" + JSON.stringify(path));
    this.name = "InvalidPathError";
  }
}

/**
 * Applies one change to the vault; raises on failure. The file work and the
 * record update happen under the path's lock; a push the change calls for is
 * made after the lock is released, so saves never wait for the network.
 */
export async function applyChange(
  client: ApiClient,
  v: VaultState,
  io: VaultIO,
  root: string,
  change: Change,
  report: SyncReport,
  hashes?: ServerHashes | null,
  hooks: EngineHooks = {},
): Promise<void> {
  return applyIn(makeCtx(client, v, io, "", root, report, hooks), change, hashes ?? null);
}

function applyWindow(ctx: Ctx): number {
  return ctx.hooks.applyWindow ?? ctx.io.applyWindow ?? APPLY_WINDOW;
}

function wantsBlob(v: VaultState, c: Change): boolean {
  const known = knownVersion(v, c.path);
  return c.op === "upsert" && !isExcludedPath(c.path) && (known === undefined || c.version > known);
}

/**
 * Downloads the blobs of the changes ahead of their applies, so the applies
 * keep their order and memory stays bounded: batched downloads run up to
 * DOWNLOAD_AHEAD changes and about DOWNLOAD_AHEAD_BYTES ahead, blob-by-blob
 * ones (an older server) the transfer window. Changes must be taken in order.
 */
class BlobPrefetch {
  private ahead = new Map<number, Promise<Uint8Array | null>>();
  /** Sizes of the blobs downloaded and not yet taken. */
  private sizes = new Map<number, number>();
  private held = 0;
  private next = 0;
  /** Blobs downloaded so far and their bytes: the average sets how many may run ahead. */
  private seen = 0;
  private seenBytes = 0;
  constructor(
    private readonly ctx: Ctx,
    private readonly list: readonly Change[],
  ) {}

  take(i: number): Promise<Uint8Array | null> | undefined {
    // Keys go in ascending, so the ones passed are at the front.
    for (const k of this.ahead.keys()) {
      if (k >= i) break;
      this.drop(k);
    }
    const batched = this.ctx.client.batchBlobs;
    let limit = i + (this.ctx.hooks.transferWindow ?? TRANSFER_WINDOW);
    if (batched) {
      // As many changes ahead as the bytes allow, by the sizes seen so far.
      const avg = this.seen > 0 ? this.seenBytes / this.seen : 8192;
      const room = Math.floor((DOWNLOAD_AHEAD_BYTES - this.held) / Math.max(avg, 1024));
      limit = i + Math.max(1, Math.min(DOWNLOAD_AHEAD, room));
    }
    this.next = Math.max(this.next, i);
    // Batched downloads are topped up once half of what runs ahead is taken:
    // one change at a time would make batches of one whenever the applies
    // are the slower side.
    const low = !batched || this.next - i <= (limit - i) / 2;
    for (; low && this.next < this.list.length && this.next < limit; this.next++) {
      const c = this.list[this.next];
      if (!isValidVaultPath(c.path) || !wantsBlob(this.ctx.v, c)) continue;
      const k = this.next;
      const p = this.ctx.blobs.get(c.blob_hash);
      p.then(
        (b) => {
          if (!b) return;
          this.seen++;
          this.seenBytes += b.byteLength;
          if (this.ahead.get(k) === p) {
            this.sizes.set(k, b.byteLength);
            this.held += b.byteLength;
          }
        },
        // Raised at the change's own apply; a run that stops earlier drops it.
        () => undefined,
      );
      this.ahead.set(k, p);
    }
    const p = this.ahead.get(i);
    this.drop(i);
    return p;
  }

  private drop(k: number) {
    this.ahead.delete(k);
    const n = this.sizes.get(k);
    if (n !== undefined) {
      this.held -= n;
      this.sizes.delete(k);
    }
  }
}

async function applyIn(ctx: Ctx, c: Change, hashes: ServerHashes | null, pre?: Promise<Uint8Array | null>): Promise<void> {
  if (!isValidVaultPath(c.path)) throw new InvalidPathError(c.path);
  // The content is downloaded before the lock is taken, so a save never
  // waits for it; a blob too big for a batch is fetched alone here.
  const blob = wantsBlob(ctx.v, c) ? ((pre ? await pre : null) ?? (await ctx.blobs.alone(c.blob_hash))) : null;
  const t0 = spanStart();
  const follow = await ctx.locks.apply(ctx.root, c.path, () => applyLocked(ctx, c, hashes, blob));
  spanEnd("apply", t0);
  if (follow) await pushAlone(ctx, follow.item, follow.base);
}

type FollowUp = { item: Single; base: number } | null;

async function applyLocked(ctx: Ctx, c: Change, hashes: ServerHashes | null, blob: Uint8Array | null): Promise<FollowUp> {
  const v = ctx.v;
  const known = knownVersion(v, c.path);
  if (known !== undefined && c.version <= known) return null;
  if (isExcludedPath(c.path)) {
    markRecordChanged(v);
    v.versions[c.path] = c.version;
    return null;
  }
  if (c.op === "upsert" && blob === null) return null;
  if (isTextNotePath(c.path)) return c.op === "delete" ? applyTextDelete(ctx, c, hashes) : applyTextUpsert(ctx, c, blob!);
  return c.op === "delete" ? applyBinaryDelete(ctx, c, hashes) : applyBinaryUpsert(ctx, c, blob!);
}

async function applyTextDelete(ctx: Ctx, c: Change, hashes: ServerHashes | null): Promise<FollowUp> {
  const { v, io, root } = ctx;
  const V = c.version;
  noteCopyWriter(ctx, c);
  const local = await readIfExists(io, root, c.path, true);
  if (local !== null) {
    if (knownVersion(v, c.path) === undefined) {
      const hash = await sha256Hex(enc.encode(local));
      if (await knownOnServer(ctx.client, v, c.path, hash, hashes)) await toTrash(ctx, c.path, local);
      markRecordChanged(v);
      v.versions[c.path] = V;
      tombstones(v)[c.path] = V;
      return null;
    }
    const base = Object.prototype.hasOwnProperty.call(v.bases, c.path) ? v.bases[c.path] : null;
    if (base === null || local === base) {
      await toTrash(ctx, c.path, local);
    } else {
      // The local edit outlives the other device's delete.
      return { item: { path: c.path, text: local }, base: V };
    }
  }
  recordDelete(v, c.path, V);
  return null;
}

/**
 * Remembers which device wrote a conflict copy that reached this device from
 * the log: on the other device the copy's "ours" block is that device's text
 * and its "theirs" block this one's, so resolving it must know.
 */
const BINARY_COPY_NAME = /\.conflict-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}(?:-\d+)?(?:\.[^./]*)?$/;
function noteCopyWriter(ctx: Ctx, c: Change) {
  if (!isConflictCopy(c.path) && !BINARY_COPY_NAME.test(c.path.slice(c.path.lastIndexOf("/") + 1))) return;
  const writers = ctx.v.copyWriters;
  if (c.op === "upsert" && c.device_id && c.device_id !== ctx.deviceId) {
    (ctx.v.copyWriters ??= {})[c.path] = c.device_id;
    markRecordChanged(ctx.v);
  } else if (writers && c.op === "delete" && Object.prototype.hasOwnProperty.call(writers, c.path)) {
    delete writers[c.path];
    markRecordChanged(ctx.v);
  }
}

/**
 * Writes a note's text for a pulled change and says so. When the text is the
 * base the pull records (`asBase`) and the back-end tells the written file's
 * stamp, the scan memo takes it: the next full scan does not read back what
 * this pull wrote.
 */
async function writeNoteText(ctx: Ctx, path: string, text: string, asBase = false): Promise<void> {
  const memo = ctx.hooks.scanMemo;
  let st: { mtime: number; size: number } | null = null;
  if (asBase && memo && ctx.io.writeStamped) {
    memo.delete(path);
    st = await ctx.io.writeStamped(ctx.root, path, text);
    if (st && st.mtime > 0) memo.set(path, { mtime: st.mtime, size: st.size, record: text });
  } else await ctx.io.write(ctx.root, path, text);
  ctx.hooks.onNoteWritten?.(ctx.root, path, text);
  if (ctx.hooks.onFileWritten) ctx.hooks.onFileWritten(ctx.root, path, st && st.mtime > 0 ? st.size : utf8Length(text), st && st.mtime > 0 ? st : null);
}

/** Writes an attachment's bytes for a pulled change; the scan memo takes the stamp, as for notes. */
async function writeAttachment(ctx: Ctx, path: string, bytes: Uint8Array, hash: string): Promise<void> {
  const memo = ctx.hooks.scanMemo;
  let st: { mtime: number; size: number } | null = null;
  if (memo && ctx.io.writeBinaryStamped) {
    memo.delete(path);
    st = await ctx.io.writeBinaryStamped(ctx.root, path, bytes);
    if (st && st.mtime > 0) memo.set(path, { mtime: st.mtime, size: st.size, record: hash });
  } else await ctx.io.writeBinary(ctx.root, path, bytes);
  ctx.hooks.onFileWritten?.(ctx.root, path, bytes.byteLength, st && st.mtime > 0 ? st : null);
}

async function applyTextUpsert(ctx: Ctx, c: Change, blob: Uint8Array): Promise<FollowUp> {
  const { v, io, root, report } = ctx;
  const V = c.version;
  const T = dec.decode(blob);
  noteCopyWriter(ctx, c);
  const local = await readIfExists(io, root, c.path, true);
  const hasBase = Object.prototype.hasOwnProperty.call(v.bases, c.path);
  if (local === null) {
    await writeNoteText(ctx, c.path, T, true);
    recordText(v, c.path, V, T);
    report.pulled++;
    // Deleted here since the last sync: the other device's edit wins and is stored once more.
    return hasBase ? { item: { path: c.path, text: T }, base: V } : null;
  }
  if (local === T) {
    recordText(v, c.path, V, T);
    return null;
  }
  const base = hasBase ? v.bases[c.path] : "";
  if (local === base) {
    await writeNoteText(ctx, c.path, T, true);
    recordText(v, c.path, V, T);
    report.pulled++;
    ctx.hooks.onApplied?.(root, c.path, local, T);
    return null;
  }
  const m = mergeThreeWay(base, local, T);
  if (m.merged !== null) {
    await ctx.hooks.snapshot?.(io, root, c.path).catch(() => undefined);
    await writeNoteText(ctx, c.path, m.merged);
    // The server holds T until the merged text is accepted: recording T as
    // the base keeps the merge pending for the next push if this one fails.
    recordText(v, c.path, V, T);
    report.pulled++;
    report.merged++;
    ctx.hooks.onApplied?.(root, c.path, local, m.merged);
    return { item: { path: c.path, text: m.merged }, base: V };
  }
  const { copy, stamp } = await freeConflictPath(io, root, c.path, true);
  await writeNoteText(ctx, copy, conflictText(c.path, m, stamp));
  recordText(v, c.path, V, T);
  report.conflicts.push(copy);
  return null;
}

async function applyBinaryDelete(ctx: Ctx, c: Change, hashes: ServerHashes | null): Promise<FollowUp> {
  const { v, io, root } = ctx;
  const V = c.version;
  noteCopyWriter(ctx, c);
  const A = assets(v)[c.path];
  const local = await readIfExists(io, root, c.path, false);
  if (local !== null) {
    const hash = await sha256Hex(local);
    if (A === undefined) {
      if (await knownOnServer(ctx.client, v, c.path, hash, hashes)) await toTrash(ctx, c.path, local);
      markRecordChanged(v);
      v.versions[c.path] = V;
      tombstones(v)[c.path] = V;
      return null;
    }
    if (hash !== A) return { item: { path: c.path, bytes: local }, base: V };
    await toTrash(ctx, c.path, local);
  }
  recordDelete(v, c.path, V);
  return null;
}

async function applyBinaryUpsert(ctx: Ctx, c: Change, B: Uint8Array): Promise<FollowUp> {
  const { v, io, root, report } = ctx;
  const V = c.version;
  noteCopyWriter(ctx, c);
  const local = await readIfExists(io, root, c.path, false);
  if (local === null) {
    await writeAttachment(ctx, c.path, B, c.blob_hash);
    recordBinary(v, c.path, V, c.blob_hash);
    report.pulled++;
    return null;
  }
  if (sameBytes(local, B)) {
    recordBinary(v, c.path, V, c.blob_hash);
    return null;
  }
  const A = assets(v)[c.path];
  if (A !== undefined && (await sha256Hex(local)) === A) {
    await writeAttachment(ctx, c.path, B, c.blob_hash);
    recordBinary(v, c.path, V, c.blob_hash);
    report.pulled++;
    return null;
  }
  const { copy } = await freeConflictPath(io, root, c.path, false);
  await io.writeBinary(root, copy, local);
  await io.writeBinary(root, c.path, B);
  recordBinary(v, c.path, V, c.blob_hash);
  report.pulled++;
  report.conflicts.push(copy);
  return null;
}

// ---------------------------------------------------------------------------
// Start checks

function hostText(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

function startChecks(ctx: Ctx): boolean {
  const { v, root, report } = ctx;
  if (root === "") {
    report.errors.push("该 vault 未绑定本地文件夹");
    return false;
  }
  if (v.id < 0) {
    report.unlinked = true;
    // A vault kept from another server's account is never linked on its
    // own (that would copy one account's notes into another): say so, or
    // the run would promise a link that never comes.
    const rf = v.releasedFrom;
    const baseUrl = (ctx.client as { baseUrl?: unknown }).baseUrl;
    if (rf && typeof baseUrl === "string" && !sameServer(rf.serverUrl, baseUrl)) {
      report.errors.push(
        "「" + v.name + "」是另一台服务器（" + hostText(rf.serverUrl) + "）上的笔记库留在这台设备上的副本，不会自动接入现在登录的服务器；登录回原来的服务器就能接着同步",
      );
    } else {
      report.errors.push("「" + v.name + "」还是本地笔记库，正在接入云端…");
    }
    return false;
  }
  if (v.syncedAt === undefined || v.syncedAt === root) {
    if (v.syncedAt !== root) markRecordChanged(v);
    v.syncedAt = root;
  } else {
    markRecordChanged(v);
    report.relocated = { from: v.syncedAt, to: root };
    v.cursor = 0;
    v.versions = {};
    v.bases = {};
    v.assets = {};
    v.tombstones = {};
    v.syncedAt = root;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Push

interface Outgoing {
  change: PushChange;
  text?: string;
  hash?: string;
}

function mb(bytes: number): string {
  return (bytes / 1_048_576).toFixed(1);
}

/** The file is no longer there (a failed existence check counts as there). */
async function vanished(io: VaultIO, root: string, path: string): Promise<boolean> {
  try {
    return !(await io.exists(root, path));
  } catch {
    return false;
  }
}

/**
 * Sends one batch and handles its results; false when the request failed
 * (the error is in the report and no further batch may go).
 */
async function sendBatch(ctx: Ctx, batch: Outgoing[]): Promise<boolean> {
  const { client, v, report } = ctx;
  let results: PushResult[];
  try {
    results = (await client.push(v.id, batch.map((b) => b.change))).results ?? [];
  } catch (e) {
    classify(report, e, true);
    report.errors.push("推送失败：" + message(e));
    return false;
  }
  const byId = new Map(batch.map((b) => [b.change.client_change_id, b]));
  for (const res of results) {
    const item = byId.get(res.client_change_id);
    if (res.status === "accepted" && item) {
      onAccepted(ctx, item.change, res, { text: item.text, hash: item.hash });
    } else if (res.status === "conflict" && item) {
      try {
        await handleConflict(ctx, item.change.path, res);
      } catch (e) {
        ctx.failedPaths.add(item.change.path);
        classify(report, e);
        report.errors.push(item.change.path + " 冲突处理失败：" + message(e));
      }
    } else {
      if (item) ctx.failedPaths.add(item.change.path);
      report.errors.push((item?.change.path ?? "?") + " 被服务端拒绝：" + (res.reason || "未说明原因"));
    }
  }
  return true;
}

/** A read of the push under way: the bytes it holds ahead of its upload. */
interface ReadSlot {
  held: number;
  /** Started before its size was known: its read's size is counted once read. */
  unsized: boolean;
}

/**
 * Per scan memo, where a full scan over a listing the storage keeps (the same
 * map while the folder is unchanged) found every file unchanged and none
 * gone: that listing, the record with its count of changes, and the memo's
 * size. A scan that finds all of them as they were would find the same
 * again, so it takes that outcome without looking at each file.
 */
interface QuietScan {
  stamps: ReadonlyMap<string, unknown>;
  v: VaultState;
  changes: number;
  memoSize: number;
  unchanged: number;
}
const quietScans = new WeakMap<Map<string, ScanMemo>, QuietScan>();

async function pushHalf(ctx: Ctx, opts: RunOptions): Promise<void> {
  const { client, v, io, root, report } = ctx;
  // A targeted push looks at the named paths only. Hidden paths are skipped
  // as the listing of a full scan skips them.
  const only = opts.only ? [...new Set(opts.only)].filter((p) => !isExcludedPath(p) && !isHiddenPath(p)) : null;
  /** The listed paths, unless the listing is `stamps` itself (whose excluded paths are passed over where it is read). */
  let listed: string[] | null;
  // A full scan with a memo lists stamps too: files unchanged since a former
  // scan read them are not read again. A targeted push reads what it names.
  const memo = only ? null : (ctx.hooks.scanMemo ?? null);
  let stamps: ReadonlyMap<string, { readonly mtime: number; readonly size: number }> | null = null;
  // With nothing remembered (a first sync, say), the listing's stamps would
  // spare no read: the scan starts from the paths alone, as soon as they are
  // listed, and each file is remembered at the stamp its read gave. The
  // sizes that bound the reads of attachments ahead are listed meanwhile.
  let stampsFromReads = false;
  let readStamps: Map<string, { mtime: number; size: number }> | null = null;
  /** What the last scan found stands (see `QuietScan`). */
  let quiet: QuietScan | null = null;
  let listedSizes: Map<string, number> | null = null;
  let sizesAsked: Promise<void> | null = null;
  if (only) {
    listed = [];
    for (const p of only) if (await io.exists(root, p)) listed.push(p);
  } else if (memo && memo.size === 0 && io.readHashed) {
    listed = (await io.list(root)).filter((p) => !isExcludedPath(p));
    stamps = readStamps = new Map();
    stampsFromReads = true;
  } else if (memo && io.listStamps) {
    // The storage's own map: an idle run of a large vault builds no list,
    // map or set of its 10,000 paths.
    stamps = await io.listStamps(root);
    listed = null;
    const q = quietScans.get(memo);
    if (q && q.stamps === stamps && q.v === v && q.changes === recordChanges(v) && q.memoSize === memo.size && io.othersWrite !== true) quiet = q;
    else for (const p of memo.keys()) if (!stamps.has(p)) memo.delete(p);
  } else if (memo) {
    const metas = (await io.listMeta(root)).filter((m) => !isExcludedPath(m.path));
    listed = metas.map((m) => m.path);
    stamps = new Map(metas.map((m) => [m.path, m]));
    for (const p of memo.keys()) if (!stamps.has(p)) memo.delete(p);
  } else {
    listed = (await io.list(root)).filter((p) => !isExcludedPath(p));
  }
  const present: { has(path: string): boolean } = listed ? new Set(listed) : stamps!;
  /** The file's record as the memo holds it: its base text, or an attachment's hash. */
  const recordOf = (path: string, isText: boolean): string | undefined => {
    const kv = knownVersion(v, path);
    if (kv === undefined || tombstones(v)[path] === kv) return undefined;
    return isText ? (Object.prototype.hasOwnProperty.call(v.bases, path) ? v.bases[path] : undefined) : assets(v)[path];
  };
  // Read once: the run's storage may sit behind a proxy, and an idle run
  // asks this for each of 10,000 files.
  const othersWrite = io.othersWrite === true;
  const unchangedSinceScan = (path: string, isText: boolean, st = stamps?.get(path)): boolean => {
    const m = memo?.get(path);
    if (!st || !m || m.mtime !== st.mtime || m.size !== st.size || m.record !== recordOf(path, isText)) return false;
    // Another program's write in the same tick would have left a young
    // stamp as it was: this scan trusts it, the next one reads the file.
    if (othersWrite && ctx.now() - st.mtime < SCAN_MEMO_SETTLE_MS) memo!.delete(path);
    return true;
  };
  const remember = (path: string, isText: boolean) => {
    const st = stamps?.get(path);
    const record = recordOf(path, isText);
    if (!memo || !st || record === undefined || st.mtime <= 0 || ctx.now() - st.mtime < SCAN_MEMO_SETTLE_MS) return;
    memo.set(path, { mtime: st.mtime, size: st.size, record });
  };
  const targets = only ? new Set(only) : null;

  // Deletes need only the listing and the record; they go after the upserts.
  const deletes: Outgoing[] = [];
  const ts = tombstones(v);
  // The listing never shows hidden paths: their absence says nothing.
  const counts = (path: string, ver: number) => ts[path] !== ver && !isExcludedPath(path) && !isHiddenPath(path);
  if (!quiet)
    for (const path in v.versions) {
      if (present.has(path) || !Object.prototype.hasOwnProperty.call(v.versions, path)) continue;
      const ver = v.versions[path];
      if (counts(path, ver) && (!targets || targets.has(path))) deletes.push({ change: { client_change_id: newUuid(), path, op: "delete", base_version: ver } });
    }
  // The paths the record knows, against which a mass deletion is judged: counted only when something is gone.
  let known = 0;
  if (deletes.length > 0) for (const path in v.versions) if (Object.prototype.hasOwnProperty.call(v.versions, path) && counts(path, v.versions[path])) known++;
  if (!opts.allowMassDelete && massDeleteWithheld(deletes.length, known)) {
    report.massDelete = {
      missing: deletes.length,
      known,
      paths: deletes.map((d) => d.change.path).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)),
    };
    for (const d of deletes) ctx.failedPaths.add(d.change.path);
    deletes.length = 0;
  }

  // An earlier first sync may have uploaded blobs whose changes never got
  // through: for a path the record does not know the server is asked before
  // the content is sent again. A truly fresh first sync asks nothing, and
  // marks the vault (persisted at once) before its first upload.
  const ask = v.uploadsStarted === true;
  let marking: Promise<void> | null = null;
  const markStarted = (): Promise<void> => {
    if (marking) return marking;
    if (ask || !ctx.firstSync) return (marking = Promise.resolve());
    v.uploadsStarted = true;
    markRecordChanged(v);
    // A checkpoint that fails costs only the questions of a later resume.
    return (marking = (async () => ctx.hooks.checkpoint?.())().catch(() => undefined));
  };

  // One transfer per content even when several files share it.
  const transfers = new Map<string, Promise<void>>();
  const questions = new Turns(Math.max(1, ctx.hooks.transferWindow ?? TRANSFER_WINDOW));
  let uploadFailed = false;
  let transferred = false;
  const upload = async (path: string, bytes: UploadBytes, hash: string, unknown: boolean, failText: string): Promise<boolean> => {
    let t = transfers.get(hash);
    if (!t) {
      transferred = true;
      t = (async () => {
        await markStarted();
        if (ask && unknown && (await questions.run(() => client.hasBlob(hash)))) return;
        await ctx.blobs.put(hash, bytes);
      })();
      transfers.set(hash, t);
    }
    try {
      await t;
      return true;
    } catch (e) {
      uploadFailed = true;
      ctx.failedPaths.add(path);
      if (e instanceof ApiError && e.code === "network_error") report.offline = true;
      report.errors.push(path + failText + message(e));
      return false;
    }
  };

  // Called for files the scan must read: those unchanged since a former
  // scan are passed over before (see `order`).
  const prepare = async (path: string, slot?: ReadSlot): Promise<Outgoing | null> => {
    const isText = isTextNotePath(path);
    let text: string | undefined;
    let bytes: UploadBytes;
    // Taken by the storage where the bytes are, when it can.
    let hashed: string | null = null;
    // Benches and tests count the files a scan had to read.
    const tRead = spanStart();
    try {
      if (io.readHashed) {
        const r = await io.readHashed(root, path, isText);
        if (isText && typeof r.text !== "string") throw new Error("读取结果缺少文本");
        text = r.text;
        bytes = r.bytes;
        hashed = r.hash;
        if (readStamps && r.stamp) readStamps.set(path, r.stamp);
        if (slot?.unsized) {
          const n = uploadSize(r.bytes);
          slot.held += n;
          bytesAhead += n;
        }
      } else {
        if (isText) text = await io.read(root, path);
        bytes = isText ? enc.encode(text!) : await io.readBinary(root, path);
      }
      spanEnd("scan.read", tRead);
    } catch (e) {
      // Renamed or deleted since the listing: the next run sends that change.
      if (await vanished(io, root, path)) {
        // A targeted run must not settle a path whose removal it did not send.
        if (targets) ctx.failedPaths.add(path);
        return null;
      }
      ctx.failedPaths.add(path);
      report.errors.push(path + " 读取失败：" + message(e));
      return null;
    }
    const kv = knownVersion(v, path);
    if (isText) {
      const st = stamps?.get(path);
      if (st && text !== undefined) ctx.hooks.onNoteRead?.(root, path, text, st);
      // A file back at a path deleted at its known version is new content, even when empty.
      const tombstoned = kv !== undefined && tombstones(v)[path] === kv;
      if (kv !== undefined && !tombstoned && text === (v.bases[path] ?? "")) {
        remember(path, true);
        return null;
      }
    } else if (uploadSize(bytes) > MAX_BINARY_BYTES) {
      ctx.failedPaths.add(path);
      report.errors.push(path + " 超过 50MB，服务端不收（当前 " + mb(uploadSize(bytes)) + "MB）");
      return null;
    }
    const hash = hashed ?? (await sha256Hex(await uploadBytes(bytes)));
    if (!isText && kv !== undefined && assets(v)[path] === hash) {
      remember(path, false);
      return null;
    }
    if (!(await upload(path, bytes, hash, kv === undefined, isText ? " 内容上传失败：" : " 上传失败："))) return null;
    const change: PushChange = { client_change_id: newUuid(), path, op: "upsert", blob_hash: hash, base_version: kv ?? 0 };
    return isText ? { change, text } : { change, hash };
  };

  // Notes first, then attachments. Files are read and uploaded within the
  // transfer window, in order; a batch goes out as soon as every blob it
  // names is on the server, while the uploads of later files go on. They run
  // at most a batch ahead of the batch being filled, so memory holds a
  // bounded number of prepared changes, never the vault's contents.
  // Files unchanged since a former scan are passed over here, in one pass:
  // an idle run of a large vault would otherwise take a promise and a turn
  // of the read-ahead for each of its 10,000 files.
  const notes: string[] = [];
  const others: string[] = [];
  let unchanged = 0;
  if (quiet) unchanged = quiet.unchanged;
  else if (listed)
    for (const p of listed) {
      const isText = isTextNotePath(p);
      if (unchangedSinceScan(p, isText)) unchanged++;
      else (isText ? notes : others).push(p);
    }
  else
    for (const [p, st] of stamps!) {
      // Excluded paths start with a dot: most paths pass on one character.
      if (p.charCodeAt(0) === 46 && isExcludedPath(p)) continue;
      const isText = isTextNotePath(p);
      if (unchangedSinceScan(p, isText, st)) unchanged++;
      else (isText ? notes : others).push(p);
    }
  const order = notes.concat(others);
  const total = order.length + unchanged;
  const width = Math.max(1, ctx.hooks.transferWindow ?? TRANSFER_WINDOW);
  // Batched uploads fill their batches from the notes read ahead: enough for
  // the batches on their way and the next one filling, or a full batch would
  // wait on the reads its own slots hold up.
  const readWidth = Math.max(width, client.batchBlobs ? (BATCH_WINDOW + 1) * BATCH_BLOBS : READ_AHEAD);
  const ahead = BATCH_SIZE + readWidth;
  const slots: Promise<Outgoing | null>[] = [];
  let started = 0;
  let consumed = 0;
  let inFlight = 0;
  let done = unchanged;
  let stop = false;
  // Attachments small enough for a batch are read ahead by their listed
  // sizes, not only within the transfer window: each holds its slot until
  // its batch is stored, so a window of six kept about one batch on the way
  // and the next reads waited for it (3.4 MB/s on loopback).
  const aheadBytes = client.batchBlobs ? (ctx.hooks.attachmentAheadBytes ?? ATTACHMENT_AHEAD_BYTES) : 0;
  let bytesAhead = 0;
  // Notes count their listed sizes against the same bound: a vault of long
  // notes must not be read a thousand at a time.
  // Where the scan started from the paths alone, a note counts the size its
  // read gave from then on, and the attachments wait for their listed sizes.
  const askSizes = () => {
    if (sizesAsked) return;
    sizesAsked = io.listMeta(root).then(
      (metas) => void (listedSizes = new Map(metas.map((m) => [m.path, m.size]))),
      // Without sizes, attachments are read within the transfer window only.
      () => void (listedSizes = new Map()),
    );
    void sizesAsked.then(() => pump());
  };
  const canStart = (path: string): number | null => {
    const size = stamps?.get(path)?.size ?? listedSizes?.get(path);
    if (inFlight < width) return size ?? 0;
    if (isTextNotePath(path)) {
      if (size === undefined && stampsFromReads) return inFlight < readWidth && (!aheadBytes || bytesAhead <= aheadBytes) ? 0 : null;
      return inFlight < readWidth && (size === undefined || !aheadBytes || bytesAhead + size <= aheadBytes) ? (size ?? 0) : null;
    }
    if (size === undefined && stampsFromReads && !listedSizes) {
      askSizes();
      return null;
    }
    return size !== undefined && size <= BATCH_BLOB_BYTES && bytesAhead + size <= aheadBytes ? size : null;
  };
  const pump = () => {
    let size: number | null;
    while (!stop && started < order.length && started < consumed + ahead && (size = canStart(order[started])) !== null) {
      const i = started++;
      inFlight++;
      const slot: ReadSlot = { held: size, unsized: stampsFromReads && size === 0 };
      bytesAhead += size;
      const p = prepare(order[i], slot).finally(() => {
        bytesAhead -= slot.held;
        inFlight--;
        done++;
        // Only runs that send something report progress: an idle run stays quiet.
        if (transferred) ctx.hooks.onProgress?.({ phase: "upload", done, total });
        pump();
      });
      // Raised where the slot is taken; a run that stops earlier drops it.
      p.catch(() => undefined);
      slots[i] = p;
    }
  };

  let batch: Outgoing[] = [];
  let failed = false;
  const add = async (o: Outgoing): Promise<boolean> => {
    batch.push(o);
    if (batch.length < BATCH_SIZE) return true;
    const full = batch;
    batch = [];
    return sendBatch(ctx, full);
  };
  try {
    pump();
    for (let i = 0; i < order.length && !failed; i++) {
      const o = await slots[i];
      delete slots[i];
      consumed = i + 1;
      pump();
      if (o && !(await add(o))) failed = true;
    }
  } finally {
    // No request of the run may outlive it: the uploads already started end first.
    stop = true;
    await Promise.allSettled(slots.filter(Boolean));
  }
  for (let i = 0; i < deletes.length && !failed; i++) if (!(await add(deletes[i]))) failed = true;
  if (!failed && batch.length > 0 && !(await sendBatch(ctx, batch))) failed = true;
  // Everything uploaded was named by a change the server answered (a
  // targeted push saw too little of the vault to say so).
  if (!failed && !uploadFailed && v.uploadsStarted && !targets) {
    delete v.uploadsStarted;
    markRecordChanged(v);
  }
  if (memo && listed === null) {
    const none = order.length === 0 && deletes.length === 0 && !report.massDelete && ctx.failedPaths.size === 0 && !failed;
    if (none && io.othersWrite !== true) quietScans.set(memo, { stamps: stamps!, v, changes: recordChanges(v), memoSize: memo.size, unchanged });
    else quietScans.delete(memo);
  }
  // A failed batch leaves it unknown which paths got through: all stay to do.
  if (only) report.unsettled = failed ? only : only.filter((p) => ctx.failedPaths.has(p));
}

async function handleConflict(ctx: Ctx, path: string, res: PushResult): Promise<void> {
  const { v, io, root } = ctx;
  const S = res.server_version ?? 0;
  const known = knownVersion(v, path);
  if (known !== undefined && known >= S) forget(v, path);
  ctx.pushedAlone.delete(path);
  if (S > 0) {
    const hash = res.server_blob_hash ?? "";
    const c: Change = { seq: 0, path, op: hash ? "upsert" : "delete", blob_hash: hash, version: S, device_id: "", created_at: "" };
    await applyIn(ctx, c, null);
  }
  // The apply already sent the path once; another conflict waits for the next run.
  if (ctx.pushedAlone.has(path) || isExcludedPath(path) || !(await io.exists(root, path))) return;
  const kv = knownVersion(v, path);
  if (isTextNotePath(path)) {
    const text = await io.read(root, path);
    if (kv !== undefined && tombstones(v)[path] !== kv && text === (v.bases[path] ?? "")) return;
    await pushAlone(ctx, { path, text }, kv ?? 0);
  } else {
    const bytes = await io.readBinary(root, path);
    if (kv !== undefined && assets(v)[path] === (await sha256Hex(bytes))) return;
    await pushAlone(ctx, { path, bytes }, kv ?? 0);
  }
}

// ---------------------------------------------------------------------------
// Pull

function failApply(ctx: Ctx, path: string, e: unknown) {
  classify(ctx.report, e);
  ctx.report.errors.push("应用 " + path + " 失败：" + message(e));
}

/** The index of each path's last upsert in a page. */
function lastUpserts(changes: readonly Change[]): Map<string, number> {
  const at = new Map<string, number>();
  changes.forEach((c, i) => {
    if (c.op === "upsert") at.set(c.path, i);
  });
  return at;
}

async function pullHalf(ctx: Ctx, relocated: boolean): Promise<void> {
  const { client, v, report } = ctx;
  const catchUp = relocated || v.cursor === 0;
  const newest = new Map<string, Change>();
  const hashes: ServerHashes = new Map();
  let d = v.cursor;
  let lastNext = d;
  let pageFailed = false;
  let stopped = false;
  // A failed apply is recorded; a retryable failure stops the run (what is
  // left is pulled again next time), any other asks for a reconcile.
  const applyFailed = (path: string, e: unknown) => {
    if (stopped) return;
    failApply(ctx, path, e);
    if (isRetryable(e)) stopped = true;
    else if (v.reconcileDue !== true) {
      v.reconcileDue = true;
      markRecordChanged(v);
    }
  };

  pages: for (let page = 0; page < MAX_PULL_PAGES; page++) {
    let res;
    try {
      res = await spanned("pull.page", () => client.pullPage(v.id, d, PAGE_SIZE));
    } catch (e) {
      classify(report, e, true);
      report.errors.push("拉取失败：" + message(e));
      pageFailed = true;
      break;
    }
    const changes = res.changes ?? [];
    const restoredAt = catchUp ? null : lastUpserts(changes);
    // Changes of different paths are applied side by side (a path's own
    // changes, and a path beside its folders, keep their order); the cursor
    // only passes a change once it and every change before it are done, so a
    // run that stops part-way applies the rest again (an applied version is
    // never applied twice).
    const lanes = catchUp ? null : new PathLanes(applyWindow(ctx));
    const downloads = catchUp ? null : new BlobPrefetch(ctx, changes);
    const done = new Array<boolean>(changes.length).fill(false);
    let passed = 0;
    const finished = (i: number) => {
      done[i] = true;
      while (passed < changes.length && done[passed]) setCursor(v, Math.max(v.cursor, changes[passed++].seq));
    };
    for (let i = 0; i < changes.length; i++) {
      const c = changes[i];
      if (catchUp) addHash(hashes, c);
      const kv = knownVersion(v, c.path) ?? -1;
      if (c.device_id === ctx.deviceId && kv >= c.version) {
        if (!catchUp) finished(i);
        continue;
      }
      // A delete that a later upsert of the page undoes (a note deleted and
      // restored) is not applied: the note would vanish from the vault until
      // that upsert, an editor opening it meanwhile would find it gone, and
      // the trash would keep a copy of a note that was never gone for good.
      // Only for a known note: an unknown local file keeps its trash rules.
      if (!catchUp && c.op === "delete" && kv >= 0 && (restoredAt!.get(c.path) ?? -1) > i) {
        finished(i);
        continue;
      }
      if (catchUp) {
        // A Map keeps the position of the first insertion: paths stay in first-met order.
        newest.set(c.path, c);
        continue;
      }
      if (stopped) break;
      // The download starts ahead of the change, and of earlier work on its path.
      const pre = downloads!.take(i);
      await lanes!.add(c.path, async () => {
        if (stopped) return;
        try {
          await applyIn(ctx, c, null, pre);
        } catch (e) {
          applyFailed(c.path, e);
          if (stopped) return;
        }
        finished(i);
      });
    }
    if (lanes) await lanes.drain();
    if (stopped) break;
    lastNext = res.next_cursor;
    if (!catchUp) setCursor(v, Math.max(v.cursor, res.next_cursor));
    if (res.next_cursor === d) break;
    d = res.next_cursor;
  }

  if (catchUp && !pageFailed) {
    // One change per path: the applies of different paths run side by side
    // (each still under its path's lock), the downloads within the transfer
    // window, so neither the network nor the storage waits on the other.
    const list = [...newest.values()];
    const downloads = new BlobPrefetch(ctx, list);
    let applied = 0;
    const t0 = spanStart();
    // Indices are taken in order, and each is taken before its work awaits anything.
    await mapBounded([...list.keys()], applyWindow(ctx), async (i) => {
      if (stopped) return;
      const c = list[i];
      try {
        const pre = downloads.take(i);
        await applyIn(ctx, c, hashes, pre);
        ctx.hooks.onProgress?.({ phase: "download", done: ++applied, total: list.length });
      } catch (e) {
        applyFailed(c.path, e);
      }
    });
    spanEnd("pull.catchUp", t0, list.length);
    if (!stopped) {
      setCursor(v, lastNext);
      if (!v.reconcileDue) {
        v.reconciledAt = ctx.now();
        markRecordChanged(v);
      }
    }
  }
  if (!pageFailed && !stopped && !catchUp && reconcileIsDue(v, ctx.now())) await reconcileIn(ctx);
}

export async function reconcile(client: ApiClient, v: VaultState, io: VaultIO, root: string, report: SyncReport, hooks: EngineHooks = {}): Promise<void> {
  return reconcileIn(makeCtx(client, v, io, "", root, report, hooks));
}

async function reconcileIn(ctx: Ctx): Promise<void> {
  const { client, v, report } = ctx;
  const newest = new Map<string, Change>();
  const hashes: ServerHashes = new Map();
  let d = 0;
  for (let page = 0; page < MAX_RECONCILE_PAGES; page++) {
    let res;
    try {
      res = await client.pullPage(v.id, d, PAGE_SIZE);
    } catch (e) {
      classify(report, e);
      report.errors.push("对账失败：" + message(e));
      return;
    }
    const changes = res.changes ?? [];
    for (const c of changes) {
      addHash(hashes, c);
      const prev = newest.get(c.path);
      if (!prev || prev.version <= c.version) newest.set(c.path, c);
    }
    if (res.next_cursor === d || changes.length === 0) break;
    d = res.next_cursor;
  }
  let failed = false;
  const list = [...newest.values()];
  const pre = new BlobPrefetch(ctx, list);
  for (let i = 0; i < list.length; i++) {
    const c = list[i];
    if ((knownVersion(v, c.path) ?? -1) >= c.version) continue;
    try {
      await applyIn(ctx, c, hashes, pre.take(i));
    } catch (e) {
      classify(report, e);
      report.errors.push("补齐 " + c.path + " 失败：" + message(e));
      if (isRetryable(e)) return;
      failed = true;
    }
  }
  v.reconciledAt = ctx.now();
  v.reconcileDue = failed;
  markRecordChanged(v);
}

// ---------------------------------------------------------------------------
// Runs

function sum(a: SyncReport, b: SyncReport): SyncReport {
  const out: SyncReport = {
    pushed: a.pushed + b.pushed,
    pulled: a.pulled + b.pulled,
    merged: a.merged + b.merged,
    conflicts: [...a.conflicts, ...b.conflicts],
    errors: [...a.errors, ...b.errors],
  };
  if (a.unlinked || b.unlinked) out.unlinked = true;
  if (a.authExpired || b.authExpired) out.authExpired = true;
  if (a.offline || b.offline) out.offline = true;
  const relocated = a.relocated ?? b.relocated;
  if (relocated) out.relocated = relocated;
  const massDelete = a.massDelete ?? b.massDelete;
  if (massDelete) out.massDelete = massDelete;
  const unsettled = a.unsettled ?? b.unsettled;
  if (unsettled) out.unsettled = unsettled;
  return out;
}

async function runHalf(
  half: "push" | "pull",
  client: ApiClient,
  v: VaultState,
  io: VaultIO,
  deviceId: string,
  root: string,
  opts: RunOptions,
  hooks: EngineHooks,
  firstSync: boolean,
): Promise<SyncReport> {
  const report = emptyReport();
  const ctx = makeCtx(client, v, io, deviceId, root, report, hooks, firstSync);
  if (!startChecks(ctx)) return report;
  const t0 = spanStart();
  if (half === "push") await pushHalf(ctx, opts);
  else await pullHalf(ctx, report.relocated !== undefined);
  spanEnd("run." + half, t0);
  return report;
}

/**
 * One run of the engine in the given mode; unexpected failures are raised.
 * The report says when the run left the record unchanged.
 */
export async function runSync(
  mode: SyncMode,
  client: ApiClient,
  v: VaultState,
  io: VaultIO,
  deviceId: string,
  root: string,
  opts: RunOptions = {},
  hooks: EngineHooks = {},
): Promise<SyncReport> {
  const before = recordChanges(v);
  // Under test each run that marked nothing is held to a record it left as
  // it was: a change made without its mark would never be stored.
  const shape = import.meta.env?.MODE === "test" ? syncShape(v) : null;
  const report = await runIn(mode, client, v, io, deviceId, root, opts, hooks);
  if (recordChanges(v) === before) {
    report.recordUnchanged = true;
    if (shape !== null && syncShape(v) !== shape) throw new Error("同步记录被改动却未标记");
  }
  return report;
}

/** The record's sync state as text, an empty map written as none. */
function syncShape(v: VaultState): string {
  const { cursor, versions, bases, assets, tombstones, syncedAt, reconciledAt, reconcileDue, uploadsStarted, copyWriters } = v;
  const some = (m: object | undefined) => (m && Object.keys(m).length > 0 ? m : undefined);
  return JSON.stringify([cursor, versions, bases, some(assets), some(tombstones), syncedAt, reconciledAt, reconcileDue, uploadsStarted, some(copyWriters)]);
}

async function runIn(mode: SyncMode, client: ApiClient, v: VaultState, io: VaultIO, deviceId: string, root: string, opts: RunOptions, hooks: EngineHooks): Promise<SyncReport> {
  const relocated = v.syncedAt !== undefined && v.syncedAt !== root;
  const firstSync = relocated || Object.keys(v.versions).length === 0;
  // A first sync (or a relocated vault) must send every file: it scans.
  if (opts.only && firstSync) opts = { ...opts, only: undefined };
  if (mode === "push") return runHalf("push", client, v, io, deviceId, root, opts, hooks, firstSync);
  if (mode === "pull") return runHalf("pull", client, v, io, deviceId, root, {}, hooks, firstSync);
  if (root !== "" && v.id >= 0 && (relocated || v.cursor === 0)) {
    const first = await runHalf("pull", client, v, io, deviceId, root, {}, hooks, firstSync);
    if (first.unlinked || first.authExpired || first.errors.some((e) => e.startsWith("拉取失败："))) return first;
    return sum(first, await runHalf("push", client, v, io, deviceId, root, opts, hooks, firstSync));
  }
  const first = await runHalf("push", client, v, io, deviceId, root, opts, hooks, firstSync);
  if (first.unlinked || first.authExpired || first.errors.some((e) => e.startsWith("推送失败："))) return first;
  return sum(first, await runHalf("pull", client, v, io, deviceId, root, {}, hooks, firstSync));
}
