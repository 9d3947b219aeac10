/*
 * Keeps received blobs in a list in arrival order and routes each chunk to the blob with its id. A
 * new blob is made from its first chunk's header once a size limit and a partial-blob limit are
 * met. Lookups search newest first, FreeBlob removes the oldest match, and TakeAll empties the
 * list into the caller's hands.
 */
#include "IncomingMessageQueue.h"

#include <new>

#include "P2PTrace.h"

HRESULT CIncomingMessageQueue::AppendToQueue(const CMessageChunk& chunk)
{
    return AppendToQueue(chunk.Header(), chunk.Payload(), chunk.PayloadLength());
}

HRESULT CIncomingMessageQueue::AppendToQueue(const TLPHEADER& h, const BYTE* payload, size_t length)
{
    CMessageBlob* blob = GetBlobById(h.sessionId, h.blobId);
    if (!blob) {
        // Only a new blob's claimed size is checked here; chunks of a blob already held are
        // checked by CMessageBlob::Append.
        if (h.size > P2P_MAX_INCOMING_BLOB_SIZE) {
            P2PTrace("%hs: blob %u claims %llu bytes", "CIncomingMessageQueue::AppendToQueue", h.blobId,
                     static_cast<unsigned long long>(h.size));
            return E_INVALIDARG;
        }
        size_t partial = 0;
        // A blob counts as partial when it is unfinished or still empty, so the 33rd such blob is
        // refused.
        for (auto& b : m_blobs)
            if (!b->IsComplete() || b->GetCurrentSize() == 0) ++partial;
        if (partial >= P2P_MAX_PARTIAL_BLOBS) {
            P2PTrace("%hs: blob %u refused, %zu partial blobs", "CIncomingMessageQueue::AppendToQueue", h.blobId,
                     partial);
            return E_INVALIDARG;
        }
        std::unique_ptr<CMessageBlob> made(new (std::nothrow) CMessageBlob(h));
        if (!made) return E_OUTOFMEMORY;
        blob = made.get();
        m_blobs.push_back(std::move(made));
    }
    return blob->Append(h, payload, length);
}

CMessageBlob* CIncomingMessageQueue::GetBlobById(DWORD, DWORD blobId)
{
    for (auto it = m_blobs.rbegin(); it != m_blobs.rend(); ++it)
        if ((*it)->GetBlobId() == blobId) return it->get();
    return nullptr;
}

HRESULT CIncomingMessageQueue::FreeBlob(DWORD, DWORD blobId)
{
    for (auto it = m_blobs.begin(); it != m_blobs.end(); ++it)
        if ((*it)->GetBlobId() == blobId) {
            m_blobs.erase(it);
            break;
        }
    return S_OK;
}

uint64_t CIncomingMessageQueue::GetExpectedOffset(DWORD sessionId, DWORD blobId)
{
    CMessageBlob* blob = GetBlobById(sessionId, blobId);
    return blob ? blob->GetCurrentSize() : 0;
}

std::list<std::unique_ptr<CMessageBlob>> CIncomingMessageQueue::TakeAll()
{
    std::list<std::unique_ptr<CMessageBlob>> all;
    // Swapping moves every blob out without copying and leaves m_blobs empty.
    all.swap(m_blobs);
    return all;
}

std::vector<CMessageBlob*> CIncomingMessageQueue::GetIncompleteBlobs()
{
    std::vector<CMessageBlob*> out;
    for (auto& b : m_blobs)
        if (!b->IsComplete() || b->GetCurrentSize() == 0) out.push_back(b.get());
    return out;
}
