#!/usr/bin/env bash
# Runs the steps of README.md's "A tunnel to your own gateway" as they stand there, with the
# bench's gateway in place of the user's (root only; the release build must exist):
#
#   bash scripts/own_gateway_check.sh
#
# The bench (kvtestbench) makes the client and gateway namespaces with charon and the network
# behind the gateway; its "direct" command stops its own device host and leaves the client's
# link cli0 as a host's link is: the client's address on it and the default route via the
# gateway. The client namespace is the user's host here. The README's blocks marked
# "<!-- own-gateway: KIND -->" become scripts: every variable the try and settings blocks set
# takes the bench's value (a variable this script has no value for fails the check), the
# credentials block becomes the credentials file with the bench's XAUTH answers, and the
# start-up file's @...@ marks get the bench's values right after the block that copies it.
#   1. the trial: the try block on the host (its last line, the shell in the namespace, is the
#      steps' script), the steps and the undo in that namespace on its macvlan, then the try-end
#      block; the host's link is as before;
#   2. the steps and the undo on the host's link itself.
# Each pass of the steps passes when the script ran to its end, kvconnect saw the tunnel up and
# its ping went through, and the namespace's links, the link's addresses, every route and the
# settings the device host changes are after the undo what they were before the steps.
#
# Every exit path (also SIGINT and SIGTERM) stops what runs in the client and trial namespaces by
# process id, deletes the trial namespace ("kvog<pid>-try"), ends the bench (which removes its
# namespaces and their resolv.conf folders) and removes the run folder and the start-up file;
# what a check that was killed left (the processes of its steps, its trial namespace, its run
# folder, the start-up file) goes at the next start. Exit status 0 when the check passed, 77
# when it was skipped (not root), 1 otherwise.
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
# A file left there by one that was killed goes.
startup=$build/tools/kvconnect/VPNClientStartup.xml
if [ -e "$startup" ]; then
  for pid in $(pgrep -f 'scripts/(mainjob|own_gateway_check)\.sh' 2>/dev/null); do
    # A main job or check of this clone (they run from its top).
    if [ "$pid" != $$ ] && [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$repo" ]; then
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
  [ -f "$state/bench.out" ] || return 0
  echo "---- bench.out ----"
  cat "$state/bench.out"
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
  if ip netns list 2>/dev/null | grep -q "^kvog$$-try\b"; then
    end_namespace_processes "kvog$$-try"
    ip netns del "kvog$$-try"
  fi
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

# Trial namespaces of checks that were killed, with what still runs in them.
for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
  [[ $ns =~ ^kvog([0-9]+)-try$ ]] || continue
  [ -e "/proc/${BASH_REMATCH[1]}" ] && continue
  say "removing the namespace $ns of an ended check"
  end_namespace_processes "$ns"
  ip netns del "$ns"
done

# ---- the README's blocks ----
# Prints the blocks in order, each as "#### KIND" and its lines.
readme_blocks() {
  awk '
    /^<!-- own-gateway: [a-z-]+ -->$/ { kind = $3; next }
    kind != "" && /^```/ && !inside { inside = 1; print "#### " kind; next }
    inside && /^```$/ { inside = 0; kind = ""; next }
    inside { print }
  ' "$readme"
}
blocks=$(readme_blocks)
for kind in try try-end settings credentials startup run undo; do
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
host_link=${gw[client_link]}
echo "direct" >&7
wait_for_text "$state/bench.out" "kvtestbench: direct done" 60 "$bench_pid" ||
  { fail "the bench did not put the client's address on its link"; exit 1; }
# The link as a host's link is before any device host ran on it: the values the bench's device
# host left there go back to the kernel's defaults.
for setting in "net.ipv4.conf.$host_link.arp_ignore=0" "net.ipv4.conf.$host_link.rp_filter=0" \
               "net.ipv6.conf.$host_link.disable_ipv6=0" "net.ipv4.conf.all.rp_filter=0"; do
  ip netns exec "$client_ns" sysctl -q -w "$setting" || { fail "sysctl $setting"; exit 1; }
done
ip netns exec "$client_ns" ping -n -c 1 -W 5 "${gw[gateway]}" > /dev/null ||
  { fail "the gateway does not answer on the client's link"; exit 1; }
gw[connection]=KestrovaOwnGateway

# What the steps may change in a namespace, as one text: its links, the link's addresses, every
# route, and the settings the device host changes.
link_state() {
  local ns=$1 link=$2
  ip -n "$ns" -br link show | awk '{print $1, $2, $3, $4}' | sort
  ip -n "$ns" -4 addr show dev "$link"
  ip -n "$ns" -4 route show table all
  ip netns exec "$ns" sysctl "net.ipv4.conf.$link.arp_ignore" "net.ipv4.conf.$link.rp_filter" \
    "net.ipv6.conf.$link.disable_ipv6" net.ipv4.conf.all.rp_filter
}
# Fails the check when the state differs from the one given.
compare_state() {
  local what=$1 before=$2 after=$3
  if [ "$after" != "$before" ]; then
    fail "$what"
    diff <(echo "$before") <(echo "$after") >&2
    return 1
  fi
}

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

# Writes a script of the blocks of the kinds given (a "|"-separated list) into the file, each
# assignment of a variable of the assignments block with the value the associative array named
# by the third argument gives it (a variable it lacks fails the check), the credentials block
# into the credentials file of that array's CREDENTIALS, and the filling of the start-up file
# after the startup block. With a fourth argument, a line that matches it is left out.
write_script() {
  local kinds=$1 file=$2 skip=${4:-} kind="" line name
  local -n values=$3
  printf 'set -euxo pipefail\ncd %q\n' "$repo" > "$file"
  while IFS= read -r line; do
    if [[ $line =~ ^####\ ([a-z-]+)$ ]]; then
      [ "$kind" = startup ] && [[ "|$kinds|" == *"|startup|"* ]] && printf 'bash %q\n' "$fill" >> "$file"
      kind=${BASH_REMATCH[1]}
      [[ "|$kinds|" == *"|$kind|"* ]] && echo "# ---- $kind" >> "$file"
      continue
    fi
    [[ "|$kinds|" == *"|$kind|"* ]] || continue
    if [ -n "$skip" ] && [[ $line =~ $skip ]]; then continue; fi
    case $kind in
      settings|try)
        if [[ $line =~ ^(export\ )?([A-Za-z_][A-Za-z0-9_]*)= ]]; then
          name=${BASH_REMATCH[2]}
          [ -n "${values[$name]+set}" ] || { fail "the $kind block sets $name, which this check has no value for"; return 1; }
          printf '%s%s=%q\n' "${BASH_REMATCH[1]}" "$name" "${values[$name]}" >> "$file"
        elif [ "$kind" = settings ] && [ -n "$line" ]; then
          fail "the settings block holds a line that sets nothing: $line"
          return 1
        else
          printf '%s\n' "$line" >> "$file"
        fi
        ;;
      credentials)
        [[ $line =~ ^([a-z_]+)= ]] || { fail "a credentials line without a name: $line"; return 1; }
        name=${BASH_REMATCH[1]}
        [ -n "${credentials[$name]+set}" ] || { fail "the credentials block names $name, which this check has no value for"; return 1; }
        printf '%s=%s\n' "$name" "${credentials[$name]}" >> "${values[CREDENTIALS]}"
        chmod 0600 "${values[CREDENTIALS]}"
        ;;
      *) printf '%s\n' "$line" >> "$file" ;;
    esac
  done <<< "$blocks"
  bash -n "$file" || { fail "the README's blocks $kinds are no valid shell"; return 1; }
}

declare -A credentials=(
  [admin_user]=kvadmin
  [admin_password]=$(head -c 48 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 24)
  [xauth_user]=${gw[xauth_user]}
  [xauth_password]=${gw[xauth_password]}
)

# Runs the steps in the namespace on the link: the tunnel comes up, the ping goes through, and
# after the undo the namespace is as it was.
run_steps() {
  local name=$1 ns=$2 link=$3 address=$4 metric=$5 status before after
  local -A settings=(
    [LINK]=$link [ADDRESS]=$address [ROUTER]=${gw[gateway]} [METRIC]=$metric [PING]=${gw[behind]}
    [CONNECTION]=${gw[connection]} [BUILD]=$build [CREDENTIALS]=$state/$name.credentials
    [KV_DEVICE_ROOT]=$state/$name.device
  )
  write_script "settings|credentials|startup|run|undo" "$state/$name.sh" settings || return 1
  before=$(link_state "$ns" "$link")
  say "$name: the README's steps in the namespace $ns (link $link, gateway ${gw[gateway]})"
  ip netns exec "$ns" setpriv --pdeathsig TERM bash "$state/$name.sh" > "$state/$name.out" 2>&1 &
  script_pid=$!
  wait "$script_pid"
  status=$?
  script_pid=""
  grep -E '^kvconnect: (connected|ping|statistics|passed|failed)' "$state/$name.out"
  local ok=1
  ((status == 0)) || { fail "$name: the README's steps ended with exit status $status"; ok=0; }
  grep -q "the start-up file's marks filled" "$state/$name.out" || { fail "$name: the start-up file was not filled"; ok=0; }
  grep -q "callback: connection state 13" "$state/$name.out" || { fail "$name: the tunnel did not come up"; ok=0; }
  grep -q "^kvconnect: passed" "$state/$name.out" || { fail "$name: kvconnect did not pass (its ping through the tunnel)"; ok=0; }
  [ -e "$startup" ] && { fail "$name: the start-up file is left beside kvconnect"; ok=0; }
  ((ok)) || { print_run "$name"; return 1; }
  after=$(link_state "$ns" "$link")
  compare_state "$name: the undo left the link otherwise than it was" "$before" "$after" || { print_run "$name"; return 1; }
  say "$name: the link after the undo as before: $(ip -n "$ns" -4 -o addr show dev "$link" | awk '{print $4}'), $(ip -n "$ns" -4 route show default)"
}
print_run() {
  local name=$1 log
  for log in "$state/$name.out" "$state/$name.device/kvdevhost.out" "$state/$name.device"/Windows/KestrovaVPNLogs/* \
             "$state/$name.device"/Windows/*.txt; do
    [ -f "$log" ] || continue
    echo "---- $name: ${log#"$state"/} ----"
    cat "$log"
  done >&2
}

# ---- 1. the trial: a namespace with a macvlan on the host's link ----
try_ns=kvog$$-try
declare -A try_values=(
  [HOST_LINK]=$host_link [TRY_ADDRESS]=10.18.1.3/24 [TRY_ROUTER]=${gw[gateway]} [TRY_NS]=$try_ns
)
host_before=$(link_state "$client_ns" "$host_link")
# The block ends with the shell in the namespace, which here is the steps' script.
write_script "try" "$state/try.sh" try_values '^ip netns exec "\$TRY_NS" bash$' || exit 1
grep -qx 'ip netns exec "$TRY_NS" bash' <<< "$blocks" || { fail "the try block starts no shell in the namespace"; exit 1; }
write_script "try-end" "$state/try-end.sh" try_values || exit 1
# The try-end block runs in the shell of the try block, with its variables.
{
  head -n 2 "$state/try-end.sh"
  for key in "${!try_values[@]}"; do printf '%s=%q\n' "$key" "${try_values[$key]}"; done
  tail -n +3 "$state/try-end.sh"
} > "$state/try-end.sh.new" && mv "$state/try-end.sh.new" "$state/try-end.sh"
# The blocks run as on the host, which here is the client namespace: nsenter enters its network
# alone, so that the namespace "ip netns add" makes is seen from every mount namespace.
in_host() { nsenter --net="/var/run/netns/$client_ns" "$@"; }
if ! in_host bash "$state/try.sh" > "$state/try.out" 2>&1; then
  cat "$state/try.out" >&2
  fail "the trial namespace was not made"
  exit 1
fi
run_steps trial "$try_ns" kvtry0 10.18.1.3/24 0
# What runs in the trial namespace goes before it does.
end_namespace_processes "$try_ns"
if ! in_host bash "$state/try-end.sh" > "$state/try-end.out" 2>&1; then
  cat "$state/try-end.out" >&2
  fail "the trial namespace was not deleted"
fi
ip netns list | grep -q "^$try_ns\b" && { fail "the trial namespace is left"; ip netns del "$try_ns"; }
compare_state "the trial changed the host's link" "$host_before" "$(link_state "$client_ns" "$host_link")" &&
  say "trial: the host's link as before"

# ---- 2. on the host's link itself ----
run_steps link "$client_ns" "$host_link" "${gw[client]}" 100
((failed)) && exit 1
exit 0
