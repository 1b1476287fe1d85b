// How a piece of work grows with its input, measured without trusting the
// clock's absolute figures: the same work at two sizes, timed back to back
// several times and the smallest ratio of the two kept (a busy machine only
// ever adds time, and adds it to both sizes alike). Linear work grows about
// as the size does; quadratic work grows with its square, far past any
// generous bound. The
// sizes are kept modest so that the garbage collector's own growth with a
// large heap does not pass for the work's.

// The process's CPU time where there is one (Node), else the wall clock. On a
// machine with more runnable work than cores the wall clock also counts the
// time the test sat waiting for a core, and the longer of two timings waits
// through more of those turns: under a load of ten per core that alone
// tripled a linear ratio. CPU time counts only the work.
const cpuMs: () => number =
  typeof process !== "undefined" && typeof process.cpuUsage === "function"
    ? () => {
        const u = process.cpuUsage();
        return (u.user + u.system) / 1000;
      }
    : () => performance.now();

/** The fastest of `runs` timings of `reps` calls of `work(n)`, in milliseconds of CPU time. */
function fastest(work: (n: number) => void, n: number, reps: number, runs: number): number {
  let best = Infinity;
  for (let i = 0; i < runs; i++) {
    const t0 = cpuMs();
    for (let r = 0; r < reps; r++) work(n);
    best = Math.min(best, cpuMs() - t0);
  }
  return best;
}

/**
 * The time of `work(small * factor)` over that of `work(small)`. Both sizes
 * are warmed up first so that compiling the code is not counted, and the
 * work is repeated enough times that the small size's figure is well above
 * the timer's resolution.
 */
export function growth(work: (n: number) => void, small: number, factor: number, pairs = 7): number {
  const a = Math.round(small);
  const b = Math.round(small * factor);
  work(a);
  work(b);
  let reps = 1;
  while (reps < 4096 && fastest(work, a, reps, 1) < 4) reps *= 2;
  // Each pair is timed back to back, so both sizes see the same load; the
  // smallest ratio is kept (a stall inflates one pair, never all of them).
  let best = Infinity;
  for (let i = 0; i < pairs; i++) best = Math.min(best, fastest(work, b, reps, 1) / fastest(work, a, reps, 2));
  return best;
}
