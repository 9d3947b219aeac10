// Request/answer matching. Each of the three completing paths (answer,
// time-out, reset) first removes the request from the table under the lock;
// only the path that removed it completes it, after unlocking.
#include "RequestQueue.h"

#include <cerrno>
#include <new>
#include <vector>

#include "Result.h"
#include "TraceLog.h"

namespace {
constexpr DWORD kTraceFlags = TRACE_CAT_SOCKET;
}

CRequestQueue::CRequestQueue() = default;

CRequestQueue::~CRequestQueue()
{
    std::vector<PendingRequest*> left;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        for (auto& entry : m_table) left.push_back(entry.second);
        m_table.clear();
    }
    if (m_timerQueue) {
        // The owner skipped RQUninitialize: at least make sure no time-out
        // runs into freed requests.
        g_TraceLog.TraceE(kTraceFlags, "CRequestQueue destroyed without RQUninitialize");
        DeleteTimerQueueEx(m_timerQueue, INVALID_HANDLE_VALUE);
    }
    for (PendingRequest* r : left) delete r;
}

HRESULT CRequestQueue::RQInitialize()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_timerQueue) return S_OK;
    errno = 0;
    HANDLE queue = CreateTimerQueue();
    if (!queue) {
        HRESULT hr = HRESULT_FROM_ERRNO(errno);
        g_TraceLog.TraceE(kTraceFlags, "RQInitialize: no timer queue (0x%x)", static_cast<unsigned>(hr));
        return hr;
    }
    m_timerQueue = queue;
    return S_OK;
}

void CRequestQueue::RQUninitialize()
{
    RQReset();
    HANDLE queue;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        queue = m_timerQueue;
        m_timerQueue = nullptr;
    }
    // Waits for a time-out callback that is running; never under the lock,
    // which that callback takes.
    if (queue) DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE);
}

HRESULT CRequestQueue::RQSendRequest(SendFunction send, CNetData* request, void* context)
{
    if (!request) return E_INVALIDARG;
    PendingRequest* pending = new (std::nothrow) PendingRequest{context, this, nullptr, nullptr, 0};
    if (!pending) return E_OUTOFMEMORY;

    std::unique_lock<std::recursive_mutex> lock(m_lock);
    HRESULT hr = S_OK;
    bool inTable = false;
    pending->timerQueue = m_timerQueue;

    // The next cookie: never 0, never one still pending. After one full cycle
    // without a free cookie the send fails instead of looping for ever.
    WORD cookie = m_cookie;
    bool found = false;
    for (DWORD tries = 0; tries < 0x10000u; tries++) {
        cookie = static_cast<WORD>(cookie + 1);
        if (cookie != 0 && m_table.find(cookie) == m_table.end()) {
            found = true;
            break;
        }
    }
    if (!found) {
        g_TraceLog.TraceE(kTraceFlags, "RQSendRequest: every cookie is pending");
        hr = E_UNEXPECTED;
    } else {
        m_cookie = cookie;
        pending->cookie = cookie;
        if (!m_timerQueue ||
            !CreateTimerQueueTimer(&pending->timer, m_timerQueue, RequestTimerCallback, pending, m_timeoutMs, 0, 0)) {
            pending->timer = nullptr;
            hr = E_UNEXPECTED;
        } else if (!send) {
            hr = E_UNEXPECTED;
        } else {
            try {
                m_table.emplace(cookie, pending);
                inTable = true;
            } catch (...) {
                hr = E_UNEXPECTED;
            }
        }
    }
    if (SUCCEEDED(hr)) {
        request->Cookie = cookie;
        hr = send(request);
        g_TraceLog.TraceI(kTraceFlags, "RQSendRequest: Cookie:%d; hr=%d", cookie, hr);
        if (SUCCEEDED(hr)) return hr; // now waits
    }
    // Not accepted: forget it; it is never completed. (Should the send have
    // let an answer or a reset complete it already, it is no longer ours.)
    if (inTable) {
        auto it = m_table.find(cookie);
        if (it == m_table.end() || it->second != pending) return hr;
        m_table.erase(it);
    }
    lock.unlock();
    DeleteTimerAndFree(pending);
    return hr;
}

bool CRequestQueue::RQHandleResponse(CNetData* packet)
{
    if (!packet || packet->Cookie == 0) return false;
    PendingRequest* request = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        g_TraceLog.TraceI(kTraceFlags, "RQHandleResponse: Cookie:%d; Pt:%d; Mt:%d", packet->Cookie, packet->Pt,
                          packet->Mt);
        auto it = m_table.find(packet->Cookie);
        if (it != m_table.end()) {
            request = it->second;
            m_table.erase(it);
        }
    }
    // A late or stray answer is dropped; it still counts as an answer.
    if (request) Finish(request, S_OK, packet);
    return true;
}

void CRequestQueue::RQReset() { RQCompleteAll(E_REQUEST_RESET); }

void CRequestQueue::RQCompleteAll(HRESULT result)
{
    // Taken whole, which needs no memory: a link's end completes what waited
    // on it also when none is left.
    std::map<WORD, PendingRequest*> cancelled;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        cancelled.swap(m_table);
    }
    // Every one is completed and freed, also when a completion before it ran
    // out of memory; that failure goes on up afterwards.
    bool noMemory = false;
    for (auto& entry : cancelled) { // ascending cookies
        try {
            Finish(entry.second, result, nullptr);
        } catch (const std::bad_alloc&) {
            noMemory = true;
        }
    }
    if (noMemory) throw std::bad_alloc();
}

void CRequestQueue::RequestTimerCallback(void* parameter, BOOLEAN)
{
    // The request is alive here: whoever removes it deletes this timer with a
    // waiting delete before freeing it.
    auto* request = static_cast<PendingRequest*>(parameter);
    request->owner->TimeOut(request->cookie, request);
}

void CRequestQueue::_RQHandleTimeout(int32_t cookie) { TimeOut(cookie, nullptr); }

void CRequestQueue::TimeOut(int32_t cookie, const PendingRequest* expected)
{
    PendingRequest* request = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        auto it = m_table.find(static_cast<WORD>(cookie));
        // The cookie may already belong to a newer request; only the timer's
        // own request times out.
        if (it != m_table.end() && (!expected || it->second == expected)) {
            request = it->second;
            m_table.erase(it);
        }
    }
    if (!request) return;
    g_TraceLog.TraceI(kTraceFlags, "Request Cookie:%d timed out", cookie);
    Finish(request, E_REQUEST_TIMEOUT, nullptr);
}

void CRequestQueue::Finish(PendingRequest* request, HRESULT result, CNetData* answer)
{
    // Freed, its timer with it, however the completion ends.
    struct CFree {
        PendingRequest* request;
        ~CFree() { DeleteTimerAndFree(request); }
    } free{request};
    RQOnComplete(request->context, result, answer);
}

void CRequestQueue::DeleteTimerAndFree(PendingRequest* request)
{
    // Waits for a time-out callback of this request that is running (it finds
    // the table without its entry and returns); from inside that callback it
    // does not wait for itself.
    if (request->timer) DeleteTimerQueueTimer(request->timerQueue, request->timer, INVALID_HANDLE_VALUE);
    delete request;
}
