// CPU profiles of a page's dedicated workers (the storage workers), which the
// page's own profile does not see: each worker is attached over the page's
// CDP session and driven through target messages.
import type { CDPSession } from "playwright-core";

type Attached = { sessionId: string; targetInfo: { type: string; title: string; url: string } };

/**
 * Profiles every worker the page has or starts; the returned function stops
 * them and gives their profiles by worker name. A worker that ended before
 * (the page ends its listing and storage workers) is left out.
 */
export async function profileWorkers(cdp: CDPSession, intervalUs = 1000): Promise<() => Promise<Map<string, unknown>>> {
  const workers: Attached[] = [];
  const waiting = new Map<number, (m: { result?: unknown }) => void>();
  let next = 1;
  const send = (sessionId: string, method: string, params: Record<string, unknown> = {}) =>
    new Promise<{ result?: unknown }>((resolve) => {
      const id = next++;
      waiting.set(id, resolve);
      // One that ends while asked never answers either.
      setTimeout(() => {
        if (waiting.delete(id)) resolve({});
      }, 30_000).unref?.();
      // A worker that has ended (listing and storage workers do) has no session left: it answers nothing.
      cdp.send("Target.sendMessageToTarget", { sessionId, message: JSON.stringify({ id, method, params }) }).catch(() => {
        waiting.delete(id);
        resolve({});
      });
    });
  const started: Promise<unknown>[] = [];
  cdp.on("Target.receivedMessageFromTarget", (e: { message: string }) => {
    const m = JSON.parse(e.message) as { id?: number; result?: unknown };
    if (m.id !== undefined) waiting.get(m.id)?.(m);
  });
  cdp.on("Target.detachedFromTarget", (e: { sessionId: string }) => {
    const i = workers.findIndex((w) => w.sessionId === e.sessionId);
    if (i >= 0) workers.splice(i, 1);
  });
  cdp.on("Target.attachedToTarget", (e: Attached) => {
    if (e.targetInfo.type !== "worker") return;
    workers.push(e);
    started.push(
      send(e.sessionId, "Profiler.enable")
        .then(() => send(e.sessionId, "Profiler.setSamplingInterval", { interval: intervalUs }))
        .then(() => send(e.sessionId, "Profiler.start")),
    );
  });
  await cdp.send("Target.setAutoAttach", { autoAttach: true, waitForDebuggerOnStart: false, flatten: false });
  return async () => {
    await Promise.all(started);
    const out = new Map<string, unknown>();
    for (const [i, w] of workers.entries()) {
      const r = (await send(w.sessionId, "Profiler.stop")) as { result?: { profile?: unknown } };
      if (r.result?.profile) out.set(`${i}-${w.targetInfo.title || "worker"}`.replace(/[^A-Za-z0-9_-]/g, "_"), r.result.profile);
    }
    return out;
  };
}
