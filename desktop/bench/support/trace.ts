// A Chromium trace of one stretch of a browser's work (the timeline
// categories the performance panel records), written as a JSON trace file
// that bench/trace-top.mjs breaks down.
import { writeFileSync } from "node:fs";
import type { CDPSession } from "playwright-core";

export const TIMELINE_CATEGORIES = [
  "devtools.timeline",
  "disabled-by-default-devtools.timeline",
  "disabled-by-default-devtools.timeline.frame",
  "toplevel",
  "blink",
  "blink.user_timing",
  "v8.execute",
  "loading",
];

/**
 * Starts tracing through a page's session (the trace covers every process of
 * its browser); the returned function stops it and writes the trace to `file`.
 */
export async function startTrace(cdp: CDPSession, categories = TIMELINE_CATEGORIES): Promise<(file: string) => Promise<void>> {
  await cdp.send("Tracing.start", {
    transferMode: "ReturnAsStream",
    traceConfig: { recordMode: "recordContinuously", includedCategories: categories, excludedCategories: ["*"] },
  } as never);
  return async (file: string) => {
    const done = new Promise<{ stream: string }>((resolve) => cdp.once("Tracing.tracingComplete", (e: { stream?: string }) => resolve({ stream: e.stream! })));
    await cdp.send("Tracing.end");
    const { stream } = await done;
    const parts: Buffer[] = [];
    for (;;) {
      const r = (await cdp.send("IO.read", { handle: stream, size: 8 << 20 } as never)) as { data: string; eof: boolean; base64Encoded?: boolean };
      parts.push(Buffer.from(r.data, r.base64Encoded ? "base64" : "utf8"));
      if (r.eof) break;
    }
    await cdp.send("IO.close", { handle: stream } as never);
    writeFileSync(file, Buffer.concat(parts));
  };
}
