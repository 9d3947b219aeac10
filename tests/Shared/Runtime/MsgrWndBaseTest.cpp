// Message windows on the process's own window system.
#include "MsgrWndBase.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

class TestWindow : public CMsgrWndBase {
public:
    struct Got {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    std::vector<Got> got;
    HWND hwndSeenAtCreate = 0;

    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        // Captured during the create message, to show the handle is bound before OnMessage first
        // runs.
        if (message == WM_MSGR_CREATE) hwndSeenAtCreate = m_hWnd;
        got.push_back({message, wParam, lParam});
        return 0;
    }
};

TEST(MsgrWndBaseTest, CreateBindsBeforeOnMessageAndRegistersTheProcedure)
{
    TestWindow w;
    // Creating registers a class named after the window with Class appended, which GetClassInfoEx
    // then finds.
    EXPECT_EQ(w.CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE), S_OK);
    WNDCLASSEX wc = {};
    EXPECT_TRUE(GetClassInfoEx(nullptr, "UnnamedWindowClass", &wc));
    ASSERT_NE(w.GetHwnd(), 0u);
    EXPECT_EQ(w.hwndSeenAtCreate, w.GetHwnd());
    EXPECT_EQ(w.GetParentHwnd(), HWND_MESSAGE);
    EXPECT_TRUE(IsWindow(w.GetHwnd()));
    // The window's user data holds the object's address as a CMsgrWndBase pointer.
    EXPECT_EQ(GetWindowLongPtr(w.GetHwnd(), GWLP_USERDATA), reinterpret_cast<LONG_PTR>(static_cast<CMsgrWndBase*>(&w)));
    // Creation delivered WM_MSGR_CREATE exactly once, before CreateMsgrWindow returned.
    ASSERT_EQ(w.got.size(), 1u);
    EXPECT_EQ(w.got[0].message, WM_MSGR_CREATE);

    TestWindow second;
    second.CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE);
    // Handles are numbered in creation order: the second window's handle is one above the first.
    EXPECT_EQ(second.GetHwnd(), w.GetHwnd() + 1);
}

TEST(MsgrWndBaseTest, NullClassNameCreatesNothing)
{
    TestWindow w;
    // A null class name fails with E_FAIL before any handle, parent or message is set.
    EXPECT_EQ(w.CreateMsgrWindowEx(nullptr, 0, nullptr, "x", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr, 0),
              E_FAIL);
    EXPECT_EQ(w.GetHwnd(), 0u);
    EXPECT_EQ(w.GetParentHwnd(), 0u);
    EXPECT_TRUE(w.got.empty());
}

TEST(MsgrWndBaseTest, MessagesFromAnotherThreadReachOnMessageInOrder)
{
    TestWindow w;
    w.CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE);
    w.got.clear();
    std::thread poster([&] {
        for (int i = 0; i < 100; i++) PostMessage(w.GetHwnd(), WM_USER + 1, i, -i);
    });
    // Joining first puts all hundred posts in the queue before this thread reads it.
    poster.join();
    MSG msg = {};
    msg.message = 12345;
    // GetMessage waits for, dispatches and counts one message each.
    for (int i = 0; i < 100; i++) ASSERT_EQ(GetMessage(&msg, 0, 0, 0), 1);
    EXPECT_EQ(msg.message, 12345u); // the record is left untouched
    ASSERT_EQ(w.got.size(), 100u);
    for (int i = 0; i < 100; i++) {
        EXPECT_EQ(w.got[i].message, WM_USER + 1);
        // Each message keeps its own parameters and its posting order: the i-th carries i and -i.
        EXPECT_EQ(w.got[i].wParam, WPARAM(i));
        EXPECT_EQ(w.got[i].lParam, LPARAM(-i));
    }
}

TEST(MsgrWndBaseTest, DestroyReportsWhetherAWindowWasLiveAndClearsBothFields)
{
    TestWindow w;
    EXPECT_FALSE(w.DestroyMsgrWindow()); // never created
    w.CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE);
    HWND h = w.GetHwnd();
    // Queued before the window goes away, to show that destruction drops it.
    PostMessage(h, WM_USER, 0, 0);
    EXPECT_TRUE(w.DestroyMsgrWindow());
    EXPECT_EQ(w.GetHwnd(), 0u);
    EXPECT_EQ(w.GetParentHwnd(), 0u);
    EXPECT_FALSE(IsWindow(h));
    // A second destroy finds no live window and reports false.
    EXPECT_FALSE(w.DestroyMsgrWindow());
    w.got.clear();
    EXPECT_EQ(PumpPendingMessages(), S_OK);
    EXPECT_TRUE(w.got.empty()); // the queued message was dropped
    EXPECT_TRUE(DestroyWindow(h)); // an absent handle still gives TRUE
}

TEST(MsgrWndBaseTest, DeletedObjectReceivesNothingQueuedForIt)
{
    HWND h;
    {
        TestWindow w;
        w.CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE);
        h = w.GetHwnd();
        PostMessage(h, WM_USER, 0, 0);
    }
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(PumpPendingMessages(), S_OK); // would touch freed memory otherwise
}

// WM_CLOSE closes the process's queue for good, so it runs in a child.
void CloseEndsTheProcessLoop()
{
    TestWindow w;
    w.CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE);
    w.got.clear();
    // Static, because a lambda must capture nothing to convert to the hook's plain function
    // pointer.
    static int hooks = 0;
    SetPostMessageHook([](void*) { hooks++; }, nullptr);
    PostMessage(w.GetHwnd(), WM_USER, 1, 0);
    // Handle 0 with WM_CLOSE closes the queue: the message posted after it is still counted by the
    // hook but never reaches OnMessage.
    PostMessage(0, WM_CLOSE, 0, 0);
    PostMessage(w.GetHwnd(), WM_USER, 2, 0);
    MSG msg = {};
    int rounds = 0;
    // GetMessage returns 0 once the close is reached; rounds counts the one message dispatched
    // before it, and each exit code names the check that failed.
    while (GetMessage(&msg, 0, 0, 0) != 0) {
        if (++rounds > 5) std::exit(2);
    }
    if (rounds != 1 || w.got.size() != 1 || w.got[0].wParam != 1) std::exit(3);
    if (hooks != 3) std::exit(4);
    // After the close, posting fails and the hook is not called again.
    if (PostMessage(w.GetHwnd(), WM_USER, 3, 0) || hooks != 3) std::exit(5);
    if (GetMessage(&msg, 0, 0, 0) != 0) std::exit(6);
    if (PumpPendingMessages() != E_QUEUE_CLOSED) std::exit(7);
    std::exit(0);
}

TEST(MsgrWndBaseDeathTest, CloseEndsTheProcessLoop)
{
    // The threadsafe style re-executes the test binary to run only this test in the child, instead
    // of forking a process that has running threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CloseEndsTheProcessLoop(), ::testing::ExitedWithCode(0), "");
}

} // namespace
