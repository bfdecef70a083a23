#!/usr/bin/env bash
# Builds the fuzz targets with clang (installing it on a root machine that
# lacks it) and runs each one for a bounded time on a copy of its seed corpus,
# all at once. A crash, a sanitizer report or a leak fails the run; without
# clang and without root the run is skipped (exit 77).
set -uo pipefail
src=$1
out=$2
seconds=${FUZZ_SECONDS:-15}
here=$src/tests/fuzz

canfuzz() {
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
        clang++ -fsanitize=fuzzer,address,undefined -x c++ - -o "$out/probe" > /dev/null 2>&1
}

mkdir -p "$out"
if ! canfuzz; then
    if [ "$(id -u)" = 0 ] && command -v apt-get > /dev/null; then
        apt-get install -y clang libclang-rt-14-dev > "$out/apt.log" 2>&1 ||
            { apt-get update > /dev/null 2>&1 && apt-get install -y clang libclang-rt-14-dev > "$out/apt.log" 2>&1; }
    fi
    if ! canfuzz; then
        echo "fuzzing skipped: clang with libFuzzer is not available and cannot be installed here"
        exit 77
    fi
fi

CXX=clang++ cmake -S "$src" -B "$out" -DVIRCD_FUZZ=ON > /dev/null || exit 1
targets=()
for corpus in "$here"/corpus/*/; do targets+=("fuzz_$(basename "$corpus")"); done
cmake --build "$out" -j "$(nproc)" --target "${targets[@]}" || exit 1

# The readers log to files in the working directory.
mkdir -p "$out/work"
cd "$out/work" || exit 1
status=0
pids=()
names=()
for corpus in "$here"/corpus/*/; do
    name=$(basename "$corpus")
    work=$out/work/$name
    rm -rf "$work"
    mkdir -p "$work"
    cp "$corpus"/* "$work"/
    "$out/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$out/work/$name-" -print_final_stats=1 "$work" > "$out/work/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
done
for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
        echo "fuzz_${names[$i]}: $(grep -m1 'stat::number_of_executed_units' "$out/work/${names[$i]}.log")"
    else
        echo "==== fuzz_${names[$i]} failed:"
        tail -60 "$out/work/${names[$i]}.log"
        status=1
    fi
done
exit $status
