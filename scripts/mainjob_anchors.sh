# The main job's anchors, sourced by scripts/mainjob.sh once our client has disconnected: vpnc
# from the client namespace (with a script of ours that sets its address and one route only) and
# a charon client from the initiator namespace connect to the same gateway with the same
# connection. For each: the set-up time as the gateway logs it (its first packet of the exchange
# to its child SA), iperf3's throughput through the tunnel to the network behind the gateway both
# ways, and the CPU seconds per GB of the client side's processes (ours: the device host and
# kvconnect, which hosts the IKE service). Every step is bounded: an anchor whose tunnel does not
# come up fails the run; one whose measurement fails or stalls shows "failed" in its figures, and
# the run goes on with a fresh iperf3 server.

# The measure line of a label and way (up, down) in a file: its value of a field, "failed" when
# that way failed, "?" when there is no line.
measured() {
  local file=$1 label=$2 way=$3 field=$4 line
  line=$(grep "^measure $label $way " "$file" 2>/dev/null | tail -n 1)
  if [ -z "$line" ]; then echo "?"; return; fi
  if [[ $line == "measure $label $way failed"* ]]; then echo failed; return; fi
  tr ' ' '\n' <<< "$line" | sed -n "s/^$field=//p"
}

# After an anchor's measurement: a failed or stalled way leaves a note, and the iperf3 server
# starts afresh for the next.
measured_anchor() {
  local label=$1 status=$2
  ((status == 0)) && return 0
  echo "main job: the $label anchor's measurement failed (its figures show it); the run goes on" >&2
  start_iperf3_server || { echo "main job: the iperf3 server did not start again" >&2; return 1; }
  return 0
}

anchor_vpnc() {
  step "anchor: vpnc from the client namespace"
  # vpnc goes straight to the client's link: the bench stops the device host and its filter and
  # puts the client's address there.
  local direct
  direct=$(bench_command direct "direct" 30)
  if [[ $direct != *"direct done"* ]]; then
    echo "main job: the client's link for vpnc: $direct" >&2
    return 1
  fi
  cat > "$state/vpnc-script.sh" <<EOF
#!/bin/sh
# vpnc's script for the anchor: the tunnel's address and the route to the network behind the
# gateway, nothing else (no resolv.conf, no default route).
case "\$reason" in
  connect)
    ip addr add "\$INTERNAL_IP4_ADDRESS/32" dev "\$TUNDEV"
    ip link set "\$TUNDEV" up mtu "\${INTERNAL_IP4_MTU:-1400}"
    ip route replace ${gw[behind_prefix]} dev "\$TUNDEV" src "\$INTERNAL_IP4_ADDRESS"
    ;;
esac
exit 0
EOF
  chmod 0700 "$state/vpnc-script.sh"
  (
    umask 077
    cat > "$state/vpnc.conf" <<EOF
IPSec gateway ${gw[gateway]}
IPSec ID ${gw[identity]}
IPSec secret ${gw[psk]}
Xauth username ${gw[xauth_user]}
Xauth password ${gw[xauth_password]}
IKE Authmode psk
IKE DH Group dh2
Perfect Forward Secrecy nopfs
Script $state/vpnc-script.sh
Pidfile $state/vpnc.pid
No Detach
EOF
  )
  local mark
  mark=$(bench_command mark "mark" 10 | awk '{print $3}')
  # The case may use 3DES, which vpnc takes only when told.
  ip netns exec "$client_ns" setpriv --pdeathsig TERM vpnc --non-inter --enable-weak-encryption "$state/vpnc.conf" > "$state/vpnc.out" 2>&1 &
  vpnc_pid=$!
  pids+=("$vpnc_pid")
  # The tunnel up within 60 s.
  local up=0 deadline=$((SECONDS + 60))
  while ((SECONDS < deadline)); do
    if ip netns exec "$client_ns" ping -n -c 1 -W 1 "$behind_address" > /dev/null 2>&1; then up=1; break; fi
    kill -0 "$vpnc_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ((!up)); then
    echo "main job: vpnc did not bring the tunnel up" >&2
    cat "$state/vpnc.out" >&2
    return 1
  fi
  vpnc_span=$(bench_command "span $mark" "span" 10 | awk '{print $3}')
  ip netns exec "$client_ns" bash "$repo/scripts/mainjob_measure.sh" vpnc "$behind_address" "$anchor_seconds" \
    "$vpnc_pid" | tee -a "$state/anchors.out"
  local measured_status=${PIPESTATUS[0]}
  stop_pid "$vpnc_pid" 10
  measured_anchor vpnc "$measured_status"
}

anchor_charon() {
  step "anchor: a charon client from the initiator namespace"
  local answer
  answer=$(bench_command "initiator up" "initiator" 60)
  if [[ $answer != *"initiator up"* ]]; then
    echo "main job: the charon client did not connect" >&2
    return 1
  fi
  charon_span=$(awk '{print $4}' <<< "$answer")
  local initiator_pids
  initiator_pids=$(ip netns pids "${gw[initiator_ns]}" | tr '\n' ' ')
  # shellcheck disable=SC2086
  ip netns exec "${gw[initiator_ns]}" bash "$repo/scripts/mainjob_measure.sh" strongswan "$behind_address" \
    "$anchor_seconds" $initiator_pids | tee -a "$state/anchors.out"
  local measured_status=${PIPESTATUS[0]}
  bench_command "initiator down" "initiator down" 20 > /dev/null
  measured_anchor strongswan "$measured_status"
}

# One row of the table: set-up, throughput up and down, CPU seconds per GB up and down.
anchor_row() {
  local label=$1 span=$2 file=$3
  printf '%-12s %10s %11s %11s %13s %13s\n' "$label" "${span:-?}" \
    "$(measured "$file" "$label" up mbit_per_second)" "$(measured "$file" "$label" down mbit_per_second)" \
    "$(measured "$file" "$label" up cpu_seconds_per_gb)" "$(measured "$file" "$label" down cpu_seconds_per_gb)"
}

run_anchors() {
  local status=0
  anchor_vpnc || status=1
  anchor_charon || status=1
  echo
  echo "anchors: the same gateway and connection; set-up as the gateway logs it (first packet to child SA);"
  echo "iperf3 for $anchor_seconds s each way to $behind_address through the tunnel (up: the client sends),"
  echo "the charons' network logging off meanwhile; CPU of the client side's processes"
  printf '%-12s %10s %11s %11s %13s %13s\n' client "set-up ms" "up Mbit/s" "down Mbit/s" "up CPU s/GB" "down CPU s/GB"
  anchor_row ours "${ours_span:-}" "$state/kvconnect.out"
  anchor_row vpnc "${vpnc_span:-}" "$state/anchors.out"
  anchor_row strongswan "${charon_span:-}" "$state/anchors.out"
  return "$status"
}
