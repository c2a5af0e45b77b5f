#!/usr/bin/env bash
# Installs every Debian and npm package the build, the app and the tests need. Safe to run twice.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  qt6-base-dev qt6-websockets-dev libqt6sql6-sqlite qcoro-qt6-dev qtkeychain-qt6-dev
  libssl-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev libicu-dev
  xdg-utils
  libqt6svg6 adwaita-icon-theme
  # The window tests: a virtual display, a window manager, a session bus with the accessibility bus, real input,
  # screenshots, and Debian's python3 with the accessibility bindings. Not dbus-x11: with it an app started without
  # a session bus launches a stray one that outlives it.
  xvfb xauth openbox xdotool imagemagick x11-utils dbus at-spi2-core python3-pyatspi python3-gi python3-dbus
  fonts-dejavu-core
  # Reading what the app copied to the clipboard.
  xclip
  # An XEmbed tray for the tray tests (the StatusNotifier one is the tests' own, on python3-dbus).
  trayer
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm may come from elsewhere than Debian (npm conflicts with some node builds).
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q "${missing[@]}"
fi

# The local server and the interop tests share one lockfile at the root.
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
