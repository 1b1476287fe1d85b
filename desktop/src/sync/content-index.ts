// The text of every note of the active vault in memory, loaded from a cache
// file inside the vault and kept current from the file list's stamps; and the
// text functions used with it: the plain-text preview and open tasks.

import { idleTurn, INPUT_QUIET_MS, listenForInput, quietFor } from "./idle";
import { utf8Length, type FileMeta, type VaultIO } from "./vault-io";

export const CACHE_PATH = ".larko/cache/content.json";
export const CACHE_SAVE_DELAY_MS = 10_000;
export const PREVIEW_LIMIT = 1200;
export const TASK_LIMIT = 40;
/** A pass goes over the stamps this long before it gives the page a turn. */
const PASS_SLICE_MS = 8;
/** Stamps gone over between looks at the clock. */
const PASS_CHECK = 256;
/** A turn of the event loop (input and rendering go first), whatever clock a caller runs. */
function nextTask(): Promise<void> {
  if (typeof MessageChannel !== "function") return new Promise((r) => setTimeout(r, 0));
  return new Promise((r) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => {
      ch.port1.close();
      r();
    };
    ch.port2.postMessage(null);
  });
}
/** Notes a pass reads at once. */
const READS_IN_FLIGHT = 8;
/** How many changes `changesSince` can name. */
const JOURNAL_LENGTH = 64;
/**
 * The most notes a change names to readers: a wider one (the first read of
 * a vault without a cache) is told as a whole, so readers rebuild in slices
 * instead of updating note by note in one task.
 */
const NAMED_CHANGE_LIMIT = 64;

export interface IndexEntry {
  path: string;
  mtime: number;
  size: number;
  content: string;
}

export function isIndexedNote(path: string): boolean {
  const low = path.toLowerCase();
  return (low.endsWith(".md") || low.endsWith(".markdown")) && !path.startsWith(".trash/") && !path.startsWith(".larko/");
}

/** Reads a cache file's text; anything malformed gives no entries. */
export function parseCache(text: string): IndexEntry[] {
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return [];
  }
  return cacheEntries(raw);
}

/** The entries of a parsed cache file; anything malformed gives none. */
export function cacheEntries(raw: unknown): IndexEntry[] {
  const r = raw as { v?: unknown; entries?: unknown } | null;
  if (!r || typeof r !== "object" || r.v !== 1 || !Array.isArray(r.entries)) return [];
  const out: IndexEntry[] = [];
  for (const e of r.entries as unknown[]) {
    if (!Array.isArray(e)) continue;
    const [path, mtime, size, content] = e as unknown[];
    if (typeof path !== "string" || typeof content !== "string" || !isIndexedNote(path)) continue;
    out.push({ path, mtime: typeof mtime === "number" && Number.isFinite(mtime) ? mtime : 0, size: typeof size === "number" && Number.isFinite(size) ? size : 0, content });
  }
  return out;
}

/**
 * The time of an entry whose text the interface wrote itself and whose true
 * stamp no listing has given yet: its size (in bytes) is known, its time not.
 */
export const AWAITING_STAMP = -1;

/** The time an entry is cached with: one still awaiting its stamp is read again after a restart. */
const cachedTime = (e: IndexEntry) => (e.mtime === AWAITING_STAMP ? 0 : e.mtime);

export function serializeCache(entries: Iterable<IndexEntry>): string {
  return JSON.stringify({ v: 1, entries: [...entries].map((e) => [e.path, cachedTime(e), e.size, e.content]) });
}

/** A slice of the cache's serialization runs this long before it pauses. */
const SERIALIZE_SLICE_MS = 8;

/**
 * `serializeCache` in slices with a pause between them: the text of a large
 * vault takes seconds to serialize, which in one go would stop the page.
 */
export async function serializeCacheSliced(
  entries: readonly IndexEntry[],
  pause: () => Promise<void> = () => new Promise((r) => setTimeout(r, 0)),
  sliceMs = SERIALIZE_SLICE_MS,
): Promise<string> {
  const parts: string[] = [];
  let start = performance.now();
  for (let i = 0; i < entries.length; i++) {
    const e = entries[i];
    parts.push(JSON.stringify([e.path, cachedTime(e), e.size, e.content]));
    if (performance.now() - start >= sliceMs) {
      await pause();
      start = performance.now();
    }
  }
  return '{"v":1,"entries":[' + parts.join(",") + "]}";
}

/** Cache entries taken from the storage worker per reply when a start reads the cache. */
export const CACHE_READ_BATCH = 400;

/** Characters of note text that make one part of a cache written in parts. */
export const CACHE_PART_CHARS = 256 * 1024;

/**
 * The cache's text in parts of about `partChars` characters, serialized in
 * slices with `pause` between them (which may throw to end the write). The
 * parts joined are `serializeCache`'s text: a back-end writes them one by one
 * and no string of the whole vault is ever made.
 */
export async function* cacheParts(
  entries: readonly IndexEntry[],
  pause: () => Promise<void> = () => new Promise((r) => setTimeout(r, 0)),
  sliceMs = SERIALIZE_SLICE_MS,
  partChars = CACHE_PART_CHARS,
): AsyncGenerator<string> {
  let buf: string[] = ['{"v":1,"entries":['];
  let chars = 0;
  let start = performance.now();
  for (let i = 0; i < entries.length; i++) {
    const e = entries[i];
    const one = JSON.stringify([e.path, cachedTime(e), e.size, e.content]);
    if (i > 0) buf.push(",");
    buf.push(one);
    chars += one.length;
    if (chars >= partChars) {
      yield buf.join("");
      buf = [];
      chars = 0;
      // Each part is its own turn.
      await pause();
      start = performance.now();
    } else if (performance.now() - start >= sliceMs) {
      await pause();
      start = performance.now();
    }
  }
  buf.push("]}");
  yield buf.join("");
}

/** Ends a cache write that a newer one replaced. */
class SaveSuperseded extends Error {}

export class ContentIndex {
  private entries = new Map<string, IndexEntry>();
  private io: VaultIO | null = null;
  private root: string | null = null;
  private cacheLoad: Promise<void> | null = null;
  private pass = 0;
  private saveTimer: ReturnType<typeof setTimeout> | null = null;
  private listeners = new Set<() => void>();
  private docsList: { path: string; content: string }[] | null = null;
  /** Notes read by passes that a newer pass replaced, by path (used while their stamp holds). */
  private carried = new Map<string, IndexEntry>();
  ready = false;

  /** The scheduled save being written, if one is. */
  private saving: Promise<void> | null = null;
  /** Counts the saves begun: a save still writing stops once a newer one begins. */
  private saveGen = 0;
  /** Counts the changes to the entries: a save clears `dirty` only when none came since its snapshot. */
  private edits = 0;
  /** The entries differ from what the vault's cache file holds. */
  private dirty = false;
  /** Passes under way: while one is, the entries may hold only part of the listing. */
  private passing = 0;

  constructor(
    private readonly saveDelay: number = CACHE_SAVE_DELAY_MS,
    /** Waits for a moment to go on with a scheduled save: idle time without input. */
    private readonly saveTurn: () => Promise<void> = idleTurn,
    /** The turn a pass gives the page between slices of a large listing. */
    private readonly passTurn: () => Promise<void> = nextTask,
    private readonly passSliceMs: number = PASS_SLICE_MS,
  ) {
    listenForInput();
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  /**
   * Tells of a change. `paths` names the notes changed (their entries
   * already replaced or dropped; empty: none, the index only became ready),
   * null an unknown, wider change; readers can ask `changesSince` for them.
   * A single note's change (a save, `movedFrom` → its path for a move)
   * patches the shared list at that note instead of rebuilding it.
   */
  private notify(told: readonly string[] | null = null, movedFrom?: string) {
    // Notes changed before and not yet told go with this change.
    let paths = this.unannounced ? null : told;
    if (paths !== null && this.unannouncedPaths.size > 0) paths = [...new Set([...paths, ...this.unannouncedPaths])];
    const touched = paths !== null && paths.length === 1 ? paths[0] : undefined;
    // (A dropped note leaves a hole the list cannot be patched with.)
    const at = touched !== undefined && this.docsList && this.entries.has(touched) ? this.docsAt?.get(movedFrom ?? touched) : undefined;
    if (paths !== null && paths.length === 0) {
      // Nothing a reader sees changed: the shared list stays the same list.
    } else if (at !== undefined) {
      const next = this.docsList!.slice();
      next[at] = { path: touched!, content: this.entries.get(touched!)!.content };
      this.docsList = next;
      if (movedFrom !== undefined) {
        this.docsAt!.delete(movedFrom);
        this.docsAt!.set(touched!, at);
      }
    } else {
      this.docsList = null;
      this.docsAt = null;
    }
    const named = paths === null || paths.length > NAMED_CHANGE_LIMIT ? null : movedFrom !== undefined ? [movedFrom, ...paths] : paths;
    this.unannounced = false;
    this.unannouncedPaths.clear();
    this.revision++;
    this.journal.push(named);
    if (this.journal.length > JOURNAL_LENGTH) this.journal.shift();
    for (const fn of this.listeners) fn();
  }

  /** Entries changed widely that no notify has told of yet. */
  private unannounced = false;
  /** Notes the interface wrote that no notify has told of yet. */
  private unannouncedPaths = new Set<string>();
  /** Counts the changes told: each notify makes one. */
  revision = 0;
  /** The paths each of the last changes touched (null: an unknown, wider change). */
  private journal: (readonly string[] | null)[] = [];
  private docsAt: Map<string, number> | null = null;

  /**
   * The notes changed since the revision `rev`, when each change since named
   * its notes (readers then update those and nothing else); null when the
   * index changed more widely or too long ago: read `docs` whole.
   */
  changesSince(rev: number): string[] | null {
    const n = this.revision - rev;
    if (n < 0 || n > this.journal.length) return null;
    const out = new Set<string>();
    for (const p of this.journal.slice(this.journal.length - n)) {
      if (p === null) return null;
      for (const q of p) out.add(q);
      if (out.size > NAMED_CHANGE_LIMIT) return null;
    }
    return [...out];
  }

  /**
   * The entries as one list, made once per change of the index and shared by
   * every reader (search, backlinks, graph): a new list means a change.
   */
  get docs(): readonly { path: string; content: string }[] {
    if (!this.docsList) {
      this.docsList = [...this.entries.values()].map((e) => ({ path: e.path, content: e.content }));
      this.docsAt = new Map(this.docsList.map((d, i) => [d.path, i]));
    }
    return this.docsList;
  }

  entryOf(path: string): IndexEntry | undefined {
    return this.entries.get(path);
  }

  /** Gives the index up: a pending save is written at once to that vault's cache file. */
  async close(): Promise<void> {
    this.pass++;
    const io = this.io;
    const root = this.root;
    // Only a whole index is written: a pass under way would leave part of the vault as its cache.
    // (A note the interface wrote still waits for its save: see `saveAfterOwnWrite`.)
    const pending = (this.saveTimer !== null || this.saving !== null || this.dirty) && this.complete;
    if (this.saveTimer) clearTimeout(this.saveTimer);
    this.saveTimer = null;
    // A save still writing stops at its next pause; this one writes the newest entries.
    this.saveGen++;
    this.saving = null;
    const snapshot = [...this.entries.values()];
    const had = this.entries.size > 0 || this.ready;
    this.entries = new Map();
    this.docsList = null;
    this.docsAt = null;
    this.carried.clear();
    this.passed = null;
    this.io = null;
    this.root = null;
    this.cacheLoad = null;
    this.ready = false;
    this.dirty = false;
    // Readers (search, the quick switcher, backlinks) drop the vault left at
    // once: none of its notes may show beside another vault's name.
    if (had) this.notify();
    // In slices: the text of a large vault would stop the page for seconds
    // right when the user switches vaults.
    if (pending && io && root !== null) await writeCache(io, root, snapshot).catch(() => undefined);
  }

  private async loadCache(io: VaultIO, root: string): Promise<void> {
    let cached: IndexEntry[] = [];
    try {
      // Tens of megabytes in a large vault: parsed off the page's thread where
      // the back-end can, and taken in batches, so no one reply stops the page.
      if (io.readJsonBatches) {
        const { head, items } = await io.readJsonBatches(root, CACHE_PATH, "entries", CACHE_READ_BATCH);
        if (head.v === 1 && items) {
          for await (const batch of items) {
            if (this.io !== io || this.root !== root) return;
            for (const e of cacheEntries({ v: 1, entries: batch })) cached.push(e);
          }
        }
      } else cached = io.readJson ? cacheEntries(await io.readJson(root, CACHE_PATH)) : parseCache(await io.read(root, CACHE_PATH));
    } catch {
      // A cache that cannot be read whole is not used at all: every note is read.
      cached = [];
    }
    if (this.io !== io || this.root !== root) return;
    // Entries already here are newer than the cache (notes an import wrote
    // while it was being read): the cache fills in only the others.
    if (cached.length > 0) {
      if (this.entries.size === 0) this.entries = new Map(cached.map((e) => [e.path, e]));
      else for (const e of cached) if (!this.entries.has(e.path)) this.entries.set(e.path, e);
      this.docsList = null;
      this.docsAt = null;
      // Told at once: readers (search, backlinks, the quick switcher) build
      // from the cache now, before the user types, and the first pass then
      // tells them only what the listing changed.
      this.notify();
    }
  }

  /** Counts the vaults taken up: of several switches in flight, the last wins. */
  private entered = 0;

  /** Takes up a back-end and root (giving up the one before) and starts reading its cache. */
  private async enter(io: VaultIO, root: string): Promise<void> {
    if (io !== this.io || root !== this.root) {
      const my = ++this.entered;
      await this.close();
      if (my !== this.entered) return;
      this.io = io;
      this.root = root;
    }
    if (!this.cacheLoad) this.cacheLoad = this.loadCache(io, root);
  }

  /**
   * Gives up the indexed vault when `io`, the active vault's back-end, is
   * another: called as the active vault changes, before anything is drawn
   * for the new one.
   */
  leaveUnless(io: VaultIO): void {
    if (this.io !== null && this.io !== io) void this.close();
  }

  /**
   * Starts reading the vault's cache before its stamps are listed: a large
   * vault's cache then arrives beside the listing (and its parsing and
   * collection are done before the user types), not after it.
   */
  prepare(io: VaultIO, root: string): Promise<void> {
    return this.enter(io, root);
  }

  /**
   * One pass against the file list's stamps of a back-end and root (the
   * stamps must be that root's). `changedSince(before)` names the stamps
   * that changed from an earlier stamps list to these when the list only
   * changed stamps (null otherwise): the pass then looks at those alone.
   */
  async update(io: VaultIO, root: string, stamps: readonly FileMeta[], changedSince?: (before: readonly FileMeta[]) => readonly FileMeta[] | null): Promise<void> {
    await this.enter(io, root);
    if (io !== this.io || root !== this.root) return;
    this.passing++;
    try {
      await this.runPass(io, root, stamps, changedSince);
    } finally {
      this.passing--;
    }
    // Saved once a pass has brought every listed note in: a save in the
    // middle of one would keep a part of the vault as its cache.
    // (The last pass to end schedules it, whichever vault the others were for.)
    if (this.dirty && this.complete) this.scheduleSave();
  }

  /** No pass is under way and the last one finished: the entries are the whole listing. */
  private get complete(): boolean {
    return this.ready && this.passing === 0;
  }

  private changed() {
    this.edits++;
    this.dirty = true;
  }

  private async runPass(io: VaultIO, root: string, stamps: readonly FileMeta[], changedSince?: (before: readonly FileMeta[]) => readonly FileMeta[] | null): Promise<void> {
    const my = ++this.pass;
    // Every pass waits for the one cache load of this root: a pass that
    // started while the cache was still being read would otherwise find the
    // index empty and read every note again.
    await this.cacheLoad;
    if (my !== this.pass) return;
    const last = this.passed;
    this.passed = null;
    // The same paths as the last whole pass, whose entries are still those
    // paths' (as many, none added or moved since): only the changed stamps
    // can change anything. A save's stamp is one of 10,000.
    const delta = last && last.io === io && last.root === root && last.notes === this.entries.size && changedSince ? changedSince(last.stamps) : null;
    const done = (ok: boolean) => {
      if (ok && my === this.pass && this.io === io && this.root === root) this.passed = { io, root, stamps, notes: this.entries.size };
    };
    // A large vault's stamps are gone over in slices of a few milliseconds:
    // in one go this is a long task of its own at every start.
    let sliceStart = performance.now();
    const slice = async (): Promise<boolean> => {
      if (performance.now() - sliceStart < this.passSliceMs) return true;
      await this.passTurn();
      sliceStart = performance.now();
      return my === this.pass;
    };
    const toRead: FileMeta[] = [];
    // Listed notes the index holds: when that is all of its entries, none
    // is to be dropped and no set of the listed paths is made (a save's
    // listing comes after every save).
    let held = 0;
    const look = delta ?? stamps;
    for (let i = 0; i < look.length; i++) {
      const s = look[i];
      if (i % PASS_CHECK === PASS_CHECK - 1 && !(await slice())) return;
      if (!isIndexedNote(s.path)) continue;
      const e = this.entries.get(s.path);
      if (e) held++;
      if (e && e.mtime === AWAITING_STAMP && e.size === s.size) {
        // Written here: the text is known. A listed stamp of the same size
        // becomes the entry's; a made-up one leaves it waiting for that.
        if (!s.provisional) {
          this.entries.set(s.path, { ...e, mtime: s.mtime });
          this.changed();
        }
        continue;
      }
      if (!e || e.mtime !== s.mtime || e.size !== s.size) toRead.push(s);
    }
    let toDrop: string[] = [];
    if (delta === null && held !== this.entries.size) {
      const wantedPaths = new Set<string>();
      for (const s of stamps) if (isIndexedNote(s.path)) wantedPaths.add(s.path);
      toDrop = [...this.entries.keys()].filter((p) => !wantedPaths.has(p));
    }
    if (toRead.length === 0 && toDrop.length === 0) {
      // A listing that changes nothing tells readers nothing: every one would
      // otherwise go over the whole vault again (a large vault's listing
      // lands while the user types).
      this.settle([]);
      done(true);
      return;
    }
    // A few reads in flight: the storage answers each from its own thread,
    // and one at a time every note waited for a round trip through a busy
    // page. Kept in listing order.
    const slots: (IndexEntry | undefined)[] = new Array(toRead.length);
    let next = 0;
    const reader = async () => {
      while (next < toRead.length && my === this.pass) {
        const at = next++;
        const s = toRead[at];
        // A pass given up for a newer one leaves what it read for the next:
        // notes arriving in a stream (an import, a first download) refresh the
        // listing often, and each pass would otherwise read them all again.
        const carried = this.carried.get(s.path);
        if (carried && carried.mtime === s.mtime && carried.size === s.size) {
          slots[at] = carried;
          continue;
        }
        try {
          const e = { path: s.path, mtime: s.mtime, size: s.size, content: await io.read(root, s.path) };
          slots[at] = e;
          // (Never kept for another vault: a read may land after a switch.)
          if (this.io === io && this.root === root) this.carried.set(e.path, e);
        } catch {
          // left out until its stamp changes
        }
      }
    };
    await Promise.all(Array.from({ length: Math.min(READS_IN_FLIGHT, toRead.length) }, reader));
    if (my !== this.pass) return;
    const read = slots.filter((e): e is IndexEntry => e !== undefined);
    this.carried.clear();
    if (my !== this.pass || this.io !== io || this.root !== root) return;
    for (const p of toDrop) this.entries.delete(p);
    // A note read again to the text the index holds (the interface's own
    // save, listed now with its stamp) changes nothing a reader sees: only
    // its stamp is taken. Telling it would send every reader over the whole
    // vault after each save.
    const changed = read.filter((e) => this.entries.get(e.path)?.content !== e.content);
    for (const e of read) this.entries.set(e.path, e);
    this.changed();
    // Notes changed elsewhere (a pull) are told as those notes, so readers
    // update them alone.
    this.settle([...changed.map((e) => e.path), ...toDrop]);
    // A note that could not be read is looked for again by the next whole pass.
    done(read.length === toRead.length);
  }

  /** The stamps of the last pass that ended with an entry for each listed note and no other (with how many). */
  private passed: { io: VaultIO; root: string; stamps: readonly FileMeta[]; notes: number } | null = null;

  /**
   * A pass ends having changed `paths`: it tells them with the notes still
   * untold, or only that the index became ready, or nothing at all.
   */
  private settle(paths: string[]) {
    const wasReady = this.ready;
    this.ready = true;
    if (paths.length > 0 || !wasReady || this.unannounced || this.unannouncedPaths.size > 0) this.notify(paths);
  }

  /**
   * The interface wrote these notes (an import, a pull) through `into` (the
   * indexed vault when not given): their texts join the index without being
   * read back, `size` being the bytes written. Nothing is told yet: the
   * listing that takes the same files brings the change.
   */
  written(files: readonly { path: string; size: number; text?: string }[], into?: { io: VaultIO; root: string }) {
    // A writer of another vault than the one indexed now (a switch meanwhile).
    if (!this.io || (into && (into.io !== this.io || into.root !== this.root))) return;
    for (const f of files) {
      if (f.text === undefined || !isIndexedNote(f.path)) continue;
      this.entries.set(f.path, { path: f.path, mtime: AWAITING_STAMP, size: f.size, content: f.text });
      this.carried.delete(f.path);
      this.changed();
      if (this.unannouncedPaths.size <= NAMED_CHANGE_LIMIT) this.unannouncedPaths.add(f.path);
      else this.unannounced = true;
    }
    this.docsList = null;
    this.docsAt = null;
  }

  /**
   * A note read elsewhere (a push) through `from`, at the listed stamp: a
   * pass that would read it at that stamp takes this text instead. Kept
   * with what passes carry over, so it lives until the next pass ends.
   */
  readElsewhere(f: { path: string; mtime: number; size: number; text: string }, from: { io: VaultIO; root: string }) {
    if (from.io !== this.io || from.root !== this.root || !isIndexedNote(f.path) || f.mtime <= 0) return;
    const e = this.entries.get(f.path);
    if (e && e.mtime === f.mtime && e.size === f.size) return;
    this.carried.set(f.path, { path: f.path, mtime: f.mtime, size: f.size, content: f.text });
  }

  /** The interface itself wrote the note. */
  touch(path: string, text: string) {
    if (!isIndexedNote(path)) return;
    // Its stamp is the next listing's: a save's text is never read back
    // (that listing comes right after every save).
    this.entries.set(path, { path, mtime: AWAITING_STAMP, size: utf8Length(text), content: text });
    this.carried.delete(path);
    this.changed();
    this.saveAfterOwnWrite();
    this.notify([path]);
  }

  /**
   * The interface moved the note `from` to `to`, whose text is `text`
   * (`size` bytes on disk): the entry moves without a read, and readers
   * are told of the two paths alone (a rename by title must not send every
   * reader over the whole vault).
   */
  moved(from: string, to: string, text: string, size: number) {
    if (!this.entries.has(from) || this.entries.has(to) || !isIndexedNote(from) || !isIndexedNote(to)) {
      this.entries.delete(from);
      this.touch(to, text);
      return;
    }
    this.entries.delete(from);
    // Its listed stamp (a move gives the file a new one) is taken by the next listing.
    this.entries.set(to, { path: to, mtime: AWAITING_STAMP, size, content: text });
    this.carried.delete(to);
    this.changed();
    this.saveAfterOwnWrite();
    this.notify([to], from);
  }

  /**
   * A note the interface wrote is cached once a listing gives it its stamp
   * (that pass schedules the save), or when the index is given up: cached
   * before, it would be held with no time and read again at the next start
   * all the same, and each write of a large vault's cache is tens of
   * megabytes of text made while the user pauses, whose collection meets
   * the typing that follows. A write under way holds the text from before
   * this one: the next write follows it.
   */
  private saveAfterOwnWrite() {
    if (this.saving !== null) this.scheduleSave();
  }

  private scheduleSave() {
    // Before the first pass ends (or while one runs) the pass's end schedules it.
    if (!this.complete) return;
    if (this.saveTimer) clearTimeout(this.saveTimer);
    const io = this.io;
    const root = this.root;
    if (!io || root === null) return;
    this.saveTimer = setTimeout(() => {
      this.saveTimer = null;
      if (this.io !== io || this.root !== root || !this.complete) return;
      // A save still writing gives way to this one (its old file stays
      // whole); they never write at once.
      const gen = ++this.saveGen;
      const current = () => gen === this.saveGen && this.io === io && this.root === root;
      const turn = async () => {
        if (!current()) throw new SaveSuperseded();
        // Written only in idle time and never while the user types: the
        // text of a large vault is tens of megabytes.
        await this.saveTurn();
        if (!current()) throw new SaveSuperseded();
      };
      const run = (this.saving ?? Promise.resolve())
        .then(async () => {
          // Already in a task of its own: it starts at once unless input is coming.
          if (quietFor() < INPUT_QUIET_MS) await turn();
          if (!current()) return;
          // A pass began meanwhile: its end schedules the save.
          if (!this.complete) return;
          // The entries of this moment (entries are replaced, never changed
          // in place); a later change schedules its own save.
          const at = this.edits;
          await writeCache(io, root, [...this.entries.values()], turn);
          if (current() && this.edits === at) this.dirty = false;
        })
        .catch(() => undefined)
        .finally(() => {
          if (this.saving === run) this.saving = null;
        });
      this.saving = run;
    }, this.saveDelay);
  }

  /** Writes a scheduled save, or one still being written, now (tests and page close). */
  async flush(): Promise<void> {
    if ((!this.saveTimer && !this.saving) || !this.io || this.root === null || !this.complete) return;
    if (this.saveTimer) clearTimeout(this.saveTimer);
    this.saveTimer = null;
    this.saveGen++;
    this.saving = null;
    await this.io.write(this.root, CACHE_PATH, serializeCache(this.entries.values())).catch(() => undefined);
  }
}

/**
 * Writes the cache: in parts where the back-end takes them, else as one
 * text serialized in slices. `pause` runs between slices and may throw to
 * give the write up, leaving the old file.
 */
function writeCache(io: VaultIO, root: string, entries: readonly IndexEntry[], pause?: () => Promise<void>): Promise<void> {
  if (io.writeParts) return io.writeParts(root, CACHE_PATH, cacheParts(entries, pause));
  return serializeCacheSliced(entries, pause).then((text) => io.write(root, CACHE_PATH, text));
}

// ---------------------------------------------------------------------------
// Text functions

const wikiLink = /\[\[([^\]|]*)(?:\|([^\]]*))?\]\]/g;

export function stripInline(text: string): string {
  let s = text.replace(/!\[[^\]]*\]\([^)]*\)/g, "");
  s = s.replace(wikiLink, (_m, target: string, alias?: string) => {
    if (alias !== undefined) return alias;
    const seg = target.trim().split("/").pop() ?? "";
    return seg.replace(/\.(md|markdown)$/i, "");
  });
  s = s.replace(/\[([^\]]*)\]\([^)]*\)/g, "$1");
  s = s.replace(/\*\*(.+?)\*\*/g, "$1").replace(/__(.+?)__/g, "$1");
  s = s.replace(/\*(\S(?:.*?\S)?)\*/g, "$1").replace(/_(\S(?:.*?\S)?)_/g, "$1");
  s = s.replace(/~~(.+?)~~/g, "$1").replace(/==(.+?)==/g, "$1").replace(/`([^`]*)`/g, "$1");
  s = s.replace(/<[^>]*>/g, "");
  return s;
}

function normalizeNewlines(text: string): string {
  return text.replace(/\r\n/g, "\n").replace(/\r/g, "\n");
}

const fenceLine = /^\s*(```|~~~)/;

export function plainPreview(text: string, limit: number = PREVIEW_LIMIT): string {
  let s = normalizeNewlines(text);
  if (s.startsWith("---\n")) {
    const end = s.indexOf("\n---", 3);
    if (end >= 0) {
      let after = end + 4;
      if (s[after] === "\n") after++;
      s = s.slice(after);
    }
  }
  const lines = s.split("\n").map((line) => {
    if (fenceLine.test(line)) return "";
    let l = line;
    let m: RegExpExecArray | null;
    if ((m = /^(\s*)[-*+]\s+\[[xX]\]\s*/.exec(l))) l = m[1] + "☑ " + l.slice(m[0].length);
    else if ((m = /^(\s*)[-*+]\s+\[\s\]\s*/.exec(l))) l = m[1] + "☐ " + l.slice(m[0].length);
    else if ((m = /^(\s*)[-*+]\s+/.exec(l))) l = m[1] + "• " + l.slice(m[0].length);
    l = l.replace(/^(\s*)#{1,6}\s+/, "$1");
    l = l.replace(/^(\s*)> ?/, "$1");
    // A rule line is tested before the inline stripping too, which would read "***" as emphasis.
    const rule = /^\s*([-*_])(\s*\1){2,}\s*$/;
    if (rule.test(l)) l = "";
    l = stripInline(l);
    if (rule.test(l)) l = "";
    return l.replace(/\s+$/, "");
  });
  let out = lines.join("\n").replace(/\n{3,}/g, "\n\n").replace(/^\n+/, "").replace(/\n+$/, "");
  if (out.length > limit) {
    // Never keep half of a surrogate pair: strict JSON readers refuse a lone one.
    let cut = limit - 1;
    if (cut > 0 && /[\ud800-\udbff]/.test(out[cut - 1])) cut--;
    out = out.slice(0, cut) + "…";
  }
  return out;
}

export interface TodoItem {
  path: string;
  title: string;
  line: number;
  raw: string;
  text: string;
}

const openTaskLine = /^\s*(?:[-*+]|\d+[.)])\s+\[ \]\s+(.*?)\s*$/;

function taskText(line: string): string | null {
  const m = openTaskLine.exec(line);
  return m && m[1] !== "" ? m[1] : null;
}

export function openTasks(path: string, title: string, text: string): TodoItem[] {
  const out: TodoItem[] = [];
  let inFence = false;
  normalizeNewlines(text)
    .split("\n")
    .forEach((line, i) => {
      if (fenceLine.test(line)) {
        inFence = !inFence;
        return;
      }
      if (inFence) return;
      const raw = taskText(line);
      if (raw === null) return;
      const stripped = stripInline(raw).trim();
      out.push({ path, title, line: i, raw, text: stripped || raw });
    });
  return out;
}

export function collectTasks(
  entries: readonly { path: string; content: string }[],
  mtimeOf: (path: string) => number,
  titleOf: (path: string) => string,
  limit: number = TASK_LIMIT,
): TodoItem[] {
  const sorted = [...entries].sort((a, b) => mtimeOf(b.path) - mtimeOf(a.path) || (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  const out: TodoItem[] = [];
  for (const e of sorted) {
    if (!isIndexedNote(e.path)) continue;
    for (const t of openTasks(e.path, titleOf(e.path), e.content)) {
      if (out.length >= limit) return out;
      out.push(t);
    }
  }
  return out;
}

export function tickTask(text: string, line: number, raw: string): string | null {
  const crlf = text.includes("\r\n");
  const lines = text.split("\n").map((l) => (l.endsWith("\r") ? l.slice(0, -1) : l));
  const matches = (i: number) => taskText(lines[i] ?? "") === raw;
  let target = -1;
  if (line >= 0 && line < lines.length && matches(line)) target = line;
  else {
    const all = lines.map((_, i) => i).filter(matches);
    if (all.length === 1) target = all[0];
  }
  if (target < 0) return null;
  lines[target] = lines[target].replace("[ ]", "[x]");
  return lines.join(crlf ? "\r\n" : "\n");
}
