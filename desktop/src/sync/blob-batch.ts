// Gathers the blob transfers of a sync run into batched requests: a first
// sync of 10,000 notes costs a few dozen requests instead of 10,000, and a
// browser spends milliseconds of CPU on every request it makes.

import { spanned } from "./spans";
import { ApiError, type ApiClient } from "./api";
import { Turns } from "./bounded";
import { isBytes, uploadSize, type UploadBytes } from "./blob-frames";

/** Blobs bigger than this move alone, in requests of their own (the server streams those). */
export const BATCH_BLOB_BYTES = 1 << 20;
/** Blobs per batched request. */
export const BATCH_BLOBS = 256;
/** Blob bytes per batched upload (the server takes up to 16 MiB). */
export const BATCH_UPLOAD_BYTES = 4 << 20;
/**
 * Blob bytes a batched download asks for, by the sizes its replies have
 * shown so far. The server cuts a reply at 8 MiB and answers the rest
 * "later"; asking for that much at once would fetch large attachments one
 * 8 MiB reply after another, where smaller batches arrive side by side.
 */
export const BATCH_FETCH_BYTES = 2 << 20;
/**
 * Batched requests in flight at once in each direction: within the
 * browser's six connections per origin, with room left for the pushes and
 * pulls of the same run.
 */
export const BATCH_WINDOW = 3;
/**
 * How long an upload batch that is not full waits for one more blob. Notes
 * come from storage a few at a time: counted from the batch's first blob, the
 * wait sent whatever had come meanwhile, and a first sync of 10,000 notes
 * went in about 300 part-filled requests (each one a request for the page
 * and a commit for the server) where about 40 full ones carry them. Counted
 * from the last blob, a batch fills while the reads keep coming and leaves
 * once they pause; a save waits this once, far within what a user notices.
 */
export const UPLOAD_LINGER_MS = 40;
/** The longest a blob waits for its upload batch to fill, however steadily blobs trickle in. */
export const UPLOAD_LINGER_MAX_MS = 1000;

export interface Pending<T> {
  hash: string;
  bytes?: UploadBytes;
  resolve: (v: T) => void;
  reject: (e: unknown) => void;
}

/**
 * One direction's queue: a batch leaves while a turn is free, at once when it
 * is full, else once no blob has come for `linger` ms or its oldest blob has
 * waited `lingerMax` ms.
 */
export class Lane<T> {
  private queue: Pending<T>[] = [];
  private queuedBytes = 0;
  private busy = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  /** When the oldest blob in the queue was queued. */
  private since = 0;
  /** When the newest blob was queued. */
  private lastAdd = 0;

  constructor(
    private readonly window: number,
    private readonly maxBytes: number,
    private readonly linger: number,
    private readonly send: (batch: Pending<T>[]) => Promise<Pending<T>[]>,
    /** Blobs per batch, where it depends on more than BATCH_BLOBS. */
    private readonly maxCount: () => number = () => BATCH_BLOBS,
    private readonly lingerMax = linger,
  ) {}

  add(p: Pending<T>, front = false) {
    const now = Date.now();
    if (this.queue.length === 0) this.since = now;
    this.lastAdd = now;
    if (front) this.queue.unshift(p);
    else this.queue.push(p);
    this.queuedBytes += p.bytes ? uploadSize(p.bytes) : 0;
    this.pump();
  }

  private full(): boolean {
    return this.queue.length >= this.maxCount() || this.queuedBytes >= this.maxBytes;
  }

  /** When a batch that is not full leaves. */
  private due(): number {
    return Math.min(this.lastAdd + this.linger, this.since + this.lingerMax);
  }

  private pump() {
    while (this.busy < this.window && this.queue.length > 0) {
      if (!this.full()) {
        // A batch that is not full waits for the blobs the run is preparing
        // right now (with no linger, for those asked in this same turn of the
        // event loop).
        this.arm();
        return;
      }
      this.flush();
    }
  }

  private arm() {
    if (this.timer !== null) return;
    this.timer = setTimeout(
      () => {
        this.timer = null;
        if (this.queue.length === 0) return;
        // Blobs came meanwhile: the batch waits on from the newest.
        if (!this.full() && Date.now() < this.due()) return this.arm();
        this.flush();
        this.pump();
      },
      Math.max(0, this.due() - Date.now()),
    );
  }

  private flush() {
    if (this.busy >= this.window || this.queue.length === 0) return;
    const batch: Pending<T>[] = [];
    let bytes = 0;
    const most = this.maxCount();
    while (this.queue.length > 0 && batch.length < most) {
      const b = this.queue[0].bytes;
      const n = b ? uploadSize(b) : 0;
      if (batch.length > 0 && bytes + n > this.maxBytes) break;
      batch.push(this.queue.shift()!);
      bytes += n;
    }
    this.queuedBytes -= bytes;
    this.since = Date.now();
    this.busy++;
    this.send(batch)
      .then(
        (again) => {
          for (let i = again.length - 1; i >= 0; i--) this.add(again[i], true);
        },
        (e) => {
          for (const p of batch) p.reject(e);
        },
      )
      .finally(() => {
        this.busy--;
        this.pump();
      });
  }
}

/**
 * The blob transfers of one sync run. A server without the batch routes
 * (an older one) gets one request per blob, within the transfer window.
 */
export class BlobBatches {
  private readonly singles: Turns;
  private readonly down: Lane<Uint8Array | null>;
  private readonly up: Lane<void>;
  /** Bytes per blob in the last download reply that held any. */
  private fetchedSize = 0;

  constructor(
    private readonly client: ApiClient,
    singleWindow: number,
    window = BATCH_WINDOW,
  ) {
    this.singles = new Turns(Math.max(1, singleWindow));
    // Downloads are asked for many at once by the run, so they need no wait.
    this.down = new Lane(
      Math.max(1, window),
      Infinity,
      0,
      (b) => this.fetchBatch(b),
      () => (this.fetchedSize > 0 ? Math.max(1, Math.min(BATCH_BLOBS, Math.floor(BATCH_FETCH_BYTES / this.fetchedSize))) : BATCH_BLOBS),
    );
    this.up = new Lane(Math.max(1, window), BATCH_UPLOAD_BYTES, UPLOAD_LINGER_MS, (b) => this.putBatch(b), undefined, UPLOAD_LINGER_MAX_MS);
  }

  /**
   * The blob's bytes, or null for a blob too big for a batch: the caller
   * fetches that one alone when it needs it, so bytes downloaded ahead of
   * their use stay small.
   */
  get(hash: string): Promise<Uint8Array | null> {
    if (!this.client.batchBlobs) return this.single(() => this.client.getBlob(hash));
    return new Promise((resolve, reject) => this.down.add({ hash, resolve, reject }));
  }

  /** Stores the blob on the server; resolves once its request's write is committed there. */
  put(hash: string, bytes: UploadBytes): Promise<void> {
    if (!this.client.batchBlobs || uploadSize(bytes) > BATCH_BLOB_BYTES)
      return this.single(async () => {
        try {
          await this.client.putBlob(bytes, hash);
        } catch (e) {
          throw (await changedSnapshots([{ bytes }])).size > 0 ? snapshotChangedError() : e;
        }
      });
    return new Promise((resolve, reject) => this.up.add({ hash, bytes, resolve, reject }));
  }

  /** A blob fetched alone, within the transfer window (one too big for a batch, fetched at its apply). */
  alone(hash: string): Promise<Uint8Array> {
    return this.single(() => spanned("blobs.alone", () => this.client.getBlob(hash)));
  }

  private single<T>(fn: () => Promise<T>): Promise<T> {
    return this.singles.run(fn);
  }

  private async fetchBatch(batch: Pending<Uint8Array | null>[]): Promise<Pending<Uint8Array | null>[]> {
    const got = await spanned("blobs.fetch", () => this.client.fetchBlobs(batch.map((p) => p.hash)), batch.length);
    if (got === null) {
      for (const p of batch) void this.single(() => this.client.getBlob(p.hash)).then(p.resolve, p.reject);
      return [];
    }
    const again: Pending<Uint8Array | null>[] = [];
    let n = 0;
    let bytes = 0;
    got.forEach((g, i) => {
      const p = batch[i];
      if ("bytes" in g) {
        n++;
        bytes += g.bytes.byteLength;
        p.resolve(g.bytes);
      } else if ("missing" in g) p.reject(new ApiError(404, "blob_error", "拉取附件失败 HTTP 404"));
      else if ("large" in g) p.resolve(null);
      else again.push(p);
    });
    if (n > 0) this.fetchedSize = Math.max(1, bytes / n);
    // A reply that sends nothing would be asked again for ever.
    if (again.length === batch.length) throw new ApiError(502, "blob_error", "拉取附件失败：服务端的回复里一个附件也没有");
    return again;
  }

  private async putBatch(batch: Pending<void>[]): Promise<Pending<void>[]> {
    let stored: boolean;
    try {
      stored = await this.client.putBlobs(batch.map((p) => ({ hash: p.hash, bytes: p.bytes! })));
    } catch (e) {
      // A file sent from its snapshot and changed since fails the whole
      // request as a network failure would: it alone fails, the rest go again.
      const changed = await changedSnapshots(batch);
      if (changed.size === 0) throw e;
      for (const p of changed) p.reject(snapshotChangedError());
      return batch.filter((p) => !changed.has(p));
    }
    for (const p of batch) {
      if (stored) p.resolve();
      else void this.single(async () => void (await this.client.putBlob(p.bytes!, p.hash))).then(p.resolve, p.reject);
    }
    return [];
  }
}

/**
 * The items whose bytes are a file's snapshot that no longer reads: the file
 * changed or went after it was read and hashed. The next run reads it again.
 */
async function changedSnapshots<T extends { bytes?: UploadBytes }>(items: readonly T[]): Promise<Set<T>> {
  const out = new Set<T>();
  for (const it of items) {
    const b = it.bytes;
    if (!b || isBytes(b) || b.size === 0) continue;
    try {
      await b.slice(0, 1).arrayBuffer();
    } catch (e) {
      if (e instanceof Error && (e.name === "NotReadableError" || e.name === "NotFoundError")) out.add(it);
    }
  }
  return out;
}

function snapshotChangedError(): Error {
  return new Error("读取后文件又被修改，下次同步再上传");
}
