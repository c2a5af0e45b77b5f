#!/usr/bin/env bash
# Builds the app, starts the local development server (unless one already answers) and runs the app.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build

port=${VELKARI_PORT:-8787}
server_pid=""
if ! (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then
  node server/index.js --port "$port" &
  server_pid=$!
  trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null' EXIT
  for _ in $(seq 50); do
    (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
    sleep 0.1
  done
fi
# Registers velkari:// links for this user, so that `xdg-open velkari://...` reaches this build.
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
sed "s|^Exec=velkari |Exec=\"$PWD/build/Velkari/App/velkari\" |" Velkari/App/velkari.desktop >"$apps/velkari.desktop"
if command -v xdg-mime >/dev/null; then
  xdg-mime default velkari.desktop x-scheme-handler/velkari || true
fi
command -v update-desktop-database >/dev/null && update-desktop-database "$apps" 2>/dev/null || true
# The icon that entry and the launch-at-login entry name.
icons="${XDG_DATA_HOME:-$HOME/.local/share}/icons/hicolor/scalable/apps"
mkdir -p "$icons"
cp Velkari/App/velkari.svg "$icons/velkari.svg"

build/Velkari/App/velkari "$@"
