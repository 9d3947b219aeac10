// COutgoingMessageQueue: the blobs a transport has to send, one list per
// bridge in sending order, control packets at the front. The packet scheduler
// takes chunks from it bridge by bridge (HasDataForBridge, GetNextChunk).
// Data blobs stay listed after their last chunk went out, until their ACK
// frees them, so a resend only rewinds them.
//
// After the transport moved blobs to another bridge, a short remainder of a
// blob queued behind an older blob that went out on the old bridge is held
// back until that older blob is acknowledged (at most 120 s), so that the
// peer does not complete the younger blob first.
//
// Each list keeps a cursor at its first blob with something left to hand
// out, so finding the next chunk does not walk the fully sent blobs that wait
// for their ACK; anything that can put a blob before the cursor back into
// play (rewind, front insertion, moves) resets it. An index by blob id finds
// any queued blob at once (ACKs come back in any order: control packets go
// out newest first).
//
// Owned by the transport. Main thread only.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <unordered_map>

#include "MessageBlob.h"

class CP2PIntfOutgoingMessageQueue {
public:
    virtual BOOL HasDataForBridge(DWORD bridgeId, BOOL* retryLater) = 0;
    virtual HRESULT GetNextChunk(DWORD bridgeId, DWORD reserved, size_t maxPayload, DWORD* appId, DWORD* blobId,
                                 BOOL* retryLater, CMessageChunk* chunk, CMessageBlob** giveUp) = 0;

protected:
    ~CP2PIntfOutgoingMessageQueue() = default;
};

// Remainders of at most this many bytes wait behind an older blob after a move.
constexpr uint64_t P2P_HOLD_BACK_MAX_REMAINDER = 4999;
// How long they wait at most, in ms (more than this gives the older blob up).
constexpr DWORD P2P_HOLD_BACK_LIMIT = 119999;

class COutgoingMessageQueue : public CP2PIntfOutgoingMessageQueue {
public:
    using BlobList = std::list<std::unique_ptr<CMessageBlob>>;

    COutgoingMessageQueue() = default;
    virtual ~COutgoingMessageQueue() = default;

    // Takes the blob (also on failure, when it is deleted). E_INVALIDARG for
    // null; 1 for a session other than 0, which is not queued (and deleted).
    HRESULT QueueBlob(std::unique_ptr<CMessageBlob> blob, DWORD bridgeId, BOOL prepend);
    // Removes the first blob with that id from whichever list holds it.
    std::unique_ptr<CMessageBlob> RemoveAndReturnBlob(DWORD sessionId, DWORD blobId);
    // The blob, searched in the hinted bridge's list first; null when absent.
    CMessageBlob* FindBlob(DWORD sessionId, DWORD blobId);
    // Sets the blob's read position. P2P_E_BLOB_NOT_FOUND when absent, else
    // the result of CMessageBlob::SetReadPos.
    HRESULT RewindBlob(DWORD sessionId, DWORD blobId, uint64_t offset);
    // Removes and deletes the first blob with that id from any list;
    // E_INVALIDARG when absent.
    HRESULT FreeBlob(DWORD bridgeId, DWORD sessionId, DWORD blobId);
    HRESULT MoveBlobsBetweenBridges(DWORD fromBridge, DWORD toBridge);
    // Deletes the control packets queued for the bridge; its data blobs stay.
    void FreeControlPackets(DWORD bridgeId);
    // Every blob of every list, bridges in id order; the lists are left empty.
    BlobList TakeAll();
    // True when the bridge's list holds any blob (sent or not).
    bool HasBlobsOnBridge(DWORD bridgeId) const;
    size_t GetCount() const;
    // The move that a hold-back waits on has been given up: forget it.
    void ForgetMove() { m_moveBlobId = 0; }

    BOOL HasDataForBridge(DWORD bridgeId, BOOL* retryLater) override;
    HRESULT GetNextChunk(DWORD bridgeId, DWORD reserved, size_t maxPayload, DWORD* appId, DWORD* blobId,
                         BOOL* retryLater, CMessageChunk* chunk, CMessageBlob** giveUp) override;

private:
    struct CBridgeList {
        BlobList blobs;
        BlobList::iterator cursor; // no blob before it has anything left to hand out
        bool cursorValid = false;
    };

    // The first blob of a bridge's list with something to hand out, or null.
    CMessageBlob* FindCandidate(CBridgeList& list);
    // The head data blob: the first blob with a non-zero size up to and
    // including the candidate (the first blob of the list when none).
    static CMessageBlob* FindHead(CBridgeList& list, CMessageBlob* candidate);
    BOOL IsBlobNotReadyToBeSent(CBridgeList& list, CMessageBlob* candidate, CMessageBlob** head, BOOL* giveUp);
    bool Locate(DWORD blobId, CBridgeList** list, BlobList::iterator* it);
    void Erase(CBridgeList& list, BlobList::iterator it);

    struct CLocation {
        DWORD bridgeId;
        BlobList::iterator it;
    };

    std::map<DWORD, CBridgeList> m_lists; // by bridge id
    std::unordered_map<DWORD, CLocation> m_index; // every queued blob, by blob id
    DWORD m_hintBridge = 0;
    DWORD m_moveBlobId = 0;     // most recently queued blob id at the last move; 0: none
    DWORD m_lastQueuedId = 0;
    DWORD m_moveTime = 0;
};
