#!/usr/bin/env bash
# Runs the steps of README.md's "A tunnel to your own gateway" as they stand there, with the
# bench's gateway in place of the user's (root only; the release build must exist):
#
#   bash scripts/own_gateway_check.sh
#
# The bench (kvtestbench) makes the client and gateway namespaces with charon and the network
# behind the gateway; its "direct" command stops its own device host and leaves the client's
# link cli0 as a host's link is: the client's address on it and the default route via the
# gateway. The README's blocks marked "<!-- own-gateway: KIND -->" become one script that runs
# in the client namespace: the settings block with every variable set to the bench's value
# (a variable this script has no value for fails the check), the credentials file written with
# the bench's XAUTH answers, the start-up file's @...@ marks replaced by the bench's values
# right after the block that copies it, then the steps and the undo. The check passes when that
# script ran to its end, kvconnect saw the tunnel up and its ping went through, and the link's
# addresses, routes, links and the settings the device host changes are after the undo what they
# were before it started.
#
# Every exit path (also SIGINT and SIGTERM) stops what runs in the client namespace by process
# id, ends the bench (which removes its namespaces and their resolv.conf folders) and removes the
# run folder and the start-up file; what a check that was killed left (the processes of its
# steps, its run folder, the start-up file) goes at the next start. Exit status 0 when the check passed, 77 when it was skipped (not root), 1 otherwise.
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${KV_BUILD_DIR:-$repo/build/release}
readme=$repo/README.md

say() { echo "own gateway: $*"; }

if [ "$(id -u)" -ne 0 ]; then
  say "needs root (network namespaces, TAP devices, routes); skipped" >&2
  exit 77
fi
for program in "$build/tools/kvdevhost/kvdevhost" "$build/tools/kvconnect/kvconnect" \
               "$build/tools/kvstoreadmin/kvstoreadmin" "$build/tools/kvtestbench/kvtestbench"; do
  if [ ! -x "$program" ]; then
    say "$program is not built (bash scripts/run.sh builds the release flavour)" >&2
    exit 1
  fi
done

# The start-up file beside kvconnect is the one the main job writes too: one of them at a time.
startup=$build/tools/kvconnect/VPNClientStartup.xml
if [ -e "$startup" ]; then
  for pid in $(pgrep -f 'scripts/(mainjob|own_gateway_check)\.sh' 2>/dev/null); do
    if [ "$pid" != $$ ] && [ -e "/proc/$pid" ]; then
      say "$startup is in use (process $pid); not touching it" >&2
      exit 1
    fi
  done
  say "removing the start-up file of an ended run"
  rm -f "$startup"
fi

failed=0
fail() { say "FAILED: $*" >&2; failed=1; }

# What checks that were killed left: the processes of their steps (found by the device root in
# their environment) and their run folders (which hold a credentials file).
for environment in /proc/[0-9]*/environ; do
  left=$( { tr '\0' '\n' < "$environment"; } 2>/dev/null | sed -n 's|^KV_DEVICE_ROOT=/tmp/kvog\([0-9]*\)\..*|\1|p')
  [ -n "$left" ] && [ ! -e "/proc/$left" ] || continue
  pid=${environment#/proc/}
  pid=${pid%/environ}
  say "stopping process $pid of an ended check"
  kill -TERM "$pid" 2>/dev/null
done
for dir in /tmp/kvog[0-9]*.*; do
  [ -d "$dir" ] && [[ $(basename "$dir") =~ ^kvog([0-9]+)\. ]] || continue
  [ -e "/proc/${BASH_REMATCH[1]}" ] || rm -rf "$dir"
done

umask 077
state=$(mktemp -d "/tmp/kvog$$.XXXXXX") || { say "no run folder" >&2; exit 1; }
bench_pid=""
client_ns=""
script_pid=""

# Ends every process in the namespace by its id: SIGTERM, then SIGKILL after 10 s.
end_namespace_processes() {
  local ns=$1 pid list i
  list=$(ip netns pids "$ns" 2>/dev/null)
  [ -z "$list" ] && return 0
  for pid in $list; do kill -TERM "$pid" 2>/dev/null; done
  for ((i = 0; i < 100; i++)); do
    list=$(ip netns pids "$ns" 2>/dev/null)
    [ -z "$list" ] && return 0
    sleep 0.1
  done
  for pid in $list; do kill -KILL "$pid" 2>/dev/null; done
}

stop_pid() {
  local pid=$1 seconds=$2 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < seconds * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

print_logs() {
  local log
  for log in "$state"/steps.out "$state"/device/kvdevhost.out "$state"/bench.out; do
    [ -f "$log" ] || continue
    echo "---- $(basename "$log") ----"
    cat "$log"
  done
  for log in "$state"/device/Windows/KestrovaVPNLogs/* "$state"/device/Windows/*.txt; do
    [ -f "$log" ] || continue
    echo "---- ${log#"$state"/device/} ----"
    cat "$log"
  done
}

cleaned=0
cleanup() {
  ((cleaned)) && return
  cleaned=1
  trap '' INT TERM
  if ((failed)); then print_logs >&2; fi
  stop_pid "$script_pid" 45
  # What the steps started in the client namespace (the device host, kvconnect) goes before the
  # bench removes the namespace.
  [ -n "$client_ns" ] && end_namespace_processes "$client_ns"
  exec 7>&- 2>/dev/null
  stop_pid "$bench_pid" 30
  rm -f "$startup"
  rm -rf "$state"
}
on_exit() {
  local status=$?
  ((status != 0)) && failed=1
  cleanup
  if ((failed)); then say "failed"; exit 1; fi
  say "passed"
  exit 0
}
trap on_exit EXIT
trap 'say "interrupted" >&2; failed=1; exit 130' INT
trap 'say "terminated" >&2; failed=1; exit 143' TERM

wait_for_text() {
  local file=$1 text=$2 seconds=$3 pid=$4 i
  for ((i = 0; i < seconds * 10; i++)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# ---- the README's blocks ----
# Prints the blocks in order, each as "#### KIND" and its lines.
readme_blocks() {
  awk '
    /^<!-- own-gateway: [a-z]+ -->$/ { kind = $3; next }
    kind != "" && /^```/ && !inside { inside = 1; print "#### " kind; next }
    inside && /^```$/ { inside = 0; kind = ""; next }
    inside { print }
  ' "$readme"
}
blocks=$(readme_blocks)
for kind in settings credentials startup run undo; do
  grep -qx "#### $kind" <<< "$blocks" || { fail "README.md has no block \"own-gateway: $kind\""; exit 1; }
done

# ---- the bench ----
mkdir -m 0700 "$state/bench-root"
mkfifo "$state/bench.in"
setpriv --pdeathsig TERM "$build/tools/kvtestbench/kvtestbench" --root "$state/bench-root" \
  --kvdevhost "$build/tools/kvdevhost/kvdevhost" --kvtp "$build/kvtp/libkvtp.so" --kvfl "$build/kvfl/libkvfl.so" \
  --cases "$repo/tests/q2ike/engine/gateway_cases.txt" < "$state/bench.in" > "$state/bench.out" 2>&1 &
bench_pid=$!
exec 7> "$state/bench.in"
wait_for_text "$state/bench.out" "kvtestbench: ready" 90 "$bench_pid" || { fail "the bench did not come up"; exit 1; }
declare -A gw
while IFS='=' read -r key value; do gw[$key]=$value; done < <(sed -n 's/^kvtestbench: set //p' "$state/bench.out")
client_ns=${gw[client_ns]}
link=${gw[client_link]}
echo "direct" >&7
wait_for_text "$state/bench.out" "kvtestbench: direct done" 60 "$bench_pid" ||
  { fail "the bench did not put the client's address on its link"; exit 1; }
# The link as a host's link is before any device host ran on it: the values the bench's device
# host left there go back to the kernel's defaults.
for setting in "net.ipv4.conf.$link.arp_ignore=0" "net.ipv4.conf.$link.rp_filter=0" \
               "net.ipv6.conf.$link.disable_ipv6=0" "net.ipv4.conf.all.rp_filter=0"; do
  ip netns exec "$client_ns" sysctl -q -w "$setting" || { fail "sysctl $setting"; exit 1; }
done
ip netns exec "$client_ns" ping -n -c 1 -W 5 "${gw[gateway]}" > /dev/null ||
  { fail "the gateway does not answer on the client's link"; exit 1; }

# What the steps may change, as one text: the namespace's links, the link's addresses, every
# route, and the settings the device host changes.
link_state() {
  ip -n "$client_ns" -br link show | awk '{print $1, $2, $3, $4}' | sort
  ip -n "$client_ns" -4 addr show dev "$link"
  ip -n "$client_ns" -4 route show table all
  ip netns exec "$client_ns" sysctl "net.ipv4.conf.$link.arp_ignore" "net.ipv4.conf.$link.rp_filter" \
    "net.ipv6.conf.$link.disable_ipv6" net.ipv4.conf.all.rp_filter
}
before=$(link_state)

# ---- the steps as one script ----
address=${gw[client]}
declare -A settings=(
  [LINK]=$link
  [ADDRESS]=$address
  [ROUTER]=${gw[gateway]}
  [METRIC]=100
  [PING]=${gw[behind]}
  [CONNECTION]=KestrovaOwnGateway
  [BUILD]=$build
  [CREDENTIALS]=$state/credentials
  [KV_DEVICE_ROOT]=$state/device
)
gw[connection]=${settings[CONNECTION]}
declare -A credentials=(
  [admin_user]=kvadmin
  [admin_password]=$(head -c 48 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 24)
  [xauth_user]=${gw[xauth_user]}
  [xauth_password]=${gw[xauth_password]}
)

# The start-up file's marks, filled right after the block that copies the example (a script of
# its own, run by the steps at that point).
fill=$state/fill.sh
{
  echo "set -euo pipefail"
  echo "declare -A value"
  for key in "${!gw[@]}"; do printf 'value[%q]=%q\n' "$key" "${gw[$key]}"; done
  printf 'startup=%q\n' "$startup"
  cat <<'EOF'
text=$(cat "$startup")
head=${text%%<PolicyStore*}   # the comment that explains the marks stays as it is
body=${text#"$head"}
for mark in $(grep -o '@[a-z_]*@' <<< "$body" | sort -u); do
  key=${mark//@/}
  if [ -z "${value[$key]:-}" ]; then echo "own gateway: no bench value for the mark $mark" >&2; exit 1; fi
  body=${body//"$mark"/"${value[$key]}"}
done
printf '%s%s\n' "$head" "$body" > "$startup"
echo "own gateway: the start-up file's marks filled with the bench's values"
EOF
} > "$fill"

steps=$state/steps.sh
{
  echo "set -euxo pipefail"
  echo "cd $(printf '%q' "$repo")"
} > "$steps"
kind=""
while IFS= read -r line; do
  if [[ $line =~ ^####\ ([a-z]+)$ ]]; then
    [ "$kind" = startup ] && printf 'bash %q\n' "$fill" >> "$steps"
    kind=${BASH_REMATCH[1]}
    echo "# ---- $kind" >> "$steps"
    continue
  fi
  case $kind in
    settings)
      if [[ $line =~ ^(export\ )?([A-Za-z_][A-Za-z0-9_]*)= ]]; then
        name=${BASH_REMATCH[2]}
        [ -n "${settings[$name]+set}" ] || { fail "the settings block names $name, which this check does not know"; exit 1; }
        printf '%s%s=%q\n' "${BASH_REMATCH[1]}" "$name" "${settings[$name]}" >> "$steps"
      elif [ -n "$line" ]; then
        fail "the settings block holds a line that sets nothing: $line"
        exit 1
      fi
      ;;
    credentials)
      [[ $line =~ ^([a-z_]+)= ]] || { fail "a credentials line without a name: $line"; exit 1; }
      name=${BASH_REMATCH[1]}
      [ -n "${credentials[$name]+set}" ] || { fail "the credentials block names $name, which this check does not know"; exit 1; }
      printf '%s=%s\n' "$name" "${credentials[$name]}" >> "$state/credentials"
      ;;
    *) printf '%s\n' "$line" >> "$steps" ;;
  esac
done <<< "$blocks"
[ "$kind" = startup ] && { fail "the startup block is the last one"; exit 1; }
chmod 0600 "$state/credentials"
bash -n "$steps" || { fail "the README's steps are no valid shell"; exit 1; }

say "the README's steps in the client namespace $client_ns (link $link, gateway ${gw[gateway]})"
ip netns exec "$client_ns" setpriv --pdeathsig TERM bash "$steps" > "$state/steps.out" 2>&1 &
script_pid=$!
wait "$script_pid"
status=$?
script_pid=""
grep -E '^kvconnect: (connected|ping|statistics|passed|failed)' "$state/steps.out"
((status == 0)) || fail "the README's steps ended with exit status $status"
grep -q "the start-up file's marks filled" "$state/steps.out" || fail "the start-up file was not filled"
grep -q "callback: connection state 13" "$state/steps.out" || fail "the tunnel did not come up"
grep -q "^kvconnect: passed" "$state/steps.out" || fail "kvconnect did not pass (its ping through the tunnel)"
[ -e "$startup" ] && fail "the start-up file is left beside kvconnect"

after=$(link_state)
if [ "$after" != "$before" ]; then
  fail "the undo left the link otherwise than it was"
  diff <(echo "$before") <(echo "$after") >&2
else
  say "the link after the undo as before: $(ip -n "$client_ns" -4 -o addr show dev "$link" | awk '{print $4}'), $(ip -n "$client_ns" -4 route show default)"
fi
((failed)) && exit 1
exit 0
