#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# Idempotent: a machine that already has them all returns at once.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang-format
  libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3
  libprotobuf-dev protobuf-compiler
  libzstd-dev zstd
  libssl-dev
  libcurl4-openssl-dev curl
  libtomlplusplus-dev
  nlohmann-json3-dev
  libc-ares-dev
  librust-blake3-dev b3sum
  libboost-dev
  python3
  rsync  # the sync benchmark's reference
  coturn iproute2 util-linux  # TURN interop tests; network namespaces
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# coturn is only a test peer: its system service stays off.
if command -v systemctl >/dev/null 2>&1; then
  $([ "$(id -u)" -eq 0 ] || echo sudo) systemctl disable --now coturn >/dev/null 2>&1 || true
fi
