#!/usr/bin/env bash
# Checks that every benchmark program of the release build keeps Google Benchmark's output
# conventions: with --benchmark_format=json its standard output is one JSON document whose rows
# each carry a name, and --benchmark_out=FILE writes the same rows to FILE. Each runs briefly (its
# figures are not judged here). Prints one line per program and "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
bench=${KV_BUILD_DIR:-build/release}/bench
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

passed=0
failed=0
# check NAME ARGUMENTS...: runs the program with the JSON flags and reads both outputs.
check() {
  local name=$1
  shift
  local program=$bench/$name
  if [ ! -x "$program" ]; then
    echo "bench $name: not built"
    failed=$((failed + 1))
    return
  fi
  if ! timeout 300 "$program" --benchmark_format=json --benchmark_out="$scratch/$name.file.json" "$@" \
       > "$scratch/$name.json" 2> "$scratch/$name.err"; then
    echo "bench $name: failed"
    tail -n 20 "$scratch/$name.err"
    failed=$((failed + 1))
    return
  fi
  local rows
  if rows=$(python3 - "$scratch/$name.json" "$scratch/$name.file.json" 2>&1 <<'EOF'
import json, sys
documents = [json.load(open(path)) for path in sys.argv[1:]]
rows = [[row["name"] for row in document["benchmarks"]] for document in documents]
assert rows[0] and all(rows[0]), "no named rows"
assert rows[0] == rows[1], "the file's rows differ from standard output's"
print(len(rows[0]))
EOF
  ); then
    echo "bench $name: $rows named rows of JSON on standard output and in the file"
    passed=$((passed + 1))
  else
    echo "bench $name: not Google Benchmark's JSON: $rows"
    head -c 600 "$scratch/$name.json"
    failed=$((failed + 1))
  fi
}

for name in kvvcrypto_bench mcrypto_bench kvtp_db_bench kvtp_road_bench kvtp_frag_bench q2ike_parse_bench \
            policystore_bench policyimport_bench mlib_mutex_bench kvfw_wzc_bench; do
  check "$name" --benchmark_min_time=0.001
done
if [ "$(id -u)" -eq 0 ]; then
  check kvdevhost_bench 200
else
  echo "bench kvdevhost_bench: skipped (needs root for a network namespace)"
fi
echo "bench: $passed passed, $failed failed"
((failed == 0))
