#!/bin/sh
# Bundles the scale benchmark (the standard vault against a 200-note vault in
# Debian's Chromium, real server) and runs it with Node. Needs the server
# built at ../build/server/pelnik-server (or PELNIK_SERVER_BIN) with the
# current web interface embedded, and python3.
#   sh bench/run-scale.sh           the standard vault (several minutes)
#   sh bench/run-scale.sh --smoke   100 notes against 10: proves it still runs
# PELNIK_SCALE_PROFILE=DIR writes CPU profiles of each measured step there
# (read them with node bench/profile-top.mjs FILE [N] [--inclusive]);
# with it, PELNIK_SCALE_TRACE=1 adds each step's style, layout, paint and
# garbage collection time and its tasks of 40 ms or more with what ran inside
# them (STEP.long.json), and PELNIK_SCALE_ALLOC=1 its allocation samples;
# PELNIK_SCALE_PROFILE_ROUND=N profiles the typing round N (0, the first, by
# default; a later one shows typing without the start's work beside it);
# PELNIK_SCALE_HEAP=1 sums a heap snapshot of the open vault by kind (small-heap.json, big-heap.json);
# PELNIK_SCALE_PROFILE_STEPS=typing,... keeps the profiles to those steps and
# PELNIK_SCALE_INVALIDATIONS=1 (with the trace) names what invalidated style.
# node bench/profile-long.mjs FILE [MIN_MS] names the frames of each long
# stretch of work in a profile.
# PELNIK_SCALE_SKIP_IMPORT=1 leaves the import out (load, typing, search,
# switch and heap only); PELNIK_SCALE_LOAD_ONLY=1 the cold and warm loads
# (and the heap) alone.
set -e
cd "$(dirname "$0")/.."
out="$(mktemp -d "$(pwd)/node_modules/.scale.XXXXXX")"
trap 'rm -rf "$out"' EXIT
: "${PELNIK_SERVER_BIN:=$(pwd)/../build/server/pelnik-server}"
export PELNIK_SERVER_BIN
if ! npx rolldown bench/scale-bench.ts --platform node --format esm --external playwright-core -o "$out/scale-bench.mjs" >"$out/bundle.log" 2>&1; then
  cat "$out/bundle.log" >&2
  exit 1
fi
cp bench/gen-small-vault.py "$out/"
node --max-old-space-size=4096 "$out/scale-bench.mjs" "$@"
