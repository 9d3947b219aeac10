// CAsyncGetAddrInfo: one host-name lookup on a worker thread, its end posted as a
// window message, so the window thread never waits for the system resolver.
//
//     m_lookup.Start ("echo.example.net", m_hWnd, WM_ECHO_LOOKUP);
//     ...  OnMessage (WM_ECHO_LOOKUP, 0, 0):
//     const addrinfo* list = m_lookup.GetResult (); // null: the lookup failed
//
// The message (window, message, 0, 0) comes whatever the outcome. Names under the
// special-use domain ".invalid" never resolve: they fail at once without asking a
// name server.
//
// Owner: usually a member of the window object it notifies.
// Threads: Start, GetResult and the destructor on the owner's thread (the window
// thread); the worker only resolves and posts. Destroying the object while the
// resolver is still busy does not wait for it: the worker is detached, posts
// nothing and frees its own result when the resolver returns.
#pragma once

#include <netdb.h>
#include <pthread.h>

#include <atomic>

#include "Result.h"
#include "Window.h"

class CAsyncGetAddrInfo {
public:
    // The resolver the workers call; ::getaddrinfo unless a test replaced it.
    typedef int (*PFN_GETADDRINFO)(const char* host, const char* service, const addrinfo* hints, addrinfo** result);

    CAsyncGetAddrInfo();
    ~CAsyncGetAddrInfo();
    CAsyncGetAddrInfo(const CAsyncGetAddrInfo&) = delete;
    CAsyncGetAddrInfo& operator=(const CAsyncGetAddrInfo&) = delete;

    // Copies host and starts the worker: any family, stream sockets, no service.
    // E_INVALIDARG for a null host, E_OUTOFMEMORY, or HRESULT_FROM_PTHREAD (no
    // message will come). Each object serves one lookup at a time: a new Start
    // drops the previous lookup first, as the destructor does (its result is
    // freed; if it still runs, its message will not come).
    HRESULT Start(const char* host, HWND hWnd, UINT wMsg);

    // The address list, owned by this object; null before the lookup ended and
    // when it failed (the resolver's error code is not kept).
    const addrinfo* GetResult() const;

    // The host name given to Start ("" before it).
    const char* GetHost() const;

    // Test hooks: replaces the resolver of lookups started from now on (null
    // restores ::getaddrinfo), and counts workers still running, detached ones too.
    static void SetResolver(PFN_GETADDRINFO resolver);
    static int GetRunningWorkers();

private:
    struct CLookup;
    static void* Run(void* lookup);
    // Lets go of the current lookup: joins a finished worker, detaches a running
    // one (which then posts nothing and frees its own result).
    void Drop();

    CLookup* m_lookup = nullptr; // shared with the worker; null until Start
    pthread_t m_thread{};        // valid while m_lookup is set
};
