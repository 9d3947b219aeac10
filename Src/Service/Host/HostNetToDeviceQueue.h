// CHostNetToDeviceQueue: the frames that reached this computer from peers and
// wait for the device's writer thread. One per process; CHost opens it when a
// device starts and closes it (freeing what it holds) when the device stops.
//
// An item is one block: the list links, the frame's length and the frame's
// bytes right behind them, so queuing a frame costs one copy. Blocks for
// frames up to HOST_STOCK_FRAME bytes come from a stock the queue keeps (up to
// a full queue's worth): they are made on the receive threads and die on the
// writer thread, and through the C heap each such pair would cost an arena
// lock shared by both threads and, as the heap's top grows and shrinks, page
// faults. Whoever pops an item frees it with FreeFrame.
//
// At most HOST_QUEUE_MAX frames wait; a frame pushed onto a full queue is
// dropped (the newest goes, so what is queued keeps its order), with at most
// one trace line a second that counts the drops.
//
// Threads: PushFrame from the threads that deliver inbound frames (the server
// link's and the peer sockets' receive threads); Pop/PopAll from the writer
// thread; Open and Close from the main thread.
#pragma once

#include <atomic>
#include <mutex>

#include "StaticSingleton.h"
#include "WorkItemQueue.h"

constexpr DWORD HOST_QUEUE_MAX = 1024;
// Room of a stock item: any frame a tunnel delivers.
constexpr DWORD HOST_STOCK_FRAME = 2048;

struct HOST_QUEUE_ITEM {
    CMiniVectorNode link;
    DWORD length;
    DWORD room; // HOST_STOCK_FRAME for a stock item, else 0
    BYTE* Frame() { return reinterpret_cast<BYTE*>(this + 1); }
};

class CHostNetToDeviceQueue : public CWorkItemQueue, public StaticSingleton<CHostNetToDeviceQueue> {
public:
    // Copies the frame into a new item and queues it. S_OK when queued;
    // S_FALSE when dropped because the queue is full; E_QUEUE_CLOSED when
    // closed (nothing kept); E_OUTOFMEMORY.
    HRESULT PushFrame(const BYTE* frame, DWORD length);
    // Frees an item taken off the queue.
    static void FreeFrame(HOST_QUEUE_ITEM* item);
    // Frames dropped on a full queue since the process started.
    DWORD GetDropCount() const { return m_dropped.load(std::memory_order_relaxed); }

protected:
    void FreeItem(CMiniVectorNode** item) override;

private:
    friend class StaticSingleton<CHostNetToDeviceQueue>;
    CHostNetToDeviceQueue() = default;
    ~CHostNetToDeviceQueue() override { Close(); }

    std::mutex m_pushLock; // makes the count test and the push one step, so the cap holds with many pushers
    std::atomic<DWORD> m_dropped{0};
};
