"""Fixtures of the server link's end-to-end tests: the server stand-in (in
this process), the link driver (serverlink_driver, a process of its own that
runs the message loop) and a test PKI for TLS."""

from __future__ import annotations

import os
import queue
import re
import subprocess
import sys
import threading
import time
from typing import List, Optional

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.normpath(os.path.join(HERE, "..", "..", "..", "standin"))
sys.path.insert(0, STANDIN)
import cvproto as cv  # noqa: E402,F401
from make_test_ca import make_test_pki  # noqa: E402
from server_standin import ServerStandin  # noqa: E402

DRIVER = os.environ.get("SERVERLINK_DRIVER", "")

# The three ways the link reaches the server.
MODES = ("plain", "agent", "tls")


class Driver:
    """The server link in a child process: commands in, event lines out."""

    def __init__(self, args: List[str], feature: dict, tmp_path) -> None:
        if not DRIVER or not os.access(DRIVER, os.X_OK):
            pytest.skip("SERVERLINK_DRIVER is not set to the built serverlink_driver")
        fdir = tmp_path / "feature"
        fdir.mkdir(parents=True, exist_ok=True)
        with open(fdir / "Feature.ini", "w") as f:
            f.write("[Default]\n")
            for k, v in feature.items():
                f.write(f"{k}={v}\n")
        trace = tmp_path / "trace"
        trace.mkdir(exist_ok=True)
        self.trace_dir = str(trace)
        self.lines: "queue.Queue[tuple[float, str]]" = queue.Queue()
        self.seen: List[tuple] = []
        self.proc = subprocess.Popen(
            [DRIVER, "--feature-dir", str(fdir), "--trace-dir", self.trace_dir] + args,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, bufsize=1)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.expect(r"ready 0x00000000")

    def _read(self) -> None:
        for line in self.proc.stdout:
            self.lines.put((time.monotonic(), line.rstrip("\n")))
        self.lines.put((time.monotonic(), "<eof>"))

    def send(self, command: str) -> None:
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def expect(self, pattern: str, timeout: float = 10.0) -> re.Match:
        """The next line matching pattern (lines before it are kept in seen)."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line /{pattern}/ within {timeout}s; seen {self.seen[-20:]}")
            try:
                when, line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            self.seen.append((when, line))
            if line == "<eof>":
                raise AssertionError(f"driver ended before /{pattern}/; seen {self.seen[-20:]}")
            m = rx.fullmatch(line)
            if m:
                self.last_time = when
                return m

    def query(self, command: str, timeout: float = 10.0) -> str:
        word = command.split()[0]
        self.send(command)
        return self.expect(re.escape(word) + r"( .*)?", timeout).group(0)

    def no_line(self, pattern: str, seconds: float) -> None:
        """No line matching pattern arrives within seconds."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            try:
                when, line = self.lines.get(timeout=left)
            except queue.Empty:
                return
            self.seen.append((when, line))
            assert not rx.fullmatch(line), f"unexpected line {line!r}"

    def close(self) -> None:
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(timeout=15)
            except Exception:
                self.proc.kill()
                self.proc.wait(timeout=5)


@pytest.fixture
def pki(tmp_path):
    return make_test_pki(tmp_path / "pki", hosts=["localhost"], ips=["127.0.0.1"])


@pytest.fixture
def standin_factory(pki):
    """standin_factory(mode, **config) -> a started stand-in for that mode."""
    started: List[ServerStandin] = []

    def make(mode: str, **values) -> ServerStandin:
        if mode == "agent":
            values.setdefault("agent", True)
        if mode == "tls":
            values.setdefault("tls_cert", pki.server_cert)
            values.setdefault("tls_key", pki.server_key)
        srv = ServerStandin(**values).start()
        started.append(srv)
        return srv

    yield make
    for srv in started:
        srv.stop()


@pytest.fixture
def driver_factory(tmp_path, pki):
    """driver_factory(mode, port, *args, feature={...}) -> a running driver."""
    drivers: List[Driver] = []

    def make(mode: str, port: int, *args: str, feature: Optional[dict] = None,
             domain: Optional[str] = None) -> Driver:
        feat = {"SSL": "0", "TcpHeartBeat": "0"}
        if mode == "tls":
            feat.update(SSL="1", SSLCAFile=pki.ca_cert)
        feat.update(feature or {})
        # A name for TLS (the certificate is checked against it), an address
        # otherwise; both are answered at once by the resolver.
        host = "localhost" if mode == "tls" else "127.0.0.1"
        argv = ["--domain", domain or f"{host}:{port}"] + (["--agent"] if mode == "agent" else []) + list(args)
        d = Driver(argv, feat, tmp_path / f"driver{len(drivers)}")
        drivers.append(d)
        return d

    yield make
    for d in drivers:
        d.close()
