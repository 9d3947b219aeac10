#include "SocketCore.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "FeatureSettings.h"
#include "MemoryStop.h"
#include "ThreadStart.h"
#include "TraceLog.h"

HRESULT ResolveIPv4(const char* host, in_addr_t* address)
{
    if (host == nullptr || host[0] == '\0' || address == nullptr) return E_INVALIDARG;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &list);
    if (rc != 0 || list == nullptr) {
        if (list) freeaddrinfo(list);
        return E_INVALIDARG;
    }
    in_addr_t a = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(list);
    if (a == INADDR_NONE) return E_INVALIDARG;
    *address = a;
    return S_OK;
}

int GetKeepAliveIntervalSeconds()
{
    // 0 or less means the default; a day at most, so the period in
    // milliseconds cannot wrap to a short one.
    int i = GetFeatureKeepAliveIntvl();
    return i > 0 ? std::min(i, 24 * 3600) : 15;
}

DWORD GetLinkWaitLimitMs()
{
    long long i = GetKeepAliveIntervalSeconds();
    long long t = std::max(0, static_cast<int>(GetFeatureKeepAliveTime()));
    long long p = std::max(1, static_cast<int>(GetFeatureKeepAliveProbes()));
    long long s = std::clamp(t + p * i, 1LL, 24LL * 3600);
    return static_cast<DWORD>(s * 1000);
}

CDeviceSocket::~CDeviceSocket() { CloseNow(); }

void CDeviceSocket::Attach(SOCKET s)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_socket = s;
    m_closing = false;
}

SOCKET CDeviceSocket::Get()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_closing ? INVALID_SOCKET : m_socket;
}

SOCKET CDeviceSocket::GetRaw()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_socket;
}

bool CDeviceSocket::IsClosing()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_closing;
}

void CDeviceSocket::Shutdown()
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_socket != INVALID_SOCKET) {
        shutdown(m_socket, SHUT_RDWR);
        m_closing = true;
    }
}

SOCKET CDeviceSocket::Detach()
{
    std::lock_guard<std::mutex> g(m_lock);
    SOCKET s = m_socket;
    m_socket = INVALID_SOCKET;
    m_closing = true;
    return s;
}

void CDeviceSocket::CloseNow()
{
    SOCKET s;
    {
        std::lock_guard<std::mutex> g(m_lock);
        s = m_socket;
        m_socket = INVALID_SOCKET;
    }
    if (s != INVALID_SOCKET) close(s);
}

namespace {

// The send loop of a non-blocking socket: try first and wait only when it is
// full, so a socket with room costs one system call per send. attempt sends
// what is left and returns 1 when all went, 0 when some is left, -1 with
// errno set. A short write keeps the rest, in order, for when the socket has
// room again; a peer that stops reading must not hold every sender of the
// link for ever, so the waits end at waitMs in all and the link is given up
// like a dead one. A close from another thread shuts the socket down, which
// ends a wait at once (the next try then fails). Failures shut it down.
template <class ATTEMPT>
HRESULT SendLoop(CDeviceSocket* socket, SOCKET s, DWORD waitMs, const char* call, ATTEMPT attempt)
{
    std::chrono::steady_clock::time_point deadline{};
    bool waiting = false;
    for (;;) {
        int rc = attempt();
        if (rc > 0) return S_OK;
        if (rc == 0 || errno == EINTR) continue;
        if (errno != EAGAIN && errno != EINPROGRESS) {
            HRESULT hr = HRESULT_FROM_ERRNO(errno);
            g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_SOCKET, "%s() failed:%d", call, hr);
            socket->Shutdown();
            return hr;
        }
        g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_SOCKET, "Send would block\n");
        if (!waiting) {
            waiting = true;
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        }
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                HRESULT hr = HRESULT_FROM_ERRNO(ETIMEDOUT);
                g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_SOCKET, "%s() timed out after %u ms:0x%x", call, waitMs, hr);
                socket->Shutdown();
                return hr;
            }
            pollfd p{s, POLLOUT, 0};
            int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
            if (ready > 0) break; // room, or an error that the next try reports
            if (ready < 0 && errno != EINTR && errno != EAGAIN) {
                HRESULT hr = HRESULT_FROM_ERRNO(errno);
                g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_SOCKET, "%s() select failed:%d", call, hr);
                socket->Shutdown();
                return hr;
            }
        }
    }
}

} // namespace

HRESULT CDeviceSocket::Send(const BYTE* data, DWORD size, DWORD waitMs, bool datagram, DWORD* sent)
{
    if (sent) *sent = 0;
    if (data == nullptr || size == 0) return E_INVALIDARG;
    SOCKET s = GetRaw();
    if (s == INVALID_SOCKET) return E_SOCKET_BADF;

    std::lock_guard<std::recursive_mutex> g(m_sendLock);
    DWORD done = 0;
    HRESULT hr = SendLoop(this, s, waitMs, "send", [&]() -> int {
        ssize_t n = send(s, data + done, size - done, MSG_NOSIGNAL);
        if (n < 0) return -1;
        // A datagram goes whole or not at all.
        done = datagram ? size : done + static_cast<DWORD>(n);
        return done == size ? 1 : 0;
    });
    if (sent) *sent = done;
    return hr;
}

HRESULT CDeviceSocket::SendDatagrams(const iovec* datagrams, unsigned count, DWORD waitMs, unsigned* sent)
{
    if (sent) *sent = 0;
    if (datagrams == nullptr || count == 0 || count > DATAGRAM_BATCH) return E_INVALIDARG;
    SOCKET s = GetRaw();
    if (s == INVALID_SOCKET) return E_SOCKET_BADF;

    mmsghdr messages[DATAGRAM_BATCH];
    memset(messages, 0, sizeof(mmsghdr) * count);
    for (unsigned i = 0; i < count; i++) {
        messages[i].msg_hdr.msg_iov = const_cast<iovec*>(&datagrams[i]);
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    std::lock_guard<std::recursive_mutex> g(m_sendLock);
    unsigned done = 0;
    HRESULT hr = SendLoop(this, s, waitMs, "sendmmsg", [&]() -> int {
        int n = sendmmsg(s, messages + done, count - done, MSG_NOSIGNAL);
        if (n < 0) return -1;
        done += static_cast<unsigned>(n);
        return done == count ? 1 : 0;
    });
    if (sent) *sent = done;
    return hr;
}

int CDeviceSocket::WaitReadable(SOCKET s, int timeoutMs)
{
    pollfd p{s, POLLIN, 0};
    int rc = poll(&p, 1, timeoutMs);
    if (rc < 0) return (errno == EINTR || errno == EAGAIN) ? 0 : HRESULT_FROM_ERRNO(errno);
    if (rc == 0) return 0;
    if (p.revents & POLLNVAL) return HRESULT_FROM_ERRNO(EBADF);
    // POLLERR and POLLHUP are read through recv(), which returns the error or the
    // end of the stream after every byte still queued.
    return 1;
}

void CSetupDeadline::Arm(DWORD ms)
{
    auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    m_deadline.store(when.time_since_epoch().count());
    m_armed.store(true);
}

bool CSetupDeadline::Expired() const
{
    if (!m_armed.load()) return false;
    return std::chrono::steady_clock::now().time_since_epoch().count() > m_deadline.load();
}

CSocketDevice::~CSocketDevice() { SocketDevice_Close(S_OK); }

ULONG CSocketDevice::AddRef() { return static_cast<ULONG>(++m_refs); }

ULONG CSocketDevice::Release()
{
    LONG n = --m_refs;
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

HRESULT CSocketDevice::QueryInterface(const GUID&, void** out)
{
    if (out) *out = nullptr;
    return E_NOINTERFACE;
}

bool CSocketDevice::_TryAddRef()
{
    LONG n = m_refs.load();
    while (n > 0)
        if (m_refs.compare_exchange_weak(n, n + 1)) return true;
    return false;
}

void CSocketDevice::SocketDevice_Close(HRESULT) { m_socket.Shutdown(); }

bool CSocketDevice::SocketDevice_CanSendNow()
{
    SOCKET s = m_socket.Get();
    if (s == INVALID_SOCKET) return false;
    pollfd p{s, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
}

namespace {

// The receive threads running, process-wide. Never destroyed: a detached
// thread may still count itself out while the process exits.
struct CReceiveThreads {
    std::mutex lock; // guards running
    std::condition_variable gone;
    int running = 0;
};
CReceiveThreads& ReceiveThreads()
{
    static CReceiveThreads* threads = new CReceiveThreads;
    return *threads;
}

} // namespace

bool CSocketDevice::WaitForReceiveThreads(DWORD timeoutMs)
{
    CReceiveThreads& t = ReceiveThreads();
    std::unique_lock<std::mutex> g(t.lock);
    return t.gone.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return t.running == 0; });
}

HRESULT CSocketDevice::_StartThread()
{
    if (m_sendTimeoutMs == 0) m_sendTimeoutMs = GetLinkWaitLimitMs();
    // The thread's reference is taken here, not by the thread, so that a caller
    // releasing its own reference right after this call cannot free the device
    // before the thread runs.
    AddRef();
    CReceiveThreads& t = ReceiveThreads();
    {
        std::lock_guard<std::mutex> g(t.lock);
        t.running++;
    }
    HRESULT hr = StartDetachedThread([this, &t] {
        _ThreadProc(); // may free this device at its end
        std::lock_guard<std::mutex> g(t.lock);
        if (--t.running == 0) t.gone.notify_all();
    });
    if (FAILED(hr)) {
        {
            std::lock_guard<std::mutex> g(t.lock);
            if (--t.running == 0) t.gone.notify_all();
        }
        Release();
    }
    return hr;
}

void CSocketDevice::_EndThread()
{
    // Whatever ended the loop, later sends must fail rather than reach a socket
    // nobody reads any more.
    m_socket.Shutdown();
    // The end's report runs under the loop's rule: what it reaches (the link's
    // owner, its requests, the peers behind it) may run out of memory too, and
    // the thread's reference goes however the report ends.
    RunOrStopForMemory("socket thread's end", [this] { SocketDevice_OnClose(S_OK); });
    Release();
}
