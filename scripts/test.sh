#!/usr/bin/env bash
# Sets up, builds and runs every test: the unit and integration tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, and the release build
# of the benchmarks and the self-check.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --test-dir build/asan -j "$jobs" --output-on-failure --no-tests=error

# The concurrency tests again, under ThreadSanitizer.
if grep -rq 'kv_concurrency_test(' --include=CMakeLists.txt tests; then
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$jobs"
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1} ctest --test-dir build/tsan -j "$jobs" --output-on-failure -L concurrency --no-tests=error
fi

cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
./build/release/tools/selfcheck/kvselfcheck

# Every libFuzzer target, built with clang and run from its seed corpus for a few seconds.
bash scripts/fuzz.sh
