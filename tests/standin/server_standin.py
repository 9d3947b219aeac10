"""A scriptable stand-in of the network's server, for tests of cvservice.

The real server is outside this system.  This stand-in speaks its side of
the server link as the client expects it, and can be told to misbehave.

What the server does on one link, step by step
-----------------------------------------------
1. Accept the TCP connection (``refuse_connections`` closes it at once).
2. Agent mode (``agent``): read the 265-byte connect-info block ("A1A1",
   the domain name as text) in the clear, and answer with the 12-byte reply
   carrying ``connect_info_result`` (negative refuses and closes).
   ``connect_info_reply`` picks a faulty reply instead: "none" (silence),
   "split" (two TCP sends), "extra" (trailing bytes), "bad_size".
3. TLS (``tls_cert`` and ``tls_key``): the TLS 1.2+ server handshake.
4. Packets: every packet received is recorded as an event, then answered:
   * 1/33 computer connect  -> 1/34 with ``computer_status`` and the
     ``server_info`` (virtual address from ``addresses[hardware id]`` or
     ``server_info.virtual_ip``, the computer's id from
     ``computer_ids[hardware id]`` or ``server_info.local_computer_id``);
   * 1/35 user sign-in      -> 1/36 with ``sign_in_status`` (or 261 when
     ``users`` is set and the name or password does not match), the user's
     id (``user_ids[name]`` or ``server_info.user_id``) and the computer
     part as for 1/33;
   * 1/37 user sign-out     -> 1/38 with ``sign_out_status``;
   * 3/104 ping             -> 3/105 pong (unless ``answer_pings`` is off);
   * 2/Mt with a cookie     -> 2/Mt+1, same cookie, echoing the payload
     (or what a user handler or a rule gives);
   * 3/99 routed notification and 3/100 broadcast are relayed to the other
     accepted computers by virtual address (``relay``), as they came: only
     Seq, Ack and the header sum are stamped anew (Cookie, body sum and the
     reserved bytes stay).
   Answers copy the request's cookie; every packet sent is stamped with the
   link's own sequence number (1 first) and, as Ack, the Seq of the last
   packet received.
   Every Pt 3 packet also gets a "peer" event, its log line: the Mt, the
   routed type and, for peer data (direct, or a routed tunnel packet), the
   CPeerData type; type 2 is decompressed with python3-lzo ("lzo": "ok" or
   "bad", with the frame's length).
6. Computers and users (``announce``): when a computer is accepted the
   other accepted computers get 3/106 with its address and the newcomer
   gets 3/107 listing them (when there are any); when its link ends they
   get 3/103; when a user signs in or out on it they get 3/101 (action 1
   or 0) with the user's id and its address.  Whatever ``announce`` says,
   the watchers of ``watch_links`` hear each computer come and go (the
   user network sends its presence events from there).
5. Keep-alive: ``ping_interval`` sends a ping every so many seconds;
   ``dead_after`` closes a link that has sent nothing for so long (event
   "dead").  ``drop_after`` closes every link that long after it came up.
   ``read_packets`` off: the server stops reading its links (what clients
   send piles up in the sockets, nothing is answered) and still sends what
   it is told to, as a server whose reader is stuck does.

Rules change single answers: ``add_rule(pt, mt, action, delay, status,
...)`` makes the next ``count`` (or every) matching request be answered
late, not at all ("silent"), by closing the link ("close"), with another
status, another payload, another Mt or another cookie.  ``silent`` makes
the whole server answer nothing, pings included.

Library use (from a pytest)::

    with ServerStandin(agent=True, tls_cert=c, tls_key=k) as srv:
        ... point the service at ("127.0.0.1", srv.port) ...
        ev = srv.wait_packet(PT_SESSION, MT_COMPUTER_CONNECT, timeout=5)
        srv.send_user_event(70, b"...")
        srv.configure(computer_status=262)
        srv.add_rule(1, 35, action="answer", delay=2.0, count=1)

Program use::

    /usr/bin/python3 server_standin.py --port 0 --port-file F \\
        [--tls-cert C --tls-key K] [--agent] [--control SOCK] [--record F] ...

prints the bound port on its first output line, writes it to the port file
(through a temporary file and a rename), and runs until SIGTERM, SIGINT or
the "shutdown" control command.  ``--config FILE`` takes a JSON object with
the same keys as ``configure``; ``--user-network FILE`` a JSON object that
``user_network.UserNetwork.from_json`` reads, whose network then answers the
console's requests (protocol type 2).

Control socket (``--control PATH``): a Unix stream socket, reachable from
other network namespaces; one JSON object per line in, one per line out,
``{"ok": true, ...}`` or ``{"ok": false, "error": "..."}``.  Commands:

* ``{"cmd": "configure", "values": {...}}``  (keys of ``StandinConfig``;
  ``server_info`` as an object; ACL entries as {"user_id", "acl", "text"})
* ``{"cmd": "rule", "pt": 1, "mt": 35, "action": "answer", "delay": 0.5,
  "status": 261, "computer_status": 0, "payload_hex": "", "answer_mt": 36,
  "answer_cookie": 7, "count": 1}``  (all but pt, mt optional);
  ``{"cmd": "clear_rules"}``
* ``{"cmd": "events", "since": 0, "kind": "packet", "pt": 1, "mt": 33}``
  -> ``{"events": [...], "next": N}``
* ``{"cmd": "wait", "kind": "packet", "pt": 1, "mt": 33, "since": 0,
  "timeout": 5}`` -> ``{"event": {...}}``
* ``{"cmd": "connections"}`` -> ``{"connections": [...]}``
* ``{"cmd": "send", "what": W, "conn": ID, ...}`` with W one of
  user_event (mt, payload_hex), packet (pt, mt, cookie, payload_hex),
  routed_notification (source, destination, routed_type, data_hex),
  broadcast (data_hex), set_computer_acl (acl), computer_open (address),
  computer_close (address), computer_open_new (entries), user_acl_update
  (user_id, peer_address, action), ping, raw (hex); without "conn" the
  newest open link.
* ``{"cmd": "drop", "conn": ID, "delay": 0, "reset": false}``
* ``{"cmd": "shutdown"}``

Events (``events()``, the record file, the control socket) have a ``kind``:
accept, refused, connect_info, connect_info_bad, tls, tls_failed, up,
packet, peer, sent, sent_raw, relayed, unroutable, dead, close.  Packet events
carry the header fields, the payload and the decoded message (the sign-in's
test password included: the record file is test data).
"""

from __future__ import annotations

import argparse
import dataclasses
import heapq
import itertools
import json
import os
import select
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import uuid
from collections import deque
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cvproto as cv  # noqa: E402

# --------------------------------------------------------------------------
# Configuration
# --------------------------------------------------------------------------


@dataclass
class ServerInfo:
    """What the server tells a computer in its connect and sign-in answers."""

    software_version: str = "5.2.0.1000"
    protocol_version: int = 3
    local_computer_id: uuid.UUID = uuid.UUID("11111111-2222-3333-4444-555555555555")
    user_id: uuid.UUID = uuid.UUID("99999999-8888-7777-6666-555555555555")
    virtual_ip: str = "10.0.0.1"
    netmask: str = "255.0.0.0"
    acl: List[cv.AclEntry] = field(default_factory=list)
    packet_filter: str = ""
    server_value1: int = 0
    server_value2: int = 0
    client_message_id: str = ""
    client_message_type: str = ""
    client_message: str = ""
    custom_timestamp: str = ""


@dataclass
class Rule:
    """Changes the answer to matching requests (``pt``/``mt`` None: any).

    action: "answer" (after ``delay`` seconds), "silent" (no answer),
    "close" (drop the link after ``delay``).  ``count``: how many requests
    it applies to (None: all).  ``status``/``computer_status`` override the
    configured statuses; ``payload`` replaces the answer's payload;
    ``answer_mt``/``answer_cookie`` replace its Mt and cookie.
    """

    pt: Optional[int] = None
    mt: Optional[int] = None
    action: str = "answer"
    delay: float = 0.0
    status: Optional[int] = None
    computer_status: Optional[int] = None
    payload: Optional[bytes] = None
    answer_mt: Optional[int] = None
    answer_cookie: Optional[int] = None
    count: Optional[int] = None

    def matches(self, pt: int, mt: int) -> bool:
        return (self.pt is None or self.pt == pt) and (self.mt is None or self.mt == mt)


# The console's list requests (categories, server computers, user view,
# presence) and the answer of an empty list: WORD status 0, WORD count 0.
EMPTY_LIST_REQUESTS = (64, 66, 68, 70)
EMPTY_LIST_ANSWER = cv.Writer().word(0).word(0).getvalue()


@dataclass
class StandinConfig:
    host: str = "127.0.0.1"
    port: int = 0
    # Link set-up.
    refuse_connections: bool = False
    agent: bool = False
    connect_info_result: int = 0
    connect_info_reply: str = "normal"     # normal | none | split | extra | bad_size
    tls_cert: Optional[str] = None
    tls_key: Optional[str] = None
    tls_max_version: Optional[str] = None  # "1.2" to hold the link at TLS 1.2
    setup_timeout: float = 5.0
    # Session answers.
    computer_status: int = 0
    sign_in_status: int = 0
    sign_out_status: int = 0
    users: Dict[str, str] = field(default_factory=dict)
    user_ids: Dict[str, str] = field(default_factory=dict)    # user name -> GUID text
    addresses: Dict[str, str] = field(default_factory=dict)   # hardware id -> address
    computer_ids: Dict[str, str] = field(default_factory=dict)  # hardware id -> GUID text
    server_info: ServerInfo = field(default_factory=ServerInfo)
    # Protocol type 2: "echo" answers with the request's payload, "silent" not at
    # all, "lists" answers the list requests (64, 66, 68, 70) with an empty list
    # (status 0, no entries) and echoes the others.
    user_request_mode: str = "echo"
    # Keep-alive and link life.
    answer_pings: bool = True
    ping_interval: float = 0.0
    dead_after: float = 0.0
    drop_after: float = 0.0
    silent: bool = False
    read_packets: bool = True
    relay: bool = True
    # Computers are told of each other as they come and go (Mt 106/103, Mt 107
    # to a newcomer) and of users signing in and out (Mt 101).
    announce: bool = True
    record_path: Optional[str] = None


def _apply_values(cfg: StandinConfig, values: dict) -> None:
    """Sets config keys from plain values (as JSON carries them)."""
    names = {f.name for f in dataclasses.fields(StandinConfig)}
    for key, value in values.items():
        if key not in names:
            raise KeyError(f"unknown setting {key!r}")
        if key == "server_info":
            if isinstance(value, ServerInfo):
                cfg.server_info = value
            else:
                _apply_server_info(cfg.server_info, value)
        else:
            setattr(cfg, key, value)


def _acl_entry(value) -> cv.AclEntry:
    if isinstance(value, cv.AclEntry):
        return value
    return cv.AclEntry(user_id=cv.as_guid(value["user_id"]), acl=value.get("acl", ""),
                       text=value.get("text", ""))


def _apply_server_info(info: ServerInfo, values: dict) -> None:
    names = {f.name for f in dataclasses.fields(ServerInfo)}
    for key, value in values.items():
        if key not in names:
            raise KeyError(f"unknown server_info field {key!r}")
        if key in ("local_computer_id", "user_id"):
            value = cv.as_guid(value)
        elif key == "acl":
            value = [_acl_entry(v) for v in value]
        setattr(info, key, value)


# --------------------------------------------------------------------------
# Events
# --------------------------------------------------------------------------


@dataclass
class Event:
    """One thing that happened, in order (``index``), with the time in
    seconds since the stand-in started."""

    index: int
    time: float
    conn: Optional[int]
    kind: str
    packet: Optional[cv.NetData] = None
    message: Optional[cv.Message] = None
    detail: dict = field(default_factory=dict)

    @property
    def pt(self) -> Optional[int]:
        return self.packet.pt if self.packet else None

    @property
    def mt(self) -> Optional[int]:
        return self.packet.mt if self.packet else None

    @property
    def cookie(self) -> Optional[int]:
        return self.packet.cookie if self.packet else None

    def matches(self, kind=None, pt=None, mt=None, conn=None) -> bool:
        return ((kind is None or self.kind == kind) and (pt is None or self.pt == pt)
                and (mt is None or self.mt == mt) and (conn is None or self.conn == conn))

    def to_json(self) -> dict:
        out = {"index": self.index, "time": round(self.time, 6), "conn": self.conn,
               "kind": self.kind}
        if self.packet is not None:
            p = self.packet
            out.update(pt=p.pt, mt=p.mt, cookie=p.cookie, seq=p.seq, ack=p.ack,
                       length=p.length, payload=p.payload.hex())
        if self.message is not None:
            out["message_class"] = type(self.message).__name__
            out["message"] = self.message.to_json()
        out.update(cv._jsonable(self.detail))
        return out


# --------------------------------------------------------------------------
# One link
# --------------------------------------------------------------------------


class _LinkClosed(Exception):
    pass


def _server_tls_context(cfg: StandinConfig) -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    if cfg.tls_max_version == "1.2":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cfg.tls_cert, cfg.tls_key)
    return ctx


class Connection:
    """One client link, served by its own thread.

    The thread does everything on the socket: the connect-info exchange and
    the TLS handshake (blocking, in short steps so a stop is noticed), then
    a poll loop that reads, answers, runs the link's timers and writes what
    other threads queued.  One thread per socket keeps an SSL object from
    being used by two threads at once.  Other threads only queue packets,
    timers and the close request, and wake the loop.
    """

    def __init__(self, server: "ServerStandin", sock: socket.socket, peer, cid: int):
        self.server = server
        self.id = cid
        self.peer = peer
        self._sock = sock
        self._lock = threading.Lock()          # guards the three queues below
        self._outq: deque = deque()            # NetData or raw bytes to send
        self._pending_timers: list = []        # (delay, fn) from other threads
        self._close_request = None             # (reset, reason)
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)
        # Loop-thread state.
        self._timers: list = []
        self._timer_order = itertools.count()
        self._read_more = False  # the last pass stopped reading at its bound
        self._outbuf = bytearray()
        self._discard = False
        self._seq = cv.SeqCounter()
        self._reasm = cv.Reassembler()
        self.last_rx = time.monotonic()
        # What the link learned (read by tests).
        self.connect_info: Optional[str] = None
        self.tls_version: Optional[str] = None
        self.hardware_id: Optional[str] = None
        self.computer_name: Optional[str] = None
        self.virtual_ip: Optional[str] = None
        self.accepted = False
        self.user_name: Optional[str] = None
        self.user_id = cv.ZERO_GUID
        self.close_reason: Optional[str] = None
        self.up = threading.Event()
        self.closed = threading.Event()
        self._thread = threading.Thread(target=self._run, name=f"standin-link-{cid}",
                                        daemon=True)

    # ---- any thread ------------------------------------------------------

    def send(self, packet: cv.NetData) -> None:
        """Queues a packet; the link thread stamps Seq and Ack as it writes."""
        self._enqueue(packet)

    def relay(self, packet: cv.NetData) -> None:
        """Queues a received packet as it came: the link thread restamps only
        Seq, Ack and the header sum (Cookie and body sum stay)."""
        self._enqueue(_Relayed(packet))

    def send_raw(self, data: bytes) -> None:
        """Queues bytes as they are (garbage, half packets, damaged sums)."""
        self._enqueue(bytes(data))

    def close(self, delay: float = 0.0, reset: bool = False, reason: str = "dropped") -> None:
        """Drops the link after ``delay`` seconds; ``reset`` sends an RST."""
        if delay > 0:
            self.call_later(delay, lambda: self._request_close(reset, reason))
        else:
            self._request_close(reset, reason)

    def call_later(self, delay: float, fn: Callable[[], None]) -> None:
        """Runs ``fn`` on the link thread after ``delay`` seconds."""
        with self._lock:
            self._pending_timers.append((delay, fn))
        self._wake()

    def wait_up(self, timeout: float = 5.0) -> bool:
        return self.up.wait(timeout)

    def describe(self) -> dict:
        return {"id": self.id, "peer": list(self.peer), "up": self.up.is_set(),
                "closed": self.closed.is_set(), "connect_info": self.connect_info,
                "tls_version": self.tls_version, "hardware_id": self.hardware_id,
                "computer_name": self.computer_name, "virtual_ip": self.virtual_ip,
                "accepted": self.accepted, "user_name": self.user_name,
                "close_reason": self.close_reason}

    def _enqueue(self, item) -> None:
        with self._lock:
            self._outq.append(item)
        self._wake()

    def _request_close(self, reset: bool, reason: str) -> None:
        with self._lock:
            if self._close_request is None:
                self._close_request = (reset, reason)
        self._wake()

    def _wake(self) -> None:
        # Under the lock, so the descriptor cannot be closed (and reused)
        # between the test and the write.
        with self._lock:
            if self._wake_w.fileno() < 0:
                return
            try:
                self._wake_w.send(b"\0")
            except OSError:
                pass  # already awake: the pipe is full

    # ---- link thread -----------------------------------------------------

    def _run(self) -> None:
        reset = False
        try:
            self._setup()
            if not self._discard:
                self.up.set()
                self.server._record(self, "up", tls_version=self.tls_version)
                self._arm_link_timers()
            reset = self._loop()
        except _LinkClosed as exc:
            self.close_reason = self.close_reason or str(exc) or "peer closed"
        except Exception as exc:  # odd input or a faulty user handler: end this link only
            self.close_reason = self.close_reason or f"{type(exc).__name__}: {exc}"
        finally:
            self._finish(reset)

    def _stopping(self) -> bool:
        return self.server._stop.is_set() or self._close_request is not None

    def _recv_exact(self, count: int) -> bytes:
        """Blocking read of a set-up block, in 0.1 s steps up to the limit."""
        data = bytearray()
        deadline = time.monotonic() + self.server.config.setup_timeout
        self._sock.settimeout(0.1)
        while len(data) < count:
            if self._stopping():
                raise _LinkClosed("stopped during set-up")
            if time.monotonic() > deadline:
                raise _LinkClosed("set-up timed out")
            try:
                chunk = self._sock.recv(count - len(data))
            except socket.timeout:
                continue
            if not chunk:
                raise _LinkClosed("peer closed during set-up")
            data += chunk
        return bytes(data)

    def _setup(self) -> None:
        cfg = self.server.config
        if cfg.agent:
            self._connect_info_exchange(cfg)
        if cfg.tls_cert:
            self._tls_handshake(cfg)
        self._sock.setblocking(False)

    def _connect_info_exchange(self, cfg: StandinConfig) -> None:
        """Agent mode: the client's 265-byte block comes first, in the clear;
        the server answers with the 12-byte reply before anything else."""
        block = self._recv_exact(cv.CONNECTINFO_SIZE)
        try:
            self.connect_info = cv.parse_connect_info(block)
        except cv.ProtocolError as exc:
            self.server._record(self, "connect_info_bad", error=str(exc), raw=block)
            raise _LinkClosed("bad connect-info block")
        self.server._record(self, "connect_info", text=self.connect_info)
        reply = cv.pack_connect_info_reply(cfg.connect_info_result)
        mode = cfg.connect_info_reply
        self._sock.settimeout(cfg.setup_timeout)
        if mode == "none":
            self._discard = True          # say nothing; read and drop what comes
            return
        if mode == "split":
            self._sock.sendall(reply[:6])
            time.sleep(0.2)
            self._sock.sendall(reply[6:])
        elif mode == "extra":
            self._sock.sendall(reply + b"\xAA" * 8)
        elif mode == "bad_size":
            self._sock.sendall(struct.pack("<I", 13) + reply[4:])
        else:
            self._sock.sendall(reply)
        if cv._signed32(cfg.connect_info_result) < 0:
            raise _LinkClosed("connect info refused")

    def _tls_handshake(self, cfg: StandinConfig) -> None:
        if self._discard:
            return
        ctx = _server_tls_context(cfg)
        self._sock = ctx.wrap_socket(self._sock, server_side=True,
                                     do_handshake_on_connect=False)
        self._sock.settimeout(0.1)
        deadline = time.monotonic() + cfg.setup_timeout
        while True:
            if self._stopping():
                raise _LinkClosed("stopped during TLS handshake")
            if time.monotonic() > deadline:
                self.server._record(self, "tls_failed", error="timeout")
                raise _LinkClosed("TLS handshake timed out")
            try:
                self._sock.do_handshake()
                break
            except socket.timeout:
                continue
            except (ssl.SSLError, OSError) as exc:
                self.server._record(self, "tls_failed", error=str(exc))
                raise _LinkClosed(f"TLS handshake failed: {exc}")
        self.tls_version = self._sock.version()
        self.server._record(self, "tls", version=self.tls_version,
                            cipher=self._sock.cipher()[0])

    def _arm_link_timers(self) -> None:
        cfg = self.server.config
        if cfg.ping_interval > 0:
            self._every(cfg.ping_interval, self._send_ping)
        if cfg.dead_after > 0:
            self._after(cfg.dead_after, self._check_dead)
        if cfg.drop_after > 0:
            self._after(cfg.drop_after, lambda: self._request_close(False, "drop_after"))

    def _after(self, delay: float, fn) -> None:
        heapq.heappush(self._timers, (time.monotonic() + delay, next(self._timer_order), fn))

    def _every(self, period: float, fn) -> None:
        def tick():
            fn()
            self._after(period, tick)
        self._after(period, tick)

    def _send_ping(self) -> None:
        self._write_packet(cv.NetData(pt=cv.PT_COMPUTER, mt=cv.MT_PING))

    def _check_dead(self) -> None:
        """The server's watch on a silent client: nothing received for
        ``dead_after`` seconds ends the link."""
        limit = self.server.config.dead_after
        idle = time.monotonic() - self.last_rx
        if idle >= limit:
            self.server._record(self, "dead", idle=round(idle, 3))
            self._request_close(False, "dead")
        else:
            self._after(limit - idle, self._check_dead)

    def _loop(self) -> bool:
        """Returns whether the link is to be reset rather than closed."""
        poller = select.poll()
        poller.register(self._wake_r, select.POLLIN)
        fd = self._sock.fileno()
        poller.register(fd, select.POLLIN)
        while True:
            if self.server._stop.is_set():
                self.close_reason = self.close_reason or "server stopped"
                return False
            self._take_queued()
            if self._close_request is not None:
                reset, reason = self._close_request
                self.close_reason = self.close_reason or reason
                if not reset:
                    self._flush()   # what was queued before the close still goes
                return reset
            self._flush()
            reading = self.server.config.read_packets
            poller.modify(fd, (select.POLLIN if reading else 0) | (select.POLLOUT if self._outbuf else 0))
            timeout = None
            if self._timers:
                timeout = max(0, int((self._timers[0][0] - time.monotonic()) * 1000) + 1)
            if reading and self._read_more:
                timeout = 0  # unread bytes may wait in the TLS layer, which poll does not see
            for _fd, _ev in poller.poll(timeout):
                if _fd == self._wake_r.fileno():
                    try:
                        while self._wake_r.recv(512):
                            pass
                    except BlockingIOError:
                        pass
                elif not reading and _ev & (select.POLLHUP | select.POLLERR):
                    raise _LinkClosed("peer closed")   # unread, it would wake the loop for ever
            self._read()
            self._run_timers()

    def _take_queued(self) -> None:
        with self._lock:
            items = list(self._outq)
            self._outq.clear()
            timers = self._pending_timers
            self._pending_timers = []
        for delay, fn in timers:
            self._after(delay, fn)
        for item in items:
            if isinstance(item, cv.NetData):
                self._write_packet(item)
            elif isinstance(item, _Relayed):
                self._write_packet(item.packet, relayed=True)
            else:
                self._outbuf += item
                self.server._record(self, "sent_raw", raw=item)

    def _write_packet(self, packet: cv.NetData, relayed: bool = False) -> None:
        """Stamps the link's next Seq and, as Ack, the last Seq received; a
        relayed packet keeps its body sum."""
        stamped = dataclasses.replace(packet, seq=self._seq.next(), ack=self._reasm.last_seq,
                                      header_sum=None,
                                      body_sum=packet.body_sum if relayed else None)
        self._outbuf += stamped.to_bytes()
        self.server._record(self, "sent", packet=stamped)

    def _flush(self) -> None:
        while self._outbuf:
            try:
                sent = self._sock.send(self._outbuf)
            except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
                return
            del self._outbuf[:sent]

    def _read(self) -> None:
        # A bounded number of reads a pass: a computer that sends without a
        # pause must not hold its link's loop here, away from writing what
        # is relayed to it (a server relays both ways at once).
        self._read_more = False
        for _ in range(16):
            if self._close_request is not None or not self.server.config.read_packets:
                return
            try:
                data = self._sock.recv(65536)
            except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                return
            if not data:
                raise _LinkClosed("peer closed")
            if self._discard:
                self.server._record(self, "raw", raw=data)
                continue
            for packet in self._reasm.feed(data):
                self._on_packet(packet)
        self._read_more = True  # the next pass reads on without waiting

    def _run_timers(self) -> None:
        now = time.monotonic()
        while self._timers and self._timers[0][0] <= now and self._close_request is None:
            _, _, fn = heapq.heappop(self._timers)
            fn()

    def _finish(self, reset: bool) -> None:
        try:
            if reset:
                self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                      struct.pack("ii", 1, 0))
            else:
                self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
        self._wake_r.close()
        with self._lock:
            self._wake_w.close()
        self.server._record(self, "close", reason=self.close_reason or "closed", reset=reset)
        self.closed.set()
        if self.accepted:
            self.server._computer_closed(self)

    # ---- answering ---------------------------------------------------------

    def _on_packet(self, packet: cv.NetData) -> None:
        self.last_rx = time.monotonic()
        message, error = None, None
        try:
            message = cv.decode(packet)
        except Exception as exc:  # recorded; the request then gets no answer
            error = f"{type(exc).__name__}: {exc}"
        self.server._record(self, "packet", packet=packet, message=message,
                            **({"error": error} if error else {}))
        if packet.pt == cv.PT_COMPUTER:
            self.server._record(self, "peer", **describe_peer_packet(packet, message))
        cfg = self.server.config
        if cfg.silent:
            return
        rule = self.server._take_rule(packet.pt, packet.mt)
        if rule is not None and rule.action == "silent":
            return
        if rule is not None and rule.action == "close":
            self.close(rule.delay, reason=f"rule on {packet.pt}/{packet.mt}")
            return
        answer = self._answer(packet, message, rule)
        if answer is None:
            return
        if rule is not None:
            if rule.payload is not None:
                answer.payload = rule.payload
            if rule.answer_mt is not None:
                answer.mt = rule.answer_mt
            if rule.answer_cookie is not None:
                answer.cookie = rule.answer_cookie
        if rule is not None and rule.delay > 0:
            self._after(rule.delay, lambda: self._write_packet(answer))
        else:
            self._write_packet(answer)   # on the receiving thread, as a pong is
            if packet.pt == cv.PT_SESSION and packet.mt in (cv.MT_COMPUTER_CONNECT, cv.MT_USER_SIGN_IN):
                self._send_followers()

    def _send_followers(self) -> None:
        """The packets set to follow each connect or sign-in answer: with no
        delay in the same write as the answer, else that many seconds later."""
        delay, packets = self.server.answer_followers()
        for packet in packets:
            if delay <= 0:
                self._write_packet(packet)
            else:
                self._after(delay, lambda p=packet: self._write_packet(p))

    def _answer(self, packet: cv.NetData, message, rule: Optional[Rule]) -> Optional[cv.NetData]:
        cfg = self.server.config
        if packet.pt == cv.PT_COMPUTER:
            if packet.mt == cv.MT_PING:
                return cv.NetData(pt=cv.PT_COMPUTER, mt=cv.MT_PONG) if cfg.answer_pings else None
            if packet.mt in (cv.MT_ROUTED_NOTIFICATION, cv.MT_BROADCAST_DATA) and cfg.relay:
                self._relay(packet, message)
            return None
        if packet.pt == cv.PT_SESSION and message is not None:
            if packet.mt == cv.MT_COMPUTER_CONNECT:
                return self._answer_connect(packet, message, rule)
            if packet.mt == cv.MT_USER_SIGN_IN:
                return self._answer_sign_in(packet, message, rule)
            if packet.mt == cv.MT_USER_SIGN_OUT:
                status = rule.status if rule and rule.status is not None else cfg.sign_out_status
                if status == 0 and self.user_name is not None:
                    self.user_name = None
                    self.server._user_changed(self, cv.ACL_ACTION_LOGGED_OFF)
                    self.user_id = cv.ZERO_GUID
                return cv.SimpleStatusResponse(status=status).packet(cookie=packet.cookie)
            return None
        if packet.pt == cv.PT_USER and packet.cookie != 0:
            return self._answer_user_request(packet)
        return None

    def _connect_part(self, request: cv.ComputerConnect, status: int,
                      response: cv.ComputerConnectResponse) -> None:
        """Fills the computer part of an answer; status 0 accepts the computer."""
        info = self.server.config.server_info
        address = self.server.config.addresses.get(request.hardware_id, info.virtual_ip)
        computer_id = self.server.config.computer_ids.get(request.hardware_id)
        response.server_software_version = info.software_version
        response.server_protocol_version = info.protocol_version
        response.status = status
        response.local_computer_id = cv.as_guid(computer_id) if computer_id else info.local_computer_id
        response.virtual_ip = address
        response.netmask = info.netmask
        response.acl = list(info.acl)
        response.server_value1 = info.server_value1
        response.server_value2 = info.server_value2
        response.client_message_id = info.client_message_id
        response.client_message_type = info.client_message_type
        response.client_message = info.client_message
        response.custom_timestamp = info.custom_timestamp
        response.packet_filter = info.packet_filter
        self.hardware_id = request.hardware_id
        self.computer_name = request.computer_name
        if status == 0:
            newcomer = not self.accepted
            self.accepted = True
            self.virtual_ip = address
            if newcomer:
                self.server._computer_opened(self)

    def _answer_connect(self, packet, request: cv.ComputerConnect, rule) -> cv.NetData:
        cfg = self.server.config
        status = rule.status if rule and rule.status is not None else cfg.computer_status
        response = cv.ComputerConnectResponse()
        self._connect_part(request, status, response)
        return response.packet(cookie=packet.cookie)

    def _answer_sign_in(self, packet, request: cv.UserSignIn, rule) -> cv.NetData:
        cfg = self.server.config
        if rule and rule.status is not None:
            status = rule.status
        elif cfg.users and cfg.users.get(request.user_name) != request.password:
            status = 261          # bad user name or password
        else:
            status = cfg.sign_in_status
        computer_status = (rule.computer_status if rule and rule.computer_status is not None
                           else cfg.computer_status)
        user_id = cfg.user_ids.get(request.user_name)
        response = cv.UserSignInResponse(
            sign_in_status=status,
            user_id=cv.as_guid(user_id) if user_id else cfg.server_info.user_id)
        self._connect_part(request, computer_status, response)
        if status == 0:
            self.user_name = request.user_name
            self.user_id = response.user_id
            self.server._user_changed(self, cv.ACL_ACTION_LOGGED_ON)
        return response.packet(cookie=packet.cookie)

    def _answer_user_request(self, packet: cv.NetData) -> Optional[cv.NetData]:
        """A console user's request (protocol type 2): the answer is Mt + 1
        under the request's cookie."""
        handler = self.server._user_handlers.get(packet.mt)
        if handler is not None:
            result = handler(self, packet)
            if result is None or isinstance(result, cv.NetData):
                return result
            return cv.NetData(pt=cv.PT_USER, mt=(packet.mt + 1) & 0xFF, payload=bytes(result),
                              cookie=packet.cookie)
        mode = self.server.config.user_request_mode
        if mode == "lists" and packet.mt in EMPTY_LIST_REQUESTS:
            return cv.NetData(pt=cv.PT_USER, mt=(packet.mt + 1) & 0xFF,
                              payload=EMPTY_LIST_ANSWER, cookie=packet.cookie)
        if mode not in ("echo", "lists"):
            return None
        return cv.NetData(pt=cv.PT_USER, mt=(packet.mt + 1) & 0xFF, payload=packet.payload,
                          cookie=packet.cookie)

    def _relay(self, packet: cv.NetData, message) -> None:
        """Routed notifications go to the computer holding the destination
        address; broadcasts to every other accepted computer."""
        if packet.mt == cv.MT_ROUTED_NOTIFICATION:
            if message is None:
                return
            targets = [c for c in self.server.connections()
                       if c is not self and c.accepted and c.virtual_ip == message.destination]
            if not targets:
                self.server._record(self, "unroutable", destination=message.destination)
        else:
            targets = [c for c in self.server.connections() if c is not self and c.accepted]
        for target in targets:
            target.relay(packet)
            self.server._record(self, "relayed", packet=packet, to=target.id)


def _computer_guid(conn: Connection) -> uuid.UUID:
    """A computer's identifier as the stand-in gives it: from its hardware id."""
    return uuid.uuid5(uuid.NAMESPACE_OID, conn.hardware_id or "")


class _Relayed:
    """A received packet queued for another link as it came."""

    def __init__(self, packet: cv.NetData) -> None:
        self.packet = packet


# The largest frame a receiver decompresses.
MAX_FRAME = 2048


def describe_peer_packet(packet: cv.NetData, message) -> dict:
    """What one Pt 3 packet carries, for its log line: the Mt and, for a
    routed tunnel packet or a direct peer data packet, the CPeerData type;
    type 2 is checked by decompressing it with python3-lzo."""
    line = {"mt": packet.mt, "length": packet.length}
    peer = None
    if packet.mt == cv.MT_ROUTED_NOTIFICATION and message is not None:
        line.update(routed_type=message.routed_type, source=message.source,
                    destination=message.destination)
        if message.routed_type == cv.ROUTED_TUNNEL_PACKET:
            try:
                nested = cv.NetData.parse(message.data, verify=False)
            except cv.ProtocolError as exc:
                line["nested_error"] = str(exc)
                return line
            line["nested_mt"] = nested.mt
            if nested.mt == cv.MT_PEER_DATA:
                peer = cv.PeerData.from_payload(nested.payload)
    elif packet.mt == cv.MT_PEER_DATA and message is not None:
        peer = message
    if peer is not None:
        line.update(peer_data_type=peer.kind, data_length=len(peer.data))
        if peer.kind == 2:
            frame = cv.lzo1x_decompress(peer.data, MAX_FRAME)
            line["lzo"] = "bad" if frame is None else "ok"
            if frame is not None:
                line["frame_length"] = len(frame)
    return line


# --------------------------------------------------------------------------
# The server
# --------------------------------------------------------------------------


class ServerStandin:
    """The stand-in server: a listening socket, its links and their record.

    Start with ``start()`` (or ``with``); ``stop()`` closes every link and
    joins every thread.  ``configure`` and the rules may be changed at any
    time; links read them when they answer.
    """

    def __init__(self, config: Optional[StandinConfig] = None, **values) -> None:
        self.config = config or StandinConfig()
        _apply_values(self.config, values)
        self._cfg_lock = threading.Lock()
        self._rules: List[Rule] = []
        self._followers = (0.0, [])
        self._user_handlers: Dict[int, Callable] = {}
        self._link_watchers: List[Callable] = []
        self._events: List[Event] = []
        self._cond = threading.Condition()
        self._conns: List[Connection] = []
        self._ids = itertools.count(1)
        self._stop = threading.Event()
        self._listener: Optional[socket.socket] = None
        self._thread: Optional[threading.Thread] = None
        self._record_file = None
        self._t0 = time.monotonic()
        self.port = 0

    # ---- life --------------------------------------------------------------

    def start(self) -> "ServerStandin":
        cfg = self.config
        if bool(cfg.tls_cert) != bool(cfg.tls_key):
            raise ValueError("TLS needs both a certificate and a key")
        if cfg.tls_cert:
            _server_tls_context(cfg)        # fail here, not on the first link
        if cfg.record_path:
            self._record_file = open(cfg.record_path, "a", encoding="utf-8")
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((cfg.host, cfg.port))
        listener.listen(16)
        listener.settimeout(0.1)
        self._listener = listener
        self.port = listener.getsockname()[1]
        self._thread = threading.Thread(target=self._accept_loop, name="standin-accept",
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self, timeout: float = 5.0) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout)
            self._thread = None
        for conn in self.connections(open_only=False):
            conn._wake()
            conn._thread.join(timeout)
        if self._listener is not None:
            self._listener.close()
            self._listener = None
        if self._record_file is not None:
            with self._cond:
                self._record_file.close()
                self._record_file = None

    def __enter__(self) -> "ServerStandin":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def address(self):
        return (self.config.host, self.port)

    def _accept_loop(self) -> None:
        while not self._stop.is_set():
            try:
                sock, peer = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn = Connection(self, sock, peer, next(self._ids))
            self._record(conn, "accept", peer=list(peer))
            if self.config.refuse_connections:
                self._record(conn, "refused")
                sock.close()
                continue
            with self._cond:
                self._conns.append(conn)
            conn._thread.start()

    # ---- script --------------------------------------------------------------

    def configure(self, **values) -> None:
        """Changes settings (names of StandinConfig; ``server_info`` as a
        ServerInfo or a dict of its fields)."""
        with self._cfg_lock:
            _apply_values(self.config, values)
        # A link waiting only for its socket (reading nothing, say) takes the
        # new settings now, not at its next packet.
        for conn in self.connections():
            conn._wake()

    def add_rule(self, pt=None, mt=None, action="answer", delay=0.0, status=None,
                 computer_status=None, payload=None, answer_mt=None, answer_cookie=None,
                 count=None) -> Rule:
        if action not in ("answer", "silent", "close"):
            raise ValueError(f"unknown action {action!r}")
        rule = Rule(pt, mt, action, delay, status, computer_status,
                    bytes(payload) if payload is not None else None,
                    answer_mt, answer_cookie, count)
        with self._cfg_lock:
            self._rules.append(rule)
        return rule

    def clear_rules(self) -> None:
        with self._cfg_lock:
            self._rules.clear()

    def _take_rule(self, pt: int, mt: int) -> Optional[Rule]:
        """The first matching rule, used up by one when it has a count."""
        with self._cfg_lock:
            for rule in self._rules:
                if rule.matches(pt, mt):
                    if rule.count is not None:
                        rule.count -= 1
                        if rule.count <= 0:
                            self._rules.remove(rule)
                    return rule
        return None

    def set_user_handler(self, mt: int, handler: Optional[Callable]) -> None:
        """``handler(conn, packet)`` answers a protocol-type-2 request: it
        returns the answer's payload (bytes, sent as Mt + 1 under the
        request's cookie), a whole NetData, or None for no answer."""
        with self._cfg_lock:
            if handler is None:
                self._user_handlers.pop(mt, None)
            else:
                self._user_handlers[mt] = handler

    # ---- record --------------------------------------------------------------

    def watch_links(self, watcher: Callable) -> None:
        """``watcher(conn, up)`` is called on the link's thread when a computer
        is accepted (``up`` True) and when an accepted computer's link ends."""
        with self._cfg_lock:
            self._link_watchers.append(watcher)

    def _tell_link_watchers(self, conn: Connection, up: bool) -> None:
        with self._cfg_lock:
            watchers = list(self._link_watchers)
        for watcher in watchers:
            watcher(conn, up)

    def _record(self, conn: Optional[Connection], kind: str, packet=None, message=None,
                **detail) -> Event:
        with self._cond:
            event = Event(len(self._events), time.monotonic() - self._t0,
                          conn.id if conn else None, kind, packet, message, detail)
            self._events.append(event)
            if self._record_file is not None:
                self._record_file.write(json.dumps(event.to_json()) + "\n")
                self._record_file.flush()
            self._cond.notify_all()
        return event

    # ---- computers and users coming and going ------------------------------------

    def _others(self, conn: Connection) -> List[Connection]:
        return [c for c in self.connections() if c is not conn and c.accepted and c.virtual_ip]

    def _computer_opened(self, conn: Connection) -> None:
        """Mt 106 to the others; Mt 107 with the others to the newcomer."""
        self._tell_link_watchers(conn, True)
        if not self.config.announce:
            return
        others = self._others(conn)
        for other in others:
            other.send(cv.ComputerNotification(computer_address=conn.virtual_ip)
                       .packet(cv.MT_COMPUTER_OPEN_NOTIFICATION))
        if others:
            entries = [cv.OpenEntry(o.virtual_ip, _computer_guid(o), o.user_id) for o in others]
            conn.send(cv.ComputerOpenNotificationNew(entries=entries).packet())

    def _computer_closed(self, conn: Connection) -> None:
        """Mt 103 to the others when an accepted computer's link ends."""
        if self._stop.is_set():
            return
        self._tell_link_watchers(conn, False)
        if not self.config.announce:
            return
        for other in self._others(conn):
            other.send(cv.ComputerNotification(computer_address=conn.virtual_ip)
                       .packet(cv.MT_COMPUTER_CLOSE_NOTIFICATION))

    def _user_changed(self, conn: Connection, action: int) -> None:
        """Mt 101 to the others when a user signs in or out on conn."""
        if not self.config.announce or not conn.virtual_ip:
            return
        for other in self._others(conn):
            other.send(cv.UserACLUpdate(conn.user_id, conn.virtual_ip, action).packet())

    def events(self, kind=None, since: int = 0, pt=None, mt=None, conn=None) -> List[Event]:
        with self._cond:
            return [e for e in self._events[since:] if e.matches(kind, pt, mt, conn)]

    def packets(self, pt=None, mt=None, conn=None, since: int = 0) -> List[Event]:
        """Packets received, in order."""
        return self.events("packet", since, pt, mt, conn)

    @property
    def next_index(self) -> int:
        """Index the next event will get (a ``since`` mark for waits)."""
        with self._cond:
            return len(self._events)

    def wait_for(self, kind=None, timeout: float = 5.0, since: int = 0, pt=None, mt=None,
                 conn=None, predicate: Optional[Callable[[Event], bool]] = None) -> Event:
        """The first event from ``since`` on that matches; TimeoutError
        after ``timeout`` seconds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            pos = since
            while True:
                while pos < len(self._events):
                    e = self._events[pos]
                    pos += 1
                    if e.matches(kind, pt, mt, conn) and (predicate is None or predicate(e)):
                        return e
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no {kind or 'event'} pt={pt} mt={mt} in {timeout}s")
                self._cond.wait(left)

    def wait_packet(self, pt=None, mt=None, timeout: float = 5.0, since: int = 0,
                    conn=None) -> Event:
        return self.wait_for("packet", timeout, since, pt, mt, conn)

    # ---- links ---------------------------------------------------------------

    def connections(self, open_only: bool = True) -> List[Connection]:
        with self._cond:
            return [c for c in self._conns if not (open_only and c.closed.is_set())]

    def connection(self, conn=None) -> Connection:
        """The link with that id (or that object); without one, the newest
        open link."""
        if isinstance(conn, Connection):
            return conn
        with self._cond:
            if conn is not None:
                for c in self._conns:
                    if c.id == conn:
                        return c
                raise KeyError(f"no link {conn}")
            for c in reversed(self._conns):
                if not c.closed.is_set():
                    return c
        raise KeyError("no open link")

    def wait_connection(self, timeout: float = 5.0, since: int = 0) -> Connection:
        """The first link that comes up (set-up done) from ``since`` on."""
        ev = self.wait_for("up", timeout, since)
        return self.connection(ev.conn)

    def drop(self, conn=None, delay: float = 0.0, reset: bool = False) -> None:
        self.connection(conn).close(delay, reset)

    def follow_answers(self, packets, delay: float = 0.0) -> None:
        """Sends these packets behind every connect and sign-in answer (one
        answered at once): in the same write with delay 0, else delay seconds
        later; none with an empty list."""
        with self._cfg_lock:
            self._followers = (delay, list(packets))

    def answer_followers(self):
        with self._cfg_lock:
            return self._followers

    # ---- sending -------------------------------------------------------------

    def send_packet(self, packet: cv.NetData, conn=None) -> None:
        self.connection(conn).send(packet)

    def send_message(self, message: cv.Message, mt=None, cookie: int = 0, conn=None) -> None:
        self.send_packet(message.packet(mt, cookie), conn)

    def send_raw(self, data: bytes, conn=None) -> None:
        self.connection(conn).send_raw(data)

    def send_ping(self, conn=None) -> None:
        self.send_packet(cv.NetData(pt=cv.PT_COMPUTER, mt=cv.MT_PING), conn)

    def send_user_event(self, mt: int, payload: bytes = b"", conn=None) -> None:
        """An unsolicited protocol-type-2 packet (cookie 0): the service
        passes it to a connected console client as an event."""
        self.send_packet(cv.NetData(pt=cv.PT_USER, mt=mt, payload=bytes(payload)), conn)

    def send_routed_notification(self, source: str, destination: str, routed_type: int,
                                 data: bytes, conn=None) -> None:
        self.send_message(cv.RoutedNotification(source, destination, routed_type, bytes(data)),
                          conn=conn)

    def send_broadcast(self, data: bytes, conn=None) -> None:
        self.send_message(cv.BroadcastData(data=bytes(data)), conn=conn)

    def send_set_computer_acl(self, entries, conn=None) -> None:
        self.send_message(cv.SetComputerACL(acl=[_acl_entry(e) for e in entries]), conn=conn)

    def send_computer_open(self, address: str, conn=None) -> None:
        self.send_message(cv.ComputerNotification(computer_address=address),
                          cv.MT_COMPUTER_OPEN_NOTIFICATION, conn=conn)

    def send_computer_close(self, address: str, conn=None) -> None:
        self.send_message(cv.ComputerNotification(computer_address=address),
                          cv.MT_COMPUTER_CLOSE_NOTIFICATION, conn=conn)

    def send_computer_open_new(self, entries, conn=None) -> None:
        items = [e if isinstance(e, cv.OpenEntry) else
                 cv.OpenEntry(e["computer_address"], cv.as_guid(e.get("guid", cv.ZERO_GUID)),
                              cv.as_guid(e.get("user_id", cv.ZERO_GUID)))
                 for e in entries]
        self.send_message(cv.ComputerOpenNotificationNew(entries=items), conn=conn)

    def send_user_acl_update(self, user_id, peer_address: str, action: int, conn=None) -> None:
        self.send_message(cv.UserACLUpdate(cv.as_guid(user_id), peer_address, action), conn=conn)

    def send(self, what: str, conn=None, **p) -> None:
        """One dispatcher for the control socket (hex texts for bytes)."""
        h = lambda key: bytes.fromhex(p.get(key, ""))  # noqa: E731
        actions = {
            "user_event": lambda: self.send_user_event(p["mt"], h("payload_hex"), conn),
            "packet": lambda: self.send_packet(cv.NetData(pt=p["pt"], mt=p["mt"],
                                                          payload=h("payload_hex"),
                                                          cookie=p.get("cookie", 0)), conn),
            "routed_notification": lambda: self.send_routed_notification(
                p["source"], p["destination"], p.get("routed_type", 0), h("data_hex"), conn),
            "broadcast": lambda: self.send_broadcast(h("data_hex"), conn),
            "set_computer_acl": lambda: self.send_set_computer_acl(p.get("acl", []), conn),
            "computer_open": lambda: self.send_computer_open(p["address"], conn),
            "computer_close": lambda: self.send_computer_close(p["address"], conn),
            "computer_open_new": lambda: self.send_computer_open_new(p.get("entries", []), conn),
            "user_acl_update": lambda: self.send_user_acl_update(
                p["user_id"], p["peer_address"], p.get("action", 1), conn),
            "ping": lambda: self.send_ping(conn),
            "raw": lambda: self.send_raw(h("hex"), conn),
        }
        if what not in actions:
            raise KeyError(f"unknown send {what!r}")
        actions[what]()


# --------------------------------------------------------------------------
# Control socket (program form)
# --------------------------------------------------------------------------


class ControlServer:
    """JSON lines over a Unix stream socket; one thread per control client."""

    def __init__(self, server: ServerStandin, path: str, on_shutdown: Callable[[], None]):
        self.server = server
        self.path = path
        self.on_shutdown = on_shutdown
        if os.path.exists(path):
            os.unlink(path)
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        old = os.umask(0o177)
        try:
            self._sock.bind(path)
        finally:
            os.umask(old)
        self._sock.listen(4)
        self._sock.settimeout(0.1)
        self._stop = threading.Event()
        self._threads: List[threading.Thread] = []
        self._thread = threading.Thread(target=self._accept, name="standin-control",
                                        daemon=True)
        self._thread.start()

    def close(self) -> None:
        self._stop.set()
        self._thread.join(5)
        for t in self._threads:
            t.join(5)
        self._sock.close()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass

    def _accept(self) -> None:
        while not self._stop.is_set():
            try:
                client, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(client,), daemon=True)
            self._threads.append(t)
            t.start()

    def _serve(self, client: socket.socket) -> None:
        client.settimeout(0.1)
        buf = b""
        with client:
            while not self._stop.is_set():
                try:
                    chunk = client.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not chunk:
                    return
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    if line.strip():
                        reply = self.handle(line)
                        client.settimeout(None)
                        client.sendall(json.dumps(reply).encode() + b"\n")
                        client.settimeout(0.1)

    def handle(self, line: bytes) -> dict:
        try:
            req = json.loads(line)
            return dict(ok=True, **(self._dispatch(req) or {}))
        except TimeoutError as exc:
            return {"ok": False, "error": f"timeout: {exc}"}
        except Exception as exc:  # a bad command must not end the stand-in
            return {"ok": False, "error": f"{type(exc).__name__}: {exc}"}

    def _dispatch(self, req: dict) -> Optional[dict]:
        srv = self.server
        cmd = req.pop("cmd")
        if cmd == "ping":
            return None
        if cmd == "configure":
            srv.configure(**req.get("values", {}))
            return None
        if cmd == "rule":
            payload = req.pop("payload_hex", None)
            srv.add_rule(payload=bytes.fromhex(payload) if payload is not None else None, **req)
            return None
        if cmd == "clear_rules":
            srv.clear_rules()
            return None
        if cmd == "events":
            since = req.get("since", 0)
            found = srv.events(req.get("kind"), since, req.get("pt"), req.get("mt"),
                               req.get("conn"))
            return {"events": [e.to_json() for e in found], "next": srv.next_index}
        if cmd == "wait":
            ev = srv.wait_for(req.get("kind"), req.get("timeout", 5.0), req.get("since", 0),
                              req.get("pt"), req.get("mt"), req.get("conn"))
            return {"event": ev.to_json()}
        if cmd == "connections":
            return {"connections": [c.describe() for c in srv.connections(open_only=False)]}
        if cmd == "send":
            srv.send(req.pop("what"), req.pop("conn", None), **req)
            return None
        if cmd == "drop":
            srv.drop(req.get("conn"), req.get("delay", 0.0), req.get("reset", False))
            return None
        if cmd == "shutdown":
            self.on_shutdown()
            return None
        raise KeyError(f"unknown command {cmd!r}")


class ControlClient:
    """Talks to a stand-in started as a program (``--control PATH``)."""

    def __init__(self, path: str, timeout: float = 30.0) -> None:
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.settimeout(timeout)
        self._sock.connect(path)
        self._buf = b""

    def call(self, cmd: str, **args) -> dict:
        self._sock.sendall(json.dumps(dict(cmd=cmd, **args)).encode() + b"\n")
        while b"\n" not in self._buf:
            chunk = self._sock.recv(65536)
            if not chunk:
                raise ConnectionError("stand-in closed the control socket")
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        reply = json.loads(line)
        if not reply.get("ok"):
            raise RuntimeError(reply.get("error"))
        return reply

    def close(self) -> None:
        self._sock.close()

    def __enter__(self) -> "ControlClient":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


# --------------------------------------------------------------------------
# Program
# --------------------------------------------------------------------------


def _write_atomically(path: str, text: str) -> None:
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def _parse_args(argv):
    p = argparse.ArgumentParser(description="Stand-in of the network's server, for tests.")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file", help="write the bound port here")
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--tls-max-version", choices=["1.2", "1.3"])
    p.add_argument("--agent", action="store_true", help="expect the connect-info block")
    p.add_argument("--connect-info-result", type=lambda s: int(s, 0), default=0)
    p.add_argument("--connect-info-reply", default="normal",
                   choices=["normal", "none", "split", "extra", "bad_size"])
    p.add_argument("--refuse-connections", action="store_true")
    p.add_argument("--computer-status", type=int, default=0)
    p.add_argument("--sign-in-status", type=int, default=0)
    p.add_argument("--sign-out-status", type=int, default=0)
    p.add_argument("--user", action="append", default=[], metavar="NAME:PASSWORD")
    p.add_argument("--virtual-ip")
    p.add_argument("--netmask")
    p.add_argument("--software-version")
    p.add_argument("--reply-delay", type=float, default=0.0,
                   help="answer every session request this many seconds late")
    p.add_argument("--silent", action="store_true", help="answer nothing at all")
    p.add_argument("--no-pong", action="store_true")
    p.add_argument("--ping-interval", type=float, default=0.0)
    p.add_argument("--dead-after", type=float, default=0.0)
    p.add_argument("--drop-after", type=float, default=0.0)
    p.add_argument("--config", help="JSON file of settings (as for configure)")
    p.add_argument("--user-network", help="JSON file of the network the console's requests are answered from")
    p.add_argument("--record", help="append every event to this file as JSON lines")
    p.add_argument("--control", help="Unix socket path for JSON-lines control")
    return p.parse_args(argv)


def main(argv=None) -> int:
    args = _parse_args(argv)
    cfg = StandinConfig(host=args.host, port=args.port, tls_cert=args.tls_cert,
                        tls_key=args.tls_key, tls_max_version=args.tls_max_version,
                        agent=args.agent, connect_info_result=args.connect_info_result,
                        connect_info_reply=args.connect_info_reply,
                        refuse_connections=args.refuse_connections,
                        computer_status=args.computer_status,
                        sign_in_status=args.sign_in_status,
                        sign_out_status=args.sign_out_status,
                        users=dict(u.split(":", 1) for u in args.user),
                        answer_pings=not args.no_pong, ping_interval=args.ping_interval,
                        dead_after=args.dead_after, drop_after=args.drop_after,
                        silent=args.silent, record_path=args.record)
    if args.config:
        with open(args.config, encoding="utf-8") as f:
            _apply_values(cfg, json.load(f))
    info = {k: v for k, v in (("virtual_ip", args.virtual_ip), ("netmask", args.netmask),
                              ("software_version", args.software_version)) if v}
    _apply_server_info(cfg.server_info, info)

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    server = ServerStandin(cfg).start()
    if args.user_network:
        from user_network import UserNetwork
        with open(args.user_network, encoding="utf-8") as f:
            UserNetwork.from_json(server, json.load(f)).install()
    if args.reply_delay > 0:
        server.add_rule(cv.PT_SESSION, None, delay=args.reply_delay)
    control = ControlServer(server, args.control, done.set) if args.control else None
    if args.port_file:
        _write_atomically(args.port_file, f"{server.port}\n")
    print(server.port, flush=True)
    try:
        while not done.wait(0.2):
            pass
    finally:
        if control is not None:
            control.close()
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
