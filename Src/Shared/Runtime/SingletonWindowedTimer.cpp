#include "SingletonWindowedTimer.h"

#include <vector>

#include "P2PTrace.h"

namespace {

// The callback's parameter carries both the timer id and the window to post
// to, so the timer thread never has to reach for the service (which it might
// otherwise find half destroyed, or create anew on the wrong thread).
static_assert(sizeof(PVOID) >= 8, "the timer parameter carries a window handle and a timer id");

PVOID PackTimer(HWND hwnd, UINT id)
{
    return reinterpret_cast<PVOID>((static_cast<uintptr_t>(hwnd) << 32) | id);
}

} // namespace

SingletonWindowedTimer::SingletonWindowedTimer()
{
    P2PTrace("%hs@%p: created", "SingletonWindowedTimer::SingletonWindowedTimer", this);
    CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE);
    m_queue = CreateTimerQueue();
}

SingletonWindowedTimer::~SingletonWindowedTimer()
{
    P2PTrace("%hs@%p: %u timers", "SingletonWindowedTimer::~SingletonWindowedTimer", this,
             static_cast<unsigned>(m_timers.size()));
    m_timers.clear();
    DestroyMsgrWindow();
    DeleteTimerQueueEx(m_queue, INVALID_HANDLE_VALUE);
}

void SingletonWindowedTimer::WindowedTimerCallback(PVOID parameter, BOOLEAN)
{
    uintptr_t packed = reinterpret_cast<uintptr_t>(parameter);
    PostMessage(static_cast<HWND>(packed >> 32), WM_WINDOWED_TIMER, static_cast<UINT>(packed & 0xFFFFFFFFu), 0);
}

UINT SingletonWindowedTimer::WTSetTimer(WindowedTimerHandler* handler, UINT eventId, UINT interval, DWORD context)
{
    UINT id = ++m_lastId; // used up even if the rest fails
    WTKillTimer(handler, eventId, context);
    HANDLE timer = nullptr;
    if (!CreateTimerQueueTimer(&timer, m_queue, WindowedTimerCallback, PackTimer(m_hWnd, id), interval, interval,
                               WT_EXECUTEDEFAULT)) {
        P2PTrace("%hs@%p: no timer for event %u", "SingletonWindowedTimer::WTSetTimer", this, eventId);
        return 0;
    }
    m_timers[id] = CEntry{handler, eventId, context, timer};
    P2PTrace("%hs@%p: id %u, event %u, %u ms", "SingletonWindowedTimer::WTSetTimer", this, id, eventId, interval);
    return id;
}

void SingletonWindowedTimer::WTKillTimer(WindowedTimerHandler* handler, UINT eventId, DWORD context)
{
    for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
        const CEntry& e = it->second;
        if (e.handler == handler && e.eventId == eventId && e.context == context) {
            // Waiting is short: the callback only posts.
            DeleteTimerQueueTimer(m_queue, e.timer, INVALID_HANDLE_VALUE);
            P2PTrace("%hs@%p: id %u", "SingletonWindowedTimer::WTKillTimer", this, it->first);
            m_timers.erase(it);
            return;
        }
    }
}

void SingletonWindowedTimer::WTKillHandlerTimers(WindowedTimerHandler* handler)
{
    std::vector<UINT> ids;
    for (const auto& [id, e] : m_timers) {
        if (e.handler != handler) continue;
        DeleteTimerQueueTimer(m_queue, e.timer, INVALID_HANDLE_VALUE);
        ids.push_back(id);
    }
    for (UINT id : ids) m_timers.erase(id);
    P2PTrace("%hs@%p: %u timers", "SingletonWindowedTimer::WTKillHandlerTimers", this,
             static_cast<unsigned>(ids.size()));
}

LRESULT SingletonWindowedTimer::OnMessage(UINT message, WPARAM wParam, LPARAM)
{
    if (message != WM_WINDOWED_TIMER) return 0;
    auto it = m_timers.find(static_cast<UINT>(wParam));
    if (it == m_timers.end()) return 0; // killed after the expiry was posted
    // Copied first: OnTimer may kill this timer, or delete its handler.
    CEntry e = it->second;
    e.handler->OnTimer(e.eventId, 0, e.context);
    return 0;
}
