#!/usr/bin/python3
"""Stand-in for the two echo servers of NAT detection and the port mappers.

Each server listens on UDP and TCP (normally port 7001) on its own address.
An echo request (20 bytes, byte 0 = 2, code 1) is answered to its source with
one 20-byte packet: byte 0 = 2, byte 1 = 1; then, masked with the 16-bit mask
(each 16-bit word at offsets 2..14 taken little-endian and XORed with it):
the client port and address the server saw, the discard port, the other
server's port and address (all in network byte order); then the request's
transaction id as it came (little-endian, not masked). On TCP the answer goes
back over the same connection. Address probes (code 4) get no answer.

Faults, per server, for the tests of the client's checks:
  silent         no answer at all
  short1         the single byte 02 instead of the answer
  short19        the first 19 bytes of the answer (TCP: then the connection closes)
  wrong-port     UDP: the answer from another port of the same address
  wrong-address  UDP: the answer from the other server's socket
  other-cookie   the answer carries transaction id + 1
  tcp-split      TCP: the answer in two pieces of 10 bytes, 100 ms apart
  cross          UDP: each answer goes to the previous requester instead
  no-endpoint    the answer names the client 255.255.255.255:0
  port-zero      the answer names the client's true address with port 0
Forged answers from a wrong port or address, and those with another cookie,
report the client 192.0.2.66:6666, so a client that takes one shows it.
--genuine-after sends the true answer 50 ms after a forged one.

Prints "ready primary=ADDR:PORT test=ADDR:PORT" once listening, then one line
per request: "req udp|tcp primary|test CODE TXID SRCADDR:SRCPORT".
"""

import argparse
import errno
import heapq
import itertools
import selectors
import signal
import socket
import struct
import sys
import time

VERSION = 2
CODE_REQUEST = 1
PACKET_SIZE = 20
FORGED_CLIENT = ("192.0.2.66", 6666)
FAULTS = ("none", "silent", "short1", "short19", "wrong-port", "wrong-address",
          "other-cookie", "tcp-split", "cross", "no-endpoint", "port-zero")
NO_ENDPOINT_CLIENT = ("255.255.255.255", 0)


def mask_words(data: bytes, mask: int) -> bytes:
    """XORs bytes at even offsets with the mask's low byte, odd with its high byte."""
    return bytes(b ^ ((mask & 0xFF) if i % 2 == 0 else (mask >> 8)) for i, b in enumerate(data))


def build_answer(client_ip: str, client_port: int, test_ip: str, test_port: int,
                 discard_port: int, txid: int, mask: int) -> bytes:
    fields = struct.pack("!H4sHH4s", client_port, socket.inet_aton(client_ip), discard_port,
                         test_port, socket.inet_aton(test_ip))
    return bytes([VERSION, CODE_REQUEST]) + mask_words(fields, mask) + struct.pack("<I", txid)


def parse_request(data: bytes):
    """(code, txid) of a 20-byte packet with byte 0 = 2, else None."""
    if len(data) != PACKET_SIZE or data[0] != VERSION:
        return None
    return data[1], struct.unpack("<I", data[16:20])[0]


def parse_answer(data: bytes, mask: int):
    """The unmasked fields of an answer as a dict (for tests)."""
    fields = mask_words(data[2:16], mask)
    cport, caddr, discard, tport, taddr = struct.unpack("!H4sHH4s", fields)
    return {"client": (socket.inet_ntoa(caddr), cport), "discard": discard,
            "test": (socket.inet_ntoa(taddr), tport), "txid": struct.unpack("<I", data[16:20])[0]}


def endpoint(text: str, default_port: int):
    host, _, port = text.partition(":")
    return host, int(port) if port else default_port


class Server:
    def __init__(self, name, address, port, with_tcp):
        self.name = name
        self.address = address
        # Both protocols answer on one port. When any free port will do, the port the kernel gives the
        # UDP socket may already be held for TCP (a connection of another test run beside us), so a
        # port is taken only once both sockets are bound to it.
        for attempt in range(100):
            self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.udp.bind((address, port))
            self.port = self.udp.getsockname()[1]
            self.tcp = None
            if not with_tcp:
                break
            self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                self.tcp.bind((address, self.port))
                self.tcp.listen(16)
                break
            except OSError as e:
                self.udp.close()
                self.tcp.close()
                if e.errno != errno.EADDRINUSE or port != 0 or attempt == 99:
                    raise
        self.other_port_udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other_port_udp.bind((address, 0))
        self.fault = "none"
        self.client = None      # reported client endpoint instead of the real one
        self.repeat_ms = None
        self.delay_ms = 0
        self.last_source = None


class EchoStandin:
    def __init__(self, args):
        self.args = args
        self.sel = selectors.DefaultSelector()
        self.timers = []
        self.seq = itertools.count()
        p_addr, p_port = endpoint(args.primary, 7001)
        t_addr, t_port = endpoint(args.test, 7001)
        self.servers = {"primary": Server("primary", p_addr, p_port, not args.no_tcp),
                        "test": Server("test", t_addr, t_port, not args.no_tcp)}
        for given, attr in ((args.fault, "fault"), (args.client, "client"),
                           (args.repeat, "repeat_ms"), (args.delay, "delay_ms")):
            for item in given or []:
                name, _, value = item.partition("=")
                srv = self.servers[name]
                if attr == "client":
                    value = endpoint(value, 0)
                elif attr != "fault":
                    value = int(value)
                elif value not in FAULTS:
                    raise SystemExit("unknown fault " + value)
                setattr(srv, attr, value)
        for srv in self.servers.values():
            self.sel.register(srv.udp, selectors.EVENT_READ, ("udp", srv))
            if srv.tcp is not None:
                self.sel.register(srv.tcp, selectors.EVENT_READ, ("listen", srv))

    def other(self, srv):
        return self.servers["test" if srv.name == "primary" else "primary"]

    def later(self, ms, fn):
        heapq.heappush(self.timers, (time.monotonic() + ms / 1000.0, next(self.seq), fn))

    def answer_for(self, srv, source, txid, forged=False, client=None):
        if client is None:
            client = FORGED_CLIENT if forged else (srv.client or source)
        other = self.other(srv)
        return build_answer(client[0], client[1], other.address, other.port,
                            self.args.discard_port, txid, self.args.mask)

    def log(self, proto, srv, code, txid, source):
        print("req %s %s %d %d %s:%d" % (proto, srv.name, code, txid, source[0], source[1]), flush=True)

    def bad_endpoint_answer(self, srv, source, txid):
        if srv.fault == "no-endpoint":
            client = NO_ENDPOINT_CLIENT
        else:
            client = ((srv.client or source)[0], 0)
        return self.answer_for(srv, source, txid, client=client)

    # ---- UDP ----------------------------------------------------------------
    def on_udp(self, srv):
        try:
            data, source = srv.udp.recvfrom(2048)
        except OSError:
            return
        req = parse_request(data)
        if req is None:
            return
        code, txid = req
        self.log("udp", srv, code, txid, source)
        if code != CODE_REQUEST or srv.fault == "silent":
            return
        genuine = self.answer_for(srv, source, txid)

        def send(sock=srv.udp, payload=genuine, to=source):
            try:
                sock.sendto(payload, to)
            except OSError:
                pass

        forged = None
        fault = srv.fault
        if fault == "short1":
            forged = lambda: send(payload=b"\x02")
        elif fault == "short19":
            forged = lambda: send(payload=genuine[:19])
        elif fault == "wrong-port":
            forged = lambda: send(sock=srv.other_port_udp, payload=self.answer_for(srv, source, txid, True))
        elif fault == "wrong-address":
            forged = lambda: send(sock=self.other(srv).udp, payload=self.answer_for(srv, source, txid, True))
        elif fault == "other-cookie":
            forged = lambda: send(payload=self.answer_for(srv, source, (txid + 1) & 0xFFFFFFFF, True))
        elif fault in ("no-endpoint", "port-zero"):
            forged = lambda: send(payload=self.bad_endpoint_answer(srv, source, txid))
        elif fault == "cross":
            previous, srv.last_source = srv.last_source, source
            if previous is not None and previous != source:
                forged = lambda: send(to=previous)
            else:
                forged = lambda: None
        if forged is None:
            self.later(srv.delay_ms, send)
        else:
            self.later(srv.delay_ms, forged)
            if self.args.genuine_after:
                self.later(srv.delay_ms + 50, send)
        if srv.repeat_ms is not None:
            self.later(srv.delay_ms + srv.repeat_ms, send)

    # ---- TCP ----------------------------------------------------------------
    def on_accept(self, srv):
        try:
            conn, source = srv.tcp.accept()
        except OSError:
            return
        conn.setblocking(False)
        self.sel.register(conn, selectors.EVENT_READ, ("conn", (srv, conn, source, bytearray())))

    def close_conn(self, conn):
        try:
            self.sel.unregister(conn)
        except (KeyError, ValueError):
            pass
        conn.close()

    def on_conn(self, state):
        srv, conn, source, buffer = state
        try:
            data = conn.recv(4096)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.close_conn(conn)
            return
        buffer.extend(data)
        while len(buffer) >= PACKET_SIZE:
            packet, buffer[:] = bytes(buffer[:PACKET_SIZE]), buffer[PACKET_SIZE:]
            req = parse_request(packet)
            if req is None:
                continue
            code, txid = req
            self.log("tcp", srv, code, txid, source)
            if code == CODE_REQUEST:
                self.answer_tcp(srv, conn, source, txid)

    def answer_tcp(self, srv, conn, source, txid):
        fault = srv.fault
        if fault == "silent":
            return
        genuine = self.answer_for(srv, source, txid)

        def send(payload, close=False):
            try:
                conn.sendall(payload)
            except OSError:
                pass
            if close:
                self.close_conn(conn)

        if fault == "short1":
            self.later(srv.delay_ms, lambda: send(b"\x02", close=True))
        elif fault == "short19":
            self.later(srv.delay_ms, lambda: send(genuine[:19], close=True))
        elif fault == "tcp-split":
            self.later(srv.delay_ms, lambda: send(genuine[:10]))
            self.later(srv.delay_ms + 100, lambda: send(genuine[10:]))
        elif fault in ("other-cookie", "no-endpoint", "port-zero"):
            if fault == "other-cookie":
                forged = self.answer_for(srv, source, (txid + 1) & 0xFFFFFFFF, True)
            else:
                forged = self.bad_endpoint_answer(srv, source, txid)
            self.later(srv.delay_ms, lambda: send(forged))
            if self.args.genuine_after:
                self.later(srv.delay_ms + 50, lambda: send(genuine))
        else:
            self.later(srv.delay_ms, lambda: send(genuine))

    def run(self):
        p, t = self.servers["primary"], self.servers["test"]
        print("ready primary=%s:%d test=%s:%d" % (p.address, p.port, t.address, t.port), flush=True)
        while True:
            timeout = None
            if self.timers:
                timeout = max(0.0, self.timers[0][0] - time.monotonic())
            for key, _ in self.sel.select(timeout):
                kind, what = key.data
                if kind == "udp":
                    self.on_udp(what)
                elif kind == "listen":
                    self.on_accept(what)
                else:
                    self.on_conn(what)
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                heapq.heappop(self.timers)[2]()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--primary", required=True, help="ADDR[:PORT] of the primary server")
    ap.add_argument("--test", required=True, help="ADDR[:PORT] of the test server")
    ap.add_argument("--mask", type=lambda s: int(s, 0), default=0xABCD)
    ap.add_argument("--discard-port", type=int, default=9)
    ap.add_argument("--fault", action="append", metavar="SERVER=FAULT")
    ap.add_argument("--client", action="append", metavar="SERVER=ADDR:PORT",
                    help="report this client endpoint instead of the request's source")
    ap.add_argument("--repeat", action="append", metavar="SERVER=MS", help="answer again MS ms later")
    ap.add_argument("--delay", action="append", metavar="SERVER=MS", help="answer MS ms late")
    ap.add_argument("--genuine-after", action="store_true")
    ap.add_argument("--no-tcp", action="store_true")
    args = ap.parse_args(argv)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    EchoStandin(args).run()


if __name__ == "__main__":
    main()
