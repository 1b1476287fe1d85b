// Every file operation of the interface goes through `VaultIO`. Paths are
// vault paths ('/'-separated, relative to the vault root); the root argument
// is the vault's `localPath`.

export interface FileMeta {
  path: string;
  /** Modification time in milliseconds, 0 when unknown. */
  mtime: number;
  size: number;
  /** The stamp was made up by the interface after its own write, not listed from the storage. */
  provisional?: boolean;
}

export interface VaultIO {
  list(root: string): Promise<string[]>;
  listMeta(root: string): Promise<FileMeta[]>;
  /**
   * The listing of `listMeta` as path → stamp (back-ends that keep one in
   * memory): no array of the whole vault is made. The caller must not change
   * the map; it stays as it was. Where the back-end keeps the listing, the
   * next call gives the same map while the folder is unchanged.
   */
  listStamps?(root: string): Promise<ReadonlyMap<string, { readonly mtime: number; readonly size: number }>>;
  read(root: string, path: string): Promise<string>;
  write(root: string, path: string, text: string): Promise<void>;
  readBinary(root: string, path: string): Promise<Uint8Array>;
  writeBinary(root: string, path: string, bytes: Uint8Array): Promise<void>;
  remove(root: string, path: string): Promise<void>;
  exists(root: string, path: string): Promise<boolean>;
  /**
   * Set where `listMeta` opens every file for its stamp while `list` only
   * walks the folders: a first listing then takes the paths first.
   */
  readonly stampsOpenEachFile?: boolean;
  /**
   * How many applies of a pull may write side by side, where it differs from
   * the engine's default: a browser's private storage takes one file at a
   * time slowly but many at once well.
   */
  readonly applyWindow?: number;
  /** Reads and parses a JSON file off the page's thread (back-ends that can); malformed text throws. */
  readJson?(root: string, path: string): Promise<unknown>;
  /**
   * Reads a JSON file whose object holds a long array under `key`: its other
   * fields at once, the array in batches of `batch` items, each crossing to
   * the page on its own (back-ends that parse off the page's thread).
   * `items` is null when the value is no object with such an array;
   * malformed text throws.
   */
  readJsonBatches?(root: string, path: string, key: string, batch: number): Promise<{ head: Record<string, unknown>; items: AsyncIterable<unknown[]> | null }>;
  /**
   * Writes a text file from parts taken one at a time, so no one string of
   * the whole is ever made or sent (back-ends that can). The file is replaced
   * as a whole once the last part is in; when the parts end in an error the
   * old file stays as it was.
   */
  writeParts?(root: string, path: string, parts: AsyncIterable<string>): Promise<void>;
  /**
   * Writes a text file as `write` does and gives the stamp the written file
   * has, or null when it cannot tell. Where only this app's pages write the
   * files, each sending what it writes itself, a scan may trust such a stamp
   * however young; `othersWrite` says where that is not so.
   */
  writeStamped?(root: string, path: string, text: string): Promise<{ mtime: number; size: number } | null>;
  /** As `writeStamped`, for an attachment's bytes. */
  writeBinaryStamped?(root: string, path: string, bytes: Uint8Array): Promise<{ mtime: number; size: number } | null>;
  /**
   * Set where other programs write the files too (a folder on disk): a stamp
   * that a write told is trusted by one scan while it is young, as another
   * program's write in the same tick of the clock would leave it unchanged;
   * the scans after that read the file once more.
   */
  readonly othersWrite?: boolean;
  /**
   * What a push sends of a file, with its SHA-256 (hex) taken where the bytes
   * are (back-ends that can): for a note its text as `read` gives it and that
   * text's UTF-8 bytes, for an attachment its bytes. `hash` is null when it
   * could not be taken there. The bytes may come as a Blob made where they
   * were read: an upload sends it as it is, and the page never copies them.
   * `stamp`, where given, is the file's stamp taken before or with the read
   * (never after it): a scan may remember the file at it without listing.
   */
  readHashed?(root: string, path: string, text: boolean): Promise<{ text?: string; bytes: Uint8Array | Blob; hash: string | null; stamp?: { mtime: number; size: number } }>;
  /**
   * The file's contents (a note's text as `read` gives it, or an
   * attachment's bytes), or null where no file is: `exists` and the read in
   * one step, for back-ends where that spares a request per file.
   */
  readIfExists?(root: string, path: string, text: boolean): Promise<string | Uint8Array | null>;
    /** Moves a file in one step, never over an existing one (back-ends that can). */
  rename?(root: string, from: string, to: string): Promise<void>;
}

/** A directory name is hidden when it begins with "." and is not ".trash" or ".larko". */
export function isHiddenDirName(name: string): boolean {
  return name.startsWith(".") && name !== ".trash" && name !== ".larko";
}

/** A file name is hidden when it begins with "." and is not ".keep". */
export function isHiddenFileName(name: string): boolean {
  return name.startsWith(".") && name !== ".keep";
}

/** A vault path is hidden when a folder segment or its file name is hidden. */
export function isHiddenPath(path: string): boolean {
  const parts = path.split("/").filter((p) => p !== "");
  if (parts.length === 0) return true;
  for (let i = 0; i < parts.length - 1; i++) if (isHiddenDirName(parts[i])) return true;
  return isHiddenFileName(parts[parts.length - 1]);
}

/** Text notes end ".md" or ".markdown" in any case; everything else is bytes. */
export function isTextNotePath(path: string): boolean {
  const low = path.toLowerCase();
  return low.endsWith(".md") || low.endsWith(".markdown");
}

/** Paths of the interface's own folders, which copies and listings leave out. */
export function isInternalPath(path: string): boolean {
  return path.startsWith(".larko/") || path.startsWith(".trash/");
}

/** The bytes of `text` in UTF-8 (a lone surrogate counts as the replacement character), without encoding it. */
export function utf8Length(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c < 0xdc00 && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}

const utf8Encoder = new TextEncoder();

export function encodeUtf8(text: string): Uint8Array {
  return utf8Encoder.encode(text);
}

export function decodeUtf8(bytes: Uint8Array): string {
  return new TextDecoder("utf-8").decode(bytes);
}
