"""cvservice end to end: the real program against the server stand-in (TLS
on loopback), driven through its UI-RPC channel like the console client."""

from __future__ import annotations

import os
import re
import signal
import stat
import threading
import time

import pytest

import cvproto as cv
from conftest import HARDWARE_ID, INSTALL, client_xml
from uirpc_client import UiRpcClient
from waiting import wait_until

COMPUTER_ID = "{11111111-2222-3333-4444-555555555555}"
E_INVALIDARG = 0x80000003
E_SOCKET_NOBUFS = 0x80070069       # the server link's send queue is full
E_SOCKET_NOTCONN = 0x8007006B


def read_client_xml() -> str:
    try:
        with open(os.path.join(INSTALL, "Client.xml")) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def test_service_signs_in_forwards_and_stops_in_order(service_factory, standin):
    domain = f"localhost:{standin.port}"
    svc = service_factory(client=client_xml(Domain=domain, UserName="kept-user", Password="kept-pw",
                                            Extra="dropped"))
    # The service connects the computer on its own.
    connect = standin.wait_packet(cv.PT_SESSION, cv.MT_COMPUTER_CONNECT, timeout=15)
    assert connect.message.hardware_id == HARDWARE_ID

    # ... and records the connection in Client.xml (0600, no declaration).
    text = wait_until(lambda: 'VirtualIP VALUE="10.0.0.1"' in read_client_xml() and read_client_xml(), 10,
                      "Client.xml rewritten after the connect")
    assert not text.startswith("<?xml")
    for expected in ('<Registered VALUE="TRUE" />', f'<ComputerID VALUE="{COMPUTER_ID}" />',
                     '<Netmask VALUE="255.0.0.0" />', f'<Domain VALUE="{domain}" />',
                     '<ServerIP VALUE="localhost" />', f'<ServerPort VALUE="{standin.port}" />',
                     f'<HardwareID VALUE="{HARDWARE_ID}" />', '<UserName VALUE="kept-user" />',
                     '<Password VALUE="kept-pw" />'):
        assert expected in text, expected
    assert "Extra" not in text
    assert stat.S_IMODE(os.stat(os.path.join(INSTALL, "Client.xml")).st_mode) == 0o600

    svc.wait_listening()
    with UiRpcClient().connect(timeout=10) as ui:
        # Sign-in: the status change reaches the client.
        ui.sign_in("alice", "s3cret-pw", domain)
        st = ui.wait_status(lambda s: s.signed_in, timeout=15)
        assert st.result == 0
        assert str(st.local_computer_id).upper() == COMPUTER_ID.strip("{}")
        assert st.server_software_version == "5.2.0.1000"
        sign_in = standin.wait_packet(cv.PT_SESSION, cv.MT_USER_SIGN_IN, timeout=5)
        assert sign_in.message.user_name == "alice"

        # A forwarded request comes back under the client's own cookie.
        since = len(standin.events())
        cookie = ui.send_request(64, b"what-is-new", cookie=0x4321)
        answer = ui.wait_answer(cookie, timeout=10)
        assert answer.packet.cookie == 0x4321
        assert answer.result == 0
        assert answer.inner.pt == cv.PT_USER and answer.inner.mt == 65
        assert answer.inner.payload == b"what-is-new"
        forwarded = standin.wait_packet(cv.PT_USER, 64, since=since, timeout=5)
        assert forwarded.packet.payload == b"what-is-new"

        # Requests the service must not pass on are answered at once: another
        # protocol type, a damaged body, a damaged header, a size that does
        # not match.
        user = cv.NetData(pt=cv.PT_USER, mt=64, payload=b"x" * 60).to_bytes()
        bad_body = bytearray(user)
        bad_body[50] ^= 0xFF
        bad_header = bytearray(user)
        bad_header[2] ^= 0x01
        for n, raw in enumerate((cv.NetData(pt=cv.PT_COMPUTER, mt=104).to_bytes(), bytes(bad_body),
                                 bytes(bad_header), user[:-1])):
            wrapped = cv.Writer().dword(0).dword(len(raw)).bytes_(raw).getvalue()
            c = 0x7000 + n
            ui.send_packet(cv.NetData(pt=cv.PT_UIRPC, mt=cv.MT_UIRPC_SERVER_REQUEST, payload=wrapped, cookie=c))
            refused = ui.wait_answer(c, timeout=5)
            assert refused.result == 0x80000003, n
            assert refused.inner.pt == cv.PT_UIRPC and refused.inner.mt == 0 and refused.inner.payload == b""
        # Only the sound request reached the server.
        assert len(standin.events(kind="packet", pt=cv.PT_USER, since=since)) == 1

        # A server event reaches the connected client.
        standin.send_user_event(70, b"news")
        ev = ui.wait_event(timeout=10)
        assert ev.result == 0 and ev.inner.mt == 70 and ev.inner.payload == b"news"
        assert ev.inner.cookie == 0

        since = len(standin.events())
    # The client went away: its user is signed out.
    standin.wait_packet(cv.PT_SESSION, cv.MT_USER_SIGN_OUT, since=since, timeout=10)

    # SIGTERM stops the service in order, promptly.
    started = time.monotonic()
    assert svc.stop(signal.SIGTERM, timeout=10) == 0
    assert time.monotonic() - started < 5
    trace = svc.trace()
    assert "exited normally." in trace
    assert "-[void CServiceInstance::Stop()]" in trace
    assert "s3cret-pw" not in trace and "kept-pw" not in trace
    assert svc.stdout().startswith("Corvantis Professional [Version 1.2.0.2350]")


def test_each_connect_brings_the_network_up_and_each_loss_takes_it_down(service_factory, standin):
    svc = service_factory(client=client_xml(Domain=f"localhost:{standin.port}"), feature={"NetworkBridge": "1"})
    wait_until(lambda: 'VirtualIP VALUE="10.0.0.1"' in read_client_xml(), 15, "first connect recorded")
    standin.configure(server_info={"virtual_ip": "10.0.0.7"})
    standin.drop()
    wait_until(lambda: 'VirtualIP VALUE="10.0.0.7"' in read_client_xml(), 15, "second connect recorded")
    trace = svc.trace()
    assert trace.count("+[void CServiceInstance::HandleOnConnected(DWORD, DWORD)]") == 2
    assert trace.count("+[void CServiceInstance::HandleOnDisconnected()]") == 1
    assert "Promisc network is enabled" in trace
    assert svc.stop(signal.SIGTERM, timeout=10) == 0


def fill_the_link_queue(ui, sizes=(65536,)):
    """Requests pile up behind a server that reads nothing until the link's
    queue refuses them: for each size in turn, requests of that many bytes
    until one of them is refused (64 KiB fill its bytes, empty ones then its
    count). Returns the first refusal."""
    first = None
    for size in sizes:
        mine: list = []
        stop = threading.Event()

        def refused(cookies):
            return next((ui.answers[c] for c in cookies if c in ui.answers), None)

        def flood():
            # Nothing is answered but a refusal while the server reads nothing.
            while len(mine) < 2000 and not stop.is_set() and not ui.closed.is_set() and not refused(mine[-32:]):
                mine.append(ui.send_request(64, b"r" * size))

        thread = threading.Thread(target=flood, name="flood", daemon=True)
        thread.start()
        try:
            answer = wait_until(lambda: refused(list(mine)), 20, f"a request of {size} bytes refused")
        finally:
            stop.set()
            thread.join(10)
        assert answer.result == E_SOCKET_NOBUFS
        first = first or answer
    return first


def test_a_server_that_reads_nothing_never_holds_up_the_local_channel(service_factory, standin):
    svc = service_factory(client=client_xml(Domain=f"localhost:{standin.port}"))
    standin.wait_packet(cv.PT_SESSION, cv.MT_COMPUTER_CONNECT, timeout=15)
    svc.wait_listening()
    with UiRpcClient().connect(timeout=10) as ui:
        assert ui.request(64, b"before", timeout=10).result == 0
        standin.configure(read_packets=False)

        # Requests pile up behind the link, then its queue is full: the next
        # one is refused at once with the link's error.
        refused = fill_the_link_queue(ui)
        assert refused.inner.pt == cv.PT_UIRPC and refused.inner.mt == 0 and refused.inner.payload == b""
        assert not [a for a in list(ui.answers.values()) if a.result not in (0, E_SOCKET_NOBUFS)]

        # A request the service refuses by itself is answered at once.
        started = time.monotonic()
        cookie = ui.send_request(104, pt=cv.PT_COMPUTER, cookie=0x7777)
        answer = ui.wait_answer(cookie, timeout=10)
        print(f"local answer while the server reads nothing: {time.monotonic() - started:.3f} s")
        assert answer.result == E_INVALIDARG

        # A client that reads gets every event the server sends meanwhile,
        # more than the service keeps for a client that does not read.
        since = len(ui.events)
        for n in range(40):
            standin.send_user_event(70, bytes([n]) * 1048576)
        wait_until(lambda: len(ui.events) - since >= 40 or ui.closed.is_set(), 60, "40 MiB of events")
        assert not ui.closed.is_set()
        assert [ev.inner.payload[0] for ev in ui.events[since:]] == list(range(40))
    assert svc.stop(signal.SIGTERM, timeout=15) == 0


def test_a_late_password_change_lands_only_on_its_own_user(service_factory, standin):
    domain = f"localhost:{standin.port}"
    standin.configure(users={"alice": "alice-pw", "bob": "bob-pw"})
    # The server accepts alice's change 2 s late (status 0).
    standin.add_rule(cv.PT_USER, 85, action="answer", delay=2.0, payload=b"\0\0", count=1)
    svc = service_factory(client=client_xml(Domain=domain))
    svc.wait_listening()
    with UiRpcClient().connect(timeout=10) as ui:
        ui.sign_in("alice", "alice-pw", domain)
        assert ui.wait_status(lambda s: s.signed_in, timeout=15).result == 0
        change = cv.Writer().string("alice-pw").string("alice-new-pw").getvalue()
        cookie = ui.send_request(85, change)
        since = len(ui.statuses)
        ui.sign_in("bob", "bob-pw", domain)
        assert ui.wait_status(lambda s: s.signed_in, since=since, timeout=15).result == 0
        assert ui.wait_answer(cookie, timeout=10).result == 0  # alice's change, accepted now

        # The next link signs bob in with his own password.
        since, events = len(ui.statuses), len(standin.events())
        standin.drop()
        sign_in = standin.wait_packet(cv.PT_SESSION, cv.MT_USER_SIGN_IN, since=events, timeout=15)
        assert sign_in.message.user_name == "bob"
        st = ui.wait_status(lambda s: s.result != E_SOCKET_NOTCONN, since=since, timeout=15)
        assert st.signed_in and st.result == 0, hex(st.result)
    assert "password of bob replaced" not in svc.trace()
    assert "alice-new-pw" not in svc.trace() and "bob-pw" not in svc.trace()


# With the link's queue full of the console's requests and the server
# reading nothing, a sign-out (asked, or the console leaving) and a sign-in
# still reach the server once it reads again, on the same link, and the
# console hears how its sign-in ended.
@pytest.mark.parametrize("step", ["sign-out", "sign-in", "console leaves"])
def test_a_sign_in_or_out_meeting_a_full_queue_reaches_the_server(service_factory, standin, step):
    domain = f"localhost:{standin.port}"
    svc = service_factory(client=client_xml(Domain=domain))
    standin.wait_packet(cv.PT_SESSION, cv.MT_COMPUTER_CONNECT, timeout=15)
    svc.wait_listening()
    ui = UiRpcClient().connect(timeout=10)
    try:
        if step != "sign-in":
            ui.sign_in("alice", "alice-pw", domain)
            assert ui.wait_status(lambda s: s.signed_in, timeout=15).result == 0
        link = standin.connection()
        assert link.user_name == ("alice" if step != "sign-in" else None)
        standin.configure(read_packets=False)
        fill_the_link_queue(ui, sizes=(65536, 0))  # full by bytes, then by count: nothing more fits

        since, statuses = standin.next_index, len(ui.statuses)
        # The service takes the step while the queue is still full (the
        # server has more than 16 MiB to read before it).
        marker = "-[CClientProt::_SignIn()]" if step == "sign-in" else "CClientProt::SignOut()"
        done = svc.trace().count(marker)
        if step == "sign-in":
            ui.sign_in("bob", "bob-pw", domain)
        elif step == "sign-out":
            ui.sign_out()
        else:
            ui.close()
        wait_until(lambda: svc.trace().count(marker) > done, 10, f"the service takes the {step}")
        standin.configure(read_packets=True)
        resumed = time.monotonic()

        if step == "sign-in":
            asked = standin.wait_packet(cv.PT_SESSION, cv.MT_USER_SIGN_IN, since=since, timeout=60)
            assert asked.message.user_name == "bob"
            status = ui.wait_status(lambda s: s.signed_in, since=statuses, timeout=30)
            assert status.result == 0
            wait_until(lambda: link.user_name == "bob", 10, "bob signed in at the server")
        else:
            standin.wait_packet(cv.PT_SESSION, cv.MT_USER_SIGN_OUT, since=since, timeout=60)
            wait_until(lambda: link.user_name is None, 10, "alice signed out at the server")
        assert not link.closed.is_set(), "the link had to end"
        print(f"{step}: at the server {time.monotonic() - resumed:.1f} s after it reads again")
    finally:
        ui.close()
    assert svc.stop(signal.SIGTERM, timeout=15) == 0


def test_sigint_stops_a_service_that_reaches_no_server(service_factory):
    # Port 1 on loopback: nothing listens; the link keeps retrying.
    svc = service_factory(client=client_xml(Domain="localhost:1"))
    svc.wait_listening()
    with UiRpcClient().connect(timeout=10) as ui:
        ui.sign_in("bob", "pw", "localhost:1")
        st = ui.wait_status(timeout=15)
        assert not st.signed_in
    assert svc.stop(signal.SIGINT, timeout=10) == 0


def test_a_failed_start_exits_with_status_2(service_factory):
    # An empty hardware identifier in Client.xml refuses the server link.
    svc = service_factory(client=client_xml(HardwareID=""))
    assert svc.wait(timeout=15) == 2
    err = svc.stderr()
    assert re.search(r"cvservice failed to start due to error -2147483645\.", err), err
    assert "failed to start due to error -2147483645." in svc.trace()


@pytest.mark.parametrize("args", [["--help"], ["-log"], ["-dbroot"], ["-x", "y"], ["-dbroot", "a" * 260],
                                  ["-log", "/tmp", "-dbroot"]])
def test_usage_and_exit_status_1(service_factory, args):
    svc = service_factory(args=args)
    assert svc.wait(timeout=10) == 1
    err = svc.stderr()
    assert "Usage: " in err and "[-dbroot DBROOT] [--help]" in err
    assert "-dbroot: specify a writable path to store user data." in err
