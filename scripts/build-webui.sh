#!/usr/bin/env bash
# Builds the web interface into desktop/dist (the server embeds it when it is
# configured and built afterwards). npm ci runs only when node_modules is
# missing or older than the lock file.
set -euo pipefail
cd "$(dirname "$0")/../desktop"
stamp=node_modules/.package-lock.json
if [[ ! -f $stamp || package-lock.json -nt $stamp ]]; then
  npm ci --no-audit --no-fund
fi
npm run build
