#!/bin/sh
# Bundles the sync benchmark and runs it with Node (garbage collection exposed
# for the heap figures). Needs the server built at ../build/server/pelnik-server
# (or PELNIK_SERVER_BIN); falls back to the in-process protocol model otherwise.
set -e
cd "$(dirname "$0")/.."
out="$(mktemp -d)"
: "${PELNIK_SERVER_BIN:=$(pwd)/../build/server/pelnik-server}"
export PELNIK_SERVER_BIN
npx rolldown bench/web-sync.ts --platform node --format esm -o "$out/web-sync.mjs" >/dev/null
node --expose-gc --max-old-space-size=4096 "$out/web-sync.mjs"
rm -rf "$out"
