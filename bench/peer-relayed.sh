# The relayed virtual network as a peer of the shared VPN yardsticks
# (../shared/bench/peer-vpn.sh -x bench/peer-relayed.sh -p bare,ovpn-lzo,tinc,wg-go,relayed).
# Namespace A holds the server stand-in (which relays every frame) and
# computer a; namespace B holds computer b. Each computer is a real cvservice
# with a private install folder; their tunnels compress each frame with LZO
# (the relayed tunnel never encrypts; the link to the server is TLS). The
# settings and the start commands are scripts/demo-network's.

RELAYED_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

peer_relayed_desc() {
  echo "cvservice x2, frames relayed by the server stand-in over TLS links (LZO, server stand-in in A)"
}

peer_relayed_start() {
  local demo="$RELAYED_ROOT/scripts/demo-network"
  export CV_DEMO_DIR=$WORK/relayed CV_DEMO_SERVER_IP=$VETH_A_IP CV_DEMO_LZO=${CV_DEMO_LZO:-1} CV_DEMO_TRACE=0
  rm -rf "$CV_DEMO_DIR"
  bash "$demo" prepare >/dev/null
  spawn a relayed-srv /bin/bash "$demo" run-server
  spawn a relayed-a /bin/bash "$demo" run-computer a
  spawn b relayed-b /bin/bash "$demo" run-computer b
  TUN_A=10.0.0.1
  TUN_B=10.0.0.2
}
