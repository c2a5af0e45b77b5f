#!/usr/bin/env bash
# sanitizer-reports.sh COMMAND...: runs a test of the sanitizer build with every sanitizer report written to a file,
# its own and those of the programs it starts (the app, velkari-peer), and fails when any was written. A test that
# starts and stops another program rarely looks at how it ended, so a leak or a fault there would go unseen.
set -u
reports=$(mktemp -d "${TMPDIR:-/tmp}/velkari-sanitizer.XXXXXX")
trap 'rm -rf "$reports"' EXIT
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=$reports/report"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}log_path=$reports/report"
# Leaks of the libraries below us are left out by name; the list of those met stays out of the reports.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$(readlink -f "$0")")/lsan-suppressions.txt:print_suppressions=0"
"$@"
status=$?
shopt -s nullglob
found=("$reports"/report*)
if [ ${#found[@]} -gt 0 ]; then
  for report in "${found[@]}"; do
    echo "--- sanitizer report of process ${report##*.} ---" >&2
    cat "$report" >&2
  done
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
