#!/bin/sh
# Bundles the streamed-answer parsing benchmark and runs it with Node.
#   sh desktop/bench/run-ai-stream.sh [--smoke]
set -e
cd "$(dirname "$0")/.."
out="$(mktemp -d)"
npx rolldown bench/ai-stream.ts --platform node --format esm -o "$out/ai-stream.mjs" >/dev/null
node "$out/ai-stream.mjs" "$@"
rm -rf "$out"
