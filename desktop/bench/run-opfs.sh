#!/bin/sh
# Bundles the private-storage layer benchmark (a page bundle for Chromium and
# the Node driver) and runs it: sh bench/run-opfs.sh [count] [rounds]
set -e
cd "$(dirname "$0")/.."
# Inside node_modules, so playwright-core (left out of the bundle) resolves from there.
out="$(mktemp -d "$(pwd)/node_modules/.opfs-bench.XXXXXX")"
trap 'rm -rf "$out"' EXIT
npx rolldown bench/support/opfs-bench-page.ts --platform browser --format iife -o "$out/page.js" >"$out/bundle.log" 2>&1 || { cat "$out/bundle.log" >&2; exit 1; }
npx rolldown bench/opfs-bench.ts --platform node --format esm --external playwright-core -o "$out/opfs-bench.mjs" >>"$out/bundle.log" 2>&1 || { cat "$out/bundle.log" >&2; exit 1; }
node "$out/opfs-bench.mjs" "$out/page.js" "$@"
