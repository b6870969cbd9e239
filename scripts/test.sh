#!/usr/bin/env bash
# Builds everything and runs every test: the sanitizer build with every label (gui on Xvfb), the
# concurrency tests again under ThreadSanitizer, then a Release build of the benchmarks (and only
# what they run) with one quick pass. Installs what is missing first.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
jobs=$(nproc)
# Compiler-cache entries keyed by paths relative to the checkout, so a fresh clone elsewhere on the
# same machine reuses them.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT

bash scripts/setup.sh

# Runs ctest with the given arguments and keeps its counts for the closing line.
run_ctest() {
    local log
    log=$(mktemp)
    local status=0
    ctest "$@" 2>&1 | tee "$log" || status=$?
    grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" >>"$summary" || true
    rm -f "$log"
    return "$status"
}

echo "== sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=ON -DVESK_BUILD_BENCH=OFF >/dev/null
cmake --build build/test -j "$jobs"
# A test that fails is run once more, and its first failure stays in the output: long integration
# tests still fail now and then (the PipeWire graph when the machine starves it, the default-source
# orders for a cause not found yet); a test that fails twice fails the run.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_ctest --test-dir build/test --output-on-failure -j "$jobs" --repeat until-pass:2

echo "== ThreadSanitizer build of the concurrency tests"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESK_TSAN=ON -DVESK_BUILD_BENCH=OFF >/dev/null
mapfile -t tsan_targets < <(ctest --test-dir build/tsan -L concurrency -N | awk '/Test +#/ { print $3 }')
if [ ${#tsan_targets[@]} -gt 0 ]; then
    cmake --build build/tsan -j "$jobs" --target "${tsan_targets[@]}"
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        run_ctest --test-dir build/tsan -L concurrency --output-on-failure -j "$jobs"
fi

echo "== Release build of the benchmarks and one quick pass"
scripts/bench.sh --quick

# One closing line over every ctest run above.
awk '{ for (i = 1; i <= NF; i++) { if ($i == "failed") failed += $(i - 2); if ($i == "of") total += $(i + 1) } }
     END { printf "tests: %d passed, %d failed\n", total - failed, failed }' "$summary"
