// Turns for background work that must never land while the user types or
// points: each waits until input has been quiet a moment, then for the
// browser's idle time (or a background task where there is none).

export const INPUT_QUIET_MS = 300;

let lastInput = Number.NEGATIVE_INFINITY;
let listening = false;

/** Starts hearing input (idempotent); turns only wait on input heard after this. */
export function listenForInput(): void {
  if (listening || typeof window === "undefined" || typeof window.addEventListener !== "function") return;
  listening = true;
  const heard = () => {
    lastInput = Date.now();
  };
  for (const type of ["keydown", "pointerdown", "wheel", "touchstart", "beforeinput"]) window.addEventListener(type, heard, { capture: true, passive: true });
}

/** Milliseconds since the last input heard (Infinity when none). */
export function quietFor(): number {
  const q = Date.now() - lastInput;
  // A clock set back counts as quiet rather than holding work forever.
  return q < 0 ? INPUT_QUIET_MS : q;
}

type IdleCallback = (cb: () => void, opts?: { timeout: number }) => number;

/** Resolves in the browser's next idle time (at most a second away), whatever the input. */
export function idleSlot(): Promise<void> {
  const ric = (globalThis as { requestIdleCallback?: IdleCallback }).requestIdleCallback;
  if (typeof ric === "function") return new Promise<void>((r) => ric.call(globalThis, () => r(), { timeout: 1000 }));
  return new Promise<void>((r) => setTimeout(r, 0));
}

/** Resolves in idle time once input has been quiet for `INPUT_QUIET_MS`. */
export async function idleTurn(): Promise<void> {
  for (;;) {
    for (let q = quietFor(); q < INPUT_QUIET_MS; q = quietFor()) await new Promise<void>((r) => setTimeout(r, INPUT_QUIET_MS - q));
    await idleSlot();
    // Input that came while waiting for idle time holds the work again.
    if (quietFor() >= INPUT_QUIET_MS) return;
  }
}

/** `idleTurn`, or after `maxMs` whatever the input: work that may wait, but not forever. */
export function quietTurn(maxMs: number): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  return Promise.race([idleTurn(), new Promise<void>((r) => (timer = setTimeout(r, maxMs)))]).finally(() => clearTimeout(timer));
}
