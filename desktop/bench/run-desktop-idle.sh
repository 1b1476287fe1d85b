#!/bin/sh
# Bundles the desktop idle-run benchmark (the desktop program's automatic
# sync run with nothing changed in a watched folder vault, the standard vault
# against a 200-note vault, real server) and runs it with Node. Needs the
# server built at ../build/server/pelnik-server (or PELNIK_SERVER_BIN), the
# desktop program at ../build/desktop/shell/larko-note-desktop (or
# LARKO_DESKTOP_BIN), xvfb-run and python3.
#   sh bench/run-desktop-idle.sh           the standard vault (several minutes: its first sync comes first)
#   sh bench/run-desktop-idle.sh --smoke   100 notes against 10: proves it still runs
set -e
cd "$(dirname "$0")/.."
out="$(mktemp -d "$(pwd)/node_modules/.desktop-idle.XXXXXX")"
trap 'rm -rf "$out"' EXIT
: "${PELNIK_SERVER_BIN:=$(pwd)/../build/server/pelnik-server}"
export PELNIK_SERVER_BIN
if ! npx rolldown bench/desktop-idle.ts --platform node --format esm --external playwright-core -o "$out/desktop-idle.mjs" >"$out/bundle.log" 2>&1; then
  cat "$out/bundle.log" >&2
  exit 1
fi
cp bench/gen-small-vault.py "$out/"
node --max-old-space-size=4096 "$out/desktop-idle.mjs" "$@"
