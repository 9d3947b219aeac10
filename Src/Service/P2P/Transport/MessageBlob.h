// CMessageBlob: one message of the P2P transport, being sent or received.
//
// A blob to send holds all its bytes (SetData) and hands them out chunk by
// chunk (GetChunk) from its read position; the transport rewinds it
// (SetReadPos) for a resend. A received blob is built from the header of the
// first chunk that names it and grows as chunks are appended in order
// (Append); its buffer grows with the bytes that arrived, never to the size a
// header merely claims.
//
// Owned by the incoming or outgoing queue that holds it. Main thread only.
#pragma once

#include <cstdlib>
#include <memory>

#include "MessageChunk.h"
#include "Result.h"
#include "TlpHeader.h"

class CP2PIntfMessageBlob {
public:
    // Copies the next chunk (at most maxPayload bytes from offset) into
    // chunk; with advance the read position moves past it.
    virtual HRESULT GetChunk(CMessageChunk* chunk, size_t maxPayload, uint64_t offset, BOOL advance) = 0;
    virtual DWORD GetBlobId() const = 0;
    virtual uint64_t GetCurrentSize() const = 0;
    virtual uint64_t GetTotalSize() const = 0;
    virtual const BYTE* GetData() const = 0;

protected:
    ~CP2PIntfMessageBlob() = default;
};

class CMessageBlob : public CP2PIntfMessageBlob {
public:
    // From a header: the template is a copy of it; session id, cookie and blob
    // id come from it; priority 1, app id 0, sizes and positions 0.
    explicit CMessageBlob(const TLPHEADER& header);
    virtual ~CMessageBlob() = default;
    CMessageBlob(const CMessageBlob&) = delete;
    CMessageBlob& operator=(const CMessageBlob&) = delete;

    // Clears the template's flags and takes a copy of the bytes to send.
    HRESULT SetData(const BYTE* bytes, size_t size);
    // Bit 0 (deliver partial) sets TLP_DELIVER_PARTIAL in the template.
    void SetOptions(DWORD options);
    HRESULT SetReadPos(uint64_t offset);
    // Appends one received chunk at the write position (see MessageBlob.cpp).
    HRESULT Append(const CMessageChunk& chunk);
    // The same from a chunk's header and payload bytes where they lie.
    HRESULT Append(const TLPHEADER& h, const BYTE* payload, size_t length);

    HRESULT GetChunk(CMessageChunk* chunk, size_t maxPayload, uint64_t offset, BOOL advance) override;
    DWORD GetBlobId() const override { return m_blobId; }
    uint64_t GetCurrentSize() const override { return m_currentSize; }
    uint64_t GetTotalSize() const override { return m_totalSize; }
    const BYTE* GetData() const override { return m_data.get(); }

    // Sets the blob id in the blob and its template.
    void SetBlobId(DWORD id);
    uint64_t GetReadPos() const { return m_readPos; }
    DWORD GetOptions() const { return m_options; }
    TLPHEADER& Template() { return m_template; }
    const TLPHEADER& Template() const { return m_template; }
    DWORD GetSessionId() const { return m_sessionId; }
    DWORD GetCookie() const { return m_cookie; }
    void SetCookie(DWORD c) { m_cookie = c; }
    DWORD GetPriority() const { return m_priority; }
    void SetPriority(DWORD p) { m_priority = p; }
    DWORD GetAppId() const { return m_appId; }
    void SetAppId(DWORD a) { m_appId = a; }
    bool IsHandedOut() const { return m_handedOut; }
    // Something left to hand out: an unsent control packet, or data beyond
    // the read position.
    bool HasDataLeft() const { return m_totalSize == 0 ? !m_handedOut : m_readPos < m_totalSize; }
    bool IsComplete() const { return m_currentSize == m_totalSize; }
    // Bytes of buffer held (received blobs grow it with what arrived).
    size_t GetCapacity() const { return m_capacity; }

private:
    HRESULT Grow(uint64_t needed);

    struct CFree {
        void operator()(BYTE* p) const { free(p); }
    };
    // malloc'ed, so that a received blob grows by realloc (in place, or by
    // remapping its pages, where the allocator can) instead of copying.
    std::unique_ptr<BYTE, CFree> m_data; // absent until data is set or the first chunk arrives
    size_t m_capacity = 0;
    uint64_t m_totalSize = 0;
    uint64_t m_currentSize = 0; // received: write position; to send: the total size
    uint64_t m_readPos = 0;
    DWORD m_options = 0;
    TLPHEADER m_template;
    DWORD m_sessionId = 0;
    DWORD m_cookie = 0;
    DWORD m_priority = 1;
    DWORD m_blobId = 0;
    DWORD m_appId = 0;
    bool m_handedOut = false;
};
