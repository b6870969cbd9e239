#!/usr/bin/env bash
# Builds everything and runs every test: the sanitizer build with all labels but gui, then a
# Release build with one quick benchmark pass. Installs what is missing first.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
jobs=$(nproc)

bash scripts/setup.sh

echo "== sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=ON -DVESK_BUILD_BENCH=OFF >/dev/null
cmake --build build/test -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/test -LE gui --output-on-failure -j "$jobs"

echo "== Release build and one quick benchmark pass"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$jobs"
if [ -x scripts/bench.sh ]; then
    scripts/bench.sh --quick
fi
