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
//
// Behind that rule stands the guard of the whole process (StartMemoryStopGuard),
// for what no rule of a path foresaw: once memory has run out, the end is
// certain. A stop that memory running out asked for, or any stop asked after
// memory ran out, ends the process with the program's memory status within
// MEMORY_STOP_BOUND_MS, whatever part of it is stuck (as a supervisor's stop
// time-out would, but from inside and with the reason said); and an allocation
// failure that reaches std::terminate, on any thread, ends the process at
// once with that status and one line, never with SIGABRT (as the allocation
// wrappers of OpenSSH and tinc end theirs).
#pragma once

#include <exception>
#include <new>

#include "Result.h"

// What a stop after memory ran out may take before the guard ends the process.
constexpr unsigned MEMORY_STOP_BOUND_MS = 10000;

// Writes the line (each request; repeats rate-limited) and, the first time,
// asks the message loop to end and starts the guard's bound.
void RequestMemoryStop(const char* where) noexcept;

// Whether an allocation failure asked the process to stop.
bool MemoryStopRequested() noexcept;

// Runs body(); a std::bad_alloc out of it, or the E_OUTOFMEMORY that a
// process-wide object's creation throws, becomes RequestMemoryStop(where)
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
    } catch (HRESULT hr) {
        // Any other failure ends the process as it would have at the entry.
        if (hr != E_OUTOFMEMORY) std::terminate();
        RequestMemoryStop(where);
        return false;
    }
}

// Starts the guard, once, at the start of main and before any other thread
// (which inherit no part of it): the thread that keeps the bound, made while
// there is memory for it, the terminate handler, and the new handler that
// notes that memory ran out. program names the process in its last lines,
// exitStatus is what it ends with when the guard ends it. boundMs is the
// bound (tests give a short one). False when the guard's thread could not
// start: the terminate handler still holds.
bool StartMemoryStopGuard(const char* program, int exitStatus, unsigned boundMs = MEMORY_STOP_BOUND_MS) noexcept;

// The stop begins (SIGTERM taken, or the loop ended): from now on, or from
// the moment memory runs out if it has not yet, the bound runs.
void NoteStopBegins() noexcept;

// Whether an allocation failed anywhere in the process (operator new found
// no memory, or a stop was asked for memory).
bool MemoryRanOut() noexcept;

// The end of main: the process ends as main says; the guard's thread is
// joined.
void EndMemoryStopGuard() noexcept;
