#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# Idempotent: a machine that already has them all returns at once. It prints one line per
# step; apt's own output goes to a log file, whose tail is shown when a step fails.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang-format
  ccache mold  # faster rebuilds and links; the build works without them
  clang libclang-rt-dev  # the sanitizer build of CI (its runtimes), fuzz targets (libFuzzer)
  libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3
  libprotobuf-dev protobuf-compiler
  libzstd-dev zstd
  libssl-dev
  libplist-dev  # the service manager's job descriptions
  libcurl4-openssl-dev curl
  libtomlplusplus-dev
  nlohmann-json3-dev
  libc-ares-dev
  librust-blake3-dev b3sum
  libboost-dev
  libicu-dev   # Unicode case mapping, grapheme clusters and normalisation (mesh)
  python3
  rsync  # the sync benchmark's reference
  zsh    # the interactive shell snippet's test
  coturn iproute2 util-linux  # TURN interop tests; network namespaces
  procps       # pkill and pgrep, which the mesh helper runs
  libsecret-1-dev gnome-keyring libsecret-tools dbus-daemon  # the secret store and its private test bus
  libgtk-3-dev libayatana-appindicator3-dev libglib2.0-dev libglib2.0-bin libx11-dev  # the menu-bar app
  xvfb xauth dbus  # its tests: a virtual display and a private session bus
  x11-utils  # xwininfo, for the companion's status-window test
  libxtst-dev libxfixes-dev libxrandr-dev libpng-dev  # the companion's input synthesis and screenshots
  libgtk-3-bin xdotool  # gtk-launch, which opens applications; xdotool for manual checks
  libpulse-dev pulseaudio pulseaudio-utils  # the companion's audio devices; a private sound server and pactl for its tests
  xclip  # reads the companion's clipboard in its tests
  libxext-dev libjpeg62-turbo-dev  # the companion's capture (MIT-SHM) and frames
  x11-xserver-utils  # xsetroot, for the companion's capture tests
  chromium  # the browser that the companion's browser-agent run opens (one end-to-end test)
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0

log=${TMPDIR:-/tmp}/velbrook-setup.log
: >"$log"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

step() {
  local what=$1
  shift
  printf 'setup: %s ... ' "$what"
  if "$@" >>"$log" 2>&1; then
    echo done
  else
    echo failed
    echo "setup: the last lines of $log:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}

step "updating the package lists" $sudo apt-get update -q
step "installing ${#missing[@]} packages (log: $log)" \
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
# coturn is only a test peer: its system service stays off.
if command -v systemctl >/dev/null 2>&1; then
  $sudo systemctl disable --now coturn >>"$log" 2>&1 || true
fi
