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
build/Velkari/App/velkari "$@"
