"""Shared fixtures: a minimal client of the server link, and clean-up."""

from __future__ import annotations

import os
import socket
import ssl
import sys
import threading
import time
from typing import List, Optional

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cvproto as cv  # noqa: E402
from make_test_ca import make_test_pki  # noqa: E402
from server_standin import ServerStandin  # noqa: E402


class LinkStub:
    """The client end of a server link, as plain as it can be: connect,
    optional connect-info block, optional TLS, then stamped packets."""

    def __init__(self, port: int, *, agent_text: Optional[str] = None,
                 tls_ca: Optional[str] = None, server_name: str = "localhost",
                 timeout: float = 5.0) -> None:
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.connect_info_reply: Optional[bytes] = None
        if agent_text is not None:
            self.sock.sendall(cv.pack_connect_info(agent_text))
            self.connect_info_reply = self._recv_exact(cv.CONNECTINFO_REPLY_SIZE)
        if tls_ca is not None:
            ctx = ssl.create_default_context(cafile=tls_ca)
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            self.sock = ctx.wrap_socket(self.sock, server_hostname=server_name)
        self.sock.settimeout(0.05)
        self.seq = cv.SeqCounter()
        self.reasm = cv.Reassembler()
        self.received: List[cv.NetData] = []
        self.eof = False

    def _recv_exact(self, count: int) -> bytes:
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def send(self, packet: cv.NetData) -> cv.NetData:
        packet.seq = self.seq.next()
        packet.ack = self.reasm.last_seq
        self.sock.sendall(packet.to_bytes())
        return packet

    def send_raw(self, data: bytes) -> None:
        self.sock.sendall(data)

    def pump(self) -> None:
        try:
            data = self.sock.recv(65536)
        except (socket.timeout, ssl.SSLWantReadError):
            return
        except (ConnectionResetError, ssl.SSLError):
            data = b""
        if not data:
            self.eof = True
            time.sleep(0.02)
            return
        self.received.extend(self.reasm.feed(data))

    def expect(self, pt: int, mt: int, timeout: float = 3.0, start: int = 0) -> cv.NetData:
        """The first received packet (from index ``start``) of that type."""
        deadline = time.monotonic() + timeout
        while True:
            for p in self.received[start:]:
                if p.pt == pt and p.mt == mt:
                    return p
            if time.monotonic() > deadline:
                raise TimeoutError(f"no {pt}/{mt}; got {[(p.pt, p.mt) for p in self.received]}")
            self.pump()

    def quiet_for(self, seconds: float) -> List[cv.NetData]:
        """Everything that arrives within ``seconds``."""
        start = len(self.received)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self.eof:
            self.pump()
        return self.received[start:]

    def wait_closed(self, timeout: float = 3.0) -> bool:
        deadline = time.monotonic() + timeout
        while not self.eof and time.monotonic() < deadline:
            self.pump()
        return self.eof

    def close(self) -> None:
        self.sock.close()


def connect_request(hardware_id: str = "HW-1", name: str = "pc1") -> cv.ComputerConnect:
    return cv.ComputerConnect(client_version=cv.CLIENT_VERSION, client_flag=1,
                              hardware_id=hardware_id, computer_name=name, connect_flag=0,
                              client_kind="0A1B2C3D-0000-4000-8000-00000000C0DE",
                              platform_code="LIN")


def sign_in_request(user: str, password: str, hardware_id: str = "HW-1") -> cv.UserSignIn:
    base = connect_request(hardware_id)
    return cv.UserSignIn(user_name=user, password=password, **{
        k: getattr(base, k) for k in ("client_version", "client_flag", "hardware_id",
                                      "computer_name", "connect_flag", "client_kind",
                                      "platform_code")})


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    return make_test_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def standin():
    """Factory of started stand-ins, all stopped at the end of the test."""
    made: List[ServerStandin] = []

    def make(**values) -> ServerStandin:
        srv = ServerStandin(**values).start()
        made.append(srv)
        return srv

    yield make
    for srv in made:
        srv.stop()


@pytest.fixture
def links():
    """Factory of LinkStubs, all closed at the end of the test."""
    made: List[LinkStub] = []

    def make(port: int, **kw) -> LinkStub:
        link = LinkStub(port, **kw)
        made.append(link)
        return link

    yield make
    for link in made:
        link.close()


@pytest.fixture(autouse=True)
def no_leftover_threads():
    """Every test must leave no thread of the stand-in running."""
    before = set(threading.enumerate())
    yield
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        extra = [t for t in threading.enumerate() if t not in before and t.is_alive()]
        if not extra:
            return
        time.sleep(0.05)
    pytest.fail(f"threads left running: {[t.name for t in extra]}")
