// HeaderFramedBuffer<THeader>: one owned byte array holding a fixed-size wire
// header followed by payload, as a bridge sends and receives it: the bytes
// can be handed over as they stand, the payload is written in place behind
// the header. THeader names its wire size in kWireSize; what the header
// bytes mean is the derived frame's business.
//
// Starts with room for the header alone, zeroed; Reserve grows the array and
// keeps the header bytes, and is free while the capacity suffices, so a frame
// reused from send to send allocates only when a larger payload comes.
//
// Owned by whoever made it. Not shared between threads.
#pragma once

#include <cstring>
#include <memory>
#include <new>

#include "Result.h"

template <class THeader>
class HeaderFramedBuffer {
public:
    static constexpr size_t kHeaderSize = THeader::kWireSize;

    HeaderFramedBuffer() : m_bytes(new (std::nothrow) BYTE[kHeaderSize]())
    {
        m_capacity = m_bytes ? kHeaderSize : 0;
    }
    virtual ~HeaderFramedBuffer() = default;
    HeaderFramedBuffer(const HeaderFramedBuffer&) = delete;
    HeaderFramedBuffer& operator=(const HeaderFramedBuffer&) = delete;

    // Room for the header and payload bytes; E_OUTOFMEMORY leaves it as it was.
    HRESULT Reserve(size_t payload)
    {
        return kHeaderSize + payload <= m_capacity ? S_OK : Grow(kHeaderSize + payload);
    }
    // Sets the payload length (within the capacity), without touching the header.
    void SetPayloadLength(size_t n) { m_payloadLength = n; }

    const BYTE* Data() const { return m_bytes.get(); }
    BYTE* HeaderBytes() { return m_bytes.get(); }
    BYTE* Payload() { return m_bytes.get() + kHeaderSize; }
    const BYTE* Payload() const { return m_bytes.get() + kHeaderSize; }
    size_t PayloadLength() const { return m_payloadLength; }
    size_t Length() const { return kHeaderSize + m_payloadLength; }
    size_t Capacity() const { return m_capacity; }

private:
    HRESULT Grow(size_t need)
    {
        std::unique_ptr<BYTE[]> grown(new (std::nothrow) BYTE[need]);
        if (!grown) return E_OUTOFMEMORY;
        if (m_bytes)
            memcpy(grown.get(), m_bytes.get(), kHeaderSize);
        else
            memset(grown.get(), 0, kHeaderSize);
        m_bytes = std::move(grown);
        m_capacity = need;
        return S_OK;
    }

    std::unique_ptr<BYTE[]> m_bytes; // header, then payload
    size_t m_capacity = 0;           // bytes of m_bytes
    size_t m_payloadLength = 0;
};
