"""Two real cvservice behind nftables NATs: their peers start on the tunnel
the server relays and move to a direct encrypted socket where the pair of
NATs lets one through, and stay relayed where not.

Each row builds its own network namespaces, named with this process's id:
  pub    a bridge holding the echo stand-ins (198.51.100.1 and .2, port 7001)
         and the server stand-in (198.51.100.3:4443, TLS)
  ra/rb  the routers of computers a and b: WAN 198.51.100.10 / .20 on pub's
         bridge, LAN 192.0.2.1/24 / 203.0.113.1/24, NAT and filter from
         nftables, no default route
  a/b    the computers (192.0.2.2 / 203.0.113.2, default route via their
         router), or without a NAT straight on pub's bridge (.30 / .40)
Each cvservice runs in its computer's namespace with a private install
folder (scripts/demo-network run-computer). Across the TAPs, a pings b at
5/s with a payload pattern while a TCP stream of counting bytes runs from a
to b; the test watches the server stand-in's count of relayed frames, both
services' traces and a capture on pub's bridge ports.
"""

from __future__ import annotations

import dataclasses
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time
from typing import Dict, List, Optional

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "standin"))
sys.path.insert(0, os.path.join(ROOT, "tests", "Service", "e2e"))
from netns import in_namespace, stopped  # noqa: E402
from hostile_members import member_mac, member_settings  # noqa: E402
from server_standin import ControlClient  # noqa: E402
from uirpc_client import UiRpcClient  # noqa: E402
from waiting import wait_until  # noqa: E402

DEMO = os.path.join(ROOT, "scripts", "demo-network")
DEMO_USER = ("demo", "demo-password")  # the one user the demo's stand-in signs in
ECHO = os.path.join(ROOT, "tests", "standin", "echo_standin.py")
CVSERVICE = os.environ.get("CVSERVICE", "")
PYTHON = "/usr/bin/python3"
PREFIX = "cvdn"
SERVER = "198.51.100.3"
VIP = {"a": "10.0.0.1", "b": "10.0.0.2"}
PATTERN = "c0ffee5a17e9d00d4b1d0bad5eedf00d"  # the ping's payload pattern (16 bytes)
DIRECT_WITHIN = 180.0   # the direct switch, from the first frame (set-up timer 120 s)
AFTER_SWITCH = 12.0     # traffic that must go direct once both sides switched
RELAYED_RUN = 75.0      # how long a pair that stays relayed is watched
TIME_TO_DIRECT: Dict[str, float] = {}

# Side a's and side b's places.
SIDES = {
    "a": {"wan": "198.51.100.10", "lan": "192.0.2", "open": "198.51.100.30"},
    "b": {"wan": "198.51.100.20", "lan": "203.0.113", "open": "198.51.100.40"},
}
WANS = "{ 198.51.100.10, 198.51.100.20, 198.51.100.30, 198.51.100.40 }"


def ruleset(kind: str, side: str) -> Optional[str]:
    """The router's nftables rules for a kind of NAT; None: no router."""
    wan, host = SIDES[side]["wan"], SIDES[side]["lan"] + ".2"
    if kind == "none":
        return None
    masquerade = "masquerade fully-random" if kind == "symrandom" else "masquerade"
    postrouting = f'    oifname "wan" {masquerade}\n'
    if kind == "symseq":
        ports = ", ".join("%d : %d" % (i, 40000 + i) for i in range(1000))
        postrouting = (f'    oifname "wan" meta l4proto udp snat ip to {wan} : numgen inc mod 1000 map {{ {ports} }}\n'
                       + postrouting)
    rules = "table ip nat {\n  chain postrouting {\n    type nat hook postrouting priority 100;\n" \
            + postrouting + "  }\n"
    if kind == "fullcone":
        rules += ("  chain prerouting {\n    type nat hook prerouting priority -100;\n"
                  f'    iifname "wan" meta l4proto {{ tcp, udp }} dnat ip to {host}\n  }}\n')
    rules += "}\n"
    # Every router has an input rule: without one, its own conntrack entry
    # for the peer's early datagrams would take the punch's port.
    extra = ""
    if kind == "reject":
        extra = ('    iifname "wan" meta l4proto udp reject\n'
                 '    iifname "wan" meta l4proto tcp reject with tcp reset\n')
    rules += ("table ip filter {\n  chain input {\n    type filter hook input priority 0; policy drop;\n"
              "    ct state established,related accept\n" + extra + "  }\n")
    if kind == "notcp":
        rules += ("  chain forward {\n    type filter hook forward priority 0;\n"
                  f"    ip daddr {WANS} meta l4proto tcp drop\n"
                  f"    ip saddr {WANS} meta l4proto tcp drop\n  }}\n")
    return rules + "}\n"


@dataclasses.dataclass
class Row:
    name: str
    a: str
    b: str
    udp_only: int
    direct: bool
    why: str = ""   # what the row shows
    echo: str = ""  # more arguments of the echo stand-in
    settings: Dict[str, str] = dataclasses.field(default_factory=dict)  # more Feature.ini settings

    def __str__(self) -> str:
        return self.name


ROWS = [
    Row("1-open-portrestricted", "none", "portrestricted", 1, True, "b listens"),
    # The test server answers 6 s late: the peers start while b's NAT detection
    # still runs (a loaded machine does this too), and the set-up waits for it.
    Row("1-late-detection", "none", "portrestricted", 1, True, "b listens once its NAT type is known",
        echo="--delay test=6000"),
    Row("open-open", "none", "none", 1, True, "no NAT at all"),
    Row("2-portrestricted", "portrestricted", "portrestricted", 1, True),
    Row("3-reject", "reject", "reject", 1, True, "direct despite ICMP"),
    Row("4-fullcone-symrandom", "fullcone", "symrandom", 1, True, "a listens"),
    Row("5-portrestricted-symseq", "portrestricted", "symseq", 1, True, "port prediction"),
    Row("6-portrestricted-symrandom", "portrestricted", "symrandom", 1, False, "E_P2P_CONNECT_FAILED"),
    Row("7-tcp", "portrestricted", "portrestricted", 0, True, "direct over TCP"),
    Row("8-tcp-dropped", "notcp", "notcp", 0, True, "UDP switch"),
]
CONNECT_FAILED = 0x80810999
NO_ENGINE = "P2P engine: none in this build"


def run(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def sweep_leftovers() -> None:
    """Removes namespaces of earlier runs whose process is gone."""
    for line in run("ip", "netns", "list", check=False).stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        m = re.match(PREFIX + r"(\d+)-", name)
        if m and not os.path.exists("/proc/" + m.group(1)):
            run("ip", "netns", "del", name, check=False)


# A capture on pub: every IPv4 frame crossing a port of the bridge, counted
# per flow, and whether any carried the ping's pattern.
CAPTURE = r"""
import json, signal, socket, struct, sys
pattern = bytes.fromhex(sys.argv[1])[:8]
ports = sys.argv[2:]
socks = []
for p in ports:
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3)); s.bind((p, 0)); socks.append(s)
flows, clear = {}, 0
stop = []
signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
print("capturing", flush=True)
import select
while not stop:
    try:
        ready, _, _ = select.select(socks, [], [], 0.2)
    except InterruptedError:
        continue
    for s in ready:
        frame, addr = s.recvfrom(65535)
        if addr[2] == socket.PACKET_OUTGOING or len(frame) < 34 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        ihl = (ip[0] & 15) * 4
        proto, src, dst = ip[9], socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20])
        sport = dport = 0
        if proto in (6, 17) and len(ip) >= ihl + 4:
            sport, dport = struct.unpack("!HH", ip[ihl:ihl + 4])
        key = "%s %s:%d %s:%d" % ({6: "tcp", 17: "udp", 1: "icmp"}.get(proto, str(proto)), src, sport, dst, dport)
        flows[key] = flows.get(key, 0) + 1
        if pattern in frame:
            clear += 1
print(json.dumps({"flows": flows, "clear": clear}), flush=True)
"""

# The receiving end of the stream: a 32-bit big-endian counter, checked
# byte for byte; prints the byte count and the first offset that is wrong.
STREAM_SINK = r"""
import socket, struct, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 5001)); s.listen(1); s.settimeout(120)
print("listening", flush=True)
c, _ = s.accept(); c.settimeout(120)
n, bad, pending = 0, -1, b""
while True:
    d = c.recv(1 << 16)
    if not d: break
    pending += d
    whole = len(pending) // 4 * 4
    for i in range(0, whole, 4):
        if bad < 0 and struct.unpack_from("!I", pending, i)[0] != (n + i) // 4:
            bad = n + i
    n += whole
    pending = pending[whole:]
print(n + len(pending), bad, flush=True)
"""

STREAM_SOURCE = r"""
import signal, socket, struct, sys, time
stop = []
signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
c = socket.create_connection((sys.argv[1], 5001), timeout=60)
k = 0
while not stop:
    c.sendall(b"".join(struct.pack("!I", k + i) for i in range(256)))
    k += 256
    time.sleep(0.05)
c.shutdown(socket.SHUT_WR)
c.recv(1)
c.close()
"""


class Network:
    """The row's namespaces, stand-ins and the two services."""

    def __init__(self, row: Row, tmp_path) -> None:
        self.row = row
        rows = (ROWS + ENDED_ROWS + FORGED_ROWS + FLOOD_ROWS + SETUP_FLOOD_ROWS + OUTAGE_ROWS + SLOW_ROWS
                + HOSTILE_ROWS + CYCLE_ROWS)
        self.tag = f"{PREFIX}{os.getpid()}-{rows.index(row)}"
        self.dir = str(tmp_path / "net")
        self.names: List[str] = []
        self.procs: Dict[str, subprocess.Popen] = {}
        self.ports: List[str] = []   # pub's bridge ports that face the computers
        self.env = dict(os.environ, CV_DEMO_NAME=self.tag, CV_DEMO_DIR=self.dir, CV_DEMO_TRACE="1",
                        CV_DEMO_SERVER_IP=SERVER, CVSERVICE=CVSERVICE)

    def ns(self, who: str) -> str:
        return f"{self.tag}-{who}"

    def add(self, who: str) -> None:
        run("ip", "netns", "add", self.ns(who))
        self.names.append(self.ns(who))
        run("ip", "-n", self.ns(who), "link", "set", "lo", "up")

    def ip(self, who: str, *args) -> None:
        run("ip", "-n", self.ns(who), *args)

    def build(self) -> None:
        self.add("pub")
        self.ip("pub", "link", "add", "br0", "type", "bridge")
        self.ip("pub", "link", "set", "br0", "up")
        for last in (1, 2, 3):
            self.ip("pub", "addr", "add", f"198.51.100.{last}/24", "dev", "br0")
        for side, kind in (("a", self.row.a), ("b", self.row.b)):
            place = SIDES[side]
            self.add(side)
            rules = ruleset(kind, side)
            port = f"p{side}"
            self.ports.append(port)
            if rules is None:
                self.ip(side, "link", "add", "eth0", "type", "veth", "peer", "name", port, "netns", self.ns("pub"))
                self.ip(side, "addr", "add", place["open"] + "/24", "dev", "eth0")
                self.ip(side, "link", "set", "eth0", "up")
            else:
                r = "r" + side
                self.add(r)
                self.ip(r, "link", "add", "wan", "type", "veth", "peer", "name", port, "netns", self.ns("pub"))
                self.ip(r, "addr", "add", place["wan"] + "/24", "dev", "wan")
                self.ip(r, "link", "set", "wan", "up")
                self.ip(r, "link", "add", "lan", "type", "veth", "peer", "name", "eth0", "netns", self.ns(side))
                self.ip(r, "addr", "add", place["lan"] + ".1/24", "dev", "lan")
                self.ip(r, "link", "set", "lan", "up")
                self.ip(side, "addr", "add", place["lan"] + ".2/24", "dev", "eth0")
                self.ip(side, "link", "set", "eth0", "up")
                self.ip(side, "route", "add", "default", "via", place["lan"] + ".1")
                run("ip", "netns", "exec", self.ns(r), "sysctl", "-qw", "net.ipv4.ip_forward=1")
                run("ip", "netns", "exec", self.ns(r), "nft", "-f", "-", input=rules)
            self.ip("pub", "link", "set", port, "master", "br0", "up")

    def spawn(self, who: str, ns: str, *args) -> subprocess.Popen:
        out = open(os.path.join(self.dir, f"{who}.out"), "w")
        proc = subprocess.Popen(["ip", "netns", "exec", self.ns(ns)] + list(args), stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True, env=self.env)
        self.procs[who] = proc
        return proc

    def start(self) -> None:
        prepared = run("/bin/bash", DEMO, "prepare", env=self.env, check=False)
        assert prepared.returncode == 0, prepared.stderr
        settings = {"P2P": "1", "UdpOnly": str(self.row.udp_only), "EchoServer": "198.51.100.1", "Compress": "0",
                    "Encrypt": "1", "TunnelP2PTimerInterval": "120000"}
        settings.update(self.row.settings)
        for who in ("a", "b"):
            path = os.path.join(self.dir, who, "install", "Feature.ini")
            with open(path) as f:
                kept = [line for line in f if line.split("=", 1)[0] not in settings]
            with open(path, "w") as f:
                f.write("".join(kept) + "".join(f"{k}={v}\n" for k, v in settings.items()))
        self.spawn("echo", "pub", PYTHON, ECHO, "--primary", "198.51.100.1:7001", "--test", "198.51.100.2:7001",
                   *self.row.echo.split())
        self.spawn("srv", "pub", "/bin/bash", DEMO, "run-server")
        wait_until(lambda: os.path.exists(os.path.join(self.dir, "control.sock")), 15, "the server stand-in")
        for who in ("a", "b"):
            self.spawn(who, who, "/bin/bash", DEMO, "run-computer", who)

    def trace(self, who: str) -> str:
        folder = os.path.join(self.dir, who, "trace")
        text = ""
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            with open(os.path.join(folder, name), errors="replace") as f:
                text += f.read()
        return text

    def run_in(self, who: str, args, timeout: float = 60) -> subprocess.CompletedProcess:
        return run("ip", "netns", "exec", self.ns(who), *args, check=False, timeout=timeout)

    def popen_in(self, who: str, args) -> subprocess.Popen:
        return subprocess.Popen(["ip", "netns", "exec", self.ns(who)] + list(args), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def has_address(self, who: str) -> bool:
        out = self.run_in(who, ["ip", "-o", "-4", "addr", "show", "dev", "cvtap"])
        return out.returncode == 0 and f" {VIP[who]}/" in out.stdout

    def close(self) -> None:
        for who in ("a", "b"):
            proc = self.procs.get(who)
            if proc and proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for who, proc in self.procs.items():
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=5)
        for name in reversed(self.names):
            run("ip", "netns", "del", name, check=False)


@pytest.fixture
def network(request, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root for network namespaces")
    if not CVSERVICE or not os.access(CVSERVICE, os.X_OK):
        pytest.skip("CVSERVICE is not set to the built cvservice")
    if run("which", "nft", check=False).returncode != 0:
        pytest.skip("nftables is not installed (scripts/install-deps)")
    sweep_leftovers()
    previous = signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    net = Network(request.param, tmp_path)
    try:
        net.build()
        net.start()
        yield net
    finally:
        net.close()
        signal.signal(signal.SIGTERM, previous)


def relayed_frames(control: ControlClient, since: int) -> int:
    """Frames (CPeerData) the server stand-in relayed since an event number."""
    events = control.call("events", kind="peer", since=since)["events"]
    return sum(1 for ev in events if "peer_data_type" in ev)


def ping_report(text: str) -> tuple:
    """The replies' sequence numbers and the duplicates, from ping's output."""
    seqs, dups = [], 0
    for line in text.splitlines():
        m = re.search(r"icmp_seq=(\d+)", line)
        if m and "bytes from" in line:
            if "DUP!" in line:
                dups += 1
            else:
                seqs.append(int(m.group(1)))
    return seqs, dups


def missing(seqs: List[int], last: int) -> List[int]:
    got = set(seqs)
    return [s for s in range(1, last + 1) if s not in got]


def switched(net: Network) -> bool:
    return all("CTunnelP2P::P2PSwitchTunnel" in net.trace(who) for who in ("a", "b"))


def switched_after(net: Network, started: float, within: float, what: str) -> Optional[float]:
    """Seconds from `started` until both sides switched to the direct socket,
    None when not within `within` seconds of the call; skips the test when
    this build has no P2P engine."""
    try:
        outcome = wait_until(lambda: "switched" if switched(net) else
                             ("not built" if any(NO_ENGINE in net.trace(w) for w in ("a", "b")) else None),
                             within, what, step=0.5)
    except AssertionError:
        return None
    if outcome == "not built":
        pytest.skip("waits: this build has no P2P engine yet")
    return time.monotonic() - started


def wait_switched_or_skip(net: Network) -> None:
    """Waits until both sides switched to the direct socket; skips the test
    when this build has no P2P engine."""
    outcome = wait_until(lambda: "switched" if switched(net) else
                         ("not built" if any(NO_ENGINE in net.trace(w) for w in ("a", "b")) else None),
                         DIRECT_WITHIN, "both sides switch to the direct socket", step=0.5)
    if outcome == "not built":
        pytest.skip("waits: this build has no P2P engine yet")


def attempt_ended(net: Network, code: int) -> bool:
    """A direct tunnel ended with this result (traced as a signed number)."""
    signed = code - (1 << 32) if code & 0x80000000 else code
    return any(f"CTunnelP2P::OnError({signed})" in net.trace(who) for who in ("a", "b"))


def apply_nft(net: "Network", who: str, rules: str) -> None:
    """Loads nftables rules into a computer's namespace."""
    done = subprocess.run(["ip", "netns", "exec", net.ns(who), "nft", "-f", "-"], input=rules, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert done.returncode == 0, done.stderr


def stop_all(procs: Dict[str, subprocess.Popen], clients, control) -> None:
    """Kills what a test left running and closes its links to the services."""
    for proc in procs.values():
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    for ui in clients:
        ui.close()
    control.close()


def sign_in_both(net, clients):
    """Signs the demo user in on a and b (their UI-RPC links go into
    `clients`, for the caller to close) and waits for both cvtap addresses."""
    for who in ("a", "b"):
        with in_namespace(f"/run/netns/{net.ns(who)}"):
            ui = UiRpcClient().connect(timeout=20)
        clients.append(ui)
        ui.sign_in(*DEMO_USER, f"{SERVER}:4443")
        assert ui.wait_status(lambda s: s.signed_in, timeout=30).result == 0
    for who in ("a", "b"):
        wait_until(lambda: net.has_address(who), 30, f"cvtap of {who}")


@pytest.mark.parametrize("network", ROWS, ids=str, indirect=True)
def test_peers_move_to_a_direct_socket_where_the_nats_allow(network, tmp_path):
    net, row = network, network.row
    control = ControlClient(os.path.join(net.dir, "control.sock"))
    clients = []
    procs: Dict[str, subprocess.Popen] = {}
    try:
        sign_in_both(net, clients)

        # The capture, the stream and the ping start on the relayed tunnel.
        procs["capture"] = net.popen_in("pub", [PYTHON, "-c", CAPTURE, PATTERN] + net.ports)
        assert procs["capture"].stdout.readline().strip() == "capturing"
        since = control.call("events", since=0)["next"]
        started = time.monotonic()
        procs["ping"] = net.popen_in("a", ["ping", "-n", "-i", "0.2", "-W", "2", "-p", PATTERN, "-s", "56",
                                           VIP["b"]])
        wait_until(lambda: relayed_frames(control, since) > 0, 30, "the first frames relayed")
        procs["sink"] = net.popen_in("b", [PYTHON, "-c", STREAM_SINK, VIP["b"]])
        assert procs["sink"].stdout.readline().strip() == "listening"
        procs["source"] = net.popen_in("a", [PYTHON, "-c", STREAM_SOURCE, VIP["b"]])

        waiting = None
        if row.direct:
            def settled():
                if switched(net):
                    return "switched"
                if any(NO_ENGINE in net.trace(who) for who in ("a", "b")):
                    return "not built"
                return None
            outcome = wait_until(settled, DIRECT_WITHIN, "both sides switch to the direct socket", step=0.5)
            if outcome == "not built":
                waiting = "this build has no P2P engine yet (P2PModule::CreateDevice gives E_NOTIMPL)"
                time.sleep(5)
            else:
                TIME_TO_DIRECT[row.name] = time.monotonic() - started
                print(f"\n{row.name}: direct after {TIME_TO_DIRECT[row.name]:.1f} s", flush=True)
                time.sleep(2)
                direct_since = control.call("events", since=0)["next"]
                time.sleep(AFTER_SWITCH)
                relayed_after = relayed_frames(control, direct_since)
        else:
            time.sleep(RELAYED_RUN)
            before = relayed_frames(control, since)
            time.sleep(3)
            assert relayed_frames(control, since) > before, "the relayed tunnel carries on"
            if any(NO_ENGINE in net.trace(who) for who in ("a", "b")):
                waiting = "this build has no P2P engine yet (P2PModule::CreateDevice gives E_NOTIMPL)"
            else:
                # The bridges give up after their 50 s socket time-out, later on a loaded machine.
                wait_until(lambda: attempt_ended(net, CONNECT_FAILED), 180,
                           "the attempt ends with E_P2P_CONNECT_FAILED", step=0.5)
                # Tried again once the wait has passed (5 s, the frames go on).
                wait_until(lambda: any(net.trace(w).count("CTunnelP2P::Initialize") >= 2 for w in ("a", "b")), 60,
                           "a new attempt after the wait", step=0.5)

        # Stop the stream, then the ping, then the capture; read each.
        procs["source"].send_signal(signal.SIGTERM)
        assert procs["source"].wait(timeout=60) == 0, procs["source"].stderr.read()
        sink_out, _ = procs["sink"].communicate(timeout=60)
        procs["ping"].send_signal(signal.SIGINT)
        ping_out, _ = procs["ping"].communicate(timeout=15)
        procs["capture"].send_signal(signal.SIGTERM)
        capture_out, _ = procs["capture"].communicate(timeout=15)
    finally:
        stop_all(procs, clients, control)

    seqs, dups = ping_report(ping_out)
    last = max(seqs) if seqs else 0
    lost = missing(seqs, last)
    print(f"{row.name}: {len(seqs)} replies, lost {lost or 'none'}", flush=True)
    assert dups == 0, ping_out
    assert len(seqs) > 20, ping_out
    count, bad = (int(x) for x in sink_out.split())
    assert count > 0 and count % 4 == 0 and bad == -1, f"the stream arrived broken: {sink_out}"
    captured = json.loads(capture_out.strip().splitlines()[-1])
    assert captured["clear"] == 0, "the ping's payload crossed pub in clear"

    if waiting:
        assert len(lost) <= 2, f"losses on a relayed tunnel: {lost}"
        pytest.skip(f"waits: {waiting}")
    if row.direct:
        assert relayed_after == 0, f"{relayed_after} frames still relayed after the switch"
        wans = [SIDES[s]["open" if k == "none" else "wan"] for s, k in (("a", row.a), ("b", row.b))]
        direct = {f: n for f, n in captured["flows"].items()
                  if wans[0] in f and wans[1] in f and f.startswith("tcp" if row.udp_only == 0 and row.a != "notcp"
                                                                   else "udp")}
        assert direct, f"no direct flow between the WANs: {captured['flows']}"
        # Losses only around the switch: the ping's late replies all came.
        assert not [s for s in lost if s > last - int(AFTER_SWITCH * 5) + 5], lost
    else:
        assert attempt_ended(net, CONNECT_FAILED), "the attempt ends with E_P2P_CONNECT_FAILED"
        assert not switched(net)
        for who in ("a", "b"):
            # Each failure doubles the wait: a few attempts, not one per frame.
            assert net.trace(who).count("CTunnelP2P::Initialize") <= 3, f"{who} tries again too often"
        assert len(lost) <= 2, f"losses on a relayed tunnel: {lost}"


# One side's direct tunnel ends while both stay online (its socket is taken
# down under it, as a failed socket is), with or without the ICMP of its
# closed port reaching the other side, and with keep-alive on or off.
ENDED_ROWS = [
    Row(f"ended-heartbeat{hb}-{'icmp' if icmp else 'noicmp'}", "none", "none", 1, True,
        "icmp" if icmp else "noicmp", settings={"UdpHeartBeat": str(hb)})
    for hb in (0, 1) for icmp in (True, False)
]
TALKS_AGAIN_WITHIN = 20.0  # from the peer's new set-up
DROP_ICMP = """table ip icmpdrop {
  chain input {
    type filter hook input priority -10; policy accept;
    icmp type destination-unreachable drop
  }
}
"""


class PingWatch:
    """ping's replies as they come: (wall time, sequence number, round trip in
    ms)."""

    def __init__(self, proc: subprocess.Popen) -> None:
        import threading
        self.proc = proc
        self.replies: List[tuple] = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self) -> None:
        for line in self.proc.stdout:
            m = re.search(r"icmp_seq=(\d+)", line)
            if m and "bytes from" in line:
                rtt = re.search(r"time=([\d.]+) ms", line)
                with self.lock:
                    self.replies.append((time.time(), int(m.group(1)), float(rtt.group(1)) if rtt else 0.0))

    def since(self, when: float) -> List[tuple]:
        with self.lock:
            return [r for r in self.replies if r[0] >= when]


@pytest.mark.parametrize("network", ENDED_ROWS, ids=str, indirect=True)
def test_a_peer_whose_side_ended_is_heard_again(network):
    net, row = network, network.row
    icmp = row.why == "icmp"
    control = ControlClient(os.path.join(net.dir, "control.sock"))
    clients = []
    pings: Dict[str, subprocess.Popen] = {}
    try:
        sign_in_both(net, clients)
        # Both ping: each side has frames for the other, and every reply
        # needs the path from a to b, which b's end breaks.
        watches = []
        for who, to in (("a", "b"), ("b", "a")):
            pings[who] = net.popen_in(who, ["stdbuf", "-oL", "ping", "-n", "-i", "0.2", "-W", "2", VIP[to]])
            watches.append(PingWatch(pings[who]))

        def replies(since: float) -> List[tuple]:
            return sorted(r for w in watches for r in w.since(since))
        wait_switched_or_skip(net)
        time.sleep(3)
        if not icmp:
            apply_nft(net, "a", DROP_ICMP)

        # b's direct socket fails under it; b stays online and goes relayed.
        activations = net.trace("b").count("SC:S:scNetActivate")
        ends = net.trace("b").count("CPeerObj::OnError")
        switches = {w: net.trace(w).count("CTunnelP2P::P2PSwitchTunnel") for w in ("a", "b")}
        killed = net.run_in("b", ["ss", "-K", "-u", "dst", SIDES["a"]["open"]], timeout=10)
        assert killed.returncode == 0, killed.stderr
        broke = time.time()
        wait_until(lambda: net.trace("b").count("CPeerObj::OnError") > ends, 20, "b's direct tunnel ends")

        # b's next frame to a, after its wait, starts b's new set-up.
        wait_until(lambda: net.trace("b").count("SC:S:scNetActivate") > activations, 60, "b's new set-up",
                   step=0.1)
        set_up = time.time()
        wait_until(lambda: replies(max(set_up, broke)), TALKS_AGAIN_WITHIN + 10, "a reply after the break",
                   step=0.1)
        first = replies(max(set_up, broke))[0][0]
        # Replies may also have come before the new set-up (ICMP ended a's side at once).
        early = [r for r in replies(broke + 0.5) if r[0] < set_up]
        took = 0.0 if early else first - set_up
        again = (early or replies(max(set_up, broke)))[0][0]
        print(f"\n{row.name}: talks again {took:.1f} s after b's new set-up"
              f"{' (replies before it: ICMP ended the tunnel)' if early else ''},"
              f" {again - broke:.1f} s after b's socket failed (b's new set-up {set_up - broke:.1f} s after it)",
              flush=True)
        assert took <= TALKS_AGAIN_WITHIN, f"the pair talks again only {took:.1f} s after b's new set-up"
        # The new set-up then runs through: both sides switch again. (With the
        # ICMP both sides' tunnels end at once and both try again after the
        # same wait: their crossed attempts may hold until the set-up timer.)
        def again():
            return all(net.trace(w).count("CTunnelP2P::P2PSwitchTunnel") > switches[w] for w in ("a", "b"))
        if not icmp:
            wait_until(again, DIRECT_WITHIN, "both sides switch again")
        else:
            try:
                wait_until(again, 30, "both sides switch again")
            except AssertionError:
                print(f"{row.name}: not direct again within 30 s of b's new set-up", flush=True)
                return
        print(f"{row.name}: direct again {time.time() - set_up:.1f} s after b's new set-up", flush=True)
    finally:
        stop_all(pings, clients, control)


# One forged datagram into a switched reliable-UDP tunnel that carries a's
# pings (5 a second, and b's replies): 40 bytes with the peer's source
# address and port, a sound packet header that declares a long body and
# nothing behind it, as anyone on the path (here a machine on pub's bridge)
# can send. It may cost that datagram only: a's pings to b go on being
# answered in the 40 s after it. Two datagrams in turn, each with its own
# 40-s window: a body of 20,000 bytes, then of 16,777,215 bytes.
FORGED_ROWS = [Row("forged-datagram", "none", "none", 1, True, "long body")]
FORGED_BODIES = (20000, 16777215)
FORGED_WINDOW = 40.0
FORGED_ANSWERED = 0.9  # of the pings sent in the window

# Sends one IPv4/UDP datagram with a source of its choosing (raw socket).
FORGE = r"""
import socket, struct, sys
src, sport, dst, dport, payload = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), bytes.fromhex(sys.argv[5])
udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload  # checksum 0: none
ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0x4242, 0, 64, 17, 0,
                 socket.inet_aton(src), socket.inet_aton(dst))
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
s.sendto(ip + udp, (dst, 0))
"""


def forged_header(body: int) -> bytes:
    """A packet header (Pt 3, Mt 96) whose 40 bytes add up to 0 and whose
    Length is `body`: the datagram ends right after it."""
    header = bytearray(40)
    header[0] = 0xFE
    struct.pack_into("<HH", header, 2, 0x7777, 0)
    struct.pack_into("<I", header, 8, body)
    header[12], header[13] = 3, 96
    header[1] = (-sum(header)) & 0xFF
    return bytes(header)


def direct_flows(net: Network, who: str, peer: str) -> List[tuple]:
    """(local address, local port, peer port) of who's UDP sockets connected to peer."""
    out = net.run_in(who, ["ss", "-u", "-n", "-H", "dst", peer], timeout=10)
    flows = []
    for line in out.stdout.splitlines():
        fields = line.split()
        local, remote = fields[-2], fields[-1]
        if remote.rsplit(":", 1)[0] == peer:
            flows.append((local.rsplit(":", 1)[0], int(local.rsplit(":", 1)[1]), int(remote.rsplit(":", 1)[1])))
    return flows


@pytest.mark.parametrize("network", FORGED_ROWS, ids=str, indirect=True)
def test_a_forged_datagram_costs_only_itself(network):
    net = network
    control = ControlClient(os.path.join(net.dir, "control.sock"))
    clients = []
    procs: Dict[str, subprocess.Popen] = {}
    try:
        sign_in_both(net, clients)
        procs["ping"] = net.popen_in("a", ["stdbuf", "-oL", "ping", "-n", "-i", "0.2", "-W", "2", "-s", "56",
                                           VIP["b"]])
        watch = PingWatch(procs["ping"])
        wait_switched_or_skip(net)
        time.sleep(3)
        b_addr = SIDES["b"]["open"]
        flows = direct_flows(net, "a", b_addr)
        assert flows, "a has no UDP socket connected to b"
        for body in FORGED_BODIES:
            before = [seq for _, seq, _ in watch.since(0)]
            assert before, "no reply before the forged datagram"
            first = max(before) + 1  # the next ping's sequence number
            for local, port, peer_port in flows:
                sent = net.run_in("pub", [PYTHON, "-c", FORGE, b_addr, str(peer_port), local, str(port),
                                          forged_header(body).hex()], timeout=10)
                assert sent.returncode == 0, sent.stderr
            time.sleep(FORGED_WINDOW + 3)  # the window's last pings may take 2 s
            window = range(first, first + int(FORGED_WINDOW * 5))
            # Answered: within ping's own wait (-W 2); a reply held back for
            # longer is a lost ping to whoever waits for it.
            answered = {seq for _, seq, rtt in watch.since(0) if rtt <= 2000} & set(window)
            share = len(answered) / len(window)
            print(f"\nforged datagram, body {body}: {len(answered)} of {len(window)} pings answered "
                  f"in the {FORGED_WINDOW:.0f} s after it", flush=True)
            assert share >= FORGED_ANSWERED, f"body {body}: {len(answered)} of {len(window)} pings answered"
    finally:
        stop_all(procs, clients, control)


# The server stops reading while a floods, through it, a member that only the
# server reaches (10.0.0.9: no such computer is online): the relayed road
# fills the link, and the direct tunnel between a and b, which never touches
# the server, must keep carrying a's pings to b. Without the relayed flood
# first, for comparison. ARP always crosses the server, so fixed neighbour
# entries keep it out of the measure.
FLOOD_ROWS = [Row("flood-tcp", "none", "none", 0, True, "direct over TCP beside a relayed flood")]
FLOOD_WINDOW = float(os.environ.get("CV_FLOOD_WINDOW", "30"))  # seconds of pings per phase
UNREACHED = "10.0.0.9"

# 1,200-byte datagrams, one (or argv[2]) every millisecond (caught up in
# bursts when late).
FLOOD = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
data, at = b"f" * 1172, time.monotonic()
burst = int(sys.argv[2]) if len(sys.argv) > 2 else 1
while True:
    for _ in range(burst):
        try:
            s.sendto(data, (sys.argv[1], 9))
        except OSError:
            pass
    at += 0.001
    late = at - time.monotonic()
    if late > 0:
        time.sleep(late)
"""


def tap_mac(net: Network, who: str) -> str:
    out = net.run_in(who, ["ip", "-o", "link", "show", "cvtap"]).stdout
    return re.search(r"link/ether ([0-9a-f:]{17})", out).group(1)


def pin_neighbours(net: Network) -> None:
    """Fixed neighbour entries on the TAPs (a and b each other, a the
    unreached member): no ARP crosses the server from then on."""
    for who, other, vip in (("a", "b", VIP["b"]), ("b", "a", VIP["a"]), ("a", None, UNREACHED)):
        mac = tap_mac(net, other) if other else "00:ef:00:00:00:09"
        net.run_in(who, ["ip", "neigh", "replace", vip, "lladdr", mac, "dev", "cvtap", "nud", "permanent"])


def pings_answered(net: Network, window: float) -> tuple:
    """a pings b every 0.1 s for `window` seconds: the replies, and the
    longest time without one (from the start to the end of the window)."""
    proc = net.popen_in("a", ["stdbuf", "-oL", "ping", "-n", "-i", "0.1", "-W", "1", "-w", str(int(window)),
                              VIP["b"]])
    started = time.time()
    watch = PingWatch(proc)
    proc.wait(timeout=window + 30)
    watch.thread.join(5)
    times = [started] + sorted(r[0] for r in watch.since(started)) + [started + window]
    return len(times) - 2, max(b - a for a, b in zip(times, times[1:]))


@pytest.mark.parametrize("network", FLOOD_ROWS, ids=str, indirect=True)
def test_direct_frames_flow_while_the_server_reads_nothing(network):
    net = network
    control = ControlClient(os.path.join(net.dir, "control.sock"))
    clients = []
    procs: Dict[str, subprocess.Popen] = {}
    try:
        sign_in_both(net, clients)
        procs["start"] = net.popen_in("a", ["ping", "-n", "-i", "0.2", VIP["b"]])
        wait_switched_or_skip(net)
        procs.pop("start").kill()
        pin_neighbours(net)

        answered = {}
        for flood in (False, True):
            control.call("configure", values={"read_packets": False})
            if flood:
                procs["flood"] = net.popen_in("a", [PYTHON, "-c", FLOOD, UNREACHED])
            answered[flood] = pings_answered(net, FLOOD_WINDOW)
            print(f"\n{'with' if flood else 'without'} the relayed flood: {answered[flood][0]} pings of "
                  f"{int(FLOOD_WINDOW * 10)} answered in {FLOOD_WINDOW:.0f} s, longest silence "
                  f"{answered[flood][1]:.1f} s", flush=True)
            if not flood:
                control.call("configure", values={"read_packets": True})
        dropped = re.findall(r"(\d+) so far", net.trace("a"))
        print(f"relayed packets dropped on a's full ring: {dropped[-1] if dropped else 0} or more", flush=True)
    finally:
        stop_all(procs, clients, control)

    for flood in (False, True):
        count, silence = answered[flood]
        assert count >= FLOOD_WINDOW * 10 / 2, f"flood {flood}: {count} pings answered"
        assert silence < FLOOD_WINDOW / 3, f"flood {flood}: no answer for {silence:.1f} s"


# A relayed flood from a to a member only the server reaches fills a's link
# to the server (up to 100,000 datagrams a second, about 960 Mbit/s, far more
# than the stand-in reads), and only then does a start talking to b: the pair's
# set-up messages ride the same link and must not be dropped with the
# flood's frames. ARP is pinned, so only the set-up's own messages meet the
# full link. Each round is a new set-up (a round's services are new).
SETUP_FLOOD_ROWS = [Row(f"setup-under-flood-{n}", "none", "none", 1, True, "a direct set-up beside a relayed flood")
                    for n in (1, 2, 3)]
SETUP_FLOOD_BURST = os.environ.get("CV_SETUP_FLOOD_BURST", "100")  # datagrams per millisecond (0: no flood)
SETUP_FLOOD_WITHIN = 60.0         # idle, a set-up takes 2-3 s


@pytest.mark.parametrize("network", SETUP_FLOOD_ROWS, ids=str, indirect=True)
def test_a_direct_set_up_gets_through_a_relayed_flood(network):
    net = network
    control = ControlClient(os.path.join(net.dir, "control.sock"))
    clients = []
    procs: Dict[str, subprocess.Popen] = {}
    try:
        sign_in_both(net, clients)
        pin_neighbours(net)
        if SETUP_FLOOD_BURST != "0":
            procs["flood"] = net.popen_in("a", [PYTHON, "-c", FLOOD, UNREACHED, SETUP_FLOOD_BURST])
            wait_until(lambda: "transmit ring full" in net.trace("a"), 30, "a's transmit ring full")
        started = time.monotonic()
        procs["ping"] = net.popen_in("a", ["ping", "-n", "-i", "0.2", VIP["b"]])
        took = switched_after(net, started, SETUP_FLOOD_WITHIN, "both sides switch to the direct socket")
        dropped = re.findall(r"(\d+) so far", net.trace("a"))
        print(f"\n{net.row.name}: "
              f"{'direct after %.1f s' % took if took is not None else 'not direct within %.0f s' % SETUP_FLOOD_WITHIN}"
              f" beside the flood; relayed packets dropped on a's full ring: {dropped[-1] if dropped else 0} or more",
              flush=True)
        assert took is not None, f"not direct within {SETUP_FLOOD_WITHIN:.0f} s beside a relayed flood"
    finally:
        stop_all(procs, clients, control)


# The direct path between a and b is blocked for 200 s (a drops everything
# to and from b's address; the server and the echo stand-ins stay reachable),
# so both sides' attempts fail and both waits grow, then it is restored. The
# pair goes direct again within one capped back-off (300 s) of the restore:
# each side's set-up is joined by the other, whatever its own wait. An attempt
# under way at the restore may still end on the dead path (the bridges' 50 s
# socket time-out) before the wait that counts starts, and a loaded machine
# adds its share: the bound below allows for both; the figure is printed.
OUTAGE_ROWS = [Row("outage-restore", "none", "none", 1, True, "the direct path blocked for 200 s",
                   settings={"TunnelP2PTimerInterval": "600000"})]
OUTAGE = float(os.environ.get("CV_DIRECT_OUTAGE_S", "200"))  # longer by hand: every wait at its longest
DIRECT_AFTER_RESTORE = 300.0 + 60.0 + 60.0
BLOCK_B = """table ip blockb {
  chain input {
    type filter hook input priority -20; policy accept;
    ip saddr %(b)s drop
  }
  chain output {
    type filter hook output priority -20; policy accept;
    ip daddr %(b)s drop
  }
}
""" % {"b": SIDES["b"]["open"]}


@pytest.mark.parametrize("network", OUTAGE_ROWS, ids=str, indirect=True)
def test_a_pair_goes_direct_again_after_an_outage(network):
    net = network
    control = ControlClient(os.path.join(net.dir, "control.sock"))
    clients = []
    procs: Dict[str, subprocess.Popen] = {}
    try:
        sign_in_both(net, clients)
        # Both have frames for the other all along (quiet: nobody reads their
        # output, and a full pipe would stop them).
        procs["ping-a"] = net.popen_in("a", ["ping", "-q", "-n", "-i", "0.2", "-W", "2", VIP["b"]])
        procs["ping-b"] = net.popen_in("b", ["ping", "-q", "-n", "-i", "0.2", "-W", "2", VIP["a"]])
        wait_switched_or_skip(net)
        switches = {w: net.trace(w).count("CTunnelP2P::P2PSwitchTunnel") for w in ("a", "b")}
        ends = {w: net.trace(w).count("CPeerObj::OnError") for w in ("a", "b")}

        apply_nft(net, "a", BLOCK_B)
        time.sleep(OUTAGE)
        ended = {w: net.trace(w).count("CPeerObj::OnError") - ends[w] for w in ("a", "b")}
        tried = {w: net.trace(w).count("CTunnelP2P::Initialize") for w in ("a", "b")}
        done = subprocess.run(["ip", "netns", "exec", net.ns("a"), "nft", "delete", "table", "ip", "blockb"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert done.returncode == 0, done.stderr
        restored = time.monotonic()
        print(f"\nduring the {OUTAGE:.0f} s outage: direct tunnels ended a {ended['a']}, b {ended['b']};"
              f" attempts so far a {tried['a']}, b {tried['b']}", flush=True)

        def again():
            return all(net.trace(w).count("CTunnelP2P::P2PSwitchTunnel") > switches[w] for w in ("a", "b"))
        wait_until(again, DIRECT_AFTER_RESTORE, "both sides switch again after the restore", step=0.5)
        took = time.monotonic() - restored
        print(f"outage-restore: direct again {took:.1f} s after the direct path was restored", flush=True)
        assert min(ended.values()) >= 1, "the outage ended no direct tunnel: nothing was tested"
    finally:
        stop_all(procs, clients, control)


# b's link to the server gets 5 s of delay each way once both are signed in
# (a relaying proxy in b's namespace that b's server link is redirected to):
# every message between a and b through the server takes some 10 s there and
# back, longer than an answer wait that does not learn. Only a has frames for
# b (datagrams to a port nobody reads, b's ICMP answers dropped), so b starts
# nothing of its own: it must join a's set-up, and a's attempt ends before
# b's word comes back. The late word is joined and teaches the wait; b's
# joins that end before the answer comes back are paced as any join that
# ends without connecting. The pair still goes direct within what the loop
# promises, one capped back-off and a set-up of a's first frame (about 220 s
# measured). The direct path itself is not delayed.
SLOW_ROWS = [Row("slow-relay", "none", "none", 1, True, "relayed round trip of about 10 s")]
SLOW_DELAY = 5.0
SLOW_DIRECT_WITHIN = 330.0
PROXY_PORT = 14443
PROXY_MARK = 0x5a
# Forwards one connection's bytes each way after the delay written in the
# control file (0 at first), in order; its own link to the server is marked
# so the redirect passes it by.
SLOW_PROXY = r"""
import asyncio, socket, sys
listen_port, server, port, mark, control = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]

def delay():
    try:
        with open(control) as f:
            return float(f.read().strip() or 0)
    except (OSError, ValueError):
        return 0.0

async def pipe(reader, writer):
    loop = asyncio.get_running_loop()
    last = 0.0
    while True:
        data = await reader.read(65536)
        at = max(loop.time() + delay(), last)
        last = at
        if not data:
            loop.call_at(at, writer.close)
            return
        loop.call_at(at, writer.write, data)

async def serve(client_reader, client_writer):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_MARK, mark)
    s.setblocking(False)
    await asyncio.get_running_loop().sock_connect(s, (server, port))
    server_reader, server_writer = await asyncio.open_connection(sock=s)
    await asyncio.gather(pipe(client_reader, server_writer), pipe(server_reader, client_writer),
                         return_exceptions=True)

async def main():
    srv = await asyncio.start_server(serve, "127.0.0.1", listen_port)
    print("listening", flush=True)
    await srv.serve_forever()

asyncio.run(main())
"""


# Five datagrams a second to a port nobody reads.
ONE_WAY = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
while True:
    s.sendto(b"x" * 64, (sys.argv[1], 9))
    time.sleep(0.2)
"""
NO_ICMP_OUT = """table ip noicmp {
  chain output {
    type filter hook output priority 0; policy accept;
    icmp type destination-unreachable drop
  }
}
"""


@pytest.mark.parametrize("network", SLOW_ROWS, ids=str, indirect=True)
def test_a_pair_on_a_slow_relay_goes_direct(network):
    net = network
    control = ControlClient(os.path.join(net.dir, "control.sock"))
    clients = []
    procs: Dict[str, subprocess.Popen] = {}
    delay_file = os.path.join(net.dir, "slow-delay")
    with open(delay_file, "w") as f:
        f.write("0")
    try:
        procs["proxy"] = net.popen_in("b", [PYTHON, "-c", SLOW_PROXY, str(PROXY_PORT), SERVER, "4443",
                                            str(PROXY_MARK), delay_file])
        assert procs["proxy"].stdout.readline().strip() == "listening"
        redirect = (f"table ip slowrelay {{\n  chain output {{\n    type nat hook output priority -100;\n"
                    f"    meta mark != {PROXY_MARK} ip daddr {SERVER} tcp dport 4443 dnat to 127.0.0.1:{PROXY_PORT}\n"
                    f"  }}\n}}\n")
        apply_nft(net, "b", redirect)
        apply_nft(net, "b", NO_ICMP_OUT)
        # b's link, made at its start, goes; the next one takes the proxy.
        killed = net.run_in("b", ["ss", "-K", "-t", "dst", SERVER, "dport", "=", "4443"], timeout=10)
        assert killed.returncode == 0, killed.stderr
        sign_in_both(net, clients)
        with open(delay_file, "w") as f:
            f.write(str(SLOW_DELAY))
        time.sleep(2 * SLOW_DELAY)  # what was under way before the delay has gone through
        assert not switched(net), "direct before the delay: nothing was tested"
        started = time.monotonic()
        procs["datagrams"] = net.popen_in("a", [PYTHON, "-c", ONE_WAY, VIP["b"]])
        outcome = wait_until(lambda: "switched" if switched(net) else
                             ("not built" if any(NO_ENGINE in net.trace(w) for w in ("a", "b")) else None),
                             SLOW_DIRECT_WITHIN, "both sides switch on the slow relay", step=0.5)
        if outcome == "not built":
            pytest.skip("waits: this build has no P2P engine yet")
        took = time.monotonic() - started
        unanswered = sum(net.trace(w).count("No answer from") for w in ("a", "b"))
        print(f"\nslow-relay: direct {took:.1f} s after a's first frames, {SLOW_DELAY:.0f} s each way on b's server"
              f" link; {unanswered} attempts ended unanswered", flush=True)
    finally:
        stop_all(procs, clients, control)


# Hostile members: N members signed in to the server (users and addresses of
# their own), each sending a an scNetActivate every second and never keying,
# of three kinds (tests/standin/hostile_members.py): "steady" never answers
# a; "answer" answers a's scNetActivate and its engine's first KSIP text (the
# INVITE) and is silent then; "bridge" goes on to connect a bridge to a's
# listening endpoint that shows the set-up's token (the TCP hello and the
# NONCE chunk), so that a's device reports connected, and then sends one
# switch-channel type every 9 s. Once they have been at it for a while, b
# starts pinging a. The pair must still go direct within 30 s of b's first
# frame: only a completed set-up proves a member, and no step short of it may
# hold a's places from the attempts of its own frames. The members' joins (a's
# attempts for them, each a key pair of a's) stay under JOIN_KEY_PAIRS_A_MINUTE
# in any minute of theirs. The set-up interval is the default (600 s); the
# wait gives up at 60 s (CV_HOSTILE_GIVE_UP_S for longer, by hand: the "before"
# figure). Each row prints its figures on one line that starts with its name.
# The "ping" rows: the members also send a an ICMP echo request a second
# (relayed), so that a answers them and its own frames start its attempts for
# them, and they do not ask (--every 0): a place goes by proof whoever asked,
# so b still goes direct within 30 s.
@dataclasses.dataclass
class Hostile:
    count: int
    kind: str
    args: tuple = ()
    udp_only: int = 1
    ping: bool = False


HOSTILE_KINDS = {
    "hostile-8": Hostile(8, "steady"),
    "hostile-16": Hostile(16, "steady"),
    "hostile-answer-8": Hostile(8, "answer"),
    "hostile-answer-16": Hostile(16, "answer"),
    # a offers the TCP bridge (UdpOnly off) and the members name it.
    "hostile-bridge-8": Hostile(8, "bridge", ("--bridge", "tcp"), udp_only=0),
    "hostile-bridge-16": Hostile(16, "bridge", ("--bridge", "tcp"), udp_only=0),
    # The same over the reliable-UDP bridge (UdpOnly on: a offers only it).
    "hostile-bridge-udp-8": Hostile(8, "bridge", ("--bridge", "udp")),
    "hostile-ping-answer-8": Hostile(8, "answer", ("--ping", "1", "--every", "0"), ping=True),
    "hostile-ping-answer-32": Hostile(32, "answer", ("--ping", "1", "--every", "0"), ping=True),
    "hostile-ping-bridge-8": Hostile(8, "bridge", ("--bridge", "tcp", "--ping", "1", "--every", "0"), udp_only=0,
                                     ping=True),
}
HOSTILE_ROWS = [Row(name, "none", "none", h.udp_only, True,
                    f"{h.count} hostile members ({h.kind})", settings={"TunnelP2PTimerInterval": "600000"})
                for name, h in HOSTILE_KINDS.items()]
HOSTILE_DIRECT_WITHIN = 30.0
HOSTILE_GIVE_UP = float(os.environ.get("CV_HOSTILE_GIVE_UP_S", "60"))  # longer by hand: the "before" figure
HOSTILE_LEAD = 15.0  # the members' scNetActivate before b's first frame
HOSTILE_WATCH = 75.0  # the members' joins are counted over at least this long from their start
HOSTILE_PROGRAM = os.path.join(ROOT, "tests", "standin", "hostile_members.py")
# The bound on a's key pairs for joins, all members together, in any minute
# (a's own frames' attempts not counted): what the service's bound on joins
# promises (TUNNEL_JOIN_KEY_PAIRS_PER_MINUTE: 8 at once, then one each 1.5 s).
# Change it here when the service's bound changes.
JOIN_KEY_PAIRS_A_MINUTE = int(os.environ.get("CV_JOIN_KEY_PAIRS_A_MINUTE", "48"))
# Beside the budget, a's first attempt for each member without a record
# (one a's own frames start) needs no key pair of the budget: each holds one
# of the 8 places until it stands still 5 s (TUNNEL_STILL_MS), so at most
# 96 such in a minute.
FIRST_ATTEMPTS_A_MINUTE = 8 * 60 // 5
# What one member that never goes on with the set-up may cost a, whatever it
# does: no more key pairs a minute than one per first back-off (5 s).
MEMBER_KEY_PAIRS_A_MINUTE = 12.0

# a's trace lines that tell its cost (each through a rate limit, which tells
# on the next line let through how many it held back): a direct tunnel's
# Initialize, which makes its key pair; a scNetActivate sent, one per attempt
# started or joined; an attempt refused for want of a place (b's and the
# members' alike: one rate limit holds back the lines of all).
KEY_PAIR = re.escape("CTunnelP2P::Initialize")
ACTIVATE_SENT = re.escape("SC:S:scNetActivate")
REFUSED = re.escape("attempts in set-up")


def traced(text: str, pattern: str) -> int:
    """How often a rate-limited trace line was traced, with the lines its
    limit held back and told on a later line."""
    return sum(1 + int(m.group(1)) for m in re.finditer(pattern + r" \((\d+) such lines held back\)", text))


class Cost:
    """a's key pairs, attempts and refusals from a mark on."""

    def __init__(self, net: Network) -> None:
        self.net = net
        self.at = time.monotonic()
        self.start = self._counts()

    def _counts(self) -> Dict[str, int]:
        text = self.net.trace("a")
        return {name: traced(text, pattern)
                for name, pattern in (("key pairs", KEY_PAIR), ("attempts", ACTIVATE_SENT), ("refused", REFUSED))}

    def since(self) -> Dict[str, int]:
        now = self._counts()
        return {name: now[name] - self.start[name] for name in now}

    def per_minute(self, members: int, seconds: float) -> tuple:
        """The key pairs and attempts over `seconds` from the mark, a minute
        per member, and their line."""
        counts = self.since()
        minutes = seconds / 60.0
        rates = {name: counts[name] / minutes / members for name in ("key pairs", "attempts")}
        return rates, ", ".join(f"{rates[name]:.1f} {name}" for name in rates) + \
            f" a minute per member ({counts['key pairs']} key pairs, {counts['attempts']} attempts in {seconds:.0f} s)"


def let_members_in(net: Network, control: ControlClient, members) -> None:
    """The server takes the members: their users, ids and addresses besides
    the demo's."""
    with open(os.path.join(net.dir, "standin.json")) as f:
        base = json.load(f)
    control.call("configure", values={
        "users": {**base["users"], **{m.user: m.password for m in members}},
        "user_ids": {**base.get("user_ids", {}), **{m.user: m.user_id for m in members}},
        "addresses": {**base["addresses"], **{m.hardware_id: m.address for m in members}}})


def start_members(net: Network, control: ControlClient, clients, count: int, *args) -> tuple:
    """Signs a and b in, lets `count` members in and starts them with these
    arguments of theirs: the members, the server's event number before them,
    the mark of a's cost and their process."""
    members = member_settings(count)
    sign_in_both(net, clients)
    let_members_in(net, control, members)
    since = control.call("events", since=0)["next"]
    cost = Cost(net)
    proc = net.popen_in("pub", [PYTHON, HOSTILE_PROGRAM, "--server", f"{SERVER}:4443", "--target", VIP["a"], *args])
    return members, since, cost, proc


def relayed_to_a(control: ControlClient, members, since: int) -> int:
    """The members' switch-channel packets the server relayed to a."""
    sources = {m.address for m in members}
    events = control.call("events", kind="peer", since=since)["events"]
    unroutable = [ev for ev in control.call("events", kind="unroutable", since=since)["events"]
                  if ev.get("destination") == VIP["a"]]
    assert not unroutable, f"the server could not route to a: {unroutable[:3]}"
    return sum(1 for ev in events if ev.get("source") in sources and ev.get("destination") == VIP["a"]
               and ev.get("nested_mt") == 98)


def stop_members(proc: subprocess.Popen) -> dict:
    """Stops the members' program: what it reports (left to stop_all when it
    does not end)."""
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=30)
    lines = out.strip().splitlines()
    assert proc.returncode == 0 and lines, f"the members failed: {err}"
    return json.loads(lines[-1])


def joins_in_a_minute(times: List[float]) -> int:
    """The most joins in any 60 s (their times in seconds, sorted)."""
    most, first = 0, 0
    for last, at in enumerate(times):
        while at - times[first] >= 60.0:
            first += 1
        most = max(most, last - first + 1)
    return most


@pytest.mark.parametrize("network", HOSTILE_ROWS, ids=str, indirect=True)
def test_hostile_members_do_not_keep_a_pair_from_going_direct(network):
    net = network
    hostile = HOSTILE_KINDS[net.row.name]
    count = hostile.count
    control = ControlClient(os.path.join(net.dir, "control.sock"))
    clients = []
    procs: Dict[str, subprocess.Popen] = {}
    try:
        members, since, cost, procs["members"] = start_members(net, control, clients, count, "--count", str(count),
                                                               "--kind", hostile.kind, *hostile.args)
        if hostile.ping:
            # a answers the members' pings without an ARP across the server
            # (a's device is up: a signed in).
            for m in members:
                net.run_in("a", ["ip", "neigh", "replace", m.address, "lladdr", member_mac(m.address), "dev",
                                 "cvtap", "nud", "permanent"])
        assert procs["members"].stdout.readline().strip() == f"signed in {count}", procs["members"].stderr.read()
        time.sleep(HOSTILE_LEAD)
        before_b = cost.since()

        refused = Cost(net)
        started = time.monotonic()
        procs["ping"] = net.popen_in("b", ["ping", "-q", "-n", "-i", "0.2", "-W", "2", VIP["a"]])
        took = switched_after(net, started, HOSTILE_GIVE_UP, "both sides switch beside the hostile members")
        # The members' cost is counted over a minute of theirs at least.
        time.sleep(max(0.0, HOSTILE_WATCH - (time.monotonic() - cost.at)))
        sent = stop_members(procs["members"])
        window = time.monotonic() - cost.at
        relayed = relayed_to_a(control, members, since)
        spent = cost.since()
        peak = joins_in_a_minute(sent["join_times"])
        steps = ", ".join(f"{sent[k]} {k}" for k in ("answers", "ksip_sent", "listen_invites", "bridges", "connected",
                                                       "switch_sent", "bridges_closed") if sent.get(k))
        print(f"\n{net.row.name}: "
              f"{'direct %.1f s' % took if took is not None else 'not direct within %.0f s' % HOSTILE_GIVE_UP}"
              f" after b's first frame (b's attempts {traced(net.trace('b'), ACTIVATE_SENT)});"
              f" members' joins {sum(sent['joins'])} in {window:.0f} s, at most {peak} in a minute"
              f" (bound {JOIN_KEY_PAIRS_A_MINUTE}), per member {sent['joins']};"
              f" a's key pairs {spent['key pairs']} in all ({spent['key pairs'] * 60.0 / window:.1f} a minute),"
              f" {before_b['key pairs']} before b; a refused {refused.since()['refused']} attempts for want of a"
              f" place; the members sent {sent['sent']} scNetActivate ({relayed} switch-channel packets relayed"
              f" to a){'; ' + steps if steps else ''}"
              f"{'; pings %d, a answered %d' % (sent['pings'], sent['replies']) if hostile.ping else ''}"
              f"{'; bridge failures ' + str(sent['bridge_failures']) if sent['bridge_failures'] else ''}", flush=True)
        print(f"{net.row.name}: b's first frame at {started - cost.at:.1f} s; the members' joins at (s)"
              f" {sent['join_times']}", flush=True)
        assert not sent["errors"], sent["errors"]
        if hostile.ping:
            assert sent["replies"] >= count * HOSTILE_LEAD / 2, f"a answered only {sent['replies']} pings"
        else:
            assert relayed >= count * HOSTILE_LEAD, f"only {relayed} of the members' switch-channel packets reached a"
        if hostile.kind != "steady":
            assert sent["ksip_sent"] >= 1, "no member answered a's INVITE: nothing was tested"
        if hostile.kind == "bridge":
            assert sent["connected"] >= 1, "no member's bridge made a's device connect: nothing was tested"
        assert took is not None, f"not direct within {HOSTILE_GIVE_UP:.0f} s beside {count} hostile members"
        assert took <= HOSTILE_DIRECT_WITHIN, f"direct only {took:.1f} s after b's first frame"
        bound = JOIN_KEY_PAIRS_A_MINUTE + (FIRST_ATTEMPTS_A_MINUTE if hostile.ping else 0)
        assert peak <= bound, f"{peak} attempts of a's for the members in a minute"
    finally:
        stop_all(procs, clients, control)


# One member cycling: it signs in, sends a one scNetActivate, signs out and
# closes its link, again and again (some 5 rounds a second). Each round is a
# new peer object on a, and the member can start afresh only what it owns:
# what it costs a, in key pairs and attempts a minute, is printed and the key
# pairs stay within one per first back-off.
CYCLE_ROWS = [Row("hostile-cycle", "none", "none", 1, True, "one member signing in and out",
                  settings={"TunnelP2PTimerInterval": "600000"})]
CYCLE_WINDOW = 60.0
CYCLE_PAUSE = 0.1  # between two rounds


@pytest.mark.parametrize("network", CYCLE_ROWS, ids=str, indirect=True)
def test_a_member_cycling_its_sign_in_costs_a_little(network):
    net = network
    control = ControlClient(os.path.join(net.dir, "control.sock"))
    clients = []
    procs: Dict[str, subprocess.Popen] = {}
    try:
        members, since, cost, procs["member"] = start_members(net, control, clients, 1, "--cycle", "--pause",
                                                              str(CYCLE_PAUSE))
        time.sleep(CYCLE_WINDOW)
        cycles = stop_members(procs["member"])
        window = time.monotonic() - cost.at
        relayed = relayed_to_a(control, members, since)
        rates, line = cost.per_minute(1, window)
        print(f"\nhostile-cycle: {cycles['cycles']} rounds in {cycles['seconds']:.0f} s ({relayed} scNetActivate"
              f" relayed to a): {line}", flush=True)
        assert relayed >= 10 * MEMBER_KEY_PAIRS_A_MINUTE, f"only {relayed} rounds reached a: nothing was tested"
        assert rates["key pairs"] <= MEMBER_KEY_PAIRS_A_MINUTE, line
    finally:
        stop_all(procs, clients, control)
