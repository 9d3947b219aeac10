"""The server's KSIP relay, as two P2P engines see it through their tunnels.

Each engine connects over loopback TCP and names itself in its first frame
(its dotted virtual address and a NUL); every later frame is one KSIP text
with its NUL, which the relay forwards unchanged to the other engine. Frames
are a 4-byte little-endian length and the bytes.

A test can change what happens to a text with `rule`, a function of
(sender, text) that returns one of:
  "pass"           forward it (the default)
  "drop"           forget it
  "hold"           keep it until release_held()
  "twice"          forward it two times
  ("delay", secs)  forward it after that many seconds
Every text is recorded as (sender, text) in `seen`, before the rule runs.
"""

import socket
import struct
import threading
import time


class Relay:
    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.peers = {}  # name -> socket
        self.lock = threading.Lock()
        self.seen = []
        self.held = []
        self.rule = lambda sender, text: "pass"
        self.threads = []
        self.closed = False
        t = threading.Thread(target=self._accept, daemon=True)
        t.start()
        self.threads.append(t)

    def _accept(self):
        while not self.closed:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self.threads.append(t)

    @staticmethod
    def _read(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _frame(self, conn):
        (n,) = struct.unpack("<I", self._read(conn, 4))
        return self._read(conn, n)

    def _serve(self, conn):
        try:
            name = self._frame(conn).rstrip(b"\0").decode()
            with self.lock:
                self.peers[name] = conn
            while True:
                data = self._frame(conn)
                text = data.rstrip(b"\0").decode("latin-1")
                with self.lock:
                    self.seen.append((name, text))
                action = self.rule(name, text)
                if action == "drop":
                    continue
                if action == "hold":
                    with self.lock:
                        self.held.append((name, data))
                    continue
                if action == "twice":
                    self._forward(name, data)
                    self._forward(name, data)
                elif isinstance(action, tuple) and action[0] == "delay":
                    threading.Timer(action[1], self._forward, args=(name, data)).start()
                else:
                    self._forward(name, data)
        except (EOFError, OSError):
            pass
        finally:
            conn.close()

    def _forward(self, sender, data):
        with self.lock:
            targets = [s for n, s in self.peers.items() if n != sender]
        for s in targets:
            try:
                s.sendall(struct.pack("<I", len(data)) + data)
            except OSError:
                pass

    def release_held(self):
        with self.lock:
            held, self.held = self.held, []
        for sender, data in held:
            self._forward(sender, data)

    def texts(self, sender=None):
        with self.lock:
            return [t for s, t in self.seen if sender is None or s == sender]

    def close(self):
        self.closed = True
        self.listener.close()
        with self.lock:
            for s in self.peers.values():
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


def first_line(text):
    return text.split("\r\n", 1)[0]


def body_type(text):
    for line in text.split("\r\n"):
        if line.lower().startswith("content-type:"):
            return line.split(":", 1)[1].strip()
    return ""


def wait_for(predicate, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()
