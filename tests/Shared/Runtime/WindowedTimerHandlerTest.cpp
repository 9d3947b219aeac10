// Windowed timers through the process's own service, window system and timer
// thread; the test thread runs the message loop.
#include "WindowedTimerHandler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "SingletonWindowedTimer.h"

namespace {

using namespace std::chrono_literals;

// Runs the loop for a while, or until pred holds.
template <class Pred>
bool PumpUntil(Pred pred, std::chrono::milliseconds limit = 2000ms)
{
    // Pumps first and tests pred after each pump, so messages dispatched by the last pump still
    // count; false comes only once the deadline has passed, and the 1 ms sleep keeps the loop from
    // spinning.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        PumpPendingMessages();
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
}
void PumpFor(std::chrono::milliseconds d)
{
    // The predicate never holds, so this always pumps for the whole of d and the false result is
    // dropped.
    PumpUntil([] { return false; }, d);
}

struct Tick {
    UINT eventId;
    UINT reserved;
    DWORD context;
};

class TestHandler : public WindowedTimerHandler {
public:
    std::vector<Tick> ticks;
    std::thread::id thread;
    bool killOnTick = false;

    // Records each call's arguments and the calling thread; with killOnTick set it kills its own
    // timer from inside the callback, before any later queued expiry is dispatched.
    void OnTimer(UINT eventId, UINT reserved, DWORD context) override
    {
        ticks.push_back({eventId, reserved, context});
        thread = std::this_thread::get_id();
        if (killOnTick) WTKillTimer(this, eventId, context);
    }
    // Ticks matching both eventId and context; the reserved argument is not compared.
    size_t Count(UINT eventId, DWORD context) const
    {
        size_t n = 0;
        for (const Tick& t : ticks) n += t.eventId == eventId && t.context == context;
        return n;
    }
};

class WindowedTimerHandlerTest : public ::testing::Test {
protected:
    // A fresh service per test, so ids count from 1.
    void SetUp() override { WTGlobalShutdown(); }
    void TearDown() override
    {
        // Pumping after the shutdown drains whatever messages the released service left queued, so
        // none reach the next test.
        WTGlobalShutdown();
        PumpPendingMessages();
    }
};

TEST_F(WindowedTimerHandlerTest, TicksArriveOnTheLoopThreadWithZeroSecondArgument)
{
    TestHandler h;
    // The first id after SetUp's shutdown is 1; interval 5 with context 0xABCD.
    EXPECT_EQ(WTSetTimer(&h, 7, 5, 0xABCD), 1u);
    ASSERT_TRUE(PumpUntil([&] { return h.ticks.size() >= 3; }));
    WTKillTimer(&h, 7, 0xABCD);
    for (const Tick& t : h.ticks) {
        EXPECT_EQ(t.eventId, 7u);
        EXPECT_EQ(t.reserved, 0u);
        EXPECT_EQ(t.context, 0xABCDu);
    }
    EXPECT_EQ(h.thread, std::this_thread::get_id());
    size_t n = h.ticks.size();
    // Expiries may already be queued when the kill runs; none of them may tick during these 30 ms.
    PumpFor(30ms);
    EXPECT_EQ(h.ticks.size(), n);
}

TEST_F(WindowedTimerHandlerTest, SettingARunningTimerRestartsItUnderANewId)
{
    TestHandler h;
    UINT first = WTSetTimer(&h, 1, 2, 0);
    std::this_thread::sleep_for(20ms); // expiries of the first id wait in the queue
    // Same handler, event and context: the running entry is replaced, so the count stays 1 while
    // the id moves from 1 to 2.
    UINT second = WTSetTimer(&h, 1, 10000, 0);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(SingletonWindowedTimer::GetInstance()->GetTimerCount(), 1u);
    PumpFor(30ms);
    EXPECT_TRUE(h.ticks.empty()); // the old id's queued expiries are ignored
}

TEST_F(WindowedTimerHandlerTest, ContextsRunIndependently)
{
    TestHandler h;
    WTSetTimer(&h, 1, 3, 100);
    WTSetTimer(&h, 1, 3, 200);
    ASSERT_TRUE(PumpUntil([&] { return h.Count(1, 100) >= 2 && h.Count(1, 200) >= 2; }));
    WTKillTimer(&h, 1, 100);
    size_t killed = h.Count(1, 100), alive = h.Count(1, 200);
    ASSERT_TRUE(PumpUntil([&] { return h.Count(1, 200) >= alive + 3; }));
    EXPECT_EQ(h.Count(1, 100), killed);
    // The kill matches on context too, so 999 leaves the context 200 timer running.
    WTKillTimer(&h, 1, 999); // no such timer: nothing happens
    EXPECT_EQ(SingletonWindowedTimer::GetInstance()->GetTimerCount(), 1u);
}

TEST_F(WindowedTimerHandlerTest, DestroyedHandlerGetsNoQueuedTick)
{
    TestHandler other;
    // This timer keeps the service alive, so the count of 1 after the delete shows all three of
    // h's timers were removed.
    WTSetTimer(&other, 9, 10000, 0);
    auto* h = new TestHandler;
    WTSetTimer(h, 1, 1, 0);
    WTSetTimer(h, 2, 1, 0);
    WTSetTimer(h, 3, 1, 5);
    std::this_thread::sleep_for(20ms); // expiries queued, not yet dispatched
    delete h;                          // ASan would report a tick reaching it
    EXPECT_EQ(SingletonWindowedTimer::GetInstance()->GetTimerCount(), 1u);
    PumpFor(20ms);
}

TEST_F(WindowedTimerHandlerTest, KillInsideOnTimerEndsTheTimer)
{
    TestHandler h;
    h.killOnTick = true;
    WTSetTimer(&h, 4, 1, 0);
    // With a 1 ms interval several expiries queue up before the first dispatch; a single tick
    // shows the kill inside OnTimer discards the rest.
    std::this_thread::sleep_for(15ms); // several expiries already queued
    ASSERT_TRUE(PumpUntil([&] { return !h.ticks.empty(); }));
    PumpFor(20ms);
    EXPECT_EQ(h.ticks.size(), 1u);
}

TEST_F(WindowedTimerHandlerTest, IntervalZeroFiresOnce)
{
    TestHandler h;
    WTSetTimer(&h, 5, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return !h.ticks.empty(); }));
    PumpFor(30ms);
    EXPECT_EQ(h.ticks.size(), 1u);
    // Its entry stays until it is killed.
    EXPECT_EQ(SingletonWindowedTimer::GetInstance()->GetTimerCount(), 1u);
    WTKillTimer(&h, 5, 0);
    EXPECT_EQ(SingletonWindowedTimer::GetInstance()->GetTimerCount(), 0u);
}

TEST_F(WindowedTimerHandlerTest, ReleasedServiceStopsTimersAndIsNotBroughtBack)
{
    auto* h = new TestHandler;
    WTGlobalInitialize();
    SingletonWindowedTimer* service = SingletonWindowedTimer::PeekInstance();
    ASSERT_NE(service, nullptr);
    // A second initialize returns the existing instance rather than a new one.
    WTGlobalInitialize();
    EXPECT_EQ(SingletonWindowedTimer::PeekInstance(), service);
    WTSetTimer(h, 1, 1, 0);
    std::this_thread::sleep_for(10ms);
    WTGlobalShutdown();
    EXPECT_EQ(SingletonWindowedTimer::PeekInstance(), nullptr);
    PumpFor(20ms);
    EXPECT_TRUE(h->ticks.empty());
    delete h; // must not create the service again
    EXPECT_EQ(SingletonWindowedTimer::PeekInstance(), nullptr);
}

TEST_F(WindowedTimerHandlerTest, GlobalShutdownReleasesTheService)
{
    TestHandler h;
    WTSetTimer(&h, 1, 1, 0);
    // The plain GlobalShutdown releases the service just as WTGlobalShutdown does.
    GlobalShutdown();
    EXPECT_EQ(SingletonWindowedTimer::PeekInstance(), nullptr);
    PumpFor(10ms);
    EXPECT_TRUE(h.ticks.empty());
}

} // namespace
