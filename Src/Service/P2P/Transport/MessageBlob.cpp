/*
 * Holds one message's bytes in a malloc'ed buffer. A blob to send is filled at once and read out
 * as chunks; a received blob grows chunk by chunk. m_template is the header every outgoing chunk
 * starts from, and GetChunk fills in each chunk's offset and length. A received chunk must start
 * at or before the write position: overlap is skipped and a gap is refused.
 */
#include "MessageBlob.h"

#include <algorithm>
#include <cstring>
#include <new>

CMessageBlob::CMessageBlob(const TLPHEADER& header)
    : m_template(header), m_sessionId(header.sessionId), m_cookie(header.sessionId), m_blobId(header.blobId)
{
}

HRESULT CMessageBlob::SetData(const BYTE* bytes, size_t size)
{
    m_template.flags = 0;
    // At least one byte is allocated, so an empty blob still gets a buffer.
    std::unique_ptr<BYTE, CFree> data(static_cast<BYTE*>(malloc(size ? size : 1)));
    if (!data) return E_OUTOFMEMORY;
    if (size) memcpy(data.get(), bytes, size);
    m_data = std::move(data);
    m_capacity = size;
    m_totalSize = m_currentSize = size;
    m_template.size = size;
    return S_OK;
}

void CMessageBlob::SetOptions(DWORD options)
{
    m_options = options;
    if (options & 1) m_template.flags |= TLP_DELIVER_PARTIAL;
}

void CMessageBlob::SetBlobId(DWORD id)
{
    m_blobId = id;
    m_template.blobId = id;
}

HRESULT CMessageBlob::GetChunk(CMessageChunk* chunk, size_t maxPayload, uint64_t offset, BOOL advance)
{
    if (maxPayload == 0 || !chunk) return E_INVALIDARG;
    if (offset > m_totalSize) return P2P_E_BAD_OFFSET;
    size_t n = static_cast<size_t>(std::min<uint64_t>(maxPayload, m_totalSize - offset));
    HRESULT hr = chunk->Reserve(n);
    if (FAILED(hr)) return hr;
    if (n) memcpy(chunk->Payload(), m_data.get() + offset, n);
    chunk->SetPayloadLength(n);
    if (advance) m_readPos += n;
    TLPHEADER h = m_template;
    h.payloadLength = static_cast<DWORD>(n);
    h.offset = offset;
    chunk->SetHeader(h);
    // Marks the blob as handed out; for an empty blob this is what makes HasDataLeft false.
    m_handedOut = true;
    return S_OK;
}

HRESULT CMessageBlob::SetReadPos(uint64_t offset)
{
    if (m_totalSize == 0) {
        if (offset != 0) return E_UNEXPECTED;
        // Clearing m_handedOut lets an empty blob's control packet be handed out again after a
        // rewind.
        m_handedOut = false;
        m_readPos = 0;
        return S_OK;
    }
    if (offset > m_totalSize) return P2P_E_BAD_OFFSET;
    m_readPos = offset;
    return S_OK;
}

// Grows the buffer to hold at least needed bytes: doubling, but never beyond
// the blob's size, so a header that claims a large blob costs nothing until
// its bytes arrive.
HRESULT CMessageBlob::Grow(uint64_t needed)
{
    if (needed <= m_capacity) return S_OK;
    // Example with a total of 1000: needs of 300, 500 and 900 give capacities of 300, then 600
    // (doubled), then 1000 (capped at the total).
    uint64_t cap = std::max<uint64_t>(needed, std::min<uint64_t>(m_totalSize, 2 * static_cast<uint64_t>(m_capacity)));
    BYTE* grown = static_cast<BYTE*>(realloc(m_data.get(), static_cast<size_t>(cap)));
    if (!grown) return E_OUTOFMEMORY; // the old buffer stays
    (void)m_data.release();
    m_data.reset(grown);
    m_capacity = static_cast<size_t>(cap);
    return S_OK;
}

HRESULT CMessageBlob::Append(const CMessageChunk& chunk)
{
    return Append(chunk.Header(), chunk.Payload(), chunk.PayloadLength());
}

HRESULT CMessageBlob::Append(const TLPHEADER& h, const BYTE* payload, size_t payloadLength)
{
    const BYTE* src = payload;
    uint64_t length = payloadLength;
    // Overlap is trimmed. With 100 bytes held, a chunk at offset 60 carrying 80 bytes skips 40 and
    // appends 40, leaving 140.
    if (h.offset != m_currentSize) {
        if (h.offset > m_currentSize) return CHUNK_OUT_OF_ORDER;
        if (h.offset + length <= m_currentSize) return S_OK; // already have all of it
        uint64_t skip = m_currentSize - h.offset;
        src += skip;
        length -= skip;
    }
    if (h.size >= 0x100000000ull || m_currentSize + length >= 0x100000000ull) return E_INVALIDARG;
    // The total size comes from the first appended chunk, since construction leaves it at 0.
    if (!m_data && m_totalSize == 0) m_totalSize = h.size;
    if (h.size != m_totalSize || h.offset + payloadLength > m_totalSize ||
        m_currentSize + length > m_totalSize)
        return E_INVALIDARG;
    HRESULT hr = Grow(m_currentSize + length);
    if (FAILED(hr)) return hr;
    if (length) memcpy(m_data.get() + m_currentSize, src, static_cast<size_t>(length));
    m_currentSize += length;
    return S_OK;
}
