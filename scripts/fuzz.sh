#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz preset, clang) and runs each for a bounded time from its
# seed corpus in fuzz/corpus/<target>/, with inputs up to the target's own maximum (its MAX_LEN in
# fuzz/CMakeLists.txt, written next to it as <target>.options). A crash, leak, timeout or sanitizer report fails the run
# and prints the input that caused it, in hex. New inputs the fuzzers find go to a scratch folder;
# the seed corpus in the repository is left as it is.
#   KV_FUZZ_SECONDS  seconds per target (default 10)
#   KV_FUZZ_JOBS     targets run at the same time (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${KV_FUZZ_SECONDS:-10}
parallel=${KV_FUZZ_JOBS:-4}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${KV_BUILD_JOBS:-4}"

bin=build/fuzz/fuzz/bin
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Runs one target and writes its report; its log and any crash input stay in the scratch folder
# under its name. The reports are printed together once every target has ended.
run_target() {
  local target=$1 work=$scratch/$1 max_len
  mkdir -p "$work/corpus" "$work/artifacts"
  max_len=$(sed -n 's/^max_len *= *\([0-9][0-9]*\)$/\1/p' "$bin/$target.options" 2>/dev/null)
  if [ -z "$max_len" ]; then
    echo "fuzz: $target FAILED: no max_len in $bin/$target.options (MAX_LEN in fuzz/CMakeLists.txt)" >"$work/report"
    return 1
  fi
  if "$bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "fuzz/corpus/$target" \
      >"$work/log" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
    echo "fuzz: $target passed (${runs:-?} runs in ${seconds} s, inputs up to $max_len bytes)" >"$work/report"
    return 0
  fi
  {
    echo "fuzz: $target FAILED"
    tail -n 60 "$work/log"
    local input
    for input in "$work"/artifacts/*; do
      [ -e "$input" ] || continue
      echo "fuzz: $target input $(basename "$input") ($(stat -c %s "$input") bytes), hex:"
      od -An -tx1 -v "$input" | tr -s ' ' | sed 's/^ //'
    done
  } >"$work/report"
  return 1
}

targets=()
for path in "$bin"/*; do
  [ -x "$path" ] && targets+=("$(basename "$path")")
done
if ((${#targets[@]} == 0)); then
  echo "fuzz: no fuzz targets built" >&2
  exit 1
fi

failed=0
pids=()
for target in "${targets[@]}"; do
  run_target "$target" &
  pids+=($!)
  # At most $parallel targets at a time: wait for the oldest before starting another.
  if ((${#pids[@]} >= parallel)); then
    wait "${pids[0]}" || failed=$((failed + 1))
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do
  wait "$pid" || failed=$((failed + 1))
done
for target in "${targets[@]}"; do
  cat "$scratch/$target/report"
done

echo "fuzz: $((${#targets[@]} - failed)) passed, $failed failed"
((failed == 0))
