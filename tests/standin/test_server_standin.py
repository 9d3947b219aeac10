"""Conversations of a bare client stub with the server stand-in: plain,
agent mode (connect-info block) and TLS, and the scriptable misbehaviour."""

import json
import os
import signal
import socket
import ssl
import subprocess
import time
import uuid

import pytest

import cvproto as cv
from conftest import LinkStub, connect_request, sign_in_request
from server_standin import ControlClient

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"


def computer_connect(link, cookie=1, hardware_id="HW-1"):
    start = len(link.received)
    link.send(connect_request(hardware_id).packet(cookie=cookie))
    return link.expect(cv.PT_SESSION, cv.MT_COMPUTER_CONNECT_RESPONSE, start=start)


# ---- session ------------------------------------------------------------------

def test_computer_connect_gets_the_server_info(standin, links):
    acl = [{"user_id": "AAAAAAAA-0000-0000-0000-000000000001", "acl": "<acl allow='all'/>"}]
    srv = standin(server_info={"virtual_ip": "10.1.2.3", "netmask": "255.255.0.0",
                               "acl": acl, "packet_filter": "<pf/>", "server_value1": 7,
                               "software_version": "9.9"})
    link = links(srv.port)
    answer = computer_connect(link, cookie=0x1234)
    assert answer.cookie == 0x1234 and answer.seq == 1 and answer.ack == 1
    msg = cv.ComputerConnectResponse.from_payload(answer.payload)
    assert (msg.status, msg.virtual_ip, msg.netmask) == (0, "10.1.2.3", "255.255.0.0")
    assert [e.acl for e in msg.acl] == ["<acl allow='all'/>"]
    assert (msg.packet_filter, msg.server_value1, msg.server_software_version) == ("<pf/>", 7, "9.9")
    request = srv.wait_packet(cv.PT_SESSION, cv.MT_COMPUTER_CONNECT)
    assert request.message.hardware_id == "HW-1" and request.message.platform_code == "LIN"
    conn = srv.connection(request.conn)
    assert conn.accepted and conn.virtual_ip == "10.1.2.3"


@pytest.mark.parametrize("values, rule, sign_in_status, computer_status", [
    ({}, None, 0, 0),
    ({"users": {"alice": "secret"}}, None, 0, 0),
    ({"users": {"alice": "other"}}, None, 261, 0),                  # bad password
    ({"sign_in_status": 262}, None, 262, 0),
    ({}, {"status": 260, "computer_status": 262}, 260, 262),
    ({"user_ids": {"alice": "AAAAAAAA-0000-0000-0000-00000000000A"}}, None, 0, 0),
])
def test_sign_in_answers(standin, links, values, rule, sign_in_status, computer_status):
    srv = standin(**values)
    if rule:
        srv.add_rule(cv.PT_SESSION, cv.MT_USER_SIGN_IN, count=1, **rule)
    link = links(srv.port)
    link.send(sign_in_request("alice", "secret").packet(cookie=5))
    answer = link.expect(cv.PT_SESSION, cv.MT_USER_SIGN_IN_RESPONSE)
    msg = cv.UserSignInResponse.from_payload(answer.payload)
    assert (answer.cookie, msg.sign_in_status, msg.status) == (5, sign_in_status, computer_status)
    expected_id = values.get("user_ids", {}).get("alice")
    assert msg.user_id == (uuid.UUID(expected_id) if expected_id else srv.config.server_info.user_id)
    assert srv.connection().user_name == ("alice" if sign_in_status == 0 else None)


def test_sign_out_status(standin, links):
    srv = standin(sign_out_status=5)
    link = links(srv.port)
    link.send(sign_in_request("bob", "pw").packet(cookie=1))
    link.expect(cv.PT_SESSION, cv.MT_USER_SIGN_IN_RESPONSE)
    link.send(cv.NetData(pt=cv.PT_SESSION, mt=cv.MT_USER_SIGN_OUT, cookie=2))
    answer = link.expect(cv.PT_SESSION, cv.MT_USER_SIGN_OUT_RESPONSE)
    assert answer.cookie == 2 and answer.length == 2
    assert cv.SimpleStatusResponse.from_payload(answer.payload).status == 5
    assert srv.connection().user_name == "bob"


# ---- rules: slow, silent, closing, odd answers -----------------------------------

def test_rules_delay_silence_and_count(standin, links):
    srv = standin()
    srv.add_rule(cv.PT_SESSION, cv.MT_COMPUTER_CONNECT, action="silent", count=1)
    srv.add_rule(cv.PT_SESSION, cv.MT_COMPUTER_CONNECT, delay=0.4, count=1)
    link = links(srv.port)
    link.send(connect_request().packet(cookie=1))
    assert link.quiet_for(0.3) == []
    started = time.monotonic()
    answer = computer_connect(link, cookie=2)
    assert answer.cookie == 2 and time.monotonic() - started >= 0.35
    assert computer_connect(link, cookie=3).cookie == 3         # rules used up


def test_rule_replaces_mt_cookie_and_payload(standin, links):
    srv = standin()
    srv.add_rule(cv.PT_SESSION, cv.MT_COMPUTER_CONNECT, answer_mt=38, answer_cookie=99,
                 payload=b"\x01\x02")
    link = links(srv.port)
    link.send(connect_request().packet(cookie=1))
    answer = link.expect(cv.PT_SESSION, 38)
    assert (answer.cookie, answer.payload) == (99, b"\x01\x02")


def test_rule_close_and_drop_after(standin, links):
    srv = standin()
    srv.add_rule(cv.PT_SESSION, cv.MT_USER_SIGN_IN, action="close")
    link = links(srv.port)
    link.send(sign_in_request("a", "b").packet(cookie=1))
    assert link.wait_closed()
    srv.configure(drop_after=0.3)
    start = srv.next_index
    link = links(srv.port)
    srv.wait_for("up", since=start)
    begun = time.monotonic()
    assert link.wait_closed()
    assert time.monotonic() - begun >= 0.25
    assert srv.wait_for("close", since=start).detail["reason"] == "drop_after"


def test_refused_connections_are_recorded(standin):
    srv = standin(refuse_connections=True)
    for _ in range(2):
        with socket.create_connection(("127.0.0.1", srv.port), timeout=2) as s:
            assert s.recv(1) == b""
    srv.wait_for("refused")
    assert len(srv.events("accept")) == 2 and srv.connections() == []


# ---- keep-alive ------------------------------------------------------------------

def test_ping_is_answered_and_silent_server_is_not(standin, links):
    srv = standin()
    link = links(srv.port)
    link.send(cv.NetData(pt=cv.PT_COMPUTER, mt=cv.MT_PING))
    pong = link.expect(cv.PT_COMPUTER, cv.MT_PONG)
    assert pong.length == 0 and pong.ack == 1
    srv.configure(silent=True)
    link.send(cv.NetData(pt=cv.PT_COMPUTER, mt=cv.MT_PING))
    assert link.quiet_for(0.3) == []
    assert len(srv.packets(cv.PT_COMPUTER, cv.MT_PING)) == 2     # still recorded


def test_server_pings_and_detects_a_dead_client(standin, links):
    srv = standin(ping_interval=0.1, dead_after=1.0)
    link = links(srv.port)
    pings = [p for p in link.quiet_for(0.5) if p.mt == cv.MT_PING]
    assert len(pings) >= 2 and [p.seq for p in pings[:2]] == [1, 2]
    link.send(cv.NetData(pt=cv.PT_COMPUTER, mt=cv.MT_PONG))      # keeps it alive a while
    assert link.wait_closed(timeout=4)
    dead = srv.wait_for("dead")
    assert dead.detail["idle"] >= 1.0
    assert srv.packets(cv.PT_COMPUTER, cv.MT_PONG)


def test_garbage_from_the_client_is_skipped(standin, links):
    srv = standin()
    link = links(srv.port)
    damaged = bytearray(cv.NetData(pt=1, mt=33, payload=b"z" * 60).to_bytes())
    damaged[45] ^= 1
    link.send_raw(b"\x00\x01garbage" + bytes(damaged))
    link.send(cv.NetData(pt=cv.PT_COMPUTER, mt=cv.MT_PING))
    link.expect(cv.PT_COMPUTER, cv.MT_PONG)
    assert [(e.pt, e.mt) for e in srv.packets()] == [(3, 104)]


# ---- protocol types 2 and 3 --------------------------------------------------------

def test_user_requests_echo_handlers_and_events(standin, links):
    srv = standin()
    link = links(srv.port)
    link.send(cv.NetData(pt=cv.PT_USER, mt=64, payload=b"ask", cookie=12))
    answer = link.expect(cv.PT_USER, 65)
    assert (answer.cookie, answer.payload) == (12, b"ask")
    srv.set_user_handler(70, lambda conn, p: b"made:" + p.payload)
    link.send(cv.NetData(pt=cv.PT_USER, mt=70, payload=b"x", cookie=13))
    assert link.expect(cv.PT_USER, 71).payload == b"made:x"
    srv.send_user_event(80, b"news")
    event = link.expect(cv.PT_USER, 80)
    assert (event.cookie, event.payload) == (0, b"news")
    srv.configure(user_request_mode="silent")
    link.send(cv.NetData(pt=cv.PT_USER, mt=66, cookie=14))
    assert link.quiet_for(0.2) == []
    srv.set_user_handler(72, lambda conn, p: 1 / 0)         # a faulty handler ends the link only
    link.send(cv.NetData(pt=cv.PT_USER, mt=72, cookie=15))
    assert link.wait_closed()
    assert "ZeroDivisionError" in srv.wait_for("close").detail["reason"]


def test_server_sends_computer_messages(standin, links):
    srv = standin()
    link = links(srv.port)
    srv.wait_connection()
    user = uuid.UUID("AAAAAAAA-0000-0000-0000-000000000001")
    srv.send_routed_notification("10.0.0.9", "10.0.0.1", cv.ROUTED_SIGNALLING, b"INVITE")
    srv.send_set_computer_acl([{"user_id": str(user), "acl": "<acl/>" * 30}])
    srv.send_computer_open("10.0.0.9")
    srv.send_computer_close("10.0.0.9")
    srv.send_user_acl_update(user, "10.0.0.9", cv.ACL_ACTION_LOGGED_ON)
    routed = cv.RoutedNotification.from_payload(link.expect(3, cv.MT_ROUTED_NOTIFICATION).payload)
    assert (routed.source, routed.destination, routed.data) == ("10.0.0.9", "10.0.0.1", b"INVITE")
    acl = cv.SetComputerACL.from_payload(link.expect(3, cv.MT_SET_COMPUTER_ACL).payload)
    assert acl.acl[0].user_id == user and acl.acl[0].acl == "<acl/>" * 30
    for mt in (cv.MT_COMPUTER_OPEN_NOTIFICATION, cv.MT_COMPUTER_CLOSE_NOTIFICATION):
        note = cv.ComputerNotification.from_payload(link.expect(3, mt).payload)
        assert note.computer_address == "10.0.0.9"
    update = cv.UserACLUpdate.from_payload(link.expect(3, cv.MT_USER_ACL_UPDATE).payload)
    assert (update.user_id, update.action) == (user, 1)
    assert [p.seq for p in link.received] == [1, 2, 3, 4, 5]


def test_routed_notifications_are_relayed_between_computers(standin, links):
    srv = standin(addresses={"HW-A": "10.0.0.1", "HW-B": "10.0.0.2"})
    a, b = links(srv.port), links(srv.port)
    computer_connect(a, hardware_id="HW-A")
    computer_connect(b, hardware_id="HW-B")
    a.send(cv.RoutedNotification("10.0.0.1", "10.0.0.2", 1, b"frame").packet())
    relayed = cv.RoutedNotification.from_payload(b.expect(3, cv.MT_ROUTED_NOTIFICATION).payload)
    assert relayed.data == b"frame"
    a.send(cv.RoutedNotification("10.0.0.1", "10.0.0.7", 1, b"lost").packet())
    assert srv.wait_for("unroutable").detail["destination"] == "10.0.0.7"


# ---- agent mode and TLS --------------------------------------------------------------

def test_agent_mode_connect_info(standin, links):
    srv = standin(agent=True)
    link = links(srv.port, agent_text="corp.example.test")
    assert link.connect_info_reply == bytes.fromhex("0C000000 41314131 00000000")
    computer_connect(link)
    assert srv.wait_for("connect_info").detail["text"] == "corp.example.test"
    assert srv.connection().connect_info == "corp.example.test"


@pytest.mark.parametrize("reply, first_bytes", [
    ("split", bytes.fromhex("0C0000004131")),
    ("bad_size", bytes.fromhex("0D000000 41314131 00000000")),
    ("extra", bytes.fromhex("0C000000 41314131 00000000") + b"\xAA" * 8),
])
def test_agent_mode_faulty_replies(standin, reply, first_bytes):
    srv = standin(agent=True, connect_info_reply=reply)
    with socket.create_connection(("127.0.0.1", srv.port), timeout=2) as s:
        s.sendall(cv.pack_connect_info("d"))
        time.sleep(0.1)
        assert s.recv(64) == first_bytes


def test_agent_mode_silent_reply(standin):
    srv = standin(agent=True, connect_info_reply="none")
    with socket.create_connection(("127.0.0.1", srv.port), timeout=0.3) as s:
        s.sendall(cv.pack_connect_info("d"))
        with pytest.raises(socket.timeout):
            s.recv(64)
        s.sendall(b"anything")
        assert srv.wait_for("raw").detail["raw"] == b"anything"
    assert srv.events("up") == []


def test_agent_mode_refusal_and_bad_block(standin):
    srv = standin(agent=True, connect_info_result=0x80000008)
    with socket.create_connection(("127.0.0.1", srv.port), timeout=2) as s:
        s.sendall(cv.pack_connect_info("d"))
        assert s.recv(64) == bytes.fromhex("0C000000 41314131 08000080")
        assert s.recv(64) == b""
    with socket.create_connection(("127.0.0.1", srv.port), timeout=2) as s:
        s.sendall(cv.NetData(pt=3, mt=104, payload=b"\0" * 225).to_bytes())   # 265 bytes
        assert s.recv(64) == b""
    assert srv.wait_for("connect_info_bad")


def test_tls_with_the_test_ca(standin, links, pki):
    srv = standin(tls_cert=pki.server_cert, tls_key=pki.server_key)
    link = links(srv.port, tls_ca=pki.ca_cert, server_name="localhost")
    assert link.sock.version() in ("TLSv1.2", "TLSv1.3")
    computer_connect(link)
    assert srv.wait_for("tls").detail["version"] == link.sock.version()
    link2 = links(srv.port, tls_ca=pki.ca_cert, server_name="127.0.0.1")
    computer_connect(link2)


def test_tls_rejections(standin, links, pki, tmp_path):
    srv = standin(tls_cert=pki.server_cert, tls_key=pki.server_key, tls_max_version="1.2")
    with pytest.raises(ssl.SSLCertVerificationError):
        links(srv.port, tls_ca=pki.ca_cert, server_name="wrong.test")
    other = __import__("make_test_ca").make_ca(tmp_path / "other")
    with pytest.raises(ssl.SSLCertVerificationError):
        links(srv.port, tls_ca=other.cert)
    plain = links(srv.port)                        # no TLS: the handshake fails
    plain.send(cv.NetData(pt=3, mt=104))
    assert plain.wait_closed()
    assert srv.wait_for("tls_failed")
    good = links(srv.port, tls_ca=pki.ca_cert)
    assert good.sock.version() == "TLSv1.2"


def test_agent_mode_then_tls(standin, links, pki):
    srv = standin(agent=True, tls_cert=pki.server_cert, tls_key=pki.server_key)
    link = links(srv.port, agent_text="corp", tls_ca=pki.ca_cert)
    link.send(cv.NetData(pt=3, mt=104))
    link.expect(3, cv.MT_PONG)
    kinds = [e.kind for e in srv.events() if e.kind in ("connect_info", "tls", "up")]
    assert kinds == ["connect_info", "tls", "up"]


def test_stop_closes_open_links(standin, links):
    srv = standin()
    link = links(srv.port)
    srv.wait_connection()
    srv.stop()
    assert link.wait_closed()
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", srv.port), timeout=1).close()


# ---- program form ----------------------------------------------------------------------

def test_program_form_with_control_socket(tmp_path, pki):
    port_file, control, record = tmp_path / "port", tmp_path / "ctl.sock", tmp_path / "rec.jsonl"
    proc = subprocess.Popen(
        [PYTHON, os.path.join(HERE, "server_standin.py"), "--port", "0",
         "--port-file", str(port_file), "--control", str(control), "--record", str(record),
         "--tls-cert", pki.server_cert, "--tls-key", pki.server_key, "--agent",
         "--user", "alice:pw", "--virtual-ip", "10.9.0.1"],
        stdout=subprocess.PIPE, text=True)
    try:
        printed = int(proc.stdout.readline())
        assert int(port_file.read_text()) == printed
        link = LinkStub(printed, agent_text="corp", tls_ca=pki.ca_cert)
        try:
            link.send(sign_in_request("alice", "bad").packet(cookie=3))
            answer = link.expect(cv.PT_SESSION, cv.MT_USER_SIGN_IN_RESPONSE)
            assert cv.UserSignInResponse.from_payload(answer.payload).sign_in_status == 261
            with ControlClient(str(control)) as ctl:
                ev = ctl.call("wait", kind="packet", pt=1, mt=35, timeout=5)["event"]
                assert ev["message"]["user_name"] == "alice" and ev["cookie"] == 3
                ctl.call("configure", values={"computer_status": 262})
                ctl.call("rule", pt=2, mt=64, payload_hex="beef")
                ctl.call("send", what="user_event", mt=90, payload_hex="0102")
                assert link.expect(cv.PT_USER, 90).payload == b"\x01\x02"
                link.send(connect_request().packet(cookie=4))
                answer = link.expect(cv.PT_SESSION, cv.MT_COMPUTER_CONNECT_RESPONSE)
                assert cv.ComputerConnectResponse.from_payload(answer.payload).status == 262
                link.send(cv.NetData(pt=cv.PT_USER, mt=64, cookie=5))
                assert link.expect(cv.PT_USER, 65).payload == b"\xbe\xef"
                conns = ctl.call("connections")["connections"]
                assert conns[0]["connect_info"] == "corp" and conns[0]["tls_version"]
                assert ctl.call("events", kind="packet")["events"][0]["mt"] == 35
                with pytest.raises(RuntimeError, match="unknown"):
                    ctl.call("frobnicate")
                ctl.call("drop", conn=conns[0]["id"])
                assert link.wait_closed()
        finally:
            link.close()
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=5) == 0
        kinds = [json.loads(line)["kind"] for line in record.read_text().splitlines()]
        assert kinds[:4] == ["accept", "connect_info", "tls", "up"] and kinds[-1] == "close"
        assert not control.exists()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()


def test_program_form_shutdown_command(tmp_path):
    control = tmp_path / "ctl.sock"
    proc = subprocess.Popen([PYTHON, os.path.join(HERE, "server_standin.py"),
                             "--control", str(control), "--silent"],
                            stdout=subprocess.PIPE, text=True)
    try:
        int(proc.stdout.readline())
        with ControlClient(str(control)) as ctl:
            ctl.call("shutdown")
        assert proc.wait(timeout=5) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()


# ---- the peer side: relaying as it came, computers and users coming and going -------------

def test_relay_restamps_only_seq_ack_and_header_sum(standin, links):
    srv = standin(addresses={"HW-A": "10.0.0.1", "HW-B": "10.0.0.2"})
    a, b = links(srv.port), links(srv.port)
    computer_connect(a, hardware_id="HW-A")
    computer_connect(b, hardware_id="HW-B")
    for mt, message in ((cv.MT_ROUTED_NOTIFICATION, cv.RoutedNotification("10.0.0.1", "10.0.0.2", 1, b"x" * 90)),
                        (cv.MT_BROADCAST_DATA, cv.BroadcastData(0, b"y" * 60))):
        start = len(b.received)
        sent = message.packet(cookie=0x4321)
        sent.reserved17 = bytes(range(1, 24))
        a.send(sent)
        got = b.expect(3, mt, start=start)
        wire = sent.to_bytes()
        assert (got.cookie, got.payload, got.reserved17) == (0x4321, sent.payload, sent.reserved17)
        assert got.body_sum == wire[16]                      # as sent, not worked out again
        assert got.seq == b.received.index(got) + 1           # b's link's own numbering


def test_computers_and_users_are_announced(standin, links):
    alice = "AAAAAAAA-0000-0000-0000-000000000001"
    srv = standin(addresses={"HW-A": "10.0.0.1", "HW-B": "10.0.0.2"}, user_ids={"alice": alice})
    a, b = links(srv.port), links(srv.port)
    computer_connect(a, hardware_id="HW-A")
    assert not [p for p in a.quiet_for(0.2) if p.mt in (106, 107)]   # alone: nothing to tell
    computer_connect(b, hardware_id="HW-B")
    opened = cv.ComputerNotification.from_payload(a.expect(3, cv.MT_COMPUTER_OPEN_NOTIFICATION).payload)
    assert opened.computer_address == "10.0.0.2"
    listing = cv.ComputerOpenNotificationNew.from_payload(
        b.expect(3, cv.MT_COMPUTER_OPEN_NOTIFICATION_NEW).payload)
    assert [(e.computer_address, e.user_id) for e in listing.entries] == [("10.0.0.1", cv.ZERO_GUID)]

    start = len(a.received)
    b.send(sign_in_request("alice", "pw", hardware_id="HW-B").packet(cookie=7))
    update = cv.UserACLUpdate.from_payload(a.expect(3, cv.MT_USER_ACL_UPDATE, start=start).payload)
    assert (update.user_id, update.peer_address, update.action) == (
        uuid.UUID(alice), "10.0.0.2", cv.ACL_ACTION_LOGGED_ON)
    start = len(a.received)
    b.send(cv.NetData(pt=cv.PT_SESSION, mt=cv.MT_USER_SIGN_OUT, cookie=8))
    update = cv.UserACLUpdate.from_payload(a.expect(3, cv.MT_USER_ACL_UPDATE, start=start).payload)
    assert (update.user_id, update.action) == (uuid.UUID(alice), cv.ACL_ACTION_LOGGED_OFF)

    b.close()
    closed = cv.ComputerNotification.from_payload(a.expect(3, cv.MT_COMPUTER_CLOSE_NOTIFICATION).payload)
    assert closed.computer_address == "10.0.0.2"


def test_one_log_line_per_peer_packet_with_its_data_type(standin, links):
    srv = standin(addresses={"HW-A": "10.0.0.1", "HW-B": "10.0.0.2"}, announce=False)
    a = links(srv.port)
    computer_connect(a, hardware_id="HW-A")
    frame = bytes(range(64)) * 8

    def routed_peer_data(kind, data):
        nested = cv.PeerData(kind=kind, data=data).packet().to_bytes()
        return cv.RoutedNotification("10.0.0.1", "10.0.0.2", 1, nested).packet()

    since = srv.next_index
    a.send(routed_peer_data(0, frame))
    a.send(routed_peer_data(2, cv.lzo1x_1_compress(frame)))
    a.send(routed_peer_data(2, b"\xff" * 40))
    a.send(cv.RoutedNotification("10.0.0.1", "10.0.0.2", 0, b"INVITE").packet())
    a.send(cv.BroadcastData(0, frame[:60]).packet())
    deadline = time.monotonic() + 3
    while len(srv.events("peer", since=since)) < 5 and time.monotonic() < deadline:
        time.sleep(0.02)
    lines = [e.detail for e in srv.events("peer", since=since)]
    assert [(d["mt"], d.get("routed_type"), d.get("peer_data_type"), d.get("lzo")) for d in lines] == [
        (99, 1, 0, None), (99, 1, 2, "ok"), (99, 1, 2, "bad"), (99, 0, None, None), (100, None, None, None)]
    assert lines[1]["frame_length"] == len(frame)
