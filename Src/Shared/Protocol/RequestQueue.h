// CRequestQueue: turns packet streams into request/answer exchanges. A class
// that sends requests derives from it (the UI-RPC server, the computer that
// connects and signs in). Each request gets a fresh 16-bit Cookie, is sent
// through the caller's send function and waits until the packet with the same
// Cookie comes back, until REQUEST_TIMEOUT_MS pass, or until the table is
// reset. Whichever comes first completes it, exactly once, through
// RQOnComplete:
//   S_OK               the answer (owned by the caller, valid during the call)
//   E_REQUEST_TIMEOUT  no answer in time (answer null)
//   E_REQUEST_RESET    RQReset / RQUninitialize cancelled it (answer null)
//   another failure    RQCompleteAll: the link it went out on is gone (answer null)
// A request RQSendRequest refuses (its failure is returned) is never completed.
//
// Every packet with a non-zero Cookie counts as an answer; a late or stray one
// is dropped. The answer's Mt is not checked here: the owner checks that it is
// the request's Mt + 1 (IsAnswerTo) before unpacking it.
//
// Threads: requests are sent from any thread; answers come on a link's receive
// thread; time-outs on the timer thread. The table lock is held while the send
// function runs (so it comes before the link's locks); RQOnComplete always runs
// with it released and may send further requests. A finished request's timer
// is deleted with a waiting delete, never under the table lock, so a time-out
// firing at the moment its request is answered never reaches freed memory; the
// table decides, under the lock, which one path completes the request.
//
// Owners call RQUninitialize before they are destroyed.
#pragma once

#include <map>
#include <mutex>

#include "NetData.h"
#include "TimerQueue.h"
#include "Types.h"

class CRequestQueue {
public:
    static constexpr DWORD REQUEST_TIMEOUT_MS = 120000;
    typedef HRESULT (*SendFunction)(CNetData* packet);

    CRequestQueue();
    virtual ~CRequestQueue();
    CRequestQueue(const CRequestQueue&) = delete;
    CRequestQueue& operator=(const CRequestQueue&) = delete;

    // Called exactly once for every request RQSendRequest accepted, never
    // under the table lock.
    virtual void RQOnComplete(void* context, HRESULT result, CNetData* answer) = 0;

    // Creates the request timer queue. HRESULT_FROM_ERRNO when it cannot.
    HRESULT RQInitialize();
    // Cancels every pending request (E_REQUEST_RESET), then deletes the timer
    // queue, waiting for a time-out that is running. May initialise again after.
    void RQUninitialize();

    // Gives the request a cookie, arms its time-out and sends it with `send`
    // (under the table lock). Returns the send's result; on any failure the
    // request is forgotten and will not complete. E_UNEXPECTED without a timer
    // queue (not initialised), without a send function, when the timer cannot
    // be created, or when all 65535 cookies are pending.
    HRESULT RQSendRequest(SendFunction send, CNetData* request, void* context);
    // Offers a received packet: true when it is an answer (Cookie not 0),
    // whether or not a request still waited for it; false for an event.
    bool RQHandleResponse(CNetData* packet);
    // Completes every pending request with E_REQUEST_RESET.
    void RQReset();
    // Completes every pending request at once with `result`: the owner's link
    // ended, and a request that went out on it can never be answered.
    void RQCompleteAll(HRESULT result);

    // True when `answer` answers a request of type requestMt.
    static bool IsAnswerTo(BYTE requestMt, const CNetData* answer)
    {
        return answer && answer->Mt == static_cast<BYTE>(requestMt + 1);
    }

    // The WAITORTIMERCALLBACK of the time-out timers (timer thread).
    static void RequestTimerCallback(void* parameter, BOOLEAN timerFired);

protected:
    // Completes the request with this cookie, if it still waits, with
    // E_REQUEST_TIMEOUT.
    void _RQHandleTimeout(int32_t cookie);
    // The time-out of requests sent from now on (tests shorten it).
    void RQSetTimeout(DWORD milliseconds) { m_timeoutMs = milliseconds; }

private:
    struct PendingRequest {
        void* context;
        CRequestQueue* owner;
        HANDLE timerQueue;
        HANDLE timer;
        WORD cookie;
    };

    void TimeOut(int32_t cookie, const PendingRequest* expected);
    void Finish(PendingRequest* request, HRESULT result, CNetData* answer);
    static void DeleteTimerAndFree(PendingRequest* request);

    std::recursive_mutex m_lock;               // guards the table and the counter
    std::map<WORD, PendingRequest*> m_table;   // pending requests by cookie
    WORD m_cookie = 0;                         // last cookie given out
    HANDLE m_timerQueue = nullptr;             // set by RQInitialize
    DWORD m_timeoutMs = REQUEST_TIMEOUT_MS;
};
