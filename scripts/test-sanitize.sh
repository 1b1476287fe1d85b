#!/usr/bin/env bash
# The server's unit tests once under AddressSanitizer + UndefinedBehaviorSanitizer,
# built into build-asan without the web interface. Test binaries that start
# the server process are left out to keep this quick (the server binary is
# still built sanitized and those suites run un-sanitized in the main run).
#   PELNIK_SANITIZE_ALL=1 runs every test binary.
#   PELNIK_SANITIZE_JOBS caps the build's and the tests' parallel jobs.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-asan}"
start=$(date +%s)
jobs="${PELNIK_SANITIZE_JOBS:-$(nproc)}"

# -O1 with line tables, the sanitizers' usual setting: the instrumented code
# runs much faster than at -O0 (the sanitized server starts well within its
# readiness limit on a busy machine) and the build writes a fraction of the
# debug info; reports still name each frame's function, file and line.
# Asserts stay on (Debug leaves NDEBUG unset).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELNIK_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
  -DPELNIK_WEBUI_DIST="$build/no-webui" >/dev/null || exit 1

# Suites whose code under test handles no outside bytes, offsets or buffers
# of its own (fixed texts, command lines built from std::string pieces, a
# one-shot channel, small file-system helpers): an instrumented build of them
# costs a build slot and can find nothing the main run does not. Everything
# that parses, merges, stores, frames or serves stays in.
skip=" startup_unit_test shell_about_test shell_firewall_test shell_opener_test shell_print_channel_test "
tests=()
for src in "$root"/server/tests/*_test.cpp; do
  name="$(basename "$src" .cpp)"
  if [ "${PELNIK_SANITIZE_ALL:-}" != 1 ]; then
    grep -q "ServerProcess" "$src" && continue
    [[ $skip == *" $name "* ]] && continue
  fi
  tests+=("$name")
done
# The desktop program's core suites (no display needed); the end-to-end
# suite runs the GTK program and stays in the main run.
for src in "$root"/desktop/shell/tests/*_test.cpp; do
  name="shell_$(basename "$src" .cpp)"
  case "$name" in *e2e*) continue ;; esac
  [[ ${PELNIK_SANITIZE_ALL:-} != 1 && $skip == *" $name "* ]] && continue
  tests+=("$name")
done
for src in "$root"/plugins/tests/*_test.cpp; do
  tests+=("plugins_$(basename "$src" .cpp)")
done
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
