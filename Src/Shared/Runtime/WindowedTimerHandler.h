// Windowed timers: periodic timer events delivered on the window thread (the
// thread that runs the message loop) instead of on the timer thread, so that an
// object's timer handling needs no locks against its message handling. The P2P
// sessions and transport use them for retransmission, receive time-outs,
// bridge connection time-outs, NAT probing and packet scheduling.
//
//     class CBridge : public CMsgrWndBase, public WindowedTimerHandler {
//         void OnTimer(UINT eventId, UINT, DWORD context) override;
//     };
//     WTSetTimer(this, TIMER_RETRY, 500, 0);   // every 500 ms until killed
//     WTKillTimer(this, TIMER_RETRY, 0);
//
// A timer is identified by (handler, event id, context). Timers are periodic;
// a user that wants one event kills the timer in its OnTimer. Everything here,
// and every OnTimer, runs on the window thread.
#pragma once

#include "Window.h"

class WindowedTimerHandler {
public:
    WindowedTimerHandler() = default;
    // Kills every timer of this handler, when the windowed-timer service
    // exists; it never brings a released service back for that.
    virtual ~WindowedTimerHandler();
    // One expiry, on the window thread. The second argument is always 0.
    virtual void OnTimer(UINT eventId, UINT reserved, DWORD context) = 0;
};

// Starts the periodic timer of (handler, eventId, context), or restarts it
// from now under a new id if it runs. interval 0 fires once, 1 ms later.
// Returns the timer id, 0 on failure. Creates the service on first use.
UINT WTSetTimer(WindowedTimerHandler* handler, UINT eventId, UINT interval, DWORD context);
// Stops the timer of that triple if one runs: no OnTimer for it follows, even
// for expiries already queued.
void WTKillTimer(WindowedTimerHandler* handler, UINT eventId, DWORD context);
// Creates the windowed-timer service if it does not exist (at P2P start).
void WTGlobalInitialize();
// Releases the service; every timer ends with it (at P2P shut-down).
void WTGlobalShutdown();
