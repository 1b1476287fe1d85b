// Polling for a state the page or the server reaches in its own time.

/**
 * Asks `fn` every 200 ms until it gives something truthy, and gives that.
 * After `ms` the test fails naming `what`, and what `seen` reports when given.
 */
export async function until<T>(what: string, fn: () => Promise<T | null | undefined | false>, ms = 60_000, seen?: () => Promise<unknown>): Promise<T> {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}` + (seen ? `; saw ${JSON.stringify(await seen())}` : ""));
    await new Promise((r) => setTimeout(r, 200));
  }
}
