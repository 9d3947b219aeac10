// CMessageChunk: one chunk of the P2P transport as it travels on a bridge, a
// 48-byte TLPHEADER followed by its payload, in one owned byte array. The
// decoded header is kept beside the bytes, and every header change writes
// both, so the bytes can be handed to a bridge as they stand.
//
// Owned by whoever made it: the transport (parsed receipts), the packet
// scheduler (the chunk of each pass, reused). Main thread only.
#pragma once

#include <memory>

#include "Result.h"
#include "TlpHeader.h"

class CMessageChunk {
public:
    // 48 bytes of capacity, the header zeroed, no payload.
    CMessageChunk();
    virtual ~CMessageChunk() = default;
    CMessageChunk(const CMessageChunk&) = delete;
    CMessageChunk& operator=(const CMessageChunk&) = delete;

    // A new chunk holding a copy of a received buffer, or null: fewer than 48
    // bytes, a header whose payload-length word disagrees with the bytes
    // (beyond the one-chunk slack below), or no memory.
    static std::unique_ptr<CMessageChunk> ParseFlattenedBuffer(const BYTE* bytes, size_t length);
    // Reads and checks the header of a received buffer without copying it:
    // the length rules of ParseFlattenedBuffer, the one-chunk slack corrected
    // in *h. The payload is the bytes after the first 48.
    static HRESULT ParseHeader(const BYTE* bytes, size_t length, TLPHEADER* h);
    // The same into this chunk, reusing its array; on failure the chunk is
    // left with a zero header and no payload. S_OK or E_INVALIDARG/E_OUTOFMEMORY.
    HRESULT Parse(const BYTE* bytes, size_t length);

    // Grows the array to hold 48 + payload bytes, keeping the header bytes.
    // Inline where nothing grows: the chunk of each scheduler pass is reused.
    HRESULT Reserve(size_t payload)
    {
        return TLP_HEADER_SIZE + payload <= m_capacity ? S_OK : Grow(TLP_HEADER_SIZE + payload);
    }

    const TLPHEADER& Header() const { return m_header; }
    void SetHeader(const TLPHEADER& h)
    {
        m_header = h;
        PackTlpHeader(h, m_bytes.get());
    }
    // Stamps word A (the send time) in both header forms.
    void SetWordA(DWORD value);
    // Sets the payload length (within the capacity), without touching the header.
    void SetPayloadLength(size_t n) { m_payloadLength = n; }

    const BYTE* Data() const { return m_bytes.get(); }
    BYTE* Payload() { return m_bytes.get() + TLP_HEADER_SIZE; }
    const BYTE* Payload() const { return m_bytes.get() + TLP_HEADER_SIZE; }
    size_t PayloadLength() const { return m_payloadLength; }
    size_t Length() const { return TLP_HEADER_SIZE + m_payloadLength; }
    size_t Capacity() const { return m_capacity; }

private:
    HRESULT Grow(size_t need);

    std::unique_ptr<BYTE[]> m_bytes; // header, then payload
    size_t m_capacity = 0;           // bytes of m_bytes
    size_t m_payloadLength = 0;
    TLPHEADER m_header{};
};
