/*
 * Parses received wire bytes into a chunk's header and payload and stamps word A. Each change
 * keeps the decoded header and its packed bytes in step.
 */
#include "MessageChunk.h"

#include <cstring>
#include <new>

#include "P2PTrace.h"

void CMessageChunk::SetWordA(DWORD value)
{
    m_header.wordA = value;
    // Word A is also stored at byte 32 of the packed header, so the bytes sent match m_header.
    StoreLe32(HeaderBytes() + 32, value);
}

std::unique_ptr<CMessageChunk> CMessageChunk::ParseFlattenedBuffer(const BYTE* bytes, size_t length)
{
    std::unique_ptr<CMessageChunk> chunk(new (std::nothrow) CMessageChunk());
    // Data() is null when the constructor could not allocate its array.
    if (!chunk || !chunk->Data() || FAILED(chunk->Parse(bytes, length))) return nullptr;
    return chunk;
}

HRESULT CMessageChunk::ParseHeader(const BYTE* bytes, size_t length, TLPHEADER* out)
{
    if (!bytes || length < TLP_HEADER_SIZE) return E_INVALIDARG;
    TLPHEADER h;
    UnpackTlpHeader(bytes, &h);
    size_t payload = length - TLP_HEADER_SIZE;
    if (h.payloadLength != payload) {
        // Accepted only as a one-chunk blob whose lengths differ by at most 8
        // bytes; both header lengths are then corrected to what arrived.
        uint64_t claimed = h.payloadLength;
        uint64_t diff = claimed > payload ? claimed - payload : payload - claimed;
        // Example: a header claiming 100 payload bytes and a size of 100, with 96 bytes present,
        // passes and is corrected to 96. The same header with a size of 200 is refused.
        if (h.size >= 0x100000000ull || h.size != claimed || diff > 8) {
            P2PTrace("%hs: header length %u, %zu bytes present", "CMessageChunk::ParseHeader", h.payloadLength,
                     payload);
            return E_INVALIDARG;
        }
        h.payloadLength = static_cast<DWORD>(payload);
        h.size = payload;
    }
    *out = h;
    return S_OK;
}

HRESULT CMessageChunk::Parse(const BYTE* bytes, size_t length)
{
    // Both are cleared first, so a failing parse leaves no payload and a zero decoded header.
    SetPayloadLength(0);
    m_header = TLPHEADER{};
    TLPHEADER h;
    HRESULT hr = ParseHeader(bytes, length, &h);
    if (FAILED(hr)) return hr;
    size_t payload = length - TLP_HEADER_SIZE;
    hr = Reserve(payload);
    if (FAILED(hr)) return hr;
    memcpy(Payload(), bytes + TLP_HEADER_SIZE, payload);
    SetPayloadLength(payload);
    SetHeader(h);
    return S_OK;
}
