"""NAT detection and the port mappers through real NATs.

Each case builds its own network namespaces, named with this process's id:
  pub   the echo-server stand-in on 198.51.100.1 and .2 (a /24 on a bridge)
  rtr   a router: WAN 198.51.100.10 on pub's bridge, LAN 192.0.2.1/24,
        forwarding on, its NAT and filter rules from nftables, no default route
  host  192.0.2.2 with a default route via the router, where nat_probe runs
        (or, for the case without a router, 198.51.100.30 on pub's bridge).
Every veth end lives in one of them: the root namespace gets no address and
no route of this topology. The namespaces are removed on every exit, and
leftovers of runs that were killed are swept first.
"""

import os
import re
import signal
import socket
import struct
import subprocess
import tempfile

import pytest

PROBE = os.environ.get("NAT_PROBE", "")
STANDIN = os.environ.get("ECHO_STANDIN", "")
PREFIX = "cvnat"

MASQUERADE_ONLY = """
table ip nat {
  chain postrouting {
    type nat hook postrouting priority 100;
    oifname "wan" masquerade
  }
}
"""
INPUT_FILTER = """
table ip filter {
  chain input {
    type filter hook input priority 0; policy drop;
    ct state established,related accept
  }
%s}
"""
PORT_RESTRICTED = MASQUERADE_ONLY + INPUT_FILTER % ""
FULL_CONE_LIKE = PORT_RESTRICTED + """
table ip nat {
  chain prerouting {
    type nat hook prerouting priority -100;
    iifname "wan" meta l4proto { tcp, udp } dnat ip to 192.0.2.2
  }
}
"""
SYMMETRIC_RANDOM = """
table ip nat {
  chain postrouting {
    type nat hook postrouting priority 100;
    oifname "wan" masquerade fully-random
  }
}
"""
SEQUENTIAL_MAP = ", ".join("%d : %d" % (i, 40000 + i) for i in range(1000))
SYMMETRIC_SEQUENTIAL = """
table ip nat {
  chain postrouting {
    type nat hook postrouting priority 100;
    oifname "wan" meta l4proto udp snat ip to 198.51.100.10 : numgen inc mod 1000 map { %s }
    oifname "wan" masquerade
  }
}
""" % SEQUENTIAL_MAP
FIREWALL = MASQUERADE_ONLY + INPUT_FILTER % """  chain forward {
    type filter hook forward priority 0;
    udp dport 7001 drop
  }
"""

WAN = "198.51.100.10"


def net_id(address):
    """The Net ID: the address's four bytes read as a little-endian signed integer."""
    return str(struct.unpack("<i", socket.inet_aton(address))[0])


def run(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, **kw)


def sweep_leftovers():
    """Removes namespaces of earlier runs of this harness whose process is gone."""
    listing = run("ip", "netns", "list", check=False).stdout
    for line in listing.splitlines():
        name = line.split()[0] if line.split() else ""
        m = re.match(PREFIX + r"(\d+)-", name)
        if m and not os.path.exists("/proc/" + m.group(1)):
            run("ip", "netns", "del", name, check=False)


class Namespaces:
    """Network namespaces named TAG-ROLE (the tag holds this process's id, for
    the sweep), removed again in reverse order."""

    def __init__(self, tag):
        self.tag = tag
        self.names = []

    def ns(self, role):
        return "%s-%s" % (self.tag, role)

    def add(self, role):
        run("ip", "netns", "add", self.ns(role))
        self.names.append(self.ns(role))
        run("ip", "-n", self.ns(role), "link", "set", "lo", "up")

    def ip(self, role, *args):
        run("ip", "-n", self.ns(role), *args)

    def remove_namespaces(self):
        for name in reversed(self.names):
            run("ip", "netns", "del", name, check=False)
        self.names = []


class Topology(Namespaces):
    def __init__(self, case, routed, ruleset):
        super().__init__("%s%d-%s" % (PREFIX, os.getpid(), case))
        self.routed = routed
        self.ruleset = ruleset
        self.standin = None

    def build(self):
        self.add("pub")
        self.ip("pub", "link", "add", "br0", "type", "bridge")
        self.ip("pub", "link", "set", "br0", "up")
        self.ip("pub", "addr", "add", "198.51.100.1/24", "dev", "br0")
        self.ip("pub", "addr", "add", "198.51.100.2/24", "dev", "br0")
        self.add("host")
        if not self.routed:
            self.ip("host", "link", "add", "eth0", "type", "veth", "peer", "name", "h0", "netns", self.ns("pub"))
            self.ip("pub", "link", "set", "h0", "master", "br0", "up")
            self.ip("host", "addr", "add", "198.51.100.30/24", "dev", "eth0")
            self.ip("host", "link", "set", "eth0", "up")
            return
        self.add("rtr")
        self.ip("rtr", "link", "add", "wan", "type", "veth", "peer", "name", "r0", "netns", self.ns("pub"))
        self.ip("pub", "link", "set", "r0", "master", "br0", "up")
        self.ip("rtr", "addr", "add", WAN + "/24", "dev", "wan")
        self.ip("rtr", "link", "set", "wan", "up")
        self.ip("rtr", "link", "add", "lan", "type", "veth", "peer", "name", "eth0", "netns", self.ns("host"))
        self.ip("rtr", "addr", "add", "192.0.2.1/24", "dev", "lan")
        self.ip("rtr", "link", "set", "lan", "up")
        self.ip("host", "addr", "add", "192.0.2.2/24", "dev", "eth0")
        self.ip("host", "link", "set", "eth0", "up")
        self.ip("host", "route", "add", "default", "via", "192.0.2.1")
        run("ip", "netns", "exec", self.ns("rtr"), "sysctl", "-qw", "net.ipv4.ip_forward=1")
        if self.ruleset:
            run("ip", "netns", "exec", self.ns("rtr"), "nft", "-f", "-", input=self.ruleset)

    def start_standin(self, *faults):
        args = ["ip", "netns", "exec", self.ns("pub"), "/usr/bin/python3", STANDIN,
                "--primary", "198.51.100.1:7001", "--test", "198.51.100.2:7001"]
        for f in faults:
            args += ["--fault", f]
        self.standin = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        line = self.standin.stdout.readline()
        assert line.startswith("ready"), line

    def standin_log(self):
        self.standin.terminate()
        out, _ = self.standin.communicate(timeout=10)
        self.standin = None
        return out.splitlines()

    def probe(self, fast=True):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "Feature.ini"), "w") as f:
                f.write("[Default]\nEchoServer=198.51.100.1\n")
            args = ["ip", "netns", "exec", self.ns("host"), PROBE, folder] + (["--fast"] if fast else [])
            out = run(*args, timeout=240).stdout
        result = {}
        for line in out.splitlines():
            words = line.split()
            if words:
                result[words[0]] = dict(w.split("=", 1) for w in words[1:] if "=" in w)
        return result

    def close(self):
        if self.standin:
            self.standin.kill()
            self.standin.wait()
        self.remove_namespaces()


def nat_topologies(missing, create, prepare):
    """Yields a maker of topologies (create, then prepare, both given the maker's
    arguments) and removes every one it made, also when the run is ended with SIGTERM. Skips without root, without
    nftables, or when missing names what the harness was not given."""
    if os.geteuid() != 0:
        pytest.skip("needs root for network namespaces")
    if missing:
        pytest.skip(missing)
    if run("which", "nft", check=False).returncode != 0:
        pytest.skip("nftables is not installed (scripts/install-deps)")
    sweep_leftovers()
    made = []
    previous = signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))

    def make(*args, **kwargs):
        t = create(*args, **kwargs)
        made.append(t)
        prepare(t, *args, **kwargs)
        return t

    try:
        yield make
    finally:
        for t in made:
            t.close()
        signal.signal(signal.SIGTERM, previous)


@pytest.fixture
def topology():
    missing = "" if PROBE and STANDIN else "NAT_PROBE and ECHO_STANDIN not set"
    def create(case, routed=True, ruleset=None):
        return Topology(case, routed, ruleset)

    yield from nat_topologies(missing, create, lambda t, *_, **__: t.build())


def endpoint(text):
    address, _, port = text.rpartition(":")
    return address, int(port)


def test_no_nat_is_direct_after_one_exchange(topology):
    t = topology("none", routed=False)
    t.start_standin()
    found = t.probe()
    log = t.standin_log()
    assert found["detect"] == {"state": "2", "udp": "1", "tcp": "1", "seq": "0", "netid": net_id("198.51.100.30")}
    assert [l for l in log if l.startswith("req udp test")] == [], "the test server is never asked"
    for mapper in ("udpmap", "tcpmap"):
        assert found[mapper]["result"] == "2"
        assert endpoint(found[mapper]["external"]) == ("198.51.100.30", int(found[mapper]["internal"]))


@pytest.mark.parametrize("case, ruleset", [("portrestricted", PORT_RESTRICTED), ("fullcone", FULL_CONE_LIKE)])
def test_port_keeping_nat_is_port_restricted(topology, case, ruleset):
    t = topology(case, ruleset=ruleset)
    t.start_standin()
    found = t.probe()
    t.standin_log()
    assert found["detect"]["state"] == "2"
    assert (found["detect"]["udp"], found["detect"]["tcp"]) == ("5", "5")
    assert found["detect"]["netid"] == net_id(WAN)
    for mapper in ("udpmap", "tcpmap"):
        assert found[mapper]["result"] == "1"
        assert endpoint(found[mapper]["external"]) == (WAN, int(found[mapper]["internal"]))


def test_fully_random_nat_is_symmetric(topology):
    t = topology("symrandom", ruleset=SYMMETRIC_RANDOM)
    t.start_standin()
    found = t.probe()
    t.standin_log()
    assert found["detect"]["state"] == "2"
    assert (found["detect"]["udp"], found["detect"]["tcp"]) == ("6", "6")
    assert found["detect"]["netid"] == net_id(WAN)
    for mapper in ("udpmap", "tcpmap"):
        assert found[mapper]["result"] == "1"
        assert endpoint(found[mapper]["external"])[0] == WAN


def test_sequential_nat_is_symmetric_with_the_sequential_flag(topology):
    t = topology("symseq", ruleset=SYMMETRIC_SEQUENTIAL)
    t.start_standin()
    found = t.probe()
    t.standin_log()
    assert found["detect"] == {"state": "2", "udp": "6", "tcp": "6", "seq": "1", "netid": net_id(WAN)}
    assert found["udpmap"]["result"] == "1"
    address, port = endpoint(found["udpmap"]["external"])
    assert address == WAN and 40000 <= port < 41000
    # TCP leaves through plain masquerade, which keeps the port.
    assert found["tcpmap"]["result"] == "1"
    assert endpoint(found["tcpmap"]["external"]) == (WAN, int(found["tcpmap"]["internal"]))


@pytest.mark.parametrize("case, ruleset, fault, nat_type", [
    ("firewall", FIREWALL, None, "7"),
    ("unknown", PORT_RESTRICTED, "test=silent", "3"),
])
def test_unanswered_detection_fails(topology, case, ruleset, fault, nat_type):
    t = topology(case, ruleset=ruleset)
    t.start_standin(*([fault] if fault else []))
    found = t.probe()
    t.standin_log()
    assert found["detect"]["state"] == "3"
    assert (found["detect"]["udp"], found["detect"]["tcp"]) == (nat_type, nat_type)
    # Types 3 and 7 cannot be mapped: both mappers refuse at once.
    assert found["udpmap"] == {"hr": "0x80000008"}
    assert found["tcpmap"] == {"hr": "0x80000008"}
