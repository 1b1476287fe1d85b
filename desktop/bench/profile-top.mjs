// Prints the functions with the most self time in a .cpuprofile (CDP's
// Profiler format): node bench/profile-top.mjs FILE [N] [--inclusive]
// --inclusive ranks by time spent in a function and everything it called
// (each sample counted once per function however deep the recursion).
import { loadProfile } from "./cpuprofile.mjs";

const args = process.argv.slice(2);
const inclusive = args.includes("--inclusive");
const [file, n = "25"] = args.filter((a) => a !== "--inclusive");
const { p, byId, parent, keyOf } = loadProfile(file);
const time = new Map();
const dt = p.timeDeltas;
let total = 0;
for (let i = 0; i < p.samples.length; i++) {
  const d = dt[i] ?? 0;
  total += d;
  if (!inclusive) {
    const k = keyOf(byId.get(p.samples[i]));
    time.set(k, (time.get(k) ?? 0) + d);
    continue;
  }
  const seen = new Set();
  for (let id = p.samples[i]; id !== undefined; id = parent.get(id)) {
    const k = keyOf(byId.get(id));
    if (seen.has(k)) continue;
    seen.add(k);
    time.set(k, (time.get(k) ?? 0) + d);
  }
}
console.log(`total ${(total / 1000).toFixed(0)} ms sampled (${inclusive ? "inclusive" : "self"} time)`);
for (const [k, us] of [...time.entries()].sort((a, b) => b[1] - a[1]).slice(0, Number(n))) {
  console.log(`${(us / 1000).toFixed(0).padStart(8)} ms ${((100 * us) / total).toFixed(1).padStart(5)} %  ${k}`);
}
