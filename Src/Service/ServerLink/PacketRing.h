// CPacketRing: the relayed packets that wait for the server link's sender, as
// whole packets laid back to back in one fixed block of memory, oldest first.
// It is the link's transmit queue (a network card's, in effect): a packet that
// does not fit is refused, never waited for, and the block is never grown, so
// a frame costs one copy into it and no allocation.
//
// The sender takes the oldest packets as one contiguous run (Peek), sends
// them without a lock held, and gives their room back (Pop). A packet that
// does not fit behind the newest one goes to the front of the block when the
// run being sent has left that much room there; packets are never split, so
// each run the sender takes is whole packets in the order they were put.
//
// Threads: no lock of its own. The owner calls every member under one lock;
// the bytes of a run handed out by Peek stay untouched by Put until Pop, so
// the sender may read (and stamp) them with that lock released. Clear only
// forgets what is held: the block lives until the ring is destroyed.
#pragma once

#include <cstddef>
#include <memory>

#include "Types.h"

class CPacketRing {
public:
    // capacity: the bytes the ring holds at most (the block is made by the
    // first Put).
    explicit CPacketRing(size_t capacity) : m_capacity(capacity) {}
    CPacketRing(const CPacketRing&) = delete;
    CPacketRing& operator=(const CPacketRing&) = delete;

    // Copies one whole packet's wire bytes (header and Length payload bytes)
    // behind the newest. False when it does not fit now, when the bytes are
    // not one whole packet, or when the block cannot be made.
    bool Put(const BYTE* wire, DWORD size);
    // The oldest run of whole packets, at most maxCount of them: its first
    // byte (null when the ring is empty), its bytes and its packets. The run
    // is the caller's until Pop.
    BYTE* Peek(unsigned maxCount, DWORD* size, unsigned* count) const;
    // Gives back the first `size` bytes of the run Peek handed out.
    void Pop(DWORD size);
    // Forgets every packet held.
    void Clear();

    bool Empty() const { return m_head == m_end && !m_wrapped; }
    // Bytes held.
    size_t Used() const { return (m_end - m_head) + (m_wrapped ? m_wrapEnd : 0); }
    size_t Capacity() const { return m_capacity; }

private:
    const size_t m_capacity;
    std::unique_ptr<BYTE[]> m_block; // made by the first Put
    // Held bytes: [m_head, m_end), then, once a packet went to the front of
    // the block, [0, m_wrapEnd) (always below m_head).
    size_t m_head = 0;
    size_t m_end = 0;
    size_t m_wrapEnd = 0;
    bool m_wrapped = false;
};
