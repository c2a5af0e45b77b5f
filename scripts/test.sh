#!/usr/bin/env bash
# Builds and runs every test: a normal build, then the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the fuzz targets for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
scripts/build.sh build
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DVELKARI_SANITIZE=ON -DVELKARI_BENCH=OFF -DVELKARI_NODE_TESTS=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" --timeout 900 -LE no-sanitize)

if [ -x scripts/fuzz.sh ]; then
  scripts/fuzz.sh
fi
