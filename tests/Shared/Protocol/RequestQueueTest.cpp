/*
 * Tests how CRequestQueue carries a request. RQSendRequest gives it a cookie and hands it to a
 * plain send function. The request then completes once through RQOnComplete: by a matching answer
 * in RQHandleResponse, by its time-out, or with E_REQUEST_RESET from RQReset or RQUninitialize.
 * TestQueue records each completion under its own mutex. WaitFor lets tests block until
 * completions arrive, including time-outs that come from another thread. Because the send
 * functions are plain function pointers, they report through globals. The tests cover cookie
 * allocation and wrap-around, refused sends, sends made from inside a completion, and answers
 * racing their time-outs.
 */
#include "RequestQueue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

#include "Result.h"

namespace {

// What the send function saw; the send functions are plain function pointers.
std::atomic<int> g_sends{0};
// Lets the wrap-around test see the cookie of the last packet that reached SendOk.
std::atomic<WORD> g_lastCookie{0};
HRESULT SendOk(CNetData* p)
{
    g_sends++;
    g_lastCookie = p->Cookie;
    return S_OK;
}
// Stands for an unconnected socket. A request refused this way must leave nothing pending.
HRESULT SendFails(CNetData*) { return E_SOCKET_NOTCONN; }

struct Completion {
    intptr_t context;
    HRESULT result;
    WORD answerCookie; // 0 without answer
};

// Re-exports RQSetTimeout so the tests can shorten the time-out.
class TestQueue : public CRequestQueue {
public:
    using CRequestQueue::RQSetTimeout;

    // Cancelling here, in the derived destructor, means the completions still reach this override
    // while m and done exist. Once the base destructor runs, members are gone and virtual calls no
    // longer reach TestQueue.
    ~TestQueue() override { RQUninitialize(); }

    void RQOnComplete(void* context, HRESULT result, CNetData* answer) override
    {
        {
            std::lock_guard<std::mutex> lock(m);
            // The context pointer is stored back as an integer. Time-out and reset completions
            // have no answer and record cookie 0.
            done.push_back({reinterpret_cast<intptr_t>(context), result, answer ? answer->Cookie : WORD{0}});
            cv.notify_all();
        }
        // Outside the record's lock: a follow-up request takes the queue's lock,
        // which a same-thread answer holds while it completes.
        if (onComplete) onComplete(result);
    }

    // Waits (bounded) until n completions have been seen.
    std::vector<Completion> WaitFor(size_t n, int ms = 5000)
    {
        std::unique_lock<std::mutex> lock(m);
        // Returns a copy after n completions or after ms, whichever comes first, so callers check
        // the size themselves. With ms = 0 it is a snapshot.
        cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done.size() >= n; });
        return done;
    }

    // With no packet given, a local one is sent, so the caller cannot see its cookie.
    HRESULT Send(intptr_t context, CNetData* p = nullptr)
    {
        CNetData local;
        return RQSendRequest(SendOk, p ? p : &local, reinterpret_cast<void*>(context));
    }

    std::function<void(HRESULT)> onComplete;
    std::mutex m;
    std::condition_variable cv;
    std::vector<Completion> done;
};

// Mt 34 answers request type 33, as the IsAnswerTo checks below show. Cookie 0 makes the packet an
// event rather than an answer.
CNetData Answer(WORD cookie, BYTE mt = 34)
{
    CNetData p;
    p.Pt = 1;
    p.Mt = mt;
    p.Cookie = cookie;
    return p;
}

} // namespace

TEST(RequestQueue, AnswersCompleteTheirOwnRequestOnce)
{
    TestQueue q;
    ASSERT_EQ(S_OK, q.RQInitialize());
    CNetData r1, r2;
    ASSERT_EQ(S_OK, q.Send(1, &r1));
    ASSERT_EQ(S_OK, q.Send(2, &r2));
    // Cookies are handed out in sequence and never as 0.
    EXPECT_EQ(r1.Cookie + 1, r2.Cookie);
    EXPECT_NE(0, r1.Cookie);

    CNetData a2 = Answer(r2.Cookie);
    EXPECT_TRUE(q.RQHandleResponse(&a2));
    ASSERT_EQ(1u, q.done.size());
    EXPECT_EQ(2, q.done[0].context);
    EXPECT_EQ(S_OK, q.done[0].result);
    EXPECT_EQ(r2.Cookie, q.done[0].answerCookie);
    // IsAnswerTo links answer Mt 34 to request Mt 33 only, not to 35.
    EXPECT_TRUE(CRequestQueue::IsAnswerTo(33, &a2));
    EXPECT_FALSE(CRequestQueue::IsAnswerTo(35, &a2));

    // The request was removed by the first answer. The repeat is still recognised as an answer
    // (true) but completes nothing.
    EXPECT_TRUE(q.RQHandleResponse(&a2)); // a repeat is an answer, and dropped
    EXPECT_EQ(1u, q.done.size());

    CNetData event = Answer(0);
    // With cookie 0 the packet is left to the caller (false), and no request is touched.
    EXPECT_FALSE(q.RQHandleResponse(&event)); // an event, not an answer
    EXPECT_FALSE(q.RQHandleResponse(nullptr));
    EXPECT_EQ(1u, q.done.size());
}

TEST(RequestQueue, TimeOutCompletesAndALateAnswerIsDropped)
{
    TestQueue q;
    ASSERT_EQ(S_OK, q.RQInitialize());
    // The short time-out lets the timer complete the request within WaitFor's bound.
    q.RQSetTimeout(30);
    CNetData r;
    ASSERT_EQ(S_OK, q.Send(7, &r));
    std::vector<Completion> done = q.WaitFor(1);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(7, done[0].context);
    EXPECT_EQ(E_REQUEST_TIMEOUT, done[0].result);
    // The time-out completion carries no answer packet.
    EXPECT_EQ(0, done[0].answerCookie);

    CNetData late = Answer(r.Cookie);
    // The late answer is still claimed as an answer, but no second completion follows.
    EXPECT_TRUE(q.RQHandleResponse(&late));
    // This gives a stray second completion time to arrive before the zero-wait snapshot.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(1u, q.WaitFor(2, 0).size());
}

TEST(RequestQueue, ResetCancelsEveryPendingRequestInCookieOrder)
{
    TestQueue q;
    ASSERT_EQ(S_OK, q.RQInitialize());
    CNetData r[3];
    for (int i = 0; i < 3; i++) ASSERT_EQ(S_OK, q.Send(10 + i, &r[i]));
    // Reset completes on the calling thread before it returns, since done is read here without
    // waiting. The order is the order in which the cookies were sent.
    q.RQReset();
    ASSERT_EQ(3u, q.done.size());
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(10 + i, q.done[i].context);
        EXPECT_EQ(E_REQUEST_RESET, q.done[i].result);
    }
    CNetData a = Answer(r[1].Cookie);
    // An answer to a cancelled request is claimed and dropped.
    EXPECT_TRUE(q.RQHandleResponse(&a));
    EXPECT_EQ(3u, q.done.size());

    // Uninitialize cancels too, and the queue can start again afterwards.
    ASSERT_EQ(S_OK, q.Send(20));
    q.RQUninitialize();
    EXPECT_EQ(E_REQUEST_RESET, q.done.back().result);
    // Without RQInitialize there is no timer queue, so sends are refused until the queue starts
    // again.
    EXPECT_EQ(E_UNEXPECTED, q.Send(21)); // no timer queue now
    ASSERT_EQ(S_OK, q.RQInitialize());
    EXPECT_EQ(S_OK, q.Send(22));
}

TEST(RequestQueue, RefusedRequestsNeverComplete)
{
    TestQueue q;
    CNetData r;
    // Before RQInitialize, every send is refused with E_UNEXPECTED.
    EXPECT_EQ(E_UNEXPECTED, q.RQSendRequest(SendOk, &r, nullptr)); // not initialised
    ASSERT_EQ(S_OK, q.RQInitialize());
    q.RQSetTimeout(20);
    // A null send function is refused.
    EXPECT_EQ(E_UNEXPECTED, q.RQSendRequest(nullptr, &r, nullptr));
    // The send function's own error is returned as it is, and the request is not kept.
    EXPECT_EQ(E_SOCKET_NOTCONN, q.RQSendRequest(SendFails, &r, nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_TRUE(q.WaitFor(1, 0).empty()); // no completion, no late time-out
    CNetData a = Answer(r.Cookie);
    // The answer is recognised but finds no pending request, so done stays empty.
    EXPECT_TRUE(q.RQHandleResponse(&a));
    EXPECT_TRUE(q.done.empty());
}

TEST(RequestQueue, CookiesWrapPastZeroSkipPendingOnesAndRunOut)
{
    TestQueue q;
    ASSERT_EQ(S_OK, q.RQInitialize());
    // Fill every cookie: 1 .. 0xFFFF are all pending now.
    for (int i = 1; i <= 0xFFFF; i++) ASSERT_EQ(S_OK, q.Send(i));
    EXPECT_EQ(0xFFFF, g_lastCookie.load());
    // The counter goes round once without finding a free cookie and gives up rather than looping.
    EXPECT_EQ(E_UNEXPECTED, q.Send(0x10000)); // one full cycle, no free cookie

    // Free 5 and 3: the counter wraps past 0 and skips the pending 1, 2 and 4.
    CNetData a5 = Answer(5), a3 = Answer(3);
    // Answering cookies 5 and 3 frees exactly those two slots.
    q.RQHandleResponse(&a5);
    q.RQHandleResponse(&a3);
    CNetData r1, r2;
    ASSERT_EQ(S_OK, q.Send(1, &r1));
    ASSERT_EQ(S_OK, q.Send(2, &r2));
    // After 0xFFFF the counter wraps and skips 0. It finds 1 and 2 pending and takes 3. The next
    // send finds 4 pending and takes 5.
    EXPECT_EQ(3, r1.Cookie);
    EXPECT_EQ(5, r2.Cookie);
    q.RQReset();
    // 2 answered earlier plus 65535 pending cancelled by the reset gives 0xFFFF + 2.
    EXPECT_EQ(0xFFFFu + 2u, q.done.size());
}

TEST(RequestQueue, CompletionMaySendTheNextRequest)
{
    TestQueue q;
    ASSERT_EQ(S_OK, q.RQInitialize());
    q.RQSetTimeout(20);
    std::atomic<int> followUps{0};
    // The time-out completion sends a new request from inside RQOnComplete. The counter stops this
    // after one follow-up, because otherwise each time-out would start another.
    q.onComplete = [&](HRESULT hr) {
        if (hr == E_REQUEST_TIMEOUT && followUps++ == 0) {
            CNetData next;
            q.RQSendRequest(SendOk, &next, reinterpret_cast<void*>(99));
        }
    };
    ASSERT_EQ(S_OK, q.Send(1));
    // The second completion is the follow-up's own time-out, which shows the re-entrant send was
    // accepted.
    std::vector<Completion> done = q.WaitFor(2);
    ASSERT_EQ(2u, done.size());
    EXPECT_EQ(99, done[1].context);
    EXPECT_EQ(E_REQUEST_TIMEOUT, done[1].result);
}

// A send that answers at once (same thread) and still reports failure: the
// request is completed once and freed once.
namespace {
TestQueue* g_echoQueue = nullptr;
HRESULT SendAnswersThenFails(CNetData* p)
{
    CNetData answer = Answer(p->Cookie);
    // The answer comes back on the same thread, inside the send and before it reports failure.
    g_echoQueue->RQHandleResponse(&answer);
    return E_FAIL;
}
} // namespace

TEST(RequestQueue, SendThatAnswersAndFailsFreesOnce)
{
    TestQueue q;
    ASSERT_EQ(S_OK, q.RQInitialize());
    g_echoQueue = &q;
    CNetData r;
    EXPECT_EQ(E_FAIL, q.RQSendRequest(SendAnswersThenFails, &r, reinterpret_cast<void*>(5)));
    ASSERT_EQ(1u, q.done.size());
    // The answer's S_OK completion stands, and the send's failure does not complete the request a
    // second time.
    EXPECT_EQ(S_OK, q.done[0].result);
    q.RQReset();
    // Reset finds nothing pending, so the failed send did not leave the request in the table.
    EXPECT_EQ(1u, q.done.size());
}

// Answers racing their own time-outs: every request completes exactly once
// and nothing freed is touched (run under AddressSanitizer).
TEST(RequestQueue, AnswerRacingItsTimeOutCompletesOnce)
{
    TestQueue q;
    ASSERT_EQ(S_OK, q.RQInitialize());
    // A time-out of 1 puts each timer in a race with the answer that follows at once.
    q.RQSetTimeout(1);
    constexpr int kRequests = 300;
    std::vector<WORD> cookies;
    for (int i = 0; i < kRequests; i++) {
        CNetData r;
        ASSERT_EQ(S_OK, q.Send(i, &r));
        cookies.push_back(r.Cookie);
        // An occasional pause lets some time-outs win the race.
        if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        CNetData a = Answer(r.Cookie);
        q.RQHandleResponse(&a);
    }
    std::vector<Completion> done = q.WaitFor(kRequests);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Asking for one more than expected, without waiting, reveals any duplicate completion.
    done = q.WaitFor(kRequests + 1, 0);
    ASSERT_EQ(static_cast<size_t>(kRequests), done.size());
    std::vector<int> seen(kRequests, 0);
    for (const Completion& c : done) {
        // Each request ends either by its answer or by its time-out, never by both.
        ASSERT_TRUE(c.result == S_OK || c.result == E_REQUEST_TIMEOUT);
        seen[c.context]++;
    }
    for (int i = 0; i < kRequests; i++) EXPECT_EQ(1, seen[i]) << i;
}
