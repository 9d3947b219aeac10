"""A real reliable-UDP bridge (rudp_probe) against a scripted peer.

The peer speaks the segments as the format defines them: one UDP datagram,
a 20-byte little-endian header (sequence number, ack value, flags 0x80 ACK /
0x40 RST / 0x20 SYN, version 1, sender's time, echoed time) and at most one
chunk behind it. It is written from that format alone, not from the bridge's
code.

The run enters a network namespace of its own with a veth interface that
carries 10.77.0.1-7 (the bridge skips loopback addresses), so nothing here
meets other tests' traffic. Needs root; skipped without.
"""

import ctypes
import os
import queue
import select
import socket
import struct
import subprocess
import threading
import time

import pytest

PROBE = os.environ.get("RUDP_PROBE", "")
ACK, RST, SYN = 0x80, 0x40, 0x20
HEADER = struct.Struct("<IIHHII")
PEER_A, PEER_B = "10.77.0.2", "10.77.0.3"
# Four more machines of strangers.
STRANGERS = ["10.77.0.%d" % n for n in range(4, 8)]
# A hundred more.
MANY_STRANGERS = ["10.77.0.%d" % n for n in range(100, 200)]
# An address of the network that no machine has: answers to it leave the
# namespace and are lost, as those to a forged address are.
NOBODY = "10.77.0.99"


@pytest.fixture(scope="session", autouse=True)
def private_network():
    if not PROBE:
        pytest.skip("RUDP_PROBE not set")
    if os.geteuid() != 0:
        pytest.skip("needs root for a network namespace")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        pytest.skip("unshare(CLONE_NEWNET) failed")
    for cmd in (
        "ip link set lo up",
        "ip link add d0 type veth peer name d1",
        "ip link set d1 up",
        "ip addr add 10.77.0.1/24 dev d0",
        "ip addr add 10.77.0.2/24 dev d0",
        "ip addr add 10.77.0.3/24 dev d0",
    ) + tuple("ip addr add %s/24 dev d0" % a for a in STRANGERS + MANY_STRANGERS) + (
        "ip link set d0 up",
        # Answers to NOBODY leave through d0 without asking for its address.
        "ip neigh add %s lladdr 02:00:00:00:00:99 dev d0 nud permanent" % NOBODY,
    ):
        subprocess.run(cmd.split(), check=True)
    yield


def segment(seq, ack, flags, payload=b"", version=1, stamp=None):
    if stamp is None:
        stamp = int(time.monotonic() * 1000) & 0xFFFFFFFF
    return HEADER.pack(seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, flags, version, stamp, 0) + payload


class Seg:
    def __init__(self, data, source):
        self.seq, self.ack, self.flags, self.version, self.stamp, self.echo = HEADER.unpack_from(data)
        self.payload = data[HEADER.size:]
        self.source = source

    def __repr__(self):
        return "Seg(seq=%#x ack=%#x flags=%#x len=%d)" % (self.seq, self.ack, self.flags, len(self.payload))


class Peer:
    def __init__(self, address, port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, port))
        self.to = None

    @property
    def port(self):
        return self.sock.getsockname()[1]

    def send(self, seq, ack, flags, payload=b"", **kw):
        self.sock.sendto(segment(seq, ack, flags, payload, **kw), self.to)

    def raw(self, data):
        self.sock.sendto(data, self.to)

    def recv(self, timeout=3.0):
        """The next segment, or None within timeout."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data, source = self.sock.recvfrom(4096)
            except socket.timeout:
                return None
            if self.to is None:
                self.to = source
            return Seg(data, source)

    def close(self):
        self.sock.close()


class Probe:
    def __init__(self):
        self.proc = subprocess.Popen([PROBE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        self.expect("ready")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())

    def cmd(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def expect(self, prefix, timeout=5.0):
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r line; seen %r" % (prefix, self.seen))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            self.seen.append(line)
            if line.startswith(prefix):
                return line.split()

    def none(self, prefix, wait=0.5):
        """No line with prefix arrives within wait seconds."""
        end = time.monotonic() + wait
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                continue
            self.seen.append(line)
            assert not line.startswith(prefix), "unexpected %r; seen %r" % (line, self.seen)

    def close(self):
        try:
            self.cmd("quit")
            self.proc.wait(timeout=5)
        except Exception:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def probe():
    p = Probe()
    yield p
    p.close()


@pytest.fixture
def peers():
    made = []

    def make(address=PEER_A, port=0):
        peer = Peer(address, port)
        made.append(peer)
        return peer

    yield make
    for peer in made:
        peer.close()


def listen(probe):
    probe.cmd("listen")
    port = int(probe.expect("listening")[2])
    probe.expect("listen 00000000")
    return port


def accept(probe, peer, iss=0x12345678):
    """The peer connects to the listening bridge; returns the bridge's ISS."""
    peer.send(iss, 0, SYN, stamp=1000)
    synack = peer.recv()
    assert synack is not None and synack.flags == SYN | ACK and synack.ack == iss, synack
    peer.send(iss, synack.seq, ACK, stamp=1001)
    probe.expect("state 2 00000000 0")
    return synack.seq


def connected(probe, peers):
    """A listening bridge and a peer that connected to it; returns (peer, bridge ISS)."""
    port = listen(probe)
    peer = peers()
    peer.to = ("10.77.0.1", port)
    return peer, accept(probe, peer)


def recv_where(peer, wanted):
    """The next segment for which wanted(segment) holds, or None."""
    seg = peer.recv()
    while seg is not None and not wanted(seg):
        seg = peer.recv()
    return seg


def test_bridge_listens_delivers_in_order_and_acknowledges(probe, peers):
    port = listen(probe)
    peer = peers()
    peer.to = ("10.77.0.1", port)
    # The SYN of the format's example, byte for byte.
    peer.raw(bytes.fromhex("78563412000000002000010" + "0e803000000000000"))
    synack = peer.recv()
    assert synack.flags == SYN | ACK and synack.ack == 0x12345678 and synack.version == 1
    iss = synack.seq
    # The first data segment also completes the handshake.
    peer.send(0x12345679, iss, ACK, b"abc")
    probe.expect("state 2 00000000 0")
    assert probe.expect("recv")[1] == "616263"
    ack = peer.recv()
    assert ack.flags == ACK and ack.ack == 0x12345679 and ack.seq == iss
    # A duplicate is acknowledged again, not delivered twice.
    peer.send(0x12345679, iss, ACK, b"abc")
    again = peer.recv()
    assert again.flags == ACK and again.ack == 0x12345679
    # A segment that skips a sequence number is dropped; the answer still
    # acknowledges only what arrived in order.
    peer.send(0x1234567B, iss, ACK, b"zz")
    probe.none("recv")
    assert peer.recv().ack == 0x12345679
    peer.send(0x1234567A, iss, ACK, b"de")
    assert probe.expect("recv")[1] == "6465"
    assert peer.recv().ack == 0x1234567A
    # The other way: one chunk, acknowledged by its sequence number.
    probe.cmd("send 6869")
    data = peer.recv()
    assert data.payload == b"hi" and data.seq == iss + 1 and data.flags == ACK and data.ack == 0x1234567A
    peer.send(0x1234567A, iss + 1, ACK)
    assert probe.expect("sent") == ["sent", "00000000", "6869"]


def test_bridge_connects(probe, peers):
    peer = peers()
    probe.cmd("connect %s %d" % (PEER_A, peer.port))
    syn = peer.recv()
    assert syn.flags == SYN and len(syn.payload) == 0
    peer.send(5000, syn.ack + 1, SYN | ACK)  # acknowledges something never sent
    rst = peer.recv()
    assert rst.flags == RST and rst.seq == syn.ack + 1
    # The candidate stays: the SYN comes again and this time the answer fits.
    again = peer.recv(timeout=3)
    assert again.flags == SYN and again.seq == syn.seq
    peer.send(5000, syn.seq, SYN | ACK)
    probe.expect("state 2 00000000 0")
    ack = peer.recv()
    assert ack.flags == ACK and ack.seq == syn.seq and ack.ack == 5000
    peer.send(5001, syn.seq, ACK, b"\x01\x02")
    assert probe.expect("recv")[1] == "0102"


def test_connector_survives_icmp_before_the_peer_is_there(probe, peers):
    holder = peers()
    port = holder.port
    holder.close()  # nothing listens there yet: the SYNs draw ICMP port unreachable
    probe.cmd("connect %s %d" % (PEER_A, port))
    probe.none("state 3", wait=2.5)
    peer = peers(PEER_A, port)
    syn = peer.recv(timeout=3)
    assert syn is not None and syn.flags == SYN
    peer.send(77, syn.seq, SYN | ACK)
    probe.expect("state 2 00000000 0")


def test_listener_drops_what_is_no_valid_syn(probe, peers):
    port = listen(probe)
    peer = peers()
    peer.to = ("10.77.0.1", port)
    peer.raw(segment(1, 0, SYN)[:19])           # 19 bytes
    peer.send(1, 0, SYN, version=2)             # another version
    peer.send(1, 0, RST)                        # a RST in LISTEN
    peer.send(1, 0, SYN | ACK)                  # not a first SYN
    peer.send(1, 0, ACK, b"data")
    assert peer.recv(timeout=1.0) is None
    probe.none("state", wait=0.2)
    accept(probe, peer)


def test_two_connectors_on_one_listener(probe, peers):
    port = listen(probe)
    first, second = peers(PEER_A), peers(PEER_B)
    first.to = second.to = ("10.77.0.1", port)
    first.send(100, 0, SYN)
    second.send(200, 0, SYN)
    # Each caller gets its own answer: the first SYN takes nothing.
    first_synack, second_synack = first.recv(), second.recv()
    assert first_synack.flags == SYN | ACK and first_synack.ack == 100, first_synack
    assert second_synack.flags == SYN | ACK and second_synack.ack == 200, second_synack
    # Without a set-up token to prove, the first handshake to complete wins.
    second.send(200, second_synack.seq, ACK)
    probe.expect("state 2 00000000 0")
    while first.recv(timeout=0.3) is not None:  # SYN+ACKs sent before the choice
        pass
    first.send(100, first_synack.seq, ACK, b"xx")
    assert first.recv(timeout=1.0) is None
    probe.none("recv", wait=0.3)


def test_stranger_does_not_take_the_listener(probe, peers):
    """A stranger calls first, completes its handshake and sends what is no
    nonce; the peer, calling later, proves itself with its first chunk."""
    probe.cmd("prove 4e4f4e4345")
    probe.expect("prove")
    port = listen(probe)
    stranger, peer = peers(PEER_B), peers(PEER_A)
    stranger.to = peer.to = ("10.77.0.1", port)
    stranger.send(500, 0, SYN)
    synack = stranger.recv()
    assert synack.flags == SYN | ACK and synack.ack == 500, synack
    stranger.send(500, synack.seq, ACK)
    stranger.send(501, synack.seq, ACK, b"not the nonce")
    probe.none("state 2", wait=0.3)
    peer.send(0x1000, 0, SYN)
    answer = peer.recv()
    assert answer is not None and answer.flags == SYN | ACK and answer.ack == 0x1000, answer
    peer.send(0x1001, answer.seq, ACK, b"NONCE")
    probe.expect("state 2 00000000 0")
    assert probe.expect("recv")[1] == "4e4f4e4345"
    ack = recv_where(peer, lambda seg: seg.ack == 0x1001)
    assert ack is not None and ack.flags == ACK


class Flood:
    """A stranger who knows the listening port: SYNs from new ports, rate a
    second (200: four every 20 ms), taking its addresses in turn (one
    address: one machine), each port kept, while it runs. With acking, each
    caller answers the listener's SYN+ACK with its ACK (so it shows that it
    receives at its address) and never sends data, the set-up's nonce least
    of all."""

    def __init__(self, addresses, to, rate=200, acking=False):
        self.addresses = [addresses] if isinstance(addresses, str) else addresses
        self.to, self.rate, self.acking = to, rate, acking
        self.stop = threading.Event()
        self.sent = self.acked = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        socks = []
        start = time.monotonic()
        while not self.stop.is_set():
            while self.sent < int((time.monotonic() - start) * self.rate) + 1:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind((self.addresses[self.sent % len(self.addresses)], 0))
                s.setblocking(False)
                s.sendto(segment(1000 + self.sent, 0, SYN), self.to)
                self.sent += 1
                socks.append(s)
            while len(socks) > 400:
                socks.pop(0).close()
            ready = select.select(socks, [], [], 0.005)[0] if self.acking else time.sleep(0.005) or []
            for s in ready:
                try:
                    data, source = s.recvfrom(4096)
                except OSError:
                    continue
                if len(data) < HEADER.size:
                    continue
                answer = Seg(data, source)
                if answer.flags == SYN | ACK:
                    s.sendto(segment(answer.ack, answer.seq, ACK), source)
                    self.acked += 1
        for s in socks:
            s.close()

    def close(self):
        self.stop.set()
        self.thread.join()


@pytest.mark.parametrize("announced", [False, True], ids=["not-announced", "announced"])
def test_stranger_holding_the_callers_does_not_keep_the_peer_out(probe, peers, announced):
    """A stranger keeps the listener's callers full, calling faster than the
    peer; the peer's SYN (sent again each second, as a connector does) still
    gets a caller of its own, which its nonce proves."""
    probe.cmd("prove 4e4f4e4345")
    probe.expect("prove")
    port = listen(probe)
    if announced:
        probe.cmd("announce " + PEER_A)
        probe.expect("announce")
    flood = Flood(PEER_B, ("10.77.0.1", port))
    try:
        time.sleep(1.0)
        peer = peers(PEER_A)
        peer.to = ("10.77.0.1", port)
        answer = None
        for _ in range(5):
            peer.send(0x2000, 0, SYN)
            answer = peer.recv(timeout=1.0)
            if answer is not None:
                break
        assert answer is not None and answer.flags == SYN | ACK and answer.ack == 0x2000, answer
        time.sleep(0.1)  # more of the flood between the answer and the nonce
        peer.send(0x2001, answer.seq, ACK, b"NONCE")
        probe.expect("state 2 00000000 0")
        assert probe.expect("recv")[1] == "4e4f4e4345"
        assert flood.sent > 100
    finally:
        flood.close()


def set_ups(count, one):
    """Runs one(probe) on a fresh listening bridge count times; returns how
    many of them made the bridge connected (a set-up gone direct)."""
    direct = 0
    for _ in range(count):
        p = Probe()
        try:
            p.cmd("prove 4e4f4e4345")
            p.expect("prove")
            if one(p):
                direct += 1
        finally:
            p.close()
    return direct


def proves_itself(probe, peer, seq, answer):
    """The peer's nonce on the caller its answer opened, after a round trip;
    True when the bridge takes it."""
    time.sleep(0.1)
    peer.send(seq + 1, answer.seq, ACK, b"NONCE")
    try:
        probe.expect("state 2 00000000 0", timeout=3.0)
    except AssertionError:
        return False
    return probe.expect("recv")[1] == "4e4f4e4345"


def call_until_answered(peer, seq, limit, every=1.0):
    """A connector's SYN, sent again each second (as a connector does; every
    seconds) until answered or limit seconds passed; the answer or None."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        peer.send(seq, 0, SYN)
        answer = peer.recv(timeout=min(every, max(0.01, end - time.monotonic())))
        if answer is not None and answer.flags == SYN | ACK and answer.ack == seq:
            return answer
    return None


@pytest.mark.parametrize("announced", [False, True], ids=["not-announced", "announced"])
@pytest.mark.parametrize("calls", [4, 5, 6, 8])
def test_calls_from_one_address_keep_the_first(peers, calls, announced):
    """A connector reaches one listening socket through several of the
    listener's endpoints from one address (a listener with several addresses,
    a NAT's mapped and local endpoints), its endpoints announced or not yet,
    and keeps the first answer it gets: every set-up goes direct."""

    def one(p):
        port = listen(p)
        if announced:
            p.cmd("announce " + PEER_A)
            p.expect("announce")
        sockets = [peers(PEER_A) for _ in range(calls)]
        for n, sock in enumerate(sockets):
            sock.to = ("10.77.0.1", port)
            sock.send(0x3000 + 0x100 * n, 0, SYN)
        first = sockets[0].recv()
        if first is None or first.flags != SYN | ACK or first.ack != 0x3000:
            return False
        return proves_itself(p, sockets[0], 0x3000, first)

    direct = set_ups(3, one)
    print("%d calls from one address, %s: %d of 3 direct" % (calls, "announced" if announced else "not announced",
                                                           direct))
    assert direct == 3


class ForgedFlood:
    """SYNs carrying the peer's own address (from ever new ports, as forged
    ones would), about 1,700 a second, while it runs."""

    def __init__(self, address, to, rate=1700):
        self.address, self.to, self.rate = address, to, rate
        self.stop = threading.Event()
        self.sent = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        start = time.monotonic()
        while not self.stop.is_set():
            due = int((time.monotonic() - start) * self.rate)
            while self.sent < due:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind((self.address, 0))
                s.sendto(segment(0x5000 + self.sent, 0, SYN), self.to)
                s.close()
                self.sent += 1
            time.sleep(0.005)

    def close(self):
        self.stop.set()
        self.thread.join()


def test_flood_forging_the_peers_address_does_not_keep_it_relayed(peers):
    """SYNs forged with the address the peer announced keep coming while the
    peer calls from the endpoint it announced: ten set-ups, all direct."""

    def one(p):
        port = listen(p)
        peer = peers(PEER_A)
        peer.to = ("10.77.0.1", port)
        p.cmd("announce %s %d" % (PEER_A, peer.port))
        p.expect("announce")
        flood = ForgedFlood(PEER_A, ("10.77.0.1", port))
        try:
            time.sleep(0.5)
            answer = call_until_answered(peer, 0x2000, 8)
            ok = answer is not None and proves_itself(p, peer, 0x2000, answer)
            assert flood.sent > 500
            return ok
        finally:
            flood.close()

    direct = set_ups(10, one)
    print("forged flood: %d of 10 set-ups kept relayed" % (10 - direct))
    assert direct == 10


def test_strangers_on_four_machines_do_not_keep_the_peer_out(peers):
    """Four machines each call the listening port from a new port every
    20 ms; the peer, whose endpoints have not arrived, calls again each second
    and gets in once the strangers' first calls had their grace."""

    def one(p):
        port = listen(p)
        strangers = Flood(STRANGERS, ("10.77.0.1", port))
        try:
            time.sleep(0.5)
            peer = peers(PEER_A)
            peer.to = ("10.77.0.1", port)
            answer = call_until_answered(peer, 0x2000, 8)
            return answer is not None and proves_itself(p, peer, 0x2000, answer)
        finally:
            strangers.close()

    direct = set_ups(3, one)
    print("strangers on four machines: %d of 3 set-ups kept relayed" % (3 - direct))
    assert direct == 3


@pytest.mark.parametrize("announced", [False, True], ids=["not-announced", "announced"])
@pytest.mark.parametrize("rate", [10, 20])
def test_acking_strangers_from_many_addresses_do_not_keep_the_peer_out(peers, rate, announced):
    """Strangers on 100 machines call the listening port, rate new callers a
    second, each completing its handshake with its ACK and never showing the
    set-up token. 3.5 s on (the first ones' grace over) the peer calls as a
    connector does, its SYN again each second until answered, its nonce a
    round trip after the answer: it is in within 2 s of its first SYN, set-up
    after set-up."""
    took = []

    def one(p):
        port = listen(p)
        if announced:
            p.cmd("announce " + PEER_A)
            p.expect("announce")
        flood = Flood(MANY_STRANGERS, ("10.77.0.1", port), rate, acking=True)
        try:
            time.sleep(3.5)
            peer = peers(PEER_A)
            peer.to = ("10.77.0.1", port)
            first = time.monotonic()
            answer = call_until_answered(peer, 0x2000, 8)
            ok = answer is not None and proves_itself(p, peer, 0x2000, answer)
            if ok:
                took.append(round(time.monotonic() - first, 3))
            assert flood.acked > 30, flood.acked
            return ok
        finally:
            flood.close()

    direct = set_ups(3, one)
    print("acking strangers from 100 machines at %d/s%s: %d of 3 set-ups direct, in %s s"
          % (rate, ", peer announced" if announced else "", direct, took))
    assert direct == 3
    assert max(took) <= 2.0, took


def test_peer_reset_fails_queue_and_is_answered(probe, peers):
    peer, iss = connected(probe, peers)
    for chunk in ("01", "02"):
        probe.cmd("send " + chunk)
        probe.expect("send 00000000")
    data = recv_where(peer, lambda seg: seg.payload)
    assert data.payload == b"\x01"
    peer.send(0x12345679, iss, RST | ACK)
    assert probe.expect("state") == ["state", "4", "8200000e", "0"]
    failed = [probe.expect("sent"), probe.expect("sent")]
    assert failed == [["sent", "8200000e", "01"], ["sent", "8200000e", "02"]]
    # Nothing more is taken once the reset was reported.
    probe.cmd("send 03")
    assert probe.expect("send") == ["send", "8000ffff"]
    # Its segment in flight went with the queue: the bridge answers with its
    # own reset at once (the next sequence number, acknowledging ours),
    # without waiting for an acknowledgement a resetting peer never sends.
    answer = recv_where(peer, lambda seg: seg.flags & RST)
    assert answer is not None and answer.seq == data.seq + 1 and answer.ack == 0x12345679
    # Its acknowledgement ends the exchange: nothing more comes.
    peer.send(0x1234567A, answer.seq, ACK)
    assert peer.recv(timeout=1.5) is None


def test_ack_beyond_last_sent_changes_nothing(probe, peers):
    peer, iss = connected(probe, peers)
    probe.cmd("send 0a0b")
    data = recv_where(peer, lambda seg: seg.payload)
    peer.send(0x12345678, data.seq + 5, ACK)
    probe.none("sent", wait=0.2)
    peer.send(0x12345678, data.seq, ACK)
    assert probe.expect("sent")[1] == "00000000"
    assert iss + 1 == data.seq


def test_detach_hands_out_the_connected_socket(probe, peers):
    peer, _ = connected(probe, peers)
    probe.cmd("detach")
    words = probe.expect("detached")
    assert int(words[1]) >= 0 and words[2] == "2"
    probe.cmd("send 01")
    assert probe.expect("send") == ["send", "8000ffff"]
    peer.raw(b"xyz")
    probe.cmd("rawrecv")
    assert probe.expect("raw") == ["raw", "78797a"]


# Reliable-UDP SYNs forged with argv[1]'s address from random ports to
# argv[2]:argv[3], argv[4] a second for argv[5] seconds: raw IPv4 datagrams
# (UDP checksum 0, as IPv4 allows), built beforehand so that the sender keeps
# up. Prints how many it sent.
SPOOFER = r"""
import random, socket, struct, sys, time
source, to = socket.inet_aton(sys.argv[1]), (sys.argv[2], int(sys.argv[3]))
rate, seconds = int(sys.argv[4]), float(sys.argv[5])
packets = []
for n in range(4096):
    syn = struct.pack("<IIHHII", 0x7000 + n, 0, 0x20, 1, n, 0)
    udp = struct.pack("!HHHH", random.randint(1024, 65535), to[1], 8 + len(syn), 0) + syn
    packets.append(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), n, 0, 64, 17, 0, source,
                               socket.inet_aton(to[0])) + udp)
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
print("ready", flush=True)
start, n = time.monotonic(), 0
while True:
    elapsed = time.monotonic() - start
    if elapsed >= seconds:
        break
    due = int(elapsed * rate)
    while n < due:
        try:
            raw.sendto(packets[n & 4095], to)
        except OSError:
            pass
        n += 1
    time.sleep(0.001)
print(n, flush=True)
"""


class AnswerCounter:
    """Counts the datagrams the listening port sends (its SYN+ACKs) with an
    nftables counter in the test's namespace."""

    def __init__(self, port):
        self.table = "rudpcount%d" % os.getpid()
        subprocess.run(["nft", "-f", "-"], check=True, text=True, input="""
table inet %s {
  chain out {
    type filter hook output priority 0; policy accept;
    udp sport %d counter
  }
}
""" % (self.table, port))

    def packets(self):
        out = subprocess.run(["nft", "list", "table", "inet", self.table], check=True, capture_output=True,
                             text=True).stdout
        words = out.split()
        return int(words[words.index("packets") + 1])

    def close(self):
        subprocess.run(["nft", "delete", "table", "inet", self.table], check=False)


# A sanitized probe reads a flood several times slower: under ThreadSanitizer
# on a loaded machine, 8,500 to 17,000 of 50,000 datagrams a second. So its
# flood starts from a rate it reads whole, as 10,000 is for the release build;
# and each try of the honest caller's is lost three times in four, so eight
# tries are too few: it gets forty.
SANITIZED = bool(os.environ.get("RUDP_PROBE_SANITIZED"))
FLOOD_RATES = (2000, 50000) if SANITIZED else (10000, 50000)
HONEST_CALLER_LIMIT = 10.0 if SANITIZED else 2.0


def flooded_listener(rate, settle=0.5, window=3.0, limit=HONEST_CALLER_LIMIT):
    """A listening bridge under SYNs forged with the address of no machine,
    rate a second. Returns the answers a second it sent over window seconds
    after settle, what the flood actually sent a second, and the seconds an
    honest caller then took, the flood going on, from its first SYN to being
    taken; None when not taken within limit seconds. The caller sends its SYN,
    then its nonce, again every 250 ms until answered or taken: each is lost
    with the share of the flood that the listener does not read, so limit
    holds eight tries, not two. It comes after the count: once taken, the
    socket is its."""
    seconds = settle + window + limit + 0.5
    p = Probe()
    counter = None
    spoofer = None
    try:
        p.cmd("prove 4e4f4e4345")
        p.expect("prove")
        port = listen(p)
        counter = AnswerCounter(port)
        spoofer = subprocess.Popen(["/usr/bin/python3", "-c", SPOOFER, NOBODY, "10.77.0.1", str(port),
                                    str(rate), str(seconds)], stdout=subprocess.PIPE, text=True)
        assert spoofer.stdout.readline().strip() == "ready"
        time.sleep(settle)
        before, at = counter.packets(), time.monotonic()
        time.sleep(window)
        after, until = counter.packets(), time.monotonic()
        honest = Peer(PEER_A)
        honest.to = ("10.77.0.1", port)
        took = None
        first = time.monotonic()
        end = first + limit
        answer = call_until_answered(honest, 0x2000, limit, every=0.25)
        while answer is not None and time.monotonic() < end:
            honest.send(0x2001, answer.seq, ACK, b"NONCE")
            try:
                p.expect("state 2 00000000 0", timeout=0.25)
            except AssertionError:
                continue
            took = time.monotonic() - first
            break
        honest.close()
        if took is None:
            print("honest caller %s" % ("answered, its nonce not taken" if answer else "not answered"))
        sent = int(spoofer.stdout.readline() or 0)
        spoofer.wait()
        return (after - before) / (until - at), sent / seconds, took
    finally:
        if spoofer and spoofer.poll() is None:
            spoofer.kill()
            spoofer.wait()
        if counter:
            counter.close()
        p.close()


def test_listener_keeps_answering_a_spoofed_syn_flood():
    """SYNs forged with an address of no machine from random ports, 10,000
    and 50,000 a second: the listener answers at least nine tenths as many a
    second at 50,000 as at 10,000 (a flood past what it reads must not cost
    it its reading), and an honest caller gets in within 2 s at both (a
    sanitized probe: FLOOD_RATES and HONEST_CALLER_LIMIT)."""
    low, high = FLOOD_RATES
    answered, took = {}, {}
    for rate in FLOOD_RATES:
        answered[rate], offered, took[rate] = flooded_listener(rate)
        print("spoofed flood at %d/s (sent %.0f/s): %.0f answers/s, honest caller in %s s"
              % (rate, offered, answered[rate], "%.3f" % took[rate] if took[rate] is not None else "never"))
    assert answered[high] >= 0.9 * answered[low], answered
    for rate, seconds in took.items():
        assert seconds is not None and seconds <= HONEST_CALLER_LIMIT, \
            "honest caller not in within %g s at %d/s" % (HONEST_CALLER_LIMIT, rate)
