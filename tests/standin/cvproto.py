"""Wire codec of the Corvantis packet protocol, for the test stand-ins.

Written on its own from the wire rules, not from the C++ classes, so that a
mistake made in the product is not made here a second time and passes.

Three layers:

* ``NetData``: one packet, a 40-byte header followed by ``Length`` payload
  bytes.  Header layout (little-endian)::

      0  Magic 0xFE          1  HeaderSum         2  Seq (WORD)
      4  Ack (WORD)          6  two reserved bytes
      8  Length (DWORD)     12  Pt               13  Mt
     14  Cookie (WORD)      16  BodySum          17  23 reserved bytes

  ``BodySum`` covers the packet bytes from offset 40 up to (not including)
  offset ``Length``: the first ``Length - 40`` payload bytes, nothing when
  ``Length <= 40``.  ``HeaderSum`` makes the 40 header bytes add up to 0
  modulo 256 and is computed last.

* ``Writer`` / ``Reader``: the message byte stream, fields back to back with
  no tags.  A ``Reader`` that runs past the end gives each later field its
  end-of-stream value instead of failing; only a GUID that does not parse
  (including a missing one) fails a whole load.

* Message classes of protocol types 1 (session), 3 (computer and peer) and
  7 (UI-RPC), each with ``store(writer)`` and ``load(reader)`` in the wire's
  field order, and ``Reassembler``, which cuts packets out of a byte stream
  and resynchronises on the next 0xFE after garbage.

Texts are Python ``str``; bytes that are not UTF-8 survive a round trip
through ``surrogateescape``.
"""

from __future__ import annotations

import dataclasses
import struct
import uuid
from dataclasses import dataclass, field
from typing import ClassVar, List, Optional

try:  # Debian's python3-lzo: LZO1X-1 compression, safe decompression.
    import lzo as _lzo
except ImportError:  # pragma: no cover - install-deps brings python3-lzo
    _lzo = None

HEADER_SIZE = 40
MAGIC = 0xFE
MAX_DATA = 1500          # fixed data area of the data-carrying peer messages
STRING_AREA = 4096       # strings up to this size are read without allocation

# Protocol types (the Pt byte).
PT_SESSION = 1
PT_USER = 2
PT_COMPUTER = 3
PT_UIRPC = 7

# Message types (the Mt byte), one number space across protocol types.
MT_UIRPC_SIGN_IN = 0
MT_UIRPC_SIGN_OUT = 1
MT_UIRPC_SIGN_IN_STATUS_CHANGE = 2
MT_UIRPC_SERVER_REQUEST = 3
MT_UIRPC_SERVER_RESPONSE = 4
MT_UIRPC_EVENT = 5
MT_COMPUTER_CONNECT = 33
MT_COMPUTER_CONNECT_RESPONSE = 34
MT_USER_SIGN_IN = 35
MT_USER_SIGN_IN_RESPONSE = 36
MT_USER_SIGN_OUT = 37
MT_USER_SIGN_OUT_RESPONSE = 38
MT_PEER_DATA = 96
MT_HANDSHAKE = 97
MT_SWITCH_CHANNEL = 98
MT_ROUTED_NOTIFICATION = 99
MT_BROADCAST_DATA = 100
MT_USER_ACL_UPDATE = 101
MT_SET_COMPUTER_ACL = 102
MT_COMPUTER_CLOSE_NOTIFICATION = 103
MT_PING = 104
MT_PONG = 105
MT_COMPUTER_OPEN_NOTIFICATION = 106
MT_COMPUTER_OPEN_NOTIFICATION_NEW = 107

# Result codes that cross the wire (HRESULTs as unsigned 32-bit values).
E_FAIL = 0x80000008
CO_E_CLASSSTRING = 0x800401F3
E_REQUEST_TIMEOUT = 0x80810005
E_REQUEST_RESET = 0x80810006
E_NOT_CONNECTED = 0x8007006B


def server_refusal(status: int) -> int:
    """The HRESULT the client makes of a refusal status sent by the server."""
    return 0x80820000 | (status & 0xFFFF)


class ProtocolError(Exception):
    """A load that the receiving side must reject as a whole."""


# --------------------------------------------------------------------------
# Checksums and the packet
# --------------------------------------------------------------------------

def header_sum_of(header: bytes) -> int:
    """Byte sum of a 40-byte header modulo 256; 0 means intact."""
    return sum(header[:HEADER_SIZE]) & 0xFF


def body_sum_range(length: int) -> range:
    """Packet offsets covered by BodySum for a payload of ``length`` bytes.

    The bound is ``Length`` itself, not ``Length + 40``: the last 40 payload
    bytes are never covered, and a payload of 40 bytes or fewer not at all.
    """
    return range(HEADER_SIZE, length) if length > HEADER_SIZE else range(0)


def body_sum_for(packet: bytes, length: int) -> int:
    """The BodySum a sender stores: the negated byte sum of the covered range."""
    covered = body_sum_range(length)
    return (-sum(packet[covered.start:covered.stop])) & 0xFF


def body_sum_ok(packet: bytes) -> bool:
    """The receiver's test: BodySum plus the covered bytes is 0 modulo 256."""
    length = struct.unpack_from("<I", packet, 8)[0]
    covered = body_sum_range(length)
    return (packet[16] + sum(packet[covered.start:covered.stop])) & 0xFF == 0


@dataclass
class NetData:
    """One packet: header fields plus payload.

    ``reserved6`` (offsets 6-7) and ``reserved17`` (offsets 17-39) are carried
    unchanged; everything this system builds has them zero.  ``to_bytes``
    computes both checksums unless the caller forces values (to build damaged
    packets on purpose).
    """

    pt: int = 0
    mt: int = 0
    payload: bytes = b""
    cookie: int = 0
    seq: int = 0
    ack: int = 0
    reserved6: bytes = b"\0\0"
    reserved17: bytes = bytes(23)
    # As received; None on packets built here (then computed by to_bytes).
    header_sum: Optional[int] = None
    body_sum: Optional[int] = None

    @property
    def length(self) -> int:
        return len(self.payload)

    def header_bytes(self, *, header_sum: Optional[int] = None,
                     body_sum: Optional[int] = None) -> bytes:
        head = bytearray(HEADER_SIZE)
        head[0] = MAGIC
        struct.pack_into("<HH", head, 2, self.seq & 0xFFFF, self.ack & 0xFFFF)
        head[6:8] = self.reserved6
        struct.pack_into("<IBBH", head, 8, len(self.payload), self.pt & 0xFF,
                         self.mt & 0xFF, self.cookie & 0xFFFF)
        head[17:40] = self.reserved17
        whole = bytes(head) + self.payload
        head[16] = body_sum_for(whole, len(self.payload)) if body_sum is None else body_sum
        head[1] = (-sum(head)) & 0xFF if header_sum is None else header_sum
        return bytes(head)

    def to_bytes(self, *, header_sum: Optional[int] = None,
                 body_sum: Optional[int] = None) -> bytes:
        """Wire form, ``Length + 40`` bytes."""
        return self.header_bytes(header_sum=header_sum, body_sum=body_sum) + self.payload

    @classmethod
    def parse(cls, data: bytes, *, verify: bool = True) -> "NetData":
        """One whole packet from its wire bytes (exactly ``Length + 40``).

        With ``verify`` the magic and both checksums must hold; without it
        only the size is checked (the inner packet of a wrapped request is
        loaded that way and judged by its user).
        """
        if len(data) < HEADER_SIZE:
            raise ProtocolError("packet shorter than its header")
        seq, ack = struct.unpack_from("<HH", data, 2)
        length, pt, mt, cookie = struct.unpack_from("<IBBH", data, 8)
        if len(data) != length + HEADER_SIZE:
            raise ProtocolError(f"size {len(data)} does not match Length {length}")
        if verify:
            if data[0] != MAGIC:
                raise ProtocolError("bad magic")
            if header_sum_of(data) != 0:
                raise ProtocolError("bad header checksum")
            if not body_sum_ok(data):
                raise ProtocolError("bad body checksum")
        return cls(pt=pt, mt=mt, payload=bytes(data[HEADER_SIZE:]), cookie=cookie,
                   seq=seq, ack=ack, reserved6=bytes(data[6:8]),
                   reserved17=bytes(data[17:40]), header_sum=data[1], body_sum=data[16])

    @classmethod
    def of(cls, pt: int, mt: int, message: Optional["Message"] = None,
           cookie: int = 0) -> "NetData":
        """A packet carrying a message (``None``: empty payload)."""
        payload = message.to_payload() if message is not None else b""
        return cls(pt=pt, mt=mt, payload=payload, cookie=cookie)


# --------------------------------------------------------------------------
# Message byte stream
# --------------------------------------------------------------------------

def _text_bytes(text) -> bytes:
    if isinstance(text, (bytes, bytearray)):
        return bytes(text)
    return str(text).encode("utf-8", "surrogateescape")


def _bytes_text(raw: bytes) -> str:
    return raw.decode("utf-8", "surrogateescape")


def guid_text(value: uuid.UUID) -> str:
    """38-character braced upper-case text of a GUID."""
    return "{" + str(value).upper() + "}"


def parse_guid_text(text: str) -> uuid.UUID:
    """Reads exactly 38 characters: braces, dashes, hex digits in either case."""
    if len(text) != 38 or text[0] != "{" or text[37] != "}":
        raise ProtocolError(f"not a GUID text: {text!r}")
    body = text[1:37]
    for i, ch in enumerate(body):
        if i in (8, 13, 18, 23):
            if ch != "-":
                raise ProtocolError(f"not a GUID text: {text!r}")
        elif ch not in "0123456789abcdefABCDEF":
            raise ProtocolError(f"not a GUID text: {text!r}")
    return uuid.UUID(body)


def as_guid(value) -> uuid.UUID:
    """Accepts a UUID or a GUID text with or without braces."""
    if isinstance(value, uuid.UUID):
        return value
    text = str(value)
    return parse_guid_text(text if text.startswith("{") else "{" + text + "}")


ZERO_GUID = uuid.UUID(int=0)


def lzo1x_1_compress(raw: bytes) -> bytes:
    """Bare LZO1X-1 stream (no header), as a packed string carries it."""
    if _lzo is None:
        raise ProtocolError("python3-lzo is not installed")
    return _lzo.compress(raw, 1, False)


def lzo1x_decompress(data: bytes, area: int) -> Optional[bytes]:
    """Safe decompression into at most ``area`` bytes; None when it fails.

    The receiver's output area is bounded: a stream that would need more
    than ``area`` bytes is a failed decompression, never a bigger buffer.
    """
    if _lzo is None:
        raise ProtocolError("python3-lzo is not installed")
    try:
        return _lzo.decompress(bytes(data), False, max(area, 1))
    except _lzo.error:
        return None


class Writer:
    """Store side of the byte stream; every method returns the writer."""

    def __init__(self) -> None:
        self._out = bytearray()

    def getvalue(self) -> bytes:
        return bytes(self._out)

    def bytes_(self, data: bytes) -> "Writer":
        self._out += data
        return self

    def byte(self, value: int) -> "Writer":
        self._out += struct.pack("<B", value & 0xFF)
        return self

    def word(self, value: int) -> "Writer":
        self._out += struct.pack("<H", value & 0xFFFF)
        return self

    def dword(self, value: int) -> "Writer":
        self._out += struct.pack("<I", value & 0xFFFFFFFF)
        return self

    def boolean(self, value: bool) -> "Writer":
        self._out += b"1" if value else b"0"
        return self

    def string(self, text) -> "Writer":
        raw = _text_bytes(text)
        return self.dword(len(raw)).bytes_(raw)

    def guid(self, value) -> "Writer":
        return self.string(guid_text(as_guid(value)))

    def packed_string(self, text, *, force_plain: bool = False) -> bool:
        """Flag 0 + string, or flag 1 + DWORD L+1 + DWORD P + P LZO1X-1 bytes.

        The compressed text includes its terminating NUL.  Returns True when
        the packed form was written.
        """
        raw = _text_bytes(text)
        packed = b""
        if raw and not force_plain:
            packed = lzo1x_1_compress(raw + b"\0")
        if not packed:
            self.byte(0).string(raw)
            return False
        self.byte(1).dword(len(raw) + 1).dword(len(packed)).bytes_(packed)
        return True


class Reader:
    """Load side of the byte stream with the end-of-stream rules.

    Once any read has wanted more bytes than remained, the stream counts as
    ended and every later read returns its primitive's end value.
    """

    def __init__(self, data: bytes) -> None:
        self._data = bytes(data)
        self._pos = 0
        self.ended = False

    @property
    def remaining(self) -> int:
        return 0 if self.ended else len(self._data) - self._pos

    def _take(self, count: int) -> bytes:
        if self.ended:
            return b""
        chunk = self._data[self._pos:self._pos + count]
        self._pos += len(chunk)
        if len(chunk) < count:
            self.ended = True
        return chunk

    def bytes_(self, count: int) -> bytes:
        """Up to ``count`` bytes: what remains when the stream is shorter."""
        return self._take(count)

    def rest(self, limit: int) -> bytes:
        """All remaining bytes, at most ``limit``, without ending the stream."""
        if self.ended:
            return b""
        chunk = self._data[self._pos:self._pos + limit]
        self._pos += len(chunk)
        return chunk

    def byte(self, keep: int = 0) -> int:
        """A byte; at the end the destination keeps its value (``keep``)."""
        chunk = self._take(1)
        return chunk[0] if chunk else keep

    def word(self) -> int:
        # Missing high bytes are 0: a lone remaining byte is the low byte.
        return int.from_bytes(self._take(2), "little")

    def dword(self) -> int:
        return int.from_bytes(self._take(4), "little")

    def boolean(self) -> bool:
        chunk = self._take(1)
        return True if not chunk else chunk[0] != 0x30

    def string(self) -> str:
        count = self.dword()
        if count == 0:
            return ""
        if count == 0xFFFFFFFF:
            # count + 1 does not fit in 32 bits: the receiver's area cannot
            # be allocated and the whole load fails.
            raise ProtocolError("string length 0xFFFFFFFF")
        raw = self._take(count)          # count bytes consumed, whatever the NUL
        return _bytes_text(raw.split(b"\0", 1)[0])

    def guid(self) -> uuid.UUID:
        return parse_guid_text(self.string())

    def packed_string(self, previous: str = "") -> "tuple[bool, str]":
        """(ok, text).  A bad compressed text gives (False, previous)."""
        flag = self.byte(0)
        if flag == 0:
            return True, self.string()
        expected = self.dword()
        size = self.dword()
        data = self._take(size)
        out = lzo1x_decompress(data, 2 * expected)
        if out is None or len(out) != expected:
            return False, previous
        return True, _bytes_text(out.split(b"\0", 1)[0])


# --------------------------------------------------------------------------
# Messages
# --------------------------------------------------------------------------

class Message:
    """Base of the message classes: fields in wire order via store/load."""

    PT: ClassVar[int] = 0
    MTS: ClassVar[tuple] = ()

    def store(self, w: Writer) -> None:  # pragma: no cover - overridden
        raise NotImplementedError

    def load(self, r: Reader) -> None:  # pragma: no cover - overridden
        raise NotImplementedError

    def to_payload(self) -> bytes:
        w = Writer()
        self.store(w)
        return w.getvalue()

    @classmethod
    def from_payload(cls, payload: bytes):
        msg = cls()
        msg.load(Reader(payload))
        return msg

    def packet(self, mt: Optional[int] = None, cookie: int = 0) -> NetData:
        """Packs the message under its protocol type (and its only Mt)."""
        if mt is None:
            if len(self.MTS) != 1:
                raise ValueError(f"{type(self).__name__} needs an explicit Mt")
            mt = self.MTS[0]
        return NetData.of(self.PT, mt, self, cookie)

    def to_json(self) -> dict:
        return _jsonable(dataclasses.asdict(self)) if dataclasses.is_dataclass(self) else {}


def _jsonable(value):
    if isinstance(value, dict):
        return {k: _jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_jsonable(v) for v in value]
    if isinstance(value, uuid.UUID):
        return guid_text(value)
    if isinstance(value, (bytes, bytearray)):
        return value.hex()
    if isinstance(value, NetData):
        return {"pt": value.pt, "mt": value.mt, "cookie": value.cookie,
                "seq": value.seq, "ack": value.ack, "payload": value.payload.hex()}
    return value


def _load_list(r: Reader, current: list, read_element) -> list:
    """Lists: DWORD count, then the elements.  A count of 0 leaves the list
    as it was; any other count replaces it with the elements in stream order."""
    count = r.dword()
    if count == 0:
        return current
    return [read_element(r) for _ in range(count)]


# ---- protocol type 1: session -------------------------------------------

@dataclass
class AclEntry:
    """COMPUTERPROT_ACLENTRY: a user's GUID and that user's ACL (XML text).

    ``text`` travels only in the lists of the connect and sign-in answers;
    the ACL message of protocol type 3 leaves it out.  ``acl_ok`` is False
    after a load whose packed ACL did not unpack (the element is still kept,
    with an empty ACL text, never another element's).
    """

    user_id: uuid.UUID = ZERO_GUID
    acl: str = ""
    text: str = ""
    acl_ok: bool = True

    def store(self, w: Writer, with_text: bool) -> None:
        w.guid(self.user_id)
        if with_text:
            w.string(self.text)
        w.packed_string(self.acl)

    @classmethod
    def read(cls, r: Reader, with_text: bool) -> "AclEntry":
        entry = cls(user_id=r.guid())
        if with_text:
            entry.text = r.string()
        entry.acl_ok, entry.acl = r.packed_string("")
        return entry


CLIENT_VERSION = "0.9.3.725"


@dataclass
class ComputerConnect(Message):
    """Mt 33, the computer's request to join the network."""

    PT: ClassVar[int] = PT_SESSION
    MTS: ClassVar[tuple] = (MT_COMPUTER_CONNECT,)

    client_version: str = ""
    client_flag: int = 0
    hardware_id: str = ""
    computer_name: str = ""
    connect_flag: int = 0
    client_kind: str = ""
    platform_code: str = ""

    def store(self, w: Writer) -> None:
        w.string(self.client_version).byte(self.client_flag)
        w.string(self.hardware_id).string(self.computer_name)
        w.dword(self.connect_flag).string(self.client_kind).string(self.platform_code)

    def load(self, r: Reader) -> None:
        self.client_version = r.string()
        self.client_flag = r.byte(self.client_flag)
        self.hardware_id = r.string()
        self.computer_name = r.string()
        self.connect_flag = r.dword()
        self.client_kind = r.string()
        self.platform_code = r.string()


@dataclass
class UserSignIn(ComputerConnect):
    """Mt 35: user name and password first, then the computer's fields."""

    MTS: ClassVar[tuple] = (MT_USER_SIGN_IN,)

    user_name: str = ""
    password: str = ""

    def store(self, w: Writer) -> None:
        w.string(self.user_name).string(self.password)
        super().store(w)

    def load(self, r: Reader) -> None:
        self.user_name = r.string()
        self.password = r.string()
        super().load(r)


@dataclass
class EmptyMessage(Message):
    """No fields: sign-out (1/37), ping and pong (3/104, 3/105), the UI-RPC
    sign-out (7/1) and the empty inner packet of a failed answer (7/0)."""

    def store(self, w: Writer) -> None:
        pass

    def load(self, r: Reader) -> None:
        pass


@dataclass
class ComputerConnectResponse(Message):
    """Mt 34, the server's answer to a computer connect (19 fields).

    Fields the client carries without reading are kept here as ``text5``,
    ``text6``, ``number9`` and ``text14`` so a stand-in can fill them.
    """

    PT: ClassVar[int] = PT_SESSION
    MTS: ClassVar[tuple] = (MT_COMPUTER_CONNECT_RESPONSE,)

    server_software_version: str = ""
    server_protocol_version: int = 0
    status: int = 0
    local_computer_id: uuid.UUID = ZERO_GUID
    text5: str = ""
    text6: str = ""
    virtual_ip: str = ""
    netmask: str = ""
    number9: int = 0
    acl: List[AclEntry] = field(default_factory=list)
    server_value1: int = 0
    server_value2: int = 0
    text14: str = ""
    client_message_id: str = ""
    client_message_type: str = ""
    client_message: str = ""
    custom_timestamp: str = ""
    packet_filter: str = ""

    def store(self, w: Writer) -> None:
        w.string(self.server_software_version).byte(self.server_protocol_version)
        w.word(self.status).guid(self.local_computer_id)
        w.string(self.text5).string(self.text6)
        w.string(self.virtual_ip).string(self.netmask).dword(self.number9)
        w.dword(len(self.acl))
        for entry in self.acl:
            entry.store(w, with_text=True)
        w.dword(self.server_value1).dword(self.server_value2).string(self.text14)
        w.string(self.client_message_id).string(self.client_message_type)
        w.string(self.client_message).string(self.custom_timestamp)
        w.string(self.packet_filter)

    def load(self, r: Reader) -> None:
        self.server_software_version = r.string()
        self.server_protocol_version = r.byte(self.server_protocol_version)
        self.status = r.word()
        self.local_computer_id = r.guid()
        self.text5 = r.string()
        self.text6 = r.string()
        self.virtual_ip = r.string()
        self.netmask = r.string()
        self.number9 = r.dword()
        self.acl = _load_list(r, self.acl, lambda rr: AclEntry.read(rr, with_text=True))
        self.server_value1 = r.dword()
        self.server_value2 = r.dword()
        self.text14 = r.string()
        self.client_message_id = r.string()
        self.client_message_type = r.string()
        self.client_message = r.string()
        self.custom_timestamp = r.string()
        self.packet_filter = r.string()


@dataclass
class UserSignInResponse(ComputerConnectResponse):
    """Mt 36: four fields of its own, then a whole connect answer."""

    MTS: ClassVar[tuple] = (MT_USER_SIGN_IN_RESPONSE,)

    sign_in_status: int = 0
    user_id: uuid.UUID = ZERO_GUID
    text3: str = ""
    text4: str = ""

    def store(self, w: Writer) -> None:
        w.word(self.sign_in_status).guid(self.user_id).string(self.text3).string(self.text4)
        super().store(w)

    def load(self, r: Reader) -> None:
        self.sign_in_status = r.word()
        self.user_id = r.guid()
        self.text3 = r.string()
        self.text4 = r.string()
        super().load(r)


@dataclass
class SimpleStatusResponse(Message):
    """Mt 38 (and the answer of several user requests): one WORD status."""

    PT: ClassVar[int] = PT_SESSION
    MTS: ClassVar[tuple] = (MT_USER_SIGN_OUT_RESPONSE,)

    status: int = 0

    def store(self, w: Writer) -> None:
        w.word(self.status)

    def load(self, r: Reader) -> None:
        self.status = r.word()


# ---- protocol type 3: computer and peer ---------------------------------

def _ip_to_dword_bytes(address: str) -> bytes:
    """Dotted IPv4 text to the 4 bytes a DWORD field carries: first octet
    first (network byte order), e.g. 10.0.0.1 -> 0A 00 00 01."""
    parts = [int(p) for p in address.split(".")]
    if len(parts) != 4 or any(not 0 <= p <= 255 for p in parts):
        raise ValueError(f"not an IPv4 address: {address!r}")
    return bytes(parts)


def ip_to_dword(address: str) -> int:
    """The DWORD value whose little-endian bytes are the address octets."""
    return int.from_bytes(_ip_to_dword_bytes(address), "little")


def dword_to_ip(value: int) -> str:
    return ".".join(str(b) for b in (value & 0xFFFFFFFF).to_bytes(4, "little"))


class _DataArea:
    """Loading rule of the data-carrying messages: read DataLength, then all
    payload bytes that remain, at most 1500, whatever DataLength says."""

    @staticmethod
    def store(w: Writer, data: bytes) -> None:
        data = bytes(data[:MAX_DATA])
        w.word(len(data)).bytes_(data)

    @staticmethod
    def load(r: Reader) -> "tuple[int, bytes]":
        length = r.word()
        return length, r.rest(MAX_DATA)


@dataclass
class PeerData(Message):
    """Mt 96, one tunnelled Ethernet frame: Kind byte, DataLength, data."""

    PT: ClassVar[int] = PT_COMPUTER
    MTS: ClassVar[tuple] = (MT_PEER_DATA,)

    kind: int = 0
    data: bytes = b""
    data_length: int = 0     # as loaded; may differ from len(data)

    def store(self, w: Writer) -> None:
        w.byte(self.kind)
        _DataArea.store(w, self.data)

    def load(self, r: Reader) -> None:
        self.kind = r.byte(self.kind)
        self.data_length, self.data = _DataArea.load(r)


@dataclass
class HandShake(Message):
    """Mt 97, one step of a direct tunnel's key exchange."""

    PT: ClassVar[int] = PT_COMPUTER
    MTS: ClassVar[tuple] = (MT_HANDSHAKE,)

    step: int = 0
    virtual_address: str = "0.0.0.0"
    data: bytes = b""
    data_length: int = 0

    def store(self, w: Writer) -> None:
        w.dword(self.step).bytes_(_ip_to_dword_bytes(self.virtual_address))
        _DataArea.store(w, self.data)

    def load(self, r: Reader) -> None:
        self.step = r.dword()
        self.virtual_address = dword_to_ip(r.dword())
        self.data_length, self.data = _DataArea.load(r)


@dataclass
class SwitchChannel(Message):
    """Mt 98: Type, VirtualAddress, Status (three DWORDs)."""

    PT: ClassVar[int] = PT_COMPUTER
    MTS: ClassVar[tuple] = (MT_SWITCH_CHANNEL,)

    type: int = 0
    virtual_address: str = "0.0.0.0"
    status: int = 0

    def store(self, w: Writer) -> None:
        w.dword(self.type).bytes_(_ip_to_dword_bytes(self.virtual_address)).dword(self.status)

    def load(self, r: Reader) -> None:
        self.type = r.dword()
        self.virtual_address = dword_to_ip(r.dword())
        self.status = r.dword()


ROUTED_SIGNALLING = 0
ROUTED_TUNNEL_PACKET = 1
ROUTED_NESTED_PACKET = 2


@dataclass
class RoutedNotification(Message):
    """Mt 99, relayed by the server: source and destination virtual
    addresses (DWORDs), the routed type (one byte), DataLength, data."""

    PT: ClassVar[int] = PT_COMPUTER
    MTS: ClassVar[tuple] = (MT_ROUTED_NOTIFICATION,)

    source: str = "0.0.0.0"
    destination: str = "0.0.0.0"
    routed_type: int = 0
    data: bytes = b""
    data_length: int = 0

    def store(self, w: Writer) -> None:
        w.bytes_(_ip_to_dword_bytes(self.source)).bytes_(_ip_to_dword_bytes(self.destination))
        w.byte(self.routed_type)
        _DataArea.store(w, self.data)

    def load(self, r: Reader) -> None:
        self.source = dword_to_ip(r.dword())
        self.destination = dword_to_ip(r.dword())
        self.routed_type = r.byte(self.routed_type)
        self.data_length, self.data = _DataArea.load(r)


@dataclass
class BroadcastData(Message):
    """Mt 100: a 0 byte, DataLength, the Ethernet frame."""

    PT: ClassVar[int] = PT_COMPUTER
    MTS: ClassVar[tuple] = (MT_BROADCAST_DATA,)

    flag: int = 0
    data: bytes = b""
    data_length: int = 0

    def store(self, w: Writer) -> None:
        w.byte(self.flag)
        _DataArea.store(w, self.data)

    def load(self, r: Reader) -> None:
        self.flag = r.byte(self.flag)
        self.data_length, self.data = _DataArea.load(r)


ACL_ACTION_LOGGED_OFF = 0
ACL_ACTION_LOGGED_ON = 1
ACL_ACTION_SET = 2


@dataclass
class UserACLUpdate(Message):
    """Mt 101: UserId, the computer's dotted address, Action."""

    PT: ClassVar[int] = PT_COMPUTER
    MTS: ClassVar[tuple] = (MT_USER_ACL_UPDATE,)

    user_id: uuid.UUID = ZERO_GUID
    peer_address: str = ""
    action: int = 0

    def store(self, w: Writer) -> None:
        w.guid(self.user_id).string(self.peer_address).dword(self.action)

    def load(self, r: Reader) -> None:
        self.user_id = r.guid()
        self.peer_address = r.string()
        self.action = r.dword()


@dataclass
class SetComputerACL(Message):
    """Mt 102: a carried GUID, then a list of (UserId, packed ACL)."""

    PT: ClassVar[int] = PT_COMPUTER
    MTS: ClassVar[tuple] = (MT_SET_COMPUTER_ACL,)

    guid: uuid.UUID = ZERO_GUID
    acl: List[AclEntry] = field(default_factory=list)

    def store(self, w: Writer) -> None:
        w.guid(self.guid).dword(len(self.acl))
        for entry in self.acl:
            entry.store(w, with_text=False)

    def load(self, r: Reader) -> None:
        self.guid = r.guid()
        self.acl = _load_list(r, self.acl, lambda rr: AclEntry.read(rr, with_text=False))


@dataclass
class ComputerNotification(Message):
    """Mt 103 (went offline) and Mt 106 (came online): two carried GUIDs and
    the computer's dotted virtual address."""

    PT: ClassVar[int] = PT_COMPUTER
    MTS: ClassVar[tuple] = (MT_COMPUTER_CLOSE_NOTIFICATION, MT_COMPUTER_OPEN_NOTIFICATION)

    guid1: uuid.UUID = ZERO_GUID
    guid2: uuid.UUID = ZERO_GUID
    computer_address: str = ""

    def store(self, w: Writer) -> None:
        w.guid(self.guid1).guid(self.guid2).string(self.computer_address)

    def load(self, r: Reader) -> None:
        self.guid1 = r.guid()
        self.guid2 = r.guid()
        self.computer_address = r.string()


@dataclass
class OpenEntry:
    """COMPUTERPROT_OPENENTRY: address, a carried GUID, the signed-in user."""

    computer_address: str = ""
    guid: uuid.UUID = ZERO_GUID
    user_id: uuid.UUID = ZERO_GUID

    @classmethod
    def read(cls, r: Reader) -> "OpenEntry":
        return cls(r.string(), r.guid(), r.guid())


@dataclass
class ComputerOpenNotificationNew(Message):
    """Mt 107, the list form of the open notification."""

    PT: ClassVar[int] = PT_COMPUTER
    MTS: ClassVar[tuple] = (MT_COMPUTER_OPEN_NOTIFICATION_NEW,)

    entries: List[OpenEntry] = field(default_factory=list)

    def store(self, w: Writer) -> None:
        w.dword(len(self.entries))
        for e in self.entries:
            w.string(e.computer_address).guid(e.guid).guid(e.user_id)

    def load(self, r: Reader) -> None:
        self.entries = _load_list(r, self.entries, OpenEntry.read)


# ---- protocol type 7: UI-RPC --------------------------------------------

@dataclass
class UIRPCSignIn(Message):
    """7/0: user name, password, domain."""

    PT: ClassVar[int] = PT_UIRPC
    MTS: ClassVar[tuple] = (MT_UIRPC_SIGN_IN,)

    user_name: str = ""
    password: str = ""
    domain: str = ""

    def store(self, w: Writer) -> None:
        w.string(self.user_name).string(self.password).string(self.domain)

    def load(self, r: Reader) -> None:
        self.user_name = r.string()
        self.password = r.string()
        self.domain = r.string()


@dataclass
class UIRPCSignInStatusChange(Message):
    """7/2, the service's report of the user's sign-in state."""

    PT: ClassVar[int] = PT_UIRPC
    MTS: ClassVar[tuple] = (MT_UIRPC_SIGN_IN_STATUS_CHANGE,)

    signed_in: bool = False
    result: int = 0
    server_protocol_version: int = 0
    server_software_version: str = ""
    server_value1: int = 0
    server_value2: int = 0
    feature: str = ""
    client_message_id: str = ""
    client_message_type: str = ""
    client_message: str = ""
    local_computer_id: uuid.UUID = ZERO_GUID
    custom_timestamp: str = ""

    def store(self, w: Writer) -> None:
        w.boolean(self.signed_in).dword(self.result).byte(self.server_protocol_version)
        w.string(self.server_software_version).dword(self.server_value1)
        w.dword(self.server_value2).string(self.feature)
        w.string(self.client_message_id).string(self.client_message_type)
        w.string(self.client_message).guid(self.local_computer_id)
        w.string(self.custom_timestamp)

    def load(self, r: Reader) -> None:
        self.signed_in = r.boolean()
        self.result = r.dword()
        self.server_protocol_version = r.byte(self.server_protocol_version)
        self.server_software_version = r.string()
        self.server_value1 = r.dword()
        self.server_value2 = r.dword()
        self.feature = r.string()
        self.client_message_id = r.string()
        self.client_message_type = r.string()
        self.client_message = r.string()
        self.local_computer_id = r.guid()
        self.custom_timestamp = r.string()


@dataclass
class ProxiedNetData(Message):
    """7/3, 7/4, 7/5: Result, N, then the N wire bytes of an inner packet.

    On load the inner packet is kept only when N >= 40, all N bytes were
    present and the inner header's Length + 40 equals N; its checksums are
    not judged here (``inner_checksums_ok`` tells).  Storing without an
    inner packet writes N = 0.

    The inner packet is stored as it stands: one parsed from the wire (or
    given forced ``header_sum``/``body_sum``) keeps those checksums, so a
    forwarded packet arrives as it was received and a damaged one stays
    damaged for its receiver to judge; one built here is sealed.
    """

    PT: ClassVar[int] = PT_UIRPC
    MTS: ClassVar[tuple] = (MT_UIRPC_SERVER_REQUEST, MT_UIRPC_SERVER_RESPONSE, MT_UIRPC_EVENT)

    result: int = 0
    inner: Optional[NetData] = None
    inner_raw: bytes = b""   # what the stream carried, kept for assertions

    def store(self, w: Writer) -> None:
        raw = b""
        if self.inner is not None:
            raw = self.inner.to_bytes(header_sum=self.inner.header_sum,
                                      body_sum=self.inner.body_sum)
        w.dword(self.result).dword(len(raw)).bytes_(raw)

    def load(self, r: Reader) -> None:
        self.result = r.dword()
        size = r.dword()
        self.inner = None
        self.inner_raw = b""
        if size == 0:
            return
        raw = r.bytes_(size)
        self.inner_raw = raw
        if size < HEADER_SIZE or len(raw) != size:
            return
        if struct.unpack_from("<I", raw, 8)[0] + HEADER_SIZE != size:
            return
        self.inner = NetData.parse(raw, verify=False)

    @property
    def inner_checksums_ok(self) -> bool:
        raw = self.inner_raw
        return (self.inner is not None and raw[0] == MAGIC
                and header_sum_of(raw) == 0 and body_sum_ok(raw))


# ---- catalogue -----------------------------------------------------------

MESSAGE_CLASSES = {
    (PT_SESSION, MT_COMPUTER_CONNECT): ComputerConnect,
    (PT_SESSION, MT_COMPUTER_CONNECT_RESPONSE): ComputerConnectResponse,
    (PT_SESSION, MT_USER_SIGN_IN): UserSignIn,
    (PT_SESSION, MT_USER_SIGN_IN_RESPONSE): UserSignInResponse,
    (PT_SESSION, MT_USER_SIGN_OUT): EmptyMessage,
    (PT_SESSION, MT_USER_SIGN_OUT_RESPONSE): SimpleStatusResponse,
    (PT_COMPUTER, MT_PEER_DATA): PeerData,
    (PT_COMPUTER, MT_HANDSHAKE): HandShake,
    (PT_COMPUTER, MT_SWITCH_CHANNEL): SwitchChannel,
    (PT_COMPUTER, MT_ROUTED_NOTIFICATION): RoutedNotification,
    (PT_COMPUTER, MT_BROADCAST_DATA): BroadcastData,
    (PT_COMPUTER, MT_USER_ACL_UPDATE): UserACLUpdate,
    (PT_COMPUTER, MT_SET_COMPUTER_ACL): SetComputerACL,
    (PT_COMPUTER, MT_COMPUTER_CLOSE_NOTIFICATION): ComputerNotification,
    (PT_COMPUTER, MT_PING): EmptyMessage,
    (PT_COMPUTER, MT_PONG): EmptyMessage,
    (PT_COMPUTER, MT_COMPUTER_OPEN_NOTIFICATION): ComputerNotification,
    (PT_COMPUTER, MT_COMPUTER_OPEN_NOTIFICATION_NEW): ComputerOpenNotificationNew,
    (PT_UIRPC, MT_UIRPC_SIGN_IN): UIRPCSignIn,
    (PT_UIRPC, MT_UIRPC_SIGN_OUT): EmptyMessage,
    (PT_UIRPC, MT_UIRPC_SIGN_IN_STATUS_CHANGE): UIRPCSignInStatusChange,
    (PT_UIRPC, MT_UIRPC_SERVER_REQUEST): ProxiedNetData,
    (PT_UIRPC, MT_UIRPC_SERVER_RESPONSE): ProxiedNetData,
    (PT_UIRPC, MT_UIRPC_EVENT): ProxiedNetData,
}


def decode(packet: NetData) -> Optional[Message]:
    """The message a packet carries, by (Pt, Mt); None for types without a
    class here (protocol type 2 is opaque to everything but its user).
    Raises ProtocolError when the payload does not load."""
    cls = MESSAGE_CLASSES.get((packet.pt, packet.mt))
    if cls is None:
        return None
    return cls.from_payload(packet.payload)


# --------------------------------------------------------------------------
# Connect-info block (agent mode)
# --------------------------------------------------------------------------

CONNECTINFO_MAGIC = 0x31413141          # the bytes "A1A1"
CONNECTINFO_SIZE = 265
CONNECTINFO_TEXT_MAX = 256
CONNECTINFO_REPLY_SIZE = 12


def pack_connect_info(text) -> bytes:
    """The 265-byte block a client sends first in agent mode."""
    raw = _text_bytes(text)
    if len(raw) > CONNECTINFO_TEXT_MAX:
        raise ValueError("connect-info text longer than 256 bytes")
    return struct.pack("<II", CONNECTINFO_SIZE, CONNECTINFO_MAGIC) + raw.ljust(257, b"\0")


def parse_connect_info(block: bytes) -> str:
    """The text of a connect-info block; ProtocolError when malformed."""
    if len(block) != CONNECTINFO_SIZE:
        raise ProtocolError(f"connect-info block of {len(block)} bytes")
    size, magic = struct.unpack_from("<II", block, 0)
    if size != CONNECTINFO_SIZE or magic != CONNECTINFO_MAGIC:
        raise ProtocolError(f"connect-info size {size} magic 0x{magic:08X}")
    return _bytes_text(block[8:].split(b"\0", 1)[0])


def pack_connect_info_reply(result: int) -> bytes:
    """The 12-byte reply; a negative HRESULT refuses the link."""
    return struct.pack("<IIi", CONNECTINFO_REPLY_SIZE, CONNECTINFO_MAGIC,
                       _signed32(result))


def _signed32(value: int) -> int:
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value & 0x80000000 else value


# --------------------------------------------------------------------------
# Stream reassembly
# --------------------------------------------------------------------------

class Reassembler:
    """Cuts packets out of a byte stream.

    * Fewer than 40 queued bytes: wait, drop nothing.
    * The head is not 0xFE, or its 40 bytes do not sum to 0: drop that byte
      and everything up to the next 0xFE (``garbage`` counts the bytes).
    * A complete packet whose body checksum fails: drop its 0xFE only and
      look for the next 0xFE inside it (``bad_bodies`` counts them).
    * Every intact packet is delivered at once, in or out of order;
      ``last_seq`` is the Seq of the last one, which the link sends as Ack.

    ``max_length`` bounds the Length a header may announce; a larger one is
    treated as a bad header so that a hostile peer cannot make the stand-in
    buffer without end (the product instead waits until its chunk limit).
    """

    def __init__(self, max_length: int = 16 * 1024 * 1024) -> None:
        self._buf = bytearray()
        self.max_length = max_length
        self.last_seq = 0
        self.garbage = 0
        self.bad_bodies = 0
        self.resyncs = 0

    @property
    def pending(self) -> int:
        return len(self._buf)

    def feed(self, data: bytes) -> List[NetData]:
        self._buf += data
        out: List[NetData] = []
        while True:
            packet = self._next()
            if packet is None:
                return out
            out.append(packet)

    def _drop_to_next_magic(self) -> None:
        nxt = self._buf.find(MAGIC, 1)
        dropped = len(self._buf) if nxt < 0 else nxt
        del self._buf[:dropped]
        self.garbage += dropped
        self.resyncs += 1

    def _next(self) -> Optional[NetData]:
        while len(self._buf) >= HEADER_SIZE:
            head = self._buf[:HEADER_SIZE]
            length = struct.unpack_from("<I", head, 8)[0]
            if head[0] != MAGIC or header_sum_of(head) != 0 or length > self.max_length:
                self._drop_to_next_magic()
                continue
            size = length + HEADER_SIZE
            if len(self._buf) < size:
                return None
            raw = bytes(self._buf[:size])
            if not body_sum_ok(raw):
                self.bad_bodies += 1
                del self._buf[:1]
                self.garbage += 1
                continue
            del self._buf[:size]
            packet = NetData.parse(raw)
            self.last_seq = packet.seq
            return packet
        return None


class SeqCounter:
    """A link's send sequence: the first packet carries 1, 65535 is followed
    by 0."""

    def __init__(self) -> None:
        self._value = 0

    def next(self) -> int:
        self._value = (self._value + 1) & 0xFFFF
        return self._value


# --------------------------------------------------------------------------
# Direct set-up between two computers: KSIP signalling text, transport chunk
# headers and the two bridges' framing (for the members of the hostile-member
# tests, which play the far side of a direct set-up as far as they choose)
# --------------------------------------------------------------------------

KSIP_VERSION = "KSIP/1.0"
KSIP_METHODS = ("ACK", "BYE", "CANCEL", "INFO", "INVITE", "REFER")
KSIP_HEADERS = ("Accept", "Accept-Encoding", "Allow", "Call-ID", "Content-Encoding", "Content-Length",
                "Content-Type", "CSeq", "Date", "From", "Max-Forwards", "MIME-Version", "??", "Require",
                "Retry-After", "Timestamp", "To", "User-Agent", "Via", "Warning", "Authorization",
                "WWW-Authenticate")
KSIP_REASONS = {180: "Ringing", 200: "OK", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
                404: "Not Found", 405: "Not Allowed", 408: "Timeout", 413: "Too Large", 481: "No Such Call",
                486: "Busy", 487: "Request Terminated", 488: "Unacceptable", 493: "Undecipherable",
                500: "Internal Error", 501: "Not Implemented", 505: "Unsupported Version", 603: "Decline",
                606: "Unacceptable"}
BODY_DIRECT_CONNECT_REQUEST = "application/k-r131"
BODY_DIRECT_CONNECT_RESPONSE = "application/k-r132"
BODY_CONNECTING_ENDPOINTS = "application/k-r133"
BRIDGE_TCP = "r302"
BRIDGE_UDP = "r303"
# The keys that travel reversed: key and value each written back to front.
REVERSED_KEYS = ("r116:", "r117:", "r118:", "r119:", "r120:", "r121:", "r122:")


@dataclass
class KsipMessage:
    """One KSIP message as read or to be written: a request (method set) or
    a response (status set), the header fields the dialog needs, the body
    bytes (NUL-terminated text when there is one)."""

    method: str = ""
    status: int = 0
    request_uri: str = ""
    to: str = ""
    from_: str = ""
    branch: str = ""
    cseq: int = 0
    call_id: str = ""
    content_type: str = "null"
    body: bytes = b""

    @property
    def is_request(self) -> bool:
        return not self.status

    def head(self) -> str:
        """Start line and headers in the writer's order, with the empty line."""
        if self.is_request:
            if self.method not in KSIP_METHODS:
                raise ValueError(f"no KSIP method {self.method!r}")
            start = f"{self.method} KESTA:{self.to} {KSIP_VERSION}\r\n"
        else:
            if self.status not in KSIP_REASONS:
                raise ValueError(f"no reason text for status {self.status}")
            start = f"{KSIP_VERSION} {self.status} {KSIP_REASONS[self.status]}\r\n"
        headers = [("To", f"<k:{self.to}>"), ("From", f"<k:{self.from_}>"),
                   ("Via", f"{KSIP_VERSION};r201={self.branch}"), ("CSeq", f"{self.cseq} "),
                   ("Call-ID", self.call_id), ("Max-Forwards", "0"), ("Content-Type", self.content_type),
                   ("Content-Length", str(len(self.body)))]
        return start + "".join(f"{name}: {value}\r\n" for name, value in headers) + "\r\n"

    def relayed_text(self) -> bytes:
        """The bytes relayed through the server: the head, the body up to its
        first NUL, and one terminating NUL."""
        return self.head().encode() + self.body.split(b"\0", 1)[0] + b"\0"

    def response(self, status: int, content_type: str = "null", body: bytes = b"") -> "KsipMessage":
        """The answer to this request: parties swapped, CSeq + 1, Call-ID
        and Via branch copied."""
        return KsipMessage(status=status, to=self.from_, from_=self.to, branch=self.branch, cseq=self.cseq + 1,
                           call_id=self.call_id, content_type=content_type, body=body)


def _ksip_party(value: str) -> str:
    at = value.rfind("<")
    if at < 0 or not value.startswith("<k:", at) or ">" not in value[at:]:
        raise ProtocolError(f"bad KSIP party {value!r}")
    return value[at + 3:value.index(">", at)]


def parse_ksip(text: bytes) -> KsipMessage:
    """Reads one KSIP message; ProtocolError where the reader refuses it
    (no head end, an unknown method, header or version, a bad party)."""
    end = text.find(b"\r\n\r\n")
    if end < 0:
        raise ProtocolError("no end of the KSIP head")
    head = text[:end + 4].decode("latin-1").replace("\r\n ", " ").replace("\r\n\t", " ")
    while "  " in head or "\t" in head:
        head = head.replace("\t", " ").replace("  ", " ")
    lines = [line for line in head.split("\r\n") if line]
    if not lines:
        raise ProtocolError("empty KSIP head")
    message = KsipMessage(body=text[end + 4:])
    start = lines[0]
    if start.startswith(KSIP_VERSION):
        digits = start[len(KSIP_VERSION) + 1:].split(" ", 1)[0]
        if not digits.isdigit():
            raise ProtocolError(f"bad status line {start!r}")
        message.status = int(digits)
    else:
        parts = start.split(" ", 2)
        if len(parts) != 3 or parts[0] not in KSIP_METHODS or not parts[2].startswith("KSIP/"):
            raise ProtocolError(f"bad request line {start!r}")
        message.method, message.request_uri = parts[0], parts[1]
    for line in lines[1:]:
        name, sep, value = line.partition(": ")
        if not sep or name not in KSIP_HEADERS or not value:
            raise ProtocolError(f"bad KSIP header line {line!r}")
        first = value.split(",", 1)[0]
        if name == "Call-ID":
            message.call_id = first
        elif name == "Content-Type":
            message.content_type = first
        elif name == "CSeq":
            digits = first.split(" ", 1)[0]
            if not digits.isdigit():
                raise ProtocolError(f"bad CSeq {first!r}")
            message.cseq = int(digits)
        elif name == "To":
            message.to = _ksip_party(first)
        elif name == "From":
            message.from_ = _ksip_party(first)
        elif name == "Via":
            for token in first.split(";")[1:]:
                key, eq, val = token.partition("=")
                if eq and key == "r201":
                    message.branch = val
    return message


def ksip_body(lines) -> bytes:
    """A body of name-and-value lines from (key, value) pairs, the keys with
    their colon; the reversed keys are written back to front, key and value."""
    out = ""
    for key, value in lines:
        if key in REVERSED_KEYS:
            key, value = key[:-1][::-1] + ":", value[::-1]
        out += f"{key} {value}\r\n"
    return (out + "\r\n").encode() + b"\0"


def parse_ksip_body(body: bytes) -> dict:
    """The body's values by key, the first line of each key winning; a
    reversed key is read (and its value turned back) where the plain key is
    absent or empty. The text ends at its first NUL."""
    text = body.split(b"\0", 1)[0].decode("latin-1")
    fields: dict = {}
    for line in text.split("\r\n"):
        key, _, value = line.partition(" ")
        if key:
            fields.setdefault(key, value)
    for plain in REVERSED_KEYS:
        turned = plain[:-1][::-1] + ":"
        if not fields.get(plain) and fields.get(turned):
            fields[plain] = fields[turned][::-1]
    return fields


@dataclass
class Endpoint:
    """A bridge endpoint as the bodies carry it."""

    ipv6: bool
    external: bool
    address: str
    port: str


def response_endpoints(fields: dict) -> List[Endpoint]:
    """The listening endpoints of a direct-connect response body: IPv6, then
    internal, then external, at most 20; a port list shorter than its address
    list keeps its last port for the addresses left."""
    out: List[Endpoint] = []
    for ipv6, external, addresses, ports in ((True, True, "r123:", "r124:"), (False, False, "r121:", "r122:"),
                                             (False, True, "r118:", "r119:")):
        port_list = fields.get(ports, "").split()
        port = ""
        for i, address in enumerate(fields.get(addresses, "").split()):
            port = port_list[i] if i < len(port_list) else port
            if not port or len(out) >= 20:
                break
            out.append(Endpoint(ipv6, external, address, port))
    return out


def direct_connect_response_body(bridge: str, token, listening: bool = False, endpoints=(),
                                 udp_nat: str = "r401", tcp_nat: str = "r401", session: int = 0) -> bytes:
    """An "application/k-r132" body: the chosen bridge, whether listening
    endpoints follow, the NAT types, the setup token, the endpoints (only
    when listening), the session id and the capabilities."""
    lines = [("r114:", bridge), ("r115:", "true" if listening else "false"), ("r108:", udp_nat),
             ("r109:", tcp_nat), ("r125:", guid_text(as_guid(token)))]
    if listening:
        external = [e for e in endpoints if e.external and not e.ipv6]
        internal = [e for e in endpoints if not e.external and not e.ipv6]
        if external:
            lines += [("r118:", " ".join(e.address for e in external)), ("r119:", " ".join(e.port for e in external))]
        if internal:
            lines += [("r121:", " ".join(e.address for e in internal)), ("r122:", internal[0].port)]
    return ksip_body(lines + [("r101:", str(session)), ("r127:", "1")])


# Transport chunk header (48 bytes, twelve little-endian words).
TLP_HEADER_SIZE = 48
TLP_ACK = 0x2
TLP_NONCE = 0x100


def tlp_header(*, session: int = 0, blob_id: int = 0, offset: int = 0, size: int = 0, length: int = 0,
               flags: int = 0, word_a: int = 0, word_b: int = 0, word_c: int = 0) -> bytes:
    return struct.pack("<IIQQIIIIQ", session, blob_id, offset, size, length, flags, word_a, word_b, word_c)


def nonce_chunk(token, blob_id: int) -> bytes:
    """The first chunk on a newly connected bridge: flags TLP_NONCE, the
    setup token GUID in its in-memory layout in words 32-47."""
    return tlp_header(blob_id=blob_id, flags=TLP_NONCE)[:32] + as_guid(token).bytes_le


# TCP bridge: frames of a little-endian DWORD length and that many bytes; the
# connector's first frame is the hello.
def tcp_bridge_frame(payload: bytes) -> bytes:
    return struct.pack("<I", len(payload)) + payload


TCP_BRIDGE_HELLO = tcp_bridge_frame(b"foo\0")

# Reliable-UDP bridge: one segment per datagram, a 20-byte header and at most
# 1400 payload bytes.
RUDP_HEADER_SIZE = 20
RUDP_ACK = 0x80
RUDP_RST = 0x40
RUDP_SYN = 0x20


@dataclass
class RudpSegment:
    seq: int = 0
    ack: int = 0
    flags: int = 0
    time: int = 0
    echo: int = 0
    payload: bytes = b""
    version: int = 1

    def to_bytes(self) -> bytes:
        return struct.pack("<IIHHII", self.seq & 0xFFFFFFFF, self.ack & 0xFFFFFFFF, self.flags, self.version,
                           self.time & 0xFFFFFFFF, self.echo & 0xFFFFFFFF) + self.payload

    @classmethod
    def parse(cls, data: bytes) -> Optional["RudpSegment"]:
        """None for what the bridge drops: under 20 bytes, or not version 1."""
        if len(data) < RUDP_HEADER_SIZE:
            return None
        seq, ack, flags, version, time_, echo = struct.unpack_from("<IIHHII", data)
        if version != 1:
            return None
        return cls(seq, ack, flags, time_, echo, bytes(data[RUDP_HEADER_SIZE:]), version)
