#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, only when
# something is missing (apt-get update first, as a fresh machine needs).
set -euo pipefail

pkgs=(
  build-essential cmake ninja-build pkg-config git ca-certificates ccache
  libboost-dev libsqlite3-dev libpqxx-dev nlohmann-json3-dev libssl-dev
  libargon2-dev libjwt-dev libgtest-dev googletest
  postgresql chromium iproute2 util-linux
  libcurl4-openssl-dev minisign poppler-utils
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth xdotool fonts-wqy-zenhei
)
if [ "${PELNIK_WITH_BENCH:-}" = 1 ]; then pkgs+=(wrk nginx-light syncthing python3); fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js 20 comes with the machine image; fall back to Debian's when absent.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
