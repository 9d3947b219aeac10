// The window system on a private manager, so that handles start at 1 and the
// queue may be closed without touching the process's own.
#include "WindowManager.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct Seen {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
// Only messages dispatched on the thread that set this pointer are recorded, and none while it is
// null. That covers teardown and the test without the fixture, whose SetUp never runs.
thread_local std::vector<Seen>* t_seen = nullptr;

// Records every message and answers 0. WM_MSGR_CREATE's lParam is swapped for the creation
// parameter, so tests compare it with the pointer they passed.
LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // For the creation message keep the parameter the record carries: the
    // record itself lives only during the call.
    if (message == WM_MSGR_CREATE) lParam = reinterpret_cast<LPARAM>(reinterpret_cast<CREATESTRUCT*>(lParam)->lpCreateParams);
    if (t_seen) t_seen->push_back({hwnd, message, wParam, lParam});
    return 0;
}

class WindowManagerTest : public ::testing::Test {
protected:
    // The procedure is registered before any window exists, because CreateWindow without one
    // returns handle 0.
    void SetUp() override
    {
        t_seen = &seen;
        mgr.RegisterWindowProc(RecordingProc);
    }
    void TearDown() override { t_seen = nullptr; }

    // A fresh manager per test, so each test's first handle is 1.
    CLSWindowManager mgr;
    std::vector<Seen> seen;
};

TEST_F(WindowManagerTest, HandlesCountFromOneAndAreNeverReused)
{
    HWND a = mgr.CreateWindow(nullptr);
    HWND b = mgr.CreateWindow(nullptr);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(mgr.DestroyWindow(a), S_OK);
    // A second destroy of the same handle gives S_FALSE, as does a handle never made (77).
    EXPECT_EQ(mgr.DestroyWindow(a), S_FALSE);
    EXPECT_EQ(mgr.DestroyWindow(77), S_FALSE);
    EXPECT_FALSE(mgr.IsWindow(a));
    EXPECT_TRUE(mgr.IsWindow(b));
    // Number 1 was freed above but is not handed out again: the next handle is 3.
    EXPECT_EQ(mgr.CreateWindow(nullptr), 3u);
}

TEST_F(WindowManagerTest, CreateSendsCreateSynchronouslyWithTheParameter)
{
    int object = 0;
    HWND h = mgr.CreateWindow(&object);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].hwnd, h);
    EXPECT_EQ(seen[0].message, WM_MSGR_CREATE);
    EXPECT_EQ(seen[0].wParam, 0u);
    EXPECT_EQ(seen[0].lParam, reinterpret_cast<LPARAM>(&object));
    // The object stays 0 because RecordingProc never calls SetWindowObject.
    EXPECT_EQ(mgr.GetWindowObject(h), 0); // binding is the procedure's job
}

TEST(WindowManagerNoProcTest, CreateWithoutProcedureGivesNoHandle)
{
    CLSWindowManager mgr;
    EXPECT_FALSE(mgr.HasWindowProc());
    EXPECT_EQ(mgr.CreateWindow(nullptr), 0u);
    EXPECT_FALSE(mgr.IsWindow(1));
    mgr.RegisterWindowProc(RecordingProc);
    // The refused create consumed no number, so the first real handle is still 1.
    EXPECT_EQ(mgr.CreateWindow(nullptr), 1u); // no number was used up
}

TEST_F(WindowManagerTest, BindingOnlyForLiveHandles)
{
    HWND h = mgr.CreateWindow(nullptr);
    mgr.SetWindowObject(h, 1234);
    EXPECT_EQ(mgr.GetWindowObject(h), 1234);
    // Binding a handle that is not live is ignored and does not bring a window into being.
    mgr.SetWindowObject(99, 5);
    EXPECT_EQ(mgr.GetWindowObject(99), 0);
    EXPECT_FALSE(mgr.IsWindow(99));
    mgr.DestroyWindow(h);
    EXPECT_EQ(mgr.GetWindowObject(h), 0);
}

TEST_F(WindowManagerTest, MessagesForMissingWindowsAreAcceptedAndDropped)
{
    HWND live = mgr.CreateWindow(nullptr);
    HWND gone = mgr.CreateWindow(nullptr);
    mgr.DestroyWindow(gone);
    seen.clear();
    EXPECT_TRUE(mgr.PostMessage(0, 1100, 1, 2));
    EXPECT_TRUE(mgr.PostMessage(4242, 1100, 1, 2));
    EXPECT_TRUE(mgr.PostMessage(gone, 1100, 1, 2));
    EXPECT_TRUE(mgr.PostMessage(live, 1101, 3, -4));
    // Each of the four posts is dispatched with S_OK, including those for handle 0, never-made
    // 4242 and destroyed 'gone'. Only the live window's message reaches the procedure, and its
    // lParam -4 comes back signed.
    for (int i = 0; i < 4; i++) EXPECT_EQ(mgr.DispatchNextMessage(FALSE), S_OK) << i;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].hwnd, live);
    EXPECT_EQ(seen[0].message, 1101u);
    EXPECT_EQ(seen[0].wParam, 3u);
    EXPECT_EQ(seen[0].lParam, -4);
}

TEST_F(WindowManagerTest, WindowDestroyedAfterPostingLosesItsMessage)
{
    HWND h = mgr.CreateWindow(nullptr);
    seen.clear();
    mgr.PostMessage(h, 1100, 0, 0);
    // Destroyed after the post but before the pump: the queued message is dropped at dispatch
    // time.
    mgr.DestroyWindow(h);
    EXPECT_EQ(mgr.PumpPendingMessages(), S_OK);
    EXPECT_TRUE(seen.empty());
}

TEST_F(WindowManagerTest, PointersTravelWholeInBothParameters)
{
    HWND h = mgr.CreateWindow(nullptr);
    seen.clear();
    int value = 0;
    mgr.PostMessage(h, 1100, reinterpret_cast<WPARAM>(&value), reinterpret_cast<LPARAM>(&seen));
    mgr.PumpPendingMessages();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(reinterpret_cast<int*>(seen[0].wParam), &value);
    EXPECT_EQ(reinterpret_cast<std::vector<Seen>*>(seen[0].lParam), &seen);
}

TEST_F(WindowManagerTest, PumpOnEmptyOpenQueueReturnsAtOnce)
{
    EXPECT_EQ(mgr.PumpPendingMessages(), S_OK);
    // FALSE means no waiting: an open but empty queue answers E_QUEUE_EMPTY at once.
    EXPECT_EQ(mgr.DispatchNextMessage(FALSE), E_QUEUE_EMPTY);
}

// The counter doubles as the hook's argument, so CountingHook also checks that the argument is
// passed back as given.
int g_hookCalls = 0;
void CountingHook(void* arg)
{
    g_hookCalls++;
    EXPECT_EQ(arg, &g_hookCalls);
}

TEST_F(WindowManagerTest, CloseEndsTheLoopWhateverItsHandle)
{
    HWND h = mgr.CreateWindow(nullptr);
    seen.clear();
    g_hookCalls = 0;
    mgr.SetPostMessageHook(CountingHook, &g_hookCalls);
    EXPECT_TRUE(mgr.PostMessage(h, 1100, 1, 0));
    // Handle 0 with WM_CLOSE closes the queue. The hook still runs for the post queued behind it,
    // so all three posts count.
    EXPECT_TRUE(mgr.PostMessage(0, WM_CLOSE, 0, 0));
    EXPECT_TRUE(mgr.PostMessage(h, 1100, 2, 0)); // behind the close: freed undelivered
    EXPECT_EQ(g_hookCalls, 3);

    EXPECT_EQ(mgr.DispatchNextMessage(TRUE), S_OK);
    // The first dispatch delivers wParam 1. The second meets the close and drops message 2
    // undelivered.
    EXPECT_EQ(mgr.DispatchNextMessage(TRUE), E_QUEUE_CLOSED);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].wParam, 1u);

    // Closed for good: posts refused without the hook, no waiting.
    EXPECT_FALSE(mgr.PostMessage(h, 1100, 3, 0));
    EXPECT_EQ(g_hookCalls, 3);
    EXPECT_EQ(mgr.DispatchNextMessage(TRUE), E_QUEUE_CLOSED);
    EXPECT_EQ(mgr.PumpPendingMessages(), E_QUEUE_CLOSED);
    EXPECT_EQ(seen.size(), 1u);

    mgr.SetPostMessageHook(nullptr, nullptr);
}

TEST_F(WindowManagerTest, NullHookRemovesIt)
{
    g_hookCalls = 0;
    mgr.SetPostMessageHook(CountingHook, &g_hookCalls);
    mgr.PostMessage(0, 1100, 0, 0);
    mgr.SetPostMessageHook(nullptr, nullptr);
    mgr.PostMessage(0, 1100, 0, 0);
    EXPECT_EQ(g_hookCalls, 1);
    // Drains the two posts to handle 0; they reach no window.
    mgr.PumpPendingMessages();
}

// A procedure that creates, destroys and posts while it handles a message:
// nothing in the manager may be locked around it.
CLSWindowManager* g_reentrantMgr = nullptr;
// On 1100 it creates and destroys a window and posts 1101 back to the same handle, all from inside
// dispatch. The temporary window's own create message is recorded under its own handle, which the
// hwnd filter below leaves out.
LRESULT ReentrantProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    RecordingProc(hwnd, message, wParam, lParam);
    if (message == 1100) {
        HWND made = g_reentrantMgr->CreateWindow(nullptr);
        g_reentrantMgr->DestroyWindow(made);
        g_reentrantMgr->PostMessage(hwnd, 1101, 0, 0);
    }
    return 0;
}

TEST_F(WindowManagerTest, ProcedureMayCreateDestroyAndPost)
{
    g_reentrantMgr = &mgr;
    mgr.RegisterWindowProc(ReentrantProc);
    HWND h = mgr.CreateWindow(nullptr);
    mgr.PostMessage(h, 1100, 0, 0);
    EXPECT_EQ(mgr.PumpPendingMessages(), S_OK);
    std::vector<UINT> messages;
    for (const Seen& s : seen)
        if (s.hwnd == h) messages.push_back(s.message);
    // 1101 was posted during the pump yet was still delivered by that same pump call.
    EXPECT_EQ(messages, std::vector<UINT>({WM_MSGR_CREATE, 1100, 1101}));
}

TEST_F(WindowManagerTest, PostsFromOtherThreadsArriveInPostingOrder)
{
    HWND h = mgr.CreateWindow(nullptr);
    seen.clear();
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) mgr.PostMessage(h, 1100, t, i);
        });
    // Exactly 2000 waiting dispatches on this thread run while the posters are still going; TRUE
    // blocks until a message arrives.
    for (int n = 0; n < kThreads * kEach; n++) ASSERT_EQ(mgr.DispatchNextMessage(TRUE), S_OK);
    for (auto& t : threads) t.join();
    ASSERT_EQ(seen.size(), size_t(kThreads * kEach));
    // Checks order per poster only: thread t's lParams must run 0, 1, 2 and so on, starting from
    // -1 + 1. How the threads interleave is not checked.
    std::vector<LPARAM> last(kThreads, -1);
    for (const Seen& s : seen) {
        EXPECT_EQ(s.lParam, last[s.wParam] + 1);
        last[s.wParam] = s.lParam;
    }
}

} // namespace
