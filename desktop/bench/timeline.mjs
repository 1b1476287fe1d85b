// The renderer's own work (style, layout, paint), which a CPU profile lumps
// together as "(program)": recorded with a timeline trace over a CDP session
// and summed for the page's main thread.

/** Timeline events of the renderer main thread that the summary adds up. */
export const RENDER_EVENTS = ["UpdateLayoutTree", "Layout", "PrePaint", "Paint", "Layerize", "Commit", "HitTest", "ParseHTML", "FunctionCall", "MajorGC", "MinorGC", "V8.GC_SCAVENGER", "V8.GC_MARK_COMPACTOR"];

/** Starts a trace; the returned function ends it and sums each event's time (ms) on the main thread. */
export async function startTimeline(cdp) {
  const events = [];
  const collect = (e) => events.push(...e.value);
  cdp.on("Tracing.dataCollected", collect);
  await cdp.send("Tracing.start", { categories: "devtools.timeline,v8,blink", transferMode: "ReportEvents" });
  return async () => {
    const done = new Promise((res) => cdp.once("Tracing.tracingComplete", res));
    await cdp.send("Tracing.end");
    await done;
    cdp.off("Tracing.dataCollected", collect);
    // The page's main thread is the one that dispatched its input events.
    const main = events.find((e) => e.name === "EventDispatch") ?? events.find((e) => e.name === "UpdateLayoutTree");
    const sums = new Map();
    for (const e of events) {
      if (e.ph !== "X" || !main || e.pid !== main.pid || e.tid !== main.tid || !RENDER_EVENTS.includes(e.name)) continue;
      sums.set(e.name, (sums.get(e.name) ?? 0) + e.dur / 1000);
    }
    return sums;
  };
}
