// Timer queues on a private manager (its own counter and timer thread); the
// last test goes through the process's own functions.
#include "TimerQueueManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "FailingAllocations.h"
#include "PrivateInstallRoot.h"
#include "Result.h"
#include "TraceFiles.h"
#include "TraceLog.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

HANDLE H(uintptr_t n) { return reinterpret_cast<HANDLE>(n); }

// Waits (bounded) until pred holds.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 2000ms)
{
    auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// What one timer saw: the times of its calls, the threads, the fired flags.
struct Probe {
    std::mutex lock;
    std::vector<Clock::time_point> calls;
    std::vector<std::thread::id> threads;
    std::vector<int> fired;
    size_t Count()
    {
        std::lock_guard<std::mutex> g(lock);
        return calls.size();
    }
};

void RecordCall(PVOID p, BOOLEAN fired)
{
    Probe* probe = static_cast<Probe*>(p);
    std::lock_guard<std::mutex> g(probe->lock);
    probe->calls.push_back(Clock::now());
    probe->threads.push_back(std::this_thread::get_id());
    probe->fired.push_back(fired);
}

class TimerQueueManagerTest : public ::testing::Test {
protected:
    CLSTimerQueueManager mgr;
};

TEST_F(TimerQueueManagerTest, QueuesAndTimersShareOneCounterFromOne)
{
    Probe probe;
    HANDLE q = mgr.CreateTimerQueue();
    EXPECT_EQ(q, H(1));
    HANDLE t = nullptr;
    ASSERT_TRUE(mgr.CreateTimer(&t, q, RecordCall, &probe, 10000, 0));
    EXPECT_EQ(t, H(2));
    EXPECT_EQ(mgr.CreateTimerQueue(), H(3));
    EXPECT_FALSE(mgr.CreateTimer(nullptr, q, RecordCall, &probe, 10, 0));
    HANDLE t2 = nullptr;
    ASSERT_TRUE(mgr.CreateTimer(&t2, q, RecordCall, &probe, 10000, 0));
    EXPECT_EQ(t2, H(4)); // a null out pointer is refused before a number is taken
    EXPECT_EQ(mgr.GetLiveCount(), 2u);
    mgr.DeleteTimerQueue(q, TRUE);
}

TEST_F(TimerQueueManagerTest, DueTimeZeroWithPeriodZeroFiresExactlyOnce)
{
    Probe probe;
    HANDLE q = mgr.CreateTimerQueue();
    HANDLE t = nullptr;
    auto start = Clock::now();
    ASSERT_TRUE(mgr.CreateTimer(&t, q, RecordCall, &probe, 0, 0));
    ASSERT_TRUE(Eventually([&] { return probe.Count() == 1; }));
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(probe.Count(), 1u);
    EXPECT_GE(probe.calls[0] - start, 1ms);
    EXPECT_EQ(probe.fired[0], TRUE);
    EXPECT_NE(probe.threads[0], std::this_thread::get_id());
    EXPECT_EQ(mgr.GetLiveCount(), 1u); // a spent one-shot stays until deleted
    EXPECT_TRUE(mgr.DeleteTimer(t, TRUE));
    EXPECT_EQ(mgr.GetLiveCount(), 0u);
}

TEST_F(TimerQueueManagerTest, PeriodicTimerFirstAfterDueTimeThenEveryPeriod)
{
    Probe probe;
    HANDLE q = mgr.CreateTimerQueue();
    HANDLE t = nullptr;
    auto start = Clock::now();
    ASSERT_TRUE(mgr.CreateTimer(&t, q, RecordCall, &probe, 100, 25));
    ASSERT_TRUE(Eventually([&] { return probe.Count() >= 4; }));
    mgr.DeleteTimer(t, TRUE);
    std::lock_guard<std::mutex> g(probe.lock);
    EXPECT_GE(probe.calls[0] - start, 100ms);
    for (size_t i = 1; i < probe.calls.size(); i++) {
        // Each call is set up as the one before starts, so the n-th can never
        // come before due + n periods (a late call delays the rest).
        EXPECT_GE(probe.calls[i] - start, 100ms + 25ms * i) << i;
        EXPECT_LT(probe.calls[i] - probe.calls[i - 1], 1000ms) << i;
    }
}

// Deletion from inside the timer's own callback, with and without waiting:
// returns at once, and the callback never comes again.
struct SelfDelete {
    CLSTimerQueueManager* mgr;
    std::atomic<HANDLE> timer{nullptr}; // stored by the creator while the callback may already run
    BOOL wait;
    std::atomic<int> calls{0};
    std::atomic<bool> deleteReturned{false};
};

void DeleteSelf(PVOID p, BOOLEAN)
{
    SelfDelete* s = static_cast<SelfDelete*>(p);
    s->calls++;
    while (!s->timer) std::this_thread::yield(); // the creator stores the handle
    s->mgr->DeleteTimer(s->timer, s->wait);
    s->deleteReturned = true;
}

TEST_F(TimerQueueManagerTest, DeleteInsideOwnCallbackDoesNotWaitForItself)
{
    for (BOOL wait : {FALSE, TRUE}) {
        SelfDelete s{&mgr, nullptr, wait};
        HANDLE t = nullptr;
        ASSERT_TRUE(mgr.CreateTimer(&t, mgr.CreateTimerQueue(), DeleteSelf, &s, 1, 5));
        s.timer = t;
        ASSERT_TRUE(Eventually([&] { return s.deleteReturned.load(); })) << "wait=" << wait;
        std::this_thread::sleep_for(40ms);
        EXPECT_EQ(s.calls.load(), 1) << "wait=" << wait;
        EXPECT_EQ(mgr.GetLiveCount(), 0u);
    }
}

struct Slow {
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
};

void SlowCallback(PVOID p, BOOLEAN)
{
    Slow* s = static_cast<Slow*>(p);
    s->calls++;
    s->entered = true;
    std::this_thread::sleep_for(80ms);
    s->finished = true;
}

// Makes the timer thread's next allocation fail, ten times, and counts.
void FailTheTimerThreadsNextAllocation(PVOID p, BOOLEAN)
{
    if (static_cast<std::atomic<int>*>(p)->fetch_add(1) < 10)
        cvtest::FailAllocation(0);
    else
        cvtest::StopFailingAllocations();
}

// A periodic timer keeps its schedule however little memory is left: each
// call leaves the timer thread's next allocation to fail, and both timers
// still come again.
TEST_F(TimerQueueManagerTest, PeriodicTimersComeAgainWhenMemoryRunsOut)
{
    std::atomic<int> first{0}, second{0};
    HANDLE q = mgr.CreateTimerQueue();
    HANDLE a = nullptr, b = nullptr;
    ASSERT_TRUE(mgr.CreateTimer(&a, q, FailTheTimerThreadsNextAllocation, &first, 1, 2));
    ASSERT_TRUE(mgr.CreateTimer(&b, q, FailTheTimerThreadsNextAllocation, &second, 1, 3));
    EXPECT_TRUE(Eventually([&] { return first >= 5 && second >= 5; }));
    EXPECT_TRUE(mgr.DeleteTimerQueue(q, TRUE));
}

TEST_F(TimerQueueManagerTest, WaitingDeleteReturnsOnlyAfterTheRunningCallback)
{
    Slow s;
    HANDLE t = nullptr;
    ASSERT_TRUE(mgr.CreateTimer(&t, mgr.CreateTimerQueue(), SlowCallback, &s, 1, 1));
    ASSERT_TRUE(Eventually([&] { return s.entered.load(); }));
    EXPECT_TRUE(mgr.DeleteTimer(t, TRUE));
    EXPECT_TRUE(s.finished.load());
    int calls = s.calls;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(s.calls.load(), calls);
}

TEST_F(TimerQueueManagerTest, NonWaitingDeleteLetsTheRunningCallbackFinishLater)
{
    Slow s;
    HANDLE t = nullptr;
    ASSERT_TRUE(mgr.CreateTimer(&t, mgr.CreateTimerQueue(), SlowCallback, &s, 1, 1));
    ASSERT_TRUE(Eventually([&] { return s.entered.load(); }));
    EXPECT_TRUE(mgr.DeleteTimer(t, FALSE));
    EXPECT_FALSE(s.finished.load());
    // Deleting it again with waiting still waits for that last call.
    EXPECT_TRUE(mgr.DeleteTimer(t, TRUE));
    EXPECT_TRUE(s.finished.load());
    EXPECT_EQ(s.calls.load(), 1);
}

// An owner that dropped its timer without waiting (from elsewhere, or a
// one-shot from its own callback) and then deletes the queue with waiting
// frees what the callback uses right after: the queue delete must wait for it.
TEST_F(TimerQueueManagerTest, WaitingQueueDeleteWaitsForACallbackOfATimerDeletedWithoutWaiting)
{
    Slow s;
    HANDLE q = mgr.CreateTimerQueue();
    HANDLE t = nullptr;
    ASSERT_TRUE(mgr.CreateTimer(&t, q, SlowCallback, &s, 1, 0));
    ASSERT_TRUE(Eventually([&] { return s.entered.load(); }));
    EXPECT_TRUE(mgr.DeleteTimer(t, FALSE));
    EXPECT_FALSE(s.finished.load());
    EXPECT_TRUE(mgr.DeleteTimerQueue(q, TRUE));
    EXPECT_TRUE(s.finished.load());
}

TEST_F(TimerQueueManagerTest, DeletingAQueueStopsOnlyItsTimers)
{
    Probe a1, a2, b;
    HANDLE qa = mgr.CreateTimerQueue(), qb = mgr.CreateTimerQueue();
    HANDLE t = nullptr;
    ASSERT_TRUE(mgr.CreateTimer(&t, qa, RecordCall, &a1, 1, 2));
    ASSERT_TRUE(mgr.CreateTimer(&t, qa, RecordCall, &a2, 1, 2));
    ASSERT_TRUE(mgr.CreateTimer(&t, qb, RecordCall, &b, 1, 2));
    ASSERT_TRUE(Eventually([&] { return a1.Count() && a2.Count() && b.Count(); }));
    EXPECT_TRUE(mgr.DeleteTimerQueue(qa, TRUE));
    size_t n1 = a1.Count(), n2 = a2.Count(), nb = b.Count();
    ASSERT_TRUE(Eventually([&] { return b.Count() > nb + 3; }));
    EXPECT_EQ(a1.Count(), n1);
    EXPECT_EQ(a2.Count(), n2);
    EXPECT_EQ(mgr.GetLiveCount(), 1u);
    EXPECT_TRUE(mgr.DeleteTimerQueue(qa, TRUE)); // again: nothing left
    EXPECT_TRUE(mgr.DeleteTimerQueue(qb, TRUE)); // before the probes go
}

TEST_F(TimerQueueManagerTest, DeletingTwiceOrUnknownHandlesIsHarmless)
{
    Probe probe;
    HANDLE t = nullptr;
    ASSERT_TRUE(mgr.CreateTimer(&t, mgr.CreateTimerQueue(), RecordCall, &probe, 5000, 0));
    EXPECT_TRUE(mgr.DeleteTimer(t, TRUE));
    EXPECT_TRUE(mgr.DeleteTimer(t, TRUE));
    EXPECT_TRUE(mgr.DeleteTimer(t, FALSE));
    EXPECT_TRUE(mgr.DeleteTimer(H(999), TRUE));
    EXPECT_TRUE(mgr.DeleteTimer(nullptr, FALSE));
    EXPECT_EQ(probe.Count(), 0u);
}

// Every callback runs on one thread, one at a time, in order of expiry.
struct Overlap {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> calls{0};
    std::mutex lock;
    std::vector<std::thread::id> threads;
    std::vector<int> order;
};
struct OverlapArg {
    Overlap* o;
    int id;
};

void OverlapCallback(PVOID p, BOOLEAN)
{
    OverlapArg* a = static_cast<OverlapArg*>(p);
    int now = ++a->o->inside;
    int most = a->o->most;
    while (now > most && !a->o->most.compare_exchange_weak(most, now)) {}
    {
        std::lock_guard<std::mutex> g(a->o->lock);
        a->o->threads.push_back(std::this_thread::get_id());
        a->o->order.push_back(a->id);
    }
    std::this_thread::sleep_for(2ms);
    a->o->calls++;
    --a->o->inside;
}

TEST_F(TimerQueueManagerTest, CallbacksRunOneAtATimeOnOneThreadInExpiryOrder)
{
    Overlap o;
    std::vector<OverlapArg> args;
    for (int i = 0; i < 6; i++) args.push_back({&o, i});
    HANDLE q = mgr.CreateTimerQueue();
    // Created in reverse of their due times: the calls follow the due times.
    for (int i = 5; i >= 0; i--) {
        HANDLE t = nullptr;
        ASSERT_TRUE(mgr.CreateTimer(&t, q, OverlapCallback, &args[i], 20 + 10 * i, 0));
    }
    ASSERT_TRUE(Eventually([&] { return o.calls.load() == 6; }));
    EXPECT_EQ(o.most.load(), 1);
    std::lock_guard<std::mutex> g(o.lock);
    for (auto id : o.threads) EXPECT_EQ(id, o.threads[0]);
    EXPECT_EQ(o.order, std::vector<int>({0, 1, 2, 3, 4, 5}));
    mgr.DeleteTimerQueue(q, TRUE);
}

// A callback that deletes other timers, and its own whole queue, with waiting:
// no deadlock, and they stop.
struct Deleter {
    CLSTimerQueueManager* mgr;
    HANDLE queue;
    HANDLE other;
    std::atomic<int> calls{0};
};

void DeleteOthersAndQueue(PVOID p, BOOLEAN)
{
    Deleter* d = static_cast<Deleter*>(p);
    d->calls++;
    d->mgr->DeleteTimer(d->other, TRUE);
    d->mgr->DeleteTimerQueue(d->queue, TRUE);
}

TEST_F(TimerQueueManagerTest, CallbackMayDeleteOtherTimersAndItsQueueWithWaiting)
{
    Probe other;
    HANDLE q = mgr.CreateTimerQueue();
    Deleter d{&mgr, q, nullptr};
    HANDLE t = nullptr;
    ASSERT_TRUE(mgr.CreateTimer(&d.other, mgr.CreateTimerQueue(), RecordCall, &other, 1, 1));
    ASSERT_TRUE(mgr.CreateTimer(&t, q, DeleteOthersAndQueue, &d, 30, 1));
    ASSERT_TRUE(Eventually([&] { return d.calls.load() == 1 && mgr.GetLiveCount() == 0; }));
    size_t n = other.Count();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(d.calls.load(), 1);
    EXPECT_EQ(other.Count(), n);
}

TEST_F(TimerQueueManagerTest, NullCallbackFiresHarmlessly)
{
    HANDLE t = nullptr;
    ASSERT_TRUE(mgr.CreateTimer(&t, mgr.CreateTimerQueue(), nullptr, nullptr, 1, 1));
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(mgr.DeleteTimer(t, TRUE));
}

// A peer can make a set-up arm and kill timers at will (its segments re-arm
// retransmission timers, its set-ups arm time-outs): the manager's lines of
// each kind come in a burst, then about one a second, not one per timer.
TEST_F(TimerQueueManagerTest, TimerLinesOfAFloodAreRateLimited)
{
    cvtest::TempFolder dir;
    const std::string noIni = dir.Path() + "/nothing";
    ASSERT_EQ(S_OK, g_TraceLog.Start(dir.Path().c_str(), TRACE_TYPE_FILE, 0x08, TRACE_CAT_TIMERQUEUE, "timers",
                                     noIni.c_str()));
    constexpr int kTimers = 500;
    Probe probe;
    HANDLE q = mgr.CreateTimerQueue();
    auto start = Clock::now();
    for (int i = 0; i < kTimers; ++i) {
        HANDLE t = nullptr;
        ASSERT_TRUE(mgr.CreateTimer(&t, q, RecordCall, &probe, i % 2 ? 0 : 60000, 0));
        if (i % 2 == 0) {
            EXPECT_TRUE(mgr.DeleteTimer(t, TRUE));
        }
    }
    ASSERT_TRUE(Eventually([&] { return probe.Count() == kTimers / 2; }));
    EXPECT_TRUE(mgr.DeleteTimerQueue(q, TRUE));
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    g_TraceLog.Stop();
    const std::string text = cvtest::TraceFolderText(dir.Path());
    for (const char* line : {", DueTime: ", "DueTime adjusted", "CreateTimer: Succeeded", "DeleteTimer:",
                             "_TimerQueue_Callback: hTimer", "_TimerQueue_Callback: before",
                             "_TimerQueue_Callback: after"}) {
        SCOPED_TRACE(line);
        size_t n = cvtest::CountOf(text, line);
        EXPECT_GE(n, 1u);
        EXPECT_LE(n, 12 + static_cast<size_t>(seconds));
    }
    EXPECT_LT(text.size(), 2000 + 7 * (12 + static_cast<size_t>(seconds)) * 200) << "for " << kTimers << " timers";
}

TEST(TimerQueueTest, ProcessFunctionsWithWin32Arguments)
{
    Probe probe;
    HANDLE q = CreateTimerQueue();
    HANDLE t = nullptr;
    ASSERT_TRUE(CreateTimerQueueTimer(&t, q, RecordCall, &probe, 1, 0, WT_EXECUTEDEFAULT));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t), reinterpret_cast<uintptr_t>(q) + 1);
    ASSERT_TRUE(Eventually([&] { return probe.Count() == 1; }));
    EXPECT_TRUE(DeleteTimerQueueTimer(q, t, INVALID_HANDLE_VALUE));
    EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, t, nullptr));
    EXPECT_TRUE(DeleteTimerQueueEx(q, INVALID_HANDLE_VALUE));
}

} // namespace
