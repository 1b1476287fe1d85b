// One lock per (vault root, path): the sync engine's applies and the save
// pipeline's writes of one file never interleave.

export class PathLocks {
  private tails = new Map<string, Promise<void>>();

  /** Runs fn after every earlier holder of the same lock; a failing holder releases it. */
  run<T>(root: string, path: string, fn: () => Promise<T>): Promise<T> {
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

  /** Whether someone holds or waits for the lock. */
  busy(root: string, path: string): boolean {
    return this.tails.has(root + "\u0000" + path);
  }
}
