#!/usr/bin/env bash
# Builds and runs every test: a normal build, then the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the fuzz targets for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
scripts/build.sh build

# The sanitizer and fuzz builds run beside the normal tests, at the lowest priority: those tests spend much of their
# time waiting for windows, servers and peers, and the builds take the processors they leave idle. A test that wants
# a processor still gets it first.
builds_log=$(mktemp)
trap 'rm -f "$builds_log"' EXIT
(
  nice -n 19 scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DVELKARI_SANITIZE=ON -DVELKARI_BENCH=OFF \
    -DVELKARI_NODE_TESTS=OFF
  # What does not build here fails the fuzz run below, after the sanitizer tests.
  nice -n 19 scripts/fuzz.sh --build-only || true
) >"$builds_log" 2>&1 &
builds=$!

tests=0
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600) || tests=$?
built=0
wait "$builds" || built=$?
if [ "$built" -ne 0 ]; then
  tail -n 100 "$builds_log"
  echo "test: the sanitizer or fuzz build failed"
fi
[ "$tests" -eq 0 ] && [ "$built" -eq 0 ] || exit 1

(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" --timeout 900 -LE no-sanitize)

scripts/fuzz.sh
