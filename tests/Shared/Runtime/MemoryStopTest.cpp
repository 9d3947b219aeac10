// The rule for no memory in the runtime's threads: a timer callback or a
// window procedure that runs out of memory stops the loop in order (a fatal
// line naming memory and the thread, the messages posted before dispatched,
// the timer thread going on meanwhile), and the readiness thread tries a pass
// that finds no room again instead of ending. Each case runs in a child, since
// the stop closes the process's message queue for good.
#include "MemoryStop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#define CV_FAILING_ALLOCATIONS_HERE
#include "FailingAllocations.h"
#include "RecordingWindow.h"
#include "TimerQueueManager.h"
#include "TraceToFile.h"
#include "VAsyncSelect.h"

namespace {

using namespace std::chrono_literals;

// Waits (bounded) until pred holds.
template <class Pred>
bool Eventually(Pred pred)
{
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Each child ends with the code its case returns: 0 when all held.
void RunChild(int (*body)())
{
    alarm(60); // a loop that never ends fails the case instead of hanging it
    std::exit(body());
}

std::atomic<int> g_failingCalls{0};
std::atomic<int> g_otherCalls{0};

void FailsOnItsFirstCall(PVOID, BOOLEAN)
{
    if (g_failingCalls.fetch_add(1) == 0) throw std::bad_alloc();
}

void Counts(PVOID, BOOLEAN) { g_otherCalls.fetch_add(1); }

int TimerCallbackStopsTheLoop()
{
    TraceToFile trace(TRACE_WARNINGS_AND_ABOVE);
    CRecordingWindow window;
    PostMessage(window.GetHwnd(), WM_USER, 1, 0);
    CLSTimerQueueManager timers;
    HANDLE queue = timers.CreateTimerQueue();
    HANDLE failing, other;
    if (!timers.CreateTimer(&failing, queue, FailsOnItsFirstCall, nullptr, 1, 5) ||
        !timers.CreateTimer(&other, queue, Counts, nullptr, 1, 5))
        return 10;
    RunMessageLoop(); // until the WM_CLOSE the stop posts
    if (!MemoryStopRequested()) return 11;
    if (window.seen.size() != 1) return 12;
    // The timer thread went on, with both timers; a waiting delete returns.
    const int failingThen = g_failingCalls, otherThen = g_otherCalls;
    if (!Eventually([&] { return g_failingCalls > failingThen + 2 && g_otherCalls > otherThen + 2; })) return 13;
    timers.DeleteTimerQueue(queue, TRUE);
    const std::string text = trace.Text();
    if (cvtest::CountOf(text, "F|timer thread: no memory to go on; stopping in order") != 1) return 14;
    return 0;
}

int WindowProcedureStopsTheLoop()
{
    TraceToFile trace(TRACE_WARNINGS_AND_ABOVE);
    CRecordingWindow window;
    window.onMessage = [](const RecordedMessage& m) {
        if (m.wParam == 1) throw std::bad_alloc();
    };
    PostMessage(window.GetHwnd(), WM_USER, 1, 0);
    PostMessage(window.GetHwnd(), WM_USER, 2, 0);
    RunMessageLoop();
    if (!MemoryStopRequested()) return 11;
    // The message posted before the stop was dispatched too; none after it.
    if (window.seen.size() != 2 || window.seen[1].wParam != 2) return 12;
    if (PostMessage(window.GetHwnd(), WM_USER, 3, 0)) return 13;
    const std::string text = trace.Text();
    if (cvtest::CountOf(text, "F|main loop: no memory to go on; stopping in order") != 1) return 14;
    return 0;
}

std::thread::id g_testThread;
std::atomic<bool> g_armed{false};

// Called on the thread that posted: the readiness thread's first post makes
// that thread's next allocation fail.
void ArmTheReadinessThread(void*)
{
    if (std::this_thread::get_id() != g_testThread && !g_armed.exchange(true)) cvtest::FailAllocation(0);
}

int ReadinessPassWithoutRoomIsTriedAgain()
{
    TraceToFile trace(TRACE_WARNINGS_AND_ABOVE);
    g_testThread = std::this_thread::get_id();
    CRecordingWindow window;
    SetPostMessageHook(ArmTheReadinessThread, nullptr);
    constexpr UINT kMsg = WM_USER + 17;
    int first[2], more[4][2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, first) != 0) return 10;
    // One-shot: posted once, so nothing else of this socket allocates.
    if (CVAsyncSelect(first[0], window.GetHwnd(), kMsg, FD_CONNECT) != 0) return 11;
    if (!PumpUntil([&] { return !window.seen.empty(); }, 5000) || !g_armed) return 12;
    // The table outgrows the room of the passes: the next pass needs memory
    // and finds none once; the sockets are watched all the same.
    for (auto& pair : more) {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 13;
        if (CVAsyncSelect(pair[0], window.GetHwnd(), kMsg, FD_WRITE) != 0) return 14;
    }
    auto written = [&](int fd) {
        for (const auto& m : window.seen)
            if (static_cast<int>(m.wParam) == fd && m.lParam == FD_WRITE) return true;
        return false;
    };
    if (!PumpUntil([&] { return written(more[0][0]) && written(more[3][0]); }, 5000)) return 15;
    if (cvtest::CountOf(trace.Text(), "W|CVAsyncSelect: no memory for a pass over the sockets; tried again") != 1)
        return 16;
    for (auto& pair : more) CVAsyncSelect(pair[0], window.GetHwnd(), kMsg, 0);
    CVAsyncSelect(first[0], window.GetHwnd(), kMsg, 0);
    SetPostMessageHook(nullptr, nullptr);
    return 0;
}

} // namespace

TEST(MemoryStopDeathTest, ATimerCallbackOutOfMemoryStopsTheLoopInOrderAndTimersGoOn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunChild(TimerCallbackStopsTheLoop), ::testing::ExitedWithCode(0), "");
}

TEST(MemoryStopDeathTest, AWindowProcedureOutOfMemoryStopsTheLoopInOrder)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunChild(WindowProcedureStopsTheLoop), ::testing::ExitedWithCode(0), "");
}

TEST(MemoryStopDeathTest, AReadinessPassWithoutRoomIsTriedAgain)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunChild(ReadinessPassWithoutRoomIsTriedAgain), ::testing::ExitedWithCode(0), "");
}
