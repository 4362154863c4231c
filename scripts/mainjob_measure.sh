#!/usr/bin/env bash
# One throughput measurement of the main job: iperf3 from this namespace to the server behind the
# gateway, with the CPU time the client side's processes spent meanwhile.
#
#   bash scripts/mainjob_measure.sh LABEL SERVER SECONDS PID...
#
# PID... are the client side's processes ("parent" stands for the calling process: kvconnect
# runs this while its tunnel is up). Prints one line:
#   measure LABEL bytes=N seconds=S mbit_per_second=R cpu_seconds=C cpu_seconds_per_gb=G
# Exit status 0 when iperf3 ran.
set -uo pipefail
label=$1 server=$2 seconds=$3
shift 3
pids=()
for pid in "$@"; do
  if [ "$pid" = parent ]; then pid=$PPID; fi
  pids+=("$pid")
done
ticks_per_second=$(getconf CLK_TCK)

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

out=$(mktemp)
trap 'rm -f "$out"' EXIT
before=$(cpu_ticks)
if ! iperf3 -c "$server" -t "$seconds" -J > "$out" 2>&1; then
  echo "measure $label failed: $(head -c 400 "$out")"
  exit 1
fi
after=$(cpu_ticks)
python3 - "$out" "$label" "$((after - before))" "$ticks_per_second" <<'PY'
import json, sys
path, label, ticks, per_second = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
end = json.load(open(path))["end"]["sum_received"]
cpu = ticks / per_second
gb = end["bytes"] / 1e9
print("measure %s bytes=%d seconds=%.1f mbit_per_second=%.1f cpu_seconds=%.2f cpu_seconds_per_gb=%.1f" %
      (label, end["bytes"], end["seconds"], end["bits_per_second"] / 1e6, cpu, cpu / gb if gb > 0 else 0.0))
PY
