// The rule for no memory in the runtime's threads: a timer callback or a
// window procedure that runs out of memory stops the loop in order (a fatal
// line naming memory and the thread, the messages posted before dispatched,
// the timer thread going on meanwhile), and the readiness thread tries a pass
// that finds no room again instead of ending. Each case runs in a child, since
// the stop closes the process's message queue for good.
//
// The guard behind it: a stop after memory ran out that does not end is
// ended with the memory status and its reason; one that ends ends as main
// says; an allocation failure that reaches std::terminate ends the process
// with that status, on whatever thread; any other failure still aborts.
#include "MemoryStop.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#define CV_FAILING_ALLOCATIONS_HERE
#include "FailingAllocations.h"
#include "RecordingWindow.h"
#include "TimerQueue.h"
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

namespace {

constexpr int kMemoryStatus = 3;
// Short, so that a case whose stop never ends takes little of the run; the
// cases never wait for it to pass in a way that a slow machine could upset.
constexpr unsigned kBoundMs = 100;

// A stop stuck for good; SIGALRM fails the case if nothing ends it.
[[noreturn]] void HangForEver()
{
    alarm(30);
    for (;;) pause();
}

void GuardedStopThatNeverEnds()
{
    StartMemoryStopGuard("guarded", kMemoryStatus, kBoundMs);
    RequestMemoryStop("a test thread");
    HangForEver();
}

// An allocation that failed and was handled where it happened (a nothrow new
// that found nothing), then a stop (SIGTERM) that never ends.
void StopAfterAHandledFailureThatNeverEnds()
{
    StartMemoryStopGuard("guarded", kMemoryStatus, kBoundMs);
    cvtest::FailAllocation(0);
    char* none = new (std::nothrow) char[64];
    cvtest::StopFailingAllocations();
    if (none) std::exit(10);
    if (!MemoryRanOut()) std::exit(11);
    NoteStopBegins();
    HangForEver();
}

// The stop begins first; an allocation fails on its way, then it hangs.
void FailureDuringAStopThatNeverEnds()
{
    StartMemoryStopGuard("guarded", kMemoryStatus, kBoundMs);
    NoteStopBegins();
    cvtest::FailAllocation(0);
    try {
        std::string grown(4096, 'x');
    } catch (const std::bad_alloc&) {
    }
    cvtest::StopFailingAllocations();
    HangForEver();
}

// A stop for memory that ends: the process ends with main's status.
void GuardedStopThatEnds()
{
    StartMemoryStopGuard("guarded", kMemoryStatus, 60 * 1000);
    RequestMemoryStop("a test thread");
    EndMemoryStopGuard();
    std::exit(7);
}

// An ordinary stop, memory never short: no bound, however long it takes.
void OrdinaryStopTakesItsTime()
{
    StartMemoryStopGuard("guarded", kMemoryStatus, kBoundMs);
    NoteStopBegins();
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * kBoundMs));
    EndMemoryStopGuard();
    std::exit(0);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wterminate"
void NoMemoryInside() noexcept { throw std::bad_alloc(); }
#pragma GCC diagnostic pop

} // namespace

TEST(MemoryStopDeathTest, AStopAfterMemoryRanOutThatDoesNotEndIsEndedWithTheMemoryStatus)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* said = "guarded stopped: memory ran out \\(the stop did not end within 100 ms; ending now\\)";
    EXPECT_EXIT(GuardedStopThatNeverEnds(), ::testing::ExitedWithCode(kMemoryStatus), said);
    EXPECT_EXIT(StopAfterAHandledFailureThatNeverEnds(), ::testing::ExitedWithCode(kMemoryStatus), said);
    EXPECT_EXIT(FailureDuringAStopThatNeverEnds(), ::testing::ExitedWithCode(kMemoryStatus), said);
}

TEST(MemoryStopDeathTest, AStopThatEndsEndsAsMainSays)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(GuardedStopThatEnds(), ::testing::ExitedWithCode(7), "");
    EXPECT_EXIT(OrdinaryStopTakesItsTime(), ::testing::ExitedWithCode(0), "");
}

TEST(MemoryStopDeathTest, AnAllocationFailureThatReachesTerminateEndsWithTheMemoryStatus)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* said = "guarded stopped: memory ran out \\(no memory to go on; ending now\\)";
    struct Case {
        const char* name;
        void (*run)();
    } cases[] = {
        {"out of a thread", [] { std::thread([] { throw std::bad_alloc(); }).join(); }},
        {"a process-wide object's creation, out of a thread", [] {
             std::thread([] { throw static_cast<HRESULT>(E_OUTOFMEMORY); }).join();
         }},
        {"out of a noexcept function", [] { NoMemoryInside(); }},
        {"an allocation of a thread's own work", [] {
             std::thread([] {
                 cvtest::FailAllocation(0);
                 std::vector<int> work(64);
             }).join();
         }},
        {"std::terminate after memory ran out", [] {
             RequestMemoryStop("a test thread");
             std::terminate();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                StartMemoryStopGuard("guarded", kMemoryStatus, 60 * 1000);
                c.run();
            },
            ::testing::ExitedWithCode(kMemoryStatus), said);
    }
}

TEST(MemoryStopDeathTest, AnyOtherFailureStillAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            StartMemoryStopGuard("guarded", kMemoryStatus, 60 * 1000);
            std::thread([] { throw std::runtime_error("not memory"); }).join();
        },
        ::testing::KilledBySignal(SIGABRT), "not memory");
    EXPECT_EXIT(
        {
            StartMemoryStopGuard("guarded", kMemoryStatus, 60 * 1000);
            std::thread([] { throw static_cast<HRESULT>(E_FAIL); }).join();
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

TEST(MemoryStopDeathTest, AProcessWideObjectWithoutMemoryAtAThreadsEntryStopsInOrder)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunChild([] {
                    TraceToFile trace(TRACE_WARNINGS_AND_ABOVE);
                    bool went = RunOrStopForMemory("a test thread", [] { throw static_cast<HRESULT>(E_OUTOFMEMORY); });
                    if (went || !MemoryStopRequested()) return 10;
                    if (cvtest::CountOf(trace.Text(), "F|a test thread: no memory to go on; stopping in order") != 1)
                        return 11;
                    return 0;
                }),
                ::testing::ExitedWithCode(0), "");
}

// A message or a timer carries work that someone waits for: one that finds
// no memory to be made is refused, and the process stops in order.
namespace {

struct CarrierCase {
    const char* name;
    const char* line;
    bool (*made)();
};
const CarrierCase* g_carrier = nullptr;

int ACarrierWithoutMemoryStopsInOrder()
{
    TraceToFile trace(TRACE_WARNINGS_AND_ABOVE);
    // The queue and the timer thread stand before the failure.
    PostMessage(0, WM_USER, 0, 0);
    HANDLE warm = nullptr;
    CreateTimerQueueTimer(&warm, CreateTimerQueue(), Counts, nullptr, 60000, 0, 0);
    cvtest::FailAllocation(0);
    const bool made = g_carrier->made();
    cvtest::StopFailingAllocations();
    if (made || !MemoryStopRequested()) return 10;
    if (cvtest::CountOf(trace.Text(), g_carrier->line) != 1) return 11;
    return 0;
}

} // namespace

TEST(MemoryStopDeathTest, AMessageOrATimerWithoutMemoryStopsInOrder)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const CarrierCase cases[] = {
        {"a message", "F|a message post: no memory to go on; stopping in order",
         [] { return PostMessage(0, WM_USER, 0, 0) != FALSE; }},
        {"a timer", "F|a timer's creation: no memory to go on; stopping in order",
         [] {
             HANDLE timer = nullptr;
             return CreateTimerQueueTimer(&timer, CreateTimerQueue(), Counts, nullptr, 60000, 0, 0) != FALSE;
         }},
    };
    for (const CarrierCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_carrier = &c;
        EXPECT_EXIT(RunChild(ACarrierWithoutMemoryStopsInOrder), ::testing::ExitedWithCode(0), "");
    }
}
