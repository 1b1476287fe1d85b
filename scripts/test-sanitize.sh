#!/usr/bin/env bash
# The unit suites under AddressSanitizer + UndefinedBehaviorSanitizer, built
# into build-asan without the web interface. Test binaries that start the
# server process are left out to keep this quick (the server binary is still
# built sanitized and those suites run un-sanitized in the main run).
#   PELNIK_SANITIZE_ALL=1 runs every test binary.
#   PELNIK_SANITIZE_JOBS caps the build's and the tests' parallel jobs.
#   PELNIK_SANITIZE_OPT is the optimisation level (default -O0).
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-asan}"
start=$(date +%s)
jobs="${PELNIK_SANITIZE_JOBS:-$(nproc)}"

# -O0 with line tables: measured against -O1 on this build (the sanitized
# build plus its tests, CPU seconds on a busy machine), -O0 compiles about a
# fifth faster and its slower tests give back only a part of that; the
# whole pass costs about 15 % less. Line tables keep the debug info small;
# reports still name each frame's function, file and line. Asserts stay on
# (Debug leaves NDEBUG unset).
opt="${PELNIK_SANITIZE_OPT:--O0}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELNIK_SANITIZE=ON -DPELNIK_UNIT_TESTS=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="$opt -g1" -DCMAKE_C_FLAGS_DEBUG="$opt -g1" \
  -DPELNIK_WEBUI_DIST="$build/no-webui" >/dev/null || exit 1

# The suites labelled "sanitize" (CMakeLists.txt says which and why; the test
# command's optimised build leaves those also labelled "unit" out, so they
# run here only). Each test is its own target.
if [ "${PELNIK_SANITIZE_ALL:-}" = 1 ]; then
  # Every suite but the desktop program's end-to-end ones, which run the GTK
  # program and stay in the main run.
  select=(-E '^shell_.*e2e')
else
  select=(-L '^sanitize$')
fi
mapfile -t tests < <(ctest --test-dir "$build" -N "${select[@]}" | awk '$1 == "Test" && $2 ~ /^#/ {print $3}')
if [ "${#tests[@]}" -eq 0 ]; then
  echo "[sanitize] no test suites found in $build" >&2
  exit 1
fi
if ! ninja -C "$build" -j "$jobs" "${tests[@]}" > "$build/ninja.log" 2>&1; then
  tail -n 60 "$build/ninja.log"
  exit 1
fi
echo "[sanitize] built in $(( $(date +%s) - start ))s"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
regex="^($(IFS='|'; echo "${tests[*]}"))\$"
ctest --test-dir "$build" --output-on-failure -j "$jobs" -R "$regex"
rc=$?
echo "[sanitize] finished in $(( $(date +%s) - start ))s"
exit $rc
