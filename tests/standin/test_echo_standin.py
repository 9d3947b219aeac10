"""The echo-server stand-in: golden packets and live answers on loopback."""

import os
import socket
import struct
import subprocess
import time

import pytest

from echo_standin import build_answer, parse_answer, parse_request

HERE = os.path.dirname(os.path.abspath(__file__))

GOLDEN_REQUEST = bytes.fromhex("0201CDABCDABCDAB0000000000000000" "05000000")
GOLDEN_ANSWER = bytes.fromhex("020151EA0B98A9A1CDA2D6F20B98A9A9" "05000000")


def test_golden_vectors():
    assert parse_request(GOLDEN_REQUEST) == (1, 5)
    assert build_answer("198.51.100.10", 40001, "198.51.100.2", 7001, 9, 5, 0xABCD) == GOLDEN_ANSWER
    assert parse_answer(GOLDEN_ANSWER, 0xABCD) == {
        "client": ("198.51.100.10", 40001), "discard": 9, "test": ("198.51.100.2", 7001), "txid": 5}


@pytest.mark.parametrize("packet", [b"", b"\x02", GOLDEN_REQUEST[:19], GOLDEN_REQUEST + b"\x00",
                                    b"\x03" + GOLDEN_REQUEST[1:]])
def test_only_20_byte_version_2_packets_are_requests(packet):
    assert parse_request(packet) is None


class Running:
    def __init__(self, *extra):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "echo_standin.py"), "--primary", "127.0.0.1:0",
             "--test", "127.0.0.2:0", *extra], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        assert line and line[0] == "ready", line
        self.primary = (line[1].split("=")[1].split(":")[0], int(line[1].split(":")[1]))
        self.test = (line[2].split("=")[1].split(":")[0], int(line[2].split(":")[1]))

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)


@pytest.fixture
def standin():
    made = []

    def start(*extra):
        made.append(Running(*extra))
        return made[-1]

    yield start
    for r in made:
        r.close()


def request(txid, code=1):
    return bytes([2, code]) + bytes.fromhex("CDABCDABCDAB") + bytes(8) + struct.pack("<I", txid)


def udp_exchange(server, payload, wait=2.0):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        s.settimeout(wait)
        s.sendto(payload, server)
        try:
            data, source = s.recvfrom(64)
        except socket.timeout:
            return None, None, s.getsockname()
        return data, source, s.getsockname()


def test_udp_answer_names_the_client_and_the_other_server(standin):
    srv = standin()
    data, source, me = udp_exchange(srv.primary, request(77))
    assert source == srv.primary and len(data) == 20 and data[0] == 2
    assert parse_answer(data, 0xABCD) == {"client": me, "discard": 9, "test": srv.test, "txid": 77}
    data, source, me = udp_exchange(srv.test, request(78))
    assert source == srv.test and parse_answer(data, 0xABCD)["test"] == srv.primary


def test_address_probe_and_silent_server_get_no_answer(standin):
    srv = standin("--fault", "test=silent")
    assert udp_exchange(srv.primary, request(0, code=4), wait=0.3)[0] is None
    assert udp_exchange(srv.test, request(1), wait=0.3)[0] is None
    assert udp_exchange(srv.primary, request(1))[0] is not None


@pytest.mark.parametrize("fault, check", [
    ("short1", lambda d, s, srv: d == b"\x02"),
    ("short19", lambda d, s, srv: len(d) == 19),
    ("wrong-port", lambda d, s, srv: s[0] == srv.primary[0] and s[1] != srv.primary[1]
     and parse_answer(d, 0xABCD)["client"] == ("192.0.2.66", 6666)),
    ("wrong-address", lambda d, s, srv: s == srv.test),
    ("other-cookie", lambda d, s, srv: parse_answer(d, 0xABCD)["txid"] == 10),
    ("no-endpoint", lambda d, s, srv: s == srv.primary
     and parse_answer(d, 0xABCD)["client"] == ("255.255.255.255", 0)),
    ("port-zero", lambda d, s, srv: s == srv.primary and parse_answer(d, 0xABCD)["client"] == ("127.0.0.1", 0)),
])
def test_udp_faults(standin, fault, check):
    srv = standin("--fault", "primary=" + fault)
    data, source, _ = udp_exchange(srv.primary, request(9))
    assert data is not None and check(data, source, srv)


def tcp_exchange(server, payload):
    with socket.create_connection(server, timeout=2) as s:
        s.sendall(payload)
        pieces = []
        deadline = time.monotonic() + 2
        while sum(map(len, pieces)) < 20 and time.monotonic() < deadline:
            chunk = s.recv(64)
            if not chunk:
                break
            pieces.append(chunk)
        return pieces, s.getsockname()


def test_tcp_answer_whole_split_and_short(standin):
    srv = standin()
    pieces, me = tcp_exchange(srv.primary, request(3))
    assert parse_answer(b"".join(pieces), 0xABCD)["client"] == me
    srv.close()
    split = standin("--fault", "primary=tcp-split")
    pieces, me = tcp_exchange(split.primary, request(4))
    assert [len(p) for p in pieces] == [10, 10]
    assert parse_answer(b"".join(pieces), 0xABCD)["txid"] == 4
    split.close()
    short = standin("--fault", "primary=short19")
    pieces, _ = tcp_exchange(short.primary, request(5))
    assert sum(map(len, pieces)) == 19
