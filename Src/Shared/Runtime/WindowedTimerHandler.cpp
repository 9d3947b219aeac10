#include "WindowedTimerHandler.h"

#include "SingletonWindowedTimer.h"

WindowedTimerHandler::~WindowedTimerHandler()
{
    // Only when the service exists: a handler outliving it has no timers left,
    // and must not bring it back during shut-down.
    if (SingletonWindowedTimer* service = SingletonWindowedTimer::PeekInstance())
        service->WTKillHandlerTimers(this);
}

UINT WTSetTimer(WindowedTimerHandler* handler, UINT eventId, UINT interval, DWORD context)
{
    return SingletonWindowedTimer::GetInstance()->WTSetTimer(handler, eventId, interval, context);
}

void WTKillTimer(WindowedTimerHandler* handler, UINT eventId, DWORD context)
{
    SingletonWindowedTimer::GetInstance()->WTKillTimer(handler, eventId, context);
}

void WTGlobalInitialize() { SingletonWindowedTimer::GetInstance(); }

void WTGlobalShutdown() { SingletonWindowedTimer::ReleaseInstance(); }
