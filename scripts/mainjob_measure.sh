#!/usr/bin/env bash
# One throughput measurement of the main job: iperf3 from this namespace to the server behind the
# gateway, both ways (up: this side sends; down: the server sends), with the CPU time the client
# side's processes spent meanwhile.
#
#   bash scripts/mainjob_measure.sh LABEL SERVER SECONDS PID...
#
# PID... are the client side's processes ("parent" stands for the calling process: kvconnect
# runs this while its tunnel is up). Each way is bounded: iperf3 that has not ended SECONDS + 30 s
# after its start is stopped, and that way is reported failed. When KV_MEASURE_BENCH_IN and
# KV_MEASURE_BENCH_OUT name the bench's command pipe and its output, the charons' network logging
# (a line per datagram) is off while iperf3 runs and on again afterwards, so the figures are the
# clients' and not the gateway's logging. Prints one line a way:
#   measure LABEL up bytes=N seconds=S mbit_per_second=R cpu_seconds=C cpu_seconds_per_gb=G
#   measure LABEL down failed: WHY
# Exit status 0 when both ways ran.
set -uo pipefail
label=$1 server=$2 seconds=$3
shift 3
pids=()
for pid in "$@"; do
  if [ "$pid" = parent ]; then pid=$PPID; fi
  pids+=("$pid")
done
ticks_per_second=$(getconf CLK_TCK)
bench_in=${KV_MEASURE_BENCH_IN:-}
bench_out=${KV_MEASURE_BENCH_OUT:-}

# User and system time of the processes (all their threads), in clock ticks.
cpu_ticks() {
  local total=0 pid fields
  for pid in "${pids[@]}"; do
    [ -r "/proc/$pid/stat" ] || continue
    # The fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
    fields=$(sed 's/^.*) //' "/proc/$pid/stat")
    read -r -a f <<< "$fields"
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}

# The charons' network logging off or on through the bench (nothing without it); every step is
# bounded (a bench that ended leaves its pipe without a reader).
network_logging() {
  local setting=$1 mark
  [ -n "$bench_in" ] && [ -n "$bench_out" ] || return 0
  mark=$(wc -l < "$bench_out")
  if ! timeout 5 bash -c 'echo "netlog $1" > "$2"' _ "$setting" "$bench_in"; then
    echo "mainjob_measure: the bench took no \"netlog $setting\"" >&2
    return 1
  fi
  for ((i = 0; i < 300; i++)); do
    if tail -n +"$((mark + 1))" "$bench_out" | grep -q "^kvtestbench: netlog $setting"; then return 0; fi
    if tail -n +"$((mark + 1))" "$bench_out" | grep -q "^kvtestbench: netlog failed"; then break; fi
    sleep 0.1
  done
  echo "mainjob_measure: the charons' network logging is not $setting" >&2
  return 1
}

out=$(mktemp)
trap 'rm -f "$out"; network_logging on > /dev/null 2>&1' EXIT

# One way: "up" or "down" (-R).
measure_way() {
  local way=$1 before after
  local reverse=()
  [ "$way" = down ] && reverse=(-R)
  before=$(cpu_ticks)
  if ! timeout -k 5 "$((seconds + 30))" iperf3 -c "$server" -t "$seconds" --connect-timeout 5000 "${reverse[@]}" -J \
       > "$out" 2>&1; then
    local why
    why=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("error", ""))' "$out" 2>/dev/null)
    [ -n "$why" ] || why=$(head -c 300 "$out" | tr '\n' ' ')
    echo "measure $label $way failed: ${why:-no answer within $((seconds + 30)) s}"
    return 1
  fi
  after=$(cpu_ticks)
  python3 - "$out" "$label" "$way" "$((after - before))" "$ticks_per_second" <<'PY'
import json, sys
path, label, way, ticks, per_second = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
try:
    result = json.load(open(path))
    end = result["end"]["sum_received"]
except (ValueError, KeyError, TypeError):
    error = result.get("error", "") if isinstance(locals().get("result"), dict) else ""
    print("measure %s %s failed: %s" % (label, way, error or "iperf3 gave no result"))
    sys.exit(1)
cpu = ticks / per_second
gb = end["bytes"] / 1e9
print("measure %s %s bytes=%d seconds=%.1f mbit_per_second=%.1f cpu_seconds=%.2f cpu_seconds_per_gb=%.1f" %
      (label, way, end["bytes"], end["seconds"], end["bits_per_second"] / 1e6, cpu, cpu / gb if gb > 0 else 0.0))
PY
}

status=0
quiet=1
network_logging off || quiet=0
if ((!quiet)); then
  echo "mainjob_measure: measuring with the charons' network logging on" >&2
  status=1
fi
measure_way up || status=1
measure_way down || status=1
# Logged again for what follows (the next set-up, the logs of a failure).
network_logging on || status=1
trap 'rm -f "$out"' EXIT
exit "$status"
