"""Members of the network turned against one computer, for end-to-end tests.

Each member is a plain client of the server link: TLS to the server (the
stand-in), a user sign-in (1/35) with a hardware id and a user of its own,
then what a computer starting a direct tunnel sends first: scNetActivate (a
switch-channel packet, Pt 3 Mt 98, type 0, carrying the member's address),
wrapped in a routed notification of type 1 (Pt 3 Mt 99) to the target's
virtual address, which the server relays. Only the server's pings get their
pong, so that the link stays up. What a member does with the target's answers
depends on its kind; none ever goes as far as the key exchange:

  steady  never answers: the target's scNetActivate and everything after it
          are read and dropped.
  answer  answers the target's scNetActivate (one scNetActivateAnswer,
          type 1) and the target's engine's first KSIP text, its INVITE of a
          direct-connect request, with one KSIP text relayed as an engine
          relays it (routed type 0): a 200 answer "application/k-r132" that
          names a bridge and asks the target to listen (r115 "false"). Then
          it is silent in that attempt.
  bridge  as answer, then reads the target's next INVITE, which carries the
          target's listening endpoints and the set-up's token (r125), and
          connects a bridge to it that shows the token: over TCP the 8-byte
          hello (04 00 00 00 "foo" 00) and one NONCE chunk as a frame; over
          reliable UDP the SYN, the ACK of the target's SYN+ACK and the NONCE
          chunk as the first data segment (then it acknowledges what the
          target sends, as a peer does). The target's device reports
          connected (its NET_CONNECT_REQ comes); the member then sends one
          switch-channel type every --switch-every seconds (SWITCH_TYPES)
          and never keys: the target's key exchange is never answered.

Each of the three sends its scNetActivate every --every seconds, whatever it
got, so it is joined again as soon as the target lets it (--every 0: never).
With --ping SECONDS each also sends the target an ICMP echo request that
often, as a relayed frame (routed type 1, Pt 3 Mt 96, plain), so that the
target answers: frames of the target's own to the member, which start the
target's attempts for it. The target's replies (relayed frames back) are
counted ("replies"); the test gives the target a fixed neighbour entry for
each member, so no ARP has to cross the server.

Two ways to run (program form, until SIGTERM or SIGINT):

  --kind K --count N: N members of kind K sign in and run. Prints
          "signed in N" once all are in, and on the way out one JSON line:
          what they sent ("sent": scNetActivate), what the target did for
          them ("joins": the target's scNetActivate per member, one for each
          of its attempts, each a key pair of the target's; "join_times":
          when each came, seconds from the start), and the steps they took
          ("answers", "invites", "ksip_sent", "bridges", "connected",
          "switch_sent", ...).
  --cycle one member signs in, sends one scNetActivate, signs out (1/37)
          and closes its link, again and again, --pause seconds between
          rounds. Prints one JSON line on the way out:
          {"cycles": ..., "seconds": ...}.

The members' users, passwords, hardware ids and addresses come from
``member_settings``; the test that runs this program gives the server the
same (its "users", "user_ids" and "addresses" settings), so that every
member has an address and a user of its own.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import uuid
from dataclasses import dataclass
from typing import List, Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cvproto as cv  # noqa: E402

FIRST_ADDRESS = 101  # members get 10.0.0.101 on
KINDS = ("steady", "answer", "bridge")

# Switch-channel types.
SC_NET_ACTIVATE = 0
SC_NET_ACTIVATE_ANSWER = 1
SC_NET_CONNECT_REQ = 2
# What a bridge member sends once connected, one every --switch-every
# seconds, round and round: each type once before any again, the order the
# one that keeps the target's set-up waiting longest. scNetActivate (0) is
# not among them: the member sends it every second anyway. Status 0 in 6 and
# 7 (not connected): the target asks again and takes no socket on them. Last
# NET_SWITCH_REQ (8): the target takes the bridge's socket and begins the key
# exchange, which the member never answers; then NET_SWITCH_DONE (9), which
# only a target that made its socket takes without ending its tunnel.
SWITCH_TYPES = (3, 2, 4, 5, 6, 7, 10, 1, 8, 9)
CONNECT_TIMEOUT = 3.0  # one bridge connect, per endpoint


@dataclass
class MemberSettings:
    hardware_id: str
    user: str
    password: str   # test data of these members only
    user_id: str
    address: str


def member_settings(count: int) -> List[MemberSettings]:
    """The members' identities, the same in the test and in this program."""
    out = []
    for i in range(count):
        out.append(MemberSettings(
            hardware_id="{0A1B2C3D-4E5F-6071-8293-%012X}" % (0xBAD000 + i),
            user=f"hostile-{i}",
            password=f"hostile-password-{i}",
            user_id=str(uuid.UUID(int=0xBAD0000000000000000000000000 + i)).upper(),
            address=f"10.0.0.{FIRST_ADDRESS + i}"))
    return out


class Member:
    """One member's server link: connect, sign in, send, read, sign out."""

    def __init__(self, server: str, port: int, settings: MemberSettings, timeout: float = 10.0) -> None:
        self.settings = settings
        raw = socket.create_connection((server, port), timeout=timeout)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE  # a member proves nothing: the server's name is not what is tested
        self.sock = ctx.wrap_socket(raw)
        self.sock.settimeout(0.1)
        self.seq = cv.SeqCounter()
        self.reasm = cv.Reassembler()
        self.cookie = 0
        self.address: Optional[str] = None

    def _send(self, packet: cv.NetData) -> None:
        packet.seq = self.seq.next()
        packet.ack = self.reasm.last_seq
        self.sock.sendall(packet.to_bytes())

    def _request(self, mt: int, payload: bytes = b"", timeout: float = 10.0) -> cv.NetData:
        """Sends a session request (Pt 1); its answer (Mt + 1, the same cookie)."""
        self.cookie = (self.cookie % 0xFFFF) + 1
        self._send(cv.NetData(pt=cv.PT_SESSION, mt=mt, payload=payload, cookie=self.cookie))
        answer_mt = mt + 1
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for packet in self.pump():
                if packet.pt == cv.PT_SESSION and packet.mt == answer_mt and packet.cookie == self.cookie:
                    return packet
        raise TimeoutError(f"no answer {answer_mt} for {self.settings.user}")

    def pump(self) -> List[cv.NetData]:
        """What came within 0.1 s; the server's pings are answered."""
        try:
            data = self.sock.recv(65536)
        except (socket.timeout, ssl.SSLWantReadError):
            return []
        if not data:
            raise ConnectionError("the server closed the link")
        packets = self.reasm.feed(data)
        for packet in packets:
            if packet.pt == cv.PT_COMPUTER and packet.mt == cv.MT_PING:
                self._send(cv.NetData(pt=cv.PT_COMPUTER, mt=cv.MT_PONG))
        return packets

    def sign_in(self) -> str:
        s = self.settings
        request = cv.UserSignIn(user_name=s.user, password=s.password, client_version=cv.CLIENT_VERSION,
                                client_flag=1, hardware_id=s.hardware_id, computer_name=s.user,
                                connect_flag=0, client_kind="0A1B2C3D-0000-4000-8000-00000000C0DE",
                                platform_code="LIN")
        answer = cv.UserSignInResponse.from_payload(self._request(cv.MT_USER_SIGN_IN, request.to_payload()).payload)
        if answer.sign_in_status != 0 or answer.status != 0:
            raise RuntimeError(f"{s.user} refused: {answer.sign_in_status}/{answer.status}")
        self.address = answer.virtual_ip
        return self.address

    def send_control(self, target: str, kind: int, status: int = 0) -> None:
        """A switch-channel packet of this type to the target, relayed."""
        control = cv.SwitchChannel(type=kind, virtual_address=self.address, status=status).packet()
        routed = cv.RoutedNotification(source=self.address, destination=target,
                                       routed_type=cv.ROUTED_TUNNEL_PACKET, data=control.to_bytes())
        self._send(routed.packet())

    def send_activate(self, target: str) -> None:
        """scNetActivate to the target, relayed by the server."""
        self.send_control(target, SC_NET_ACTIVATE)

    def send_echo_request(self, target: str, sequence: int) -> None:
        """An ICMP echo request to the target, in a relayed plain frame."""
        frame = echo_request_frame(self.address, target, sequence)
        inner = cv.PeerData(kind=0, data=frame).packet()
        routed = cv.RoutedNotification(source=self.address, destination=target,
                                       routed_type=cv.ROUTED_TUNNEL_PACKET, data=inner.to_bytes())
        self._send(routed.packet())

    def send_ksip(self, target: str, message: cv.KsipMessage) -> None:
        """KSIP text to the target's engine, relayed as signalling."""
        routed = cv.RoutedNotification(source=self.address, destination=target,
                                       routed_type=cv.ROUTED_SIGNALLING, data=message.relayed_text())
        self._send(routed.packet())

    def sign_out(self) -> None:
        self._request(cv.MT_USER_SIGN_OUT)

    def close(self) -> None:
        try:
            self.sock.close()
        except OSError:
            pass


def _inet_sum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    total = sum(int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def member_mac(address: str) -> str:
    """The hardware address a member's frames come from (locally administered)."""
    last = socket.inet_aton(address)[2:]
    return "02:00:0a:00:%02x:%02x" % (last[0], last[1])


def echo_request_frame(source: str, destination: str, sequence: int) -> bytes:
    """An Ethernet frame (to the broadcast address: the member does not know
    the target's) with an IPv4 ICMP echo request and 32 bytes of payload."""
    payload = bytes(range(32))
    icmp = bytearray(struct.pack("!BBHHH", 8, 0, 0, 0x6B6D, sequence & 0xFFFF) + payload)
    icmp[2:4] = struct.pack("!H", _inet_sum(bytes(icmp)))
    ip = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), sequence & 0xFFFF, 0, 64, 1, 0,
                               socket.inet_aton(source), socket.inet_aton(destination)))
    ip[10:12] = struct.pack("!H", _inet_sum(bytes(ip)))
    mac = bytes(int(x, 16) for x in member_mac(source).split(":"))
    return b"\xff" * 6 + mac + b"\x08\x00" + bytes(ip) + bytes(icmp)


# ---- the far side of a set-up, as far as a member goes --------------------------------


def _clock_ms() -> int:
    return int(time.monotonic() * 1000) & 0xFFFFFFFF


class TcpBridge:
    """A connected TCP bridge to the target that showed the set-up token:
    the hello and one NONCE chunk, as frames. What the target sends is read
    and dropped."""

    def __init__(self, endpoint: cv.Endpoint, token, blob_id: int) -> None:
        self.sock = socket.create_connection((endpoint.address, int(endpoint.port)), timeout=CONNECT_TIMEOUT)
        self.sock.sendall(cv.TCP_BRIDGE_HELLO + cv.tcp_bridge_frame(cv.nonce_chunk(token, blob_id)))
        self.sock.setblocking(False)

    def service(self) -> bool:
        """Reads what came; False once the target closed it."""
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return False
        except BlockingIOError:
            return True
        except OSError:
            return False

    def close(self) -> None:
        self.sock.close()


class UdpBridge:
    """A connected reliable-UDP bridge to the target: SYN, the ACK of the
    target's SYN+ACK, then the NONCE chunk as the first data segment. Every
    segment of the target's is acknowledged, so the target's side stays up
    (its keep-alive and retransmission limits) for as long as the member
    wants the place."""

    def __init__(self, endpoint: cv.Endpoint, token, blob_id: int) -> None:
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            self.sock.connect((endpoint.address, int(endpoint.port)))
            self.iss = int.from_bytes(os.urandom(4), "little") | 1
            self.peer_time = 0
            deadline = time.monotonic() + CONNECT_TIMEOUT
            reply = None
            while reply is None and time.monotonic() < deadline:
                self._send(cv.RudpSegment(seq=self.iss, flags=cv.RUDP_SYN))
                reply = self._wait(min(1.0, deadline - time.monotonic()),
                                   lambda seg: seg.flags & cv.RUDP_SYN and seg.flags & cv.RUDP_ACK and
                                   seg.ack == self.iss)
            if reply is None:
                raise TimeoutError("no SYN+ACK")
            self.ack = reply.seq            # the target's sequence, in order so far
            self.seq = self.iss             # our last sent
            self._send(cv.RudpSegment(seq=self.iss, ack=self.ack, flags=cv.RUDP_ACK))
            self.nonce = cv.RudpSegment(seq=self.iss + 1, ack=self.ack, flags=cv.RUDP_ACK,
                                        payload=cv.nonce_chunk(token, blob_id))
            self.seq = self.iss + 1
            self._send(self.nonce)
            self.nonce_sent_at = time.monotonic()
            self.nonce_tries = 1
            self.bare_reply_at = 0.0
            self.sock.setblocking(False)
        except BaseException:
            self.sock.close()
            raise

    def _send(self, segment: cv.RudpSegment) -> None:
        segment.time, segment.echo = _clock_ms(), self.peer_time
        self.sock.send(segment.to_bytes())

    def _wait(self, seconds: float, fits):
        self.sock.settimeout(max(seconds, 0.01))
        try:
            while True:
                segment = cv.RudpSegment.parse(self.sock.recv(2048))
                if segment is not None and fits(segment):
                    self.peer_time = segment.time
                    return segment
        except socket.timeout:
            return None

    def service(self) -> bool:
        """Acknowledges what came; resends the nonce until it is
        acknowledged (three tries); False once the target reset or refused."""
        try:
            while True:
                segment = cv.RudpSegment.parse(self.sock.recv(2048))
                if segment is None:
                    continue
                self.peer_time = segment.time
                if segment.flags & cv.RUDP_RST:
                    return False
                if segment.flags & cv.RUDP_ACK and segment.ack == self.seq:
                    self.nonce = None
                if segment.payload and segment.seq == (self.ack + 1) & 0xFFFFFFFF:
                    self.ack = segment.seq
                # Data (new or again) gets its acknowledgement at once, bare
                # segments (keep-alives) one a second at most: the target
                # hears us without the two acknowledging each other forever.
                if segment.payload or time.monotonic() - self.bare_reply_at > 1.0:
                    self._send(cv.RudpSegment(seq=self.seq, ack=self.ack, flags=cv.RUDP_ACK))
                    if not segment.payload:
                        self.bare_reply_at = time.monotonic()
        except BlockingIOError:
            pass
        except OSError:
            return False
        if self.nonce is not None and time.monotonic() - self.nonce_sent_at > 1.0 and self.nonce_tries < 3:
            self.nonce.ack = self.ack
            self._send(self.nonce)
            self.nonce_sent_at, self.nonce_tries = time.monotonic(), self.nonce_tries + 1
        return True

    def close(self) -> None:
        self.sock.close()


@dataclass
class Attempt:
    """One attempt of the target's for this member (its scNetActivate)."""

    answered_invite: bool = False
    bridge: object = None
    connected: bool = False
    next_switch: float = 0.0
    switches: int = 0


class Stats:
    """What one member saw and did, for the report."""

    def __init__(self) -> None:
        self.sent = 0          # scNetActivate of ours
        self.joins = 0         # the target's scNetActivate: its attempts for us
        self.join_times: List[float] = []
        self.answers = 0       # our scNetActivateAnswer
        self.invites = 0       # the target's direct-connect requests
        self.ksip_sent = 0
        self.listen_invites = 0  # the target's INVITEs with its listening endpoints
        self.bridges = 0       # bridges connected and the token shown
        self.bridge_failures: List[str] = []
        self.bridges_closed = 0  # closed by the target
        self.connected = 0     # the target's NET_CONNECT_REQ: its device connected
        self.switch_sent = 0
        self.pings = 0         # echo requests of ours
        self.replies = 0       # the target's frames to us, relayed (its echo replies)


class Responder:
    """A member's side of the target's attempts, by kind; called on the
    member's own thread with each packet and on every turn of its loop."""

    def __init__(self, member: Member, target: str, kind: str, bridge: str, switch_every: float,
                 started: float, switch_types=SWITCH_TYPES) -> None:
        self.member, self.target, self.kind, self.bridge = member, target, kind, bridge
        self.switch_every, self.started, self.switch_types = switch_every, started, tuple(switch_types)
        self.stats = Stats()
        self.attempt: Optional[Attempt] = None

    def _new_attempt(self) -> Attempt:
        self.close()
        self.attempt = Attempt()
        return self.attempt

    def on_packet(self, packet: cv.NetData, now: float) -> None:
        if packet.pt != cv.PT_COMPUTER or packet.mt != cv.MT_ROUTED_NOTIFICATION:
            return
        note = cv.RoutedNotification.from_payload(packet.payload)
        if note.source != self.target:
            return
        if note.routed_type == cv.ROUTED_TUNNEL_PACKET:
            inner = cv.NetData.parse(note.data[:note.data_length])
            if inner.pt == cv.PT_COMPUTER and inner.mt == cv.MT_PEER_DATA:
                self.stats.replies += 1
            elif inner.pt == cv.PT_COMPUTER and inner.mt == cv.MT_SWITCH_CHANNEL:
                self._on_control(cv.SwitchChannel.from_payload(inner.payload).type, now)
        elif note.routed_type == cv.ROUTED_SIGNALLING:
            try:
                message = cv.parse_ksip(note.data[:note.data_length])
            except cv.ProtocolError:
                return
            self._on_ksip(message, now)

    def _on_control(self, kind: int, now: float) -> None:
        if kind == SC_NET_ACTIVATE:
            self.stats.joins += 1
            self.stats.join_times.append(round(now - self.started, 2))
            self._new_attempt()
            if self.kind != "steady":
                self.member.send_control(self.target, SC_NET_ACTIVATE_ANSWER)
                self.stats.answers += 1
        elif kind == SC_NET_CONNECT_REQ and self.attempt is not None and self.attempt.bridge is not None:
            if not self.attempt.connected:
                self.attempt.connected = True
                self.stats.connected += 1
                self.attempt.next_switch = now

    def _on_ksip(self, message: cv.KsipMessage, now: float) -> None:
        if message.method != "INVITE" or self.kind == "steady":
            return
        attempt = self.attempt or self._new_attempt()
        if message.content_type == cv.BODY_DIRECT_CONNECT_REQUEST:
            self.stats.invites += 1
            if attempt.answered_invite:
                return
            offered = cv.parse_ksip_body(message.body).get("r106:", "").split()
            wanted = cv.BRIDGE_TCP if self.bridge == "tcp" else cv.BRIDGE_UDP
            name = wanted if wanted in offered else (offered[0] if offered else wanted)
            body = cv.direct_connect_response_body(name, uuid.uuid4())
            self.member.send_ksip(self.target, message.response(200, cv.BODY_DIRECT_CONNECT_RESPONSE, body))
            attempt.answered_invite = True
            self.stats.ksip_sent += 1
        elif message.content_type == cv.BODY_DIRECT_CONNECT_RESPONSE:
            self.stats.listen_invites += 1
            if self.kind == "bridge" and attempt.bridge is None:
                self._connect(attempt, cv.parse_ksip_body(message.body), now)

    def _connect(self, attempt: Attempt, fields: dict, now: float) -> None:
        token = fields.get("r125:", "")
        endpoints = [e for e in cv.response_endpoints(fields) if not e.ipv6]
        endpoints.sort(key=lambda e: e.external)  # the internal ones first: the target is on our network
        kind = UdpBridge if fields.get("r114:") == cv.BRIDGE_UDP else TcpBridge
        why = "no endpoints"
        for endpoint in endpoints:
            try:
                attempt.bridge = kind(endpoint, token, int.from_bytes(os.urandom(4), "little") | 1)
            except (OSError, TimeoutError, ValueError, cv.ProtocolError) as exc:
                why = f"{endpoint.address}:{endpoint.port}: {exc}"
                continue
            self.stats.bridges += 1
            attempt.next_switch = time.monotonic() + self.switch_every
            return
        if len(self.stats.bridge_failures) < 5:
            self.stats.bridge_failures.append(why)

    def turn(self, now: float) -> None:
        """Keeps the bridge served and the switch types going."""
        attempt = self.attempt
        if attempt is None or attempt.bridge is None:
            return
        if not attempt.bridge.service():
            self.stats.bridges_closed += 1
            attempt.bridge.close()
            attempt.bridge = None
            return
        if now >= attempt.next_switch:
            kind = self.switch_types[attempt.switches % len(self.switch_types)]
            self.member.send_control(self.target, kind)
            attempt.switches += 1
            self.stats.switch_sent += 1
            attempt.next_switch = now + self.switch_every

    def close(self) -> None:
        if self.attempt is not None and self.attempt.bridge is not None:
            self.attempt.bridge.close()
            self.attempt.bridge = None


# ---- program -------------------------------------------------------------------------


def run_members(args, stop: threading.Event) -> dict:
    """N members of one kind, each sending scNetActivate every args.every
    seconds and answering the target as its kind does."""
    started = time.monotonic()
    members: List[Member] = []
    for s in member_settings(args.count):
        member = Member(args.host, args.port, s)
        members.append(member)
        member.sign_in()
    print(f"signed in {len(members)}", flush=True)
    responders = [Responder(m, args.target, args.kind, args.bridge, args.switch_every, started, args.switch_types)
                  for m in members]
    errors: List[str] = []

    def run(member: Member, responder: Responder) -> None:
        due = ping_due = time.monotonic()
        try:
            while not stop.is_set():
                now = time.monotonic()
                if args.every > 0 and now >= due:
                    member.send_activate(args.target)
                    responder.stats.sent += 1
                    due += args.every
                if args.ping > 0 and now >= ping_due:
                    responder.stats.pings += 1
                    member.send_echo_request(args.target, responder.stats.pings)
                    ping_due += args.ping
                for packet in member.pump():
                    responder.on_packet(packet, time.monotonic())
                responder.turn(time.monotonic())
        except (OSError, ConnectionError, cv.ProtocolError) as exc:
            errors.append(f"{member.settings.user}: {exc}")
        finally:
            responder.close()

    threads = [threading.Thread(target=run, args=pair, daemon=True) for pair in zip(members, responders)]
    for t in threads:
        t.start()
    while not stop.wait(0.2):
        pass
    for t in threads:
        t.join(5)
    for member in members:
        member.close()
    stats = [r.stats for r in responders]
    failures = [why for st in stats for why in st.bridge_failures][:5]
    return {"kind": args.kind, "members": len(members), "seconds": round(time.monotonic() - started, 1),
            "sent": sum(st.sent for st in stats), "joins": [st.joins for st in stats],
            "join_times": sorted(t for st in stats for t in st.join_times),
            **{name: sum(getattr(st, name) for st in stats)
               for name in ("answers", "invites", "ksip_sent", "listen_invites", "bridges", "bridges_closed",
                            "connected", "switch_sent", "pings", "replies")},
            "bridge_failures": failures, "errors": errors}


def run_cycle(args, stop: threading.Event) -> dict:
    """One member: sign in, scNetActivate, sign out, link closed; again."""
    settings = member_settings(1)[0]
    cycles, started = 0, time.monotonic()
    while not stop.is_set():
        member = Member(args.host, args.port, settings)
        try:
            member.sign_in()
            member.send_activate(args.target)
            member.sign_out()
            cycles += 1
        finally:
            member.close()
        stop.wait(args.pause)
    return {"cycles": cycles, "seconds": round(time.monotonic() - started, 1)}


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description="Members that ask one computer for direct tunnels and never key.")
    p.add_argument("--server", required=True, help="HOST:PORT of the server (TLS)")
    p.add_argument("--target", required=True, help="virtual address of the computer they turn against")
    p.add_argument("--kind", choices=KINDS, default="steady", help="how far the members go")
    p.add_argument("--count", type=int, default=1, help="members")
    p.add_argument("--every", type=float, default=1.0,
                   help="seconds between one member's scNetActivate (0: none)")
    p.add_argument("--ping", type=float, default=0.0,
                   help="seconds between one member's echo requests to the target (0: none)")
    p.add_argument("--bridge", choices=("tcp", "udp"), default="tcp",
                   help="the bridge a member names and connects, when the target offers it")
    p.add_argument("--switch-every", type=float, default=9.0,
                   help="seconds between a connected member's switch-channel types")
    p.add_argument("--switch-types", type=lambda text: [int(t) for t in text.split(",")], default=SWITCH_TYPES,
                   help="the switch-channel types a connected member sends, in turn (comma-separated)")
    p.add_argument("--cycle", action="store_true", help="one member signing in and out")
    p.add_argument("--pause", type=float, default=0.0, help="seconds between two rounds (cycle)")
    args = p.parse_args(argv)
    args.host, port = args.server.rsplit(":", 1)
    args.port = int(port)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    result = run_cycle(args, stop) if args.cycle else run_members(args, stop)
    print(json.dumps(result), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
