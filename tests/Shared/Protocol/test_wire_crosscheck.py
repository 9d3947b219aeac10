"""Our C++ message classes against the stand-ins' Python codec, both ways.

The two codecs were written apart from the same wire rules; the end-to-end
tests only meet in the messages of a sign-in. Here every message class of
protocol types 1, 3 and 7 crosses over:

* C++ to Python: ``wire_vector_tool write`` packs each case of its table
  (distinctive values: non-ASCII and empty texts, texts beyond the 4096-byte
  read area, packed ACLs that compress, lists of 0, 1 and 3 elements, data of
  0, 1, 41 and 1500 bytes, GUIDs, booleans, WORD/DWORD edge values, stamped
  headers) and states the fields it used. cvproto must verify the packet and
  decode exactly those fields.
* Python to C++: cvproto encodes the same field values; its packet must equal
  ours byte for byte (header: both checksums, Length, Pt, Mt, and the whole
  payload), and ``wire_vector_tool read`` must take it apart into the same
  fields. Both sides use liblzo2's LZO1X-1, so packed ACLs compare byte for
  byte like everything else.
* Odd payloads that only Python builds (truncated answers, short data, lying
  counts, damaged packed texts, lower-case GUIDs, ...) must load to the same
  fields on both sides, or fail to load on both.

Fields travel between the two as a canonical text: space-separated key=value
tokens, header first (pt mt cookie seq ack len), then the message's fields in
stream order under the C++ member names; texts and data as lower-case hex of
their bytes, GUIDs as braced upper-case text, booleans 1/0, numbers decimal.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import uuid

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "standin"))
import cvproto as cv  # noqa: E402

TOOL = os.environ.get("WIRE_VECTOR_TOOL")

# ---------------------------------------------------------------------------
# Field map: canonical key (C++ member), cvproto attribute, kind
# ---------------------------------------------------------------------------

S, I, G, B, IP = "text", "int", "guid", "bool", "ip"
DATA = ("Data", None, "data")       # DataLength and the usable data bytes
INNER = "inner"                     # a wrapped packet's wire bytes

CONNECT = [("ClientVersion", "client_version", S), ("ClientFlag", "client_flag", I),
           ("HardwareId", "hardware_id", S), ("ComputerName", "computer_name", S),
           ("ConnectFlag", "connect_flag", I), ("ClientKind", "client_kind", S),
           ("PlatformCode", "platform_code", S)]
ACL_WITH_TEXT = [("UserId", "user_id", G), ("Text", "text", S), ("ACL", "acl", S)]
ACL_WITHOUT_TEXT = [("UserId", "user_id", G), ("ACL", "acl", S)]
CONNECT_RESPONSE = [
    ("ServerSoftwareVersion", "server_software_version", S),
    ("ServerProtocolVersion", "server_protocol_version", I), ("Status", "status", I),
    ("LocalComputerId", "local_computer_id", G), ("CarriedText5", "text5", S),
    ("CarriedText6", "text6", S), ("VirtualIP", "virtual_ip", S), ("Netmask", "netmask", S),
    ("CarriedValue9", "number9", I), ("ACLList", "acl", ("list", cv.AclEntry, ACL_WITH_TEXT)),
    ("ServerValue1", "server_value1", I), ("ServerValue2", "server_value2", I),
    ("CarriedText14", "text14", S), ("ClientMessageId", "client_message_id", S),
    ("ClientMessageType", "client_message_type", S), ("ClientMessage", "client_message", S),
    ("CustomTimestamp", "custom_timestamp", S), ("PacketFilter", "packet_filter", S)]
NOTICE = [("CarriedId1", "guid1", G), ("CarriedId2", "guid2", G),
          ("ComputerAddress", "computer_address", S)]
OPEN_ENTRY = [("ComputerAddress", "computer_address", S), ("CarriedId", "guid", G),
              ("UserId", "user_id", G)]

FIELDS = {
    (cv.PT_SESSION, cv.MT_COMPUTER_CONNECT): CONNECT,
    (cv.PT_SESSION, cv.MT_COMPUTER_CONNECT_RESPONSE): CONNECT_RESPONSE,
    (cv.PT_SESSION, cv.MT_USER_SIGN_IN): [("UserName", "user_name", S),
                                          ("Password", "password", S)] + CONNECT,
    (cv.PT_SESSION, cv.MT_USER_SIGN_IN_RESPONSE): [
        ("SignInStatus", "sign_in_status", I), ("UserId", "user_id", G),
        ("CarriedText3", "text3", S), ("CarriedText4", "text4", S)] + CONNECT_RESPONSE,
    (cv.PT_SESSION, cv.MT_USER_SIGN_OUT): [],
    (cv.PT_SESSION, cv.MT_USER_SIGN_OUT_RESPONSE): [("Status", "status", I)],
    (cv.PT_COMPUTER, cv.MT_PEER_DATA): [("Kind", "kind", I), DATA],
    (cv.PT_COMPUTER, cv.MT_HANDSHAKE): [("Step", "step", I),
                                        ("VirtualAddress", "virtual_address", IP), DATA],
    (cv.PT_COMPUTER, cv.MT_SWITCH_CHANNEL): [("Type", "type", I),
                                             ("VirtualAddress", "virtual_address", IP),
                                             ("Status", "status", I)],
    (cv.PT_COMPUTER, cv.MT_ROUTED_NOTIFICATION): [
        ("SourceAddress", "source", IP), ("DestinationAddress", "destination", IP),
        ("RoutedType", "routed_type", I), DATA],
    (cv.PT_COMPUTER, cv.MT_BROADCAST_DATA): [("Reserved", "flag", I), DATA],
    (cv.PT_COMPUTER, cv.MT_USER_ACL_UPDATE): [("UserId", "user_id", G),
                                              ("PeerAddress", "peer_address", S),
                                              ("Action", "action", I)],
    (cv.PT_COMPUTER, cv.MT_SET_COMPUTER_ACL): [
        ("CarriedId", "guid", G), ("ACLList", "acl", ("list", cv.AclEntry, ACL_WITHOUT_TEXT))],
    (cv.PT_COMPUTER, cv.MT_COMPUTER_CLOSE_NOTIFICATION): NOTICE,
    (cv.PT_COMPUTER, cv.MT_PING): [],
    (cv.PT_COMPUTER, cv.MT_PONG): [],
    (cv.PT_COMPUTER, cv.MT_COMPUTER_OPEN_NOTIFICATION): NOTICE,
    (cv.PT_COMPUTER, cv.MT_COMPUTER_OPEN_NOTIFICATION_NEW): [
        ("OpenList", "entries", ("list", cv.OpenEntry, OPEN_ENTRY))],
    (cv.PT_UIRPC, cv.MT_UIRPC_SIGN_IN): [("UserName", "user_name", S),
                                         ("Password", "password", S), ("Domain", "domain", S)],
    (cv.PT_UIRPC, cv.MT_UIRPC_SIGN_OUT): [],
    (cv.PT_UIRPC, cv.MT_UIRPC_SIGN_IN_STATUS_CHANGE): [
        ("SignedIn", "signed_in", B), ("Result", "result", I),
        ("ServerProtocolVersion", "server_protocol_version", I),
        ("ServerSoftwareVersion", "server_software_version", S),
        ("ServerValue1", "server_value1", I), ("ServerValue2", "server_value2", I),
        ("Feature", "feature", S), ("ClientMessageId", "client_message_id", S),
        ("ClientMessageType", "client_message_type", S), ("ClientMessage", "client_message", S),
        ("LocalComputerId", "local_computer_id", G), ("CustomTimestamp", "custom_timestamp", S)],
}
for _mt in (cv.MT_UIRPC_SERVER_REQUEST, cv.MT_UIRPC_SERVER_RESPONSE, cv.MT_UIRPC_EVENT):
    FIELDS[(cv.PT_UIRPC, _mt)] = [("Result", "result", I), ("NetData", "inner", INNER)]


def test_every_message_class_is_mapped():
    """The map covers exactly the codec's catalogue of types 1, 3 and 7."""
    assert set(FIELDS) == set(cv.MESSAGE_CLASSES)


# ---------------------------------------------------------------------------
# Canonical text
# ---------------------------------------------------------------------------

def _hex(raw: bytes) -> str:
    return bytes(raw).hex()


def _describe_fields(obj, layout, prefix: str, out: list) -> None:
    for key, attr, kind in layout:
        if kind == "data":
            out.append(("DataLength", str(obj.data_length)))
            out.append(("Data", _hex(obj.data[:obj.data_length])))
            continue
        value = getattr(obj, attr)
        if kind == S:
            out.append((prefix + key, _hex(cv._text_bytes(value))))
        elif kind == I:
            out.append((prefix + key, str(value)))
        elif kind == G:
            out.append((prefix + key, cv.guid_text(value)))
        elif kind == B:
            out.append((prefix + key, "1" if value else "0"))
        elif kind == IP:
            out.append((prefix + key, str(cv.ip_to_dword(value))))
        elif kind == INNER:
            # The inner packet as it travels; cvproto keeps the raw bytes of
            # one it accepted.
            out.append((prefix + key, _hex(obj.inner_raw) if value is not None else ""))
        else:
            _, _, element_spec = kind
            out.append((prefix + key + ".n", str(len(value))))
            for i, element in enumerate(value):
                _describe_fields(element, element_spec, f"{prefix}{key}.{i}.", out)


def _header_tokens(packet: cv.NetData) -> list:
    return [("pt", str(packet.pt)), ("mt", str(packet.mt)), ("cookie", str(packet.cookie)),
            ("seq", str(packet.seq)), ("ack", str(packet.ack)), ("len", str(packet.length))]


def python_canon(wire: bytes) -> list:
    """What cvproto reads from one packet, as canonical tokens."""
    try:
        packet = cv.NetData.parse(wire, verify=True)
    except cv.ProtocolError:
        return [("wire", "fail")]
    out = _header_tokens(packet)
    try:
        message = cv.decode(packet)
    except cv.ProtocolError:
        return out + [("unpack", "fail")]
    if message is None:
        return out + [("unpack", "noclass")]
    _describe_fields(message, FIELDS[(packet.pt, packet.mt)], "", out)
    return out


def parse_canon(text: str) -> list:
    tokens = []
    for token in text.split(" ") if text else []:
        key, _, value = token.partition("=")
        tokens.append((key, value))
    return tokens


def _build_fields(obj, layout, values: dict, prefix: str) -> None:
    for key, attr, kind in layout:
        if kind == "data":
            obj.data = bytes.fromhex(values["Data"])
            obj.data_length = len(obj.data)
            assert int(values["DataLength"]) == obj.data_length
            continue
        raw = values.get(prefix + key + (".n" if isinstance(kind, tuple) else ""))
        if kind == S:
            value = bytes.fromhex(raw).decode("utf-8", "surrogateescape")
        elif kind == I:
            value = int(raw)
        elif kind == G:
            value = cv.as_guid(raw)
        elif kind == B:
            value = raw == "1"
        elif kind == IP:
            value = cv.dword_to_ip(int(raw))
        elif kind == INNER:
            value = cv.NetData.parse(bytes.fromhex(raw), verify=False) if raw else None
        else:
            _, element_class, element_spec = kind
            value = []
            for i in range(int(raw)):
                element = element_class()
                _build_fields(element, element_spec, values, f"{prefix}{key}.{i}.")
                value.append(element)
        setattr(obj, attr, value)


def python_packet(tokens: list) -> bytes:
    """cvproto's packet for the fields of a canonical text."""
    values = dict(tokens)
    pt, mt = int(values["pt"]), int(values["mt"])
    message = cv.MESSAGE_CLASSES[(pt, mt)]()
    _build_fields(message, FIELDS[(pt, mt)], values, "")
    packet = cv.NetData.of(pt, mt, message, cookie=int(values["cookie"]))
    packet.seq, packet.ack = int(values["seq"]), int(values["ack"])
    return packet.to_bytes()


def canon_diff(got: list, want: list) -> str:
    def short(v):
        return v if len(v) <= 80 else f"{v[:60]}...({len(v)} chars)"
    lines = []
    for i in range(max(len(got), len(want))):
        g = got[i] if i < len(got) else ("<none>", "")
        w = want[i] if i < len(want) else ("<none>", "")
        if g != w:
            lines.append(f"  [{i}] got {g[0]}={short(g[1])}  want {w[0]}={short(w[1])}")
    return "\n".join(lines[:12])


HEADER_FIELDS = [("Magic", 0, 1), ("HeaderSum", 1, 2), ("Seq", 2, 4), ("Ack", 4, 6),
                 ("reserved 6-7", 6, 8), ("Length", 8, 12), ("Pt", 12, 13), ("Mt", 13, 14),
                 ("Cookie", 14, 16), ("BodySum", 16, 17), ("reserved 17-39", 17, 40)]


def bytes_diff(ours: bytes, theirs: bytes) -> str:
    lines = [f"  {name}: C++ {ours[a:b].hex()} Python {theirs[a:b].hex()}"
             for name, a, b in HEADER_FIELDS if ours[a:b] != theirs[a:b]]
    if ours[40:] != theirs[40:]:
        at = next((i for i, (x, y) in enumerate(zip(ours[40:], theirs[40:])) if x != y),
                  min(len(ours), len(theirs)) - 40)
        lines.append(f"  payload differs from offset {at}: C++ {ours[40 + at:40 + at + 16].hex()}"
                     f" Python {theirs[40 + at:40 + at + 16].hex()} (sizes {len(ours) - 40},"
                     f" {len(theirs) - 40})")
    return "\n".join(lines)


# ---------------------------------------------------------------------------
# The C++ side
# ---------------------------------------------------------------------------

def _load_cpp_cases() -> list:
    if not TOOL:
        return []
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "cpp.txt")
        subprocess.run([TOOL, "write", path], check=True, timeout=30)
        with open(path, encoding="ascii") as f:
            lines = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    return [(name, bytes.fromhex(hexa), parse_canon(canon)) for name, hexa, canon in lines]


CPP_CASES = _load_cpp_cases()
CASE = {name: (wire, tokens) for name, wire, tokens in CPP_CASES}

# Disagreements that are faults of our C++ classes, marked until they are
# mended: case name -> the fault. (None at present.)
CPP_FAULTS: dict = {}

needs_tool = pytest.mark.skipif(not TOOL, reason="WIRE_VECTOR_TOOL not set (run through ctest)")


def _params(names):
    return [pytest.param(n, marks=pytest.mark.xfail(reason=CPP_FAULTS[n], strict=True))
            if n in CPP_FAULTS else n for n in names]


def cpp_read(packets: dict) -> dict:
    """wire_vector_tool read over {name: wire bytes}: {name: canonical tokens}."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "py.txt")
        with open(path, "w", encoding="ascii") as f:
            for name, wire in packets.items():
                f.write(f"{name}\t{wire.hex()}\n")
        done = subprocess.run([TOOL, "read", path], check=True, timeout=30,
                              capture_output=True, text=True)
    result = {}
    for line in done.stdout.splitlines():
        name, _, canon = line.partition("\t")
        result[name] = parse_canon(canon)
    assert set(result) == set(packets), "the tool did not answer every packet"
    return result


@pytest.fixture(scope="module")
def python_packets() -> dict:
    """cvproto's encoding of every C++ case's fields (an exception as text)."""
    out = {}
    for name, _, tokens in CPP_CASES:
        try:
            out[name] = python_packet(tokens)
        except Exception as exc:  # reported by the test of that case
            out[name] = f"{type(exc).__name__}: {exc}"
    return out


@pytest.fixture(scope="module")
def cpp_reads_python(python_packets) -> dict:
    return cpp_read({n: w for n, w in python_packets.items() if isinstance(w, bytes)})


# ---------------------------------------------------------------------------
# Both ways, every case
# ---------------------------------------------------------------------------

@needs_tool
def test_table_covers_every_message_class():
    covered = {(int(dict(t)["pt"]), int(dict(t)["mt"])) for _, _, t in CPP_CASES}
    assert covered == set(FIELDS)


@needs_tool
def test_ping_matches_hand_written_header():
    """An anchor outside both codecs: a ping stamped with Seq 5 and Ack 0."""
    expected = bytes.fromhex("FE 92 05 00 00 00 00 00 00 00 00 00 03 68 00 00") + bytes(24)
    assert CASE["ping"][0] == expected
    assert cv.NetData(pt=cv.PT_COMPUTER, mt=cv.MT_PING, seq=5).to_bytes() == expected


@needs_tool
@pytest.mark.parametrize("name", _params(CASE))
def test_python_decodes_cpp_packet(name):
    wire, declared = CASE[name]
    got = python_canon(wire)
    assert got == declared, f"cvproto reads other fields than C++ packed:\n{canon_diff(got, declared)}"


@needs_tool
@pytest.mark.parametrize("name", _params(CASE))
def test_python_encodes_same_bytes(name, python_packets):
    ours = CASE[name][0]
    theirs = python_packets[name]
    assert isinstance(theirs, bytes), theirs
    assert theirs[:40] == ours[:40], f"headers differ:\n{bytes_diff(ours, theirs)}"
    assert theirs == ours, f"packets differ:\n{bytes_diff(ours, theirs)}"


@needs_tool
@pytest.mark.parametrize("name", _params(CASE))
def test_cpp_decodes_python_packet(name, cpp_reads_python):
    declared = CASE[name][1]
    got = cpp_reads_python.get(name)
    assert got is not None, "cvproto could not encode this case"
    assert got == declared, f"C++ reads other fields than cvproto packed:\n{canon_diff(got, declared)}"


# ---------------------------------------------------------------------------
# Odd payloads: both readers must agree
# ---------------------------------------------------------------------------

GUID_A = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"
GUID_B = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}"


def _w() -> cv.Writer:
    return cv.Writer()


def _lzo(text: bytes) -> bytes:
    return cv.lzo1x_1_compress(text)


def _packed(flag: int, stated: int, data: bytes) -> bytes:
    """A packed text as a sender may write it, right or wrong."""
    return _w().byte(flag).dword(stated).dword(len(data)).bytes_(data).getvalue()


def _connect_response_head(acl_count: int) -> cv.Writer:
    return (_w().string("5.0").byte(3).word(0).guid(GUID_A).string("t5").string("t6")
            .string("10.0.0.2").string("255.0.0.0").dword(9).dword(acl_count))


def _status_head() -> cv.Writer:
    return (_w().boolean(True).dword(0).byte(2).string("5.0").dword(1).dword(2).string("")
            .string("id").string("type").string("message"))


def _inner_wire(**forced) -> bytes:
    return cv.NetData(pt=cv.PT_USER, mt=70, payload=bytes(range(60)), cookie=4).to_bytes(**forced)


def _set_acl(*elements: bytes) -> bytes:
    w = _w().guid(GUID_A).dword(len(elements))
    for element in elements:
        w.bytes_(element)
    return w.getvalue()


def _acl_element(guid: str, packed: bytes) -> bytes:
    return _w().guid(guid).bytes_(packed).getvalue()


HELLO = b"hello, access list\0"
GOOD_ACL = _packed(1, len(HELLO), _lzo(HELLO))

ODD = {
    # answers that end early: trailing texts empty, a missing GUID fails the load
    "ccr_ends_after_client_message": (1, 34, cv.ComputerConnectResponse(
        custom_timestamp="ts", packet_filter="pf").to_payload()[:-12]),
    "ccr_acl_count_beyond_elements": (1, 34, _connect_response_head(2).guid(GUID_B)
                                      .string("x").bytes_(GOOD_ACL).getvalue()),
    "ccr_acl_count_zero_then_end": (1, 34, _connect_response_head(0).getvalue()),
    "ccr_packed_text_with_nul": (1, 34, _connect_response_head(1).guid(GUID_B).string("")
                                 .bytes_(_packed(1, 6, _lzo(b"ab\0cd\0"))).getvalue()),
    "sign_in_response_without_guid": (1, 36, _w().word(1).getvalue()),
    "connect_empty_payload": (1, 33, b""),
    "connect_trailing_bytes": (1, 33, cv.ComputerConnect(client_version="v").to_payload()
                               + b"\xFE\xFE\xFE"),
    "simple_status_one_byte": (1, 38, b"\x34"),
    "simple_status_empty": (1, 38, b""),
    # data areas: DataLength and the bytes present disagree
    "handshake_length_beyond_data": (3, 97, _w().dword(2).dword(0x0100000A).word(30)
                                     .bytes_(bytes(range(20))).getvalue()),
    "peer_data_length_below_data": (3, 96, _w().byte(1).word(5).bytes_(b"0123456789").getvalue()),
    "peer_data_above_1500": (3, 96, _w().byte(0).word(1600).bytes_(bytes(1600)).getvalue()),
    "peer_data_kind_only": (3, 96, b"\x02"),
    "routed_one_length_byte": (3, 99, _w().dword(1).dword(2).byte(1).byte(7).getvalue()),
    "switch_channel_short": (3, 98, _w().dword(1).bytes_(b"\x0A\x00").getvalue()),
    # strings and GUIDs
    "uirpc_sign_in_embedded_nul": (7, 0, _w().dword(3).bytes_(b"a\0b").string("pw")
                                   .string("dom").getvalue()),
    "uirpc_sign_in_count_beyond_payload": (7, 0, _w().dword(10).bytes_(b"abcd").getvalue()),
    "uirpc_sign_in_count_ffffffff": (7, 0, _w().dword(0xFFFFFFFF).bytes_(b"abcd").getvalue()),
    "user_acl_update_lower_case_guid": (3, 101, _w().string(GUID_A.lower()).string("10.0.0.9")
                                        .dword(1).getvalue()),
    "user_acl_update_bad_guid": (3, 101, _w().string("(" + GUID_A[1:-1] + ")").getvalue()),
    "user_acl_update_guid_37": (3, 101, _w().string(GUID_A[:-1]).getvalue()),
    "user_acl_update_empty": (3, 101, b""),
    "close_notification_second_guid_missing": (3, 103, _w().guid(GUID_A).getvalue()),
    # booleans and optional tails
    "status_bool_zero_byte": (7, 2, b"\x00" + _status_head().getvalue()[1:]
                              + _w().guid(GUID_A).string("ts").getvalue()),
    "status_bool_0x32": (7, 2, b"\x32" + _status_head().getvalue()[1:]
                         + _w().guid(GUID_A).getvalue()),
    "status_bool_false": (7, 2, b"0" + _status_head().getvalue()[1:] + _w().guid(GUID_A).getvalue()),
    "status_ends_before_guid": (7, 2, _status_head().getvalue()),
    # packed ACL texts that do not unpack: the element stays, its ACL empty
    "set_acl_stated_size_too_small": (3, 102, _set_acl(
        _acl_element(GUID_B, _packed(1, len(HELLO) - 4, _lzo(HELLO))),
        _acl_element(GUID_A, GOOD_ACL))),
    "set_acl_stated_size_too_large": (3, 102, _set_acl(
        _acl_element(GUID_B, _packed(1, len(HELLO) + 4, _lzo(HELLO))),
        _acl_element(GUID_A, GOOD_ACL))),
    "set_acl_garbage": (3, 102, _set_acl(_acl_element(GUID_B, _packed(1, 10, b"\xFF\x00\x11\x22\x33")),
                                         _acl_element(GUID_A, GOOD_ACL))),
    "set_acl_empty_compressed": (3, 102, _set_acl(_acl_element(GUID_B, _packed(1, 0, b"")),
                                                  _acl_element(GUID_A, GOOD_ACL))),
    "set_acl_flag_2": (3, 102, _set_acl(_acl_element(GUID_B, b"\x02" + GOOD_ACL[1:]))),
    "set_acl_plain_form": (3, 102, _set_acl(_acl_element(GUID_B, _w().byte(0).string("plain <ACL/>")
                                                         .getvalue()))),
    "set_acl_truncated_packed": (3, 102, _set_acl(_acl_element(GUID_B, GOOD_ACL[:-3]))),
    "open_new_count_zero": (3, 107, _w().dword(0).getvalue()),
    # wrapped packets: kept only when whole and consistent; checksums carried
    "proxied_size_10": (7, 3, _w().dword(0).dword(10).bytes_(bytes(10)).getvalue()),
    "proxied_short_inner": (7, 5, _w().dword(0).dword(100).bytes_(_inner_wire()[:99]).getvalue()),
    "proxied_length_mismatch": (7, 4, _w().dword(0).dword(99).bytes_(_inner_wire()[:99]).getvalue()),
    "proxied_damaged_body": (7, 4, _w().dword(5).dword(100).bytes_(_inner_wire(body_sum=0x77))
                             .getvalue()),
    "proxied_bytes_after_inner": (7, 5, _w().dword(0).dword(100).bytes_(_inner_wire() + b"zz")
                                  .getvalue()),
}


@pytest.fixture(scope="module")
def cpp_reads_odd() -> dict:
    return cpp_read({n: cv.NetData(pt=pt, mt=mt, payload=p).to_bytes()
                     for n, (pt, mt, p) in ODD.items()})


@needs_tool
@pytest.mark.parametrize("name", _params(ODD))
def test_both_read_odd_payload_alike(name, cpp_reads_odd):
    pt, mt, payload = ODD[name]
    theirs = python_canon(cv.NetData(pt=pt, mt=mt, payload=payload).to_bytes())
    ours = cpp_reads_odd[name]
    assert ours == theirs, f"C++ (got) and cvproto (want) read it apart:\n{canon_diff(ours, theirs)}"
