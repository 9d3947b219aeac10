// TCP socket device. The receive thread runs, in order: the wait for the connect
// (bounded, SO_ERROR read), the proxy negotiation (answers fed to CProxyClient),
// SocketDevice_OnConnect, then every received block to SocketDevice_OnReceive, and
// SocketDevice_OnClose (0) once at the end, whatever ended the connection.
#include "StdTcpDevice.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "FeatureSettings.h"
#include "MemoryStop.h"
#include "ProxyClient.h"
#include "TraceLog.h"

namespace {
// Bytes taken from the socket per read; large reads keep the per-block cost of the
// link above (reassembly, decryption) low on a busy connection.
constexpr size_t kReceiveBlock = 64 * 1024;
} // namespace

CStdTcpDevice::CStdTcpDevice() = default;

CStdTcpDevice::~CStdTcpDevice() = default;

// With a proxy type set, the target host and port go to the proxy client's Connect instead of a
// direct connection; a type set without a built proxy client gives E_FAIL. SocketDevice_SetProxy
// must therefore come before this call, since only m_proxyType decides the path.
HRESULT CStdTcpDevice::SocketDevice_Connect(CIOCP* iocp, const char* host, in_port_t port)
{
    if (host == nullptr || port == 0) return E_INVALIDARG;
    if (m_proxyType != PROXY_PROTOCOL_NONE) {
        if (!m_proxy) return E_FAIL;
        return m_proxy->Connect(host, port);
    }
    return _Connect(iocp, host, port);
}

// Opens the plain TCP connection for the proxy client, with no completion port and no second proxy
// check.
HRESULT CStdTcpDevice::ProxyCallback_Connect(const char* host, in_port_t port) { return _Connect(nullptr, host, port); }

HRESULT CStdTcpDevice::_Connect(CIOCP*, const char* host, in_port_t port)
{
    g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_ALL, "Connect to %s:%d", host ? host : "(null)", port);
    if (host == nullptr || port == 0) return E_INVALIDARG;
    // GetRaw counts a shut-down handle too, so a device that was closed but not detached still
    // refuses a second connection.
    if (m_socket.GetRaw() != INVALID_SOCKET) return E_UNEXPECTED; // one connection per device

    in_addr_t address = 0;
    if (FAILED(ResolveIPv4(host, &address))) {
        g_TraceLog.TraceD(TRACE_DEBUG | TRACE_CAT_ALL, "CStdTcpDevice::Connect failed to resolve DNS name %s", host);
        return E_INVALIDARG;
    }
    // Non-blocking, so connect returns at once (usually EINPROGRESS); the receive thread waits for
    // the outcome under the set-up deadline.
    SOCKET s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) return HRESULT_FROM_ERRNO(errno);
    // Buffer sizes before connect, so the window scale offered in the SYN fits them.
    HRESULT hr = _SetSocketOptions(s);
    if (FAILED(hr)) {
        close(s);
        return hr;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = address;
    // Reset before each attempt: an immediate success, as on loopback, leaves it false and the
    // thread skips the wait.
    m_connectPending = false;
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno == EINPROGRESS || errno == EAGAIN) {
            m_connectPending = true;
        } else {
            hr = HRESULT_FROM_ERRNO(errno);
            close(s);
            g_TraceLog.TraceD(TRACE_DEBUG | TRACE_CAT_SOCKET, "connect() to %s:%d failed:0x%x", host, port, hr);
            return hr;
        }
    }
    // Attached before the thread starts, since the thread reads the handle through m_socket; if
    // _StartThread fails the handle stays attached and the destructor's CloseNow closes it.
    m_socket.Attach(s);
    return _StartThread();
}

HRESULT CStdTcpDevice::SocketDevice_Accept(CIOCP*, SOCKET s)
{
    // The handle is attached first, so when a later step fails the device still owns it and its
    // destructor closes it.
    if (s == INVALID_SOCKET) return E_INVALIDARG;
    if (m_socket.GetRaw() != INVALID_SOCKET) return E_UNEXPECTED;
    m_socket.Attach(s);
    HRESULT hr = _SetSocketOptions(s);
    if (FAILED(hr)) return hr;
    int on = 1;
    // Makes the accepted socket non-blocking like the connect path's SOCK_NONBLOCK;
    // m_connectPending is then cleared because an accepted socket is already connected.
    if (ioctl(s, FIONBIO, &on) != 0) return HRESULT_FROM_ERRNO(errno);
    m_connectPending = false;
    return _StartThread();
}

HRESULT CStdTcpDevice::_StartThread()
{
    // Armed before the thread exists, so the thread's first deadline check already covers the
    // connect wait, the proxy negotiation and the upper layer's set-up.
    m_setupDeadline.Arm(_SetupTimeout());
    return CSocketDevice::_StartThread();
}

HRESULT CStdTcpDevice::_SetSocketOptions(SOCKET s)
{
    int snd = GetFeatureSoSendBuf(), rcv = GetFeatureSoRecvBuf(), ka = GetFeatureKeepAlive() ? 1 : 0;
    if (setsockopt(s, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd) != 0) return HRESULT_FROM_ERRNO(errno);
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) != 0) return HRESULT_FROM_ERRNO(errno);
    if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &ka, sizeof ka) != 0) return HRESULT_FROM_ERRNO(errno);
    // TCP_NOTSENT_LOWAT is set only for a positive limit; it makes poll report the socket writable
    // only while the unsent bytes are below it, which the send waits and SocketDevice_CanSendNow
    // then follow.
    if (m_unsentLimit > 0 && setsockopt(s, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &m_unsentLimit, sizeof m_unsentLimit) != 0)
        return HRESULT_FROM_ERRNO(errno);
    return S_OK;
}

HRESULT CStdTcpDevice::_WaitForConnectComplete(SOCKET s)
{
    if (!m_connectPending) return S_OK;
    // One-second polls, so a close from another thread (ECANCELED) or the deadline (ETIMEDOUT) is
    // noticed within about a second.
    for (;;) {
        if (m_socket.IsClosing()) return HRESULT_FROM_ERRNO(ECANCELED);
        if (m_setupDeadline.Expired()) {
            g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_SOCKET, "connect timed out");
            return HRESULT_FROM_ERRNO(ETIMEDOUT);
        }
        pollfd p{s, POLLOUT, 0};
        int rc = poll(&p, 1, 1000);
        if (rc < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return HRESULT_FROM_ERRNO(errno);
        }
        if (rc > 0) break;
    }
    // Writability only says the attempt ended: its outcome is in SO_ERROR. A refused
    // or unreachable target is never reported as connected.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
        HRESULT hr = HRESULT_FROM_ERRNO(err);
        g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_SOCKET, "connect failed:0x%x", hr);
        return hr;
    }
    return S_OK;
}

void CStdTcpDevice::_ThreadProc()
{
    // The end below runs however the link's work ends, so the link reports
    // its close and lets its reference go.
    RunOrStopForMemory("socket thread", [this] { _ReceiveLoop(); });
    // Must come before _EndThread, which may drop the last reference and free this device; nothing
    // touches members after it.
    m_setupDeadline.Clear();
    _EndThread();
}

void CStdTcpDevice::_ReceiveLoop()
{
    // GetRaw rather than Get, so a close that races the start still reaches the connect wait,
    // which answers ECANCELED through IsClosing.
    SOCKET s = m_socket.GetRaw();
    HRESULT hr = s == INVALID_SOCKET ? E_SOCKET_BADF : _WaitForConnectComplete(s);
    if (SUCCEEDED(hr)) {
        // Reached only after a successful connect; a failed one reports no connect, only the close
        // that _EndThread reports.
        _OnConnect(S_OK);
        std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kReceiveBlock]);
        bool done = !buffer;
        if (!buffer) {
            // A link that cannot read ends; its owner connects again.
            g_TraceLog.TraceW(TRACE_CAT_SOCKET, "no memory for the link's receive buffer; closing");
            SocketDevice_Close(E_OUTOFMEMORY);
        }
        while (!done) {
            // Re-read each pass: Get returns -1 once Shutdown set the closing flag, so a close
            // from any thread ends the loop within one poll second.
            s = m_socket.Get();
            if (s == INVALID_SOCKET) break;
            // Still checked after connecting: until the layer above clears it, a stalled proxy or
            // upper-layer handshake ends the link here.
            if (m_setupDeadline.Expired()) {
                g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_SOCKET, "link set-up timed out; shutdown");
                break;
            }
            int rc = CDeviceSocket::WaitReadable(s, 1000);
            if (rc < 0) {
                g_TraceLog.TraceD(TRACE_DEBUG | TRACE_CAT_ALL, "Shutdown hr=0x%x", rc);
                break;
            }
            if (rc == 0) continue;
            // A full block is read again at once: with 150 KiB queued the reads take 64, 64 and 22
            // KiB, and the short last read returns to poll.
            while (m_socket.Get() != INVALID_SOCKET) {
                ssize_t n = recv(s, buffer.get(), kReceiveBlock, 0);
                if (n > 0) {
                    _OnReceive(buffer.get(), static_cast<DWORD>(n));
                    // A short read took what was there: wait for more rather
                    // than ask again only to hear EAGAIN (poll sees what came since).
                    if (static_cast<size_t>(n) < kReceiveBlock) break;
                    continue;
                }
                // 0 is the peer's orderly end of stream; EAGAIN falls through to the break without
                // ending the link, back to poll.
                if (n == 0) {
                    g_TraceLog.TraceD(TRACE_DEBUG | TRACE_CAT_ALL, "Shutdown R hr=0x0");
                    done = true;
                } else if (errno == EINTR) {
                    continue;
                } else if (errno != EAGAIN && errno != EINPROGRESS) {
                    g_TraceLog.TraceD(TRACE_DEBUG | TRACE_CAT_ALL, "Shutdown R hr=0x%x", HRESULT_FROM_ERRNO(errno));
                    done = true;
                }
                break;
            }
        }
    }
}

void CStdTcpDevice::_OnConnect(HRESULT hr)
{
    g_TraceLog.TraceD(TRACE_DEBUG | TRACE_CAT_ALL, "CStdTcpDevice::_OnConnect %d", hr);
    if (FAILED(hr)) {
        SocketDevice_Close(hr);
        return;
    }
    // Through a proxy the socket reaches the proxy server, so the upper layer's OnConnect is held
    // back until ProxyCallback_OnConnect reports the negotiation done.
    if (m_proxyType != PROXY_PROTOCOL_NONE && m_proxy) {
        HRESULT r = m_proxy->OnConnected();
        if (FAILED(r)) {
            g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_SOCKET, "proxy request failed:0x%x", r);
            SocketDevice_Close(r);
        }
        return;
    }
    SocketDevice_OnConnect();
}

void CStdTcpDevice::_OnReceive(BYTE* data, DWORD size)
{
    // Until m_proxyNegotiated is set, every block goes to the proxy client, and consumed tells how
    // much of it was the proxy's answer.
    if (m_proxyType == PROXY_PROTOCOL_NONE || m_proxyNegotiated) {
        SocketDevice_OnReceive(data, size);
        return;
    }
    if (!m_proxy) return;
    DWORD consumed = 0;
    HRESULT hr = m_proxy->OnReceive(data, size, &consumed);
    // Any failure of the proxy client is reported as E_PROXY_NEGOTIATION, not as its own code.
    if (FAILED(hr)) {
        g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_SOCKET, "proxy negotiation failed:0x%x", E_PROXY_NEGOTIATION);
        SocketDevice_Close(E_PROXY_NEGOTIATION);
        return;
    }
    // Bytes the proxy server sent behind its answer are the link's own.
    if (m_proxyNegotiated && consumed < size && !m_socket.IsClosing())
        SocketDevice_OnReceive(data + consumed, size - consumed);
}

void CStdTcpDevice::ProxyCallback_OnConnect(HRESULT hr)
{
    if (FAILED(hr)) {
        SocketDevice_Close(hr);
        return;
    }
    // Set before the upcall, so blocks received from then on bypass the proxy client.
    m_proxyNegotiated = TRUE;
    SocketDevice_OnConnect();
}

// The proxy's request bytes take the same serialised, time-limited send as the link's own data.
HRESULT CStdTcpDevice::ProxyCallback_Send(const BYTE* data, DWORD size) { return SocketDevice_Send(data, size); }

HRESULT CStdTcpDevice::SocketDevice_SetProxy(int type, const char* proxyHost, in_port_t proxyPort, BOOL authenticate,
                                             const char* user, const char* password)
{
    // Only the type is reset; an earlier proxy client stays in m_proxy but is not used while the
    // type is NONE.
    if (type == PROXY_PROTOCOL_NONE) {
        m_proxyType = PROXY_PROTOCOL_NONE;
        return S_OK;
    }
    std::unique_ptr<CProxyClient> proxy(new (std::nothrow) CProxyClient);
    if (!proxy) return E_OUTOFMEMORY;
    HRESULT hr = proxy->Setup(type, this, proxyHost, proxyPort, authenticate, user, password);
    // On a failed Setup the previous proxy client and type are left in place.
    if (FAILED(hr)) return hr;
    m_proxy = std::move(proxy);
    m_proxyType = type;
    m_proxyNegotiated = FALSE;
    return S_OK;
}

HRESULT CStdTcpDevice::SocketDevice_Send(const BYTE* data, DWORD size, DWORD* sent)
{
    // Stream send with the device's own limit, or the link wait limit when none was set.
    return m_socket.Send(data, size, _SendTimeout(), false, sent);
}

// The handle leaves unclosed; the closing flag makes the receive loop stop at its next Get.
SOCKET CStdTcpDevice::SocketDevice_DetachSocket() { return m_socket.Detach(); }
