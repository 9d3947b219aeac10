// One relay of a TCP mapping: host socket (a local program's loopback
// connection) <-> stack socket (through the user-mode stack to the remote end).
// Bytes from the host go out through the stack's "tp" interface to CHost's
// outbound road; the remote end's answer comes back through the stack to the
// host socket.
#include "LwipProxyConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "LwipPort.h"
#include "MemoryStop.h"
#include "TraceLog.h"

namespace {

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

} // namespace

CLwipProxyConnection::~CLwipProxyConnection()
{
    if (m_started) {
        m_stop.store(true, std::memory_order_release);
        // Ends a wait on the host side at once; a wait on the stack side ends
        // within one bounded wait.
        shutdown(m_hostSocket, SHUT_RDWR);
        pthread_join(m_thread, nullptr);
        m_started = false;
    }
    if (m_hostSocket >= 0) close(m_hostSocket);
    m_hostSocket = -1;
}

HRESULT CLwipProxyConnection::Start(int hostSocket, const std::string& remoteAddress, u_short remotePort)
{
    if (m_started || hostSocket < 0 || remoteAddress.empty() || remotePort == 0) return E_INVALIDARG;
    m_hostSocket = hostSocket;
    m_remoteAddress = remoteAddress;
    m_remotePort = remotePort;
    m_running.store(true, std::memory_order_release);
    int rc = pthread_create(&m_thread, nullptr, ProxyThread, this);
    if (rc != 0) {
        m_running.store(false, std::memory_order_release);
        m_hostSocket = -1; // still the caller's
        g_TraceLog.TraceE(TRACE_CAT_ALL, "CLwipProxyConnection: relay thread not started (%d)", rc);
        return HRESULT_FROM_PTHREAD(rc);
    }
    m_started = true;
    return S_OK;
}

void* CLwipProxyConnection::ProxyThread(void* arg)
{
    RunOrStopForMemory("TCP mapping connection thread", [arg] { static_cast<CLwipProxyConnection*>(arg)->_Relay(); });
    return nullptr;
}

void CLwipProxyConnection::_Relay()
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(m_remotePort);
    int s = -1;
    if (inet_pton(AF_INET, m_remoteAddress.c_str(), &to.sin_addr) != 1) {
        g_TraceLog.TraceE(TRACE_CAT_ALL, "CLwipProxyConnection::ProxyThread, remote address %s is no IPv4 address",
                          m_remoteAddress.c_str());
    } else if ((s = ls_socket(AF_INET, SOCK_STREAM, 0)) < 0) {
        g_TraceLog.TraceE(TRACE_CAT_ALL, "CLwipProxyConnection::ProxyThread, ls_socket failed: errno %d", errno);
    } else {
        // Both sides non-blocking: the connect waits in bounded steps, so a
        // stop never waits for the stack's SYN retries.
        int on = 1;
        ioctl(m_hostSocket, FIONBIO, &on);
        ls_ioctl(s, FIONBIO, &on);
        bool connected = ls_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        if (!connected && errno == EINPROGRESS) {
            while (!m_stop.load(std::memory_order_acquire)) {
                pollfd p{s, POLLOUT, 0};
                int r = ls_poll(&p, 1, LWIP_RELAY_WAIT_MS * 10);
                if (r < 0) break;
                if (r > 0) {
                    int err = 0;
                    socklen_t len = sizeof err;
                    connected = ls_getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
                    if (!connected) errno = err;
                    break;
                }
            }
        }
        if (connected)
            _RelayLoop(s);
        else
            g_TraceLog.TraceE(TRACE_CAT_ALL, "CLwipProxyConnection::ProxyThread, ls_connect to %s:%u failed: errno %d",
                              m_remoteAddress.c_str(), m_remotePort, errno);
        ls_shutdown(s, SHUT_RDWR);
        ls_close(s);
    }
    // The local program sees the end now; the descriptor itself is closed by
    // the destructor after the join.
    shutdown(m_hostSocket, SHUT_RDWR);
    m_running.store(false, std::memory_order_release);
    g_TraceLog.Trace("ProxyThread has closed.");
}

void CLwipProxyConnection::_RelayLoop(int s)
{
    BYTE up[LWIP_RELAY_BLOCK];   // host -> stack, up[upOff..upLen) not sent yet
    BYTE down[LWIP_RELAY_BLOCK]; // stack -> host
    size_t upLen = 0, upOff = 0, downLen = 0, downOff = 0;
    bool moved = true;
    while (!m_stop.load(std::memory_order_acquire)) {
        // Wait only while nothing moved, and only on a side that has something
        // to wait for: an idle relay sleeps, a busy one never stalls.
        int wait = moved ? 0 : LWIP_RELAY_WAIT_MS;
        moved = false;

        // Host side: read when the last block is out; write what the stack gave.
        short events = static_cast<short>((upLen == 0 ? POLLIN : 0) | (downLen > 0 ? POLLOUT : 0));
        pollfd hp{m_hostSocket, events, 0};
        int r = poll(&hp, 1, events ? wait : 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            g_TraceLog.TraceE(TRACE_CAT_ALL,
                              "CLwipProxyConnection::ProxyThread, select function returned with error %d",
                              static_cast<int>(HRESULT_FROM_ERRNO(errno)));
            return;
        }
        if (upLen == 0 && (hp.revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = recv(m_hostSocket, up, sizeof up, 0);
            if (n == 0) {
                g_TraceLog.Trace("CLwipProxyConnection::ProxyThread, recv closed: %d", m_hostSocket);
                return;
            }
            if (n < 0 && !WouldBlock(errno)) {
                g_TraceLog.Trace("CLwipProxyConnection::ProxyThread, recv failed:%d, %d", static_cast<int>(n),
                                 static_cast<int>(HRESULT_FROM_ERRNO(errno)));
                return;
            }
            if (n > 0) {
                upLen = static_cast<size_t>(n);
                upOff = 0;
                moved = true;
            }
        }
        if (downLen > 0 && (hp.revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = send(m_hostSocket, down + downOff, downLen - downOff, MSG_NOSIGNAL);
            int err = errno;
            if (n < 0 && !WouldBlock(err)) {
                g_TraceLog.Trace("CLwipProxyConnection::ProxyThread, send failed 1 : %d", static_cast<int>(downLen));
                return;
            }
            if (n < 0 && err != EINTR) // full: the next round waits for room (a bulk transfer meets this often)
                TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "CLwipProxyConnection::ProxyThread, send: %d",
                              static_cast<int>(HRESULT_FROM_ERRNO(err)));
            if (n > 0) {
                downOff += static_cast<size_t>(n);
                if (downOff == downLen) downLen = downOff = 0;
                moved = true;
            }
        }

        // Stack side: send what the host gave; read when the last block is out.
        events = static_cast<short>((downLen == 0 ? POLLIN : 0) | (upLen > 0 ? POLLOUT : 0));
        pollfd sp{s, events, 0};
        r = ls_poll(&sp, 1, events ? (moved ? 0 : wait) : 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            g_TraceLog.TraceE(TRACE_CAT_ALL,
                              "CLwipProxyConnection::ProxyThread, ls_select function returned with error %d", errno);
            return;
        }
        if (upLen > 0 && (sp.revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = ls_send(s, up + upOff, upLen - upOff, 0);
            if (n == 0 || (n < 0 && !WouldBlock(errno))) {
                g_TraceLog.Trace("CLwipProxyConnection::ProxyThread, ls_send failed 1 : %d", static_cast<int>(upLen));
                return;
            }
            if (n > 0) {
                upOff += static_cast<size_t>(n);
                if (upOff == upLen) upLen = upOff = 0;
                moved = true;
            }
        }
        if (downLen == 0 && (sp.revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = ls_recv(s, down, sizeof down, 0);
            if (n <= 0 && !(n < 0 && WouldBlock(errno))) {
                g_TraceLog.Trace("CLwipProxyConnection::ProxyThread, ls_recv : %d", static_cast<int>(n));
                return;
            }
            if (n > 0) {
                downLen = static_cast<size_t>(n);
                downOff = 0;
                moved = true;
            }
        }
    }
}
