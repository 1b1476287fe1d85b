#!/bin/sh
# Bundles the idle-run benchmark (the automatic sync run with nothing changed,
# the standard vault in private storage against a 200-note vault, Debian's
# Chromium, real server) and runs it with Node. Needs the server built at
# ../build/server/pelnik-server (or PELNIK_SERVER_BIN) with the current web
# interface embedded, and python3.
#   sh bench/run-idle.sh           the standard vault (several minutes: its first sync comes first)
#   sh bench/run-idle.sh --smoke   100 notes against 10: proves it still runs
# PELNIK_IDLE_PROFILE=DIR writes CPU profiles of an idle and a walking run
# of each vault there (node bench/profile-top.mjs FILE).
set -e
cd "$(dirname "$0")/.."
out="$(mktemp -d "$(pwd)/node_modules/.idle.XXXXXX")"
trap 'rm -rf "$out"' EXIT
: "${PELNIK_SERVER_BIN:=$(pwd)/../build/server/pelnik-server}"
export PELNIK_SERVER_BIN
if ! npx rolldown bench/idle-bench.ts --platform node --format esm --external playwright-core -o "$out/idle-bench.mjs" >"$out/bundle.log" 2>&1; then
  cat "$out/bundle.log" >&2
  exit 1
fi
cp bench/gen-small-vault.py "$out/"
node --max-old-space-size=4096 "$out/idle-bench.mjs" "$@"
