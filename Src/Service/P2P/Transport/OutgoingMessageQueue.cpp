#include "OutgoingMessageQueue.h"

#include "P2PClock.h"
#include "P2PTrace.h"

HRESULT COutgoingMessageQueue::QueueBlob(std::unique_ptr<CMessageBlob> blob, DWORD bridgeId, BOOL prepend)
{
    if (!blob) return E_INVALIDARG;
    if (blob->GetSessionId() != 0) return S_FALSE;
    m_lastQueuedId = blob->GetBlobId();
    CBridgeList& list = m_lists[bridgeId];
    if (prepend) {
        list.blobs.push_front(std::move(blob));
        list.cursor = list.blobs.begin();
        list.cursorValid = true;
    } else {
        list.blobs.push_back(std::move(blob));
        if (list.cursorValid && list.cursor == list.blobs.end()) list.cursor = std::prev(list.blobs.end());
    }
    return S_OK;
}

bool COutgoingMessageQueue::Locate(DWORD blobId, CBridgeList** list, BlobList::iterator* it)
{
    auto search = [&](CBridgeList& l) {
        for (auto i = l.blobs.begin(); i != l.blobs.end(); ++i)
            if ((*i)->GetBlobId() == blobId) {
                *list = &l;
                *it = i;
                return true;
            }
        return false;
    };
    auto hinted = m_lists.find(m_hintBridge);
    if (hinted != m_lists.end() && search(hinted->second)) return true;
    for (auto& [id, l] : m_lists)
        if (search(l)) {
            m_hintBridge = id;
            return true;
        }
    return false;
}

void COutgoingMessageQueue::Erase(CBridgeList& list, BlobList::iterator it)
{
    if (list.cursorValid && list.cursor == it) list.cursor = std::next(it);
    list.blobs.erase(it);
}

std::unique_ptr<CMessageBlob> COutgoingMessageQueue::RemoveAndReturnBlob(DWORD, DWORD blobId)
{
    for (auto& [id, list] : m_lists)
        for (auto it = list.blobs.begin(); it != list.blobs.end(); ++it)
            if ((*it)->GetBlobId() == blobId) {
                std::unique_ptr<CMessageBlob> blob = std::move(*it);
                Erase(list, it);
                return blob;
            }
    return nullptr;
}

CMessageBlob* COutgoingMessageQueue::FindBlob(DWORD, DWORD blobId)
{
    CBridgeList* list;
    BlobList::iterator it;
    return Locate(blobId, &list, &it) ? it->get() : nullptr;
}

HRESULT COutgoingMessageQueue::RewindBlob(DWORD, DWORD blobId, uint64_t offset)
{
    CBridgeList* list;
    BlobList::iterator it;
    if (!Locate(blobId, &list, &it)) return P2P_E_BLOB_NOT_FOUND;
    HRESULT hr = (*it)->SetReadPos(offset);
    if (SUCCEEDED(hr)) list->cursorValid = false; // the blob may lie before the cursor
    return hr;
}

HRESULT COutgoingMessageQueue::FreeBlob(DWORD, DWORD, DWORD blobId)
{
    CBridgeList* list;
    BlobList::iterator it;
    if (!Locate(blobId, &list, &it)) return E_INVALIDARG;
    Erase(*list, it);
    return S_OK;
}

HRESULT COutgoingMessageQueue::MoveBlobsBetweenBridges(DWORD fromBridge, DWORD toBridge)
{
    m_moveBlobId = m_lastQueuedId;
    m_moveTime = P2PGetTickCount();
    if (fromBridge == toBridge) return S_OK;
    auto from = m_lists.find(fromBridge);
    if (from == m_lists.end()) return S_OK;
    CBridgeList& to = m_lists[toBridge];
    to.blobs.splice(to.blobs.end(), from->second.blobs);
    to.cursorValid = false;
    from->second.cursorValid = false;
    return S_OK;
}

COutgoingMessageQueue::BlobList COutgoingMessageQueue::TakeAll()
{
    BlobList all;
    for (auto& [id, list] : m_lists) {
        all.splice(all.end(), list.blobs);
        list.cursorValid = false;
    }
    return all;
}

bool COutgoingMessageQueue::HasBlobsOnBridge(DWORD bridgeId) const
{
    auto it = m_lists.find(bridgeId);
    return it != m_lists.end() && !it->second.blobs.empty();
}

bool COutgoingMessageQueue::HasUnsentOnBridge(DWORD bridgeId)
{
    auto it = m_lists.find(bridgeId);
    if (it == m_lists.end()) return false;
    CMessageBlob* head;
    return FindCandidate(it->second, &head) != nullptr;
}

size_t COutgoingMessageQueue::GetCount() const
{
    size_t n = 0;
    for (auto& [id, list] : m_lists) n += list.blobs.size();
    return n;
}

// The candidate is the first blob with something left to hand out; the head
// data blob the first blob with a non-zero size up to and including it (the
// first blob of the list when there is none).
CMessageBlob* COutgoingMessageQueue::FindCandidate(CBridgeList& list, CMessageBlob** head)
{
    *head = nullptr;
    if (list.blobs.empty()) {
        list.cursor = list.blobs.end();
        list.cursorValid = true;
        return nullptr;
    }
    if (!list.cursorValid) {
        list.cursor = list.blobs.begin();
        list.cursorValid = true;
    }
    while (list.cursor != list.blobs.end() && !(*list.cursor)->HasDataLeft()) ++list.cursor;
    CMessageBlob* candidate = list.cursor == list.blobs.end() ? nullptr : list.cursor->get();
    if (candidate) {
        // Blobs before the cursor are control packets out on the wire or
        // data blobs waiting for their ACK; the first data blob is near the front.
        for (auto it = list.blobs.begin();; ++it) {
            if ((*it)->GetTotalSize() != 0) {
                *head = it->get();
                break;
            }
            if (it == list.cursor) break;
        }
    }
    if (!*head) *head = list.blobs.front().get();
    return candidate;
}

BOOL COutgoingMessageQueue::IsBlobNotReadyToBeSent(CMessageBlob* candidate, CMessageBlob* head, BOOL* giveUp)
{
    *giveUp = FALSE;
    if (m_moveBlobId == 0) return FALSE;
    if (candidate->GetTotalSize() == 0 ||
        static_cast<int32_t>(head->GetBlobId() - m_moveBlobId) > 0 || candidate == head)
        return FALSE;
    if (P2PGetTickCount() - m_moveTime > P2P_HOLD_BACK_LIMIT) {
        *giveUp = TRUE;
        return FALSE;
    }
    return candidate->GetTotalSize() - candidate->GetReadPos() <= P2P_HOLD_BACK_MAX_REMAINDER;
}

BOOL COutgoingMessageQueue::HasDataForBridge(DWORD bridgeId, BOOL* retryLater)
{
    *retryLater = FALSE;
    auto it = m_lists.find(bridgeId);
    if (it == m_lists.end()) return FALSE;
    CMessageBlob* head;
    CMessageBlob* candidate = FindCandidate(it->second, &head);
    if (!candidate) return FALSE;
    BOOL giveUp;
    if (!IsBlobNotReadyToBeSent(candidate, head, &giveUp)) return TRUE;
    *retryLater = TRUE;
    return FALSE;
}

HRESULT COutgoingMessageQueue::GetNextChunk(DWORD bridgeId, DWORD, size_t maxPayload, DWORD* appId, DWORD* blobId,
                                            BOOL* retryLater, CMessageChunk* chunk, CMessageBlob** giveUp)
{
    *giveUp = nullptr;
    auto it = m_lists.find(bridgeId);
    if (it == m_lists.end()) return P2P_E_NO_DATA;
    CMessageBlob* head;
    CMessageBlob* candidate = FindCandidate(it->second, &head);
    if (!candidate) return P2P_E_NO_DATA;
    BOOL fGiveUp;
    if (IsBlobNotReadyToBeSent(candidate, head, &fGiveUp)) {
        *retryLater = TRUE;
        return S_FALSE;
    }
    *blobId = candidate->GetBlobId();
    *appId = candidate->GetAppId();
    if (fGiveUp && head != candidate) {
        *giveUp = head;
        // Given up once per move: otherwise the older blob would be rewound
        // to its start on every chunk that follows.
        P2PTrace("%hs@%p: hold-back given up, blob %u", "COutgoingMessageQueue::GetNextChunk", this,
                 head->GetBlobId());
        ForgetMove();
    }
    return candidate->GetChunk(chunk, maxPayload, candidate->GetReadPos(), TRUE);
}
