"""The hostile members' client against the server stand-in: what reaches the
computer they turn against is a relayed scNetActivate from the member's own
address, and a sign-in cycle ends as the server expects it. Then the far side
of a set-up that the members play, byte by byte: the KSIP answer, the bodies,
the bridges' hello, framing and segments and the NONCE chunk, and how far
each kind goes."""

from __future__ import annotations

import socket
import struct
import threading

import pytest

import cvproto as cv
from conftest import sign_in_request
from hostile_members import Member, Responder, UdpBridge, member_settings

TARGET = "10.0.0.1"


def test_a_member_reaches_the_target_with_a_relayed_sc_net_activate(standin, links, pki):
    members = member_settings(2)
    srv = standin(tls_cert=pki.server_cert, tls_key=pki.server_key,
                  users={"demo": "demo-password", **{m.user: m.password for m in members}},
                  user_ids={m.user: m.user_id for m in members},
                  addresses={"HW-TARGET": TARGET, **{m.hardware_id: m.address for m in members}})
    target = links(srv.port, tls_ca=pki.ca_cert)
    target.send(sign_in_request("demo", "demo-password", "HW-TARGET").packet(cookie=1))
    target.expect(cv.PT_SESSION, cv.MT_USER_SIGN_IN_RESPONSE)

    made = [Member("127.0.0.1", srv.port, m) for m in members]
    try:
        assert [m.sign_in() for m in made] == [m.address for m in members]
        # The target hears each member come and each user sign in, under the member's id.
        target.quiet_for(0.3)
        updates = [cv.UserACLUpdate.from_payload(p.payload) for p in target.received
                   if p.pt == cv.PT_COMPUTER and p.mt == cv.MT_USER_ACL_UPDATE]
        assert {(str(u.user_id).upper(), u.peer_address) for u in updates} == \
            {(m.user_id, m.address) for m in members}

        start = len(target.received)
        made[1].send_activate(TARGET)
        routed = target.expect(cv.PT_COMPUTER, cv.MT_ROUTED_NOTIFICATION, start=start)
        notification = cv.RoutedNotification.from_payload(routed.payload)
        assert (notification.source, notification.destination, notification.routed_type) == \
            (members[1].address, TARGET, cv.ROUTED_TUNNEL_PACKET)
        inner = cv.NetData.parse(notification.data)   # magic and both sums hold
        assert (inner.pt, inner.mt) == (cv.PT_COMPUTER, cv.MT_SWITCH_CHANNEL)
        control = cv.SwitchChannel.from_payload(inner.payload)
        assert (control.type, control.virtual_address, control.status) == (0, members[1].address, 0)

        # Its echo request (--ping): a plain frame relayed as a tunnel packet,
        # an IPv4 ICMP echo request from its address to the target whose
        # checksums hold.
        start = len(target.received)
        made[1].send_echo_request(TARGET, 7)
        routed = target.expect(cv.PT_COMPUTER, cv.MT_ROUTED_NOTIFICATION, start=start)
        notification = cv.RoutedNotification.from_payload(routed.payload)
        assert (notification.source, notification.routed_type) == (members[1].address, cv.ROUTED_TUNNEL_PACKET)
        inner = cv.NetData.parse(notification.data)
        assert (inner.pt, inner.mt) == (cv.PT_COMPUTER, cv.MT_PEER_DATA)
        data = cv.PeerData.from_payload(inner.payload)
        frame = data.data[:data.data_length]
        assert data.kind == 0 and frame[12:14] == b"\x08\x00"
        ip, icmp = frame[14:34], frame[34:]
        ones = lambda b: sum(struct.unpack("!%dH" % (len(b) // 2), b)) % 0xFFFF  # noqa: E731
        assert ones(ip) == 0 and ones(icmp) == 0, "a checksum does not hold"
        assert (ip[9], socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20])) == (1, members[1].address, TARGET)
        assert (icmp[0], struct.unpack("!H", icmp[6:8])[0]) == (8, 7)

        # The server's ping is answered on the way (the link stays up); the
        # sign-out is answered.
        since = srv.next_index
        srv.send_ping(conn=srv.connections()[-1])
        made[1].sign_out()
        assert srv.wait_for("packet", pt=cv.PT_COMPUTER, mt=cv.MT_PONG, since=since, timeout=3)
        assert srv.wait_for("packet", pt=cv.PT_SESSION, mt=cv.MT_USER_SIGN_OUT, since=since, timeout=3)
    finally:
        for m in made:
            m.close()


# ---- the far side of a set-up: bytes by hand from the wire rules ----------------------

TOKEN = "{00112233-4455-6677-8899-AABBCCDDEEFF}"
# 48 bytes: session 0, blob id 0x01020304, offset 0, size 0, length 0, flags
# 0x100, then the token as the GUID lies in memory (Data1, Data2, Data3
# little-endian, Data4 as it is).
NONCE_HEX = ("00000000" "04030201" "0000000000000000" "0000000000000000" "00000000" "00010000"
             "33221100" "5544" "7766" "8899aabbccddeeff")


def test_the_tcp_hello_and_the_nonce_chunk_are_the_bytes_of_the_wire_rules():
    assert cv.TCP_BRIDGE_HELLO == bytes.fromhex("04000000" "666f6f00")
    assert cv.nonce_chunk(TOKEN, 0x01020304) == bytes.fromhex(NONCE_HEX)
    assert cv.tcp_bridge_frame(cv.nonce_chunk(TOKEN, 0x01020304)) == bytes.fromhex("30000000" + NONCE_HEX)


@pytest.mark.parametrize("segment, wire", [
    (cv.RudpSegment(seq=0x11223344, flags=cv.RUDP_SYN, time=1000),
     "44332211" "00000000" "2000" "0100" "e8030000" "00000000"),
    (cv.RudpSegment(seq=0x11223345, ack=0xA0B0C0D0, flags=cv.RUDP_ACK, time=1, echo=2, payload=b"x"),
     "45332211" "d0c0b0a0" "8000" "0100" "01000000" "02000000" "78"),
    (cv.RudpSegment(seq=7, ack=9, flags=cv.RUDP_SYN | cv.RUDP_ACK),
     "07000000" "09000000" "a000" "0100" "00000000" "00000000"),
])
def test_reliable_udp_segments_are_the_bytes_of_the_wire_rules(segment, wire):
    assert segment.to_bytes() == bytes.fromhex(wire)
    assert cv.RudpSegment.parse(bytes.fromhex(wire)) == segment


def test_reliable_udp_segments_the_bridge_drops_are_not_read():
    assert cv.RudpSegment.parse(bytes(19)) is None
    assert cv.RudpSegment.parse(bytes.fromhex("00000000" "00000000" "8000" "0200" "00000000" "00000000")) is None


def test_a_switch_channel_answer_carries_the_members_address():
    payload = cv.SwitchChannel(type=1, virtual_address="10.0.0.101", status=0).to_payload()
    assert payload == bytes.fromhex("01000000" "0a000065" "00000000")


# The target's INVITE of a direct-connect request, written out by hand.
INVITE_BODY = (b"r106: r302 r303\r\nr107: 0\r\nr108: r401\r\nr109: r401\r\n"
               b"r125: {A0A0A0A0-0000-4000-8000-000000000001}\r\nr101: 0\r\nr127: 1\r\n\r\n\0")
INVITE = (b"INVITE KESTA:10.0.0.101 KSIP/1.0\r\n"
          b"To: <k:10.0.0.101>\r\n"
          b"From: <k:10.0.0.1>\r\n"
          b"Via: KSIP/1.0;r201={B1B2B3B4-0000-4000-8000-000000000001}\r\n"
          b"CSeq: 0 \r\n"
          b"Call-ID: {C0C0C0C0-1111-2222-3333-444455556666}\r\n"
          b"Max-Forwards: 0\r\n"
          b"Content-Type: application/k-r131\r\n"
          b"Content-Length: %d\r\n\r\n" % len(INVITE_BODY)) + INVITE_BODY
MEMBER_TOKEN = "{D0D0D0D0-0000-4000-8000-000000000002}"
# The 200 answer that asks the target to listen: parties swapped, CSeq 1,
# Call-ID and branch kept; the body of 116 bytes counted line by line
# (12 + 13 + 12 + 12 + 46 + 9 + 9, the empty line and the NUL).
ANSWER_BODY = (b"r114: r302\r\nr115: false\r\nr108: r401\r\nr109: r401\r\n"
               b"r125: {D0D0D0D0-0000-4000-8000-000000000002}\r\nr101: 0\r\nr127: 1\r\n\r\n\0")
ANSWER = (b"KSIP/1.0 200 OK\r\n"
          b"To: <k:10.0.0.1>\r\n"
          b"From: <k:10.0.0.101>\r\n"
          b"Via: KSIP/1.0;r201={B1B2B3B4-0000-4000-8000-000000000001}\r\n"
          b"CSeq: 1 \r\n"
          b"Call-ID: {C0C0C0C0-1111-2222-3333-444455556666}\r\n"
          b"Max-Forwards: 0\r\n"
          b"Content-Type: application/k-r132\r\n"
          b"Content-Length: 116\r\n\r\n") + ANSWER_BODY


def test_the_answer_to_an_invite_is_the_text_an_engine_relays():
    invite = cv.parse_ksip(INVITE)
    assert (invite.method, invite.to, invite.from_, invite.cseq, invite.content_type) == \
        ("INVITE", "10.0.0.101", "10.0.0.1", 0, cv.BODY_DIRECT_CONNECT_REQUEST)
    assert invite.branch == "{B1B2B3B4-0000-4000-8000-000000000001}"
    assert cv.parse_ksip_body(invite.body)["r106:"] == "r302 r303"
    assert len(ANSWER_BODY) == 116
    assert cv.direct_connect_response_body("r302", MEMBER_TOKEN) == ANSWER_BODY
    answer = invite.response(200, cv.BODY_DIRECT_CONNECT_RESPONSE, ANSWER_BODY)
    assert answer.relayed_text() == ANSWER
    assert cv.parse_ksip(ANSWER).status == 200


@pytest.mark.parametrize("body, endpoints", [
    # Reversed keys and values; read back in the order written.
    (b"r114: r302\r\nr115: true\r\n811r: 3.0.0.01 2.0.0.01 1.0.0.01\r\n911r: 2005 1005 0005\r\n\r\n\0",
     [(False, True, "10.0.0.1", "5000"), (False, True, "10.0.0.2", "5001"), (False, True, "10.0.0.3", "5002")]),
    # One port serves every address after it.
    (b"r118: 10.0.0.1 10.0.0.2 10.0.0.3\r\nr119: 4000\r\n\r\n\0",
     [(False, True, "10.0.0.1", "4000"), (False, True, "10.0.0.2", "4000"), (False, True, "10.0.0.3", "4000")]),
    # IPv6 first, then internal, then external.
    (b"811r: 3.2.2.2\r\n911r: 2\r\n121r: 1.1.1.1\r\n221r: 1\r\nr123: ::1\r\nr124: 3\r\n\r\n\0",
     [(True, True, "::1", "3"), (False, False, "1.1.1.1", "1"), (False, True, "2.2.2.3", "2")]),
    # The plain key wins over its reversed twin.
    (b"r121: 192.0.2.2\r\n121r: 1.1.1.1\r\nr122: 40000\r\n\r\n\0", [(False, False, "192.0.2.2", "40000")]),
])
def test_listening_endpoints_are_read_as_the_target_writes_them(body, endpoints):
    got = cv.response_endpoints(cv.parse_ksip_body(body))
    assert [(e.ipv6, e.external, e.address, e.port) for e in got] == endpoints


def test_listening_endpoints_are_written_reversed():
    body = cv.direct_connect_response_body(
        "r302", MEMBER_TOKEN, listening=True,
        endpoints=[cv.Endpoint(False, True, f"10.0.0.{i}", str(4999 + i)) for i in (1, 2, 3)])
    assert b"811r: 3.0.0.01 2.0.0.01 1.0.0.01\r\n911r: 2005 1005 0005\r\n" in body


class FakeMember:
    """What a responder sends, recorded."""

    address = "10.0.0.101"

    def __init__(self) -> None:
        self.controls, self.texts = [], []

    def send_control(self, target, kind, status=0):
        self.controls.append(kind)

    def send_ksip(self, target, message):
        self.texts.append(message.relayed_text())


def routed(routed_type: int, data: bytes, source: str = "10.0.0.1") -> cv.NetData:
    return cv.RoutedNotification(source=source, destination="10.0.0.101", routed_type=routed_type,
                                 data=data).packet()


def control(kind: int) -> cv.NetData:
    packet = cv.SwitchChannel(type=kind, virtual_address="10.0.0.1").packet()
    return routed(cv.ROUTED_TUNNEL_PACKET, packet.to_bytes())


def listen_invite(bridge: str, port: int) -> bytes:
    body = cv.direct_connect_response_body(bridge, TOKEN, listening=True,
                                           endpoints=[cv.Endpoint(False, False, "127.0.0.1", str(port))])
    invite = cv.KsipMessage(method="INVITE", to="10.0.0.101", from_="10.0.0.1", branch="{B}", call_id="{C}",
                            content_type=cv.BODY_DIRECT_CONNECT_RESPONSE, body=body)
    return invite.relayed_text()


@pytest.mark.parametrize("kind, controls, texts", [
    ("steady", [], 0),
    ("answer", [1], 1),
])
def test_a_member_goes_as_far_as_its_kind(kind, controls, texts):
    member = FakeMember()
    responder = Responder(member, "10.0.0.1", kind, "tcp", 9.0, started=0.0)
    responder.on_packet(control(0), 1.0)
    responder.on_packet(routed(cv.ROUTED_SIGNALLING, INVITE), 1.5)
    responder.on_packet(routed(cv.ROUTED_SIGNALLING, INVITE), 1.6)   # the same INVITE again: one answer
    responder.on_packet(routed(cv.ROUTED_TUNNEL_PACKET, cv.SwitchChannel(type=0).packet().to_bytes(),
                               source="10.0.0.2"), 1.8)              # not the target's
    responder.on_packet(control(0), 2.0)                              # the target's next attempt
    assert member.controls == controls * 2 and len(member.texts) == texts
    assert responder.stats.joins == 2 and responder.stats.join_times == [1.0, 2.0]
    if texts:
        answer = cv.parse_ksip(member.texts[0])
        fields = cv.parse_ksip_body(answer.body)
        assert (answer.status, fields["r114:"], fields["r115:"]) == (200, "r302", "false")


def test_a_bridge_member_shows_the_token_over_tcp_and_then_sends_switch_types():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(5)
    member = FakeMember()
    responder = Responder(member, "10.0.0.1", "bridge", "tcp", 9.0, started=0.0)
    try:
        responder.on_packet(control(0), 1.0)
        responder.on_packet(routed(cv.ROUTED_SIGNALLING, listen_invite("r302", listener.getsockname()[1])), 1.5)
        conn, _ = listener.accept()
        conn.settimeout(5)
        got = b""
        while len(got) < 60:
            got += conn.recv(100)
        assert got == bytes.fromhex("04000000" "666f6f00" "30000000") + got[12:]
        header = got[12:]
        assert header[:4] == bytes(4) and header[8:28] == bytes(20) and header[32:] == bytes.fromhex(NONCE_HEX)[32:]
        assert struct.unpack_from("<I", header, 28)[0] == cv.TLP_NONCE and header[4:8] != bytes(4)
        assert responder.stats.bridges == 1
        # The target's device connected: the switch types start, one a turn here.
        responder.on_packet(control(2), 2.0)
        responder.turn(2.0)
        responder.turn(2.1)
        responder.turn(11.0)
        assert member.controls == [1, 3, 2]
        conn.close()
        responder.turn(12.0)
        assert responder.stats.bridges_closed == 1
    finally:
        responder.close()
        listener.close()


def test_a_bridge_member_shows_the_token_over_reliable_udp():
    target = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    target.bind(("127.0.0.1", 0))
    target.settimeout(5)
    seen = []

    def listen():
        syn, peer = target.recvfrom(2048)
        seen.append(cv.RudpSegment.parse(syn))
        target.sendto(cv.RudpSegment(seq=500, ack=seen[0].seq, flags=cv.RUDP_SYN | cv.RUDP_ACK, time=10).to_bytes(),
                      peer)
        for _ in range(2):
            seen.append(cv.RudpSegment.parse(target.recvfrom(2048)[0]))

    thread = threading.Thread(target=listen)
    thread.start()
    try:
        bridge = UdpBridge(cv.Endpoint(False, False, "127.0.0.1", str(target.getsockname()[1])), TOKEN, 0x01020304)
        thread.join(5)
        syn, ack, data = seen
        assert (syn.flags, syn.ack, syn.payload) == (cv.RUDP_SYN, 0, b"")
        assert (ack.seq, ack.ack, ack.flags, ack.echo, ack.payload) == (syn.seq, 500, cv.RUDP_ACK, 10, b"")
        assert (data.seq, data.ack, data.flags) == (syn.seq + 1, 500, cv.RUDP_ACK)
        assert data.payload == bytes.fromhex(NONCE_HEX)
        bridge.close()
    finally:
        thread.join(5)
        target.close()


def test_a_bridge_that_is_not_there_is_counted_as_a_failure():
    member = FakeMember()
    responder = Responder(member, "10.0.0.1", "bridge", "tcp", 9.0, started=0.0)
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()
    responder.on_packet(control(0), 1.0)
    responder.on_packet(routed(cv.ROUTED_SIGNALLING, listen_invite("r302", port)), 1.5)
    assert responder.stats.bridges == 0 and len(responder.stats.bridge_failures) == 1
