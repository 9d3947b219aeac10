// Timer queues with the Win32 names and argument lists: a caller creates a
// queue, creates timers in it that call a WAITORTIMERCALLBACK after a due time
// and then every period, and deletes single timers or whole queues, waiting for
// a running callback or not.
//
// Every callback of the process runs on one timer thread, one at a time, in
// order of expiry, never under a timer-queue lock; a callback that blocks
// delays every timer. Time is CLOCK_MONOTONIC, so setting the wall clock moves
// no timer.
//
// Schedule: the first call comes dueTime ms after creation (0 counts as 1 ms);
// as each call starts the timer is set to come again period ms later; a period
// of 0 makes it fire exactly once.
//
// Deletion with completion INVALID_HANDLE_VALUE waits: when it returns the
// callback is not running and never runs again. From inside a timer's own
// callback it does not wait for itself (the callback, the caller, runs to its
// end). Deletion with any other completion (usually null) only stops new
// calls; a call already running finishes after it returns.
//
// Handles: queues and timers are numbered 1, 2, 3, ... from one shared counter,
// never reused. HANDLE is pointer-sized, as Win32 code expects (NULL and
// nullptr both pass as "no completion").
#pragma once

#include <cstdint>

#include "Types.h"

typedef void* HANDLE;
typedef void* PVOID;
typedef BYTE BOOLEAN;

// Called on the timer thread with the parameter given at creation; fired is
// always TRUE.
typedef void (*WAITORTIMERCALLBACK)(PVOID parameter, BOOLEAN fired);

// As the completion argument of a deletion: wait for a running callback.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// Creation flags are accepted and ignored.
constexpr ULONG WT_EXECUTEDEFAULT = 0x00000000;

// A new queue handle; never fails.
HANDLE CreateTimerQueue();
// TRUE with the new timer's handle in *newTimer; FALSE on failure (then
// *newTimer is untouched). A timer that finds no memory to be made also asks
// the process to stop (MemoryStop.h): whoever waits for its call would wait
// for good. The queue handle is not checked.
BOOL CreateTimerQueueTimer(HANDLE* newTimer, HANDLE timerQueue, WAITORTIMERCALLBACK callback, PVOID parameter,
                           DWORD dueTime, DWORD period, ULONG flags);
// Deletes one timer; waits when completion is INVALID_HANDLE_VALUE. Always
// TRUE, also for a timer that does not exist. The queue argument is ignored.
BOOL DeleteTimerQueueTimer(HANDLE timerQueue, HANDLE timer, HANDLE completion);
// Deletes every timer of the queue, waiting as above; a waiting delete also
// waits for a running callback of a timer of the queue that was deleted
// earlier without waiting. Always TRUE.
BOOL DeleteTimerQueueEx(HANDLE timerQueue, HANDLE completion);
