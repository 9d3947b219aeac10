// SingletonWindowedTimer: the windowed-timer service behind WTSetTimer and
// WTKillTimer. It owns a hidden window, one timer queue and the table of
// running timers. Each expiry runs WindowedTimerCallback on the timer thread,
// which only posts WM_WINDOWED_TIMER (wParam = timer id) to the hidden window;
// OnMessage then looks the id up and calls the handler's OnTimer.
//
// Ids count from 1 per instance and are never reused, so an expiry still
// queued for a killed timer finds no entry and is dropped, and can never reach
// a newer timer.
//
// Threads: created, used and released on the window thread; the table has no
// lock and is touched only there. The callback touches nothing but
// PostMessage.
#pragma once

#include <map>

#include "MsgrWndBase.h"
#include "StaticSingleton.h"
#include "TimerQueue.h"
#include "WindowedTimerHandler.h"

constexpr UINT WM_WINDOWED_TIMER = 1025;

class SingletonWindowedTimer : public StaticSingleton<SingletonWindowedTimer>, public CMsgrWndBase {
public:
    // Creates the hidden window and the timer queue.
    SingletonWindowedTimer();
    // Forgets every timer, destroys the window, then deletes the queue with
    // waiting; expiries arriving in between go to a destroyed window.
    ~SingletonWindowedTimer() override;

    UINT WTSetTimer(WindowedTimerHandler* handler, UINT eventId, UINT interval, DWORD context);
    void WTKillTimer(WindowedTimerHandler* handler, UINT eventId, DWORD context);
    // Stops every timer of one handler.
    void WTKillHandlerTimers(WindowedTimerHandler* handler);
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

    size_t GetTimerCount() const { return m_timers.size(); }

private:
    struct CEntry {
        WindowedTimerHandler* handler;
        UINT eventId;
        DWORD context;
        HANDLE timer; // in m_queue
    };

    static void WindowedTimerCallback(PVOID parameter, BOOLEAN fired);

    std::map<UINT, CEntry> m_timers; // by timer id, in id order
    HANDLE m_queue = nullptr;
    UINT m_lastId = 0;
};
