/*
 * Routes the P2P clock and timers through one global IP2PTimeSource, by default a real source that
 * reads CLOCK_MONOTONIC and forwards to the windowed-timer calls WTSetTimer and WTKillTimer.
 * SetP2PTimeSource swaps the source, and every free function forwards to whichever source is
 * current.
 */
#include "P2PClock.h"

#include <time.h>


namespace {

class CRealTimeSource final : public IP2PTimeSource {
public:
    DWORD Now() override
    {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Computed in 64 bits, then cut to 32: at 5000000 s the value 5000000000 ms becomes
        // 705032704, which is the wrap that callers handle with differences.
        uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
        return static_cast<DWORD>(ms);
    }
    UINT SetTimer(WindowedTimerHandler* handler, UINT eventId, UINT elapse, DWORD context) override
    {
        return WTSetTimer(handler, eventId, elapse, context);
    }
    void KillTimer(WindowedTimerHandler* handler, UINT eventId, DWORD context) override
    {
        WTKillTimer(handler, eventId, context);
    }
    // The handler's own destructor kills its windowed timers.
    void KillAllTimers(WindowedTimerHandler*) override {}
};

CRealTimeSource g_realSource;
IP2PTimeSource* g_source = &g_realSource;

} // namespace

// Null falls back to the built-in source, so g_source is never null.
void SetP2PTimeSource(IP2PTimeSource* source) { g_source = source ? source : &g_realSource; }
DWORD P2PGetTickCount() { return g_source->Now(); }
UINT P2PSetTimer(WindowedTimerHandler* handler, UINT eventId, UINT elapse, DWORD context)
{
    return g_source->SetTimer(handler, eventId, elapse, context);
}
void P2PKillTimer(WindowedTimerHandler* handler, UINT eventId, DWORD context)
{
    g_source->KillTimer(handler, eventId, context);
}
void P2PKillAllTimers(WindowedTimerHandler* handler) { g_source->KillAllTimers(handler); }
