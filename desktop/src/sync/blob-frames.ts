// The framing of batched blob transfers: each blob is a one-line JSON header
// ending in "\n" (JSON escapes newlines, so the first one ends it) and then,
// when the header carries a size, exactly that many raw bytes. Bytes stay
// bytes: no Base64, no JSON string copies.

export const BLOB_FRAMES_TYPE = "application/x-larko-blobs";

/** One answer of a batched download, in the order the hashes were asked. */
export type FetchedBlob =
  | { hash: string; bytes: Uint8Array }
  /** The user has no such blob. */
  | { hash: string; missing: true }
  /** Too big for a batch: fetched alone, when it is needed. */
  | { hash: string; large: true }
  /** Left out of a full reply: asked again. */
  | { hash: string; later: true };

const enc = new TextEncoder();
const dec = new TextDecoder("utf-8", { fatal: true });

/**
 * What an upload sends of a blob: its bytes, or a Blob holding them (made
 * where they were read, so the page never holds or copies them).
 */
export type UploadBytes = Uint8Array | Blob;

/**
 * Whether `b` is bytes rather than a Blob. Asked of the value's kind, not its
 * constructor: bytes made in another realm (a worker's, Node's encoder under
 * a DOM stand-in) are no instance of this realm's Uint8Array, and taking
 * them for a Blob lost the file from the push.
 */
export function isBytes(b: UploadBytes): b is Uint8Array {
  return ArrayBuffer.isView(b);
}

export function uploadSize(b: UploadBytes): number {
  return isBytes(b) ? b.byteLength : b.size;
}

/** The bytes themselves (read back from a Blob where one must be hashed or compared). */
export async function uploadBytes(b: UploadBytes): Promise<Uint8Array> {
  return isBytes(b) ? b : new Uint8Array(await b.arrayBuffer());
}

/**
 * The body of a batched upload, as a Blob where the platform has them: a
 * browser's fetch sends a Blob without the copies (and the hundreds of
 * milliseconds of the page's thread per 4 MiB, seconds with DevTools
 * watching) it spends on a body of bytes. Blobs among the parts are taken by
 * reference; the bytes between them go as one piece, since each part of a
 * Blob costs the page's thread more than a copy of a small file does.
 */
export function encodeFramesBody(items: readonly { hash: string; bytes: UploadBytes }[]): Uint8Array | Blob {
  const hasBlob = typeof Blob === "function";
  if (!hasBlob) return encodeFrames(items as { hash: string; bytes: Uint8Array }[]);
  const parts: BlobPart[] = [];
  const joined: ArrayBuffer[] = [];
  let run: Uint8Array[] = [];
  let runBytes = 0;
  const endRun = () => {
    if (run.length === 0) return;
    const out = new Uint8Array(runBytes);
    let at = 0;
    for (const r of run) {
      out.set(r, at);
      at += r.byteLength;
    }
    parts.push(out);
    joined.push(out.buffer);
    run = [];
    runBytes = 0;
  };
  for (const it of items) {
    const head = enc.encode(JSON.stringify({ hash: it.hash, size: uploadSize(it.bytes) }) + "\n");
    run.push(head);
    runBytes += head.byteLength;
    if (isBytes(it.bytes)) {
      run.push(it.bytes);
      runBytes += it.bytes.byteLength;
    } else {
      endRun();
      parts.push(it.bytes);
    }
  }
  endRun();
  const body = new Blob(parts);
  // The Blob holds its own copy: the joined pieces are let go at once
  // rather than at the page's next collection (a first sync joins the whole
  // vault's notes, 4 MiB a request).
  for (const b of joined) release(b);
  return body;
}

/** Frees a buffer's bytes now, where the platform can (it is detached: empty from then on). */
function release(b: ArrayBuffer): void {
  const t = (b as { transfer?: (n: number) => ArrayBuffer }).transfer;
  if (typeof t === "function") t.call(b, 0);
}

/** The body of a batched upload. */
export function encodeFrames(items: readonly { hash: string; bytes: Uint8Array }[]): Uint8Array {
  const heads = items.map((it) => enc.encode(JSON.stringify({ hash: it.hash, size: it.bytes.byteLength }) + "\n"));
  let total = 0;
  for (let i = 0; i < items.length; i++) total += heads[i].byteLength + items[i].bytes.byteLength;
  const out = new Uint8Array(total);
  let at = 0;
  for (let i = 0; i < items.length; i++) {
    out.set(heads[i], at);
    at += heads[i].byteLength;
    out.set(items[i].bytes, at);
    at += items[i].bytes.byteLength;
  }
  return out;
}

/**
 * The frames of a batched download's reply. Each blob gets a copy of its own
 * bytes, so the reply's buffer is freed as soon as this returns. Throws on a
 * reply that does not parse: a cut or garbled transfer.
 */
export function decodeFrames(buf: Uint8Array): FetchedBlob[] {
  const out: FetchedBlob[] = [];
  let at = 0;
  while (at < buf.byteLength) {
    const nl = buf.indexOf(10, at);
    if (nl < 0) throw new Error("frame header without its line end");
    const head: unknown = JSON.parse(dec.decode(buf.subarray(at, nl)));
    at = nl + 1;
    if (head === null || typeof head !== "object") throw new Error("frame header is not an object");
    const h = head as Record<string, unknown>;
    if (typeof h.hash !== "string" || h.hash === "") throw new Error("frame header without a hash");
    if (h.missing === true) out.push({ hash: h.hash, missing: true });
    else if (h.large === true) out.push({ hash: h.hash, large: true });
    else if (h.later === true) out.push({ hash: h.hash, later: true });
    else {
      const size = h.size;
      if (typeof size !== "number" || !Number.isSafeInteger(size) || size < 0 || at + size > buf.byteLength) throw new Error("frame size does not fit the reply");
      out.push({ hash: h.hash, bytes: buf.slice(at, at + size) });
      at += size;
    }
  }
  return out;
}
