#!/bin/sh
# Bundles and runs the desktop first-sync profile (desktop-profile.ts).
#   PELNIK_DESKTOP_PERF=DIR sh bench/run-desktop-profile.sh [VAULT]
set -e
cd "$(dirname "$0")/.."
out="$(mktemp -d "$(pwd)/node_modules/.desktop-profile.XXXXXX")"
trap 'rm -rf "$out"' EXIT
: "${PELNIK_SERVER_BIN:=$(pwd)/../build/server/pelnik-server}"
export PELNIK_SERVER_BIN
if ! npx rolldown bench/desktop-profile.ts --platform node --format esm --external playwright-core -o "$out/desktop-profile.mjs" >"$out/bundle.log" 2>&1; then
  cat "$out/bundle.log" >&2
  exit 1
fi
cp bench/gen-small-vault.py "$out/"
node --max-old-space-size=4096 "$out/desktop-profile.mjs" "$@"
