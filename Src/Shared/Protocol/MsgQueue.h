// CMsgQueue: the receive side of every link (TCP and UDP framed links, the
// UI-RPC socket). The link's receive thread appends whatever bytes arrive: a
// piece of a TCP stream (Append: one byte stream, a packet may span pieces)
// or one UDP datagram (AppendDatagram: framed on its own, see there); complete
// packets whose checksums hold are then taken out one by one, in stream order.
//
// Wire rules kept:
//  - a packet starts at a 0xFE whose 40 header bytes add up to 0; after
//    garbage or a bad header the stream resynchronises on the next 0xFE;
//  - a packet whose body checksum fails is not delivered, and the stream is
//    searched again from the byte after its 0xFE (a real packet may start
//    inside it);
//  - fewer than 40 waiting bytes are never judged;
//  - every intact packet is delivered as soon as it is complete, out-of-order
//    ones too; no reordering, duplicates are delivered; GetLastSeq is the Seq
//    of the last delivered packet, which the same link stamps as its Ack.
//
// Safe forms: a header whose Length is above NETDATA_MAX_LENGTH, or whose
// buffer cannot be allocated, counts as a bad header, so a link never wedges
// on one huge header. Bytes are copied once, straight from the appended block
// into the packet buffer that is handed to the caller; the work per byte is
// constant however the stream is cut (1-byte blocks cost no more than one
// block per packet). Rescanning damaged packets is budgeted against the bytes
// received, so crafted damaged packets cannot multiply the work; past the
// budget a damaged packet is dropped whole.
//
// Threads: every operation takes the queue's recursive mutex for its whole
// run; it is never held together with a link's locks.
#pragma once

#include <mutex>

#include "NetData.h"
#include "Result.h"
#include "Types.h"

class CMsgQueue {
public:
    // The most complete packets that may wait untaken; every owner passes this.
    static constexpr DWORD MAX_CHUNKS = 0xFFFF;

    explicit CMsgQueue(DWORD maxChunks);
    ~CMsgQueue();
    CMsgQueue(const CMsgQueue&) = delete;
    CMsgQueue& operator=(const CMsgQueue&) = delete;

    // Takes in one received block. E_INVALIDARG for a null or empty block;
    // E_OUTOFMEMORY (queue unchanged) while maxChunks packets wait untaken.
    // Garbage and damaged packets are dropped here, never reported.
    HRESULT Append(const BYTE* data, DWORD size);
    // Takes in one received datagram as a whole unit, as the wire has it (a
    // sender puts whole packets in a datagram, one per datagram): its packets
    // come out as Append's would (searched again inside it after garbage or a
    // damaged packet), and what of it does not form whole packets (a header
    // declaring more bytes than the datagram still holds, fewer than 40
    // trailing bytes) is dropped with it. Nothing waits for the next
    // datagram, so a stray or forged datagram costs only itself. A queue is
    // given either blocks (Append) or datagrams, never both. Results as Append.
    HRESULT AppendDatagram(const BYTE* data, DWORD size);
    // Moves the next complete packet into `packet` (its header fields and its
    // buffer) and returns S_OK, or E_FAIL when none is ready (the normal end of
    // a receive loop) or `packet` is null.
    HRESULT GetNextPacket(CNetData* packet);
    // Seq of the last delivered packet, 0 before the first.
    WORD GetLastSeq();
    // For a link whose owner keeps no packet past its call: while nothing
    // waits here, each whole sound packet (CNetData::CheckWire) at the front
    // of a received block is handed to deliver in view, which borrows the
    // block's bytes for that call only (never kept, never repacked), and is
    // counted as Append and GetNextPacket would count it. Returns the bytes
    // taken; the rest of the block (from a cut, damaged or garbled packet on)
    // goes to Append (to AppendDatagram for the rest of a datagram), whose
    // rules hold from there. Only the thread that appends may call it, so the
    // queue stays idle meanwhile.
    template <class DELIVER>
    DWORD TakeInPlace(BYTE* data, DWORD size, CNetData* view, DELIVER&& deliver)
    {
        if (!data || !view || !IsIdle()) return 0;
        DWORD used = 0, length = 0;
        while (size - used >= NETDATA_HEADER_SIZE && SUCCEEDED(CNetData::CheckWire(data + used, size - used, &length))) {
            DWORD n = NETDATA_HEADER_SIZE + length;
            view->SetHeader(data + used, NETDATA_HEADER_SIZE);
            view->AttachBuffer(data + used);
            NoteReadInPlace(view->Seq, n);
            deliver(view);
            view->DetachBuffer();
            used += n;
        }
        return used;
    }
    // Drops every byte and packet and forgets the last Seq.
    void Reset();
    // 0 when no packet is partly received; otherwise a number that changes
    // whenever another packet begins, so that an owner can tell how long one
    // packet has stayed incomplete.
    uint64_t GetPartialPacketMark();

private:
    struct Source;
    // True when no bytes or packets wait here.
    bool IsIdle();
    void NoteReadInPlace(WORD seq, DWORD size);
    HRESULT Take(const BYTE* data, DWORD size, bool datagram);
    void Feed(const BYTE* data, size_t size, bool datagram);
    BYTE* Step(const BYTE*& data, size_t& size, size_t left);
    bool StartPacket(const BYTE* header, size_t room);
    void DropDatagramRest();
    BYTE* CompletePacket();
    void ClearLocked();
    void ReportResync();

    std::recursive_mutex m_lock; // guards every field below
    const DWORD m_maxChunks;

    // Header bytes gathered across blocks while fewer than 40 are known.
    BYTE m_header[NETDATA_HEADER_SIZE];
    DWORD m_headerFill = 0;

    // The packet being filled (C heap; becomes the delivered CNetData buffer).
    BYTE* m_packet = nullptr;
    size_t m_packetSize = 0;
    size_t m_packetFill = 0;

    // Complete packets, oldest first; each buffer links to the next through a
    // pointer kept behind its wire bytes, so queuing allocates nothing.
    BYTE* m_readyHead = nullptr;
    BYTE* m_readyTail = nullptr;
    DWORD m_readyCount = 0;

    WORD m_lastSeq = 0;
    uint64_t m_skipped = 0;      // garbage bytes skipped since the stream was last in step
    uint64_t m_packetSerial = 0; // counts packets begun (header gathering or allocation)
    uint64_t m_rescanCredit = 0; // bytes of damaged packets we may still rescan
};
