"""The server's ACL lists against the real cvservice: a list of documents of
thousands of empty elements, each just under its 64 KiB, costs the service
seconds of reading at most, on a thread of its own. A relayed frame sent right
behind it reaches cvtap, a forwarded request is answered, a console sign-in
goes through and SIGTERM ends the service, all while such a list is read (in
an Mt 102 and in the computer-connect answer), and one warning line says how
many users the documents it refused lock out. A large network's lists, of
4,096 users' documents of 1,400 ports, load whole in both; a list of documents
whose markup hides behind a character reference, or behind a byte-order mark
in the declaration, is refused at a glance. A revoking Mt 102 right behind the
connect answer (in its write, or a few milliseconds later) holds, connect
after connect, and so does a logon or an open list naming a member's user
there. A document that is refused leaves its user reaching nothing, not what
everyone may, and a refused packet filter is closed, not off; comments
holding "&#" are read as they are. A document that declares windows-1252 is
read byte by byte, as it says, and its user reaches what it allows; the same
bytes declared UTF-8 are refused, and with the trace at warning level the
refusals show there. With no address space left to it, lists keep coming and
the service goes on, or stops in order, and hears SIGTERM. The times the
issue's goals name (2 s for the frame, 3 s for SIGTERM) are printed; the
assertions leave room for a loaded machine."""

from __future__ import annotations

import itertools
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time
import uuid

import pytest

import cvproto as cv
from conftest import client_xml
from uirpc_client import UiRpcClient
from waiting import wait_until

HOST = "10.0.0.1"
PEER = "10.0.0.2"
EVERYONE = uuid.UUID(int=1)   # the list entry of every user with none of its own


def empty_elements_document(user: int) -> str:
    """A document of one port and then empty elements up to 64 KiB: the most
    elements the document limits let through, about 16,000."""
    head = ('<ACLEntry><Entry type="firewall" status="on"><ExceptionList><Service name="s" type="custom">'
            f'<Port number="{1 + user}" protocol="TCP" flag="0"/>')
    tail = "</Service></ExceptionList></Entry></ACLEntry>"
    return head + "<a/>" * ((65535 - len(head) - len(tail)) // 4) + tail


def ports_document(user: int, ports: int = 1400, one_port: bool = False) -> str:
    """A user's own document of TCP ports from 20001 + user on, as a large
    network's server writes them (1,400 fill 64.5 KB); with one_port, the
    user's first port as many times (so that 4,096 of them fit a message)."""
    head = ('<ACLEntry><Entry type="firewall" status="on"><ExceptionList>'
            '<Service name="Application ports" type="custom">')
    body = "".join(f'<Port number="{20001 + user + (0 if one_port else i)}" protocol="TCP" flag="0"/>'
                   for i in range(ports))
    return head + body + "</Service></ExceptionList></Entry></ACLEntry>"


def hidden_markup_document() -> str:
    """A document whose markup hides behind a character reference: TinyXML
    reads "&#" up to the next ';', past the quote that closes the value, and
    would nest the opening tags behind it 21,000 deep (344 bytes packed)."""
    head = """<ACLEntry x="&#" w='#5;">"""
    return head + "<c>" * ((65535 - len(head)) // 3)


def mark_hidden_document() -> str:
    """A document whose markup hides behind a byte-order mark in its XML
    declaration: TinyXML reads the mark there as no white space, ends the
    declaration at the first '>' and would nest the opening tags behind it
    21,000 deep, where a scan that skips the mark reads one quoted value."""
    head = "<?xml \ufeffversion='>"
    return head + "<c>" * ((65535 - len(head.encode()) - 3) // 3) + "'?>"


def empty_element_acl(count: int) -> list:
    doc = empty_elements_document(0)
    return [cv.AclEntry(user_id=uuid.UUID(int=0x1000 + n), acl=doc) for n in range(count)]


def echo_request(dst_mac: bytes, marker: bytes) -> bytes:
    """An ICMP echo request from the peer to this computer carrying marker.
    Its sums are left 0: only the sniffer on cvtap reads it."""
    icmp = struct.pack("!BBHHH", 8, 0, 0, 0x4321, 1) + marker
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), 7, 0, 64, 1, 0,
                     socket.inet_aton(PEER), socket.inet_aton(HOST))
    return dst_mac + b"\x02\0\0\0\0\x02" + b"\x08\x00" + ip + icmp


class Sniffer:
    """Notes when each marker is first seen on cvtap (frames the service writes)."""

    def __init__(self) -> None:
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
        self.sock.bind(("cvtap", 0))
        self.sock.settimeout(0.2)
        self.seen = {}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, name="sniffer", daemon=True)
        self.thread.start()

    def _run(self) -> None:
        while not self.stop.is_set():
            try:
                frame = self.sock.recv(4096)
            except (socket.timeout, OSError):
                continue
            at = frame.find(b"aclmark-")
            if at >= 0:
                self.seen.setdefault(frame[at:at + 12], time.monotonic())

    def close(self) -> None:
        self.stop.set()
        self.thread.join(5)
        self.sock.close()


def tcp_syn(dst_mac: bytes, port: int, marker: bytes) -> bytes:
    """A TCP SYN from the peer to this computer's port carrying marker (sums
    left 0: the firewall reads the ports, the sniffer the marker)."""
    tcp = struct.pack("!HHIIBBHHH", 40000 + port, port, 1, 0, 5 << 4, 0x02, 8192, 0, 0) + marker
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 9, 0, 64, 6, 0,
                     socket.inet_aton(PEER), socket.inet_aton(HOST))
    return dst_mac + b"\x02\0\0\0\0\x02" + b"\x08\x00" + ip + tcp


_markers = itertools.count(1)


def reaches(standin, mac: bytes, sniffer: Sniffer, port: int, tries: int) -> bool:
    """Whether one of `tries` SYNs the peer sends through the server to this
    computer's port reaches cvtap (each waited for 0.3 s)."""
    for _ in range(tries):
        marker = b"aclmark-%04d" % (next(_markers) % 10000)
        standin.send_routed_notification(PEER, HOST, cv.ROUTED_TUNNEL_PACKET,
                                         cv.PeerData(kind=0, data=tcp_syn(mac, port, marker)).packet().to_bytes())
        deadline = time.monotonic() + 0.3
        while time.monotonic() < deadline:
            if marker in sniffer.seen:
                return True
            time.sleep(0.02)
    return False


def cvtap_mac() -> bytes:
    """cvtap's hardware address, or b"" while there is no cvtap in this
    network namespace (whose /sys is the machine's)."""
    out = subprocess.run(["ip", "-o", "link", "show", "cvtap"], capture_output=True, text=True)
    fields = out.stdout.split()
    if out.returncode != 0 or "link/ether" not in fields:
        return b""
    return bytes.fromhex(fields[fields.index("link/ether") + 1].replace(":", ""))


def cpu_seconds(pid: int) -> float:
    """User and system CPU of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_connect_taken(svc, timeout: float = 30.0) -> None:
    """The main thread took the connect (its list is read from there on)."""
    wait_until(lambda: "+[void CServiceInstance::HandleOnConnected(DWORD, DWORD)]" in svc.trace(), timeout,
               "the connect taken")


def stop_within(svc, seconds: float) -> float:
    started = time.monotonic()
    assert svc.stop(signal.SIGTERM, timeout=60) == 0
    took = time.monotonic() - started
    assert took < seconds, f"SIGTERM took {took:.1f} s"
    assert "exited normally." in svc.trace()
    return took


def test_an_acl_list_of_empty_elements_holds_up_no_frame_request_or_stop(service_factory, standin):
    svc = service_factory(client=client_xml(Domain=f"localhost:{standin.port}"))
    mac = wait_until(cvtap_mac, 30, "cvtap up after the connect")
    svc.wait_listening()
    sniffer = Sniffer()
    try:
        with UiRpcClient().connect(timeout=10) as ui:
            # The road works before the list.
            before = echo_request(mac, b"aclmark-0000")
            standin.send_routed_notification(PEER, HOST, cv.ROUTED_TUNNEL_PACKET,
                                             cv.PeerData(kind=0, data=before).packet().to_bytes())
            wait_until(lambda: b"aclmark-0000" in sniffer.seen, 10, "a relayed frame before the list")

            # 4,096 users' documents of about 16,000 empty elements (1.96 MB
            # packed), then right behind it a relayed frame and a forwarded request.
            acl = cv.SetComputerACL(acl=empty_element_acl(4096)).packet()
            print(f"Mt 102 of {len(acl.payload)} bytes")
            cpu = cpu_seconds(svc.proc.pid)
            standin.send_packet(acl)
            sent = time.monotonic()
            frame = echo_request(mac, b"aclmark-0001")
            standin.send_routed_notification(PEER, HOST, cv.ROUTED_TUNNEL_PACKET,
                                             cv.PeerData(kind=0, data=frame).packet().to_bytes())
            cookie = ui.send_request(64, b"behind-the-list")
            answer = ui.wait_answer(cookie, timeout=30)
            answered = time.monotonic() - sent
            assert answer.result == 0 and answer.inner.payload == b"behind-the-list"
            arrived = wait_until(lambda: sniffer.seen.get(b"aclmark-0001"), 30, "the frame behind the list")
            print(f"relayed frame behind the list: {arrived - sent:.3f} s; forwarded request: {answered:.3f} s")
            assert arrived - sent < 10
            assert answered < 10

            # Its first documents are in force (about 1,700 fit the list's
            # budget), the rest refused unread: the service says so.
            refused = wait_until(lambda: re.search(r"ACL list: (\d+) of 4096 documents refused unread", svc.trace()),
                                 60, "the list read")
            wait_until(lambda: "ACL list of 4096 users read" in svc.trace(), 60, "the whole list read")
            print(f"documents refused: {refused.group(1)}; the service's CPU from the list on: "
                  f"{cpu_seconds(svc.proc.pid) - cpu:.2f} s")
            assert int(refused.group(1)) > 2000
            # One warning line says how many users the list locked out.
            locked = re.findall(r"W\|ACL list read: (\d+) of 4096 documents refused, so (\d+) users reach nothing",
                                svc.trace())
            assert locked == [(refused.group(1), refused.group(1))]
    finally:
        sniffer.close()
    took = stop_within(svc, 10)
    print(f"SIGTERM after the list: {took:.3f} s")


def test_a_connect_answer_of_empty_elements_holds_up_no_sign_in_or_stop(service_factory, standin):
    standin.configure(server_info={"acl": empty_element_acl(1024)})
    domain = f"localhost:{standin.port}"
    svc = service_factory(client=client_xml(Domain=domain))
    svc.wait_listening()
    with UiRpcClient().connect(timeout=10) as ui:
        wait_connect_taken(svc)
        connected = time.monotonic()
        ui.sign_in("alice", "pw", domain)
        st = ui.wait_status(lambda s: s.signed_in, timeout=30)
        signed_in = time.monotonic() - connected
        assert st.result == 0
        print(f"sign-in behind a connect answer of 1,024 such documents: {signed_in:.3f} s")
        assert signed_in < 10
        # At once: the list is likely still read.
        took = stop_within(svc, 10)
        print(f"SIGTERM {time.monotonic() - connected - took:.3f} s after that connect: {took:.3f} s "
              f"(list {'read' if 'documents refused unread' in svc.trace() else 'cut short'})")


def test_a_large_networks_lists_load_whole(service_factory, standin):
    """A large network's lists load whole, nothing refused: in the
    computer-connect answer 4,096 users' documents of 1,400 ports (each the
    user's port again and again, so that they fit one message), then in an
    Mt 102 as many documents of 1,400 different ports as fit one (2,200)."""
    users = [uuid.UUID(int=0x1000 + n) for n in range(4096)]
    standin.configure(server_info={"acl": [cv.AclEntry(user_id=u, acl=ports_document(n, one_port=True))
                                           for n, u in enumerate(users)]})
    svc = service_factory(client=client_xml(Domain=f"localhost:{standin.port}"))
    svc.wait_listening()
    wait_connect_taken(svc, 60)
    cpu = cpu_seconds(svc.proc.pid)
    wait_until(lambda: "ACL list of 4096 users read: 0 skipped" in svc.trace(), 120, "the connect answer's list read")
    print(f"connect answer of 4,096 documents of 1,400 ports: {cpu_seconds(svc.proc.pid) - cpu:.2f} s of CPU")
    packet = cv.SetComputerACL(acl=[cv.AclEntry(user_id=u, acl=ports_document(n)) for n, u in
                                    enumerate(users[:2200])]).packet()
    print(f"Mt 102 of {len(packet.payload)} bytes")
    cpu = cpu_seconds(svc.proc.pid)
    standin.send_packet(packet)
    wait_until(lambda: "ACL list of 2200 users read: 0 skipped" in svc.trace(), 120, "the Mt 102 read")
    print(f"Mt 102 of 2,200 documents of 1,400 ports: {cpu_seconds(svc.proc.pid) - cpu:.2f} s of CPU")
    assert "refused unread" not in svc.trace()
    stop_within(svc, 10)


@pytest.mark.parametrize("hidden", ["reference", "mark"])
def test_a_list_of_hidden_markup_costs_no_reading(service_factory, standin, hidden):
    """An Mt 102 of 32 documents of markup hidden behind "&#" (12 KB), or
    behind a byte-order mark in the XML declaration: each is refused by its
    scan, unread, so the list costs the service a fraction of a second of
    CPU, not the minutes TinyXML would spend nesting them."""
    document = hidden_markup_document() if hidden == "reference" else mark_hidden_document()
    users = [uuid.UUID(int=0x1000 + n) for n in range(32)]
    svc = service_factory(client=client_xml(Domain=f"localhost:{standin.port}"))
    svc.wait_listening()
    wait_connect_taken(svc, 60)
    packet = cv.SetComputerACL(acl=[cv.AclEntry(user_id=u, acl=document) for u in users]).packet()
    print(f"Mt 102 of {len(packet.payload)} bytes")
    cpu = cpu_seconds(svc.proc.pid)
    standin.send_packet(packet)
    wait_until(lambda: "ACL list of 32 users read: 32 skipped" in svc.trace(), 300, "the Mt 102 read")
    spent = cpu_seconds(svc.proc.pid) - cpu
    print(f"Mt 102 of 32 documents of markup hidden behind a {hidden}: {spent:.2f} s of CPU")
    assert spent < 10
    stop_within(svc, 10)


def tcp_ports_document(ports) -> str:
    return ('<ACLEntry><Entry type="firewall" status="on"><ExceptionList><Service name="s" type="custom">' +
            "".join(f'<Port number="{p}" protocol="TCP" flag="0"/>' for p in ports) +
            "</Service></ExceptionList></Entry></ACLEntry>")


class Prober:
    """Sends TCP SYNs from the peer to this computer's ports, as relayed
    tunnel packets, and tells whether one reached cvtap."""

    def __init__(self, standin, mac: bytes, sniffer: Sniffer) -> None:
        self.standin, self.mac, self.sniffer = standin, mac, sniffer

    def reaches(self, port: int, tries: int) -> bool:
        return reaches(self.standin, self.mac, self.sniffer, port, tries)


def each_link(svc, standin, links: int, probe) -> None:
    """Runs probe(prober, link) on each link once its cvtap is up, then drops
    the link (the first connect and links - 1 reconnects)."""
    for link in range(links):
        # Each connect brings cvtap up anew, with an address of its own.
        wait_until(lambda: svc.trace().count("-[void CServiceInstance::HandleOnConnected") > link, 30,
                   f"connect {link} taken")
        up = time.monotonic()
        mac = wait_until(cvtap_mac, 30, "cvtap up after the connect")
        sniffer = Sniffer()
        try:
            probe(Prober(standin, mac, sniffer), link)
        finally:
            sniffer.close()
        # A link that lived 5 s is retried at once when it ends.
        time.sleep(max(0.0, 5.3 - (time.monotonic() - up)))
        if link + 1 < links:
            standin.drop()


@pytest.mark.parametrize("delay", [0.0, 0.005], ids=["same-write", "5ms-apart"])
def test_a_revocation_right_behind_the_connect_answer_holds(service_factory, standin, delay):
    """The connect answer lets user U reach ports 22 and 80 here; an Mt 102
    right behind it (in the same TCP write, or 5 ms later) takes 22 away. On
    each of six links (the first and five reconnects) U reaches 80 and, once
    the lists are read, never 22."""
    user = uuid.UUID(int=0x5555)
    standin.configure(server_info={"acl": [cv.AclEntry(user_id=user, acl=tcp_ports_document([22, 80]))]})
    standin.follow_answers([cv.SetComputerACL(acl=[cv.AclEntry(user_id=user, acl=tcp_ports_document([80]))])
                            .packet()], delay)
    svc = service_factory(client=client_xml(Domain=f"localhost:{standin.port}"))
    lost, links = 0, 6

    def probe(prober: Prober, link: int) -> None:
        nonlocal lost
        standin.send_user_acl_update(user, PEER, cv.ACL_ACTION_LOGGED_ON)
        assert prober.reaches(80, 50), f"U does not reach port 80 on link {link}"
        time.sleep(0.5)    # both lists are read by now
        if prober.reaches(22, 3):
            lost += 1

    each_link(svc, standin, links, probe)
    print(f"revocations lost ({'same write' if delay == 0 else f'{delay * 1000:.0f} ms apart'}): {lost} of {links}")
    assert lost == 0
    stop_within(svc, 10)


@pytest.mark.parametrize("mt", [cv.MT_USER_ACL_UPDATE, cv.MT_COMPUTER_OPEN_NOTIFICATION_NEW],
                         ids=["Mt101-logon", "Mt107-open-list"])
def test_a_logon_or_an_open_list_right_behind_the_connect_answer_holds(service_factory, standin, mt):
    """User U may reach port 80 here, everyone else port 22. Right behind
    each connect answer, in its write, the server names U at the peer's
    address (a logon, or the open list a newcomer gets), and names it only
    then: on each of four links (the first and three reconnects) the peer
    reaches 80 at once and never 22, with no later logon."""
    user = uuid.UUID(int=0x7777)
    standin.configure(server_info={"acl": [cv.AclEntry(user_id=user, acl=tcp_ports_document([80])),
                                           cv.AclEntry(user_id=EVERYONE, acl=tcp_ports_document([22]))]})
    if mt == cv.MT_USER_ACL_UPDATE:
        named = cv.UserACLUpdate(user, PEER, cv.ACL_ACTION_LOGGED_ON).packet()
    else:
        named = cv.ComputerOpenNotificationNew(entries=[cv.OpenEntry(PEER, uuid.UUID(int=0x2), user)]).packet()
    standin.follow_answers([named], 0.0)
    svc = service_factory(client=client_xml(Domain=f"localhost:{standin.port}"))
    locked_out, wrong_rules, links = 0, 0, 4

    def probe(prober: Prober, link: int) -> None:
        nonlocal locked_out, wrong_rules
        if not prober.reaches(80, 10):   # 3 s
            locked_out += 1
        if prober.reaches(22, 3):
            wrong_rules += 1

    each_link(svc, standin, links, probe)
    print(f"Mt {mt} right behind the connect answer: locked out on {locked_out} of {links} links, "
          f"everyone's rules on {wrong_rules}")
    assert (locked_out, wrong_rules) == (0, 0)
    stop_within(svc, 10)


EVERYONE_OFF = '<ACLEntry><Entry type="firewall" status="off"></Entry></ACLEntry>'


def test_a_document_not_read_leaves_its_user_no_more_open(service_factory, standin):
    """Everyone's rule is "firewall off"; user U's own document lets U reach
    port 22 only, and holds a comment with "&#12" in it, which is no
    reference: U reaches 22 and never 23. Then an Mt 102 brings U a document
    the limits refuse (a byte-order mark before a keyword of its declaration):
    U reaches nothing, not what Everyone may."""
    user = uuid.UUID(int=0x5556)
    commented = ('<?xml version="1.0" encoding="UTF-8"?><!-- ticket &#12 -->' + tcp_ports_document([22]))
    standin.configure(server_info={"acl": [cv.AclEntry(user_id=EVERYONE, acl=EVERYONE_OFF),
                                           cv.AclEntry(user_id=user, acl=commented)]})
    svc = service_factory(client=client_xml(Domain=f"localhost:{standin.port}"))
    wait_connect_taken(svc, 60)
    mac = wait_until(cvtap_mac, 30, "cvtap up after the connect")
    sniffer = Sniffer()
    try:
        standin.send_user_acl_update(user, PEER, cv.ACL_ACTION_LOGGED_ON)
        assert reaches(standin, mac, sniffer, 22, 50), "U does not reach port 22"
        leaks = sum(reaches(standin, mac, sniffer, 23, 1) for _ in range(3))
        print(f"U with the comment reaches port 23: {leaks} of 3")
        assert leaks == 0

        refused = "ACL of user {%s}" % str(user).upper()    # traced where it is refused
        standin.send_packet(cv.SetComputerACL(acl=[cv.AclEntry(user_id=EVERYONE, acl=EVERYONE_OFF),
                                                   cv.AclEntry(user_id=user, acl=mark_hidden_document())]).packet())
        wait_until(lambda: refused in svc.trace(), 30, "U's document refused")
        time.sleep(0.5)    # the list is in force by now
        opened = [port for port in (22, 23) for _ in range(3) if reaches(standin, mac, sniffer, port, 1)]
        print(f"U with a refused document reaches: {opened or 'nothing'}")
        assert opened == []
    finally:
        sniffer.close()
    stop_within(svc, 10)


PACKET_FILTER_COMMENTED = ('<?xml version="1.0"?><!-- rev &#3 --><PacketFilter enabled="1" check_ipv4="1" '
                           'check_nonipv4="0"><Ethernet ethertype="2048" description="IPv4">'
                           '<Filter type="Broadcast" accept="0"/></Ethernet></PacketFilter>')


# A packet filter whose "&#" reads, to TinyXML, past the quote that closes its
# value: refused.
PACKET_FILTER_HIDDEN = '<PacketFilter enabled="1" x="&#" w=\'#5;" enabled="0"/>\' />'


def test_the_packet_filter_stays_as_its_document_says_or_closed(service_factory, standin):
    """The server's packet filter holds a comment with "&#3" in it: it is read
    as it says (filter on, broadcasts refused, multicasts accepted). After a
    reconnect whose filter document the limits refuse (a character reference
    whose ';' stands in the next value), the filter is closed, not off."""
    standin.configure(server_info={"packet_filter": PACKET_FILTER_COMMENTED})
    svc = service_factory(client=client_xml(Domain=f"localhost:{standin.port}"))
    wait_until(lambda: "Packet filter: server's" in svc.trace(), 60, "the packet filter set")
    line = re.search(r"Packet filter: server's[^\n]*", svc.trace()).group(0)
    print(f"with the comment: {line}")
    assert "Packet filter: server's document, enabled 1, broadcast 0, multicast 1" in line

    standin.configure(server_info={"packet_filter": PACKET_FILTER_HIDDEN})
    standin.drop()
    wait_until(lambda: svc.trace().count("Packet filter: server's") > 1, 60, "the packet filter set again")
    line = re.findall(r"Packet filter: server's[^\n]*", svc.trace())[1]
    print(f"refused: {line}")
    assert "refused, filter closed, enabled 1, broadcast 0, multicast 0" in line
    stop_within(svc, 10)



# Only the lines an administrator keeps: fatal, error and warning.
WARNINGS_AND_ABOVE = 0x07FFFFFF


def latin_document(encoding: str, port: int) -> bytes:
    """A user's document as a server that writes Windows-1252 sends it: a
    service named with é, è and à (single bytes E9, E8, E0, each before
    ASCII), opening one TCP port, under a declaration of the encoding."""
    return (f'<?xml version="1.0" encoding="{encoding}"?>\r\n'
            '<ACLEntry><Entry type="firewall" status="on"><ExceptionList>'
            '<Service name="Acc\xe8s \xe0 l\'\xe9cran" type="custom">'
            f'<Port number="{port}" protocol="TCP" flag="0"/>'
            '</Service></ExceptionList></Entry></ACLEntry>').encode("latin-1")


def test_a_windows_1252_document_is_read_as_it_declares(service_factory, standin):
    """Everyone may reach port 22 here; user U's own document declares
    windows-1252 and names its service with é: U reaches the port it allows
    (5900) and not 22. Then an Mt 102 brings U the same bytes declared UTF-8,
    which TinyXML would read with the quote behind é: refused, U reaches
    nothing. The trace keeps only warnings and above, as an administrator's
    does: the refused document, U's line and the refused packet filter of the
    connect show there, each once, and nothing of the documents."""
    user = uuid.UUID(int=0x1252)
    standin.configure(server_info={"acl": [cv.AclEntry(user_id=EVERYONE, acl=tcp_ports_document([22])),
                                           cv.AclEntry(user_id=user, acl=latin_document("windows-1252", 5900))],
                                   "packet_filter": PACKET_FILTER_HIDDEN})
    svc = service_factory(client=client_xml(Domain=f"localhost:{standin.port}"), log_mask=WARNINGS_AND_ABOVE)
    mac = wait_until(cvtap_mac, 60, "cvtap up after the connect")
    sniffer = Sniffer()
    try:
        standin.send_user_acl_update(user, PEER, cv.ACL_ACTION_LOGGED_ON)
        assert reaches(standin, mac, sniffer, 5900, 50), "U does not reach the port of its windows-1252 document"
        everyones = sum(reaches(standin, mac, sniffer, 22, 1) for _ in range(3))
        print(f"U with its windows-1252 document reaches 5900, and port 22 {everyones} of 3 times")
        assert everyones == 0

        standin.send_packet(cv.SetComputerACL(acl=[cv.AclEntry(user_id=EVERYONE, acl=tcp_ports_document([22])),
                                                   cv.AclEntry(user_id=user, acl=latin_document("UTF-8", 5900))])
                            .packet())
        refused = "ACL of user {%s} not read: " % str(user).upper()
        wait_until(lambda: refused in svc.trace(), 30, "U's UTF-8 document refused")
        time.sleep(0.5)    # the list is in force by now
        opened = [port for port in (5900, 22) for _ in range(3) if reaches(standin, mac, sniffer, port, 1)]
        print(f"U with the same bytes declared UTF-8 reaches: {opened or 'nothing'}")
        assert opened == []
    finally:
        sniffer.close()
    trace = svc.trace()
    lines = [line for line in trace.splitlines() if "refused" in line or "not read" in line]
    print("\n".join(lines))
    assert trace.count("W|ACL document refused: read as UTF-8, its character at byte ") == 1
    assert trace.count("W|" + refused) == 1 and trace.count("the user reaches nothing") == 1
    assert trace.count("W|Packet filter: server's document refused, filter closed") == 1
    assert trace.count("W|Packet-filter document refused: the character reference at byte ") == 1
    assert "cran" not in trace and "|D|" not in trace and "|T|" not in trace
    assert svc.stop(signal.SIGTERM, timeout=60) == 0


def vm_size_bytes(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize")


def test_out_of_memory_the_service_goes_on_or_stops_in_order(service_factory, standin):
    """With its address space held to half the size it has once its link is
    up (no new mapping is left to it), and a list of 1,024 users' documents of
    1,400 ports every second, the service either goes on or stops in order: a
    fatal line naming memory and exit status 3, never an abort (the timer
    thread used to end it with SIGABRT within about 15 s). SIGTERM then stops
    what still runs."""
    svc = service_factory(client=client_xml(Domain=f"localhost:{standin.port}"))
    wait_until(cvtap_mac, 30, "cvtap up after the connect")
    wait_connect_taken(svc, 30)
    limit = vm_size_bytes(svc.proc.pid) // 2
    subprocess.run(["prlimit", f"--pid={svc.proc.pid}", f"--as={limit}:{limit}"], check=True)
    acl = cv.SetComputerACL(acl=[cv.AclEntry(user_id=uuid.UUID(int=0x3000 + n), acl=ports_document(n))
                                 for n in range(1024)]).packet()
    for second in range(20):
        if svc.proc.poll() is not None:
            break
        try:
            standin.send_packet(acl)
        except OSError:
            pass    # the link went with the memory
        time.sleep(1)
    status = svc.proc.poll()
    if status is None:
        # Heard though posting a message may find no memory.
        started = time.monotonic()
        status = svc.stop(signal.SIGTERM, timeout=60)
        assert time.monotonic() - started < 30
    trace = svc.trace()
    print(f"exit status {status} after {second} s under {limit} bytes; "
          f"{trace.count('no memory')} trace lines name memory")
    assert status in (0, 3), f"ended by signal {-status}" if status < 0 else f"exit status {status}"
    if status == 3:
        assert re.search(r"F\|.*: no memory to go on; stopping in order", trace)
        assert "stopped: memory ran out" in svc.stderr()
