#!/usr/bin/env bash
# Builds the web interface (embedded into the server) and every C++ target.
# BUILD_DIR (default build) and CMAKE_BUILD_TYPE may be set by the caller.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

if [ -x "$root/scripts/build-webui.sh" ]; then
  "$root/scripts/build-webui.sh"
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" ${CMAKE_EXTRA_ARGS:-} >/dev/null
ninja -C "$build" -j "$(nproc)"
