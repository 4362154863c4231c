#!/usr/bin/env bash
# Sets up, builds and runs every test: the unit and integration tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, the release build with
# the self-check and the check of the benchmark programs' JSON output, the main job's checks (root
# only), and the fuzz targets for a bounded time. Every stage runs even when an earlier one fails;
# the last lines printed are the summary of each stage and then the totals, as "all stages: N
# passed, N failed", just after the names of what failed in each stage. The exit status is 0 only
# when every stage passed.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1

jobs=${KV_JOBS:-$(nproc)}  # parallel build and test jobs
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:detect_deadlocks=1:second_deadlock_stack=1}

summary=()
failures=()       # what failed, a line each, printed before the summary
total_passed=0
total_failed=0
output=$(mktemp)
trap 'rm -f "$output"' EXIT

# Records a stage's counts for the summary.
record() {
  local name=$1 passed=$2 failed=$3
  summary+=("$name $passed passed, $failed failed")
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
}

# note_failures NAME SED-SCRIPT: keeps the lines of the stage's output that name what failed (at
# most 40), for the list printed before the summary.
ctest_failures='/The following tests FAILED:/,/^Errors while running/{/^[[:space:]]*[0-9]\+ - /p}'
program_failures='/^\(FAIL \|.*FAILED\|.*: failed\|.*left behind\|.*not built\|.*not Google\)/p'
note_failures() {
  local name=$1 script=$2 line
  while IFS= read -r line; do failures+=("$name: $line"); done < <(sed -n -e "$script" "$output" | head -n 40)
}

# Configures and builds a preset; a stage that cannot be built counts as one failure.
build() {
  local name=$1 preset=$2
  if cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j "$jobs"; then return 0; fi
  summary+=("$name build failed")
  failures+=("$name: the build of preset $preset failed")
  total_failed=$((total_failed + 1))
  return 1
}

# stage_ctest NAME PRESET [ctest arguments]: builds the preset and runs its tests through ctest.
stage_ctest() {
  local name=$1 preset=$2
  shift 2
  build "$name" "$preset" || return 0
  ctest --test-dir "build/$preset" -j "$jobs" --output-on-failure --no-tests=error "$@" 2>&1 | tee "$output"
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$output" | tail -n 1)
  if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    record "$name" $((BASH_REMATCH[2] - BASH_REMATCH[1])) "${BASH_REMATCH[1]}"
  else
    record "$name" 0 1  # ctest found no tests or did not finish
  fi
  note_failures "$name" "$ctest_failures"
}

# stage_program NAME PRESET PROGRAM [arguments]: builds the preset and runs one program of it,
# which counts its own checks in a last line "... N passed, N failed" (else its exit status counts
# as one check).
stage_program() {
  local name=$1 preset=$2
  shift 2
  build "$name" "$preset" || return 0
  "$@" 2>&1 | tee "$output"
  local status=${PIPESTATUS[0]} line
  line=$(grep -E '[0-9]+ passed, [0-9]+ failed' "$output" | tail -n 1)
  if [[ $line =~ ([0-9]+)\ passed,\ ([0-9]+)\ failed ]]; then
    local failed=${BASH_REMATCH[2]}
    if ((status != 0 && failed == 0)); then failed=1; fi
    record "$name" "${BASH_REMATCH[1]}" "$failed"
  elif ((status == 0)); then
    record "$name" 1 0
  else
    record "$name" 0 1
  fi
  ((status == 0)) || note_failures "$name" "$program_failures"
}

# make_room PRESET...: the presets named are done with. While the disk has room (KV_ROOM_MB, 4096
# by default) their build trees stay, for the next run to build on; on a machine short of room
# they go, so that the stages still to come can be built.
done_presets=()
make_room() {
  done_presets+=("$@")
  local free_mb preset
  free_mb=$(df -Pm build 2>/dev/null | awk 'NR == 2 { print $4 }')
  [[ $free_mb =~ ^[0-9]+$ ]] && ((free_mb < ${KV_ROOM_MB:-4096})) || return 0
  for preset in "${done_presets[@]}"; do
    echo "disk: ${free_mb} MB free; removing build/$preset"
    rm -rf "build/$preset"
  done
  done_presets=()
}

# The stages, one line each.
stage_ctest asan asan
make_room asan
if grep -rq 'kv_concurrency_test(' --include=CMakeLists.txt tests; then stage_ctest tsan tsan -L concurrency; fi
make_room tsan
stage_program selfcheck release ./build/release/tools/selfcheck/kvselfcheck
stage_program bench release bash scripts/bench_check.sh
if [ "$(id -u)" -eq 0 ]; then
  stage_program mainjob release bash scripts/mainjob_check.sh
else
  echo "mainjob: skipped (needs root for network namespaces)"
fi
make_room release
stage_program fuzz fuzz bash scripts/fuzz.sh

echo
if ((${#failures[@]})); then
  echo "what failed:"
  printf '  %s\n' "${failures[@]}"
fi
joined=$(printf '%s; ' "${summary[@]}")
echo "summary: ${joined%; }"
echo "all stages: $total_passed passed, $total_failed failed"
((total_failed == 0))
