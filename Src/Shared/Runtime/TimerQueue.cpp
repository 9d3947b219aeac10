// The Win32-named timer-queue functions over the process's one manager.
#include "TimerQueue.h"

#include "TimerQueueManager.h"

HANDLE CreateTimerQueue() { return CLSTimerQueueManager::Instance().CreateTimerQueue(); }

BOOL CreateTimerQueueTimer(HANDLE* newTimer, HANDLE timerQueue, WAITORTIMERCALLBACK callback, PVOID parameter,
                           DWORD dueTime, DWORD period, ULONG)
{
    // The flags argument is dropped, and the manager raises a dueTime of 0 to 1 ms.
    return CLSTimerQueueManager::Instance().CreateTimer(newTimer, timerQueue, callback, parameter, dueTime, period);
}

BOOL DeleteTimerQueueTimer(HANDLE, HANDLE timer, HANDLE completion)
{
    // Only INVALID_HANDLE_VALUE waits; null or any other completion handle just stops new calls.
    return CLSTimerQueueManager::Instance().DeleteTimer(timer, completion == INVALID_HANDLE_VALUE);
}

BOOL DeleteTimerQueueEx(HANDLE timerQueue, HANDLE completion)
{
    // The same waiting rule applies to the timers of a whole queue.
    return CLSTimerQueueManager::Instance().DeleteTimerQueue(timerQueue, completion == INVALID_HANDLE_VALUE);
}
