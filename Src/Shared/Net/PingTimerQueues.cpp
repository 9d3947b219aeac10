/*
 * Hands out the handles of the two keep-alive timer queues and tears them down. GetInstance may
 * throw an HRESULT, which each entry point catches and then returns or drops.
 */
#include "PingTimerQueues.h"

#include "Result.h"

namespace {
HRESULT QueueOf(HANDLE* queue, HANDLE field)
{
    if (queue == nullptr) return E_INVALIDARG;
    *queue = field;
    // A NULL field means CreateTimerQueue failed when the instance was made, so the caller gets
    // NULL with E_OUTOFMEMORY.
    return field ? S_OK : E_OUTOFMEMORY;
}
} // namespace

HRESULT CTcpBaseGlobalTimerQueue::GetTimerQueue(HANDLE* queue)
{
    try {
        CTcpBaseGlobalTimerQueue* self = GetInstance();
        return QueueOf(queue, self->m_queue);
    } catch (HRESULT hr) {
        return hr;
    }
}

CTcpBaseGlobalTimerQueue::~CTcpBaseGlobalTimerQueue()
{
    if (m_queue) DeleteTimerQueueEx(m_queue, INVALID_HANDLE_VALUE);
}

HRESULT CUdpBaseGlobalTimerQueue::GetTimerQueue(HANDLE* queue)
{
    try {
        CUdpBaseGlobalTimerQueue* self = GetInstance();
        return QueueOf(queue, self->m_queue);
    } catch (HRESULT hr) {
        return hr;
    }
}

CUdpBaseGlobalTimerQueue::~CUdpBaseGlobalTimerQueue()
{
    if (m_queue) DeleteTimerQueueEx(m_queue, INVALID_HANDLE_VALUE);
}

void ReleasePingTimerQueues()
{
    try {
        // Makes sure both instances exist before they are released; a failure to create one is
        // ignored.
        CTcpBaseGlobalTimerQueue::GetInstance();
        CUdpBaseGlobalTimerQueue::GetInstance();
    } catch (HRESULT) {
    }
    CUdpBaseGlobalTimerQueue::ReleaseInstance();
    CTcpBaseGlobalTimerQueue::ReleaseInstance();
}
