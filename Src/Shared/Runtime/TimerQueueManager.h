// CLSTimerQueueManager: the engine behind the timer-queue functions of
// TimerQueue.h: the live timers, their schedule on CLOCK_MONOTONIC, and the one
// thread that runs every callback in order of expiry.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "TimerQueue.h"

// The process has one, CLSTimerQueueManager::Instance(): made on first use,
// its thread started with the first timer and stopped at exit before the trace
// log goes. Tests make their own.
//
// Threads: create and delete from any thread; callbacks on m_thread only.
// m_lock guards every field below it and is never held while a callback runs.
class CLSTimerQueueManager {
public:
    CLSTimerQueueManager() = default;
    // Stops the timer thread (after a running callback returns); live timers
    // are dropped uncalled.
    ~CLSTimerQueueManager();
    CLSTimerQueueManager(const CLSTimerQueueManager&) = delete;
    CLSTimerQueueManager& operator=(const CLSTimerQueueManager&) = delete;

    static CLSTimerQueueManager& Instance();

    HANDLE CreateTimerQueue();
    BOOL CreateTimer(HANDLE* newTimer, HANDLE queue, WAITORTIMERCALLBACK callback, PVOID parameter, DWORD dueTime,
                     DWORD period);
    BOOL DeleteTimer(HANDLE timer, BOOL wait);
    BOOL DeleteTimerQueue(HANDLE queue, BOOL wait);

    // Timers created and not yet deleted.
    DWORD GetLiveCount();
    // Ends the timer thread; later timers are accepted but never fire. Called
    // at process exit for the process's instance.
    void Stop();

private:
    typedef std::chrono::steady_clock Clock;

    struct Timer {
        DWORD queue;
        DWORD period; // ms; 0 fires once
        WAITORTIMERCALLBACK callback;
        PVOID parameter;
        Clock::time_point due; // meaningful while scheduled
        bool scheduled;
    };

    void ThreadProc();
    bool OnTimerThread() const { return std::this_thread::get_id() == m_threadId; }
    void Unschedule(DWORD handle, Timer& timer);
    // Waits until the handle's callback does not run (caller holds lock).
    void WaitNotRunning(std::unique_lock<std::mutex>& lock, DWORD handle);
    // Waits until no callback of a timer of that queue runs, also of one that
    // was deleted earlier without waiting (caller holds lock).
    void WaitQueueNotRunning(std::unique_lock<std::mutex>& lock, DWORD queue);

    std::mutex m_lock;
    std::condition_variable m_wake;    // the schedule changed, or stop
    std::condition_variable m_idle;    // a callback returned
    DWORD m_lastHandle = 0;            // shared by queues and timers
    std::map<DWORD, Timer> m_timers;   // live timers by handle
    std::set<std::pair<Clock::time_point, DWORD>> m_schedule; // armed timers by expiry, then handle
    DWORD m_running = 0;               // handle whose callback runs now, 0 none
    DWORD m_runningQueue = 0;          // queue of that handle's timer
    bool m_started = false;
    bool m_stop = false;
    std::thread m_thread;
    std::thread::id m_threadId;
};
