// A listing asked for by a stream of reports (a folder watch while a run
// writes thousands of files, each listing a walk of the vault and a new
// tree on screen): one at a time, the next no sooner than `factor` times
// the last one's cost after its end. A report always gets a listing that
// begins after it; reports meanwhile share that one.

export interface PaceClock {
  now(): number;
  later(fn: () => void, ms: number): unknown;
}

const realClock: PaceClock = { now: () => performance.now(), later: (fn, ms) => setTimeout(fn, ms) };

export function pacedRefresh(run: () => Promise<void>, factor = 4, clock: PaceClock = realClock): () => void {
  let running = false;
  let asked = false;
  let timed = false;
  let endedAt = -Infinity;
  let cost = 0;
  const start = () => {
    timed = false;
    asked = false;
    running = true;
    const t0 = clock.now();
    void run()
      .catch(() => undefined)
      .finally(() => {
        running = false;
        endedAt = clock.now();
        cost = endedAt - t0;
        if (asked) next();
      });
  };
  const next = () => {
    if (running || timed) return;
    const wait = endedAt + factor * cost - clock.now();
    if (wait <= 0) return start();
    timed = true;
    clock.later(start, wait);
  };
  return () => {
    asked = true;
    next();
  };
}
