// The lookup worker and its hand-over to the owner. The state both sides use
// lives in a CLookup with two references (owner and worker), so that either side
// may finish last: the owner no longer waits for a slow resolver when it is
// destroyed, and the worker then frees what it got.
#include "AsyncGetAddrInfo.h"

#include <strings.h>

#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "P2PTrace.h"
#include "TraceLog.h"

namespace {

std::atomic<CAsyncGetAddrInfo::PFN_GETADDRINFO> g_resolver{nullptr};
std::atomic<int> g_runningWorkers{0};

// "invalid" and every name under it are guaranteed not to exist (RFC 6761, 6.4);
// answering locally keeps such a lookup off the network.
// Read in place: the lookup's thread makes no allocation it could fail.
bool IsUnderInvalid(const std::string& host)
{
    std::string_view name = host;
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    const char* suffix = "invalid";
    const size_t n = 7;
    if (name.size() < n || strncasecmp(name.data() + name.size() - n, suffix, n) != 0) return false;
    return name.size() == n || name[name.size() - n - 1] == '.';
}

} // namespace

struct CAsyncGetAddrInfo::CLookup {
    std::atomic<int> refs{2}; // the owner's and the worker's
    std::string host;         // set before the worker starts, then read-only
    HWND hWnd = 0;
    UINT wMsg = 0;
    PFN_GETADDRINFO resolver = nullptr;

    mutable std::mutex lock; // guards the fields below
    addrinfo* result = nullptr;
    bool done = false;      // the worker stored its result
    bool abandoned = false; // the owner is gone: post nothing

    ~CLookup()
    {
        if (result) freeaddrinfo(result);
    }
    void Release()
    {
        if (--refs == 0) delete this;
    }
};

CAsyncGetAddrInfo::CAsyncGetAddrInfo() = default;

CAsyncGetAddrInfo::~CAsyncGetAddrInfo() { Drop(); }

void CAsyncGetAddrInfo::Drop()
{
    if (!m_lookup) return;
    bool done;
    {
        std::lock_guard<std::mutex> g(m_lookup->lock);
        done = m_lookup->done;
        if (!done) m_lookup->abandoned = true;
    }
    if (done)
        pthread_join(m_thread, nullptr); // it has posted and only releases now
    else
        pthread_detach(m_thread); // a slow resolver must not hold up the window thread
    m_lookup->Release();
    m_lookup = nullptr;
}

HRESULT CAsyncGetAddrInfo::Start(const char* host, HWND hWnd, UINT wMsg)
{
    if (!host) return E_INVALIDARG;
    Drop();
    CLookup* lookup = new (std::nothrow) CLookup;
    if (!lookup) return E_OUTOFMEMORY;
    try {
        lookup->host = host;
    } catch (const std::bad_alloc&) {
        delete lookup;
        return E_OUTOFMEMORY;
    }
    lookup->hWnd = hWnd;
    lookup->wMsg = wMsg;
    PFN_GETADDRINFO resolver = g_resolver.load();
    lookup->resolver = resolver ? resolver : ::getaddrinfo;

    g_runningWorkers++;
    int err = pthread_create(&m_thread, nullptr, Run, lookup);
    if (err != 0) {
        g_runningWorkers--;
        delete lookup;
        g_TraceLog.Trace("CAsyncGetAddrInfo cannot start the lookup of %s, err=%d", host, err);
        return HRESULT_FROM_PTHREAD(err);
    }
    m_lookup = lookup;
    return S_OK;
}

const addrinfo* CAsyncGetAddrInfo::GetResult() const
{
    if (!m_lookup) return nullptr;
    std::lock_guard<std::mutex> g(m_lookup->lock);
    return m_lookup->result;
}

const char* CAsyncGetAddrInfo::GetHost() const { return m_lookup ? m_lookup->host.c_str() : ""; }

void CAsyncGetAddrInfo::SetResolver(PFN_GETADDRINFO resolver) { g_resolver.store(resolver); }

int CAsyncGetAddrInfo::GetRunningWorkers() { return g_runningWorkers.load(); }

void* CAsyncGetAddrInfo::Run(void* arg)
{
    CLookup* lookup = static_cast<CLookup*>(arg);
    addrinfo* result = nullptr;
    int rc;
    if (IsUnderInvalid(lookup->host)) {
        rc = EAI_NONAME;
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        rc = lookup->resolver(lookup->host.c_str(), nullptr, &hints, &result);
        if (rc != 0) result = nullptr; // a failing resolver leaves nothing to free
    }
    P2PTrace("CAsyncGetAddrInfo::Run(%s) returns %d", lookup->host.c_str(), rc);
    {
        std::lock_guard<std::mutex> g(lookup->lock);
        lookup->result = result; // freed with the lookup, by whichever side is last
        lookup->done = true;
        if (!lookup->abandoned) PostMessage(lookup->hWnd, lookup->wMsg, 0, 0);
    }
    lookup->Release();
    g_runningWorkers--;
    return nullptr;
}
