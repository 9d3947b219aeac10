"""Two P2P engines negotiate a direct connection through the relay stand-in.

A is 10.0.0.5 (the asker: its tunnel connects), B is 10.0.0.7. Each runs in
its own harness process with the test bridge kinds "r302" and "r303", which
carry the transport's chunks over loopback TCP. Every tunnel call must come on
the main thread.
"""

import os
import subprocess
import sys
import threading

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from relay_standin import Relay, body_type, first_line, wait_for  # noqa: E402

HARNESS = os.environ.get("P2P_ENGINE_HARNESS", "")
A, B = "10.0.0.5", "10.0.0.7"
E_P2P_CONNECT_FAILED = "0x80810999"
DIRECT_SETUP_TIMER = 1003  # the session's set-up time-out, 10 s

pytestmark = pytest.mark.skipif(not HARNESS, reason="P2P_ENGINE_HARNESS not set")


class Engine:
    def __init__(self, relay, local, peer, *options):
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        self.proc = subprocess.Popen(
            [HARNESS, local, peer, str(relay.port), *options],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1, env=env)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        assert self.wait(lambda l: "ready" in l), "the harness did not start"

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.strip())

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def output(self):
        with self.lock:
            return list(self.lines)

    def wait(self, predicate, timeout=20):
        return wait_for(lambda: predicate(self.output()), timeout)

    def tunnel_calls(self):
        return [l for l in self.output() if l.startswith("tunnel ")]

    def tunnel_names(self):
        return [l.split()[1] for l in self.tunnel_calls()]

    def has(self, text):
        return text in self.output()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
            except OSError:
                pass
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=5)


@pytest.fixture
def relay():
    r = Relay()
    yield r
    r.close()


@pytest.fixture
def engines(relay):
    started = []

    def start(a_options=(), b_options=()):
        a = Engine(relay, A, B, *a_options)
        started.append(a)
        b = Engine(relay, B, A, *b_options)
        started.append(b)
        for e in (a, b):
            e.send("create")
        for e in (a, b):
            assert e.wait(lambda l: "tunnel created thread=main" in l), "no device"
        return a, b

    yield start
    for e in started:
        e.stop()
    for e in started:
        assert e.proc.returncode == 0, e.output()
        assert e.has("bye")


def all_on_main(engine):
    calls = engine.tunnel_calls()
    assert calls and all(c.endswith("thread=main") for c in calls), calls


def invites(relay, sender, kind):
    return [t for t in relay.texts(sender)
            if first_line(t).startswith("INVITE ") and body_type(t) == kind]


def answers(relay, sender, status):
    return [t for t in relay.texts(sender) if first_line(t).startswith("KSIP/1.0 %d" % status)]


def connected_and_detached(relay, a, b):
    """Both connect; sockets come out on the command thread; in-band KSIP after."""
    assert a.wait(lambda l: "tunnel connect thread=main" in l), a.output()
    assert b.wait(lambda l: "tunnel connect thread=main" in l), b.output()
    for e in (a, b):
        assert "error" not in " ".join(e.tunnel_names())
        all_on_main(e)

    # An endpoint acknowledgement raised now travels in band: B's bridge hears
    # of the endpoint, the relay sees none.
    a.send("endpoints")
    assert b.wait(lambda l: any(x.endswith("peer endpoint 127.0.0.1:9") for x in l)), b.output()
    assert not [t for t in relay.texts() if "711r: 9:1.0.0.721" in t]

    for e in (a, b):
        e.send("socket")
        assert e.wait(lambda l: "socket 1 type 1" in l), e.output()
        e.send("close")
        assert e.wait(lambda l: "closed" in l)
        e.send("socket")
        assert e.wait(lambda l: l.count("socket -1 type 0") == 1), e.output()


def test_answerer_listens(relay, engines):
    a, b = engines()
    a.send("connect")
    connected_and_detached(relay, a, b)
    assert len(invites(relay, A, "application/k-r131")) == 1
    assert any(body_type(t) == "application/k-r132" for t in answers(relay, B, 200))
    assert any("bridge" in l and "listens" in l for l in b.output())
    assert not any("listens" in l for l in a.output())


def test_asker_listens(relay, engines):
    # Only a listener of NAT type 1 (A's) pairs: A listens and sends its endpoints
    # in an INVITE "application/k-r132"; B answers 200 "application/k-r133".
    a, b = engines(("nat=1", "rule=listener:1"), ("nat=2", "rule=listener:1"))
    a.send("connect")
    connected_and_detached(relay, a, b)
    assert len(invites(relay, A, "application/k-r132")) == 1
    assert any("listens" in l for l in a.output())


def test_asker_listens_and_the_connector_acknowledges_late(relay, engines):
    # B has no connecting endpoints when A's INVITE "application/k-r132" comes:
    # it answers nothing then and sends them in an ACK "application/k-r133".
    a, b = engines(("nat=1", "rule=listener:1"), ("nat=2", "rule=listener:1", "late-endpoints"))
    a.send("connect")
    connected_and_detached(relay, a, b)
    assert [body_type(t) for t in answers(relay, B, 200)] == ["application/k-r132"], relay.texts(B)
    acks = [t for t in relay.texts(B) if first_line(t).startswith("ACK ")]
    assert [body_type(t) for t in acks] == ["application/k-r133"], relay.texts(B)


def test_crossing_requests_make_one_setup(relay, engines):
    a, b = engines()
    # Both INVITEs are held until both were sent, so that they cross.
    relay.rule = lambda sender, text: "hold" if body_type(text) == "application/k-r131" else "pass"
    a.send("connect")
    b.send("connect")
    assert wait_for(lambda: len(relay.held) == 2, 20), relay.texts()
    relay.rule = lambda sender, text: "pass"
    relay.release_held()
    connected_and_detached(relay, a, b)
    listeners = [l for e in (a, b) for l in e.output() if "listens" in l]
    assert len(listeners) == 1, listeners
    assert len(answers(relay, A, 200)) + len(answers(relay, B, 200)) == 1


def test_a_fresh_request_beats_an_endpoint_invite(relay, engines):
    # A listens and sends its endpoints in an INVITE "application/k-r132",
    # which the relay holds. B's tunnel starts over (a new device, no set-up)
    # and asks afresh: its "application/k-r131" wins, A gives up its own set-up
    # with its bridge and answers the new request.
    a, b = engines(("nat=1", "rule=listener:1"), ("nat=2", "rule=listener:1"))
    relay.rule = lambda sender, text: (
        "hold" if first_line(text).startswith("INVITE ") and body_type(text) == "application/k-r132" else "pass")
    a.send("connect")
    assert wait_for(lambda: len(relay.held) == 1, 20), relay.texts()
    b.send("close")
    b.send("create")
    assert b.wait(lambda l: l.count("tunnel created thread=main") == 2)
    b.send("connect")
    assert wait_for(lambda: len(invites(relay, B, "application/k-r131")) == 1, 20), relay.texts()
    connected_and_detached(relay, a, b)
    assert [body_type(t) for t in answers(relay, A, 200)] == ["application/k-r132"], relay.texts(A)
    listening = [l.split()[1] for l in a.output() if l.startswith("bridge") and l.endswith(" listens")]
    assert len(listening) == 2, a.output()
    assert a.has("bridge %s closed" % listening[0]), a.output()


def test_no_common_bridge_kind_is_answered_606(relay, engines):
    a, b = engines((), ("rule=none",))
    a.send("connect")
    assert wait_for(lambda: answers(relay, B, 606), 20), relay.texts()
    # Failure steps on A: nothing for its tunnel, and one more try is allowed
    # after the first failure, none after the second. A request made while
    # the first is still pending on A (the 606 not yet handled there) joins
    # it and is not sent again, so ask until the second request goes out.
    for _ in range(10):
        a.send("connect")
        if wait_for(lambda: len(invites(relay, A, "application/k-r131")) == 2, 2):
            break
    assert wait_for(lambda: len(answers(relay, B, 606)) == 2, 20), relay.texts()
    a.send("connect")
    assert not wait_for(lambda: len(invites(relay, A, "application/k-r131")) > 2, 2)
    assert a.tunnel_names() == ["created"] + ["send"] * 2, a.tunnel_calls()
    assert "connect" not in b.tunnel_names()


def test_bridge_failure_reaches_the_tunnel(relay, engines):
    a, b = engines(("fail-connect",), ())
    a.send("connect")
    assert a.wait(lambda l: "tunnel error %s thread=main" % E_P2P_CONNECT_FAILED in l), a.output()
    names = a.tunnel_names()
    assert names.index("disconnect") == names.index("error") - 1, names
    assert "connect" not in names
    all_on_main(a)


def test_a_bridge_that_never_listens_leaves_the_setup_pending_until_close(relay, engines):
    a, b = engines((), ("listen-delay=-1",))
    a.send("connect")
    assert b.wait(lambda l: any("listens" in x for x in l))
    # Nothing ends it: no answer, no new request, nothing for either tunnel.
    a.send("connect")
    assert not wait_for(lambda: len(relay.texts()) > 1, 2), relay.texts()
    assert a.tunnel_names() == ["created", "send"]
    assert b.tunnel_names() == ["created"]
    for e in (a, b):
        e.send("close")
        assert e.wait(lambda l: "closed" in l)
        e.send("socket")
        assert e.wait(lambda l: "socket -1 type 0" in l)
    # The session went with the device: its bridge is closed.
    assert b.wait(lambda l: any(x.endswith(" closed") and x.startswith("bridge") for x in l)), b.output()


def test_a_dropped_request_is_sent_again_at_its_timer(relay, engines):
    a, b = engines()
    relay.rule = lambda sender, text: "drop"
    a.send("connect")
    assert wait_for(lambda: len(relay.texts(A)) == 1, 20)
    # Nothing answered the request by the set-up time-out (10 s): the same
    # bytes go again and the set-up stays pending, so a new connect, sent
    # once the harness saw the timer's handler run, sends nothing of its own.
    assert a.wait(lambda l: "timer %d fired" % DIRECT_SETUP_TIMER in l, 60), a.output()
    assert wait_for(lambda: len(relay.texts(A)) == 2, 20), relay.texts()
    first, again = relay.texts(A)
    assert again == first
    a.send("connect")
    assert not wait_for(lambda: len(relay.texts()) > 2, 1)
    assert a.tunnel_names() == ["created", "send", "send"]
