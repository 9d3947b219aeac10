"""cvservice while its allocations fail at random: the failing_malloc
injector (tests/tools) makes a share of every allocation of the process
fail, seeded, from 4 s after the start and for 12 s (or every allocation,
for a spell of 50 or 200 ms while relayed frames stream in), while the
service relays pings whose payloads are compared, reads an access list
every second, answers consoles that sign in and leave, and sees its server
link dropped every 8 s. Whatever fails, each run either goes on or ends by itself
with status 3 and its fatal line: never by a signal (std::terminate's
SIGABRT), never by hanging past the bound README gives a stop after memory
ran out. A service that goes on keeps its promises once memory is back: it
relays pings again and signs a console in, and stops in order on SIGTERM.
No payload comes back changed, and Client.xml stays a whole document."""

from __future__ import annotations

import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time
import uuid
import xml.etree.ElementTree as ET

import pytest

import cvproto as cv
from conftest import INSTALL, client_xml
from frames import checksum
from test_acl_lists import cvtap_mac
from uirpc_client import UiRpcClient
from waiting import wait_until

FAILING_MALLOC = os.environ.get("CV_FAILING_MALLOC", "")
HOST = "10.0.0.1"
PEER = "10.0.0.2"
PEER_MAC = bytes.fromhex("020000000002")
# README: a stop after memory ran out ends within 10 s. The test waits
# longer, so that only a stop that would never end fails it.
STOP_BOUND = 10
WAIT_FOR_END = 4 * STOP_BOUND


def echo_request(dst_mac: bytes, ident: int, seq: int, payload: bytes) -> bytes:
    """A whole ICMP echo request from the peer to this computer, sums right,
    so that its kernel answers it through cvtap."""
    icmp = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + payload
    icmp = icmp[:2] + struct.pack("!H", checksum(icmp)) + icmp[4:]
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), seq, 0, 64, 1, 0,
                         socket.inet_aton(PEER), socket.inet_aton(HOST))
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return dst_mac + PEER_MAC + b"\x08\x00" + header + icmp


def echo_reply_payload(frame: bytes):
    """(ident, seq, payload) of an ICMP echo reply frame to the peer, or None."""
    if len(frame) < 14 + 20 + 8 or frame[12:14] != b"\x08\x00":
        return None
    ip = frame[14:]
    ihl = (ip[0] & 0x0F) * 4
    total = struct.unpack("!H", ip[2:4])[0]
    if ip[9] != 1 or socket.inet_ntoa(ip[16:20]) != PEER:
        return None
    icmp = ip[ihl:total]
    if len(icmp) < 8 or icmp[0] != 0:
        return None
    ident, seq = struct.unpack("!HH", icmp[4:8])
    return ident, seq, icmp[8:]


def ports_document(user: int) -> str:
    ports = "".join(f'<Port number="{20001 + user + i}" protocol="TCP" flag="0"/>' for i in range(64))
    return ('<ACLEntry><Entry type="firewall" status="on"><ExceptionList>'
            f'<Service name="s" type="custom">{ports}</Service></ExceptionList></Entry></ACLEntry>')


class Load:
    """The work the service is given while its memory fails: pings through
    the relay (each payload its own, kept to compare), an access list every
    second, a console every second and a dropped server link every 8 s."""

    def __init__(self, standin, domain: str) -> None:
        self.standin = standin
        self.domain = domain
        self.sent = {}            # seq -> payload
        self.stop = threading.Event()
        self.counts = {"pings": 0, "lists": 0, "consoles": 0, "signed_in": 0, "drops": 0}
        self.threads = [threading.Thread(target=f, daemon=True)
                        for f in (self._pings, self._lists, self._consoles, self._drops)]

    def start(self) -> "Load":
        for t in self.threads:
            t.start()
        return self

    def end(self) -> None:
        self.stop.set()
        for t in self.threads:
            t.join(30)

    def _pings(self) -> None:
        seq = 0
        while not self.stop.wait(0.05):
            mac = cvtap_mac()
            if not mac:
                continue
            # cvtap is made anew at each connect: the peer's address is given
            # to it, as an ARP answer would.
            subprocess.run(["ip", "neigh", "replace", PEER, "lladdr", PEER_MAC.hex(":"), "dev", "cvtap",
                            "nud", "permanent"], capture_output=True)
            seq = (seq + 1) & 0xFFFF
            payload = os.urandom(8) + struct.pack("!H", seq) * 20
            self.sent[seq] = payload
            frame = echo_request(mac, 0x4D45, seq, payload)
            try:
                self.standin.send_routed_notification(PEER, HOST, cv.ROUTED_TUNNEL_PACKET,
                                                      cv.PeerData(kind=0, data=frame).packet().to_bytes())
                self.counts["pings"] += 1
            except Exception:
                pass    # no link at this moment

    def _lists(self) -> None:
        user = 0
        while not self.stop.wait(1):
            acl = cv.SetComputerACL(acl=[cv.AclEntry(user_id=uuid.UUID(int=0x5000 + user + n),
                                                     acl=ports_document(n)) for n in range(64)])
            user += 64
            try:
                self.standin.send_packet(acl.packet())
                self.counts["lists"] += 1
            except Exception:
                pass

    def _consoles(self) -> None:
        while not self.stop.wait(1):
            try:
                with UiRpcClient().connect(timeout=2) as ui:
                    self.counts["consoles"] += 1
                    ui.sign_in("alice", "pw", self.domain)
                    ui.wait_status(lambda s: s.signed_in, timeout=2)
                    self.counts["signed_in"] += 1
            except Exception:
                pass    # no service, no answer: the next console tries again

    def _drops(self) -> None:
        while not self.stop.wait(8):
            try:
                self.standin.drop()
                self.counts["drops"] += 1
            except Exception:
                pass

    def replies(self, since: int = 0):
        """(matching, changed) payloads among the echo replies the relay
        brought the server, from the stand-in's event `since` on."""
        good = bad = 0
        for event in self.standin.packets(pt=cv.PT_COMPUTER, mt=cv.MT_ROUTED_NOTIFICATION, since=since):
            message = event.message
            if not isinstance(message, cv.RoutedNotification) or message.destination != PEER:
                continue
            try:
                inner = cv.decode(cv.NetData.parse(message.data))
            except (cv.ProtocolError, ValueError):
                continue
            if not isinstance(inner, cv.PeerData):
                continue
            data = inner.data
            if inner.kind == 2:
                data = cv.lzo1x_decompress(data, 1514) or b""
            elif inner.kind != 0:
                continue
            reply = echo_reply_payload(data)
            if not reply or reply[0] != 0x4D45:
                continue
            if self.sent.get(reply[1]) == reply[2]:
                good += 1
            else:
                bad += 1
        return good, bad


def client_xml_is_whole() -> bool:
    path = os.path.join(INSTALL, "Client.xml")
    if not os.path.exists(path):
        return True
    try:
        ET.parse(path)
        return True
    except ET.ParseError:
        return False


# (seed, share of allocations that fail, for how long in ms): from a rare
# failure, which the service mostly goes on through, to one in 33, which
# mostly ends it; then spells in which no allocation at all succeeds while
# relayed frames stream in (each of them ended the service with SIGABRT
# before, every time).
RUNS = [(11, 1e-4, 12000), (12, 1e-3, 12000), (13, 3e-3, 12000), (28, 3e-3, 12000), (24, 1e-2, 12000),
        (15, 1e-2, 12000), (21, 3e-2, 12000), (16, 3e-2, 12000), (1, 1, 50), (2, 1, 50), (3, 1, 200), (4, 1, 200)]

FAILURES_FROM_MS = 4000
# Memory is back: what a service that goes on must do again within this.
RECOVERY = 40


def signs_in(domain: str) -> bool:
    try:
        with UiRpcClient().connect(timeout=5) as ui:
            ui.sign_in("alice", "pw", domain)
            return ui.wait_status(lambda s: s.signed_in, timeout=20).result == 0
    except (OSError, TimeoutError):
        return False


def stream(standin, stop: threading.Event) -> None:
    """Relayed frames for this computer, about 4,000 a second, so that the
    server link's thread is at work whenever the memory fails."""
    frame = cv.PeerData(kind=0, data=bytes(114)).packet().to_bytes()
    while not stop.wait(0.005):
        try:
            for _ in range(20):
                standin.send_routed_notification(PEER, HOST, cv.ROUTED_TUNNEL_PACKET, frame)
        except Exception:
            pass    # no link at this moment


@pytest.mark.parametrize("seed,rate,lasting", RUNS)
def test_the_service_goes_on_or_ends_with_status_3(service_factory, standin, seed, rate, lasting):
    if not FAILING_MALLOC:
        pytest.skip("CV_FAILING_MALLOC is not set to the built injector")
    domain = f"localhost:{standin.port}"
    # Spells start at their own moment, each a little later.
    start_ms = FAILURES_FROM_MS + (37 * seed if rate >= 1 else 0)
    svc = service_factory(client=client_xml(Domain=domain), feature={"LZO": "1"},
                          env={"LD_PRELOAD": FAILING_MALLOC, "CV_FAIL_SEED": str(seed), "CV_FAIL_RATE": str(rate),
                               "CV_FAIL_AFTER_MS": str(start_ms), "CV_FAIL_FOR_MS": str(lasting)})
    started = time.monotonic()
    wait_until(cvtap_mac, FAILURES_FROM_MS / 1000, "cvtap up before the failures start")
    load = Load(standin, domain).start()
    streaming = threading.Event()
    streamer = threading.Thread(target=stream, args=(standin, streaming), daemon=True)
    if rate >= 1:
        streamer.start()
    relayed_again = signed_in_again = False
    try:
        memory_back = started + (start_ms + lasting) / 1000 + 1
        while time.monotonic() < memory_back and svc.proc.poll() is None:
            time.sleep(0.2)
        streaming.set()
        since = standin.next_index
        deadline = time.monotonic() + RECOVERY
        while time.monotonic() < deadline and svc.proc.poll() is None and not relayed_again:
            time.sleep(0.5)
            relayed_again = load.replies(since)[0] >= 3
    finally:
        streaming.set()
        load.end()
        if streamer.is_alive():
            streamer.join(10)
    status = svc.proc.poll()
    how = "by itself"
    if status is None:
        signed_in_again = signs_in(domain)
        how = "on SIGTERM"
        svc.proc.send_signal(signal.SIGTERM)
        try:
            status = svc.wait(WAIT_FOR_END)
        except subprocess.TimeoutExpired:
            svc.proc.send_signal(signal.SIGABRT)    # a core's stacks for whoever looks
            pytest.fail(f"no end {WAIT_FOR_END} s after SIGTERM; trace ends:\n" + svc.trace()[-3000:])
    good, bad = load.replies()
    trace = svc.trace()
    print(f"seed {seed}, rate {rate}: ended {how} with status {status} after "
          f"{time.monotonic() - started:.1f} s; {load.counts}; replies {good} right, {bad} changed; "
          f"once memory was back: relayed {relayed_again}, signed in {signed_in_again}")
    fatal = re.findall(r"F\|[^\n]*", trace)
    print("\n".join(fatal[:5]))
    print(f"stderr: {svc.stderr().strip()[-300:]!r}")
    assert status >= 0, f"ended by signal {-status}; stderr: {svc.stderr()[-2000:]}"
    assert status in (0, 3), f"exit status {status}; stderr: {svc.stderr()[-2000:]}"
    if status == 3:
        assert "memory ran out" in svc.stderr()
        assert fatal, "no fatal line names what ran out"
    else:
        assert relayed_again and signed_in_again, "the service went on, but not as it should once memory was back"
    assert bad == 0
    assert client_xml_is_whole()
