// The renderer's own work (style, layout, paint), which a CPU profile lumps
// together as "(program)": recorded with a timeline trace over a CDP session
// and summed for the page's main thread.

/** Timeline events of the renderer main thread that the summary adds up. */
export const RENDER_EVENTS = ["UpdateLayoutTree", "Layout", "PrePaint", "Paint", "Layerize", "Commit", "HitTest", "ParseHTML", "FunctionCall", "MajorGC", "MinorGC", "V8.GC_SCAVENGER", "V8.GC_MARK_COMPACTOR"];

/**
 * Starts a trace; the returned function ends it and sums each event's time
 * (ms) on the main thread. `onEvents`, when given, also gets every event.
 */
export async function startTimeline(cdp, onEvents, { invalidations = false } = {}) {
  const events = [];
  const collect = (e) => events.push(...e.value);
  cdp.on("Tracing.dataCollected", collect);
  // The tasks themselves (ThreadControllerImpl::RunTask) only when every event is asked for;
  // with `invalidations`, what invalidated style and layout (costly: for profiling only).
  const categories = "devtools.timeline,v8,blink" + (onEvents ? ",toplevel" : "") + (invalidations ? ",disabled-by-default-devtools.timeline.invalidationTracking" : "");
  await cdp.send("Tracing.start", { categories, transferMode: "ReportEvents" });
  return async () => {
    const done = new Promise((res) => cdp.once("Tracing.tracingComplete", res));
    await cdp.send("Tracing.end");
    await done;
    cdp.off("Tracing.dataCollected", collect);
    // The page's main thread is the one that dispatched its input events.
    const main = mainThread(events);
    onEvents?.(events);
    const sums = new Map();
    const add = (k, v) => sums.set(k, (sums.get(k) ?? 0) + v);
    for (const e of events) {
      if (!main || e.pid !== main.pid || e.tid !== main.tid) continue;
      if (invalidations && e.name.includes("Invalidation")) {
        // What asked for the work: by event, reason and the node's name.
        const d = e.args?.data ?? {};
        add(`invalidation ${e.name} ${d.reason ?? d.invalidationSet?.[0]?.classes ?? ""} ${d.nodeName ?? ""}`.trim(), 1);
      }
      if (e.ph !== "X" || !RENDER_EVENTS.includes(e.name)) continue;
      add(e.name, e.dur / 1000);
      // How much each did, beside its time: the counts that grow with what is drawn.
      add(e.name + " (count)", 1);
      if (e.name === "UpdateLayoutTree") add("UpdateLayoutTree (elements)", e.args?.elementCount ?? 0);
      if (e.name === "Layout") {
        add("Layout (dirty objects)", e.args?.beginData?.dirtyObjects ?? 0);
        add("Layout (total objects)", e.args?.beginData?.totalObjects ?? 0);
      }
    }
    return sums;
  };
}

function mainThread(events) {
  return events.find((e) => e.name === "EventDispatch") ?? events.find((e) => e.name === "UpdateLayoutTree");
}

/**
 * The main thread's tasks of `minMs` or more in a trace's events, each with
 * the time of the events inside it by name (scripts by their function and
 * place, timers and frames by their kind): which work made a long task.
 */
export function longTasks(events, minMs = 50) {
  const main = mainThread(events);
  if (!main) return [];
  const mine = events.filter((e) => e.ph === "X" && e.pid === main.pid && e.tid === main.tid);
  let t0 = Infinity;
  for (const e of events) if (e.ts > 0 && e.ts < t0) t0 = e.ts;
  const out = [];
  for (const task of mine) {
    if ((task.name !== "RunTask" && task.name !== "ThreadControllerImpl::RunTask") || task.dur / 1000 < minMs) continue;
    const end = task.ts + task.dur;
    const parts = new Map();
    for (const e of mine) {
      if (e === task || e.ts < task.ts || e.ts + e.dur > end) continue;
      const d = e.args?.data ?? {};
      const where = d.functionName || d.url ? ` ${d.functionName ?? ""} ${String(d.url ?? "").split("/").pop()}:${d.lineNumber ?? ""}` : "";
      const k = e.name + where;
      parts.set(k, (parts.get(k) ?? 0) + e.dur / 1000);
    }
    out.push({
      at: (task.ts - t0) / 1000,
      ms: task.dur / 1000,
      inside: Object.fromEntries([...parts].sort((a, b) => b[1] - a[1]).slice(0, 25)),
    });
  }
  return out;
}
