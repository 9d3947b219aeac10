// Inbound frames on their way to the device: pushed on the receive threads,
// popped by the writer thread of CNicDevice.
#include "HostNetToDeviceQueue.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "TraceLog.h"

static_assert(offsetof(HOST_QUEUE_ITEM, link) == 0, "the list links come first");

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
    auto* item = static_cast<HOST_QUEUE_ITEM*>(malloc(sizeof(HOST_QUEUE_ITEM) + length));
    if (!item) return E_OUTOFMEMORY;
    new (&item->link) CMiniVectorNode();
    item->length = length;
    std::memcpy(item->Frame(), frame, length);
    HRESULT hr = Push(&item->link);
    if (FAILED(hr)) free(item); // a closed queue refuses it: the frame is dropped
    return hr;
}

void CHostNetToDeviceQueue::FreeFrame(HOST_QUEUE_ITEM* item) { free(item); }

void CHostNetToDeviceQueue::FreeItem(CMiniVectorNode** item)
{
    if (!item || !*item) return;
    FreeFrame(reinterpret_cast<HOST_QUEUE_ITEM*>(*item));
    *item = nullptr;
}
