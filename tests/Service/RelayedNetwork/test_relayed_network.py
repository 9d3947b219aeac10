"""Two computers on one virtual network, end to end: the real cvservice twice,
each in its own network namespace and private install folder, connected over
TLS to the server stand-in in a third namespace, which relays their frames.
The network is the one `scripts/demo-network up` builds; the test runs inside
in-test-namespaces.sh, so its namespaces and mounts are its own."""

from __future__ import annotations

import hashlib
import os
import signal
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "standin"))
sys.path.insert(0, os.path.join(ROOT, "tests", "Service", "e2e"))
import cvproto as cv  # noqa: E402
from server_standin import ControlClient  # noqa: E402
from uirpc_client import UiRpcClient  # noqa: E402
from netns import in_namespace, stopped  # noqa: E402
from waiting import wait_until  # noqa: E402

DEMO = os.path.join(ROOT, "scripts", "demo-network")
DEMO_USER = ("demo", "demo-password")  # the one user the demo's stand-in signs in
CVSERVICE = os.environ.get("CVSERVICE", "")
VIP = {"a": "10.0.0.1", "b": "10.0.0.2"}
TRANSFER = 4 << 20


class Network:
    """The demo network under names of this test run."""

    def __init__(self, tmp_path, lzo: bool) -> None:
        self.name = f"cvr{os.getpid()}{'z' if lzo else 'p'}"
        self.dir = str(tmp_path / "demo")
        self.env = dict(os.environ, CV_DEMO_NAME=self.name, CV_DEMO_DIR=self.dir,
                        CV_DEMO_LZO="1" if lzo else "0", CV_DEMO_TRACE="1", CVSERVICE=CVSERVICE)

    def demo(self, command: str, timeout: float = 180) -> subprocess.CompletedProcess:
        return subprocess.run(["/bin/bash", DEMO, command], env=self.env, capture_output=True, text=True,
                              timeout=timeout)

    def ns(self, who: str) -> str:
        return f"{self.name}-{who}"

    def run_in(self, who: str, args, timeout: float = 60, **kw) -> subprocess.CompletedProcess:
        return subprocess.run(["ip", "netns", "exec", self.ns(who)] + list(args), capture_output=True,
                              text=True, timeout=timeout, **kw)

    def pid(self, who: str) -> int:
        with open(os.path.join(self.dir, f"{who}.pid")) as f:
            return int(f.read())

    def trace(self, who: str) -> str:
        folder = os.path.join(self.dir, who, "trace")
        text = ""
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), errors="replace") as f:
                text += f.read()
        return text

    def control(self) -> ControlClient:
        return ControlClient(os.path.join(self.dir, "control.sock"))

    def has_address(self, who: str) -> bool:
        out = self.run_in(who, ["ip", "-o", "-4", "addr", "show", "dev", "cvtap"])
        return out.returncode == 0 and f" {VIP[who]}/" in out.stdout

    def ping(self, src: str, dst: str, count: int, size: int = 56) -> subprocess.CompletedProcess:
        return self.run_in(src, ["ping", "-n", "-q", "-c", str(count), "-i", "0.2", "-W", "3", "-s", str(size),
                                 "-M", "do", VIP[dst]], timeout=count + 30)

    def reachable(self, src: str, dst: str) -> bool:
        """The first frames wait for ARP over the relay: try until one answer comes."""
        return self.ping(src, dst, 1).returncode == 0


def peer_data_kinds(control: ControlClient, since: int) -> set:
    """The CPeerData types inside the tunnel packets the stand-in relayed."""
    kinds = set()
    events = control.call("events", kind="packet", pt=cv.PT_COMPUTER, mt=cv.MT_ROUTED_NOTIFICATION,
                          since=since)["events"]
    for ev in events:
        packet = cv.NetData(pt=ev["pt"], mt=ev["mt"], payload=bytes.fromhex(ev["payload"]))
        routed = cv.decode(packet)
        if routed is None or routed.routed_type != cv.ROUTED_TUNNEL_PACKET:
            continue
        inner = cv.NetData.parse(routed.data)
        if inner.mt == cv.MT_PEER_DATA:
            kinds.add(cv.decode(inner).kind)
    return kinds


TCP_SINK = """
import hashlib, socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 5001)); s.listen(1); s.settimeout(60)
print("listening", flush=True)
c, _ = s.accept(); c.settimeout(60); h = hashlib.sha256(); n = 0
while True:
    d = c.recv(1 << 16)
    if not d: break
    h.update(d); n += len(d)
print(n, h.hexdigest(), flush=True)
"""

TCP_SOURCE = """
import socket, sys
data = open(sys.argv[2], "rb").read()
c = socket.create_connection((sys.argv[1], 5001), timeout=60); c.sendall(data); c.close()
"""


def tcp_transfer(net: Network, src: str, dst: str, path: str) -> tuple:
    sink = subprocess.Popen(["ip", "netns", "exec", net.ns(dst), "/usr/bin/python3", "-c", TCP_SINK, VIP[dst]],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert sink.stdout.readline().strip() == "listening"
        sent = net.run_in(src, ["/usr/bin/python3", "-c", TCP_SOURCE, VIP[dst], path], timeout=120)
        assert sent.returncode == 0, sent.stderr
        out, err = sink.communicate(timeout=120)
    finally:
        if sink.poll() is None:
            sink.kill()
            sink.wait()
    count, digest = out.split()
    return int(count), digest


@pytest.fixture(params=[False, True], ids=["plain", "lzo"])
def network(request, tmp_path):
    if os.environ.get("CV_SERVICE_E2E_NS") != "1":
        pytest.fail("run through tests/Service/e2e/in-test-namespaces.sh")
    if not CVSERVICE or not os.access(CVSERVICE, os.X_OK):
        pytest.skip("CVSERVICE is not set to the built cvservice")
    net = Network(tmp_path, request.param)
    net.lzo = request.param
    up = net.demo("up")
    try:
        assert up.returncode == 0, up.stdout + up.stderr
        assert "Two computers are up" in up.stdout
        yield net
    finally:
        down = net.demo("down", timeout=60)
        assert down.returncode == 0, down.stderr


def test_two_computers_talk_over_the_relayed_tunnel(network, tmp_path):
    net = network
    control = net.control()

    # A user signs in on each computer through its UI-RPC channel.
    clients = []
    try:
        for who in ("a", "b"):
            with in_namespace(f"/run/netns/{net.ns(who)}"):
                ui = UiRpcClient().connect(timeout=15)
            clients.append(ui)
            ui.sign_in(*DEMO_USER, "192.168.77.1:4443")
            assert ui.wait_status(lambda s: s.signed_in, timeout=20).result == 0

        # Pings both ways without loss, full-size frames (1314 bytes on cvtap) included.
        since = control.call("events", since=0)["next"]
        for src, dst in (("a", "b"), ("b", "a")):
            wait_until(lambda: net.reachable(src, dst), 60, f"{src} reaches {dst}")
            for size in (56, 1272):
                out = net.ping(src, dst, 10, size)
                assert out.returncode == 0 and " 0% packet loss" in out.stdout, out.stdout + out.stderr

        # The stand-in saw the frames plain, or LZO-compressed when that is on.
        # (A frame that LZO would not make smaller travels plain.)
        kinds = peer_data_kinds(control, since)
        if net.lzo:
            assert 2 in kinds and kinds <= {0, 2}, kinds
        else:
            assert kinds == {0}, kinds

        # 4 MiB over TCP arrive whole.
        path = str(tmp_path / "random.bin")
        data = os.urandom(TRANSFER)
        with open(path, "wb") as f:
            f.write(data)
        assert tcp_transfer(net, "a", "b", path) == (TRANSFER, hashlib.sha256(data).hexdigest())

        # The stand-in drops b's link: a loses the peer, b brings cvtap back on
        # its reconnect, and the ping works again.
        conns = control.call("connections")["connections"]
        link_b = [c for c in conns if c.get("virtual_ip") == VIP["b"] and not c["closed"]][-1]
        dropped_at = control.call("events", since=0)["next"]
        control.call("drop", conn=link_b["id"])
        # The server tells the others that b went away; a closes its peer.
        wait_until(lambda: control.call("events", kind="sent", mt=cv.MT_COMPUTER_CLOSE_NOTIFICATION,
                                        since=dropped_at)["events"], 15, "the stand-in announces b's leaving")
        wait_until(lambda: f"{VIP['b']} closed" in net.trace("a"), 30, "a closes its peer b")
        wait_until(lambda: net.trace("b").count("+[void CServiceInstance::HandleOnConnected(DWORD, DWORD)]") >= 2,
                   90, "b connects again")
        wait_until(lambda: net.has_address("b"), 30, "cvtap of b back")
        wait_until(lambda: net.reachable("a", "b"), 60, "a reaches b again")
        out = net.ping("a", "b", 5)
        assert " 0% packet loss" in out.stdout, out.stdout
    finally:
        for ui in clients:
            ui.close()
        control.close()

    # SIGTERM stops both services in order.
    pids = {who: net.pid(who) for who in ("a", "b")}
    for pid in pids.values():
        os.kill(pid, signal.SIGTERM)
    for who, pid in pids.items():
        wait_until(lambda: stopped(pid), 15, f"computer {who} stopped")
        assert "exited normally." in net.trace(who)
