#include "TimerQueueManager.h"

#include <cstdlib>
#include <new>
#include <system_error>

#include "MemoryStop.h"
#include "TraceLog.h"

namespace {

constexpr DWORD kTraceFlags = TRACE_CAT_TIMERQUEUE;

DWORD ToNumber(HANDLE h) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(h)); }
HANDLE ToHandle(DWORD n) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(n)); }

CLSTimerQueueManager* g_processManager = nullptr;

// Registered when the process's timer thread starts, that is after every
// static object the callbacks may use (the trace log) was built, so it runs
// before their destructors.
void StopProcessTimerThread() { g_processManager->Stop(); }

} // namespace

CLSTimerQueueManager& CLSTimerQueueManager::Instance()
{
    // Never destroyed: other threads may still create or delete timers while
    // the process exits. Its thread is stopped at exit instead.
    static CLSTimerQueueManager* instance = g_processManager = new CLSTimerQueueManager;
    return *instance;
}

CLSTimerQueueManager::~CLSTimerQueueManager() { Stop(); }

void CLSTimerQueueManager::Stop()
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
        thread = std::move(m_thread);
    }
    m_wake.notify_all();
    if (!thread.joinable()) return;
    // A callback that ends the process stops the thread it runs on: let that
    // thread finish its callback on its own.
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

HANDLE CLSTimerQueueManager::CreateTimerQueue()
{
    g_TraceLog.TraceI(kTraceFlags, "CreateTimerQueue");
    std::lock_guard<std::mutex> lock(m_lock);
    return ToHandle(++m_lastHandle);
}

BOOL CLSTimerQueueManager::CreateTimer(HANDLE* newTimer, HANDLE queue, WAITORTIMERCALLBACK callback, PVOID parameter,
                                       DWORD dueTime, DWORD period)
{
    TRACE_LIMITED(TraceI, kTraceFlags, "CreateTimer: TimerQueue: %u, DueTime: %u", ToNumber(queue), dueTime);
    if (!newTimer) {
        g_TraceLog.TraceI(kTraceFlags, "CreateTimer: Failed.");
        return FALSE;
    }
    if (dueTime == 0) {
        dueTime = 1;
        TRACE_LIMITED(TraceI, kTraceFlags, "CreateTimer: TimerQueue: %u, DueTime adjusted to 1 ms", ToNumber(queue));
    }
    std::unique_lock<std::mutex> lock(m_lock);
    DWORD handle = ++m_lastHandle; // used up even if the rest fails
    size_t live;
    try {
        if (!m_started && !m_stop) {
            m_thread = std::thread(&CLSTimerQueueManager::ThreadProc, this);
            m_threadId = m_thread.get_id();
            m_started = true;
            if (this == g_processManager) std::atexit(StopProcessTimerThread);
        }
        Timer timer{ToNumber(queue), period, callback, parameter, Clock::now() + std::chrono::milliseconds(dueTime),
                    true};
        m_schedule.emplace(timer.due, handle);
        try {
            m_timers.emplace(handle, timer);
        } catch (...) {
            m_schedule.erase({timer.due, handle});
            throw;
        }
        live = m_timers.size();
    } catch (const std::bad_alloc&) {
        lock.unlock();
        // The timer carries work that someone waits for (a time-out, a retry,
        // a reconnect): never made, it would leave the waiter waiting for
        // good. The process stops in order instead.
        g_TraceLog.TraceI(kTraceFlags, "CreateTimer: Failed.");
        RequestMemoryStop("a timer's creation");
        return FALSE;
    } catch (const std::exception& e) {
        lock.unlock();
        g_TraceLog.TraceI(kTraceFlags, "CreateTimer: Failed.");
        g_TraceLog.TraceE(kTraceFlags, "CreateTimer: %s", e.what());
        return FALSE;
    }
    lock.unlock();
    m_wake.notify_one();
    *newTimer = ToHandle(handle);
    TRACE_LIMITED(TraceI, kTraceFlags, "CreateTimer: Succeeded. hTimer: %u, lstTimers size: %zu", handle, live);
    return TRUE;
}

void CLSTimerQueueManager::Unschedule(DWORD handle, Timer& timer)
{
    if (timer.scheduled) m_schedule.erase({timer.due, handle});
    timer.scheduled = false;
}

void CLSTimerQueueManager::WaitNotRunning(std::unique_lock<std::mutex>& lock, DWORD handle)
{
    // Only one callback runs at a time, on the timer thread; from that thread
    // the running callback is the caller's own, which must not be waited for.
    if (OnTimerThread()) return;
    m_idle.wait(lock, [&] { return m_running == 0 || m_running != handle; });
}

void CLSTimerQueueManager::WaitQueueNotRunning(std::unique_lock<std::mutex>& lock, DWORD queue)
{
    if (OnTimerThread()) return;
    m_idle.wait(lock, [&] { return m_running == 0 || m_runningQueue != queue; });
}

BOOL CLSTimerQueueManager::DeleteTimer(HANDLE timer, BOOL wait)
{
    DWORD handle = ToNumber(timer);
    TRACE_LIMITED(TraceI, kTraceFlags, "DeleteTimer: hTimer: %u, fWait: %d", handle, wait);
    std::unique_lock<std::mutex> lock(m_lock);
    auto it = m_timers.find(handle);
    if (it != m_timers.end()) {
        Unschedule(handle, it->second);
        m_timers.erase(it);
    }
    // Waited for even when the timer was already gone (deleted earlier without
    // waiting): the promise is that its callback no longer runs on return.
    if (wait) WaitNotRunning(lock, handle);
    return TRUE;
}

BOOL CLSTimerQueueManager::DeleteTimerQueue(HANDLE queue, BOOL wait)
{
    DWORD queueNumber = ToNumber(queue);
    g_TraceLog.TraceI(kTraceFlags, "DeleteTimerQueue: TimerQueue: %u, fWait: %d", queueNumber, wait);
    std::unique_lock<std::mutex> lock(m_lock);
    for (auto it = m_timers.begin(); it != m_timers.end();) {
        if (it->second.queue == queueNumber) {
            Unschedule(it->first, it->second);
            it = m_timers.erase(it);
        } else {
            ++it;
        }
    }
    // A waiting queue delete promises that no callback of the queue runs on
    // return, including one whose timer was deleted earlier without waiting
    // (a one-shot timer that dropped its own handle): owners free what the
    // callbacks use right after it.
    if (wait) WaitQueueNotRunning(lock, queueNumber);
    return TRUE;
}

DWORD CLSTimerQueueManager::GetLiveCount()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<DWORD>(m_timers.size());
}

void CLSTimerQueueManager::ThreadProc()
{
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stop) {
        if (m_schedule.empty()) {
            m_wake.wait(lock);
            continue;
        }
        Clock::time_point now = Clock::now();
        auto first = m_schedule.begin();
        if (first->first > now) {
            // By value: the entry may be erased while this thread waits.
            Clock::time_point due = first->first;
            m_wake.wait_until(lock, due);
            continue;
        }
        DWORD handle = first->second;
        Timer& timer = m_timers.at(handle);
        // Set to come again period ms after this call starts; a period of 0
        // fires once and stays live, unscheduled, until deleted. The entry's
        // node is used again, so coming again needs no memory: a periodic
        // timer keeps its schedule however little is left.
        auto entry = m_schedule.extract(first);
        timer.scheduled = timer.period != 0;
        if (timer.scheduled) {
            timer.due = now + std::chrono::milliseconds(timer.period);
            entry.value() = {timer.due, handle};
            m_schedule.insert(std::move(entry));
        }
        WAITORTIMERCALLBACK callback = timer.callback;
        PVOID parameter = timer.parameter;
        m_running = handle;
        m_runningQueue = timer.queue;
        lock.unlock();

        TRACE_LIMITED(TraceI, kTraceFlags, "_TimerQueue_Callback: hTimer: %u", handle);
        TRACE_LIMITED(TraceI, kTraceFlags, "_TimerQueue_Callback: before. pfnCallback = %p",
                      reinterpret_cast<void*>(callback));
        // A callback that runs out of memory stops the process in order; this
        // thread goes on (other timers, and the waits of their deletes).
        if (callback) RunOrStopForMemory("timer thread", [&] { callback(parameter, TRUE); });
        TRACE_LIMITED(TraceI, kTraceFlags, "_TimerQueue_Callback: after");

        lock.lock();
        m_running = 0;
        m_runningQueue = 0;
        m_idle.notify_all();
    }
}
