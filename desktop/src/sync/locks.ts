// One lock per (vault root, path): the sync engine's applies and the save
// pipeline's writes of one file never interleave. A private-storage vault is
// shared by every tab of the profile, so there the lock also holds the
// path's Web Lock: a save in one tab and a rename or an apply of the same
// file in another run one after the other, never into each other.

/** Runs `fn` holding the named lock of every tab of the origin. */
export type SharedLockFn = <T>(name: string, fn: () => Promise<T>) => Promise<T>;

/** The engine's Web Locks, or null where it has none (then a tab's own queue is all there is). */
export function webLocks(): SharedLockFn | null {
  const locks = (globalThis as { navigator?: { locks?: { request(name: string, cb: () => unknown): Promise<unknown> } } }).navigator?.locks;
  if (!locks || typeof locks.request !== "function") return null;
  return <T>(name: string, fn: () => Promise<T>) => locks.request(name, fn) as Promise<T>;
}

/** Roots the tabs of a profile share: the private-storage vaults. */
export function sharedRoot(root: string): boolean {
  return root.startsWith("opfs://");
}

export class PathLocks {
  private tails = new Map<string, Promise<void>>();

  /** `shared`: the lock across tabs taken for the roots `sharedRoot` names (none when null). */
  constructor(private readonly shared: SharedLockFn | null = webLocks()) {}

  /** Runs fn after every earlier holder of the same lock; a failing holder releases it. */
  run<T>(root: string, path: string, fn: () => Promise<T>): Promise<T> {
    const k = root + "\u0000" + path;
    const prev = this.tails.get(k) ?? Promise.resolve();
    const across = this.shared && sharedRoot(root) ? this.shared : null;
    // This tab's queue first: a tab holds (or waits for) a path's Web Lock once at a time.
    const result = prev.then(across ? () => across("pelnik.file." + k, fn) : fn);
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
