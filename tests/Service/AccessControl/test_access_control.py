"""Access control end to end, with real frames between the two computers of
the demo network: the server's ACL documents (rules, block all, a malformed
one) changed mid-run, the notification that makes a computer tell a newly
opened one its user, and what the server or a peer must not get through:
a routed ACL list from a peer, unicast frames in broadcast data, frames
with a spoofed source or, behind a group MAC, for another host; and the packet filter's document applied to frames
written on cvtap."""

from __future__ import annotations

import os
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "RelayedNetwork"))
from test_relayed_network import CVSERVICE, DEMO_USER, VIP, Network, in_namespace, cv, UiRpcClient, wait_until
from frames import checksum  # noqa: E402  (the e2e folder, on the path through test_relayed_network)

EVERYONE = "00000000-0000-0000-0000-000000000001"
BLOCK_ALL = "blockall{8191E726-88C2-4c99-9F1C-19C982240477}"

# TCP listeners on 8080 and 22 that accept and close; a UDP socket on 9999
# (broadcasts too) whose datagrams are printed, one per line.
LISTENER = """
import select, socket, sys, time
tcp = []
for port in (8080, 22, 5001):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port)); s.listen(8); tcp.append(s)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
u.bind(("0.0.0.0", 9999))
print("listening", flush=True)
end = time.time() + 600
while time.time() < end:
    ready, _, _ = select.select(tcp + [u], [], [], 1)
    for s in ready:
        if s is u:
            print(u.recv(2048).decode(errors="replace"), flush=True)
        else:
            c, _ = s.accept(); c.close()
"""

CONNECT = """
import socket, sys
try:
    socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=float(sys.argv[3])).close()
except OSError:
    sys.exit(1)
"""


def acl_document(status: str, tcp_ports=()) -> str:
    ports = "".join(f'<Port number="{p}" protocol="TCP" flag="0"/>' for p in tcp_ports)
    return (f'<ACLEntry><Entry type="firewall" status="{status}"><ExceptionList>'
            f'<Service name="s" type="custom">{ports}</Service></ExceptionList></Entry></ACLEntry>')


def udp_frame(dst_mac: bytes, src_mac: bytes, src: str, dst: str, text: str) -> bytes:
    payload = text.encode()
    udp = struct.pack("!HHHH", 40000, 9999, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return dst_mac + src_mac + b"\x08\x00" + ip + udp


class Listener:
    """LISTENER in one computer's namespace; the datagrams it printed."""

    def __init__(self, net: Network, who: str) -> None:
        self.proc = subprocess.Popen(["ip", "netns", "exec", net.ns(who), "/usr/bin/python3", "-c", LISTENER],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "listening"
        self.lines = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self) -> None:
        for line in self.proc.stdout:
            self.lines.append(line.strip())

    def got(self, text: str, within: float) -> bool:
        end = time.time() + within
        while time.time() < end:
            if text in self.lines:
                return True
            time.sleep(0.1)
        return text in self.lines

    def stop(self) -> None:
        self.proc.kill()
        self.proc.wait()


def connects(net: Network, src: str, dst: str, port: int, timeout: float = 3) -> bool:
    out = net.run_in(src, ["/usr/bin/python3", "-c", CONNECT, VIP[dst], str(port), str(timeout)],
                     timeout=timeout + 30)
    return out.returncode == 0


def mac_of(net: Network, who: str) -> bytes:
    out = net.run_in(who, ["cat", "/sys/class/net/cvtap/address"]).stdout.strip()
    return bytes.fromhex(out.replace(":", ""))


def link_of(control, who: str) -> int:
    conns = control.call("connections")["connections"]
    return [c for c in conns if c.get("virtual_ip") == VIP[who] and not c["closed"]][-1]["id"]


@pytest.fixture
def network(tmp_path):
    if os.environ.get("CV_SERVICE_E2E_NS") != "1":
        pytest.fail("run through tests/Service/e2e/in-test-namespaces.sh")
    if not CVSERVICE or not os.access(CVSERVICE, os.X_OK):
        pytest.skip("CVSERVICE is not set to the built cvservice")
    net = Network(tmp_path, False)
    up = net.demo("up")
    try:
        assert up.returncode == 0, up.stdout + up.stderr
        yield net
    finally:
        down = net.demo("down", timeout=60)
        assert down.returncode == 0, down.stderr


def test_access_rules_between_two_computers(network):
    net = network
    control = net.control()
    listeners = {}
    try:
        listeners = {who: Listener(net, who) for who in ("a", "b")}
        link_b = link_of(control, "b")

        def set_acl(document: str) -> None:
            control.call("send", what="set_computer_acl", conn=link_b,
                         acl=[{"user_id": EVERYONE, "acl": document}])

        # The connect answer lets everyone in (see the demo network).
        wait_until(lambda: net.reachable("a", "b"), 60, "a reaches b")
        assert connects(net, "a", "b", 22)

        # Frames only through the firewall, and only from their own source.
        mac_a, mac_b = mac_of(net, "a"), mac_of(net, "b")

        def tunnel(frame: bytes) -> None:
            inner = cv.PeerData(kind=0, data=frame).packet().to_bytes()
            control.call("send", what="routed_notification", conn=link_b, source=VIP["a"],
                         destination=VIP["b"], routed_type=cv.ROUTED_TUNNEL_PACKET, data_hex=inner.hex())

        tunnel(udp_frame(mac_b, mac_a, VIP["a"], VIP["b"], "tunnel-own-source"))
        assert listeners["b"].got("tunnel-own-source", 10)
        tunnel(udp_frame(mac_b, mac_a, "10.0.0.9", VIP["b"], "tunnel-spoofed"))
        # Nor, with a group MAC, for another host: the kernel would deliver
        # it to any of b's addresses.
        added = net.run_in("b", ["ip", "addr", "add", "192.168.99.1/32", "dev", "lo"])
        assert added.returncode == 0, added.stderr
        tunnel(udp_frame(b"\xff" * 6, mac_a, VIP["a"], "192.168.99.1", "tunnel-group-mac-elsewhere"))
        control.call("send", what="broadcast", conn=link_b,
                     data_hex=udp_frame(b"\xff" * 6, mac_a, VIP["a"], "255.255.255.255", "broadcast").hex())
        assert listeners["b"].got("broadcast", 10)
        control.call("send", what="broadcast", conn=link_b,
                     data_hex=udp_frame(mac_b, mac_a, VIP["a"], VIP["b"], "broadcast-unicast").hex())
        # A peer's routed ACL list (block all) changes nothing.
        forged = cv.SetComputerACL(acl=[cv.AclEntry(user_id=cv.as_guid(EVERYONE), acl=acl_document(BLOCK_ALL))])
        control.call("send", what="routed_notification", conn=link_b, source=VIP["a"], destination=VIP["b"],
                     routed_type=cv.ROUTED_NESTED_PACKET, data_hex=forged.packet().to_bytes().hex())
        assert net.reachable("a", "b")
        assert connects(net, "a", "b", 22)
        assert not listeners["b"].got("tunnel-spoofed", 1)
        assert "tunnel-group-mac-elsewhere" not in listeners["b"].lines
        assert "broadcast-unicast" not in listeners["b"].lines

        # Mode 1 with TCP 8080 open: 8080 yes, 22 no; b's own connections get their replies.
        set_acl(acl_document("on", [8080]))
        wait_until(lambda: not connects(net, "a", "b", 22, 2), 30, "b refuses port 22")
        assert connects(net, "a", "b", 8080)
        assert connects(net, "b", "a", 5001)
        assert net.reachable("a", "b")  # ICMP is not filtered in mode 1

        # Block all: no echo answered; b's own connections still work.
        set_acl(acl_document(BLOCK_ALL, [8080]))
        wait_until(lambda: not net.reachable("a", "b"), 30, "b stops answering pings")
        assert not connects(net, "a", "b", 8080, 2)
        assert connects(net, "b", "a", 5001)

        # A malformed document: b falls back to the default, which admits no TCP.
        set_acl("<ACLEntry><Entry type=\"firewall\" status=\"off\">")
        wait_until(lambda: net.reachable("a", "b"), 30, "b answers pings again")
        assert not connects(net, "a", "b", 8080, 2)
        assert not connects(net, "a", "b", 22, 2)

        # With a user signed in on b, the news that a opened makes b tell a its user.
        with in_namespace(f"/run/netns/{net.ns('b')}"):
            ui = UiRpcClient().connect(timeout=15)
        try:
            ui.sign_in(*DEMO_USER, "192.168.77.1:4443")
            assert ui.wait_status(lambda s: s.signed_in, timeout=20).result == 0
            since = control.call("events", since=0)["next"]
            control.call("send", what="computer_open", conn=link_b, address=VIP["a"])

            def told() -> bool:
                events = control.call("events", kind="packet", pt=cv.PT_COMPUTER, mt=cv.MT_ROUTED_NOTIFICATION,
                                      since=since)["events"]
                for ev in events:
                    routed = cv.decode(cv.NetData(pt=ev["pt"], mt=ev["mt"], payload=bytes.fromhex(ev["payload"])))
                    if routed and routed.routed_type == cv.ROUTED_NESTED_PACKET and routed.source == VIP["b"]:
                        update = cv.decode(cv.NetData.parse(routed.data))
                        return (isinstance(update, cv.UserACLUpdate) and update.action == cv.ACL_ACTION_SET
                                and update.peer_address == VIP["b"])
                return False

            wait_until(told, 20, "b sends a its user (routed Mt 101, action 2)")
        finally:
            ui.close()
    finally:
        for listener in listeners.values():
            listener.stop()
        control.close()


# Ethernet frames seen on cvtap, whatever their type or destination; the
# markers found in them printed one per line.
SNIFFER = """
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.bind(("cvtap", 0)); s.settimeout(1)
print("listening", flush=True)
while True:
    try:
        frame = s.recv(4096)
    except socket.timeout:
        continue
    at = frame.find(b"pfmark-")
    if at >= 0:
        print(frame[at:at + 24].split(b"\\0")[0].decode(errors="replace"), flush=True)
"""

WRITER = """
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("cvtap", 0))
for hexframe in sys.argv[1:]:
    s.send(bytes.fromhex(hexframe))
"""


def test_packet_filter_between_two_computers(network):
    net = network
    control = net.control()
    sniffer = subprocess.Popen(["ip", "netns", "exec", net.ns("b"), "/usr/bin/python3", "-c", SNIFFER],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    seen = []
    try:
        assert sniffer.stdout.readline().strip() == "listening"
        threading.Thread(target=lambda: [seen.append(line.strip()) for line in sniffer.stdout], daemon=True).start()
        mac_a = mac_of(net, "a")

        def frames(tag: str) -> list:
            multicast = udp_frame(bytes.fromhex("01005e0000fb"), mac_a, VIP["a"], "224.0.0.251", f"pfmark-{tag}-m")
            broadcast = udp_frame(b"\xff" * 6, mac_a, VIP["a"], "10.255.255.255", f"pfmark-{tag}-b")
            other = b"\xff" * 6 + mac_a + b"\x88\xb5" + f"pfmark-{tag}-x".encode() + b"\0" * 40
            return [multicast.hex(), broadcast.hex(), other.hex()]

        def send_and_see(tag: str, expected: set) -> None:
            wanted = {f"pfmark-{tag}-{k}" for k in expected}
            for _ in range(3):  # the first frames may meet a link still settling
                out = net.run_in("a", ["/usr/bin/python3", "-c", WRITER] + frames(tag))
                assert out.returncode == 0, out.stderr
                end = time.time() + 3
                while time.time() < end and not wanted <= set(seen):
                    time.sleep(0.1)
                if wanted <= set(seen):
                    break
            got = {line.rsplit("-", 1)[1] for line in seen if line.startswith(f"pfmark-{tag}-")}
            assert got == expected, (tag, got)

        # The built-in policy (no document from the server): everything goes.
        wait_until(lambda: net.reachable("a", "b"), 60, "a reaches b")
        send_and_see("open", {"m", "b", "x"})

        # A's next connect brings a document: IPv4 broadcasts only, no other EtherType.
        control.call("configure", values={"server_info": {"packet_filter": (
            '<PacketFilter enabled="1" check_ipv4="1" check_nonipv4="1"><Ethernet ethertype="2048" '
            'description="IPv4"><Filter type="Broadcast" accept="1"/><Filter type="Multicast" accept="0"/>'
            '</Ethernet></PacketFilter>')}})
        connects_before = net.trace("a").count("+[void CServiceInstance::HandleOnConnected(DWORD, DWORD)]")
        control.call("drop", conn=link_of(control, "a"))
        wait_until(lambda: net.trace("a").count("+[void CServiceInstance::HandleOnConnected(DWORD, DWORD)]")
                   > connects_before, 90, "a connects again")
        wait_until(lambda: net.has_address("a"), 30, "cvtap of a back")
        wait_until(lambda: net.reachable("a", "b"), 60, "a reaches b again")
        mac_a = mac_of(net, "a")
        send_and_see("filtered", {"b"})
    finally:
        sniffer.kill()
        sniffer.wait()
        control.close()
