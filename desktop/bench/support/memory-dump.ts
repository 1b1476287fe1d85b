// Chromium's own account of its memory by allocator (its memory-infra
// dump), taken through a page's DevTools session: where a process's
// resident memory goes (V8 heaps, Blink's garbage-collected heap, the
// partition allocators, malloc), which /proc cannot tell.
import type { CDPSession } from "playwright-core";

type Allocator = { attrs?: { size?: { value: string }; allocated_objects_size?: { value: string } } };
type DumpEvent = { ph: string; pid: number; args?: { dumps?: { allocators?: Record<string, Allocator> } } };

/**
 * Sizes (bytes) by allocator for each process of the page's browser, keyed
 * by process id; an allocator's size includes those below it ("v8" holds
 * "v8/main" and the workers' "v8/workers/…"). `afterGc`: each process
 * collects its garbage first, so the dump shows what is still held.
 */
export async function memoryDump(cdp: CDPSession, afterGc = false): Promise<Map<number, Map<string, number>>> {
  const events: DumpEvent[] = [];
  const onData = (e: { value: object[] }) => events.push(...(e.value as DumpEvent[]));
  cdp.on("Tracing.dataCollected", onData);
  const complete = new Promise<void>((resolve) => cdp.once("Tracing.tracingComplete", () => resolve()));
  await cdp.send("Tracing.start", {
    traceConfig: { includedCategories: ["disabled-by-default-memory-infra"], excludedCategories: ["*"], memoryDumpConfig: { triggers: [] } },
    transferMode: "ReportEvents",
  });
  const r = (await cdp.send("Tracing.requestMemoryDump", { deterministic: afterGc, levelOfDetail: "detailed" })) as { success: boolean };
  await cdp.send("Tracing.end");
  await complete;
  cdp.off("Tracing.dataCollected", onData);
  const out = new Map<number, Map<string, number>>();
  if (!r.success) return out;
  for (const e of events) {
    const allocators = e.ph === "v" ? e.args?.dumps?.allocators : undefined;
    if (!allocators) continue;
    const sizes = out.get(e.pid) ?? new Map<string, number>();
    for (const [name, a] of Object.entries(allocators)) {
      const v = a.attrs?.size?.value;
      if (v) sizes.set(name, (sizes.get(name) ?? 0) + parseInt(v, 16));
      // What the allocator's objects take of its size: the rest is free
      // space it keeps (a freed object's page not given back).
      const live = a.attrs?.allocated_objects_size?.value;
      if (live) sizes.set(name + "#live", (sizes.get(name + "#live") ?? 0) + parseInt(live, 16));
    }
    out.set(e.pid, sizes);
  }
  return out;
}

/** The largest allocators, the partitions three levels deep, as "name size" parts (MiB). */
export function largestAllocators(sizes: Map<string, number>, min = 4 * 1048576): string[] {
  return [...sizes]
    .filter(([name, n]) => n >= min && name.split("/").length <= (name.includes("/partitions/") ? 3 : 2) && !name.endsWith("/allocated_objects"))
    .sort((x, y) => y[1] - x[1])
    .map(([name, n]) => `${name} ${Math.round(n / 1048576)}`);
}
