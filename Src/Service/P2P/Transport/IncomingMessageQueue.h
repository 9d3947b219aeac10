// CIncomingMessageQueue: the blobs a transport is receiving, in arrival
// order. Chunks are appended to the blob they name (made from the first chunk
// that names it); the transport delivers and frees blobs as they complete,
// fail or are cancelled.
//
// A peer cannot make it hold more than it sent: a new blob whose header
// claims more than 1 MiB, or one beyond 32 partial blobs, is refused.
//
// Owned by the transport. Main thread only.
#pragma once

#include <list>
#include <memory>
#include <vector>

#include "MessageBlob.h"

class CP2PIntfIncomingMessageQueue {
public:
    virtual CMessageBlob* GetBlobById(DWORD sessionId, DWORD blobId) = 0;
    virtual HRESULT FreeBlob(DWORD sessionId, DWORD blobId) = 0;

protected:
    ~CP2PIntfIncomingMessageQueue() = default;
};

constexpr uint64_t P2P_MAX_INCOMING_BLOB_SIZE = 1024 * 1024;
constexpr size_t P2P_MAX_PARTIAL_BLOBS = 32;

class CIncomingMessageQueue : public CP2PIntfIncomingMessageQueue {
public:
    CIncomingMessageQueue() = default;
    virtual ~CIncomingMessageQueue() = default;

    // Appends the chunk to its blob, making the blob when none has its id.
    // The results of CMessageBlob::Append; E_INVALIDARG for a refused new
    // blob, E_OUTOFMEMORY when it cannot be made.
    HRESULT AppendToQueue(const CMessageChunk& chunk);
    // The same from a received chunk's header and payload where they lie.
    HRESULT AppendToQueue(const TLPHEADER& h, const BYTE* payload, size_t length);
    // Newest first.
    CMessageBlob* GetBlobById(DWORD sessionId, DWORD blobId) override;
    // Removes and deletes the first blob with that id; absent: nothing. S_OK.
    HRESULT FreeBlob(DWORD sessionId, DWORD blobId) override;
    // The offset a NAK asks for: the blob's current size, 0 when absent.
    uint64_t GetExpectedOffset(DWORD sessionId, DWORD blobId);
    // Hands every blob over and leaves the queue empty.
    std::list<std::unique_ptr<CMessageBlob>> TakeAll();
    // The blobs whose current size is below their total size (or which have
    // not had their first chunk yet).
    std::vector<CMessageBlob*> GetIncompleteBlobs();
    size_t GetCount() const { return m_blobs.size(); }

private:
    std::list<std::unique_ptr<CMessageBlob>> m_blobs; // arrival order
};
