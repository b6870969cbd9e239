#!/usr/bin/env bash
# Runs every benchmark program of the Release build (build/release/bench).
#   scripts/bench.sh          full runs: each program prints its figures and the ratios it
#                             measured side by side in the same run
#   scripts/bench.sh --quick  each program once, briefly: only checks that they build and run
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_dir="${VESK_BENCH_DIR:-$here/build/release/bench}"

quick=0
for arg in "$@"; do
    case "$arg" in
        --quick) quick=1 ;;
        *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
    esac
done

# The Release tree with the benchmark programs and only what they run (no tests, no application
# window); a folder given in VESK_BENCH_DIR is taken as built.
if [ -z "${VESK_BENCH_DIR:-}" ]; then
    cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF \
        -DVESK_BUILD_BENCH=ON >/dev/null
    cmake --build "$here/build/release" -j "$(nproc)" --target vesk_bench
fi
if [ ! -d "$bench_dir" ]; then
    echo "bench: no benchmark folder at $bench_dir" >&2
    exit 1
fi

programs=()
for program in "$bench_dir"/*Bench; do
    [ -f "$program" ] && [ -x "$program" ] && programs+=("$program")
done
if [ ${#programs[@]} -eq 0 ]; then
    echo "bench: no benchmark programs in $bench_dir" >&2
    exit 1
fi

for program in "${programs[@]}"; do
    echo "== $(basename "$program")"
    if [ "$quick" -eq 1 ]; then
        VESK_BENCH_QUICK=1 "$program" --benchmark_min_time=0.01
    else
        "$program"
    fi
done
