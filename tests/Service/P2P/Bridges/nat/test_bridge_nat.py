"""Two direct bridges through real NATs: each behind its own nftables router.

Namespaces, named with this process's id:
  pub   the echo-server stand-in on 198.51.100.1 and .2 (a /24 on a bridge)
  rtrA  WAN 198.51.100.10, LAN 192.0.2.1/24     hostA 192.0.2.2
  rtrB  WAN 198.51.100.20, LAN 203.0.113.1/24   hostB 203.0.113.2
A bridge_probe runs in each host (A listens, B connects); this harness carries
the signalling lines between them, as the master sessions would. Every router
has an input rule (policy drop, established accepted): without one its own
conntrack entry for the peer's early packets would take the punch's port.
"""

import os
import select
import subprocess
import sys
import tempfile
import time

import pytest

# The namespace helpers of the NAT detection harness: its sweep also removes
# what a killed run of this one left (same prefix).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "Transport", "nat"))
from test_nat_table import (FULL_CONE_LIKE, INPUT_FILTER, MASQUERADE_ONLY, PORT_RESTRICTED,  # noqa: E402
                            Namespaces, PREFIX, SYMMETRIC_RANDOM, SYMMETRIC_SEQUENTIAL, nat_topologies, run)

PROBE = os.environ.get("BRIDGE_PROBE", "")
STANDIN = os.environ.get("ECHO_STANDIN", "")

# Every router keeps an input rule (policy drop, established accepted).
SYMMETRIC_RANDOM_FILTERED = SYMMETRIC_RANDOM + INPUT_FILTER % ""
SYMMETRIC_SEQUENTIAL_FILTERED = SYMMETRIC_SEQUENTIAL + INPUT_FILTER % ""
# Port-restricted, and the router answers unsolicited packets with ICMP or RST.
PORT_RESTRICTED_REJECT = MASQUERADE_ONLY + """
table ip filter {
  chain input {
    type filter hook input priority 0; policy drop;
    ct state established,related accept
    iifname "wan" meta l4proto udp reject
    iifname "wan" meta l4proto tcp reject with tcp reset
  }
}
"""
# TCP between the two WANs is dropped (the echo servers still answer).
NO_TCP_BETWEEN_WANS = """
table ip cut {
  chain forward {
    type filter hook forward priority 0;
    ip daddr { 198.51.100.10, 198.51.100.20 } meta l4proto tcp drop
  }
}
"""


# A stranger who knows a listening port: new calls from new ports, argv[5] a
# second (200 by default), taking its addresses in turn (argv[4],
# comma-separated; none or empty: the namespace's own); SYN segments of the
# reliable-UDP format (argv[1] "udp"), or TCP connections kept open for as
# long as the listener keeps them ("tcp" silent, "hello" sending the 8-byte
# hello once connected and nothing more).
STRANGER = r"""
import errno, select, socket, struct, sys, time
kind, to = sys.argv[1], (sys.argv[2], int(sys.argv[3]))
sources = sys.argv[4].split(",") if len(sys.argv) > 4 and sys.argv[4] else [""]
rate = float(sys.argv[5]) if len(sys.argv) > 5 else 200.0
hello = b"\x04\x00\x00\x00foo\x00"
fresh, held, n, start = [], [], 0, time.monotonic()
while True:
    while n < int((time.monotonic() - start) * rate) + 1:
        n += 1
        source = (sources[n % len(sources)], 0)
        if kind == "udp":
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(source)
            s.sendto(struct.pack("<IIHHII", n, 0, 0x20, 1, n, 0), to)
        else:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(source)
            s.setblocking(False)
            s.connect_ex(to)
        (fresh if kind == "hello" else held).append(s)
    if fresh:
        _, connected, _ = select.select([], fresh, [], 0)
        for s in connected:
            fresh.remove(s)
            try:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0 and s.send(hello) == len(hello):
                    held.append(s)
                    continue
            except OSError:
                pass
            s.close()
    if kind != "udp":
        for s in list(held):
            try:
                if s.recv(1) == b"":
                    raise OSError(errno.ECONNRESET, "closed")
            except BlockingIOError:
                continue
            except OSError as e:
                if e.errno in (errno.EAGAIN, errno.ENOTCONN):
                    continue
            held.remove(s)
            s.close()
    while len(held) > 400:
        held.pop(0).close()
    time.sleep(0.01)
"""


# Reliable-UDP SYNs forged with another machine's address (argv[1]) from
# random ports, argv[4] a second (1,700 by default), to argv[2]:argv[3]: raw
# IPv4 datagrams, their UDP checksum left out (0), as IPv4 allows.
FORGED = r"""
import random, socket, struct, sys, time
source, to = socket.inet_aton(sys.argv[1]), (sys.argv[2], int(sys.argv[3]))
rate = int(sys.argv[4]) if len(sys.argv) > 4 else 1700
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
start, n = time.monotonic(), 0
while True:
    due = int((time.monotonic() - start) * rate)
    while n < due:
        n += 1
        syn = struct.pack("<IIHHII", n, 0, 0x20, 1, n, 0)
        udp = struct.pack("!HHHH", random.randint(1024, 65535), to[1], 8 + len(syn), 0) + syn
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), n & 0xFFFF, 0, 64, 17, 0, source,
                         socket.inet_aton(to[0]))
        raw.sendto(ip + udp, to)
    time.sleep(0.005)
"""


# A TCP connector to the letter: it calls argv[1]:argv[2] argv[3] times at once
# (as through that many of the listener's endpoints), keeps the last call once
# it connects, closes the others, sends its hello and nonce ("from-connector")
# on it and waits for the listener's first chunk, argv[4] seconds in all. It
# never calls again. Prints "in SECONDS" (from its first call to the listener's
# chunk) or "out WHY".
LETTER = r"""
import select, socket, struct, sys, time
to, calls, limit = (sys.argv[1], int(sys.argv[2])), int(sys.argv[3]), float(sys.argv[4])
start = time.monotonic()
def frame(payload):
    return struct.pack("<I", len(payload)) + payload
socks = []
for _ in range(calls):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    s.connect_ex(to)
    socks.append(s)
kept = socks[-1]
_, ready, _ = select.select([], [kept], [], limit)
if not ready or kept.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
    print("out connect")
    sys.exit(1)
for s in socks[:-1]:
    s.close()
got = b""
try:
    kept.sendall(frame(b"foo\0") + frame(b"from-connector"))
    while time.monotonic() - start < limit:
        readable, _, _ = select.select([kept], [], [], 0.2)
        if not readable:
            continue
        data = kept.recv(4096)
        if not data:
            print("out closed")
            sys.exit(1)
        got += data
        while len(got) >= 4 and len(got) >= 4 + struct.unpack("<I", got[:4])[0]:
            n = struct.unpack("<I", got[:4])[0]
            payload, got = got[4:4 + n], got[4 + n:]
            if payload == b"from-listener":
                print("in %.3f" % (time.monotonic() - start))
                sys.exit(0)
except OSError as e:
    print("out %s" % e.strerror)
    sys.exit(1)
print("out silence")
sys.exit(1)
"""


class Topology(Namespaces):
    SIDES = {"A": ("198.51.100.10", "192.0.2"), "B": ("198.51.100.20", "203.0.113")}
    PLAIN = {"A": "198.51.100.30", "B": "198.51.100.40"}

    def __init__(self, case):
        super().__init__("%s%d-b%s" % (PREFIX, os.getpid(), case))
        self.standin = None
        self.probes = []
        self.sources = set()  # addresses added to the public network for strangers

    def build(self, rules):
        """rules: per side, the router's nftables rules, or None for a host
        straight on the public network (198.51.100.30 for A, .40 for B)."""
        self.add("pub")
        self.ip("pub", "link", "add", "br0", "type", "bridge")
        self.ip("pub", "link", "set", "br0", "up")
        self.ip("pub", "addr", "add", "198.51.100.1/24", "dev", "br0")
        self.ip("pub", "addr", "add", "198.51.100.2/24", "dev", "br0")
        for side, (wan, lan) in self.SIDES.items():
            rtr, host = "rtr" + side, "host" + side
            self.add(host)
            if rules[side] is None:
                self.ip(host, "link", "add", "eth0", "type", "veth", "peer", "name", "h" + side,
                        "netns", self.ns("pub"))
                self.ip("pub", "link", "set", "h" + side, "master", "br0", "up")
                self.ip(host, "addr", "add", self.PLAIN[side] + "/24", "dev", "eth0")
                self.ip(host, "link", "set", "eth0", "up")
                continue
            self.add(rtr)
            self.ip(rtr, "link", "add", "wan", "type", "veth", "peer", "name", "r" + side, "netns", self.ns("pub"))
            self.ip("pub", "link", "set", "r" + side, "master", "br0", "up")
            self.ip(rtr, "addr", "add", wan + "/24", "dev", "wan")
            self.ip(rtr, "link", "set", "wan", "up")
            self.ip(rtr, "link", "add", "lan", "type", "veth", "peer", "name", "eth0", "netns", self.ns(host))
            self.ip(rtr, "addr", "add", lan + ".1/24", "dev", "lan")
            self.ip(rtr, "link", "set", "lan", "up")
            self.ip(host, "addr", "add", lan + ".2/24", "dev", "eth0")
            self.ip(host, "link", "set", "eth0", "up")
            self.ip(host, "route", "add", "default", "via", lan + ".1")
            run("ip", "netns", "exec", self.ns(rtr), "sysctl", "-qw", "net.ipv4.ip_forward=1")
            # The detection harness's rules name A's WAN address.
            run("ip", "netns", "exec", self.ns(rtr), "nft", "-f", "-",
                input=rules[side].replace("198.51.100.10", wan))

    def start_standin(self):
        args = ["ip", "netns", "exec", self.ns("pub"), "/usr/bin/python3", STANDIN,
                "--primary", "198.51.100.1:7001", "--test", "198.51.100.2:7001"]
        self.standin = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        line = self.standin.stdout.readline()
        assert line.startswith("ready"), line

    def pair(self, udp_only, listener="A", limit=150, prove=False, on_listening=None, withhold=()):
        """Runs both probes, relaying their signalling; returns each side's lines.
        With prove, the listener takes only the connector's own first chunk;
        on_listening(line) runs before the listener's endpoints are relayed;
        lines whose first word is in withhold are not relayed."""
        folder = tempfile.mkdtemp(prefix="cvbnat-")
        with open(os.path.join(folder, "Feature.ini"), "w") as f:
            f.write("[Default]\nEchoServer=198.51.100.1\nUdpOnly=%d\n" % udp_only)
        procs = {}
        for side in ("A", "B"):
            role = "listen" if side == listener else "connect"
            procs[side] = subprocess.Popen(
                ["ip", "netns", "exec", self.ns("host" + side), PROBE, folder, role] + (["prove"] if prove else []),
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
            self.probes.append(procs[side])
        lines = {"A": [], "B": []}
        other = {"A": "B", "B": "A"}
        relayed = ("detect", "listening", "connecting", "updated", "udpswitch")
        end = time.monotonic() + limit
        open_sides = set(procs)
        # Read from the descriptors directly: a buffered readline would keep a
        # second line that came in the same read ("detect" and "listening")
        # until the probe writes again, which may be a minute later.
        pending = {"A": b"", "B": b""}
        while open_sides and time.monotonic() < end:
            ready, _, _ = select.select([procs[s].stdout for s in open_sides], [], [], 1.0)
            arrived = []
            for side in list(open_sides):
                if procs[side].stdout not in ready:
                    continue
                data = os.read(procs[side].stdout.fileno(), 65536)
                if not data:
                    open_sides.discard(side)
                pending[side] += data
                while b"\n" in pending[side]:
                    line, pending[side] = pending[side].split(b"\n", 1)
                    arrived.append((side, line.decode(errors="replace")))
            for side, line in arrived:
                lines[side].append(line)
                peer = procs[other[side]]
                if on_listening and line.startswith("listening "):
                    on_listening(line)
                word = line.split(" ")[0]
                if word in relayed and word not in withhold and peer.poll() is None:
                    try:
                        peer.stdin.write(line + "\n")
                        peer.stdin.flush()
                    except BrokenPipeError:
                        pass
        for p in procs.values():
            if p.poll() is None:
                p.kill()
            p.wait()
        run("rm", "-rf", folder)
        return lines

    def listen_for_letter(self, calls, on_listening, announced, limit=15):
        """A listens (TCP, taking only the connector's own first chunk); once
        it listens, on_listening(line) runs and a connector to the letter on B
        calls it; with announced, B's address reaches A first as the endpoint
        it connects from. Returns the letter connector's line."""
        folder = tempfile.mkdtemp(prefix="cvbnat-")
        with open(os.path.join(folder, "Feature.ini"), "w") as f:
            f.write("[Default]\nEchoServer=198.51.100.1\nUdpOnly=0\n")
        probe = subprocess.Popen(["ip", "netns", "exec", self.ns("hostA"), PROBE, folder, "listen", "prove"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.probes.append(probe)
        result = "out no listening line"
        for line in probe.stdout:
            if line.startswith("detect "):
                # B is on the public network too.
                probe.stdin.write("detect udp=1 tcp=1\n")
                probe.stdin.flush()
            elif line.startswith("listening "):
                on_listening(line)
                if announced:
                    probe.stdin.write("connecting %s:40000:i4 end=0\n" % self.PLAIN["B"])
                    probe.stdin.flush()
                address, port = line.split()[1].split(",")[0].split(":")[:2]
                letter = run("ip", "netns", "exec", self.ns("hostB"), "/usr/bin/python3", "-c", LETTER, address,
                             port, str(calls), str(limit), check=False)
                result = letter.stdout.strip() or "out nothing said"
                break
        for p in self.probes:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.probes.clear()
        run("rm", "-rf", folder)
        return result

    def flood(self, kind, line, sources=(), rate=200):
        """A stranger in the public network calls the listener's first
        endpoint from new ports, rate a second, until the topology closes
        (kind: STRANGER's); with sources, from those addresses of the public
        network in turn."""
        address, port = line.split()[1].split(",")[0].split(":")[:2]
        for source in sources:
            if source not in self.sources:
                self.ip("pub", "addr", "add", source + "/24", "dev", "br0")
                self.sources.add(source)
        self.probes.append(subprocess.Popen(
            ["ip", "netns", "exec", self.ns("pub"), "/usr/bin/python3", "-c", STRANGER, kind, address, port,
             ",".join(sources), str(rate)]))

    def forge(self, source, line, rate=1700):
        """SYNs forged with source's address to the listener's first endpoint,
        from the public network, rate a second, until the topology closes."""
        address, port = line.split()[1].split(",")[0].split(":")[:2]
        self.probes.append(subprocess.Popen(
            ["ip", "netns", "exec", self.ns("pub"), "/usr/bin/python3", "-c", FORGED, source, address, port,
             str(rate)]))

    def close(self):
        for p in self.probes:
            if p.poll() is None:
                p.kill()
                p.wait()
        if self.standin:
            self.standin.kill()
            self.standin.wait()
        self.remove_namespaces()


@pytest.fixture
def topology():
    def prepare(t, case, rules):
        t.build(rules)
        t.start_standin()

    missing = "" if PROBE and STANDIN else "BRIDGE_PROBE and ECHO_STANDIN not set"
    yield from nat_topologies(missing, lambda case, rules: Topology(case), prepare)


def connected_type(lines):
    for line in lines:
        if line.startswith("connected type="):
            return int(line.split()[1].split("=")[1])
    return None


# case, A's router, B's router (None: no NAT), UdpOnly, listening side,
# expected bridge type (3 reliable UDP, 4 TCP), whether the UDP switch ran.
ROWS = [
    ("none-restricted", None, PORT_RESTRICTED, 1, "B", 3, False),
    ("restricted", PORT_RESTRICTED, PORT_RESTRICTED, 1, "A", 3, False),
    ("reject", PORT_RESTRICTED_REJECT, PORT_RESTRICTED_REJECT, 1, "A", 3, False),
    ("cone-symmetric", FULL_CONE_LIKE, SYMMETRIC_RANDOM_FILTERED, 1, "A", 3, False),
    ("restricted-sequential", PORT_RESTRICTED, SYMMETRIC_SEQUENTIAL_FILTERED, 1, "A", 3, False),
    ("tcp", PORT_RESTRICTED, PORT_RESTRICTED, 0, "A", 4, False),
    ("udp-switch", PORT_RESTRICTED + NO_TCP_BETWEEN_WANS, PORT_RESTRICTED + NO_TCP_BETWEEN_WANS, 0, "A", 3, True),
]


@pytest.mark.parametrize("case, rules_a, rules_b, udp_only, listener, kind, switched", ROWS,
                         ids=[r[0] for r in ROWS])
def test_pair_goes_direct(topology, case, rules_a, rules_b, udp_only, listener, kind, switched):
    t = topology(case, {"A": rules_a, "B": rules_b})
    lines = t.pair(udp_only, listener)
    detail = "A: %s\nB: %s" % (lines["A"], lines["B"])
    assert connected_type(lines["A"]) == kind, detail
    assert connected_type(lines["B"]) == kind, detail
    assert "received from-connector" in lines[listener], detail
    assert "received from-listener" in lines["B" if listener == "A" else "A"], detail
    assert any(l.startswith("udpswitch") for l in lines[listener]) == switched, detail
    # Time to direct, for the record (no assertion).
    print("%s: %s / %s" % (case, [l for l in lines["A"] if l.startswith(("detect", "connected"))],
                           [l for l in lines["B"] if l.startswith(("detect", "connected"))]))


def test_restricted_to_random_symmetric_stays_apart(topology):
    """No port prediction reaches a random symmetric NAT: the bridges never
    connect (by chance below 1 in 5000), and the relay keeps the traffic."""
    t = topology("restricted-random", {"A": PORT_RESTRICTED, "B": SYMMETRIC_RANDOM_FILTERED})
    lines = t.pair(1, "A")
    detail = "A: %s\nB: %s" % (lines["A"], lines["B"])
    assert "detect udp=6 tcp=6" in lines["B"], detail
    assert connected_type(lines["A"]) is None and connected_type(lines["B"]) is None, detail


@pytest.mark.parametrize("machines, head_start", [(1, 1.0), (4, 3.5), (4, 0.5), (8, 3.5)],
                         ids=["one-machine", "four-machines", "four-machines-within-grace", "eight-machines"])
@pytest.mark.parametrize("udp_only, kind", [(1, 3), (0, 4)], ids=["udp", "tcp"])
def test_stranger_holding_the_listener_does_not_keep_the_pair_relayed(topology, udp_only, kind, machines,
                                                                      head_start):
    """Both hosts on the public network; a third machine there (or four)
    calls the listener's port faster than the connector, from the moment it
    listens; against four, the connector's endpoints never reach the listener
    (so its calls are a stranger's too). The pair still connects, on the
    bridge it asked for, the listener taking only the connector's own first
    chunk: whether the strangers have been calling for longer than their
    grace (3 s) when the connector comes, or not."""
    t = topology("stranger%d-%s-%d" % (machines, "udp" if udp_only else "tcp", head_start * 10),
                 {"A": None, "B": None})

    def stranger(line):
        sources = ["198.51.100.%d" % (50 + n) for n in range(machines)] if machines > 1 else ()
        t.flood("udp" if udp_only else "tcp", line, sources)
        # The stranger holds the listener's candidates first.
        time.sleep(head_start)

    lines = t.pair(udp_only, "A", prove=True, on_listening=stranger,
                   withhold=("connecting",) if machines > 1 else ())
    detail = "A: %s\nB: %s" % (lines["A"], lines["B"])
    assert connected_type(lines["A"]) == kind, detail
    assert connected_type(lines["B"]) == kind, detail
    assert "received from-connector" in lines["A"], detail
    assert "received from-listener" in lines["B"], detail
    print("stranger %s x%d after %.1f s: %s" % ("udp" if udp_only else "tcp", machines, head_start,
                                                [l for l in lines["A"] if l.startswith("connected")]))


@pytest.mark.parametrize("announced", [False, True], ids=["unannounced", "announced"])
@pytest.mark.parametrize("machines", [1, 4, 8], ids=["one-machine", "four-machines", "eight-machines"])
def test_stranger_flood_does_not_keep_out_a_connector_keeping_its_last_call(topology, machines, announced):
    """Both hosts on the public network; from the moment A listens, strangers
    on one, four or eight machines open four TCP connections to its port every
    20 ms and hold, without a word, whatever A keeps. 3.5 s later (their grace
    over) a connector to the letter on B calls five times at once and keeps
    its last call, with B's address announced to A or not. It gets in, set-up
    after set-up (STRANGER_FLOOD_TRIES, 2 by default)."""
    tries = int(os.environ.get("STRANGER_FLOOD_TRIES", "2"))
    t = topology("letter%d%s" % (machines, "-a" if announced else ""), {"A": None, "B": None})
    sources = ["198.51.100.%d" % (50 + n) for n in range(machines)] if machines > 1 else ()
    took, results = letter_after_strangers(t, lambda line: t.flood("tcp", line, sources), announced, tries)
    print("stranger flood x%d%s, a connector keeping the last of 5: %d of %d in, in %s s"
          % (machines, " announced" if announced else "", len(took), tries, took))
    assert len(took) == tries, results


def letter_after_strangers(t, strangers, announced, tries):
    """tries set-ups: once A listens, strangers(line) starts them calling, and
    3.5 s later (their first ones' grace over) a connector to the letter on B
    calls five times at once and keeps its last call. Returns the seconds each
    connector that got in took, and every connector's line."""
    def start(line):
        strangers(line)
        time.sleep(3.5)

    results = [t.listen_for_letter(5, start, announced) for _ in range(tries)]
    return [float(r.split()[1]) for r in results if r.startswith("in ")], results


@pytest.mark.parametrize("announced", [False, True], ids=["unannounced", "announced"])
@pytest.mark.parametrize("rate", [10, 20])
def test_hello_only_strangers_do_not_keep_out_a_connector(topology, rate, announced):
    """Both hosts on the public network; from the moment A listens, strangers
    from 100 addresses open rate TCP connections a second to its port, each
    sending the hello (which proves only that it receives at its address) and
    never the set-up's nonce. 3.5 s later (the first ones' grace over) a
    connector to the letter on B calls five times at once, keeps its last
    call and sends its hello and nonce on it: it is in within 2 s, set-up after
    set-up (HELLO_FLOOD_TRIES, 2 by default)."""
    tries = int(os.environ.get("HELLO_FLOOD_TRIES", "2"))
    t = topology("hello%d%s" % (rate, "-a" if announced else ""), {"A": None, "B": None})
    sources = ["198.51.100.%d" % (100 + n) for n in range(100)]
    took, results = letter_after_strangers(t, lambda line: t.flood("hello", line, sources, rate), announced, tries)
    print("hello-only strangers from 100 addresses at %d/s%s: %d of %d in, in %s s"
          % (rate, " announced" if announced else "", len(took), tries, took))
    assert len(took) == tries, results
    assert max(took) <= 2.0, took


def forged_setups(t, source, rate, count, limit=150):
    """count set-ups of the pair (A listening, reliable UDP, proven), each with
    SYNs forged with source's address, rate a second, from the moment A
    listens; returns the seconds each that went direct took."""
    took = []
    for _ in range(count):
        def forge(line):
            t.forge(source, line, rate)
            time.sleep(1.0)

        start = time.monotonic()
        lines = t.pair(1, "A", limit=limit, prove=True, on_listening=forge)
        for p in t.probes:
            if p.poll() is None:
                p.kill()
                p.wait()
        t.probes.clear()
        if connected_type(lines["A"]) == 3 and "received from-connector" in lines["A"]:
            took.append(round(time.monotonic() - start, 1))
        else:
            print("A: %s\nB: %s" % (lines["A"], lines["B"]))
    return took


def test_forged_flood_of_the_connectors_address_does_not_keep_the_pair_relayed(topology):
    """Both hosts on the public network; from the moment A listens, SYNs
    forged with B's address reach A's reliable-UDP port from random ports,
    about 1,700 a second. B, calling from the endpoints it announced, still
    connects, set-up after set-up."""
    t = topology("forged", {"A": None, "B": None})
    direct = len(forged_setups(t, Topology.PLAIN["B"], 1700, 10))
    print("forged flood: %d of 10 set-ups kept relayed" % (10 - direct))
    assert direct == 10


@pytest.mark.parametrize("rate", [50, 1700])
def test_forged_flood_of_a_symmetric_nats_address_does_not_keep_the_pair_relayed(topology, rate):
    """A on the public network listens; B behind a random symmetric NAT calls
    it from a port it never announced. From the moment A listens, SYNs forged
    with the NAT's public address reach A's reliable-UDP port from random
    ports, rate a second. B still connects, set-up after set-up (the
    seconds include the flood's 1 s head start)."""
    t = topology("forged-symmetric%d" % rate, {"A": None, "B": SYMMETRIC_RANDOM_FILTERED})
    took = forged_setups(t, Topology.SIDES["B"][0], rate, 3, limit=60)
    print("forged flood of a symmetric NAT's address at %d/s: %d of 3 set-ups direct, in %s s"
          % (rate, len(took), took))
    assert len(took) == 3
