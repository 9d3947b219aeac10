# The direct encrypted tunnel as two peers of the shared VPN yardsticks
# (../shared/bench/peer-vpn.sh -x bench/peer-direct.sh -p bare,ovpn-lzo,tinc,wg-go,direct-tcp,direct-rudp).
#
# Two real cvservice, each with a private install folder: computer a and the
# server stand-in and echo stand-in in namespace A, computer b in namespace B,
# no NAT between them. The computers start on the tunnel the server relays
# and move to a direct socket: direct-tcp with UdpOnly 0 (the TCP bridge's
# socket carries the tunnel), direct-rudp with UdpOnly 1 (the reliable-UDP
# bridge's UDP socket). Both encrypt (AES-256-CBC + HMAC-SHA1) and compress
# (LZO1X-1) every frame. The start returns once both sides send directly
# (pings across cross without one frame relayed by the server), bounded.
# The settings and the start commands are scripts/demo-network's.
#
# Each start logs which bridge carries the tunnel ("direct: the tunnel rides
# the TCP bridge"), read from b's own sockets towards a, and appends it to
# work-PEER/bridges.txt, one line per set-up; direct-tcp logs a warning when
# its tunnel did not end on the TCP bridge.

DIRECT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DIRECT_ECHO_TEST_IP=198.18.0.3   # the echo stand-in's second address, in A
DIRECT_SWITCH_LIMIT=${DIRECT_SWITCH_LIMIT:-240}   # seconds to wait for the direct socket

peer_direct-tcp_desc() {
  echo "cvservice x2, direct encrypted tunnel over the TCP bridge (UdpOnly 0), LZO + AES-256-CBC/HMAC-SHA1, stand-ins in A"
}
peer_direct-tcp_start() { direct_start 0 TCP; }
peer_direct-tcp_stop() { direct_stop; }

peer_direct-rudp_desc() {
  echo "cvservice x2, direct encrypted tunnel over the reliable-UDP bridge (UdpOnly 1), LZO + AES-256-CBC/HMAC-SHA1, stand-ins in A"
}
peer_direct-rudp_start() { direct_start 1 reliable-UDP; }
peer_direct-rudp_stop() { direct_stop; }

direct_start() { # udponly, the bridge the settings lead to
  local demo="$DIRECT_ROOT/scripts/demo-network"
  export CV_DEMO_DIR=$WORK/direct CV_DEMO_SERVER_IP=$VETH_A_IP CV_DEMO_TRACE=0 \
         CV_DEMO_LZO=1 CV_DEMO_ENCRYPT=1 CV_DEMO_P2P=1 CV_DEMO_UDPONLY=$1 \
         CV_DEMO_ECHO=$VETH_A_IP CV_DEMO_P2P_TIMER=120000
  rm -rf "$CV_DEMO_DIR"
  bash "$demo" prepare >/dev/null || return 1
  # NAT detection asks two echo servers on two addresses.
  ip -n "$NS_A" addr add "$DIRECT_ECHO_TEST_IP/24" dev vb-a 2>/dev/null
  spawn a direct-echo /usr/bin/python3 "$DIRECT_ROOT/tests/standin/echo_standin.py" \
        --primary "$VETH_A_IP:7001" --test "$DIRECT_ECHO_TEST_IP:7001"
  spawn a direct-srv /bin/bash "$demo" run-server
  local i
  for i in $(seq 1 150); do [ -S "$CV_DEMO_DIR/control.sock" ] && break; sleep 0.1; done
  [ -S "$CV_DEMO_DIR/control.sock" ] || { log "direct: the server stand-in never listened"; return 1; }
  spawn a direct-a /bin/bash "$demo" run-computer a
  spawn b direct-b /bin/bash "$demo" run-computer b
  TUN_A=10.0.0.1
  TUN_B=10.0.0.2
  direct_wait_switch || { TUN_B=""; return 1; }
  direct_report_bridge "$2"
}

# Which bridge carries the tunnel: b's cvservice's connected sockets towards
# a, the server link (4443) and the echo servers (7001) aside. A TCP
# connection is the TCP bridge's data socket, a connected UDP socket the
# reliable-UDP bridge's.
direct_report_bridge() { # expected bridge
  ip netns exec "$NS_B" ss -tunpH state established 2>/dev/null |
    awk -v a="$VETH_A_IP:" -v e="$DIRECT_ECHO_TEST_IP:" '/"cvservice"/ && (index($5, a) == 1 || index($5, e) == 1) &&
                                                         $5 !~ /:(4443|7001)$/' >"$WORK/carrier.txt"
  local bridge=none
  if awk '$1 == "tcp"' "$WORK/carrier.txt" | grep -q .; then
    bridge=TCP
  elif awk '$1 == "udp"' "$WORK/carrier.txt" | grep -q .; then
    bridge=reliable-UDP
  fi
  echo "$bridge" >>"$WORK/bridges.txt"
  log "direct: the tunnel rides the $bridge bridge ($(awk '{print $1, $4, "->", $5}' "$WORK/carrier.txt" | head -2 |
    tr '\n' ';'))"
  [ "$bridge" = "$1" ] || log "direct: WARNING: expected the $1 bridge"
}

direct_stop() {
  ip -n "$NS_A" addr del "$DIRECT_ECHO_TEST_IP/24" dev vb-a 2>/dev/null
  return 0
}

# Pings b from a in rounds of ten; the direct socket carries both ways once a
# round gets its answers while the server stand-in relays no frame at all.
direct_wait_switch() {
  timeout $((DIRECT_SWITCH_LIMIT + 30)) /usr/bin/python3 - "$CV_DEMO_DIR/control.sock" "$NS_A" "$TUN_B" \
      "$DIRECT_SWITCH_LIMIT" "$DIRECT_ROOT/tests/standin" <<'EOF'
import subprocess, sys, time
control, ns, target, limit, standin = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5]
sys.path.insert(0, standin)
from server_standin import ControlClient

def relayed(client, since):
    events = client.call("events", kind="peer", since=since)["events"]
    return sum(1 for ev in events if "peer_data_type" in ev)

start = time.monotonic()
with ControlClient(control) as client:
    while time.monotonic() - start < limit:
        mark = client.call("events", since=0)["next"]
        ping = subprocess.run(["ip", "netns", "exec", ns, "ping", "-q", "-n", "-c", "10", "-i", "0.2", "-W", "1",
                               target], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30)
        answered = " 0 received" not in ping.stdout and ping.returncode == 0
        frames = relayed(client, mark)
        if answered and frames == 0:
            print("direct: both sides send directly after %.1f s" % (time.monotonic() - start), file=sys.stderr)
            sys.exit(0)
        time.sleep(0.5)
print("direct: still relayed after %.0f s" % limit, file=sys.stderr)
sys.exit(1)
EOF
}
