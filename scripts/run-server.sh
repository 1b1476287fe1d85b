#!/usr/bin/env bash
# One command for a fresh Debian 12 machine: install what is missing, build,
# and run pelnik-server on SQLite with the web interface, data in ./data.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

export PELNIK_DATA_DIR="${PELNIK_DATA_DIR:-$root/data}"
export PELNIK_LISTEN="${PELNIK_LISTEN:-:8080}"
port="${PELNIK_LISTEN##*:}"
echo "pelnik-server: http://127.0.0.1:${port}/  (web interface: http://127.0.0.1:${port}/app/, data in ${PELNIK_DATA_DIR})"
exec "$root/build/server/pelnik-server"
