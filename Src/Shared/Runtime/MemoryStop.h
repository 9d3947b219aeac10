// The process's one rule for an allocation failure that reaches the top of a
// thread. Code that can handle a failed allocation where it happens does so
// there (a timer keeps its node and fires again, a readiness pass is tried
// again, a document admits nothing); a std::bad_alloc that comes up to a
// thread's entry has left the work it came through part-done, so the process
// stops in order instead of through std::terminate: one line at fatal level
// that names memory and the thread, then WM_CLOSE from a record set aside when
// the message queue was made (the request itself needs no memory). The loop
// dispatches what was posted before it, main shuts down as after any WM_CLOSE,
// and its exit status then tells (MemoryStopRequested).
//
// A thread entry runs its loop, or each call out of its loop whose own
// bookkeeping (a running mark, a reference, a join) must survive the failure,
// through RunOrStopForMemory. Threads: any.
#pragma once

#include <new>

// Writes the line (each request; repeats rate-limited) and, the first time,
// asks the message loop to end. `where` names the thread or loop.
void RequestMemoryStop(const char* where) noexcept;

// Whether an allocation failure asked the process to stop.
bool MemoryStopRequested() noexcept;

// Runs body(); a std::bad_alloc out of it becomes RequestMemoryStop(where)
// and false. Other exceptions are not this rule's.
template <class Body>
bool RunOrStopForMemory(const char* where, Body&& body) noexcept
{
    try {
        body();
        return true;
    } catch (const std::bad_alloc&) {
        RequestMemoryStop(where);
        return false;
    }
}
