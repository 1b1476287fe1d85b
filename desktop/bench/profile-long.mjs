// Finds the long stretches of main-thread work in a .cpuprofile (CDP's
// Profiler format) and prints what ran in each: a stand-in for long-task
// attribution, which the browser does not give.
//   node bench/profile-long.mjs FILE [MIN_MS=40] [N=12]
// A stretch is a run of samples that are not "(idle)" with no gap of idle
// longer than 2 ms; each prints its length and its frames ranked by time
// spent in them and below (each sample counted once per function).
import { loadProfile } from "./cpuprofile.mjs";

const [file, minArg = "40", nArg = "12"] = process.argv.slice(2);
const min = Number(minArg);
const topN = Number(nArg);
const { p, byId, parent, keyOf } = loadProfile(file);
const idle = (id) => byId.get(id).callFrame.functionName === "(idle)";
const times = [];
let t = p.startTime;
for (let i = 0; i < p.samples.length; i++) {
  t += p.timeDeltas[i] ?? 0;
  times.push(t);
}
const stretches = [];
let start = -1;
let lastBusy = -1;
for (let i = 0; i < p.samples.length; i++) {
  if (idle(p.samples[i])) {
    if (start >= 0 && times[i] - times[lastBusy] > 2000) {
      stretches.push([start, lastBusy]);
      start = -1;
    }
    continue;
  }
  if (start < 0) start = i;
  lastBusy = i;
}
if (start >= 0) stretches.push([start, lastBusy]);
const long = stretches.filter(([a, b]) => (times[b] - times[a]) / 1000 >= min);
console.log(`${stretches.length} stretches, ${long.length} of ${min} ms or more`);
for (const [a, b] of long) {
  const incl = new Map();
  const self = new Map();
  for (let i = a; i <= b; i++) {
    if (idle(p.samples[i])) continue;
    const d = (p.timeDeltas[i + 1] ?? 0) / 1000;
    const sk = keyOf(byId.get(p.samples[i]));
    self.set(sk, (self.get(sk) ?? 0) + d);
    const seen = new Set();
    for (let id = p.samples[i]; id !== undefined; id = parent.get(id)) {
      const k = keyOf(byId.get(id));
      if (seen.has(k)) continue;
      seen.add(k);
      incl.set(k, (incl.get(k) ?? 0) + d);
    }
  }
  console.log(`\n@ ${((times[a] - p.startTime) / 1000).toFixed(0)} ms: ${((times[b] - times[a]) / 1000).toFixed(1)} ms`);
  const rank = (m) => [...m].sort((x, y) => y[1] - x[1]).slice(0, topN);
  console.log("  inclusive:");
  for (const [k, v] of rank(incl)) console.log(`    ${v.toFixed(1).padStart(7)} ms  ${k}`);
  console.log("  self:");
  for (const [k, v] of rank(self).slice(0, 6)) console.log(`    ${v.toFixed(1).padStart(7)} ms  ${k}`);
}
