#!/usr/bin/env bash
# The main job's checks for scripts/test.sh (root only; the release build must exist):
#   1. a run with the anchors (vpnc and a charon client beside ours) passes;
#   2. a run while the gateway rekeys every 30 s passes (2 minutes of pings, at most 2 lost);
#   3. a run passes with the client's default route at metric 0 (what `ip route add default via`
#      leaves, the metric of the virtual adapter's connected route) and at metric 100;
#   4. a run stopped by SIGTERM once its tunnel is up tears everything down itself;
#   5. a run killed by SIGKILL once its tunnel is up is followed by a run that passes and sweeps
#      what the killed one left;
#   6. a run whose first client is killed by SIGKILL with its tunnel up connects again in the same
#      namespaces, with the routes the killed client left (--kill-client);
#   7. the README's steps to a gateway of one's own, run as written (scripts/own_gateway_check.sh):
#      the tunnel up, the ping through, and the link as it was after the undo;
# and after each, nothing of the runs is left: no namespace, resolv.conf folder, run folder,
# start-up file or process of theirs, and the host's resolv.conf unchanged. The last line counts
# the checks: "mainjob: N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
build=${KV_BUILD_DIR:-$PWD/build/release}
passed=0
failed=0
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT

check() {
  local name=$1 ok=$2
  if ((ok)); then
    passed=$((passed + 1))
    echo "mainjob check: $name: passed"
  else
    failed=$((failed + 1))
    echo "mainjob check: $name: FAILED"
  fi
}

# What the runs may leave behind, as one text: namespaces and resolv.conf folders of the bench
# and of the README's trial ("kvgw<pid>-...", "kvog<pid>-...") and run folders ("/tmp/kvmj<pid>.*",
# "/tmp/kvog<pid>.*") whose process is gone, the start-up file, processes of the build's
# programs, and the host's resolv.conf.
leftovers() {
  local ns pid
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}') $(ls /etc/netns 2>/dev/null); do
    [[ $ns =~ ^kv(gw|og)([0-9]+)- ]] || continue
    pid=${BASH_REMATCH[2]}
    [ -e "/proc/$pid" ] || echo "namespace $ns"
  done
  local dir
  for dir in /tmp/kvmj[0-9]*.* /tmp/kvog[0-9]*.*; do
    [[ $dir =~ ^/tmp/kv(mj|og)([0-9]+)\. ]] || continue
    [ -e "/proc/${BASH_REMATCH[2]}" ] || echo "run folder $dir"
  done
  [ -e "$build/tools/kvconnect/VPNClientStartup.xml" ] && echo "start-up file"
  pgrep -a -f "$build/tools/(kvconnect|kvdevhost|kvtestbench)/" 2>/dev/null | sed 's/^/process /'
  sha256sum /etc/resolv.conf 2>/dev/null | sed 's/^/resolv.conf /'
}

before=$(leftovers)

# The check after a run: nothing is there that was not there before the first (what was there
# before and went meanwhile, say another program's leftovers that the bench swept, is not the
# runs'). Each new line is printed.
nothing_left() {
  local left
  left=$(comm -13 <(echo "$before" | sort) <(leftovers | sort))
  if [ -n "$left" ]; then
    echo "$left" | sed 's/^/mainjob check: left behind: /'
    check "nothing left after it" 0
  else
    check "nothing left after it" 1
  fi
}

# Runs the main job to its end; 0 when it passed.
run() {
  local name=$1
  shift
  bash scripts/mainjob.sh "$@" > "$log/$name.out" 2>&1
  local status=$?
  grep -E "^== main job|^main job|^kvconnect: (ping|connected|statistics)|^anchors|^client |^ours |^vpnc |^strongswan " \
    "$log/$name.out"
  if ((status != 0)); then tail -n 200 "$log/$name.out"; fi
  return "$status"
}

# Starts the main job, waits until its tunnel is up, then sends it the signal; its exit status.
interrupted_run() {
  local name=$1 signal=$2
  bash scripts/mainjob.sh > "$log/$name.out" 2>&1 &
  local pid=$! up=0
  for ((i = 0; i < 900; i++)); do
    if grep -q "callback: connection state 13" "$log/$name.out"; then up=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "-$signal" "$pid" 2>/dev/null
  wait "$pid"
  local status=$?
  grep -E "^== main job|^main job" "$log/$name.out"
  ((up)) || { echo "mainjob check: $name: the tunnel did not come up before the signal"; tail -n 100 "$log/$name.out"; }
  return $((up ? 0 : 1))
}

run anchors --anchors
check "a run with the anchors" $(($? == 0))
nothing_left

run rekey --rekey
check "a run while the gateway rekeys every 30 s" $(($? == 0))
nothing_left

for metric in 0 100; do
  export KV_MAINJOB_DEFAULT_ROUTE_METRIC=$metric
  run "metric$metric"
  check "a run with the client's default route at metric $metric" $(($? == 0))
  unset KV_MAINJOB_DEFAULT_ROUTE_METRIC
  nothing_left
done

run kill-client --kill-client
check "a client killed with its tunnel up is followed by one that connects in the same namespaces" $(($? == 0))
nothing_left

interrupted_run sigterm TERM
up=$?
# The trap stops kvconnect (its disconnect and log-out), the bench and its namespaces.
check "a run stopped by SIGTERM with its tunnel up" $((up == 0))
nothing_left

interrupted_run sigkill KILL
up=$?
check "a run killed by SIGKILL with its tunnel up" $((up == 0))
run after-sigkill
check "the next run passes" $(($? == 0))
nothing_left

bash scripts/own_gateway_check.sh > "$log/own-gateway.out" 2>&1
status=$?
grep -E "^own gateway|^kvconnect: (connected|ping|passed|failed)" "$log/own-gateway.out"
((status != 0)) && tail -n 200 "$log/own-gateway.out"
check "the README's steps to a gateway of one's own: the tunnel up, the ping through, the link as before after the undo" $((status == 0))
nothing_left

echo "mainjob: $passed passed, $failed failed"
((failed == 0))
