"""The UI-RPC client against a fake listening end that plays the service's
part by hand: status changes, answers under the client's cookie, events."""

import os
import socket
import subprocess
import threading

import pytest

import cvproto as cv
from uirpc_client import UiRpcClient

HERE = os.path.dirname(os.path.abspath(__file__))


class FakeService:
    """Accepts one client; answers 7/0 and 7/1 with a status change, holds
    7/3 requests and answers them when told (``answer_held``)."""

    def __init__(self) -> None:
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.received = []
        self.held = []
        self.conn = None
        self._seq = cv.SeqCounter()
        self._reasm = cv.Reassembler()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def send(self, packet: cv.NetData) -> None:
        packet.seq, packet.ack = self._seq.next(), self._reasm.last_seq
        self.conn.sendall(packet.to_bytes())

    def _serve(self) -> None:
        self.conn, _ = self.listener.accept()
        self._ready.set()
        while True:
            data = self.conn.recv(65536)
            if not data:
                return
            for packet in self._reasm.feed(data):
                self.received.append(packet)
                msg = cv.decode(packet)
                if packet.mt in (cv.MT_UIRPC_SIGN_IN, cv.MT_UIRPC_SIGN_OUT):
                    status = cv.UIRPCSignInStatusChange(
                        signed_in=packet.mt == cv.MT_UIRPC_SIGN_IN,
                        result=0 if msg.__class__ is cv.EmptyMessage or msg.password == "pw"
                        else cv.server_refusal(261))
                    self.send(status.packet())
                elif packet.mt == cv.MT_UIRPC_SERVER_REQUEST:
                    self.held.append((packet.cookie, msg.inner))

    def answer_held(self) -> None:
        """Answers the held requests newest first (order must not matter)."""
        for cookie, inner in reversed(self.held):
            reply = cv.NetData(pt=2, mt=inner.mt + 1, payload=inner.payload[::-1], cookie=777)
            self.send(cv.ProxiedNetData(0, reply).packet(cv.MT_UIRPC_SERVER_RESPONSE, cookie))
        self.held.clear()

    def close(self) -> None:
        if self.conn is not None:
            self.conn.close()
        self.listener.close()
        self._thread.join(5)


@pytest.fixture
def fake():
    svc = FakeService()
    yield svc
    svc.close()


def test_sign_in_status_and_stamping(fake):
    with UiRpcClient(fake.port).connect(timeout=3) as ui:
        ui.sign_in("alice", "bad", "corp.test")
        refused = ui.wait_status(timeout=3)
        assert (refused.signed_in, refused.result) == (True, 0x80820105)
        ui.sign_in("alice", "pw", "corp.test")
        assert ui.wait_status(lambda s: s.result == 0, timeout=3).signed_in
        ui.sign_out()
        assert not ui.wait_status(lambda s: not s.signed_in, timeout=3).signed_in
    sent = fake.received
    assert [(p.seq, p.ack) for p in sent] == [(1, 0), (2, 1), (3, 2)]
    assert cv.UIRPCSignIn.from_payload(sent[0].payload) == cv.UIRPCSignIn("alice", "bad", "corp.test")
    assert sent[2].mt == cv.MT_UIRPC_SIGN_OUT and sent[2].length == 0


def test_requests_match_answers_by_cookie_and_events(fake):
    with UiRpcClient(fake.port).connect(timeout=3) as ui:
        first = ui.send_request(64, b"abc")
        second = ui.send_request(66, b"xyz")
        assert (first, second) == (1, 2)
        while len(fake.held) < 2:
            ui.closed.wait(0.01)
        fake.answer_held()
        a1, a2 = ui.wait_answer(first, 3), ui.wait_answer(second, 3)
        assert (a1.inner.mt, a1.inner.payload, a1.result) == (65, b"cba", 0)
        assert (a2.inner.mt, a2.inner.payload) == (67, b"zyx")
        inner = cv.NetData(pt=2, mt=88, payload=b"news")
        fake.send(cv.ProxiedNetData(0, inner).packet(cv.MT_UIRPC_EVENT))
        assert ui.wait_event(timeout=3).inner.payload == b"news"
        with pytest.raises(TimeoutError):
            ui.wait_answer(99, timeout=0.1)
    wrapped = cv.ProxiedNetData.from_payload(fake.received[0].payload)
    assert wrapped.inner_checksums_ok and (wrapped.inner.pt, wrapped.inner.mt) == (2, 64)


def test_closed_by_the_service(fake):
    with UiRpcClient(fake.port).connect(timeout=3) as ui:
        fake._ready.wait(3)
        fake.conn.shutdown(socket.SHUT_RDWR)
        assert ui.closed.wait(3)


def test_program_form_prints_status(fake):
    out = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "uirpc_client.py"),
                          "--port", str(fake.port), "--wait", "0.5",
                          "sign-in", "alice", "pw", "corp.test"],
                         capture_output=True, text=True, timeout=10)
    assert out.returncode == 0, out.stderr
    assert '"signed_in": true' in out.stdout
