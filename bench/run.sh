#!/usr/bin/env bash
# Benchmarks: builds what they need, runs every benchmark against its
# baseline measured in the same run (raw SQLite, nginx, Syncthing, a bare
# loader) and prints tables of figures, targets and whether each is met.
#   bash bench/run.sh          full run (a few minutes; exits 1 when a target is missed)
#   bash bench/run.sh --smoke  seconds: proves the benchmarks still run
#   bash bench/run.sh push firstsync   only some sections (see bench/README.md)
#   bash bench/run.sh scale            the web interface in a 10,000-note vault
#   bash bench/run.sh import           the Obsidian import of the standard vault, then search and the status panel
#   bash bench/run.sh idle             the automatic sync run with nothing changed, standard vault in private storage
# BUILD_DIR (default build) selects the build folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

# "firstsync" and "scale" are the desktop's end-to-end benchmarks; every
# other section name goes to the server driver.
driver_args=()
sections=0
firstsync=0
scale=0
import=0
idle=0
smoke=()
for a in "$@"; do
  case "$a" in
    --smoke) smoke=(--smoke); driver_args+=("$a") ;;
    firstsync) firstsync=1 ;;
    scale) scale=1 ;;
    import) import=1 ;;
    idle) idle=1 ;;
    *) sections=$((sections + 1)); driver_args+=("$a") ;;
  esac
done
run_driver=1
if { [ "$firstsync" = 1 ] || [ "$scale" = 1 ] || [ "$import" = 1 ] || [ "$idle" = 1 ]; } && [ "$sections" = 0 ]; then run_driver=0; fi
if [ "$sections" = 0 ] && [ "$firstsync" = 0 ] && [ "$scale" = 0 ] && [ "$import" = 0 ] && [ "$idle" = 0 ]; then firstsync=1; scale=1; import=1; idle=1; fi

PELNIK_WITH_BENCH=1 "$root/scripts/install-deps.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
fi
ninja -C "$build" pelnik-server pelnik-bench >/dev/null
# nginx and wrk come from Debian's packages; nginx runs from a config in a
# temporary folder, never as the system service.
export PATH="$PATH:/usr/sbin"

rc=0
if [ "$run_driver" = 1 ]; then
  "$build/bench/pelnik-bench" "${driver_args[@]}" || rc=$?
fi
if [ "$firstsync" = 1 ]; then
  if [ ! -d "$root/desktop/node_modules" ]; then
    (cd "$root/desktop" && npm ci --no-audit --no-fund --silent)
  fi
  echo
  echo "== firstsync: the first sync of the benchmark vault, ours against Syncthing and a bare loader"
  r=0
  # The desktop program's run needs it built (a full run includes it).
  ninja -C "$build" larko-note-desktop >/dev/null 2>&1 || echo "(the desktop program did not build: its first sync is left out)"
  PELNIK_SERVER_BIN="$build/server/pelnik-server" LARKO_DESKTOP_BIN="$build/desktop/shell/larko-note-desktop" sh "$root/desktop/bench/run-first-sync.sh" "${smoke[@]}" || r=$?
  if [ "$r" -gt "$rc" ]; then rc=$r; fi
fi
if [ "$scale" = 1 ]; then
  if [ ! -d "$root/desktop/node_modules" ]; then
    (cd "$root/desktop" && npm ci --no-audit --no-fund --silent)
  fi
  echo
  echo "== scale: the web interface in the standard vault beside a 200-note vault"
  r=0
  PELNIK_SERVER_BIN="$build/server/pelnik-server" sh "$root/desktop/bench/run-scale.sh" "${smoke[@]}" || r=$?
  if [ "$r" -gt "$rc" ]; then rc=$r; fi
fi
if [ "$import" = 1 ]; then
  if [ ! -d "$root/desktop/node_modules" ]; then
    (cd "$root/desktop" && npm ci --no-audit --no-fund --silent)
  fi
  echo
  echo "== import: the Obsidian import of the standard vault beside a raw copy of the same files"
  r=0
  PELNIK_SERVER_BIN="$build/server/pelnik-server" sh "$root/desktop/bench/run-import.sh" "${smoke[@]}" || r=$?
  if [ "$r" -gt "$rc" ]; then rc=$r; fi
fi
if [ "$idle" = 1 ]; then
  if [ ! -d "$root/desktop/node_modules" ]; then
    (cd "$root/desktop" && npm ci --no-audit --no-fund --silent)
  fi
  echo
  echo "== idle: the automatic sync run with nothing changed, the standard vault in private storage beside a 200-note vault"
  r=0
  PELNIK_SERVER_BIN="$build/server/pelnik-server" sh "$root/desktop/bench/run-idle.sh" "${smoke[@]}" || r=$?
  if [ "$r" -gt "$rc" ]; then rc=$r; fi
fi
exit "$rc"
