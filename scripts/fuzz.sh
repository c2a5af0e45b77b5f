#!/usr/bin/env bash
# fuzz.sh [--build-only] [SECONDS]: builds every libFuzzer target (executables named fuzz_*) with clang in build-fuzz
# and runs each for a bounded time on a copy of its seed corpus (a folder corpus/<target name> beside its sources).
# The time is shared out between the targets, at most 60 s each; the default gives each of the four a whole minute.
# A fuzzer keeps one processor busy: as many run at once as there are processors, so each still has one to itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=0
if [ "${1:-}" = --build-only ]; then
  build_only=1
  shift
fi
budget=${1:-240}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKARI_FUZZ=ON \
  -DVELKARI_BENCH=OFF -DVELKARI_NODE_TESTS=OFF >/dev/null
mapfile -t targets < <(ninja -C build-fuzz -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p' | sort -u)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi
# Keep going past a target that does not build, so the others still run; the run fails all the same.
built=1
cmake --build build-fuzz --parallel "$(nproc)" --target "${targets[@]}" -- -k 0 || built=0
if [ "$build_only" -eq 1 ]; then
  [ "$built" -eq 1 ]
  exit
fi

per=$((budget / ${#targets[@]}))
[ "$per" -gt 60 ] && per=60
[ "$per" -lt 5 ] && per=5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# fuzz_one TARGET: runs one target and leaves its verdict and the lines to show in $work/TARGET.result.
fuzz_one() {
  local t=$1 exe seeds
  exe=$(find build-fuzz -type f -name "$t" -perm -u+x | head -n 1)
  if [ -z "$exe" ]; then
    echo "fuzz: $t FAILED to build" >"$work/$t.result"
    return
  fi
  seeds=$(find . -path ./build-fuzz -prune -o -path ./node_modules -prune -o -path "*/build*" -prune -o \
    -type d -path "*/corpus/$t" -print | head -n 1)
  mkdir -p "$work/$t"
  [ -n "$seeds" ] && cp -r "$seeds"/. "$work/$t"/
  if ASAN_OPTIONS=detect_leaks=1 "$exe" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="build-fuzz/$t-" "$work/$t" >"build-fuzz/$t.log" 2>&1; then
    { echo "fuzz: $t ran ${per}s (seeds: ${seeds:-none})"; tail -n 1 "build-fuzz/$t.log"; } >"$work/$t.result"
  else
    { echo "fuzz: $t FAILED; last lines of build-fuzz/$t.log:"; tail -n 40 "build-fuzz/$t.log"; } >"$work/$t.result"
  fi
}

at_once=$(nproc)
echo "fuzz: ${#targets[@]} targets for ${per}s each, up to $at_once at a time"
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$at_once" ]; then
    wait -n
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
wait

passed=0
failed=0
for t in "${targets[@]}"; do
  [ -f "$work/$t.result" ] || echo "fuzz: $t FAILED: its run ended early" >"$work/$t.result"
  cat "$work/$t.result"
  if grep -q "^fuzz: $t FAILED" "$work/$t.result"; then
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
done
echo "fuzz: $passed targets ran clean, $failed crashed"
[ "$built" -eq 1 ] || echo "fuzz: some targets did not build"
[ "$failed" -eq 0 ] && [ "$built" -eq 1 ]
