"""The server link against the server stand-in: computer connect, sign-in
and sign-out, refusals, keep-alive and packet routing, in plain, agent
(connect-info) and TLS modes."""

from __future__ import annotations

import time
import uuid

import pytest

from conftest import MODES

COMPUTER_ID = "11111111-2222-3333-4444-555555555555"
USER_ID = "99999999-8888-7777-6666-555555555555"
ZERO = "{00000000-0000-0000-0000-000000000000}"


def braced(text: str) -> str:
    return "{" + text.upper() + "}"


SERVER_INFO = {
    "virtual_ip": "10.1.2.3", "netmask": "255.255.0.0", "software_version": "5.2.0.1000",
    "protocol_version": 3, "server_value1": 7, "server_value2": 0xFFFFFFFE,
    "client_message_id": "m-1", "client_message_type": "notice", "client_message": "hello%s%n",
    "custom_timestamp": "2024-01-02", "packet_filter": "<PacketFilter/>",
    "acl": [{"user_id": USER_ID, "acl": "<ACL/>", "text": "t"}],
}


@pytest.mark.parametrize("mode", MODES)
def test_computer_connect(mode, standin_factory, driver_factory):
    srv = standin_factory(mode, server_info=SERVER_INFO)
    drv = driver_factory(mode, srv.port, "--computer", "box-1", "--hwid", "HW-1")
    drv.expect(r"connected 10\.1\.2\.3 255\.255\.0\.0")

    ev = srv.wait_packet(1, 33)
    assert ev.message.hardware_id == "HW-1"
    assert ev.message.computer_name == "box-1"
    assert ev.message.client_version == "0.9.3.725"
    assert ev.message.platform_code == "LIN"
    assert not srv.packets(1, 35), "no sign-in without credentials"
    if mode == "agent":
        assert srv.events("connect_info")[0].detail["text"] == f"127.0.0.1:{srv.port}"
    if mode == "tls":
        assert srv.events("tls")[0].detail["version"] in ("TLSv1.2", "TLSv1.3")

    assert drv.query("computerid") == f"computerid {braced(COMPUTER_ID)}"
    assert drv.query("userid") == f"userid {ZERO}"
    # Server text with format characters is carried as it is.
    assert drv.query("info") == ("info proto=3 sw=5.2.0.1000 v1=7 v2=4294967294 feature= msgid=m-1 "
                                 "msgtype=notice msg=hello%s%n ts=2024-01-02")
    assert drv.query("acl") == f"acl 1 {braced(USER_ID)}=<ACL/>"
    # Nothing more is asked once the computer is accepted.
    drv.no_line(r"connected .*|error .*", 0.5)
    assert len(srv.packets(1, 33)) == 1


@pytest.mark.parametrize("mode", MODES)
def test_sign_in_and_sign_out(mode, standin_factory, driver_factory):
    srv = standin_factory(mode, users={"alice": "pw1"}, user_ids={"alice": USER_ID})
    drv = driver_factory(mode, srv.port)
    drv.expect(r"connected .*")
    domain = drv.query("state").split("ip=")[1].split()[0]
    domain = f"{domain}:{srv.port}"

    drv.send(f"signin alice pw1 {domain}")
    drv.expect(r"signin 1 0x00000000")
    ev = srv.wait_packet(1, 35)
    assert (ev.message.user_name, ev.message.password) == ("alice", "pw1")
    assert drv.query("userid") == f"userid {braced(USER_ID)}"

    # The same user again: the current state is reported, nothing is sent.
    drv.send(f"signin alice pw1 {domain}")
    drv.expect(r"signin 1 0x00000000")
    assert len(srv.packets(1, 35)) == 1

    drv.send("signout")
    drv.expect(r"signin 0 0x00000000")
    srv.wait_packet(1, 37)
    assert drv.query("userid") == f"userid {ZERO}"
    # Signing out keeps the computer connected: no disconnect.
    drv.no_line(r"disconnected", 0.3)


def test_sign_in_with_credentials_rides_every_new_link(standin_factory, driver_factory):
    srv = standin_factory("plain")
    drv = driver_factory("plain", srv.port, "--short-link", "0")
    drv.expect(r"connected .*")
    drv.send(f"signin bob pw 127.0.0.1:{srv.port}")
    drv.expect(r"signin 1 0x00000000")
    since = srv.next_index
    srv.drop()
    drv.expect(r"disconnected")
    drv.expect(r"signin 0 0x8007006b")
    drv.expect(r"connected .*")
    drv.expect(r"signin 1 0x00000000")
    # The new link signs the stored user in again (which connects the computer too).
    assert srv.packets(1, 35, since=since)
    assert not srv.packets(1, 33, since=since)


# status -> (computer status, reported sign-in result, reported computer error)
REFUSALS = [
    (2, 0, 0x80820002, None),
    (3, 0, 0x80820003, None),
    (6, 0, 0x80820006, None),
    (261, 0, 0x80820105, None),
    (262, 0, 0x80820106, None),
    (263, 0, 0x80820107, None),
    (264, 0, 0x80820108, None),
    (260, 262, 0x80820106, 0x80820106),
    (260, 0, 0x80820104, None),
]


@pytest.mark.parametrize("status,computer,result,error", REFUSALS,
                         ids=[f"{s}-{c}" for s, c, _, _ in REFUSALS])
def test_sign_in_refused(status, computer, result, error, standin_factory, driver_factory):
    srv = standin_factory("plain")
    drv = driver_factory("plain", srv.port, "--short-link", "0")
    drv.expect(r"connected .*")
    srv.configure(sign_in_status=status, computer_status=computer)
    drv.send(f"signin carol secret 127.0.0.1:{srv.port}")
    drv.expect(rf"signin 0 0x{result:08x}")
    if error is not None:
        assert f"error 0x{error:08x}" in [line for _, line in drv.seen]
    assert drv.query("userid") == f"userid {ZERO}"
    # The credentials are gone: the next link connects the computer alone.
    srv.configure(sign_in_status=0, computer_status=0)
    since = srv.next_index
    srv.drop()
    drv.expect(r"connected .*")
    assert srv.packets(1, 33, since=since)
    assert not srv.packets(1, 35, since=since)


@pytest.mark.parametrize("status", [2, 3, 262, 263])
def test_computer_refused(status, standin_factory, driver_factory):
    srv = standin_factory("plain", computer_status=status)
    drv = driver_factory("plain", srv.port)
    drv.expect(rf"error 0x{0x80820000 | status:08x}")
    # No further computer connect on this link, and no success.
    drv.no_line(r"connected .*|error .*", 0.5)
    assert len(srv.packets(1, 33)) == 1


def test_sign_out_refused_keeps_the_user_forgotten(standin_factory, driver_factory):
    srv = standin_factory("plain", sign_out_status=5)
    drv = driver_factory("plain", srv.port)
    drv.expect(r"connected .*")
    drv.send(f"signin dave pw 127.0.0.1:{srv.port}")
    drv.expect(r"signin 1 0x00000000")
    drv.send("signout")
    drv.expect(r"signin 1 0x80820005")
    # Whatever the server said, this computer no longer acts for the user.
    assert drv.query("userid") == f"userid {ZERO}"


def test_unusable_address_is_a_failure(standin_factory, driver_factory):
    srv = standin_factory("plain", server_info={"virtual_ip": "10.0.0.300", "netmask": "255.0.255.0"})
    drv = driver_factory("plain", srv.port, "--retry-min", "200", "--retry-max", "400")
    drv.expect(r"error 0x80810020")
    drv.no_line(r"connected .*", 0.3)
    # Asked again after the retry delay, and accepted once the answer is sound.
    srv.configure(server_info={"virtual_ip": "10.0.0.30", "netmask": "255.255.255.0"})
    drv.expect(r"connected 10\.0\.0\.30 255\.255\.255\.0", timeout=5)


@pytest.mark.parametrize("mode", MODES)
def test_server_packets_reach_their_handlers(mode, standin_factory, driver_factory):
    srv = standin_factory(mode)
    drv = driver_factory(mode, srv.port)
    drv.expect(r"connected .*")
    srv.send_user_event(70, b"hello")
    drv.expect(r"packet 2 70 0 5 68656c6c6f")
    srv.send_broadcast(b"\x01\x02\x03")
    drv.expect(r"packet 3 100 0 \d+ [0-9a-f]+")
    srv.send_routed_notification("10.0.0.9", "10.0.0.1", 1, b"\xAA")
    drv.expect(r"packet 3 99 0 \d+ [0-9a-f]+")
    # Types without a handler (4) or out of range (9) reach nobody.
    conn = srv.connection()
    import cvproto as cv
    conn.send(cv.NetData(pt=4, mt=1, payload=b"x"))
    conn.send(cv.NetData(pt=9, mt=1, payload=b"y"))
    srv.send_user_event(71, b"z")
    drv.expect(r"packet 2 71 0 1 7a")
    assert not [line for _, line in drv.seen if line.startswith(("packet 4", "packet 9"))]

    # And the other way: a packet sent through the link reaches the server.
    assert drv.query("send 2 64 c0ffee") == "send 0x00000000"
    ev = srv.wait_packet(2, 64)
    assert ev.packet.payload == bytes.fromhex("c0ffee")


KEEPALIVE = {"TcpHeartBeat": "1", "KeepAliveIntvl": "1", "KeepAliveTime": "1", "KeepAliveProbes": "2"}


@pytest.mark.parametrize("mode", MODES)
def test_keep_alive(mode, standin_factory, driver_factory):
    srv = standin_factory(mode)
    drv = driver_factory(mode, srv.port, feature=KEEPALIVE)
    drv.expect(r"connected .*")
    # A quiet link: this side pings and the server's pongs keep it up.
    srv.wait_packet(3, 104, timeout=6)
    drv.no_line(r"disconnected", 3.5)
    # The server's pings are answered.
    srv.send_ping()
    srv.wait_packet(3, 105, timeout=5)


@pytest.mark.parametrize("mode", MODES)
def test_dead_server_is_detected(mode, standin_factory, driver_factory):
    srv = standin_factory(mode)
    drv = driver_factory(mode, srv.port, feature=KEEPALIVE)
    drv.expect(r"connected .*")
    srv.configure(silent=True)
    start = time.monotonic()
    drv.expect(r"disconnected", timeout=15)
    assert time.monotonic() - start >= 1.5   # pings went unanswered first
    srv.configure(silent=False)
    drv.expect(r"connected .*", timeout=15)
