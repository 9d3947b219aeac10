"""Members of the network turned against one computer, for end-to-end tests.

Each member is a plain client of the server link: TLS to the server (the
stand-in), a user sign-in (1/35) with a hardware id and a user of its own,
then what a computer starting a direct tunnel sends first: scNetActivate (a
switch-channel packet, Pt 3 Mt 98, type 0, carrying the member's address),
wrapped in a routed notification of type 1 (Pt 3 Mt 99) to the target's
virtual address, which the server relays. A member never goes on with the
set-up: what the target answers is read and dropped; only the server's
pings get their pong, so that the link stays up.

Two ways to run (program form, until SIGTERM or SIGINT):

  steady  --count N: N members sign in, each sends scNetActivate to the
          target every --every seconds. Prints "signed in N" once all are
          in, and on the way out one JSON line {"sent": ..., "members": N}.
  cycle   --cycle: one member signs in, sends one scNetActivate, signs out
          (1/37) and closes its link, again and again, --pause seconds
          between rounds. Prints one JSON line on the way out:
          {"cycles": ..., "seconds": ...}.

The members' users, passwords, hardware ids and addresses come from
``member_settings``; the test that runs this program gives the server the
same (its "users", "user_ids" and "addresses" settings), so that every
member has an address and a user of its own.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
import uuid
from dataclasses import dataclass
from typing import List, Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cvproto as cv  # noqa: E402

FIRST_ADDRESS = 101  # members get 10.0.0.101 on


@dataclass
class MemberSettings:
    hardware_id: str
    user: str
    password: str   # test data of these members only
    user_id: str
    address: str


def member_settings(count: int) -> List[MemberSettings]:
    """The members' identities, the same in the test and in this program."""
    out = []
    for i in range(count):
        out.append(MemberSettings(
            hardware_id="{0A1B2C3D-4E5F-6071-8293-%012X}" % (0xBAD000 + i),
            user=f"hostile-{i}",
            password=f"hostile-password-{i}",
            user_id=str(uuid.UUID(int=0xBAD0000000000000000000000000 + i)).upper(),
            address=f"10.0.0.{FIRST_ADDRESS + i}"))
    return out


class Member:
    """One member's server link: connect, sign in, send, read, sign out."""

    def __init__(self, server: str, port: int, settings: MemberSettings, timeout: float = 10.0) -> None:
        self.settings = settings
        raw = socket.create_connection((server, port), timeout=timeout)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE  # a member proves nothing: the server's name is not what is tested
        self.sock = ctx.wrap_socket(raw)
        self.sock.settimeout(0.1)
        self.seq = cv.SeqCounter()
        self.reasm = cv.Reassembler()
        self.cookie = 0
        self.address: Optional[str] = None

    def _send(self, packet: cv.NetData) -> None:
        packet.seq = self.seq.next()
        packet.ack = self.reasm.last_seq
        self.sock.sendall(packet.to_bytes())

    def _request(self, mt: int, payload: bytes = b"", timeout: float = 10.0) -> cv.NetData:
        """Sends a session request (Pt 1); its answer (Mt + 1, the same cookie)."""
        self.cookie = (self.cookie % 0xFFFF) + 1
        self._send(cv.NetData(pt=cv.PT_SESSION, mt=mt, payload=payload, cookie=self.cookie))
        answer_mt = mt + 1
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for packet in self.pump():
                if packet.pt == cv.PT_SESSION and packet.mt == answer_mt and packet.cookie == self.cookie:
                    return packet
        raise TimeoutError(f"no answer {answer_mt} for {self.settings.user}")

    def pump(self) -> List[cv.NetData]:
        """What came within 0.1 s; the server's pings are answered."""
        try:
            data = self.sock.recv(65536)
        except (socket.timeout, ssl.SSLWantReadError):
            return []
        if not data:
            raise ConnectionError("the server closed the link")
        packets = self.reasm.feed(data)
        for packet in packets:
            if packet.pt == cv.PT_COMPUTER and packet.mt == cv.MT_PING:
                self._send(cv.NetData(pt=cv.PT_COMPUTER, mt=cv.MT_PONG))
        return packets

    def sign_in(self) -> str:
        s = self.settings
        request = cv.UserSignIn(user_name=s.user, password=s.password, client_version=cv.CLIENT_VERSION,
                                client_flag=1, hardware_id=s.hardware_id, computer_name=s.user,
                                connect_flag=0, client_kind="0A1B2C3D-0000-4000-8000-00000000C0DE",
                                platform_code="LIN")
        answer = cv.UserSignInResponse.from_payload(self._request(cv.MT_USER_SIGN_IN, request.to_payload()).payload)
        if answer.sign_in_status != 0 or answer.status != 0:
            raise RuntimeError(f"{s.user} refused: {answer.sign_in_status}/{answer.status}")
        self.address = answer.virtual_ip
        return self.address

    def send_activate(self, target: str) -> None:
        """scNetActivate to the target, relayed by the server."""
        control = cv.SwitchChannel(type=0, virtual_address=self.address, status=0).packet()
        routed = cv.RoutedNotification(source=self.address, destination=target,
                                       routed_type=cv.ROUTED_TUNNEL_PACKET, data=control.to_bytes())
        self._send(routed.packet())

    def sign_out(self) -> None:
        self._request(cv.MT_USER_SIGN_OUT)

    def close(self) -> None:
        try:
            self.sock.close()
        except OSError:
            pass


# ---- program -------------------------------------------------------------------------


def run_steady(args, stop: threading.Event) -> dict:
    """N members, each sending scNetActivate every args.every seconds."""
    members: List[Member] = []
    for s in member_settings(args.count):
        member = Member(args.host, args.port, s)
        members.append(member)
        member.sign_in()
    print(f"signed in {len(members)}", flush=True)
    sent = [0] * len(members)
    errors: List[str] = []

    def run(i: int, member: Member) -> None:
        due = time.monotonic()
        try:
            while not stop.is_set():
                if time.monotonic() >= due:
                    member.send_activate(args.target)
                    sent[i] += 1
                    due += args.every
                member.pump()
        except (OSError, ConnectionError) as exc:
            errors.append(f"{member.settings.user}: {exc}")

    threads = [threading.Thread(target=run, args=(i, m), daemon=True) for i, m in enumerate(members)]
    for t in threads:
        t.start()
    while not stop.wait(0.2):
        pass
    for t in threads:
        t.join(5)
    for member in members:
        member.close()
    return {"sent": sum(sent), "members": len(members), "errors": errors}


def run_cycle(args, stop: threading.Event) -> dict:
    """One member: sign in, scNetActivate, sign out, link closed; again."""
    settings = member_settings(1)[0]
    cycles, started = 0, time.monotonic()
    while not stop.is_set():
        member = Member(args.host, args.port, settings)
        try:
            member.sign_in()
            member.send_activate(args.target)
            member.sign_out()
            cycles += 1
        finally:
            member.close()
        stop.wait(args.pause)
    return {"cycles": cycles, "seconds": round(time.monotonic() - started, 1)}


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description="Members that ask one computer for direct tunnels and go no further.")
    p.add_argument("--server", required=True, help="HOST:PORT of the server (TLS)")
    p.add_argument("--target", required=True, help="virtual address of the computer they turn against")
    p.add_argument("--count", type=int, default=1, help="members (steady)")
    p.add_argument("--every", type=float, default=1.0, help="seconds between one member's scNetActivate")
    p.add_argument("--cycle", action="store_true", help="one member signing in and out")
    p.add_argument("--pause", type=float, default=0.0, help="seconds between two rounds (cycle)")
    args = p.parse_args(argv)
    args.host, port = args.server.rsplit(":", 1)
    args.port = int(port)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    result = run_cycle(args, stop) if args.cycle else run_steady(args, stop)
    print(json.dumps(result), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
