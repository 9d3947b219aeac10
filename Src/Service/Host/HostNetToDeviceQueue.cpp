// Inbound frames on their way to the device: pushed on the receive threads,
// popped by the writer thread of CNicDevice.
#include "HostNetToDeviceQueue.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "TraceLog.h"

static_assert(offsetof(HOST_QUEUE_ITEM, link) == 0, "the list links come first");

namespace {

#if !defined(__SANITIZE_ADDRESS__)
// Stock items wait here between a writer's FreeFrame and the next push; the
// list links through the frame room. Sanitizer builds keep no stock, so a use
// after FreeFrame is still caught as a use after free.
class CItemStock {
public:
    HOST_QUEUE_ITEM* Take()
    {
        std::lock_guard<std::mutex> g(m_lock);
        HOST_QUEUE_ITEM* item = m_head;
        if (item) {
            memcpy(&m_head, item->Frame(), sizeof m_head);
            m_count--;
        }
        return item;
    }
    // False when the stock is full (the caller frees the item).
    bool Give(HOST_QUEUE_ITEM* item)
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_count >= kMax) return false;
        memcpy(item->Frame(), &m_head, sizeof m_head);
        m_head = item;
        m_count++;
        return true;
    }

private:
    static constexpr DWORD kMax = HOST_QUEUE_MAX;
    std::mutex m_lock; // guards the fields below
    HOST_QUEUE_ITEM* m_head = nullptr;
    DWORD m_count = 0;
};

// Lives to the process's end (items may be freed by a writer thread that
// outlives any owner); what it holds is reachable, never a leak.
CItemStock& Stock()
{
    static CItemStock* stock = new CItemStock;
    return *stock;
}
#endif

HOST_QUEUE_ITEM* NewItem(DWORD length)
{
    HOST_QUEUE_ITEM* item = nullptr;
    DWORD room = 0;
    if (length <= HOST_STOCK_FRAME) {
        room = HOST_STOCK_FRAME;
#if !defined(__SANITIZE_ADDRESS__)
        item = Stock().Take();
#endif
        if (!item) item = static_cast<HOST_QUEUE_ITEM*>(malloc(sizeof(HOST_QUEUE_ITEM) + HOST_STOCK_FRAME));
    } else {
        item = static_cast<HOST_QUEUE_ITEM*>(malloc(sizeof(HOST_QUEUE_ITEM) + length));
    }
    if (!item) return nullptr;
    new (&item->link) CMiniVectorNode();
    item->length = length;
    item->room = room;
    return item;
}

} // namespace

HRESULT CHostNetToDeviceQueue::PushFrame(const BYTE* frame, DWORD length)
{
    std::lock_guard<std::mutex> g(m_pushLock);
    if (GetCount() >= HOST_QUEUE_MAX) {
        if (IsClosed()) return E_QUEUE_CLOSED;
        DWORD dropped = m_dropped.fetch_add(1, std::memory_order_relaxed) + 1;
        TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "CHostNetToDeviceQueue full (%u frames): frame dropped, %u dropped so far",
                      HOST_QUEUE_MAX, dropped);
        return S_FALSE;
    }
    HOST_QUEUE_ITEM* item = NewItem(length);
    if (!item) return E_OUTOFMEMORY;
    std::memcpy(item->Frame(), frame, length);
    HRESULT hr = Push(&item->link);
    if (FAILED(hr)) FreeFrame(item); // a closed queue refuses it: the frame is dropped
    return hr;
}

void CHostNetToDeviceQueue::FreeFrame(HOST_QUEUE_ITEM* item)
{
    if (!item) return;
#if !defined(__SANITIZE_ADDRESS__)
    if (item->room == HOST_STOCK_FRAME && Stock().Give(item)) return;
#endif
    free(item);
}

void CHostNetToDeviceQueue::FreeItem(CMiniVectorNode** item)
{
    if (!item || !*item) return;
    FreeFrame(reinterpret_cast<HOST_QUEUE_ITEM*>(*item));
    *item = nullptr;
}
