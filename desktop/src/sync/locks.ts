// One lock per (vault root, path): the sync engine's applies and the save
// pipeline's writes of one file never interleave. A private-storage vault is
// shared by every tab of the profile, so there the tabs also share a lock of
// the whole vault: a tab's saves, renames and reads hold it shared (with the
// path's own Web Lock, so two tabs' saves of one file still run one after the
// other), and the engine's applies hold it exclusive in bursts of files. A
// first download of ten thousand files asks the browser for a few hundred
// locks instead of ten thousand, and a save in another tab waits for at most
// one burst.

export type LockMode = "shared" | "exclusive";

/** Runs `fn` holding the named lock of every tab of the origin (exclusive unless told). */
export type SharedLockFn = <T>(name: string, fn: () => Promise<T>, mode?: LockMode) => Promise<T>;

type LockManager = { request(name: string, options: { mode: LockMode }, cb: () => unknown): Promise<unknown> };

/** The engine's Web Locks, or null where it has none (then a tab's own queue is all there is). */
export function webLocks(): SharedLockFn | null {
  const locks = (globalThis as { navigator?: { locks?: LockManager } }).navigator?.locks;
  if (!locks || typeof locks.request !== "function") return null;
  return <T>(name: string, fn: () => Promise<T>, mode: LockMode = "exclusive") => locks.request(name, { mode }, fn) as Promise<T>;
}

/**
 * Whether a tab of the profile holds or waits for a path's own lock. Asked
 * while this tab holds a vault exclusive: a tab of this build asks for a
 * path's lock only inside the vault's lock, so whoever does it then is a tab
 * still running an older build, which knows no vault lock (open since before
 * an update). Null where the browser cannot tell.
 */
export type OlderTabsFn = (root: string) => Promise<boolean>;

export function olderTabsByLocks(): OlderTabsFn | null {
  const locks = (globalThis as { navigator?: { locks?: { query?: () => Promise<{ held?: { name?: string }[]; pending?: { name?: string }[] }> } } }).navigator?.locks;
  if (!locks || typeof locks.query !== "function") return null;
  return async (root) => {
    // A path lock of another vault (open in another tab) says nothing about this one.
    const mine = FILE_LOCK + root + "\u0000";
    const q = await locks.query!();
    return [...(q.held ?? []), ...(q.pending ?? [])].some((l) => typeof l.name === "string" && l.name.startsWith(mine));
  };
}

const FILE_LOCK = "pelnik.file.";

/** Roots the tabs of a profile share: the private-storage vaults. */
export function sharedRoot(root: string): boolean {
  return root.startsWith("opfs://");
}

/** Work to do as this tab's apply burst of a vault ends, before the others may enter it. */
const burstEnds = new Map<string, (() => void)[]>();

/**
 * Runs `fn` as this tab's apply burst of the vault at `root` ends, before the
 * vault's lock goes to another tab, and says true; says false (and runs
 * nothing) when no burst of this tab holds the vault.
 */
export function atBurstEnd(root: string, fn: () => void): boolean {
  const list = burstEnds.get(root);
  if (!list) return false;
  list.push(fn);
  return true;
}

/** Files an apply burst takes at most, and how long it keeps the vault from the other tabs. */
export const BURST_FILES = 64;
export const BURST_MS = 250;
// An exclusive hold nobody uses is let go after this pause: the next
// file of a download is usually a moment away.
const IDLE_MS = 8;

/**
 * This tab's hold of one vault's lock. Everyone in the tab who needs the
 * vault while it is held joins the hold instead of asking the browser again;
 * an apply joins only an exclusive burst that has room, and otherwise waits
 * for the next one.
 */
class VaultHold {
  private mode: LockMode | null = null;
  private users = 0;
  private taken = 0;
  private full = false;
  private letGo: (() => void) | null = null;
  private asking: Promise<void> | null = null;
  private dropped: Promise<void> = Promise.resolve();
  private idle: ReturnType<typeof setTimeout> | null = null;
  private ends: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly root: string,
    private readonly shared: SharedLockFn,
    /** Run as an exclusive burst begins, before anyone enters it. */
    private readonly burstBegins: () => Promise<void> = async () => undefined,
  ) {}

  /** Enters the hold; says the mode it is held in. */
  async enter(apply: boolean): Promise<LockMode> {
    for (;;) {
      if (this.mode !== null && (!apply || (this.mode === "exclusive" && !this.full))) {
        this.users++;
        if (this.idle !== null) {
          clearTimeout(this.idle);
          this.idle = null;
        }
        if (apply && ++this.taken >= BURST_FILES) this.full = true;
        return this.mode;
      }
      if (this.asking) await this.asking;
      else if (this.mode !== null) await this.dropped;
      else this.asking = this.ask(apply ? "exclusive" : "shared");
    }
  }

  leave(): void {
    if (--this.users > 0) return;
    if (this.mode === "shared" || this.full) this.drop();
    else if (this.idle === null) this.idle = setTimeout(() => this.drop(), IDLE_MS);
  }

  private ask(mode: LockMode): Promise<void> {
    return new Promise<void>((granted, refused) => {
      this.shared(
        "pelnik.vault." + this.root,
        async () => {
          // Whatever it finds, the burst goes on: the check only makes applies careful.
          if (mode === "exclusive") await this.burstBegins().catch(() => undefined);
          return new Promise<void>((release) => {
            let out!: () => void;
            this.dropped = new Promise<void>((r) => (out = r));
            this.letGo = () => {
              release();
              out();
            };
            this.mode = mode;
            this.taken = 0;
            this.full = false;
            if (mode === "exclusive") {
              burstEnds.set(this.root, []);
              this.ends = setTimeout(() => {
                this.ends = null;
                this.full = true;
                if (this.users === 0) this.drop();
              }, BURST_MS);
            }
            this.asking = null;
            granted();
          });
        },
        mode,
      ).catch((e: unknown) => {
        // Refused by the browser: every waiter for this request fails with it.
        this.asking = null;
        refused(e);
      });
    });
  }

  private drop(): void {
    if (this.idle !== null) clearTimeout(this.idle);
    if (this.ends !== null) clearTimeout(this.ends);
    this.idle = this.ends = null;
    if (this.users > 0 || this.mode === null) return;
    const letGo = this.letGo;
    if (this.mode === "exclusive") {
      const ends = burstEnds.get(this.root) ?? [];
      burstEnds.delete(this.root);
      for (const fn of ends)
        try {
          fn();
        } catch (e) {
          console.error(e);
        }
    }
    this.mode = null;
    this.letGo = null;
    letGo?.();
  }
}

export class PathLocks {
  private tails = new Map<string, Promise<void>>();
  private holds = new Map<string, VaultHold>();

  /** Set once a tab of an older build was seen: applies take each path's lock again. */
  private olderTabs = false;

  /** `shared`: the locks across tabs taken for the roots `sharedRoot` names (none when null). */
  constructor(
    private readonly shared: SharedLockFn | null = webLocks(),
    private readonly findOlderTabs: OlderTabsFn | null = shared ? olderTabsByLocks() : null,
  ) {}

  /** Runs fn after every earlier holder of the same lock; a failing holder releases it. */
  run<T>(root: string, path: string, fn: () => Promise<T>): Promise<T> {
    return this.take(root, path, fn, false);
  }

  /**
   * As `run`, for the engine's apply of a pulled change: across tabs it holds
   * the vault exclusive in bursts, so the file needs no lock of its own.
   */
  apply<T>(root: string, path: string, fn: () => Promise<T>): Promise<T> {
    return this.take(root, path, fn, true);
  }

  private async take<T>(root: string, path: string, fn: () => Promise<T>, apply: boolean): Promise<T> {
    const across = this.shared && sharedRoot(root) ? this.shared : null;
    if (!across) return this.queued(root, path, fn);
    let hold = this.holds.get(root);
    if (!hold) {
      const find = this.findOlderTabs;
      const check = find
        ? async () => {
            if (!this.olderTabs && (await find(root))) this.olderTabs = true;
          }
        : undefined;
      this.holds.set(root, (hold = new VaultHold(root, across, check)));
    }
    // The vault first, then this tab's queue of the path: whoever waits in a
    // path's queue holds the vault already, so no burst waits on a queue
    // whose head waits for the burst to end.
    const mode = await hold.enter(apply);
    try {
      // Held exclusive, no other tab of this build is inside the vault: the
      // path's Web Lock would buy nothing, unless a tab of an older build
      // (which takes only the path's lock) was seen.
      const k = root + "\u0000" + path;
      return await this.queued(root, path, mode === "exclusive" && !this.olderTabs ? fn : () => across(FILE_LOCK + k, fn));
    } finally {
      hold.leave();
    }
  }

  private queued<T>(root: string, path: string, fn: () => Promise<T>): Promise<T> {
    const k = root + "\u0000" + path;
    const prev = this.tails.get(k) ?? Promise.resolve();
    const result = prev.then(fn);
    const tail = result.then(
      () => undefined,
      () => undefined,
    );
    this.tails.set(k, tail);
    void tail.then(() => {
      if (this.tails.get(k) === tail) this.tails.delete(k);
    });
    return result;
  }

  /** Whether someone in this tab holds or waits for the lock. */
  busy(root: string, path: string): boolean {
    return this.tails.has(root + "\u0000" + path);
  }
}
