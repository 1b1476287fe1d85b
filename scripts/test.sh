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
# Line tables only in the optimised product code (see CMakeLists.txt): the
# tests run the same -O2 code; the build spends less time on debug info.
# The unit suites are built and run once, in the sanitizer pass below.
CMAKE_EXTRA_ARGS="-DPELNIK_LINE_TABLES_ONLY=ON -DPELNIK_UNIT_TESTS=OFF ${CMAKE_EXTRA_ARGS:-}" "$root/scripts/build.sh" || exit 1
stamp "build done"

export PELNIK_SERVER_BIN="$root/build/server/pelnik-server"
passed=0
failed=0
failures=()
timings=()
logs="$(mktemp -d)"
# Each suite's output goes to the terminal and to a log, so that the run's
# last lines can say which tests of a failed suite failed and why.
suite() {  # name, command...
  local name="$1"; shift
  local log="$logs/$((passed + failed)).log" t0 rc
  t0=$(date +%s)
  stamp "suite $name"
  "$@" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  record "$name" "$rc" "$t0" "$log"
}
record() {  # name, exit code, start time, log
  timings+=("$(printf '%6ss  %s' $(( $(date +%s) - $3 )) "$1")")
  if [ "$2" -eq 0 ]; then passed=$((passed + 1)); else
    failed=$((failed + 1)); failures+=("$1"$'\t'"$4"); fi
}
# A suite started beside the others; its output is shown when it is joined.
bg_name="" bg_pid="" bg_t0=0 bg_log=""
suite_background() {  # name, command...
  bg_name="$1"; shift
  bg_log="$logs/background.log"; bg_t0=$(date +%s)
  stamp "suite $bg_name (started beside the next suites)"
  "$@" > "$bg_log" 2>&1 &
  bg_pid=$!
}
join_background() {
  [ -n "$bg_pid" ] || return 0
  local rc=0
  stamp "waiting for $bg_name"
  wait "$bg_pid" || rc=$?
  cat "$bg_log"
  record "$bg_name" "$rc" "$bg_t0" "$bg_log"
  bg_pid=""
}
# The failing tests of one suite's log: ctest's list and GoogleTest's
# failures with their messages, Vitest's failed files and assertion errors.
failure_digest() {
  [ -f "$1" ] || return 0
  sed 's/\x1b\[[0-9;]*m//g' "$1" | grep -aE -A1 '^\[  FAILED  \]|: Failure$|^[[:space:]]*[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)\)|^ (FAIL|×) |AssertionError|^(Error|TimeoutError|TypeError): |Test timed out|^FAILED|ERROR: AddressSanitizer|runtime error:' \
    | grep -av '^--$' | awk '!seen[$0]++' | tail -n 40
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

# The sanitizer pass is mostly its own second build. With cores to spare it
# builds and runs beside the interface's suites, on half of them; on a small
# machine it runs last, alone.
cores=$(nproc)
if [ "$cores" -ge 8 ]; then
  suite_background "sanitizers" env PELNIK_SANITIZE_JOBS=$((cores / 2)) bash "$root/scripts/test-sanitize.sh"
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

# The unit suites (only here) and the in-process store suites once more under
# AddressSanitizer + UndefinedBehaviorSanitizer.
if [ -n "$bg_pid" ]; then join_background; else
  suite "sanitizers" bash "$root/scripts/test-sanitize.sh"
fi

stamp "finished"
echo "time per suite:"
printf '  %s\n' "${timings[@]}"
for f in "${failures[@]}"; do
  echo
  echo "FAILED: ${f%%$'\t'*}"
  failure_digest "${f#*$'\t'}" | sed 's/^/    /'
done
echo "suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
