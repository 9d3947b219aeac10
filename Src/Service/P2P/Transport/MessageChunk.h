// CMessageChunk: one chunk of the P2P transport as it travels on a bridge, a
// 48-byte TLPHEADER followed by its payload, in one header-framed buffer. The
// decoded header is kept beside the bytes, and every header change writes
// both, so the bytes can be handed to a bridge as they stand.
//
// Owned by whoever made it: the transport (parsed receipts), the packet
// scheduler (the chunk of each pass, reused). Main thread only.
#pragma once

#include <memory>

#include "HeaderFramedBuffer.h"
#include "Result.h"
#include "TlpHeader.h"

class CMessageChunk : public HeaderFramedBuffer<TLPHEADER> {
public:
    // 48 bytes of capacity, the header zeroed, no payload.
    CMessageChunk() = default;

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

    const TLPHEADER& Header() const { return m_header; }
    void SetHeader(const TLPHEADER& h)
    {
        m_header = h;
        PackTlpHeader(h, HeaderBytes());
    }
    // Stamps word A (the send time) in both header forms.
    void SetWordA(DWORD value);

private:
    TLPHEADER m_header{};
};
