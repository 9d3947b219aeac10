// The P2P millisecond clock and the windowed timers of the P2P transport, behind
// one seam.
//
// The clock is the process's elapsed time (CLOCK_MONOTONIC) in milliseconds,
// truncated to 32 bits: it wraps, and every comparison of two readings uses
// their unsigned (or signed 32-bit) difference. The timers are the windowed
// timers of the runtime (WTSetTimer, WTKillTimer): periodic until killed,
// delivered as WindowedTimerHandler::OnTimer on the main thread.
//
// Tests install their own IP2PTimeSource (a virtual clock that fires due
// timers in order), so time-outs of minutes run without waiting. Everything
// here runs on the main thread.
#pragma once

#include "WindowedTimerHandler.h"

class IP2PTimeSource {
public:
    virtual DWORD Now() = 0;
    virtual UINT SetTimer(WindowedTimerHandler* handler, UINT eventId, UINT elapse, DWORD context) = 0;
    virtual void KillTimer(WindowedTimerHandler* handler, UINT eventId, DWORD context) = 0;
    // Stops every timer of a handler that is being destroyed.
    virtual void KillAllTimers(WindowedTimerHandler* handler) = 0;

protected:
    ~IP2PTimeSource() = default;
};

// The source in use; null restores the real clock and windowed timers.
void SetP2PTimeSource(IP2PTimeSource* source);

DWORD P2PGetTickCount();
UINT P2PSetTimer(WindowedTimerHandler* handler, UINT eventId, UINT elapse, DWORD context);
void P2PKillTimer(WindowedTimerHandler* handler, UINT eventId, DWORD context);
void P2PKillAllTimers(WindowedTimerHandler* handler);
