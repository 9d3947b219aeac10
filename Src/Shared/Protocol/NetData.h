// CNetData: the one packet of every link (server link, direct peer sockets,
// local UI-RPC channel). A fixed 40-byte header, then Length payload bytes:
//
//   off size field      content
//    0   1   Magic      0xFE; receivers resynchronise on it
//    1   1   HeaderSum  makes the 40 header bytes add up to 0 modulo 256
//    2   2   Seq        sending link's sequence number (0 until stamped)
//    4   2   Ack        last Seq the sender's own receive queue delivered
//    6   2   reserved   0
//    8   4   Length     payload bytes
//   12   1   Pt         EProtocolType
//   13   1   Mt         EMessageType
//   14   2   Cookie     request/answer match value, 0 = nothing to answer
//   16   1   BodySum    see CheckBodySum
//   17  23   reserved   0 when built here; carried unchanged when received
//
// Multi-byte fields are little-endian; the header is packed and parsed field
// by field, never dumped from memory.
//
// The header fields are the authority; the copy at the front of the buffer is
// refreshed from them by GetBuffer, so a restamped Seq, Ack or Cookie is always
// what goes on the wire. A packet has no lock: one thread owns it at a time. A
// packet handed to a callback belongs to the caller for the call only.
#pragma once

#include <cstddef>

#include "ProtTypes.h"
#include "Types.h"

class CProtObject;

// Byte sum modulo 256, the arithmetic of both packet checksums (AVX2 where
// the processor has it).
BYTE NetByteSum(const BYTE* data, size_t size);
// The same with the baseline (SSE2) kernel, which processors without AVX2 use.
BYTE NetByteSumBaseline(const BYTE* data, size_t size);

class CNetData {
public:
    // ---- header fields, in wire order ----------------------------------------
    BYTE Magic;
    BYTE HeaderSum;
    WORD Seq;
    WORD Ack;
    BYTE Reserved6;
    BYTE Reserved7;
    DWORD Length;
    BYTE Pt;
    BYTE Mt;
    WORD Cookie;
    BYTE BodySum;
    BYTE Reserved17[23];

    // All 40 header bytes 0, no buffer.
    CNetData();
    ~CNetData();
    // Deep copies: the header and a new buffer of the other's Length + 40
    // bytes. Without a buffer on the other side, or when the allocation fails,
    // the copy has the header and no buffer.
    CNetData(const CNetData& other);
    CNetData& operator=(const CNetData& other);
    CNetData(CNetData&& other) noexcept;
    CNetData& operator=(CNetData&& other) noexcept;

    // Serialises the object as this packet's payload: Magic, Pt, Mt, Length,
    // Seq/Ack/Cookie 0, both checksums. E_INVALIDARG for a null object (the
    // packet unchanged); E_UNEXPECTED when serialising throws and
    // E_OUTOFMEMORY without memory (no buffer then, header unchanged).
    HRESULT Pack(BYTE pt, BYTE mt, CProtObject* object);
    // Loads the object from the payload. False without a buffer or when the
    // load throws; Pt and Mt are the caller's to check.
    bool Unpack(CProtObject* object);
    // A packet whose payload is the given raw bytes, header as by Pack.
    // E_INVALIDARG for null data, a length of 0 or one above NETDATA_MAX_LENGTH.
    HRESULT Init(BYTE pt, BYTE mt, const void* data, DWORD length);
    // This packet becomes a copy of one complete packet held in wire bytes (a
    // packet nested in a routed notification): E_INVALIDARG when the bytes do
    // not hold a whole packet with a sound header, E_FAIL when its body
    // checksum fails, E_OUTOFMEMORY. Bytes behind the packet are ignored.
    HRESULT SetWire(const BYTE* wire, DWORD size);
    // The same test without a copy: S_OK when the bytes begin with one whole
    // sound packet (*length gets its Length), else E_INVALIDARG or E_FAIL as
    // for SetWire. Its payload may then be read in place.
    static HRESULT CheckWire(const BYTE* wire, DWORD size, DWORD* length);

    // The Length + 40 wire bytes with the header refreshed from the fields, or
    // null without a buffer. Senders take the bytes they write from here.
    BYTE* GetBuffer();
    // Gives the buffer to the caller (who frees it with free()) and forgets it.
    BYTE* DetachBuffer();
    // Takes ownership of a C-heap buffer of Length + 40 bytes for the current
    // header (set it first with SetHeader); E_FAIL for null (old buffer kept).
    HRESULT AttachBuffer(BYTE* buffer);
    // Copies a 40-byte wire header into the fields; E_FAIL unless size is 40.
    HRESULT SetHeader(const void* header, int size);
    // Writes the fields as the 40 wire bytes.
    void GetHeader(BYTE header[NETDATA_HEADER_SIZE]) const;

    WORD GetSeq() const { return Seq; }
    // Set the field and recompute HeaderSum.
    void SetSeq(WORD seq);
    void SetAck(WORD ack);

    // Packets built in place (frames batched into one send buffer): writes at
    // wire the 40-byte header Pack would give a packet whose length payload
    // bytes already stand at wire + 40 (Seq, Ack and Cookie 0, both sums).
    static void WriteHeaderInPlace(BYTE* wire, BYTE pt, BYTE mt, DWORD length);
    // Stamps Seq and Ack into a sealed header in wire bytes, as SetSeq and
    // SetAck do to the fields, and seals it again.
    static void StampInPlace(BYTE* wire, WORD seq, WORD ack);
    // The Length field of a 40-byte header in wire bytes.
    static DWORD WireLength(const BYTE* header)
    {
        return static_cast<DWORD>(header[8]) | static_cast<DWORD>(header[9]) << 8 |
               static_cast<DWORD>(header[10]) << 16 | static_cast<DWORD>(header[11]) << 24;
    }

    // Byte sum of the 40 header fields; 0 means the header is intact.
    BYTE CalcHeaderSum() const;
    // BodySum plus the byte sum of the body range of the packet's wire bytes;
    // 0 means the body is intact. The range is packet offsets 40 up to (not
    // including) Length: the last 40 payload bytes are never covered and a
    // Length of 40 or less covers nothing. The server computes the same range,
    // so it must stay as it is.
    BYTE CheckBodySum(const BYTE* packet) const;
    // The BodySum a sender stores for a packet with this Length.
    static BYTE ComputeBodySum(const BYTE* packet, DWORD length);

private:
    void FreeBuffer();
    void SealHeader(); // HeaderSum from the other 39 bytes

    BYTE* m_buffer = nullptr; // C heap: header copy + payload
};
