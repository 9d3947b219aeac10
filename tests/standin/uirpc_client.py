"""A small console-client side of the UI-RPC channel, for end-to-end tests.

It connects to the service on 127.0.0.1 (port 32975 unless told), speaks
packets of protocol type 7, and keeps what the service sends:

* 7/0 sign-in (user, password, domain) and 7/1 sign-out go out; the outcome
  comes back as 7/2 sign-in status changes (``wait_status``);
* 7/3 wraps one request for the server (a whole protocol-type-2 packet);
  the service answers with 7/4 under the same cookie, carrying the
  forwarding result and the server's answer or an empty 7/0 packet
  (``request`` / ``send_request`` + ``wait_answer``);
* 7/5 carries an unsolicited server packet (``wait_event``).

Every packet sent is stamped with this end's sequence number (1 first) and,
as Ack, the Seq of the last packet received.

    with UiRpcClient(port).connect(timeout=10) as ui:
        ui.sign_in("alice", "secret", "example.test")
        st = ui.wait_status(lambda s: s.signed_in)
        ans = ui.request(64, b"...")       # ans.result, ans.inner (NetData)
        ev = ui.wait_event()               # ProxiedNetData, ev.inner

Program form: ``uirpc_client.py [--port P] sign-in USER PASSWORD DOMAIN``,
``sign-out``, or ``request MT [PAYLOAD_HEX]``; prints what comes back as
JSON lines for ``--wait`` seconds (default 5).
"""

from __future__ import annotations

import argparse
import json
import os
import select
import socket
import sys
import threading
import time
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cvproto as cv  # noqa: E402

UIRPC_PORT = 32975


@dataclass
class Answer:
    """The service's 7/4 to one forwarded request."""

    cookie: int
    result: int
    inner: Optional[cv.NetData]
    packet: cv.NetData

    @property
    def failed(self) -> bool:
        return self.result & 0x80000000 != 0


class UiRpcClient:
    """One connection to the service's UI-RPC channel and its reader thread."""

    def __init__(self, port: int = UIRPC_PORT, host: str = "127.0.0.1") -> None:
        self.host = host
        self.port = port
        self._sock: Optional[socket.socket] = None
        self._send_lock = threading.Lock()
        self._seq = cv.SeqCounter()
        self._reasm = cv.Reassembler()
        self._cond = threading.Condition()
        self._cookie = 0
        self._pending: set = set()
        self.answers: Dict[int, Answer] = {}
        self.statuses: List[cv.UIRPCSignInStatusChange] = []
        self.events: List[cv.ProxiedNetData] = []
        self.received: List[cv.NetData] = []
        self.closed = threading.Event()
        self._stop = threading.Event()
        self._thread: Optional[threading.Thread] = None

    # ---- connection ----------------------------------------------------------

    def connect(self, timeout: float = 10.0) -> "UiRpcClient":
        """Connects, retrying every 0.1 s until ``timeout`` (the service may
        still be starting)."""
        deadline = time.monotonic() + timeout
        while True:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                sock.settimeout(max(0.1, deadline - time.monotonic()))
                sock.connect((self.host, self.port))
                break
            except OSError:
                sock.close()
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.1)
        sock.settimeout(None)
        self._sock = sock
        self._thread = threading.Thread(target=self._reader, name="uirpc-reader", daemon=True)
        self._thread.start()
        return self

    def close(self) -> None:
        """Closes the connection (the service then signs the user out)."""
        self._stop.set()
        if self._thread is not None:
            self._thread.join(5)
            self._thread = None
        if self._sock is not None:
            self._sock.close()
            self._sock = None

    def __enter__(self) -> "UiRpcClient":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # ---- sending -------------------------------------------------------------

    def send_packet(self, packet: cv.NetData) -> cv.NetData:
        """Stamps Seq and Ack and writes the packet; returns what was sent."""
        with self._send_lock:
            packet.seq = self._seq.next()
            packet.ack = self._reasm.last_seq
            self._sock.sendall(packet.to_bytes())
        return packet

    def sign_in(self, user: str, password: str, domain: str) -> None:
        self.send_packet(cv.UIRPCSignIn(user, password, domain).packet())

    def sign_out(self) -> None:
        self.send_packet(cv.NetData(pt=cv.PT_UIRPC, mt=cv.MT_UIRPC_SIGN_OUT))

    def _next_cookie(self) -> int:
        with self._cond:
            while True:
                self._cookie = (self._cookie + 1) & 0xFFFF
                if self._cookie and self._cookie not in self._pending:
                    self._pending.add(self._cookie)
                    return self._cookie

    def send_request(self, mt: int, payload: bytes = b"", pt: int = cv.PT_USER,
                     inner: Optional[cv.NetData] = None, cookie: Optional[int] = None) -> int:
        """Wraps one request for the server in a 7/3 and sends it; returns
        the cookie its answer will carry.  ``inner`` sends a packet as it is
        (a damaged one, say) instead of building one from ``pt``/``mt``."""
        if inner is None:
            inner = cv.NetData(pt=pt, mt=mt, payload=bytes(payload))
        cookie = self._next_cookie() if cookie is None else cookie
        wrapped = cv.ProxiedNetData(result=0, inner=inner)
        self.send_packet(wrapped.packet(cv.MT_UIRPC_SERVER_REQUEST, cookie))
        return cookie

    def request(self, mt: int, payload: bytes = b"", pt: int = cv.PT_USER,
                timeout: float = 10.0) -> Answer:
        return self.wait_answer(self.send_request(mt, payload, pt), timeout)

    # ---- receiving -----------------------------------------------------------

    def _wait(self, ready: Callable[[], object], timeout: float, what: str):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                value = ready()
                if value is not None:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no {what} within {timeout}s")
                self._cond.wait(left)

    def wait_answer(self, cookie: int, timeout: float = 10.0) -> Answer:
        answer = self._wait(lambda: self.answers.get(cookie), timeout, f"answer {cookie}")
        with self._cond:
            self._pending.discard(cookie)
        return answer

    def wait_status(self, predicate: Optional[Callable] = None, timeout: float = 10.0,
                    since: int = 0) -> cv.UIRPCSignInStatusChange:
        """The first status change from index ``since`` on that satisfies
        ``predicate`` (any when None)."""
        return self._wait(lambda: _first(self.statuses, since, predicate), timeout,
                          "sign-in status")

    def wait_event(self, timeout: float = 10.0, since: int = 0,
                   predicate: Optional[Callable] = None) -> cv.ProxiedNetData:
        return self._wait(lambda: _first(self.events, since, predicate), timeout, "event")

    def _reader(self) -> None:
        poller = select.poll()
        poller.register(self._sock, select.POLLIN)
        try:
            while not self._stop.is_set():
                if not poller.poll(100):
                    continue
                data = self._sock.recv(65536)
                if not data:
                    break
                for packet in self._reasm.feed(data):
                    self._dispatch(packet)
        except OSError:
            pass
        finally:
            self.closed.set()
            with self._cond:
                self._cond.notify_all()

    def _dispatch(self, packet: cv.NetData) -> None:
        message = None
        if packet.pt == cv.PT_UIRPC:
            try:
                message = cv.decode(packet)
            except cv.ProtocolError:
                message = None
        with self._cond:
            self.received.append(packet)
            if isinstance(message, cv.UIRPCSignInStatusChange):
                self.statuses.append(message)
            elif isinstance(message, cv.ProxiedNetData):
                if packet.mt == cv.MT_UIRPC_SERVER_RESPONSE:
                    self.answers[packet.cookie] = Answer(packet.cookie, message.result,
                                                         message.inner, packet)
                elif packet.mt == cv.MT_UIRPC_EVENT:
                    self.events.append(message)
            self._cond.notify_all()


def _first(items: list, since: int, predicate: Optional[Callable]):
    for item in items[since:]:
        if predicate is None or predicate(item):
            return item
    return None


def _describe(packet: cv.NetData) -> dict:
    out = {"pt": packet.pt, "mt": packet.mt, "cookie": packet.cookie, "seq": packet.seq}
    try:
        msg = cv.decode(packet)
    except cv.ProtocolError as exc:
        out["error"] = str(exc)
    else:
        if msg is not None:
            out["message"] = msg.to_json()
    return out


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description="Talk to cvservice's UI-RPC channel.")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=UIRPC_PORT)
    p.add_argument("--wait", type=float, default=5.0, help="seconds to print what comes back")
    sub = p.add_subparsers(dest="command", required=True)
    s = sub.add_parser("sign-in")
    s.add_argument("user")
    s.add_argument("password")
    s.add_argument("domain")
    sub.add_parser("sign-out")
    r = sub.add_parser("request")
    r.add_argument("mt", type=int)
    r.add_argument("payload_hex", nargs="?", default="")
    args = p.parse_args(argv)

    with UiRpcClient(args.port, args.host).connect() as ui:
        if args.command == "sign-in":
            ui.sign_in(args.user, args.password, args.domain)
        elif args.command == "sign-out":
            ui.sign_out()
        else:
            ui.send_request(args.mt, bytes.fromhex(args.payload_hex))
        shown = 0
        deadline = time.monotonic() + args.wait
        while time.monotonic() < deadline and not ui.closed.is_set():
            time.sleep(0.05)
            with ui._cond:
                new = ui.received[shown:]
            for packet in new:
                print(json.dumps(_describe(packet)), flush=True)
            shown += len(new)
    return 0


if __name__ == "__main__":
    sys.exit(main())
