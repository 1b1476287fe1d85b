#!/usr/bin/env bash
# Server benchmarks: builds what they need, runs every benchmark against its
# baseline measured in the same run (raw SQLite, nginx) and prints a table of
# figures, targets and whether each is met.
#   bash bench/run.sh          full run (a few minutes; exits 1 when a target is missed)
#   bash bench/run.sh --smoke  seconds: proves the benchmarks still run
# BUILD_DIR (default build) selects the build folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

PELNIK_WITH_BENCH=1 "$root/scripts/install-deps.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
fi
ninja -C "$build" pelnik-server pelnik-bench >/dev/null
# nginx and wrk come from Debian's packages; nginx runs from a config in a
# temporary folder, never as the system service.
export PATH="$PATH:/usr/sbin"
exec "$build/bench/pelnik-bench" "$@"
