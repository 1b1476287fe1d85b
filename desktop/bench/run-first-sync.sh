#!/bin/sh
# Bundles the first-sync benchmark and runs it with Node (garbage collection
# exposed for the heap figures). Needs the server built at
# ../build/server/pelnik-server (or PELNIK_SERVER_BIN), python3, and
# Syncthing for its baseline (skipped with a note when absent).
#   sh bench/run-first-sync.sh           the standard vault (about a minute)
#   sh bench/run-first-sync.sh --smoke   a small vault, seconds
#   PELNIK_BENCH_MEM_TRACE=1             the uploading browser's memory by process, each sample
#                                        (once a second in the run with no DevTools attached)
#   PELNIK_BENCH_MEM_PROBE=1             in that run, at the dump and as A's upload ends: by
#                                        allocator after a collection in every process, with what
#                                        live objects take of each allocator ("#live"), and each
#                                        storage worker's own heap before and after its collection
#   PELNIK_BENCH_MEM_DUMP=1              and by allocator (Chromium's own dump) as its upload ends;
#                                        in the run with no DevTools attached, once A holds
#                                        PELNIK_BENCH_MEM_DUMP_AT MiB (default 500)
#   sh bench/run-first-sync.sh --upload-pair   A's upload alone, this server build
#                                        (PELNIK_SERVER_BIN) against PELNIK_BASE_SERVER_BIN in
#                                        ABBA order, PELNIK_UPLOAD_ROUNDS rounds (2): ratios
#   sh bench/run-first-sync.sh --sync-pair     the whole browser first sync (A, then B) the same way:
#                                        each device's CPU-seconds by process and wall time, ratios
#                                        (python3 bench/thread-cpu.py PID OUT beside it gives
#                                        the CPU of every thread below PID)
#   sh bench/run-first-sync.sh --traced        the watched browser first sync alone; with
#                                        PELNIK_FIRST_SYNC_TRACE=DIR a timeline trace of A's upload
#                                        and of B's download (node bench/trace-top.mjs FILE)
set -e
cd "$(dirname "$0")/.."
# Bundled inside node_modules, so playwright-core (left out of the bundle)
# resolves from there.
out="$(mktemp -d "$(pwd)/node_modules/.first-sync.XXXXXX")"
trap 'rm -rf "$out"' EXIT
: "${PELNIK_SERVER_BIN:=$(pwd)/../build/server/pelnik-server}"
export PELNIK_SERVER_BIN
if ! npx rolldown bench/first-sync.ts --platform node --format esm --external playwright-core -o "$out/first-sync.mjs" >"$out/bundle.log" 2>&1; then
  cat "$out/bundle.log" >&2
  exit 1
fi
cp bench/gen-small-vault.py "$out/"
node --expose-gc --experimental-websocket --max-old-space-size=4096 "$out/first-sync.mjs" "$@"
