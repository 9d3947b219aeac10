// The start of a std::thread as a result, not an exception. A std::thread
// needs memory for its own record before the system gives it a thread, so a
// start fails two ways: std::system_error (no thread) and std::bad_alloc (no
// memory). A caller that marks the start in its own state (a running count, a
// reference for the thread) undoes that mark on either.
//
// Threads: any.
#pragma once

#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "Result.h"

// Starts body on a new thread held in *thread: S_OK; HRESULT_FROM_PTHREAD
// when the system gives no thread; E_OUTOFMEMORY when there is no memory for
// the start. *thread is left as it was on failure.
template <class Body>
HRESULT StartThread(std::thread* thread, Body&& body) noexcept
{
    try {
        *thread = std::thread(std::forward<Body>(body));
        return S_OK;
    } catch (const std::system_error& e) {
        return HRESULT_FROM_PTHREAD(e.code().value());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// The same for a thread that runs on its own (detached).
template <class Body>
HRESULT StartDetachedThread(Body&& body) noexcept
{
    std::thread thread;
    HRESULT hr = StartThread(&thread, std::forward<Body>(body));
    if (SUCCEEDED(hr)) thread.detach();
    return hr;
}
