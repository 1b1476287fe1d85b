// The V8 heap of each of a page's dedicated workers (the storage workers),
// which a collection of the page does not reach.
import type { CDPSession } from "playwright-core";

const MiB = (n: number) => (n / 1048576).toFixed(1);

/**
 * Each dedicated worker of the page: its V8 heap before and after a
 * collection of its own. Attaching makes the page start no worker it would
 * not have started; the session is left as it was.
 */
export async function workerHeaps(cdp: CDPSession): Promise<string[]> {
  type Attached = { sessionId: string; targetInfo: { type: string; title: string; url: string } };
  const workers: Attached[] = [];
  const waiting = new Map<number, (m: { result?: Record<string, number> }) => void>();
  let next = 1;
  const send = (sessionId: string, method: string) =>
    new Promise<{ result?: Record<string, number> }>((resolve) => {
      const id = next++;
      waiting.set(id, resolve);
      setTimeout(() => {
        if (waiting.delete(id)) resolve({});
      }, 5_000).unref?.();
      cdp.send("Target.sendMessageToTarget", { sessionId, message: JSON.stringify({ id, method, params: {} }) }).catch(() => {
        waiting.delete(id);
        resolve({});
      });
    });
  const onMessage = (e: { message: string }) => {
    const m = JSON.parse(e.message) as { id?: number; result?: Record<string, number> };
    if (m.id !== undefined) waiting.get(m.id)?.(m);
  };
  const onAttach = (e: Attached) => {
    if (e.targetInfo.type === "worker") workers.push(e);
  };
  cdp.on("Target.receivedMessageFromTarget", onMessage);
  cdp.on("Target.attachedToTarget", onAttach);
  await cdp.send("Target.setAutoAttach", { autoAttach: true, waitForDebuggerOnStart: false, flatten: false });
  await new Promise((r) => setTimeout(r, 500));
  const out = [`${workers.length} dedicated workers alive`];
  for (const w of workers) {
    const before = (await send(w.sessionId, "Runtime.getHeapUsage")).result;
    await send(w.sessionId, "HeapProfiler.collectGarbage");
    const after = (await send(w.sessionId, "Runtime.getHeapUsage")).result;
    const fmt = (h?: Record<string, number>) => (h ? `used ${MiB(h.usedSize)} / total ${MiB(h.totalSize)} MiB${h.embedderHeapUsedSize !== undefined ? `, embedder ${MiB(h.embedderHeapUsedSize)}` : ""}${h.backingStorageSize !== undefined ? `, array buffers ${MiB(h.backingStorageSize)}` : ""}` : "no answer");
    out.push(`  worker "${w.targetInfo.title}": ${fmt(before)}; after its collection ${fmt(after)}`);
  }
  await cdp.send("Target.setAutoAttach", { autoAttach: false, waitForDebuggerOnStart: false, flatten: false }).catch(() => undefined);
  cdp.off("Target.receivedMessageFromTarget", onMessage);
  cdp.off("Target.attachedToTarget", onAttach);
  return out;
}
