"""The stand-in as a program with a user network from a file, as the demo
network runs it: each computer gets its own id, the console's user signs in
with the configured password, presence follows the computers' links (and the
signed-in user is told at once when one comes or goes), and a password change
holds for the next sign-in."""

import json
import os
import signal
import subprocess

import cvproto as cv
from conftest import LinkStub, connect_request, sign_in_request

HERE = os.path.dirname(os.path.abspath(__file__))
A, B = "11111111-0000-0000-0000-00000000000a", "11111111-0000-0000-0000-00000000000b"
CATEGORY = "22222222-0000-0000-0000-000000000001"


def request(link, mt: int, payload: bytes = b"", cookie: int = 9) -> cv.Reader:
    start = len(link.received)
    link.send(cv.NetData(pt=cv.PT_USER, mt=mt, payload=payload, cookie=cookie))
    answer = link.expect(cv.PT_USER, mt + 1, start=start)
    assert answer.cookie == cookie
    return cv.Reader(answer.payload)


def sign_in(link, password: str, hardware_id: str) -> cv.UserSignInResponse:
    start = len(link.received)
    link.send(sign_in_request("demo", password, hardware_id).packet(cookie=2))
    answer = link.expect(cv.PT_SESSION, cv.MT_USER_SIGN_IN_RESPONSE, start=start)
    return cv.UserSignInResponse.from_payload(answer.payload)


def test_program_form_serves_a_user_network(tmp_path):
    config, network = tmp_path / "standin.json", tmp_path / "network.json"
    config.write_text(json.dumps({"users": {"demo": "pw"}, "computer_ids": {"HW-A": A, "HW-B": B},
                                  "addresses": {"HW-A": "10.0.0.1", "HW-B": "10.0.0.2"}}))
    network.write_text(json.dumps({
        "computers": {A: {"name": "computer-a", "edition": "LIN", "hardware_id": "HW-A"},
                      B: {"name": "computer-b", "edition": "LIN", "hardware_id": "HW-B"}},
        "categories": {CATEGORY: "Demo"}, "view": [[A, CATEGORY], [B, CATEGORY]]}))
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "server_standin.py"), "--port", "0",
                             "--config", str(config), "--user-network", str(network)],
                            stdout=subprocess.PIPE, text=True)
    links = []
    try:
        port = int(proc.stdout.readline())
        a = LinkStub(port)
        links.append(a)
        assert sign_in(a, "wrong", "HW-A").sign_in_status == 261
        answer = sign_in(a, "pw", "HW-A")
        assert (answer.sign_in_status, str(answer.local_computer_id)) == (0, A)

        def presence():
            r = request(a, 70)
            assert r.word() == 0
            entries = []
            for _ in range(r.word()):
                computer, _, name, address = r.guid(), r.guid(), r.string(), r.dword()
                entries.append((str(computer), name, address))
            return entries

        assert presence() == [(A, "computer-a", cv.ip_to_dword("10.0.0.1")), (B, "computer-b", 0xFFFFFFFF)]
        def event(mt: int, start: int):
            packet = a.expect(cv.PT_USER, mt, start=start)
            r = cv.Reader(packet.payload)
            return packet.cookie, str(r.guid()), str(r.guid()), r.string()

        b = LinkStub(port)
        links.append(b)
        start, seen = len(b.received), len(a.received)
        b.send(connect_request("HW-B").packet(cookie=1))
        b.expect(cv.PT_SESSION, cv.MT_COMPUTER_CONNECT_RESPONSE, start=start)
        assert event(80, seen) == (0, str(cv.ZERO_GUID), B, "10.0.0.2")
        assert presence()[1] == (B, "computer-b", cv.ip_to_dword("10.0.0.2"))

        r = request(a, 64)
        assert (r.word(), r.word(), str(r.guid()), r.string()) == (0, 1, CATEGORY, "Demo")
        r = request(a, 68)
        assert (r.word(), r.word()) == (0, 2)
        assert request(a, 83, cv.Writer().guid(B).getvalue()).word() == 0
        assert request(a, 85, cv.Writer().string("pw").string("new-pw").getvalue()).word() == 0
        assert sign_in(b, "pw", "HW-B").sign_in_status == 261
        assert sign_in(b, "new-pw", "HW-B").sign_in_status == 0
        seen = len(a.received)
        b.close()
        assert event(81, seen) == (0, str(cv.ZERO_GUID), B, "10.0.0.2")
        assert presence()[1] == (B, "computer-b", 0xFFFFFFFF)
    finally:
        for link in links:
            link.close()
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=5) == 0
        proc.stdout.close()
