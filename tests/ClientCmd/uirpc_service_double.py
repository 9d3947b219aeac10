"""The service's end of the UI-RPC channel, for the console client's tests.

It listens on 127.0.0.1 (the port given, 0 for a free one), serves one
connection at a time and reports on standard output, one line per event:

    listening port=P
    accepted
    bytes n=N                          (every chunk received)
    packet pt=7 mt=0 seq=S cookie=C [fields]
    closed

where the fields of a sign-in are user=, password=, domain= and those of a
wrapped request result=, inner_mt=, inner_cookie=, inner=<hex of its wire>.
Commands on standard input, one a line:

    status SIGNED_IN RESULT            a 7/2 sign-in status change
    answer RESULT MT PAYLOAD_HEX       a 7/4 whose inner packet is (2, MT); "-" is no payload
    event MT PAYLOAD_HEX               a 7/5 carrying (2, MT)
    burst COUNT MT PAYLOAD_HEX         COUNT such events in one write
    packet MT PAYLOAD_HEX              any packet of protocol type 7
    close                              drops the connection
    quit

Packets are built with the stand-ins' own codec (cvproto), never with the
client's code.
"""

from __future__ import annotations

import os
import select
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standin"))
import cvproto as cv  # noqa: E402

LOCAL_COMPUTER_ID = "{11111111-2222-3333-4444-555555555555}"


def payload(text: str) -> bytes:
    """A payload argument: hexadecimal bytes, "-" for none."""
    return b"" if text == "-" else bytes.fromhex(text)


def say(line: str) -> None:
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def describe(packet: cv.NetData) -> str:
    line = f"packet pt={packet.pt} mt={packet.mt} seq={packet.seq} cookie={packet.cookie}"
    try:
        msg = cv.decode(packet)
    except cv.ProtocolError as exc:
        return line + f" error={str(exc).replace(' ', '_')}"
    if isinstance(msg, cv.UIRPCSignIn):
        line += f" user={msg.user_name} password={msg.password} domain={msg.domain}"
    elif isinstance(msg, cv.ProxiedNetData):
        line += f" result={msg.result}"
        if msg.inner is not None:
            line += f" inner_mt={msg.inner.mt} inner_pt={msg.inner.pt} inner_cookie={msg.inner.cookie}"
        line += f" inner={msg.inner_raw.hex()}"
    return line


def main() -> int:
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    say(f"listening port={listener.getsockname()[1]}")
    conn = None
    reasm = cv.Reassembler()
    seq = cv.SeqCounter()
    stdin = sys.stdin.buffer.raw

    def stamped(packet: cv.NetData) -> bytes:
        packet.seq = seq.next()
        packet.ack = reasm.last_seq
        return packet.to_bytes()

    def send(packet: cv.NetData) -> None:
        if conn is not None:
            conn.sendall(stamped(packet))

    pending = b""
    while True:
        watched = [stdin, conn if conn is not None else listener]
        readable, _, _ = select.select(watched, [], [], 10.0)
        if listener in readable and conn is None:
            conn, _ = listener.accept()
            reasm, seq = cv.Reassembler(), cv.SeqCounter()
            say("accepted")
        if conn is not None and conn in readable:
            data = conn.recv(65536)
            if not data:
                conn.close()
                conn = None
                say("closed")
            else:
                say(f"bytes n={len(data)}")
                for packet in reasm.feed(data):
                    say(describe(packet))
        if stdin in readable:
            chunk = os.read(stdin.fileno(), 65536)
            if not chunk:
                return 0
            pending += chunk
            while b"\n" in pending:
                raw, pending = pending.split(b"\n", 1)
                words = raw.decode().split()
                if not words:
                    continue
                cmd, args = words[0], words[1:]
                if cmd == "quit":
                    return 0
                if cmd == "close" and conn is not None:
                    conn.close()
                    conn = None
                    say("closed")
                elif cmd == "status":
                    msg = cv.UIRPCSignInStatusChange(signed_in=args[0] == "1", result=int(args[1], 0),
                                                     server_software_version="5.2.0.1000",
                                                     local_computer_id=cv.as_guid(LOCAL_COMPUTER_ID))
                    send(msg.packet())
                elif cmd == "answer":
                    inner = cv.NetData(pt=cv.PT_USER, mt=int(args[1]), payload=payload(args[2]))
                    send(cv.ProxiedNetData(result=int(args[0], 0), inner=inner).packet(cv.MT_UIRPC_SERVER_RESPONSE))
                elif cmd == "event":
                    inner = cv.NetData(pt=cv.PT_USER, mt=int(args[0]), payload=payload(args[1]))
                    send(cv.ProxiedNetData(result=0, inner=inner).packet(cv.MT_UIRPC_EVENT))
                elif cmd == "burst" and conn is not None:
                    inner = cv.NetData(pt=cv.PT_USER, mt=int(args[1]), payload=payload(args[2]))
                    event = cv.ProxiedNetData(result=0, inner=inner)
                    conn.sendall(b"".join(stamped(event.packet(cv.MT_UIRPC_EVENT)) for _ in range(int(args[0]))))
                elif cmd == "packet":
                    send(cv.NetData(pt=cv.PT_UIRPC, mt=int(args[0]), payload=payload(args[1])))
                say(f"done {cmd}")


if __name__ == "__main__":
    sys.exit(main())
