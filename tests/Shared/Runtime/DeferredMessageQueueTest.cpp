// The re-entrancy guard around a window object's OnMessage, used as the bridges
// use it: socket events (kDeferred) and the self-delete message (kDelete) that
// arrive while a handler of the same object runs are kept and replayed after it.
#include "DeferredMessageQueue.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "RecordingWindow.h"

namespace {

constexpr UINT kDeferred = WM_USER + 17; // 1041
constexpr UINT kDelete = WM_USER + 18;   // 1042
constexpr UINT kOther = WM_USER + 99;    // handled at once, also re-entrantly

// What the handlers did, in order; outlives a guarded object that deletes itself.
using Log = std::vector<std::string>;

class CGuarded : public CMsgrWndBase {
public:
    explicit CGuarded(Log* log) : m_guard(this), m_log(log) {}

    // Per wParam: what the handler does in the middle of its work.
    std::map<WPARAM, std::function<void(CGuarded*)>> during;

    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override
    {
        if (msg == WM_MSGR_CREATE) return 0;
        if (!m_guard.Enter() && (msg == kDeferred || msg == kDelete)) {
            m_guard.Push(msg, wParam, lParam);
            m_log->push_back("push " + std::to_string(wParam));
            m_guard.Leave();
            return 0;
        }
        if (msg == kDelete) {
            m_log->push_back("delete " + std::to_string(wParam));
            delete this; // the guard goes with it: no Leave
            return 0;
        }
        m_log->push_back("begin " + std::to_string(wParam));
        auto it = during.find(wParam);
        if (it != during.end()) it->second(this);
        m_log->push_back("end " + std::to_string(wParam));
        m_guard.Leave();
        return 0;
    }

    CDeferredMessageQueue m_guard;

private:
    Log* m_log;
};

TEST(DeferredMessageQueueTest, EnterReportsTheOutermostHandler)
{
    CDeferredMessageQueue q;
    EXPECT_TRUE(q.Enter());
    EXPECT_FALSE(q.Enter());
    q.Leave();
    q.Leave();
    EXPECT_EQ(q.GetDepth(), 0);
    // Leave with nothing kept only lowers the depth, also without a target.
    EXPECT_TRUE(q.Enter());
    q.Leave();
    EXPECT_EQ(q.GetDepth(), 0);
    EXPECT_EQ(q.GetCount(), 0u);
}

struct ReplayCase {
    const char* name;
    std::function<void(CGuarded*)> during1;                          // inside the outer handler (wParam 1)
    std::map<WPARAM, std::function<void(CGuarded*)>> others;          // inside the handlers of other messages
    Log expected;
};

TEST(DeferredMessageQueueTest, KeptMessagesReplayInArrivalOrderAfterTheOutermostHandler)
{
    auto reenter = [](WPARAM w) { return [w](CGuarded* g) { g->OnMessage(kDeferred, w, 0); }; };
    const ReplayCase cases[] = {
        {"one message re-entering", reenter(2), {}, {"begin 1", "push 2", "end 1", "begin 2", "end 2"}},
        {"three messages, oldest first",
         [](CGuarded* g) {
             g->OnMessage(kDeferred, 2, 0);
             g->OnMessage(kDeferred, 3, 0);
             g->OnMessage(kDeferred, 4, 0);
         },
         {},
         {"begin 1", "push 2", "push 3", "push 4", "end 1", "begin 2", "end 2", "begin 3", "end 3", "begin 4",
          "end 4"}},
        {"pushed during a replay: after those waiting",
         [](CGuarded* g) {
             g->OnMessage(kDeferred, 2, 0);
             g->OnMessage(kDeferred, 3, 0);
         },
         {{2, [](CGuarded* g) { g->OnMessage(kDeferred, 5, 0); }}},
         {"begin 1", "push 2", "push 3", "end 1", "begin 2", "push 5", "end 2", "begin 3", "end 3", "begin 5",
          "end 5"}},
        {"a message not deferred runs at once", [](CGuarded* g) { g->OnMessage(kOther, 7, 0); }, {},
         {"begin 1", "begin 7", "end 7", "end 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Log log;
        CGuarded g(&log);
        g.during = c.others;
        g.during[1] = c.during1;
        g.OnMessage(kDeferred, 1, 0);
        EXPECT_EQ(log, c.expected);
        EXPECT_EQ(g.m_guard.GetDepth(), 0);
        EXPECT_EQ(g.m_guard.GetCount(), 0u);
    }
}

// The self-delete message replayed after the outer handler deletes the owner
// and the guard inside the replay; the messages behind it must not run and the
// guard must not be touched again (the sanitizer build catches any use).
TEST(DeferredMessageQueueTest, AReplayedHandlerMayDestroyTheOwner)
{
    Log log;
    auto* g = new CGuarded(&log);
    g->during[1] = [](CGuarded* self) {
        self->OnMessage(kDeferred, 2, 0);
        self->OnMessage(kDelete, 3, 0);
        self->OnMessage(kDeferred, 4, 0);
    };
    g->OnMessage(kDeferred, 1, 0);
    EXPECT_EQ(log, (Log{"begin 1", "push 2", "push 3", "push 4", "end 1", "begin 2", "end 2", "delete 3"}));
}

// Re-entered through the message loop itself: the handler pumps the queue, which
// dispatches the object's next message while the first is still running.
TEST(DeferredMessageQueueTest, ReentryThroughTheMessageLoop)
{
    Log log;
    auto* g = new CGuarded(&log);
    ASSERT_EQ(g->CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE), S_OK);
    const HWND hwnd = g->GetHwnd();
    g->during[1] = [hwnd](CGuarded*) {
        PostMessage(hwnd, kDeferred, 2, 0);
        PostMessage(hwnd, kDelete, 3, 0);
        PostMessage(hwnd, kDeferred, 4, 0);
        PumpPendingMessages();
    };
    PostMessage(hwnd, kDeferred, 1, 0);
    ASSERT_TRUE(PumpUntil([&] { return log.size() >= 8; }, 2000));
    PostMessage(hwnd, kDeferred, 5, 0); // for a destroyed window: dropped
    PumpFor(20);
    EXPECT_EQ(log, (Log{"begin 1", "push 2", "push 3", "push 4", "end 1", "begin 2", "end 2", "delete 3"}));
    EXPECT_FALSE(IsWindow(hwnd));
}

} // namespace
