/*
 * Keeps each bridge's blobs in a std::list, whose iterators stay valid across insertions, erasures
 * and splices, so m_index can hold one iterator per blob id and each list can keep a cursor.
 * QueueBlob fills a list and the index, Locate resolves an id through the index for the find,
 * rewind, free and remove calls, and Erase keeps index and cursor in step before unlinking. The
 * scheduler goes through FindCandidate, then IsBlobNotReadyToBeSent with FindHead, then
 * GetNextChunk. MoveBlobsBetweenBridges records the move that the hold-back compares against,
 * until ForgetMove clears it.
 */
#include "OutgoingMessageQueue.h"

#include "P2PClock.h"
#include "P2PTrace.h"

HRESULT COutgoingMessageQueue::QueueBlob(std::unique_ptr<CMessageBlob> blob, DWORD bridgeId, BOOL prepend)
{
    if (!blob) return E_INVALIDARG;
    if (blob->GetSessionId() != 0) return S_FALSE;
    DWORD id = blob->GetBlobId();
    // Remembered even for blobs that never get sent, because a later move takes this id as the
    // line between older and younger blobs.
    m_lastQueuedId = id;
    CBridgeList& list = m_lists[bridgeId];
    BlobList::iterator at;
    if (prepend) {
        list.blobs.push_front(std::move(blob));
        // The new front blob may have data left, so the cursor moves onto it and any blob it
        // skipped gets looked at again.
        at = list.cursor = list.blobs.begin();
        list.cursorValid = true;
    } else {
        list.blobs.push_back(std::move(blob));
        at = std::prev(list.blobs.end());
        // A valid cursor at end means every earlier blob is fully handed out, so the new last blob
        // is the next candidate.
        if (list.cursorValid && list.cursor == list.blobs.end()) list.cursor = at;
    }
    // try_emplace keeps an existing entry, so for a duplicate id the index still points at the
    // blob queued first.
    m_index.try_emplace(id, CLocation{bridgeId, at});
    return S_OK;
}

bool COutgoingMessageQueue::Locate(DWORD blobId, CBridgeList** list, BlobList::iterator* it)
{
    auto found = m_index.find(blobId);
    if (found == m_index.end()) return false;
    m_hintBridge = found->second.bridgeId;
    *list = &m_lists[found->second.bridgeId];
    *it = found->second.it;
    return true;
}

void COutgoingMessageQueue::Erase(CBridgeList& list, BlobList::iterator it)
{
    auto found = m_index.find((*it)->GetBlobId());
    // The entry goes only if it points at this very blob; a duplicate id's entry for another blob
    // is kept.
    if (found != m_index.end() && found->second.it == it) m_index.erase(found);
    // Erasing under the cursor would leave it dangling, so it steps to the following blob first.
    if (list.cursorValid && list.cursor == it) list.cursor = std::next(it);
    list.blobs.erase(it);
}

std::unique_ptr<CMessageBlob> COutgoingMessageQueue::RemoveAndReturnBlob(DWORD, DWORD blobId)
{
    CBridgeList* list;
    BlobList::iterator it;
    if (!Locate(blobId, &list, &it)) return nullptr;
    std::unique_ptr<CMessageBlob> blob = std::move(*it);
    m_index.erase(blobId);
    if (list->cursorValid && list->cursor == it) list->cursor = std::next(it);
    list->blobs.erase(it);
    return blob;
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
    // The time is read with P2PGetTickCount, whose 32-bit wrap the hold-back check survives by
    // comparing unsigned differences.
    m_moveBlobId = m_lastQueuedId;
    m_moveTime = P2PGetTickCount();
    if (fromBridge == toBridge) return S_OK;
    auto from = m_lists.find(fromBridge);
    if (from == m_lists.end()) return S_OK;
    CBridgeList& to = m_lists[toBridge];
    for (auto& blob : from->second.blobs) {
        auto found = m_index.find(blob->GetBlobId());
        // Only the bridge id changes: splice relinks the nodes, so the stored iterators still
        // point at the same blobs.
        if (found != m_index.end()) found->second.bridgeId = toBridge; // splice keeps the iterators
    }
    to.blobs.splice(to.blobs.end(), from->second.blobs);
    // The moved blobs land behind the target's cursor, and the source list is now empty, so both
    // cursors restart from the front on the next search.
    to.cursorValid = false;
    from->second.cursorValid = false;
    return S_OK;
}

void COutgoingMessageQueue::FreeControlPackets(DWORD bridgeId)
{
    auto found = m_lists.find(bridgeId);
    if (found == m_lists.end()) return;
    CBridgeList& list = found->second;
    for (auto it = list.blobs.begin(); it != list.blobs.end();) {
        // The next iterator is taken before Erase, which invalidates it.
        auto next = std::next(it);
        if ((*it)->GetTotalSize() == 0) Erase(list, it);
        it = next;
    }
}

COutgoingMessageQueue::BlobList COutgoingMessageQueue::TakeAll()
{
    BlobList all;
    // The index empties because every blob leaves the queue; the lists stay in m_lists, empty.
    m_index.clear();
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

size_t COutgoingMessageQueue::GetCount() const
{
    size_t n = 0;
    for (auto& [id, list] : m_lists) n += list.blobs.size();
    return n;
}

CMessageBlob* COutgoingMessageQueue::FindCandidate(CBridgeList& list)
{
    // A reset cursor restarts at the front, so a rewound or inserted blob before the old position
    // is found again.
    if (!list.cursorValid) {
        list.cursor = list.blobs.begin();
        list.cursorValid = true;
    }
    while (list.cursor != list.blobs.end() && !(*list.cursor)->HasDataLeft()) ++list.cursor;
    return list.cursor == list.blobs.end() ? nullptr : list.cursor->get();
}

CMessageBlob* COutgoingMessageQueue::FindHead(CBridgeList& list, CMessageBlob* candidate)
{
    for (auto& blob : list.blobs) {
        if (blob->GetTotalSize() != 0) return blob.get();
        if (blob.get() == candidate) break;
    }
    // Reached only when the candidate has a size of 0; from IsBlobNotReadyToBeSent the candidate
    // has a non-zero size, so the loop returns it at the latest.
    return list.blobs.front().get();
}

// The head data blob is looked for only while a move is remembered: without
// one every candidate is ready.
BOOL COutgoingMessageQueue::IsBlobNotReadyToBeSent(CBridgeList& list, CMessageBlob* candidate, CMessageBlob** head,
                                                   BOOL* giveUp)
{
    *giveUp = FALSE;
    *head = nullptr;
    if (m_moveBlobId == 0) return FALSE;
    // Control packets, of size 0, are never held back.
    if (candidate->GetTotalSize() == 0) return FALSE;
    *head = FindHead(list, candidate);
    // The signed difference survives id wrap: head 5 and move id 0xFFFFFFFE give 7, so the head
    // counts as queued after the move and the candidate goes out.
    if (static_cast<int32_t>((*head)->GetBlobId() - m_moveBlobId) > 0 || candidate == *head) return FALSE;
    // Unsigned tick difference, correct across the clock's wrap; past the limit the older head is
    // given up and the candidate is sent.
    if (P2PGetTickCount() - m_moveTime > P2P_HOLD_BACK_LIMIT) {
        *giveUp = TRUE;
        return FALSE;
    }
    // Only a short tail waits: 10000 bytes read to 6000 leave 4000, at most 4999, so it is held;
    // read to 4000, 6000 remain and it goes out.
    return candidate->GetTotalSize() - candidate->GetReadPos() <= P2P_HOLD_BACK_MAX_REMAINDER;
}

BOOL COutgoingMessageQueue::HasDataForBridge(DWORD bridgeId, BOOL* retryLater)
{
    *retryLater = FALSE;
    auto it = m_lists.find(bridgeId);
    if (it == m_lists.end()) return FALSE;
    CMessageBlob* candidate = FindCandidate(it->second);
    if (!candidate) return FALSE;
    CMessageBlob* head;
    BOOL giveUp;
    // A held candidate reports no data now but asks the scheduler to come back later.
    if (!IsBlobNotReadyToBeSent(it->second, candidate, &head, &giveUp)) return TRUE;
    *retryLater = TRUE;
    return FALSE;
}

HRESULT COutgoingMessageQueue::GetNextChunk(DWORD bridgeId, DWORD, size_t maxPayload, DWORD* appId, DWORD* blobId,
                                            BOOL* retryLater, CMessageChunk* chunk, CMessageBlob** giveUp)
{
    *giveUp = nullptr;
    auto it = m_lists.find(bridgeId);
    if (it == m_lists.end()) return P2P_E_NO_DATA;
    CMessageBlob* candidate = FindCandidate(it->second);
    if (!candidate) return P2P_E_NO_DATA;
    CMessageBlob* head;
    BOOL fGiveUp;
    if (IsBlobNotReadyToBeSent(it->second, candidate, &head, &fGiveUp)) {
        *retryLater = TRUE;
        return S_FALSE;
    }
    *blobId = candidate->GetBlobId();
    *appId = candidate->GetAppId();
    // The head goes back to the caller only when the give-up concerns an older blob, not the
    // candidate itself.
    if (fGiveUp && head && head != candidate) {
        *giveUp = head;
        // Given up once per move: otherwise the older blob would be rewound
        // to its start on every chunk that follows.
        P2PTrace("%hs@%p: hold-back given up, blob %u", "COutgoingMessageQueue::GetNextChunk", this,
                 head->GetBlobId());
        // Clearing the move id makes IsBlobNotReadyToBeSent return FALSE at once until the next
        // move.
        ForgetMove();
    }
    // The chunk starts at the candidate's current read position, so a rewind makes the next chunk
    // resend from the rewound offset.
    return candidate->GetChunk(chunk, maxPayload, candidate->GetReadPos(), TRUE);
}
