#!/usr/bin/env bash
# The main job: one tunnel from the client to a strongSwan gateway, up and down, in network
# namespaces of its own (root only). It expects the release build (scripts/run.sh makes it).
#
#   bash scripts/mainjob.sh [--rekey] [--anchors] [--kill-client]
#
# 1. a fresh device root (0700, root's): the policy store's administrator account of this run
#    with a random password, kvfl's profile 3, the default and the start-up policy files;
# 2. the gateway side (kvtestbench): the client, gateway and initiator namespaces, each with
#    its own resolv.conf, a network behind the gateway and charon loaded with the run's case;
# 3. in the client namespace the device host with the engine, kvfl on the client's link and a
#    DHCP client on the virtual adapter; the client's address on kvfl's stack-side TAP device;
# 4. kvconnect: log on, connect with XAUTH, ping an address behind the gateway through the
#    tunnel, statistics, disconnect, log out.
# --rekey: the gateway rekeys the child SA every 30 s while a ping every 200 ms runs for two
# minutes (at most 2 replies lost). --anchors: after our client, vpnc and a charon client connect
# to the same gateway; for each the set-up time (as the gateway logs it), iperf3's throughput
# to the network behind the gateway both ways (with the charons' network logging off meanwhile)
# and the CPU seconds per GB of the client side's processes; every step is bounded, and an anchor
# whose measurement fails or stalls shows "failed" in its figures while the run goes on.
# --kill-client: before step 4, a kvconnect that is killed by SIGKILL once its tunnel is up.
#
# Every exit path (also SIGINT and SIGTERM) stops what the run started by its process id and
# removes its namespaces, their resolv.conf folders and its device root. The run's folder is named
# by the run's process id ("/tmp/kvmj<pid>.*"), its namespaces and their resolv.conf folders by
# the bench's ("kvgw<pid>-..."); the next run removes such leftovers whose process is gone, and
# never those of a process that still runs. The engine and the client log at the system's
# default level 0x20, or at KV_MAINJOB_LOG_LEVEL (0x40 adds the steps, 0x60 everything). The
# gateway's ESP proposals are the case's (3DES) or KV_MAINJOB_ESP's, for example
# "aes128-sha1-modp1024,aes128-sha1" (the client and both anchors then carry AES). Exit status 0
# only when the ping went through (and every asked-for check passed).
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${KV_BUILD_DIR:-$repo/build/release}
cases_file=$repo/tests/q2ike/engine/gateway_cases.txt
case_name="tunnel aggressive xauth mode config"
connection=KestrovaLab

rekey=0
anchors=0
kill_client=0
for arg in "$@"; do
  case $arg in
    --rekey) rekey=1 ;;
    --anchors) anchors=1 ;;
    --kill-client) kill_client=1 ;;
    *) echo "usage: bash scripts/mainjob.sh [--rekey] [--anchors] [--kill-client]" >&2; exit 2 ;;
  esac
done

step() { echo "== main job: $*"; }
fail() { echo "== main job: FAILED: $*" >&2; failed=1; }

if [ "$(id -u)" -ne 0 ]; then
  echo "main job: needs root (network namespaces, TAP devices, routes); skipped" >&2
  exit 1
fi
for program in "$build/tools/kvdevhost/kvdevhost" "$build/tools/kvconnect/kvconnect" \
               "$build/tools/kvstoreadmin/kvstoreadmin" "$build/tools/kvtestbench/kvtestbench"; do
  if [ ! -x "$program" ]; then
    echo "main job: $program is not built (bash scripts/run.sh builds the release flavour)" >&2
    exit 1
  fi
done

prefix=kvmj
run=$prefix$$
bench_prefix=kvgw   # the bench's namespaces: "kvgw<the bench's pid>-<n>-c", "-g", "-m", "-i"
failed=0
state=""          # the run's folder (0700): device root, logs
declare -A gw     # what the bench gives the run
pids=()           # what this run started, stopped in reverse order
kvconnect_pid=""
bench_pid=""
resolv_before=$(sha256sum /etc/resolv.conf 2>/dev/null)

# Whether the process id belongs to a running main job.
main_job_running() {
  local pid=$1
  [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' < "/proc/$pid/cmdline" | grep -q 'mainjob\.sh'
}

# Ends every process inside the namespace by its id: SIGTERM, SIGKILL after the grace period.
end_namespace_processes() {
  local ns=$1 grace=${2:-10} pid
  local list
  list=$(ip netns pids "$ns" 2>/dev/null)
  [ -z "$list" ] && return 0
  for pid in $list; do kill -TERM "$pid" 2>/dev/null; done
  for ((i = 0; i < grace * 10; i++)); do
    list=$(ip netns pids "$ns" 2>/dev/null)
    [ -z "$list" ] && return 0
    sleep 0.1
  done
  for pid in $list; do kill -KILL "$pid" 2>/dev/null; done
}

# Leftovers of main jobs that were killed: their namespaces (with what still runs in them),
# resolv.conf folders and run folders. The namespaces and resolv.conf folders are named by the
# process id of the bench that made them (the real-tunnel tests' benches name theirs alike): only
# those whose process is gone are removed.
sweep() {
  local ns pid dir
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    [[ $ns =~ ^$bench_prefix([0-9]+)- ]] || continue
    pid=${BASH_REMATCH[1]}
    [ -e "/proc/$pid" ] && continue
    echo "main job: removing namespace $ns of an ended bench"
    end_namespace_processes "$ns" 5
    ip netns del "$ns" 2>/dev/null
  done
  for dir in /etc/netns/"${bench_prefix}"[0-9]*-*; do
    [ -e "$dir" ] || continue
    [[ $(basename "$dir") =~ ^$bench_prefix([0-9]+)- ]] || continue
    pid=${BASH_REMATCH[1]}
    [ -e "/proc/$pid" ] && continue
    ip netns list 2>/dev/null | awk '{print $1}' | grep -qxF "$(basename "$dir")" && continue
    echo "main job: removing $dir of an ended bench"
    rm -rf "$dir"
  done
  for dir in /tmp/"${prefix}"[0-9]*.*; do
    [ -e "$dir" ] || continue
    [[ $(basename "$dir") =~ ^$prefix([0-9]+)\. ]] || continue
    pid=${BASH_REMATCH[1]}
    main_job_running "$pid" && continue
    echo "main job: removing $dir of an ended run"
    rm -rf "$dir"
  done
  # The start-up file beside kvconnect (it holds the group key) of a run that was killed.
  local startup_left=$build/tools/kvconnect/VPNClientStartup.xml other=0
  if [ -e "$startup_left" ]; then
    for pid in $(pgrep -f 'scripts/mainjob\.sh' 2>/dev/null); do
      [ "$pid" != $$ ] && main_job_running "$pid" && other=1
    done
    if ((!other)); then
      echo "main job: removing the start-up file of an ended run"
      rm -f "$startup_left"
    fi
  fi
}

print_logs() {
  [ -n "$state" ] || return 0
  local log name
  for name in charon_log initiator_log; do
    log=${gw[$name]:-}
    [ -n "$log" ] && [ -s "$log" ] || continue
    echo "---- charon's log: $name ($log) ----"
    cat "$log"
  done
  # The application log and the module logs of the device (the host program's, the engine's).
  if [ -n "${root:-}" ]; then
    for log in "$root/Windows/KestrovaVPNLogs"/* "$root"/Windows/*.txt; do
      [ -f "$log" ] || continue
      echo "---- ${log#"$root"/} ----"
      cat "$log"
    done
  fi
  for log in "${gw[devhost_out]:-}" "$state"/kvconnect.out "$state"/bench.out "$state"/vpnc.out; do
    [ -n "$log" ] && [ -f "$log" ] || continue
    echo "---- $(basename "$log") ----"
    cat "$log"
  done
  echo "---- end of the logs ----"
}

# Stops one process by its id: the signal, SIGKILL when it has not ended within the time.
stop_pid() {
  local pid=$1 seconds=${2:-10}
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < seconds * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

cleaned=0
cleanup() {
  local status=$1
  ((cleaned)) && return
  cleaned=1
  trap '' INT TERM
  if ((status != 0 || failed)); then print_logs >&2; fi
  step "tear down"
  # kvconnect disconnects and logs out on SIGTERM; the service's stop may take 20 s.
  stop_pid "$kvconnect_pid" 45
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[i]}" 15; done
  # The bench stops the device host and the charons, then removes its namespaces and their
  # resolv.conf folders; they are named by its process id, and those and only those are this
  # run's. What it leaves (it was killed, or took too long) goes here.
  local ours_ns=""
  [ -n "$bench_pid" ] && ours_ns=$bench_prefix$bench_pid-
  stop_pid "$bench_pid" 30
  local ns left=""
  if [ -n "$ours_ns" ]; then
    for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
      [[ $ns == "$ours_ns"* ]] || continue
      left+=" $ns"
      end_namespace_processes "$ns" 5
      ip netns del "$ns" 2>/dev/null
    done
    [ -n "$left" ] && echo "main job: removed the namespaces the bench left:$left" >&2
    if compgen -G "/etc/netns/$ours_ns*" > /dev/null; then
      echo "main job: removed the resolv.conf folders the bench left: $(echo /etc/netns/"$ours_ns"*)" >&2
      rm -rf /etc/netns/"$ours_ns"*
    fi
  fi
  [ -n "${startup:-}" ] && rm -f "$startup"
  [ -n "$state" ] && rm -rf "$state"
  local resolv_after
  resolv_after=$(sha256sum /etc/resolv.conf 2>/dev/null)
  if [ "$resolv_after" != "$resolv_before" ]; then echo "main job: /etc/resolv.conf changed during the run" >&2; failed=1; fi
  if [ -n "$ours_ns" ] && { [ -n "$(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$ours_ns")" ] ||
                             compgen -G "/etc/netns/$ours_ns*" > /dev/null; }; then
    echo "main job: namespaces of this run are left" >&2
    failed=1
  fi
}
on_exit() {
  local status=$?
  cleanup "$status"
  if ((status == 0 && failed)); then status=1; fi
  if ((status == 0)); then step "passed"; else step "failed (exit status $status)"; fi
  exit "$status"
}
trap on_exit EXIT
trap 'echo "main job: interrupted" >&2; exit 130' INT
trap 'echo "main job: terminated" >&2; exit 143' TERM

# Waits for a text in a file while the process lives; false on time-out or when it ended.
wait_for_text() {
  local file=$1 text=$2 seconds=$3 pid=${4:-}
  for ((i = 0; i < seconds * 10; i++)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    sleep 0.1
  done
  return 1
}

# A random text of letters and digits (no character the control library refuses).
random_text() { head -c 48 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c "$1"; }

step "sweep leftovers of ended runs"
sweep

step "device root"
umask 077
state=$(mktemp -d "/tmp/$run.XXXXXX") || { fail "no run folder"; exit 1; }
root=$state/root
mkdir -m 0700 "$root" || { fail "no device root"; exit 1; }
export KV_DEVICE_ROOT=$root
admin_user=kvadmin
admin_password=$(random_text 24)
if ! printf '%s\n' "$admin_password" | "$build/tools/kvstoreadmin/kvstoreadmin" --program kvconnect --user "$admin_user" \
     --log-level "${KV_MAINJOB_LOG_LEVEL:-0x20}"; then
  fail "the administrator account was not written"
  exit 1
fi

step "bench: namespaces, the network behind the gateway, charon with \"$case_name\", the device host"
bench_args=(--root "$root" --kvdevhost "$build/tools/kvdevhost/kvdevhost" --kvtp "$build/kvtp/libkvtp.so"
            --kvfl "$build/kvfl/libkvfl.so" --cases "$cases_file" --case "$case_name")
# The gateway rekeys every 30 s; the lifetime it proposes stays above the 300 s the client's
# policy asks as the least (a shorter one is refused with NO_PROPOSAL_CHOSEN).
((rekey)) && bench_args+=(--set gateway.child.rekey_time=30s --set gateway.child.life_time=330s
                          --set gateway.child.rand_time=0s)
# The gateway's ESP proposals: the case's, or KV_MAINJOB_ESP's (the client's policy and the
# anchors follow them).
[ -n "${KV_MAINJOB_ESP:-}" ] && bench_args+=(--set "gateway.esp_proposals=$KV_MAINJOB_ESP")
# The client's default route has metric 100, or KV_MAINJOB_DEFAULT_ROUTE_METRIC (0 is what
# `ip route add default via ...` leaves).
bench_args+=(--default-route-metric "${KV_MAINJOB_DEFAULT_ROUTE_METRIC:-100}")
mkfifo "$state/bench.in"
setpriv --pdeathsig TERM "$build/tools/kvtestbench/kvtestbench" "${bench_args[@]}" \
  < "$state/bench.in" > "$state/bench.out" 2>&1 &
bench_pid=$!
exec 7> "$state/bench.in"   # the bench's commands; it ends when this closes
if ! wait_for_text "$state/bench.out" "kvtestbench: ready" 90 "$bench_pid"; then
  fail "the bench did not come up"
  exit 1
fi
# What the bench gives the run: namespaces, links, addresses, the case's settings, the device host.
while IFS='=' read -r key value; do
  gw[$key]=$value
done < <(sed -n 's/^kvtestbench: set //p' "$state/bench.out")
client_ns=${gw[client_ns]}
gateway_ns=${gw[gateway_ns]}
devhost_pid=${gw[devhost_pid]}
behind_address=${gw[behind]}   # an address of the network behind the gateway
echo "main job: client namespace $client_ns (device host $devhost_pid, the client on kvfl's TAP), gateway namespace $gateway_ns, gateway ${gw[gateway]}"
if ! ip netns exec "$client_ns" ping -n -c 1 -W 2 "${gw[gateway]}" > /dev/null; then
  fail "the gateway does not answer the client through kvfl"
  exit 1
fi

# Sends a command to the bench and prints its answer line ("kvtestbench: <word> ...").
bench_command() {
  local command=$1 answer=$2 seconds=${3:-60} mark
  mark=$(wc -l < "$state/bench.out")
  echo "$command" >&7
  for ((i = 0; i < seconds * 10; i++)); do
    if tail -n +"$((mark + 1))" "$state/bench.out" | grep -q "^kvtestbench: $answer"; then
      tail -n +"$((mark + 1))" "$state/bench.out" | grep "^kvtestbench: $answer" | head -n 1
      return 0
    fi
    kill -0 "$bench_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

step "start-up file VPNClientStartup.xml with the connection $connection"
# The control library imports it from its host program's folder, beside "VPNClientDefault.xml"
# that the build puts there; only a file of root (or of the caller) that no one else may write.
startup=$build/tools/kvconnect/VPNClientStartup.xml
# The file is the README's example with the bench's values in place of its @name@ marks; a mark
# the bench has no value for fails the run, so the example and the run cannot drift apart.
startup_example=$repo/examples/VPNClientStartup.xml
startup_text=$(cat "$startup_example") || { fail "no $startup_example"; exit 1; }
startup_head=${startup_text%%<PolicyStore*}   # the comment that explains the marks stays as it is
startup_body=${startup_text#"$startup_head"}
gw[connection]=$connection
for mark in $(grep -o '@[a-z_]*@' <<< "$startup_body" | sort -u); do
  key=${mark//@/}
  if [ -z "${gw[$key]:-}" ]; then fail "the bench gives no value for $mark of $startup_example"; exit 1; fi
  startup_body=${startup_body//"$mark"/"${gw[$key]}"}
done
(umask 077; printf '%s%s\n' "$startup_head" "$startup_body" > "$startup")
chmod 0600 "$startup"

# The credentials go to kvconnect on its standard input, never on a command line.
credentials() {
  printf 'admin_user=%s\nadmin_password=%s\nxauth_user=%s\nxauth_password=%s\n' \
    "$admin_user" "$admin_password" "${gw[xauth_user]}" "${gw[xauth_password]}"
}

# Runs kvconnect in the client namespace in the background and waits for it, so a signal to the
# script reaches its trap at once (ip netns exec, setpriv and env each exec in place: $! is
# kvconnect's own process id). The modules it hosts echo their log lines on its output as well
# as into their files below the device root: the terminal gets kvconnect's own lines, and the
# whole output is kept for the logs printed on a failure.
run_kvconnect() {
  ip netns exec "$client_ns" setpriv --pdeathsig TERM env KV_DEVICE_ROOT="$root" \
    "$build/tools/kvconnect/kvconnect" --connection "$connection" --credentials - "$@" \
    < <(credentials) > >(tee -a "$state/kvconnect.out" | grep --line-buffered '^kvconnect: ') 2>&1 &
  kvconnect_pid=$!
  wait "$kvconnect_pid"
  local status=$?
  kvconnect_pid=""
  return "$status"
}

anchor_seconds=${KV_ANCHOR_SECONDS:-5}
iperf3_pid=""
# The iperf3 server behind the gateway, started afresh (a client that stalled may leave the old
# one inside its test).
start_iperf3_server() {
  local i
  if [ -n "$iperf3_pid" ]; then
    stop_pid "$iperf3_pid" 5
    for i in "${!pids[@]}"; do [ "${pids[i]}" = "$iperf3_pid" ] && unset 'pids[i]'; done
    pids=("${pids[@]}")
  fi
  ip netns exec "$gateway_ns" setpriv --pdeathsig TERM iperf3 -s --forceflush -B "$behind_address" > "$state/iperf3.out" 2>&1 &
  iperf3_pid=$!
  pids+=("$iperf3_pid")
  wait_for_text "$state/iperf3.out" "Server listening" 10 "$iperf3_pid"
}
measure=()
if ((anchors)); then
  step "iperf3 server on $behind_address behind the gateway"
  start_iperf3_server || { fail "the iperf3 server did not start"; exit 1; }
  # The measurements switch the charons' network logging off and on through the bench.
  export KV_MEASURE_BENCH_IN=$state/bench.in KV_MEASURE_BENCH_OUT=$state/bench.out
  # Our throughput is measured while kvconnect holds the tunnel: the device host and kvconnect
  # (the IKE service's host) are the client side's processes.
  measure=(-- bash "$repo/scripts/mainjob_measure.sh" ours "$behind_address" "$anchor_seconds" parent "$devhost_pid")
fi

# --kill-client: a first kvconnect is killed by SIGKILL once its tunnel is up, leaving what it
# made in the client namespace (its routes among them); the run below connects in the same
# namespaces, beside the same device host.
if ((kill_client)); then
  step "kvconnect: connect with XAUTH, then killed by SIGKILL with its tunnel up"
  ip netns exec "$client_ns" setpriv --pdeathsig TERM env KV_DEVICE_ROOT="$root" \
    "$build/tools/kvconnect/kvconnect" --connection "$connection" --credentials - --ping "$behind_address" \
    --count 600 --interval 0.2 < <(credentials) > "$state/killed.out" 2>&1 &
  killed_pid=$!
  if ! wait_for_text "$state/killed.out" "callback: connection state 13" 90 "$killed_pid"; then
    cat "$state/killed.out"
    kill -KILL "$killed_pid" 2>/dev/null
    fail "the first kvconnect did not connect"
    exit 1
  fi
  kill -KILL "$killed_pid" 2>/dev/null
  wait "$killed_pid" 2>/dev/null
  echo "main job: the first kvconnect killed; the client namespace's routes:"
  ip -n "$client_ns" -4 route show
fi

mark=$(bench_command mark "mark" 10 | awk '{print $3}')
if ((rekey)); then
  step "kvconnect: connect with XAUTH, ping $behind_address every 200 ms for 2 minutes while the gateway rekeys every 30 s"
  run_kvconnect --ping "$behind_address" --count 600 --interval 0.2 --max-lost 2 "${measure[@]}" ||
    fail "kvconnect (rekey ping)"
  rekeys=$(bench_command "rekeys $mark" "rekeys" 10 | awk '{print $3}')
  echo "main job: the gateway rekeyed the child SA ${rekeys:-?} times"
  if [ "${rekeys:-0}" -lt 3 ]; then fail "fewer than 3 rekeys during the 2-minute ping"; fi
else
  step "kvconnect: log on, connect with XAUTH, ping $behind_address, statistics, disconnect, log out"
  run_kvconnect --ping "$behind_address" --count 5 "${measure[@]}" || fail "kvconnect"
fi
ours_span=$(bench_command "span $mark" "span" 10 | awk '{print $3}')
echo "main job: our client's set-up as the gateway logs it: ${ours_span:-?} ms"
((failed)) && exit 1

if ((anchors)); then
  source "$repo/scripts/mainjob_anchors.sh"
  run_anchors || fail "anchors"
fi
((failed)) && exit 1
exit 0
