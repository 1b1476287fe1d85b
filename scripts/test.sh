#!/usr/bin/env bash
# One command for a fresh Debian 12 machine: install what is missing, build
# everything and run every test suite. Exits non-zero when any suite fails.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
start=$(date +%s)
stamp() { echo "[test $(( $(date +%s) - start ))s] $*"; }

"$root/scripts/install-deps.sh" || exit 1
stamp "dependencies ready"
"$root/scripts/build.sh" || exit 1
stamp "build done"

export PELNIK_SERVER_BIN="$root/build/server/pelnik-server"
passed=0
failed=0
failures=()
suite() {  # name, command...
  local name="$1"; shift
  stamp "suite $name"
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); failures+=("$name"); fi
}

# A private PostgreSQL server for the store and HTTP suites, when the helper exists.
if [ -x "$root/scripts/pg-test-server.sh" ]; then
  pgenv="$(mktemp)"
  if "$root/scripts/pg-test-server.sh" start "$pgenv"; then
    # shellcheck disable=SC1090
    . "$pgenv"
    trap '"$root/scripts/pg-test-server.sh" stop "$pgenv"' EXIT
  else
    failed=$((failed + 1)); failures+=("postgres start")
  fi
fi

suite "server (ctest)" ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)"
# The suites that start the server process (label "process") once more, with
# the server on PostgreSQL.
if [ -n "${PELNIK_TEST_PG_URL:-}" ]; then
  suite "server on PostgreSQL (ctest -L process)" env PELNIK_TEST_DB=postgres \
    ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)" -L process
fi

if [ -f "$root/desktop/package.json" ]; then
  suite "web interface (vitest)" npm --prefix "$root/desktop" test --silent
  if grep -q '"e2e"' "$root/desktop/package.json"; then
    suite "web interface (browser)" npm --prefix "$root/desktop" run e2e --silent
  fi
fi

if [ -f "$root/server/tests/mcp-interop/package.json" ]; then
  suite "MCP interop" bash -c "cd '$root/server/tests/mcp-interop' && npm ci --silent --no-audit --no-fund && node run.mjs '$PELNIK_SERVER_BIN'"
fi

# The benchmarks still run (a few seconds; the full run is bench/run.sh).
suite "benchmark smoke" bash "$root/bench/run.sh" --smoke
suite "desktop benchmark smoke" bash "$root/desktop/shell/bench/run.sh" --smoke
suite "AI stream benchmark smoke" sh "$root/desktop/bench/run-ai-stream.sh" --smoke

# Unit tests once more under AddressSanitizer + UndefinedBehaviorSanitizer.
suite "sanitizers" bash "$root/scripts/test-sanitize.sh"

stamp "finished"
for f in "${failures[@]}"; do echo "FAILED: $f"; done
echo "suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
