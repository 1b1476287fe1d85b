// The live listing of the active vault that the tree, search, history and
// sync views read.

import { idleSlot, idleTurn, listenForInput, quietTurn } from "./idle";
import { isTextNotePath, type FileMeta, type VaultIO } from "./vault-io";

export const SORT_KEY = "pelnik.sort";
/**
 * The vault's paths as last listed, kept inside the vault (never synced):
 * a start paints the tree from it at once while the folders are walked.
 */
export const LISTING_PATH = ".larko/cache/paths.json";
export const LISTING_SAVE_DELAY_MS = 3000;
/** The longest the first stamps wait for a pause in the user's input. */
export const STAMP_WAIT_MS = 5000;
/** Stamps taken per slice when the first ones land behind shown paths. */
const STAMP_SLICE = 2000;
export type SortMode = "mtime" | "name";

const collator = new Intl.Collator("zh-Hans-CN");

function storage(): Storage | null {
  try {
    return (globalThis as { localStorage?: Storage }).localStorage ?? null;
  } catch {
    return null;
  }
}

export function loadSortMode(st: Storage | null = storage()): SortMode {
  try {
    return st?.getItem(SORT_KEY) === "mtime" ? "mtime" : "name";
  } catch {
    return "name";
  }
}

/** Patches of the stamps list remembered for its readers. */
const STAMP_PATCHES = 4;

function visible(path: string): boolean {
  return !path.startsWith(".trash/") && !path.startsWith(".larko/");
}

/** Whether two listings show the same paths (the app's own and trashed files aside). */
function sameVisible(a: ReadonlyMap<string, unknown>, b: ReadonlyMap<string, unknown>): boolean {
  let n = 0;
  for (const p of a.keys())
    if (visible(p)) {
      if (!b.has(p)) return false;
      n++;
    }
  for (const p of b.keys()) if (visible(p) && --n < 0) return false;
  return n === 0;
}

/** Ends a sliced listing save that a newer one replaced. */
class SaveGivenUp extends Error {}

/** Paths serialized between two pauses of a sliced listing save. */
const LISTING_SLICE = 1000;
/** Characters handed to the writer at once. */
const LISTING_PART_CHARS = 1 << 16;

/**
 * The saved listing's text in parts, as the listing's `savedText` makes it
 * at once: the paths in `named` order first (the tree's, so the next start's
 * sort finds them in order), then the rest of `keys`, then the listing file
 * itself when not listed. `pause` runs every `LISTING_SLICE` paths and may
 * throw to give the save up.
 */
export async function* listingParts(
  named: readonly string[] | undefined,
  keys: readonly string[],
  withListing: boolean,
  pause: () => Promise<void>,
): AsyncGenerator<string> {
  function* order(): Generator<string> {
    const seen = named ? new Set<string>() : null;
    if (named)
      for (const p of named) {
        seen!.add(p);
        yield p;
      }
    for (const p of keys) if (!seen?.has(p)) yield p;
    if (!withListing) yield LISTING_PATH;
  }
  let buf: string[] = ['{"v":1,"paths":['];
  let chars = 0;
  let n = 0;
  for (const p of order()) {
    const s = (n === 0 ? "" : ",") + JSON.stringify(p);
    buf.push(s);
    chars += s.length;
    if (chars >= LISTING_PART_CHARS) {
      yield buf.join("");
      buf = [];
      chars = 0;
    }
    if (++n % LISTING_SLICE === 0) await pause();
  }
  buf.push("]}");
  yield buf.join("");
}

/** A copy of a name-sorted listing without `from` and with `to` (when given) at its place. */
function movedInSorted(sorted: readonly string[], from: string, to: string | null): string[] {
  const out = sorted.slice();
  const at = out.indexOf(from);
  if (at >= 0) out.splice(at, 1);
  if (to === null) return out;
  let lo = 0;
  let hi = out.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (collator.compare(out[mid], to) <= 0) lo = mid + 1;
    else hi = mid;
  }
  out.splice(lo, 0, to);
  return out;
}

export class FileList {
  private meta = new Map<string, FileMeta>();
  private listedRoot: string | null = null;
  private pathsRoot: string | null = null;
  /** The root whose paths a walk of its folders confirmed (not merely the saved listing). */
  private checkedRoot: string | null = null;
  private mode: SortMode;
  private listeners = new Set<() => void>();
  private generation = 0;
  private running: Promise<void> | null = null;
  /**
   * What the interface itself wrote (a stamp) or moved away (null) lately, by
   * path, numbered in order: a walk that began before such a change and lands
   * after it would otherwise show the vault without it, and the tabs pruned
   * against that listing would close the note just made or renamed.
   */
  private changes = new Map<string, { seq: number; meta: FileMeta | null }>();
  private changeSeq = 0;
  /** The last change the walk behind the current listing had seen. */
  private listedSince = 0;
  private saveTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private io: VaultIO,
    private root: string | null,
    private readonly store: Storage | null = storage(),
    private readonly log: (msg: string, e: unknown) => void = (m, e) => console.error(m, e),
    private readonly saveDelay: number = LISTING_SAVE_DELAY_MS,
    /** Waits for a moment to write a scheduled save: idle time without input. */
    private readonly saveTurn: () => Promise<void> = idleTurn,
    /**
     * Waits for a moment to take the stamps a walk listed behind the paths
     * (their diff, and every index following them, is vault-sized work).
     */
    private readonly stampTurn: () => Promise<void> = () => quietTurn(STAMP_WAIT_MS),
  ) {
    this.mode = loadSortMode(store);
    listenForInput();
  }

  /** Points the listing at another back-end or root and lists it. */
  setSource(io: VaultIO, root: string | null): Promise<void> {
    if (io !== this.io || root !== this.root) {
      this.saveNow();
      this.changes.clear();
      this.io = io;
      this.root = root;
      return this.refresh();
    }
    return Promise.resolve();
  }

  /**
   * Whether the listing is pointed at this back-end and root. Until it is
   * (the active vault just changed), what it holds is another vault's.
   */
  isSource(io: VaultIO, root: string | null): boolean {
    return this.io === io && this.root === root;
  }

  /**
   * Files a sync run wrote through `io` under `root`, with their stamps
   * where the back-end told them: taken as the app's own writes when the list
   * shows that root, so the files show as they land without a walk of the vault.
   */
  landed(io: VaultIO, root: string, files: readonly { path: string; size: number; mtime?: number }[]) {
    if (this.isSource(io, root)) this.notesWritten(files);
  }

  private foreground = new Set<Promise<unknown>>();

  /**
   * Holds a listing's stamps (where they open every file) until `work`, the
   * opening of a note the user waits for, has settled.
   */
  holdStamps(work: Promise<unknown>): void {
    const p = work.then(
      () => undefined,
      () => undefined,
    );
    this.foreground.add(p);
    void p.then(() => this.foreground.delete(p));
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private notify() {
    for (const fn of this.listeners) fn();
  }

  refresh(): Promise<void> {
    const p = this.list();
    this.running = p;
    void p.finally(() => {
      if (this.running === p) this.running = null;
    });
    return p;
  }

  private async list(): Promise<void> {
    const root = this.root;
    if (root === null) return;
    const gen = ++this.generation;
    const current = () => gen === this.generation && root === this.root;
    const since = this.changeSeq;
    try {
      // A root not shown yet paints at once from its saved listing; the walk
      // below checks it, and until then `checked` stays false.
      if (this.pathsRoot !== root) {
        const saved = await this.readSaved(root);
        if (!current()) return;
        if (saved && this.pathsRoot !== root) this.takeSaved(saved, root);
      }
      // Where stamps cost a file opened each, the paths alone come first: one
      // walk of the folders, so the tree of a large vault is checked while
      // every stamp is still being read. Only the stamps wait, and what needs
      // them (`loaded` stays false, `metaOf` knows nothing).
      if (this.checkedRoot !== root && this.io.stampsOpenEachFile) {
        const paths = await this.io.list(root);
        if (!current()) return;
        if (this.checkedRoot !== root) {
          this.listedSince = since;
          this.takePaths(this.withChangesSince(since, paths), root);
        }
        // The storage serves its calls in order: a note being opened reads
        // before every file's stamp, not behind them (seconds in a large
        // vault). The page's reaction to the listing (reopening the last
        // note) asks before its next idle moment.
        await idleSlot();
        while (this.foreground.size > 0) await Promise.allSettled([...this.foreground]);
        if (!current()) return;
      }
      const behindPaths = this.checkedRoot === root && this.io.stampsOpenEachFile === true && this.listedRoot !== root;
      const items = await this.io.listMeta(root);
      // A newer refresh (or another root) wins.
      if (!current()) return;
      // The first stamps behind shown paths (a start) land seconds after the
      // tree, often while the user already types: taken in a pause.
      if (behindPaths) {
        await this.stampTurn();
        if (!current()) return;
        // Taken in slices too: the map and its comparison with the shown
        // paths are a long task of their own in a large vault.
        const prev = this.meta;
        const next = new Map<string, FileMeta>();
        let samePaths = items.length === prev.size;
        for (let i = 0; i < items.length; i++) {
          const m = items[i];
          next.set(m.path, m);
          if (samePaths && !prev.has(m.path)) samePaths = false;
          if (i % STAMP_SLICE === STAMP_SLICE - 1) {
            await idleSlot();
            if (!current()) return;
          }
        }
        const changed = this.applyChangesSince(since, next);
        this.listedSince = since;
        this.replace(next, root, this.meta === prev && !changed ? samePaths : undefined);
        this.forgetChangesUpTo(since);
        return;
      }
      const next = new Map(items.map((m) => [m.path, m]));
      this.applyChangesSince(since, next);
      this.listedSince = since;
      this.replace(next, root);
      this.forgetChangesUpTo(since);
    } catch (e) {
      this.log("列出文件失败", e);
    }
  }

  /** Notes a change the interface made to `path` in the current root (null: it is gone from there); a switch clears them. */
  private noteChange(path: string, meta: FileMeta | null) {
    this.changes.set(path, { seq: ++this.changeSeq, meta });
  }

  /** Puts the changes made since `since` into a walk's stamps; true when any was. */
  private applyChangesSince(since: number, into: Map<string, FileMeta>): boolean {
    let changed = false;
    for (const [path, c] of this.changes) {
      if (c.seq <= since) continue;
      if (c.meta === null) changed = into.delete(path) || changed;
      else {
        const walked = into.get(path);
        // A stamp the walk read after the change is the true one.
        if (!walked || walked.mtime < c.meta.mtime) {
          into.set(path, c.meta);
          changed = true;
        }
      }
    }
    return changed;
  }

  /** A walk's paths with the changes made since `since`. */
  private withChangesSince(since: number, paths: readonly string[]): readonly string[] {
    let set: Set<string> | null = null;
    for (const [path, c] of this.changes) {
      if (c.seq <= since) continue;
      set ??= new Set(paths);
      if (c.meta === null) set.delete(path);
      else set.add(path);
    }
    return set ? [...set] : paths;
  }

  /** A walk begun after them has seen them: older walks never land (a newer generation began). */
  private forgetChangesUpTo(since: number) {
    for (const [path, c] of this.changes) if (c.seq <= since) this.changes.delete(path);
  }

  /**
   * The interface is about to write a file at `path` (most often a new
   * one): a walk under way that has not seen it yet still lands with it.
   * Shows nothing by itself (the caller shows the note first, then its row).
   */
  creating(path: string) {
    if (this.root !== null) this.noteChange(path, { path, mtime: Date.now(), size: 0, provisional: true });
  }

  /**
   * The interface moved these files (the caller lists the vault again, or
   * patched the listing with `moved`): until a walk begun after them lands,
   * the listing answers for them as moved.
   */
  movedBy(moves: readonly { from: string; to: string }[]) {
    if (this.root === null) return;
    const now = Date.now();
    for (const m of moves) {
      if (m.from === m.to) continue;
      this.noteChange(m.from, null);
      this.noteChange(m.to, this.meta.get(m.to) ?? { path: m.to, mtime: now, size: this.meta.get(m.from)?.size ?? 0, provisional: true });
    }
  }

  private async readSaved(root: string): Promise<string[] | null> {
    try {
      const raw = (this.io.readJson ? await this.io.readJson(root, LISTING_PATH) : JSON.parse(await this.io.read(root, LISTING_PATH))) as { v?: unknown; paths?: unknown } | null;
      if (!raw || raw.v !== 1 || !Array.isArray(raw.paths)) return null;
      return raw.paths.filter((p): p is string => typeof p === "string");
    } catch {
      return null;
    }
  }

  /** The saved listing, shown until the walk checks it. */
  private takeSaved(paths: readonly string[], root: string) {
    this.meta = new Map(paths.map((p) => [p, { path: p, mtime: 0, size: 0 }]));
    this.views.clear();
    this.pathsRoot = root;
    this.listedRoot = null;
    this.notify();
  }

  /** The walked paths (no stamps yet). The same paths as shown keep the sorted listings. */
  private takePaths(paths: readonly string[], root: string) {
    const same = this.pathsRoot === root && this.samePaths(paths);
    if (!same) {
      const next = new Map(paths.map((p) => [p, { path: p, mtime: 0, size: 0 }]));
      this.dropViews(this.pathsRoot === root && this.mode === "name" && sameVisible(this.meta, next));
      this.meta = next;
      this.scheduleSave();
    }
    this.pathsRoot = root;
    this.checkedRoot = root;
    this.listedRoot = null;
    this.notify();
  }

  /**
   * Drops the sorted listings after the paths changed. When only the app's
   * own or trashed files changed (a cache file written since the listing was
   * saved), the shown listings keep their identity: the tree is not built
   * again for a file it never shows.
   */
  private dropViews(keepShown: boolean) {
    if (!keepShown) {
      this.views.clear();
      return;
    }
    this.views.delete("allPaths");
    this.views.delete("mdStamps");
  }

  private samePaths(paths: Iterable<string>): boolean {
    let n = 0;
    for (const p of paths) {
      if (!this.meta.has(p)) return false;
      n++;
    }
    return n === this.meta.size;
  }

  /** Whether the current root's paths were confirmed by a walk of its folders. */
  get checked(): boolean {
    return this.root !== null && this.checkedRoot === this.root;
  }

  /**
   * Resolves once the current root's listing is checked against its folders
   * (listing it when nothing is under way); rejects when it cannot be listed.
   * Creating, naming, moving and deleting wait for it: a saved listing may
   * miss files another program added or still hold removed ones.
   */
  async whenChecked(): Promise<void> {
    let started = 0;
    while (!this.checked) {
      if (this.root === null) throw new Error("没有打开的库");
      const p = this.running ?? (started++ < 2 ? this.refresh() : null);
      if (!p) throw new Error("列出文件失败，请稍后再试");
      await p;
    }
  }

  /** Whether the path is one of `allFiles`, by one lookup. */
  shows(path: string): boolean {
    if (!visible(path) || path.endsWith("/.keep")) return false;
    // A note the interface made, wrote or moved after the listing's walk
    // began is as that change left it (its tab was placed before the walk's
    // listing is shown).
    const c = this.changes.get(path);
    if (c && c.seq > this.listedSince) return c.meta !== null;
    return this.meta.has(path);
  }

  /** The saved listing's text: the paths, the listing file itself among them (the next walk finds it). */
  private savedText(): string {
    // In the tree's name order where that listing is at hand, so the next
    // start's sort finds its input already in order (a pass, not a full sort).
    const named = this.mode === "name" ? (this.views.get("allFiles") as string[] | undefined) : undefined;
    let paths: string[];
    if (named && named.length <= this.meta.size) {
      const seen = new Set(named);
      paths = [...named];
      for (const p of this.meta.keys()) if (!seen.has(p)) paths.push(p);
    } else paths = [...this.meta.keys()];
    if (!this.meta.has(LISTING_PATH)) paths.push(LISTING_PATH);
    return JSON.stringify({ v: 1, paths });
  }

  /** A save still waiting is written at once (the listing is about to show another root). */
  private saveNow() {
    if (!this.saveTimer) return;
    clearTimeout(this.saveTimer);
    this.saveTimer = null;
    // A sliced save still under way would write an older picture after this one.
    this.saveGen++;
    if (this.root === null || this.checkedRoot !== this.root || this.meta.size === 0) return;
    void this.io.write(this.root, LISTING_PATH, this.savedText()).catch(() => undefined);
  }

  /** Saves the current root's paths for the next start, once changes settle. */
  private scheduleSave() {
    if (this.saveTimer) clearTimeout(this.saveTimer);
    const io = this.io;
    const root = this.root;
    if (root === null || typeof io.write !== "function") return;
    const timer: ReturnType<typeof setTimeout> = setTimeout(() => {
      // Made and written only once input is quiet: the text of a large
      // vault's paths is a long task that would land between keystrokes (a
      // start's listing changes while the user already types). The timer
      // stays set meanwhile, so a switch still writes it at once.
      void this.saveTurn().then(() => {
        if (this.saveTimer !== timer) return;
        this.saveTimer = null;
        // An empty vault has nothing to paint: no file is made in it.
        if (this.io !== io || this.root !== root || this.checkedRoot !== root || this.meta.size === 0) return;
        this.writeSliced(io, root);
      });
    }, this.saveDelay);
    this.saveTimer = timer;
  }

  /** Saves tried again, one after the other, because another tab held the file. */
  private busyRetries = 0;
  /** Counts the listing saves begun: a sliced one that a newer save passed gives up. */
  private saveGen = 0;
  /** The sliced listing save under way: the next one starts after it (one writer of the file at a time). */
  private writing: Promise<void> | null = null;

  /**
   * Writes the listing as the paths of this moment, made in slices between
   * which input is handled (a vault of ten thousand paths is tens of
   * milliseconds of work in one go, right after a rename by title).
   */
  private writeSliced(io: VaultIO, root: string) {
    const gen = ++this.saveGen;
    const current = () => gen === this.saveGen && this.io === io && this.root === root;
    const named = this.mode === "name" ? (this.views.get("allFiles") as string[] | undefined) : undefined;
    const keys = [...this.meta.keys()];
    const withListing = this.meta.has(LISTING_PATH);
    const turn = async () => {
      await this.saveTurn();
      if (!current()) throw new SaveGivenUp();
    };
    const run = (this.writing ?? Promise.resolve())
      .then(async () => {
        if (!current()) return;
        const parts = listingParts(named && named.length <= keys.length ? named : undefined, keys, withListing, turn);
        if (io.writeParts) await io.writeParts(root, LISTING_PATH, parts);
        else {
          const text: string[] = [];
          for await (const p of parts) text.push(p);
          if (current()) await io.write(root, LISTING_PATH, text.join(""));
        }
        this.busyRetries = 0;
      })
      .catch((e) => {
        if (e instanceof SaveGivenUp) return;
        // Another tab of the profile has the same file open for its own save
        // of this listing: a moment later the file is free again.
        if ((e as { name?: unknown } | null)?.name === "NoModificationAllowedError" && this.busyRetries < 3) {
          this.busyRetries++;
          if (current() && !this.saveTimer) this.scheduleSave();
          return;
        }
        this.log("路径列表保存失败", e);
      })
      .finally(() => {
        if (this.writing === run) this.writing = null;
      });
    this.writing = run;
  }

  /**
   * Takes a new listing. The sorted listings survive when the same paths are
   * listed (and, sorted by time, with the same times), so a refresh that found
   * only changed stamps does not sort the vault and rebuild its tree again; a
   * listing identical to the last one changes nothing and tells no one.
   */
  private replace(next: Map<string, FileMeta>, root: string, knownSamePaths?: boolean) {
    const prev = this.meta;
    let samePaths = this.pathsRoot === root && next.size === prev.size && knownSamePaths !== false;
    let sameStamps = samePaths && this.listedRoot === root;
    if (samePaths && (knownSamePaths === undefined || sameStamps))
      for (const [p, m] of next) {
        const o = prev.get(p);
        if (!o) {
          samePaths = sameStamps = false;
          break;
        }
        if (o.mtime !== m.mtime || o.size !== m.size) sameStamps = false;
      }
    const wasChecked = this.checkedRoot === root;
    this.meta = next;
    this.checkedRoot = root;
    if (sameStamps && wasChecked) return;
    if (!samePaths) this.scheduleSave();
    if (samePaths && this.mode === "name") this.views.delete("mdStamps");
    else this.dropViews(this.pathsRoot === root && this.mode === "name" && sameVisible(prev, next));
    this.listedRoot = root;
    this.pathsRoot = root;
    this.notify();
  }

  /**
   * The interface itself wrote a file at `path` (`size` bytes): the listing
   * takes it without listing the whole vault again. A new path is added to the
   * sorted listings; a known one only changes its stamp.
   */
  noteWritten(path: string, size: number, mtime: number = Date.now()) {
    this.notesWritten([{ path, size, mtime }]);
  }

  /**
   * `noteWritten` for a batch of files: one change of the listing. A file
   * given without its time gets the current one, marked provisional until a
   * listing of the storage gives the true stamp.
   */
  notesWritten(files: readonly { path: string; size: number; mtime?: number }[]) {
    const root = this.root;
    if (root === null || files.length === 0) return;
    const now = Date.now();
    const metas = files.map((f): FileMeta => (f.mtime === undefined ? { path: f.path, mtime: now, size: f.size, provisional: true } : { path: f.path, mtime: f.mtime, size: f.size }));
    for (const m of metas) this.noteChange(m.path, m);
    if (this.pathsRoot !== root) return;
    let added = false;
    for (const m of metas) {
      if (!this.meta.has(m.path)) added = true;
      this.meta.set(m.path, m);
    }
    if (!added && this.mode === "name") this.patchStamps(metas);
    else this.views.clear();
    if (added) this.scheduleSave();
    this.notify();
  }

  /**
   * The interface moved a file from `from` to `to` (`size` bytes there now):
   * the listing takes it without listing the vault again. Sorted by name,
   * each sorted listing is patched (one removal, one insertion found by
   * search) instead of sorting the vault again. False when `from` is not
   * listed: the caller lists the vault instead.
   */
  moved(from: string, to: string, size: number): boolean {
    const old = this.meta.get(from);
    if (this.root === null || this.pathsRoot !== this.root || !old || from === to || this.meta.has(to)) return false;
    this.meta.delete(from);
    this.meta.set(to, { path: to, mtime: Date.now(), size, provisional: true });
    this.noteChange(from, null);
    this.noteChange(to, this.meta.get(to)!);
    const plain = (p: string) => visible(p) && !p.endsWith("/.keep");
    if (this.mode === "name" && plain(from) && plain(to)) {
      const kinds: [string, (p: string) => boolean][] = [
        ["files", (p) => p.toLowerCase().endsWith(".md")],
        ["pdfs", (p) => p.toLowerCase().endsWith(".pdf")],
        ["allFiles", () => true],
      ];
      const before = this.views.get("allFiles") as string[] | undefined;
      for (const [name, takes] of kinds) {
        const v = this.views.get(name) as string[] | undefined;
        if (v) this.views.set(name, movedInSorted(v, from, takes(to) ? to : null));
      }
      const after = this.views.get("allFiles") as string[] | undefined;
      this.lastMove = before && after ? { before, after, from, to } : null;
      // The stamps at the moved one's place (their order is no one's concern).
      const stamps = this.views.get("mdStamps") as FileMeta[] | undefined;
      const at = stamps && isTextNotePath(from) && isTextNotePath(to) ? stamps.findIndex((m) => m.path === from) : -1;
      if (at >= 0) {
        const next = stamps!.slice();
        next[at] = { ...this.meta.get(to)! };
        this.views.set("mdStamps", next);
      } else this.views.delete("mdStamps");
      this.views.delete("allPaths");
    } else this.views.clear();
    this.scheduleSave();
    this.notify();
    return true;
  }

  /**
   * Puts new stamps of listed notes into the stamps list instead of making it
   * again from the whole listing (a save changes one stamp of 10,000), and
   * remembers the change, so that a reader of both lists (the content index)
   * looks at the changed stamps alone.
   */
  private patchStamps(metas: readonly FileMeta[]) {
    const stamps = this.views.get("mdStamps") as FileMeta[] | undefined;
    if (!stamps) return;
    const next = stamps.slice();
    // A pull's batch patches many stamps: one look-up table, not a scan of the list per stamp.
    let where: Map<string, number> | null = null;
    const indexOf = (path: string) => {
      if (metas.length <= 4) return next.findIndex((s) => s.path === path);
      where ??= new Map(next.map((s, i) => [s.path, i]));
      return where.get(path) ?? -1;
    };
    for (const m of metas) {
      if (!visible(m.path) || !isTextNotePath(m.path)) continue;
      const at = indexOf(m.path);
      if (at < 0) {
        this.views.delete("mdStamps");
        return;
      }
      next[at] = m;
    }
    this.views.set("mdStamps", next);
    this.stampPatches.push({ before: stamps, after: next, changed: metas });
    if (this.stampPatches.length > STAMP_PATCHES) this.stampPatches.shift();
  }

  /** The last patches of the stamps list, oldest first. */
  private stampPatches: { before: readonly FileMeta[]; after: readonly FileMeta[]; changed: readonly FileMeta[] }[] = [];

  /**
   * The stamps changed between the stamps list `before` and `after` when
   * `after` was made from it by patches alone (same paths, in the same
   * order); null when it was made otherwise or too many changes ago.
   */
  stampsChangedBetween(before: readonly FileMeta[], after: readonly FileMeta[]): FileMeta[] | null {
    const out: FileMeta[] = [];
    const seen = new Set<string>();
    let at = after;
    for (let i = this.stampPatches.length - 1; i >= 0 && at !== before; i--) {
      const p = this.stampPatches[i];
      if (p.after !== at) return null;
      // The newest stamp of a path is the one `after` holds.
      for (const m of p.changed) if (!seen.has(m.path)) seen.add(m.path), out.push(m);
      at = p.before;
    }
    return at === before ? out : null;
  }

  /** The last move `moved` patched into the listing of all files: that listing before and after it. */
  private lastMove: { before: readonly string[]; after: readonly string[]; from: string; to: string } | null = null;

  /**
   * The move that made the `allFiles` listing `after` out of `before`, when
   * that is all that changed between them: a reader of both (the tree)
   * patches what it made of the first instead of starting over.
   */
  moveBetween(before: readonly string[], after: readonly string[]): { from: string; to: string } | null {
    const m = this.lastMove;
    return m && m.before === before && m.after === after ? { from: m.from, to: m.to } : null;
  }

  /** Paths and stamps of the current root are listed. */
  get loaded(): boolean {
    return this.root !== null && this.listedRoot === this.root;
  }

  /** The paths of the current root are listed (their stamps may still be on the way). */
  get pathsLoaded(): boolean {
    return this.root !== null && this.pathsRoot === this.root;
  }

  get sortMode(): SortMode {
    return this.mode;
  }

  setSortMode(mode: SortMode) {
    this.mode = mode;
    this.views.clear();
    try {
      this.store?.setItem(SORT_KEY, mode);
    } catch {
      // kept for this session only
    }
    this.notify();
  }

  private sorted(paths: string[]): string[] {
    if (this.mode === "mtime") {
      const t = (p: string) => this.meta.get(p)?.mtime || 0;
      return paths.sort((a, b) => t(b) - t(a));
    }
    return paths.sort((a, b) => collator.compare(a, b));
  }

  // Sorted listings, computed once per listing and sort mode: a render (one
  // per keystroke) must not sort the whole vault again.
  private views = new Map<string, readonly unknown[]>();
  private once<T>(name: string, make: () => T[]): T[] {
    let v = this.views.get(name) as T[] | undefined;
    if (!v) {
      v = make();
      this.views.set(name, v);
    }
    return v;
  }

  private visiblePaths(): string[] {
    return [...this.meta.keys()].filter(visible);
  }

  // The listings below are shared until the next change: treat them as read-only.
  get files(): string[] {
    return this.once("files", () => this.sorted(this.visiblePaths().filter((p) => p.toLowerCase().endsWith(".md"))));
  }

  get pdfs(): string[] {
    return this.once("pdfs", () => this.sorted(this.visiblePaths().filter((p) => p.toLowerCase().endsWith(".pdf"))));
  }

  get allFiles(): string[] {
    return this.once("allFiles", () => this.sorted(this.visiblePaths().filter((p) => !p.endsWith("/.keep"))));
  }

  get emptyDirs(): string[] {
    return this.once("emptyDirs", () =>
      this.visiblePaths()
        .filter((p) => p.endsWith("/.keep"))
        .map((p) => p.slice(0, -"/.keep".length)),
    );
  }

  get mdStamps(): FileMeta[] {
    // The listing's own stamps (never changed in place: a change replaces
    // the entry), not copies: this list is made again after every save.
    return this.once("mdStamps", () => this.visiblePaths().filter(isTextNotePath).map((p) => this.meta.get(p)!));
  }

  /** Every listed path except the trash (the interface's history folder included). */
  get allPaths(): string[] {
    return this.once("allPaths", () => [...this.meta.keys()].filter((p) => !p.startsWith(".trash/")));
  }

  metaOf(path: string): FileMeta | undefined {
    return this.loaded ? this.meta.get(path) : undefined;
  }
}
