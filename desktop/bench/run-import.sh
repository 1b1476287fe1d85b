#!/bin/sh
# Bundles the import benchmark (the Obsidian import of the standard vault's
# 10,000 notes in Debian's Chromium against a raw copy of the same files,
# then search and the status panel in that vault) and runs it with Node.
# Needs the server built at ../build/server/pelnik-server (or
# PELNIK_SERVER_BIN) with the current web interface embedded, and python3;
# PELNIK_BENCH_DIST=DIR serves that build of the page instead.
#   sh bench/run-import.sh              the standard vault
#   sh bench/run-import.sh --smoke      300 notes: proves it still runs
#   sh bench/run-import.sh --notes N    the first N notes
# PELNIK_IMPORT_PROFILE=DIR writes CPU profiles of each measured step there
# (read them with node bench/profile-top.mjs FILE); with it,
# PELNIK_IMPORT_TRACE=search (steps: import, search, status) adds those steps'
# raw timeline traces.
set -e
cd "$(dirname "$0")/.."
out="$(mktemp -d "$(pwd)/node_modules/.import.XXXXXX")"
trap 'rm -rf "$out"' EXIT
: "${PELNIK_SERVER_BIN:=$(pwd)/../build/server/pelnik-server}"
export PELNIK_SERVER_BIN
if ! npx rolldown bench/import-bench.ts --platform node --format esm --external playwright-core -o "$out/import-bench.mjs" >"$out/bundle.log" 2>&1; then
  cat "$out/bundle.log" >&2
  exit 1
fi
cp bench/gen-small-vault.py "$out/"
node --max-old-space-size=4096 "$out/import-bench.mjs" "$@"
