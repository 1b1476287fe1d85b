// The private-storage vault layer in Debian's Chromium: writes, reads,
// listings and existence tests of small notes (2,000 by default) through the
// current layer and through the baseline that looks every folder up afresh
// (bench/support/opfs-baseline.ts), alternating in one browser. Prints
// medians and ratios; asserts nothing. Run from desktop/: sh bench/run-opfs.sh [count] [rounds]
import { createServer } from "node:http";
import { readFileSync } from "node:fs";
import { cpus, loadavg } from "node:os";
import { chromium } from "playwright-core";
import { chromiumPath } from "../tests/support/browser";
import { freePort } from "../tests/support/server";

const [bundlePath, countArg, roundsArg] = process.argv.slice(2);
const count = Number(countArg ?? 2000);
const rounds = Number(roundsArg ?? 3);
const bundle = readFileSync(bundlePath, "utf8");
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const port = await freePort();
const http = createServer((req, res) => {
  if (req.url === "/bundle.js") {
    res.writeHead(200, { "Content-Type": "text/javascript" });
    res.end(bundle);
  } else {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(`<!doctype html><meta charset="utf-8"><script src="/bundle.js"></script>`);
  }
});
await new Promise<void>((r) => http.listen(port, "127.0.0.1", r));
const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox", "--disable-gpu"] });
try {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForFunction(() => "runBench" in globalThis);
  console.log(`private-storage layer, ${count} notes, ${rounds} rounds each (load ${loadavg()[0].toFixed(1)} on ${cpus().length} cores)`);
  const r = await page.evaluate(([n, k]) => (globalThis as any).runBench(n, k), [count, rounds] as const);
  console.log("operation".padEnd(24) + "baseline".padStart(12) + "current".padStart(12) + "ratio".padStart(8) + "  per note now");
  for (const key of Object.keys(r.baseline[0])) {
    const b = median(r.baseline.map((f: Record<string, number>) => f[key]));
    const c = median(r.current.map((f: Record<string, number>) => f[key]));
    console.log(key.padEnd(24) + `${b.toFixed(0)} ms`.padStart(12) + `${c.toFixed(0)} ms`.padStart(12) + `${(b / c).toFixed(2)}x`.padStart(8) + `  ${((c / count) * 1000).toFixed(0)} µs`);
  }
  console.log(`(load after ${loadavg()[0].toFixed(1)})`);
} finally {
  await browser.close();
  http.close();
}
