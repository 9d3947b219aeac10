#!/usr/bin/python3
"""The other computer of a direct tunnel, written from the formats alone: it
plays a peer's tunnel (switch channel, the eight-step key exchange, encrypted
frames of types 1 and 4) against our real peer manager and peer object, run by
DirectPeerHarness (argv[1]). Our routed packets reach it over a loopback
connection; it answers as the server would relay them, and speaks the peer
socket at the other end of the fake device's socket. Scripted to misbehave, it
checks that every failure leaves our peer on its relayed tunnel.

Codec: the stand-in's cvproto; crypto: python3-cryptography, hashlib, hmac and
the helpers of the crypto module's own independent check."""

import hashlib
import os
import queue
import secrets
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "standin"))
sys.path.insert(0, os.path.join(ROOT, "tests", "Shared", "Crypto", "tools"))
import cvproto as cv  # noqa: E402
from crypto_check import G, P, dh_text, keys_from_secret, open_payload, seal  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding as rsa_padding  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402

HARNESS = None
WAIT = 20.0


def le_dword(address):
    """A virtual address as the DWORD its octets make read little-endian."""
    return struct.unpack("<I", socket.inet_aton(address))[0]


class Harness:
    """Our side in a process of its own, with its control connection."""

    def __init__(self, ours, theirs, sock_type, interval=20000, compress=0):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        port = self.listener.getsockname()[1]
        self.proc = subprocess.Popen([HARNESS, str(port), ours, theirs, str(sock_type), str(interval),
                                      str(compress)])
        self.listener.settimeout(WAIT)
        self.conn, _ = self.listener.accept()
        self.inbox = {k: queue.Queue() for k in (2, 4, 7, 8)}
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        (self.peer_port,) = struct.unpack("<H", self.get(8))

    def _read(self):
        buf = b""
        while True:
            try:
                data = self.conn.recv(65536)
            except OSError:
                return
            if not data:
                return
            buf += data
            while len(buf) >= 5:
                kind = buf[0]
                (size,) = struct.unpack_from("<I", buf, 1)
                if len(buf) < 5 + size:
                    break
                self.inbox[kind].put(buf[5:5 + size])
                buf = buf[5 + size:]

    def tell(self, kind, body=b""):
        self.conn.sendall(bytes([kind]) + struct.pack("<I", len(body)) + body)

    def get(self, kind, timeout=WAIT):
        return self.inbox[kind].get(timeout=timeout)

    def status(self):
        self.tell(6)
        state, attempted, direct = self.get(7)
        return state, attempted, direct

    def close(self):
        try:
            self.tell(9)
        except OSError:
            pass
        self.proc.wait(timeout=WAIT)
        self.conn.close()
        self.listener.close()


def frame(src, dst, seq, size, random=False):
    body = os.urandom(size) if random else bytes(i % 7 for i in range(size))
    f = bytearray(body)
    f[12:14] = b"\x08\x00"
    f[14] = 0x45
    f[23] = 253
    f[26:30] = socket.inet_aton(src)
    f[30:34] = socket.inet_aton(dst)
    f[42:46] = struct.pack("<I", seq)
    return bytes(f)


class PythonPeer:
    """The other computer's tunnel. misbehave(kind, number, data) may change
    the data of a switch-channel type (kind "sc") or key-exchange step ("hs")
    before it is sent, or return None to send nothing."""

    def __init__(self, me, ours, harness, misbehave=None):
        self.me, self.ours, self.h = me, ours, harness
        self.misbehave = misbehave or (lambda kind, number, data: data)
        self.rsa = rsa.generate_private_key(public_exponent=65537, key_size=1024)
        self.rsa_der = self.rsa.public_key().public_bytes(serialization.Encoding.DER,
                                                          serialization.PublicFormat.PKCS1)
        self.dh_x = secrets.randbelow(P - 3) + 2
        self.dh_text = dh_text(pow(G, self.dh_x, P)).encode()
        self.peer_rsa = None
        self.session_key = self.hmac_key = None
        self.switched = False
        self.sock = None
        self.relayed = []      # frames our peer sent relayed
        self.socket_in = []    # (type, frame) our peer sent on the socket
        self.payload_sizes = {}  # frame -> bytes of its encrypted payload
        self.stop = False
        self.status_asked = []  # when each scNetStatus of our side arrived
        self.not_ready = 0      # scNetStatus answered with status 0 before 1
        self.pings = 0          # keep-alive pings our peer sent on the socket
        self.answer_pings = True  # as a link with keep-alive on does
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    # ---- sending, relayed by the "server" ----
    def _route(self, nested):
        rn = cv.RoutedNotification(source=self.me, destination=self.ours, routed_type=1, data=nested)
        self.h.tell(1, rn.packet().to_bytes())

    def sc(self, kind, status=0, address=None):
        data = self.misbehave("sc", kind, {"address": address or self.me, "status": status})
        if data is None:
            return
        msg = cv.SwitchChannel(type=kind, virtual_address=data["address"], status=data["status"])
        self._route(msg.packet().to_bytes())

    def hs(self, step, data=b""):
        data = self.misbehave("hs", step, data)
        if data is None:
            return
        self._route(cv.HandShake(step=step, virtual_address=self.me, data=data).packet().to_bytes())

    def signed(self, value, sig):
        return struct.pack("<I", len(value)) + value + struct.pack("<II", 0, len(sig)) + sig

    # ---- the peer socket ----
    def connect_socket(self, sock_type):
        if self.sock:
            return
        if sock_type == 1:
            self.sock = socket.create_connection(("127.0.0.1", self.h.peer_port), timeout=WAIT)
            threading.Thread(target=self._read_tcp, daemon=True).start()
        else:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.bind(("127.0.0.1", 0))
            self.sock.connect(("127.0.0.1", self.h.peer_port))
            self.h.tell(10, struct.pack("!H", self.sock.getsockname()[1]))
            threading.Thread(target=self._read_udp, daemon=True).start()

    def _on_socket_packet(self, wire):
        packet = cv.NetData.parse(wire)
        if (packet.pt, packet.mt) == (cv.PT_COMPUTER, cv.MT_PING):
            self.pings += 1
            if self.answer_pings:
                self._send_wire(cv.NetData(pt=cv.PT_COMPUTER, mt=cv.MT_PONG).to_bytes())
            return
        msg = cv.decode(packet)
        if not isinstance(msg, cv.PeerData):
            return
        iv, plain = open_payload(self.session_key, self.hmac_key, msg.data)
        if msg.kind == 4:
            plain = cv.lzo1x_decompress(plain, 4096)
        self.socket_in.append((msg.kind, plain))
        self.payload_sizes[plain] = len(msg.data)

    def _read_tcp(self):
        buf = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            buf += data
            while len(buf) >= 40:
                (length,) = struct.unpack_from("<I", buf, 8)
                if len(buf) < 40 + length:
                    break
                self._on_socket_packet(buf[:40 + length])
                buf = buf[40 + length:]

    def _read_udp(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            self._on_socket_packet(data)

    def send_frame(self, f, kind):
        """One frame to our peer on the socket, as type 0, 1, 2 or 4."""
        data = cv.lzo1x_1_compress(f) if kind in (2, 4) else f
        payload = seal(self.session_key, self.hmac_key, data) if kind in (1, 4) else data
        self._send_wire(cv.PeerData(kind=kind, data=payload).packet().to_bytes())

    def _send_wire(self, wire):
        self.sock.sendall(wire) if self.sock.type == socket.SOCK_STREAM else self.sock.send(wire)

    # ---- our routed packets, as the server delivers them ----
    def _run(self):
        while not self.stop:
            try:
                wire = self.h.get(2, timeout=0.2)
            except queue.Empty:
                continue
            rn = cv.decode(cv.NetData.parse(wire))
            if not isinstance(rn, cv.RoutedNotification) or rn.routed_type != 1:
                continue
            nested = cv.decode(cv.NetData.parse(rn.data))
            if isinstance(nested, cv.PeerData):
                data = nested.data if nested.kind == 0 else cv.lzo1x_decompress(nested.data, 4096)
                self.relayed.append(data)
            elif isinstance(nested, cv.SwitchChannel):
                self._on_sc(nested)
            elif isinstance(nested, cv.HandShake):
                self._on_hs(nested)

    def lower(self, other):
        return le_dword(self.me) < le_dword(other)

    def _on_sc(self, m):
        t = m.type
        if t == 0:
            self.sc(1)
        elif t == 2:  # our device is connected, and so is ours: vote
            self.sc(3)
            self.sc(4)
        elif t == 4 and self.lower(m.virtual_address):
            self.sc(5)
        elif t == 5:
            self.connect_socket(self.sock_type)
            self.sc(6, 1)
        elif t == 6:
            self.status_asked.append(time.monotonic())
            if len(self.status_asked) <= self.not_ready:
                self.sc(7, 0)  # our device is not connected yet
            else:
                self.connect_socket(self.sock_type)
                self.sc(7, 1)
        elif t == 7 and m.status == 1:
            self.sc(8)
        elif t == 8:
            self.sc(9)
            self.hs(0)
        elif t == 9:
            self.hs(0)

    def _on_hs(self, m):
        step, data = m.step, m.data
        if step == 0 and self.lower(m.virtual_address):
            self.hs(1)
        elif step == 1:
            self.hs(2, self.rsa_der)
        elif step in (2, 3):
            self.peer_rsa = serialization.load_der_public_key(data)
            if step == 2:
                self.hs(3, self.rsa_der)
            else:
                self.send_signed_rsa(4)
        elif step in (4, 5):
            (n,) = struct.unpack_from("<I", data, 0)
            (s,) = struct.unpack_from("<I", data, 8 + n)
            digest = self.rsa.decrypt(data[12 + n:12 + n + s], rsa_padding.PKCS1v15())
            assert digest == hashlib.sha1(data[:n + 8]).digest(), "bad step %d signature" % step
            if step == 4:
                self.send_signed_rsa(5)
            else:
                self.send_signed_dh(6)
        elif step in (6, 7):
            (n,) = struct.unpack_from("<I", data, 0)
            (s,) = struct.unpack_from("<I", data, 8 + n)
            self.peer_rsa.verify(data[12 + n:12 + n + s], data[:n + 8], rsa_padding.PKCS1v15(), hashes.SHA1())
            y = int(data[4:4 + n].decode(), 16)
            _, self.session_key, self.hmac_key = keys_from_secret(pow(y, self.dh_x, P))
            if step == 6:
                self.send_signed_dh(7)
            else:
                self.hs(8)
                self.switched = True
        elif step == 8:
            self.switched = True

    def send_signed_rsa(self, step):
        block = struct.pack("<I", len(self.rsa_der)) + self.rsa_der + struct.pack("<I", 0)
        sig = self.peer_rsa.encrypt(hashlib.sha1(block).digest(), rsa_padding.PKCS1v15())
        self.hs(step, self.signed(self.rsa_der, sig))

    def send_signed_dh(self, step):
        block = struct.pack("<I", len(self.dh_text)) + self.dh_text + struct.pack("<I", 0)
        sig = self.rsa.sign(block, rsa_padding.PKCS1v15(), hashes.SHA1())
        self.hs(step, self.signed(self.dh_text, sig))


def wait_until(cond, timeout=WAIT):
    end = time.time() + timeout
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


class DirectTunnel(unittest.TestCase):
    def run_pair(self, ours, theirs, sock_type, compress=0, misbehave=None, interval=20000):
        h = Harness(ours, theirs, sock_type, interval, compress)
        self.addCleanup(h.close)
        peer = PythonPeer(theirs, ours, h, misbehave)
        peer.sock_type = sock_type
        self.addCleanup(setattr, peer, "stop", True)
        # Our first IPv4 frame to the peer starts our direct tunnel.
        h.tell(3, frame(ours, theirs, 0, 100))
        return h, peer

    def switched(self, h, peer):
        return wait_until(lambda: peer.switched and h.status()[0] == 2)

    def exchange_frames(self, h, peer, ours, theirs, compress):
        kind = 4 if compress else 1
        for n, size in enumerate((64, 576, 1314)):
            f = frame(ours, theirs, 100 + n, size)
            h.tell(3, f)
            self.assertTrue(wait_until(lambda: any(p == f for _, p in peer.socket_in)), size)
            self.assertEqual(kind, [k for k, p in peer.socket_in if p == f][0])
            if size == 1314 and kind == 1:
                self.assertEqual(1380, peer.payload_sizes[f])  # 1328 ciphertext, IV, MAC, four words
            g = frame(theirs, ours, 200 + n, size, random=False)
            peer.send_frame(g, 1)
            self.assertEqual(g, h.get(4))
            peer.send_frame(g, 4)
            self.assertEqual(g, h.get(4))

    def test_both_elections_both_sockets_types_1_and_4(self):
        cases = [("10.0.0.2", "10.0.0.9", 1, 0), ("10.0.0.9", "10.0.0.2", 2, 1),
                 ("10.0.1.1", "10.0.0.9", 2, 0), ("10.0.0.9", "10.0.1.1", 1, 1)]
        for ours, theirs, sock_type, compress in cases:
            with self.subTest(ours=ours, theirs=theirs, sock_type=sock_type, compress=compress):
                h, peer = self.run_pair(ours, theirs, sock_type, compress)
                self.assertTrue(self.switched(h, peer))
                self.exchange_frames(h, peer, ours, theirs, compress)
                # A payload whose MAC is off by one byte is dropped; the next one passes.
                g = frame(theirs, ours, 300, 200)
                bad = bytearray(seal(peer.session_key, peer.hmac_key, g))
                bad[-1] ^= 1
                peer.sock.send(cv.PeerData(kind=1, data=bytes(bad)).packet().to_bytes())
                peer.send_frame(g, 1)
                self.assertEqual(g, h.get(4))
                self.assertEqual(2, h.status()[0])

    def test_leader_asks_for_the_status_at_most_every_500_ms(self):
        h = Harness("10.0.0.9", "10.0.0.2", 1)  # ours leads
        self.addCleanup(h.close)
        peer = PythonPeer("10.0.0.2", "10.0.0.9", h)
        peer.sock_type = 1
        peer.not_ready = 3
        self.addCleanup(setattr, peer, "stop", True)
        h.tell(3, frame("10.0.0.9", "10.0.0.2", 0, 100))
        self.assertTrue(self.switched(h, peer))
        asked = peer.status_asked
        self.assertEqual(4, len(asked))
        # A timer never fires early; the margin is for the two clocks' reading.
        for before, after in zip(asked, asked[1:]):
            self.assertGreaterEqual(after - before, 0.45)

    def ends_relayed(self, h, peer, attempted, ours, theirs):
        self.assertTrue(wait_until(lambda: h.status()[2] == 0))
        state, flag, _ = h.status()
        self.assertEqual((1, attempted), (state, flag))
        # The next frames go relayed, each once.
        count = len(peer.relayed)
        f = frame(ours, theirs, 400, 300)
        h.tell(3, f)
        self.assertTrue(wait_until(lambda: len(peer.relayed) == count + 1))
        self.assertEqual(f, peer.relayed[-1])

    def test_misbehaving_peer_leaves_us_relayed(self):
        ours, theirs = "10.0.0.2", "10.0.0.9"  # the Python peer leads: it sends steps 2, 4, 6, 8

        def flip_signature(step):
            def change(kind, number, data):
                if kind == "hs" and number == step:
                    return data[:-1] + bytes([data[-1] ^ 1])
                return data
            return change

        def wrong_address(kind, number, data):
            if kind == "sc" and number == 1:
                data["address"] = "10.0.0.77"
            return data

        def skip(kind, number, data):
            return None if kind == "hs" and number == 6 else data

        cases = [("bad signature at step 4", flip_signature(4), 20000),
                 ("bad signature at step 6", flip_signature(6), 20000),
                 ("address mismatch", wrong_address, 20000),
                 ("set-up timer in the exchange", skip, 2000)]
        for what, misbehave, interval in cases:
            with self.subTest(what):
                h, peer = self.run_pair(ours, theirs, 1, misbehave=misbehave, interval=interval)
                self.ends_relayed(h, peer, 0, ours, theirs)

    def stays_direct(self, h, peer, ours, theirs, seq):
        """Our peer object keeps its direct tunnel: a frame of ours goes on the
        socket, and the peer's next encrypted frame is the next one our host gets."""
        self.assertEqual((2, 1, 1), h.status())
        f = frame(ours, theirs, seq, 300)
        h.tell(3, f)
        self.assertTrue(wait_until(lambda: any(p == f for _, p in peer.socket_in)))
        g = frame(theirs, ours, seq, 300)
        peer.send_frame(g, 1)
        self.assertEqual(g, h.get(4))

    def test_once_switched_stray_input_changes_nothing(self):
        ours, theirs = "10.0.0.2", "10.0.0.9"
        with self.subTest("steps and votes after the exchange"):
            h, peer = self.run_pair(ours, theirs, 1)
            self.assertTrue(self.switched(h, peer))
            peer.hs(3, peer.rsa_der)  # fits no state once switched
            peer.hs(0)
            peer.sc(4)
            peer.sc(0)
            self.stays_direct(h, peer, ours, theirs, 500)

        with self.subTest("plain and compressed frames on an encrypting tunnel"):
            h, peer = self.run_pair(ours, theirs, 2)
            self.assertTrue(self.switched(h, peer))
            peer.send_frame(frame(theirs, ours, 1, 100), 0)
            peer.send_frame(frame(theirs, ours, 2, 100), 2)
            self.stays_direct(h, peer, ours, theirs, 501)

    def test_set_up_message_once_switched_has_the_path_checked(self):
        """Our side pings the peer on the socket: a peer that answers keeps the
        direct tunnel; one that stays silent (its side ended) leaves us relayed,
        ready for its new attempt."""
        ours, theirs = "10.0.0.2", "10.0.0.9"
        for sock_type in (1, 2):
            for answers in (True, False):
                with self.subTest(sock_type=sock_type, answers=answers):
                    h, peer = self.run_pair(ours, theirs, sock_type)
                    self.assertTrue(self.switched(h, peer))
                    peer.answer_pings = answers
                    peer.sc(0)
                    self.assertTrue(wait_until(lambda: peer.pings >= 1, 5))
                    time.sleep(4)
                    if answers:
                        self.assertEqual(1, peer.pings)
                        self.stays_direct(h, peer, ours, theirs, 600)
                    else:
                        self.assertEqual(3, peer.pings)
                        self.ends_relayed(h, peer, 0, ours, theirs)


if __name__ == "__main__":
    HARNESS = sys.argv.pop(1)
    unittest.main(verbosity=2)
