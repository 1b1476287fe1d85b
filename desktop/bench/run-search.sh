#!/bin/sh
# Bundles the search and graph benchmark and runs it with Node (garbage
# collection exposed for the retained-memory figure).
set -e
cd "$(dirname "$0")/.."
out="$(mktemp -d)"
npx rolldown bench/search-bench.ts --platform node --format esm -o "$out/search-bench.mjs" >/dev/null
node --expose-gc --max-old-space-size=4096 "$out/search-bench.mjs"
rm -rf "$out"
