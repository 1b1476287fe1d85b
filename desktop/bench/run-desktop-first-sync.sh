#!/bin/sh
# Bundles and runs the desktop program's first sync against Syncthing
# (desktop-first-sync.ts); builds side by side with --bin PATH (repeatable).
#   sh bench/run-desktop-first-sync.sh [--smoke] [--rounds N] [--bin PATH]...
# Under load: bash ../bench/busy.sh 2 sh bench/run-desktop-first-sync.sh ...
set -e
cd "$(dirname "$0")/.."
out="$(mktemp -d "$(pwd)/node_modules/.desktop-first-sync.XXXXXX")"
trap 'rm -rf "$out"' EXIT
: "${PELNIK_SERVER_BIN:=$(pwd)/../build/server/pelnik-server}"
export PELNIK_SERVER_BIN
if ! npx rolldown bench/desktop-first-sync.ts --platform node --format esm --external playwright-core -o "$out/desktop-first-sync.mjs" >"$out/bundle.log" 2>&1; then
  cat "$out/bundle.log" >&2
  exit 1
fi
cp bench/gen-small-vault.py "$out/"
node --max-old-space-size=4096 "$out/desktop-first-sync.mjs" "$@"
