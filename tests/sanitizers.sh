#!/usr/bin/env bash
# Builds the whole tree again with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test on it. Reports go to files, so that one from a detached
# daemon is seen too; any report fails this run. The protocol harness points
# each daemon's reports into its test's own directory (and reads the file
# the daemon keeps its standard error in), so a report also fails the test
# that caused it.
set -euo pipefail
src=$1
out=$2
jobs=$(nproc)
reports=$out/sanitizer-reports
cmake -S "$src" -B "$out" -DVIRCD_SANITIZE=ON > /dev/null
cmake --build "$out" -j "$jobs"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
status=0
ctest --test-dir "$out" --output-on-failure -j "$jobs" || status=$?
if compgen -G "$reports/*" > /dev/null; then
    for f in "$reports"/*; do
        echo "==== $f"
        cat "$f"
    done
    status=1
fi
exit $status
