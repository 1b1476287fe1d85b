// What a vault folder holds (its listed paths and their stamps), kept in
// memory from a full listing and brought up to date by what writes the
// folder tells: the app's own writes, other tabs' messages, a folder
// watcher. A listing then costs a stamp of each path touched since, not a
// walk of the whole vault (seconds at 10,000 files). Whoever keeps one must
// hear every writer; where it cannot tell (a message it cannot place, a
// watcher that overflowed or failed) it drops the picture and the next
// listing walks again.

import { isHiddenPath, type FileMeta } from "./vault-io";

export interface Stamp {
  mtime: number;
  size: number;
}

/**
 * The longest a picture answers listings before a full walk checks it once
 * more: a writer that told nothing (a page of an older version, say) is
 * found within this time.
 */
export const PICTURE_MAX_AGE_MS = 60 * 60 * 1000;

/** A walk's place in the picture's history: what was touched after it began is checked again. */
export interface WalkToken {
  epoch: number;
  since: number;
}

/** The path as listings name it: no empty segments. */
function norm(path: string): string {
  return path.includes("//") || path.startsWith("/") || path.endsWith("/") ? path.split("/").filter((p) => p !== "").join("/") : path;
}

export class VaultPicture {
  private files: Map<string, Stamp> | null = null;
  /**
   * `files` was handed out by `stampMap`: it stays as it was for whoever
   * holds it, and the first change after copies it.
   */
  private lent = false;
  /** Bumped each time `files` is replaced or dropped (not when a lent map is copied). */
  private generation = 0;
  /** Paths touched since the picture's stamps of them: path → the touch's number. */
  private unsure = new Map<string, number>();
  /** Writes in flight per path: their paths stay unsure until they end. */
  private busy = new Map<string, number>();
  private seq = 0;
  private epoch = 0;
  private walks = 0;
  private takenAt = 0;

  constructor(
    private readonly now: () => number = Date.now,
    private readonly maxAge: number = PICTURE_MAX_AGE_MS,
  ) {}

  /** Whether a listing may be answered without a walk. */
  get usable(): boolean {
    return this.files !== null && this.now() - this.takenAt < this.maxAge;
  }

  /** Paths touched and not checked since (tests, and the choice between stamps and a walk). */
  get unsureCount(): number {
    return this.unsure.size;
  }

  get size(): number {
    return this.files?.size ?? 0;
  }

  private recording(): boolean {
    return this.files !== null || this.walks > 0;
  }

  /** The file at `path` may have changed (written, removed, created) by someone. */
  touch(path: string): void {
    path = norm(path);
    if (!this.recording() || isHiddenPath(path)) return;
    this.unsure.set(path, ++this.seq);
  }

  /** A write of `path` begins; give its end the returned value. */
  begin(path: string): number {
    path = norm(path);
    this.busy.set(path, (this.busy.get(path) ?? 0) + 1);
    this.touch(path);
    return this.seq;
  }

  /**
   * The write `begin` announced ended; `stamp` is the written file's, when
   * the writer told it and the write succeeded. Only the path's last touch
   * may settle it: a later write, or another tab's, leaves it to be checked.
   */
  end(path: string, at: number, stamp: Stamp | null): void {
    path = norm(path);
    const n = (this.busy.get(path) ?? 1) - 1;
    if (n > 0) this.busy.set(path, n);
    else this.busy.delete(path);
    if (!stamp || stamp.mtime <= 0 || n > 0 || this.files === null || this.unsure.get(path) !== at) return;
    this.writable().set(path, { mtime: stamp.mtime, size: stamp.size });
    this.unsure.delete(path);
  }

  /**
   * `path` was removed or moved away. A path the picture does not know as a
   * file may be a folder, whose files it cannot name: the picture goes.
   */
  gone(path: string): void {
    path = norm(path);
    if (!this.recording() || isHiddenPath(path)) return;
    if (this.files !== null && !this.files.has(path) && !this.unsure.has(path)) this.drop();
    else this.touch(path);
  }

  /**
   * A watcher saw something happen at `path`: a file the picture knows, or a
   * new one, is checked at the next listing; a folder holding known files
   * (moved or removed as a whole) drops the picture, as does the vault's
   * own folder ("": a watcher that lost track reports every folder).
   */
  seen(path: string): void {
    path = norm(path);
    if (!this.recording()) return;
    if (path === "") return this.drop();
    if (isHiddenPath(path)) return;
    if (this.files !== null && !this.files.has(path)) {
      const under = path + "/";
      for (const p of this.files.keys())
        if (p.startsWith(under)) {
          this.drop();
          return;
        }
    }
    this.touch(path);
  }

  /** Forgets everything: the next listing walks. */
  drop(): void {
    this.files = null;
    this.lent = false;
    this.generation++;
    this.unsure.clear();
    this.epoch++;
  }

  /**
   * Whether a file is at `path`, where the picture can tell without asking
   * the storage: undefined for a path touched since, being written, or
   * hidden (which listings never show), and where there is no picture.
   */
  has(path: string): boolean | undefined {
    if (!this.usable) return undefined;
    path = norm(path);
    if (this.unsure.has(path) || this.busy.has(path) || isHiddenPath(path)) return undefined;
    return this.files!.has(path);
  }

  /** A full walk begins now. */
  walkStarted(): WalkToken {
    this.walks++;
    return { epoch: this.epoch, since: this.seq };
  }

  /**
   * A full walk begun at `token` ended with `listed` (null when it failed).
   * Paths touched after it began, or still being written, stay to be checked.
   */
  walkEnded(token: WalkToken, listed: readonly FileMeta[] | null): void {
    this.walks--;
    if (listed === null || token.epoch !== this.epoch) return;
    const files = new Map<string, Stamp>();
    for (const m of listed) files.set(m.path, { mtime: m.mtime, size: m.size });
    for (const [p, s] of this.unsure) if (s <= token.since && !this.busy.has(p)) this.unsure.delete(p);
    this.files = files;
    this.lent = false;
    this.generation++;
    this.takenAt = this.now();
  }

  /** The picture's map, to change: a copy first where the one held now was handed out. */
  private writable(): Map<string, Stamp> {
    if (this.lent) {
      this.files = new Map(this.files!);
      this.lent = false;
    }
    return this.files!;
  }

  /**
   * The listing as the picture holds it, after stamping the paths touched
   * since (`stat` gives null for a path that is no file). Null when the
   * picture cannot answer (none, too old, or so much touched that a walk
   * costs less): the caller walks and hands the result to `walkEnded`.
   */
  async listing(stat: (paths: string[]) => Promise<(Stamp | null)[]>, walkBelow = 0.5, statsAtMost = 256): Promise<FileMeta[] | null> {
    const files = await this.stamped(stat, walkBelow, statsAtMost);
    if (!files) return null;
    const out: FileMeta[] = [];
    for (const [path, st] of files) out.push({ path, mtime: st.mtime, size: st.size });
    return out;
  }

  /**
   * As `listing`, the picture's own map of path → stamp: no array of the
   * whole vault is made. The holder must not change it; it stays as it is
   * (a change of the picture after copies it first), and the next call
   * gives the same map while nothing changed, so a holder may keep what it
   * worked out from it.
   */
  async stampMap(stat: (paths: string[]) => Promise<(Stamp | null)[]>, walkBelow = 0.5, statsAtMost = 256): Promise<ReadonlyMap<string, Stamp> | null> {
    const files = await this.stamped(stat, walkBelow, statsAtMost);
    if (files) this.lent = true;
    return files;
  }

  /** The picture's map after stamping the paths touched since; null where a walk is due. */
  private async stamped(stat: (paths: string[]) => Promise<(Stamp | null)[]>, walkBelow: number, statsAtMost: number): Promise<Map<string, Stamp> | null> {
    if (!this.usable) return null;
    if (this.unsure.size > statsAtMost && this.unsure.size > this.files!.size * walkBelow) return null;
    const epoch = this.epoch;
    const generation = this.generation;
    const asked = [...this.unsure];
    if (asked.length > 0) {
      const stamps = await stat(asked.map(([p]) => p));
      if (epoch !== this.epoch || generation !== this.generation) return this.stamped(stat, walkBelow, statsAtMost);
      const files = this.writable();
      asked.forEach(([p, s], i) => {
        const st = stamps[i];
        if (st) files.set(p, { mtime: st.mtime, size: st.size });
        else files.delete(p);
        if (this.unsure.get(p) === s && !this.busy.has(p)) this.unsure.delete(p);
      });
    }
    return this.files;
  }
}

/**
 * Runs this app's change of the file at `path`: the picture (where there is
 * one) knows it at once, with the stamp the write told where `stampOf` gives
 * one, and learns that it ended even when it failed part way.
 */
export async function changeKnown<T>(pic: VaultPicture | null | undefined, path: string, op: () => Promise<T>, stampOf: (r: T) => Stamp | null = () => null): Promise<T> {
  const at = pic?.begin(path) ?? 0;
  let stamp: Stamp | null = null;
  try {
    const r = await op();
    stamp = stampOf(r);
    return r;
  } finally {
    pic?.end(path, at, stamp);
  }
}
