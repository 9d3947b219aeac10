"""The codec against byte vectors worked out by hand from the wire rules.

Expected bytes are written out literally (with the sums shown in comments)
so that the codec is never checked against itself.
"""

import struct
import uuid

import pytest

import cvproto as cv


def hx(text: str) -> bytes:
    return bytes.fromhex(text.replace("\n", " "))


# ---- packet header and checksums -------------------------------------------

def test_ping_header_with_seq_5():
    ping = cv.NetData(pt=cv.PT_COMPUTER, mt=cv.MT_PING, seq=5, ack=0)
    # FE + 05 + 03 + 68 = 0x16E -> HeaderSum = -0x6E = 0x92
    assert ping.to_bytes() == hx("FE 92 05 00 00 00 00 00 00 00 00 00 03 68 00 00") + bytes(24)


def test_header_of_a_41_byte_payload():
    payload = b"\x05" + b"\xAA" * 40
    packet = cv.NetData(pt=2, mt=0x40, payload=payload, cookie=0x0102, seq=1)
    # BodySum covers payload byte 0 only: -0x05 = 0xFB.
    # FE+01+29+02+40+02+01+FB = 616 = 0x268 -> HeaderSum = -0x68 = 0x98
    expected = hx("FE 98 01 00 00 00 00 00 29 00 00 00 02 40 02 01 FB") + bytes(23) + payload
    assert packet.to_bytes() == expected


@pytest.mark.parametrize("payload, body_sum", [
    (b"", 0x00),                           # nothing covered
    (b"\xFF" * 40, 0x00),                  # Length 40: still nothing covered
    (b"\x05" + b"\xAA" * 40, 0xFB),        # byte 0 alone
    (bytes(range(100)), 0x16),             # bytes 0..59: 1770 = 0x6EA -> -0xEA
])
def test_body_sum_covers_length_minus_40_bytes(payload, body_sum):
    wire = cv.NetData(pt=3, mt=96, payload=payload).to_bytes()
    assert wire[16] == body_sum
    assert sum(wire[:40]) % 256 == 0


def test_last_40_payload_bytes_are_not_covered():
    wire = bytearray(cv.NetData(pt=3, mt=96, payload=bytes(range(100))).to_bytes())
    for offset in (40 + 60, 40 + 99):
        damaged = bytearray(wire)
        damaged[offset] ^= 0xFF
        assert cv.NetData.parse(bytes(damaged)).payload[offset - 40] == wire[offset] ^ 0xFF
    damaged = bytearray(wire)
    damaged[40 + 59] ^= 0xFF
    with pytest.raises(cv.ProtocolError, match="body"):
        cv.NetData.parse(bytes(damaged))


def test_parse_keeps_reserved_bytes_and_rejects_bad_sums():
    wire = bytearray(cv.NetData(pt=1, mt=33, payload=b"xyz", reserved17=b"\x07" + bytes(22)).to_bytes())
    assert cv.NetData.parse(bytes(wire)).reserved17[0] == 7
    wire[1] ^= 1
    with pytest.raises(cv.ProtocolError, match="header"):
        cv.NetData.parse(bytes(wire))
    assert cv.NetData.parse(bytes(wire), verify=False).payload == b"xyz"


# ---- byte-stream primitives ------------------------------------------------

@pytest.mark.parametrize("store, expected", [
    (lambda w: w.string("abc"), "03 00 00 00 61 62 63"),
    (lambda w: w.string(""), "00 00 00 00"),
    (lambda w: w.boolean(True), "31"),
    (lambda w: w.boolean(False), "30"),
    (lambda w: w.word(0x1234), "34 12"),
    (lambda w: w.dword(0x12345678), "78 56 34 12"),
    (lambda w: w.guid(cv.ZERO_GUID),
     "26 00 00 00" + b"{00000000-0000-0000-0000-000000000000}".hex()),
    (lambda w: w.guid(uuid.UUID("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9")),
     "26 00 00 00" + b"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}".hex()),
    (lambda w: w.packed_string(""), "00 00 00 00 00"),
])
def test_store_primitives(store, expected):
    w = cv.Writer()
    store(w)
    assert w.getvalue() == hx(expected)


@pytest.mark.parametrize("raw, expected", [(b"\x30", False), (b"\x31", True),
                                           (b"\x00", True), (b"\x32", True), (b"", True)])
def test_load_boolean(raw, expected):
    assert cv.Reader(raw).boolean() is expected


def test_end_of_stream_values():
    r = cv.Reader(hx("07"))
    assert r.word() == 7                   # lone byte is the low byte
    assert r.ended and r.dword() == 0 and r.string() == "" and r.boolean() is True
    assert r.byte(keep=0x55) == 0x55       # destination keeps its value
    assert cv.Reader(hx("01 02")).dword() == 0x0201


def test_string_with_nul_and_short_string():
    r = cv.Reader(hx("03 00 00 00 61 00 62  02 00 00 00 68 69"))
    assert r.string() == "a"               # cut at the NUL, 3 bytes consumed
    assert r.string() == "hi"              # next field still in step
    r = cv.Reader(hx("0A 00 00 00 61 62 63 64"))
    assert r.string() == "abcd"            # count 10, 4 bytes left
    assert r.dword() == 0 and r.word() == 0


@pytest.mark.parametrize("size", [4096, 4097])
def test_long_strings_read_the_same(size):
    text = "x" * size
    assert cv.Reader(cv.Writer().string(text).getvalue()).string() == text


def test_guid_load_failures():
    with pytest.raises(cv.ProtocolError):
        cv.Reader(b"").guid()              # missing GUID fails the load
    with pytest.raises(cv.ProtocolError):
        cv.Reader(cv.Writer().string("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F}").getvalue()).guid()
    lower = "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}"
    assert cv.Reader(cv.Writer().string(lower).getvalue()).guid() == uuid.UUID(lower[1:-1])


def test_packed_string_vectors():
    # LZO1X stream of "a\0": a first literal run of 2 (17 + 2 = 0x13),
    # the two bytes, then the end marker 11 00 00.
    packed = hx("01  02 00 00 00  06 00 00 00  13 61 00 11 00 00")
    assert cv.Reader(packed).packed_string() == (True, "a")
    w = cv.Writer()
    assert w.packed_string("a") is True
    assert w.getvalue() == packed
    # Stated length 3 does not match the 2 bytes produced: E_FAIL, old text kept.
    wrong = hx("01  03 00 00 00  06 00 00 00  13 61 00 11 00 00")
    assert cv.Reader(wrong).packed_string("old") == (False, "old")
    # Flag 0: an ordinary string.
    assert cv.Reader(hx("00 03 00 00 00 61 62 63")).packed_string() == (True, "abc")


def test_packed_string_round_trip_and_bounded_output():
    text = "<acl>" + "<allow/>" * 200 + "</acl>"
    w = cv.Writer()
    w.packed_string(text)
    assert cv.Reader(w.getvalue()).packed_string() == (True, text)
    # A stream that decompresses to more than 2 x U fails instead of growing.
    raw = w.getvalue()
    shrunk = raw[:1] + struct.pack("<I", 10) + raw[5:]
    assert cv.Reader(shrunk).packed_string("keep") == (False, "keep")


# ---- session messages ------------------------------------------------------

def test_user_sign_in_layout():
    msg = cv.UserSignIn(user_name="u", password="p", client_version=cv.CLIENT_VERSION,
                        client_flag=1, hardware_id="H", computer_name="N", connect_flag=0,
                        client_kind="K", platform_code="LIN")
    assert msg.to_payload() == hx(
        "01 00 00 00 75  01 00 00 00 70"
        " 09 00 00 00" + b"0.9.3.725".hex() + " 01"
        " 01 00 00 00 48  01 00 00 00 4E  00 00 00 00"
        " 01 00 00 00 4B  03 00 00 00 4C 49 4E")
    assert cv.UserSignIn.from_payload(msg.to_payload()) == msg


def test_sign_out_packet_is_header_only():
    wire = cv.NetData(pt=1, mt=cv.MT_USER_SIGN_OUT).to_bytes()
    assert len(wire) == 40 and wire[8:12] == bytes(4) and wire[16] == 0


def _response(acl_count_bytes: bytes, acl_bytes: bytes, tail: bytes) -> bytes:
    guid = b"{11111111-2222-3333-4444-555555555555}"
    return (hx("03 00 00 00") + b"5.0" + hx("07  00 00") + hx("26 00 00 00") + guid
            + hx("00 00 00 00  00 00 00 00")
            + hx("08 00 00 00") + b"10.0.0.5" + hx("09 00 00 00") + b"255.0.0.0"
            + hx("00 00 00 00") + acl_count_bytes + acl_bytes + tail)


def _acl_element(user: str, text: str, acl: str) -> bytes:
    return (hx("26 00 00 00") + user.encode() + struct.pack("<I", len(text)) + text.encode()
            + hx("00") + struct.pack("<I", len(acl)) + acl.encode())


USER_A = "{AAAAAAAA-0000-0000-0000-000000000001}"
USER_B = "{BBBBBBBB-0000-0000-0000-000000000002}"
FULL_TAIL = (hx("2A 00 00 00  2B 00 00 00  00 00 00 00  02 00 00 00") + b"m1"
             + hx("01 00 00 00") + b"t" + hx("02 00 00 00") + b"hi"
             + hx("03 00 00 00") + b"now" + hx("06 00 00 00") + b"<pf/>")


def test_connect_response_with_two_acl_entries():
    payload = _response(hx("02 00 00 00"),
                        _acl_element(USER_A, "x", "<a/>") + _acl_element(USER_B, "", "<b/>"),
                        FULL_TAIL)
    msg = cv.ComputerConnectResponse.from_payload(payload)
    assert (msg.server_software_version, msg.server_protocol_version, msg.status) == ("5.0", 7, 0)
    assert (msg.virtual_ip, msg.netmask) == ("10.0.0.5", "255.0.0.0")
    assert [(cv.guid_text(e.user_id), e.acl) for e in msg.acl] == [(USER_A, "<a/>"), (USER_B, "<b/>")]
    assert (msg.server_value1, msg.server_value2) == (42, 43)
    assert (msg.client_message_id, msg.client_message_type, msg.client_message) == ("m1", "t", "hi")
    assert (msg.custom_timestamp, msg.packet_filter) == ("now", "<pf/>")
    # Stored again, the ACL texts take the packed form; they load back the same.
    assert cv.ComputerConnectResponse.from_payload(msg.to_payload()) == msg


def test_connect_response_short_forms():
    msg = cv.ComputerConnectResponse.from_payload(_response(hx("00 00 00 00"), b"", b""))
    assert msg.acl == [] and msg.custom_timestamp == "" and msg.packet_filter == ""
    # Ends after ClientMessage: the two last texts load empty.
    cut = FULL_TAIL[:-(4 + 3 + 4 + 5)]
    msg = cv.ComputerConnectResponse.from_payload(_response(hx("00 00 00 00"), b"", cut))
    assert msg.client_message == "hi" and msg.custom_timestamp == "" and msg.packet_filter == ""
    # A count larger than the elements present fails the whole load.
    with pytest.raises(cv.ProtocolError):
        cv.ComputerConnectResponse.from_payload(
            _response(hx("02 00 00 00"), _acl_element(USER_A, "", "<a/>"), b""))


def test_sign_in_response_is_its_fields_then_a_connect_response():
    inner = cv.ComputerConnectResponse(server_software_version="5.0", virtual_ip="10.0.0.2",
                                       netmask="255.255.255.0")
    outer = cv.UserSignInResponse(sign_in_status=261, user_id=uuid.UUID(USER_A[1:-1]),
                                  server_software_version="5.0", virtual_ip="10.0.0.2",
                                  netmask="255.255.255.0")
    head = hx("05 01  26 00 00 00") + USER_A.encode() + bytes(8)
    assert outer.to_payload() == head + inner.to_payload()


# ---- computer and peer messages ----------------------------------------------

def test_peer_messages_layout():
    assert cv.PeerData(kind=2, data=b"\x11" * 60).to_payload() == hx("02 3C 00") + b"\x11" * 60
    routed = cv.RoutedNotification("10.0.0.1", "10.0.0.2", 1, b"abc").to_payload()
    assert routed == hx("0A 00 00 01  0A 00 00 02  01  03 00") + b"abc"
    assert cv.SwitchChannel(1, "192.168.1.2", 3).to_payload() == hx("01 00 00 00 C0 A8 01 02 03 00 00 00")


def test_data_area_loads_what_is_present():
    msg = cv.HandShake.from_payload(hx("01 00 00 00  0A 00 00 01  1E 00") + b"z" * 20)
    assert (msg.step, msg.virtual_address, msg.data_length, msg.data) == (1, "10.0.0.1", 30, b"z" * 20)
    msg = cv.PeerData.from_payload(hx("00 05 00") + b"q" * 1600)
    assert len(msg.data) == 1500


def test_open_notification_list():
    entries = b"".join(struct.pack("<I", 8) + f"10.0.0.{i}".encode() + hx("26 00 00 00")
                       + USER_A.encode() + hx("26 00 00 00") + USER_B.encode() for i in (1, 2, 3))
    msg = cv.ComputerOpenNotificationNew.from_payload(hx("03 00 00 00") + entries)
    assert [e.computer_address for e in msg.entries] == ["10.0.0.1", "10.0.0.2", "10.0.0.3"]
    msg.load(cv.Reader(hx("00 00 00 00")))          # count 0 keeps the list
    assert len(msg.entries) == 3


def test_set_computer_acl_elements_have_no_middle_text():
    msg = cv.SetComputerACL(acl=[cv.AclEntry(uuid.UUID(USER_A[1:-1]), "<a/>")])
    payload = msg.to_payload()
    assert payload[42:46] == hx("01 00 00 00") and payload[46:50] == hx("26 00 00 00")
    assert payload[50 + 38] == 1                      # packed flag right after the GUID
    assert cv.SetComputerACL.from_payload(payload).acl[0].acl == "<a/>"


def test_bad_packed_acl_keeps_the_element_with_empty_text():
    bad = hx("01 09 00 00 00 02 00 00 00 FF FF")
    payload = (hx("26 00 00 00") + USER_A.encode() + hx("02 00 00 00")
               + hx("26 00 00 00") + USER_A.encode() + bad
               + hx("26 00 00 00") + USER_B.encode() + hx("00 04 00 00 00") + b"<b/>")
    acl = cv.SetComputerACL.from_payload(payload).acl
    assert [(e.acl_ok, e.acl) for e in acl] == [(False, ""), (True, "<b/>")]


# ---- UI-RPC -----------------------------------------------------------------

def test_proxied_net_data_inner_packet_rules():
    inner = cv.NetData(pt=2, mt=64, payload=b"x" * 12, cookie=9)
    wire = inner.to_bytes()
    msg = cv.ProxiedNetData.from_payload(hx("00 00 00 00  34 00 00 00") + wire)
    assert msg.inner.payload == b"x" * 12 and msg.inner_checksums_ok and len(wire) == 52
    assert cv.ProxiedNetData.from_payload(hx("00 00 00 00  0A 00 00 00") + wire[:10]).inner is None
    assert cv.ProxiedNetData.from_payload(hx("00 00 00 00  34 00 00 00") + wire[:51]).inner is None
    longer = hx("00 00 00 00  35 00 00 00") + wire + b"!"
    assert cv.ProxiedNetData.from_payload(longer).inner is None      # Length + 40 != N
    assert cv.ProxiedNetData(result=5).to_payload() == hx("05 00 00 00 00 00 00 00")


def test_sign_in_status_change_layout():
    msg = cv.UIRPCSignInStatusChange(signed_in=True, result=0x80820105, server_protocol_version=3,
                                     server_software_version="v", local_computer_id=cv.ZERO_GUID,
                                     custom_timestamp="ts")
    payload = msg.to_payload()
    assert payload[:10] == hx("31  05 01 82 80  03  01 00 00 00") and payload[10:11] == b"v"
    assert cv.UIRPCSignInStatusChange.from_payload(payload) == msg


# ---- connect-info block --------------------------------------------------------

def test_connect_info_block():
    block = cv.pack_connect_info("x" * 256)
    assert len(block) == 265 and block[:8] == hx("09 01 00 00 41 31 41 31") and block[264] == 0
    assert cv.parse_connect_info(block) == "x" * 256
    with pytest.raises(ValueError):
        cv.pack_connect_info("x" * 257)
    assert cv.pack_connect_info_reply(0x80000008) == hx("0C 00 00 00 41 31 41 31 08 00 00 80")


# ---- reassembly --------------------------------------------------------------

def _pkt(seq: int, payload: bytes = b"") -> bytes:
    return cv.NetData(pt=3, mt=96, payload=payload, seq=seq).to_bytes()


def test_reassembly_whole_split_and_pairs():
    r = cv.Reassembler()
    assert [p.seq for p in r.feed(_pkt(1) + _pkt(2, b"ab"))] == [1, 2]
    wire = _pkt(3, bytes(range(60)))
    assert r.feed(wire[:10]) == [] and r.feed(wire[10:40]) == []
    assert [p.seq for p in r.feed(wire[40:])] == [3]
    assert r.pending == 0


def test_reassembly_waits_on_short_garbage():
    r = cv.Reassembler()
    assert r.feed(b"\x01" * 39) == [] and r.garbage == 0


def test_reassembly_resyncs_after_garbage():
    r = cv.Reassembler()
    out = r.feed(b"\x01\x02\x03\x04\x05\x06\x07" + _pkt(4))
    assert [p.seq for p in out] == [4] and r.garbage == 7 and r.resyncs == 1


def test_bad_header_drops_one_byte_only():
    bad = bytearray(_pkt(1))
    bad[1] ^= 0x40
    r = cv.Reassembler()
    assert [p.seq for p in r.feed(b"\xFE" + _pkt(2))] == [2]
    assert [p.seq for p in r.feed(bytes(bad[:1]) + _pkt(3))] == [3]


def test_bad_body_is_dropped_and_next_packet_delivered():
    bad = bytearray(_pkt(5, bytes(range(50))))
    bad[41] ^= 0xFF
    r = cv.Reassembler()
    out = r.feed(bytes(bad) + _pkt(6))
    assert [p.seq for p in out] == [6] and r.bad_bodies == 1


def test_last_seq_follows_every_delivery():
    r = cv.Reassembler()
    seen = []
    for seq in (7, 9, 8, 0xFFFF, 0):
        r.feed(_pkt(seq))
        seen.append(r.last_seq)
    assert seen == [7, 9, 8, 0xFFFF, 0]


def test_seq_counter_wraps_to_zero():
    c = cv.SeqCounter()
    values = [c.next() for _ in range(65536)]
    assert values[0] == 1 and values[65534] == 65535 and values[65535] == 0
