// Profiles the desktop program's first sync of a vault (default the
// standard one): A uploads, B downloads, each under `perf record` (see
// PELNIK_DESKTOP_PERF in desktop-sync.ts). Run with
//   PELNIK_DESKTOP_PERF=DIR sh bench/run-desktop-profile.sh [VAULT]
// then perf report -i DIR/b-web.data (JIT frames named through /tmp/perf-PID.map).
import { mkdtempSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { desktopFirstSync } from "./desktop-sync";
import { generateVault } from "./support/files";

async function main() {
  let src = process.argv[2];
  let made: string | null = null;
  if (!src) {
    made = mkdtempSync(join(tmpdir(), "desktop-profile-"));
    generateVault(made);
    src = made;
  }
  try {
    const load0 = loadavg();
    const r = await desktopFirstSync(src, () => "", "", 1_200_000);
    console.log(`A ${(r.aMs / 1000).toFixed(1)} s, B ${(r.bMs / 1000).toFixed(1)} s; load ${load0.map((x) => x.toFixed(1)).join(" ")} → ${loadavg().map((x) => x.toFixed(1)).join(" ")}`);
  } finally {
    if (made) rmSync(made, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
