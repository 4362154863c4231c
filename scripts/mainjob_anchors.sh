# The main job's anchors, sourced by scripts/mainjob.sh once our client has disconnected: vpnc
# from the client namespace (with a script of ours that sets its address and one route only) and
# a charon client from the initiator namespace connect to the same gateway with the same
# connection. For each: the set-up time as the gateway logs it (its first packet of the exchange
# to its child SA), iperf3's throughput through the tunnel to the network behind the gateway, and
# the CPU seconds per GB of the client side's processes (ours: the device host and kvconnect,
# which hosts the IKE service).

# The measure line of a label in a file: its value of a field.
measured() {
  local file=$1 label=$2 field=$3
  grep "^measure $label " "$file" 2>/dev/null | tail -n 1 | tr ' ' '\n' | sed -n "s/^$field=//p"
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
No Detach
EOF
  )
  local mark
  mark=$(bench_command mark "mark" 10 | awk '{print $3}')
  # The case may use 3DES, which vpnc takes only when told.
  ip netns exec "$client_ns" setpriv --pdeathsig TERM vpnc --non-inter --enable-weak-encryption "$state/vpnc.conf" > "$state/vpnc.out" 2>&1 &
  vpnc_pid=$!
  pids+=("$vpnc_pid")
  local up=0
  for ((i = 0; i < 300; i++)); do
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
  stop_pid "$vpnc_pid" 10
  return 0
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
  bench_command "initiator down" "initiator down" 20 > /dev/null
  return 0
}

run_anchors() {
  local status=0
  anchor_vpnc || status=1
  anchor_charon || status=1
  local ours_file=$state/kvconnect.out
  echo
  echo "anchors: the same gateway and connection; set-up as the gateway logs it (first packet to child SA);"
  echo "iperf3 for $anchor_seconds s to $behind_address through the tunnel; CPU of the client side's processes"
  printf '%-12s %12s %12s %12s %14s\n' client "set-up ms" "Mbit/s" "CPU s" "CPU s per GB"
  printf '%-12s %12s %12s %12s %14s\n' ours "${ours_span:-?}" "$(measured "$ours_file" ours mbit_per_second)" \
    "$(measured "$ours_file" ours cpu_seconds)" "$(measured "$ours_file" ours cpu_seconds_per_gb)"
  printf '%-12s %12s %12s %12s %14s\n' vpnc "${vpnc_span:-?}" "$(measured "$state/anchors.out" vpnc mbit_per_second)" \
    "$(measured "$state/anchors.out" vpnc cpu_seconds)" "$(measured "$state/anchors.out" vpnc cpu_seconds_per_gb)"
  printf '%-12s %12s %12s %12s %14s\n' strongswan "${charon_span:-?}" \
    "$(measured "$state/anchors.out" strongswan mbit_per_second)" \
    "$(measured "$state/anchors.out" strongswan cpu_seconds)" \
    "$(measured "$state/anchors.out" strongswan cpu_seconds_per_gb)"
  return "$status"
}
