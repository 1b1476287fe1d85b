// The desktop program's first sync (folder vault A → server → empty folder
// vault B, both sign-ins through the login form) against two Syncthing
// instances, in one invocation: Syncthing first, then each program given
// (--bin PATH, repeatable; default the built one) in turn, `--rounds N`
// times over, so builds compared see the same machine. Prints each run's
// wall time and CPU-seconds with the ratio to Syncthing's, and the load
// average. The desktop rows of run-first-sync.sh are the same run; this
// one leaves out the other paths. Run with
//   sh bench/run-desktop-first-sync.sh [--smoke] [--rounds N] [--bin PATH]...
// PELNIK_DESKTOP_PERF=DIR records each program under perf (desktop-sync.ts).
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { cpuKindsText, desktopBinary, desktopFirstSync } from "./desktop-sync";
import { syncthingFirstSync } from "./syncthing";
import { generateVault, walk } from "./support/files";

const smoke = process.argv.includes("--smoke");
const args = process.argv.slice(2);
const bins: string[] = [];
let rounds = 1;
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--bin") bins.push(args[++i]);
  else if (args[i] === "--rounds") rounds = Math.max(1, Number(args[++i]) || 1);
}
if (bins.length === 0) bins.push(desktopBinary());

/** The vault's files (the app's own hidden folders left out). */
const vaultFiles = (dir: string) => walk(dir).filter((p) => !p.split("/").some((part) => part.startsWith(".")));

/** The same files with the same bytes under both folders. */
function sameTree(a: string, b: string): boolean {
  const pa = vaultFiles(a);
  const pb = vaultFiles(b);
  if (pa.length !== pb.length || pa.some((p, i) => p !== pb[i])) return false;
  return pa.every((p) => readFileSync(join(a, p)).equals(readFileSync(join(b, p))));
}

const load = () => loadavg().map((x) => x.toFixed(1)).join(" ");

async function main() {
  const work = mkdtempSync(join(tmpdir(), "desktop-first-sync-"));
  try {
    const src = join(work, "vault");
    generateVault(src, smoke ? 4 : undefined);
    const n = vaultFiles(src).length;
    console.log(`desktop first sync against Syncthing, ${n} files${smoke ? " [smoke]" : ""}; load at start ${load()}`);
    const rows: string[] = [];
    for (let r = 0; r < rounds; r++) {
      const dst = join(work, `st-${r}`);
      mkdirSync(dst);
      const st = await syncthingFirstSync(join(work, `syncthing-${r}`), src, dst, n, (d) => sameTree(src, d), smoke ? 120_000 : 600_000);
      rmSync(dst, { recursive: true, force: true });
      rows.push(`round ${r + 1}: Syncthing ${(st.ms / 1000).toFixed(1)} s, ${st.cpu.toFixed(1)} CPU-s (load ${load()})`);
      console.error("  " + rows.at(-1));
      for (const bin of bins) {
        process.env.LARKO_DESKTOP_BIN = bin;
        const d = await desktopFirstSync(src, (dir) => (sameTree(src, dir) ? "same" : "differs"), "same", smoke ? 180_000 : 1_200_000);
        rows.push(
          `round ${r + 1}: ${bin}: ${(d.ms / 1000).toFixed(1)} s (A ${(d.aMs / 1000).toFixed(1)} s, B ${(d.bMs / 1000).toFixed(1)} s) = ${(d.ms / st.ms).toFixed(2)}× Syncthing; ` +
            `CPU-s A ${d.cpuA.toFixed(1)} + B ${d.cpuB.toFixed(1)} = ${((d.cpuA + d.cpuB) / Math.max(0.01, st.cpu)).toFixed(2)}× Syncthing's (load ${load()})\n` +
            `  CPU-s by process: A ${cpuKindsText(d.cpuKindsA)}; B ${cpuKindsText(d.cpuKindsB)}`,
        );
        console.error("  " + rows.at(-1));
      }
    }
    console.log(rows.join("\n"));
    console.log(`load at end ${load()}; CPU count ${execFileSync("nproc", { encoding: "utf8" }).trim()}`);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
