#include "UIRPCSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grp.h>
#include <pwd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "FeatureSettings.h"
#include "MemoryStop.h"
#include "ThreadStart.h"
#include "TraceLog.h"

namespace {

constexpr DWORD kUIRPCTrace = TRACE_CAT_SOCKET;
constexpr int kRetryPauseMs = 1000;
constexpr int kReceiveBlock = 2048;
// A connect to the loopback address either completes or is refused at once;
// the bound only keeps a wedged stack from holding the thread.
constexpr int kConnectWaitMs = 5000;

HRESULT LastError() { return HRESULT_FROM_ERRNO(errno); }

sockaddr_in Loopback(WORD port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

HRESULT SocketError(SOCKET s)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return LastError();
    return err ? HRESULT_FROM_ERRNO(err) : HRESULT_FROM_ERRNO(ECONNRESET);
}

// The uid the kernel records for the socket at `end` of the connection
// between `end` and `other`: the line of /proc/net/tcp whose local end is
// `end` and whose remote end is `other`. For our peer's end, call it with
// (peer, local). A connection accepted by a listener carries the listener's
// owner from the moment the handshake completes, before any accept; a
// connecting socket carries its creator's.
bool FindSocketUid(const sockaddr_in& end, const sockaddr_in& other, unsigned* uid)
{
    FILE* f = fopen("/proc/net/tcp", "re");
    if (!f) return false;
    char line[512];
    bool found = false;
    if (!fgets(line, sizeof line, f)) { // header line
        fclose(f);
        return false;
    }
    while (!found && fgets(line, sizeof line, f)) {
        unsigned laddr, lport, raddr, rport, state, id;
        // "sl: local rem st tx:rx tr:when retrnsmt uid ..."; addresses are the
        // network-order words printed as host integers, ports in host order.
        if (sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %u", &laddr, &lport, &raddr, &rport,
                   &state, &id) != 6)
            continue;
        if (laddr == end.sin_addr.s_addr && lport == ntohs(end.sin_port) && raddr == other.sin_addr.s_addr &&
            rport == ntohs(other.sin_port)) {
            *uid = id;
            found = true;
        }
    }
    fclose(f);
    return found;
}

// True when the account of uid has the group as its own or is listed in it.
bool IsMemberOfGroup(unsigned uid, const std::string& group)
{
    if (group.empty()) return false;
    std::vector<char> buf(16384);
    struct group gr;
    struct group* grp = nullptr;
    if (getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &grp) != 0 || grp == nullptr) return false;
    const gid_t gid = grp->gr_gid;
    std::vector<std::string> members;
    for (char** m = grp->gr_mem; m && *m; m++) members.emplace_back(*m);
    std::vector<char> pbuf(16384);
    struct passwd pw;
    struct passwd* pwp = nullptr;
    if (getpwuid_r(static_cast<uid_t>(uid), &pw, pbuf.data(), pbuf.size(), &pwp) != 0 || pwp == nullptr)
        return false;
    if (pwp->pw_gid == gid) return true;
    for (const std::string& m : members)
        if (m == pwp->pw_name) return true;
    return false;
}

} // namespace

CUIRPCSocket::CUIRPCSocket() = default;

CUIRPCSocket::~CUIRPCSocket()
{
    // Uninitialize normally ran; never leave a running thread behind.
    if (m_thread.joinable()) Uninitialize();
}

// ---- start and stop ---------------------------------------------------------------

HRESULT CUIRPCSocket::Initialize(BOOL listen, IUIRPCSocketCallback* callback, DWORD options)
{
    if (!callback) return E_INVALIDARG;
    if (m_thread.joinable()) return E_UNEXPECTED;
    m_stop = false;
    m_listen = listen;
    m_callback = callback;
    m_options = options;
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) return LastError();
    m_postWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_postWake < 0) {
        HRESULT hr = LastError();
        close(m_wake);
        m_wake = -1;
        return hr;
    }

    if (m_listen) {
        HRESULT hr = _OpenListener();
        if (FAILED(hr)) g_TraceLog.TraceW(kUIRPCTrace, "UI-RPC: cannot listen on port %u yet: hr=0x%x", m_port, hr);
    }
    HRESULT hr = StartThread(&m_thread, [this] { RunOrStopForMemory("UI-RPC thread", [this] { _ThreadProc(); }); });
    if (FAILED(hr)) {
        _CloseListener();
        close(m_wake);
        m_wake = -1;
        close(m_postWake);
        m_postWake = -1;
    }
    return hr;
}

void CUIRPCSocket::Uninitialize()
{
    m_stop = true;
    if (m_wake >= 0) eventfd_write(m_wake, 1);
    _Close(S_OK);
    if (m_thread.joinable()) m_thread.join();
    _CloseListener(); // a listener the thread never took over
    _DropPosted();
    if (m_wake >= 0) {
        close(m_wake);
        m_wake = -1;
    }
    std::lock_guard<std::mutex> g(m_postLock);
    if (m_postWake >= 0) {
        close(m_postWake);
        m_postWake = -1;
    }
}

bool CUIRPCSocket::_Pause(int ms)
{
    pollfd p{m_wake, POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!m_stop) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) return true;
        poll(&p, 1, left);
    }
    return false;
}

// ---- the thread -------------------------------------------------------------------

void CUIRPCSocket::_ThreadProc()
{
    while (!m_stop) {
        SOCKET s = INVALID_SOCKET;
        HRESULT hr = _ConnectOrListen(&s);
        if (FAILED(hr)) {
            if (m_stop) break;
            // A connecting end finds no service yet; a listening end cannot
            // listen or accept (the port is taken, descriptors ran out). Both
            // try again a second later rather than spin.
            g_TraceLog.TraceD(kUIRPCTrace, "UI-RPC: %s failed: hr=0x%x", m_listen ? "listen" : "connect", hr);
            if (!m_listen) m_callback->OnConnectFailed(hr);
            if (!_Pause(kRetryPauseMs)) break;
            continue;
        }

        // Each connection starts afresh: a new client must never receive the
        // tail of the last one's stream, nor its sequence numbers.
        m_queue.Reset();
        {
            std::lock_guard<std::mutex> g(m_socketLock);
            m_data = s;
            m_sendCounter = 0;
        }
        m_callback->OnConnect();
        hr = _Receive(s);
        g_TraceLog.TraceI(kUIRPCTrace, "UI-RPC: connection ended: hr=0x%x", hr);
        _ReleaseDataSocket();
        m_callback->OnClose();
        // What was queued for this client never reaches the next one.
        _DropPosted();

        if (!m_listen && !_Pause(kRetryPauseMs)) break;
    }
    _CloseListener();
}

HRESULT CUIRPCSocket::_ConnectOrListen(SOCKET* out)
{
    SOCKET s = INVALID_SOCKET;
    HRESULT hr = m_listen ? _Listen(&s) : _Connect(&s);
    if (FAILED(hr)) return hr;
    hr = _SetSocketOptions(s);
    if (FAILED(hr)) {
        close(s);
        return hr;
    }
    *out = s;
    return S_OK;
}

HRESULT CUIRPCSocket::_OpenListener()
{
    {
        std::lock_guard<std::mutex> g(m_socketLock);
        if (m_listener != INVALID_SOCKET) return S_OK;
    }
    SOCKET s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return LastError();
    int one = 1;
    sockaddr_in a = Loopback(m_port);
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0) {
        HRESULT hr = LastError();
        close(s);
        return hr;
    }
    socklen_t len = sizeof a;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) m_boundPort = ntohs(a.sin_port);
    std::lock_guard<std::mutex> g(m_socketLock);
    m_listener = s;
    return S_OK;
}

void CUIRPCSocket::_CloseListener()
{
    SOCKET s;
    {
        std::lock_guard<std::mutex> g(m_socketLock);
        s = m_listener;
        m_listener = INVALID_SOCKET;
    }
    if (s != INVALID_SOCKET) {
        close(s);
        m_boundPort = 0;
    }
}

HRESULT CUIRPCSocket::_Listen(SOCKET* out)
{
    HRESULT hr = _OpenListener();
    if (FAILED(hr)) return hr;
    SOCKET listener;
    {
        std::lock_guard<std::mutex> g(m_socketLock);
        listener = m_listener;
    }
    pollfd p[2] = {{listener, POLLIN, 0}, {m_wake, POLLIN, 0}};
    while (!m_stop) {
        int rc = poll(p, 2, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return LastError();
        }
        if (p[1].revents) break;
        SOCKET s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (s >= 0) {
            // Closed before a byte of it is read: a local user who may not
            // act through the service must not sign anyone in or out.
            if ((m_options & LISTEN_REQUIRE_TRUSTED_CLIENT) && FAILED(_CheckPeerOwner(s, m_clientGroup))) {
                close(s);
                continue;
            }
            *out = s;
            return S_OK;
        }
        // A client that gave up between its connect and our accept is no
        // failure of ours: wait for the next one.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
        return LastError(); // the listening socket stays open
    }
    return HRESULT_FROM_ERRNO(ECANCELED);
}

HRESULT CUIRPCSocket::_Connect(SOCKET* out)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return LastError();
    sockaddr_in a = Loopback(m_port);
    HRESULT hr = S_OK;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS) {
            hr = LastError();
        } else {
            pollfd p[2] = {{s, POLLOUT, 0}, {m_wake, POLLIN, 0}};
            int rc;
            do {
                rc = poll(p, 2, kConnectWaitMs);
            } while (rc < 0 && errno == EINTR);
            if (rc < 0)
                hr = LastError();
            else if (rc == 0)
                hr = HRESULT_FROM_ERRNO(ETIMEDOUT);
            else if (p[1].revents)
                hr = HRESULT_FROM_ERRNO(ECANCELED);
            else {
                int err = 0;
                socklen_t len = sizeof err;
                if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    hr = LastError();
                else if (err != 0)
                    hr = HRESULT_FROM_ERRNO(err);
            }
        }
    }
    if (SUCCEEDED(hr) && (m_options & CONNECT_REQUIRE_ROOT_LISTENER)) hr = _CheckPeerOwner(s, std::string()); // root only
    if (FAILED(hr)) {
        close(s);
        return hr;
    }
    *out = s;
    return S_OK;
}

HRESULT CUIRPCSocket::_CheckPeerOwner(SOCKET s, const std::string& group)
{
    const char* what = m_listen ? "client" : "listening end";
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        getpeername(s, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
        return LastError();
    unsigned uid = 0;
    // A refusal is traced when it changes, not on every attempt of the
    // once-a-second retry (nor for every connection of the same foreign user).
    if (!FindSocketUid(peer, local, &uid)) {
        if (m_refusedOwner != kOwnerUnreadable)
            g_TraceLog.TraceW(kUIRPCTrace, "UI-RPC: the owner of the %s on port %u cannot be read; not using it", what,
                              ntohs(peer.sin_port));
        m_refusedOwner = kOwnerUnreadable;
        return HRESULT_FROM_ERRNO(EACCES);
    }
    if (uid != 0 && !IsMemberOfGroup(uid, group)) {
        if (m_refusedOwner != static_cast<int64_t>(uid))
            g_TraceLog.TraceW(kUIRPCTrace,
                              "UI-RPC: the %s on port %u belongs to uid %u, neither root nor of group \"%s\"; not using it",
                              what, ntohs(peer.sin_port), uid, group.c_str());
        m_refusedOwner = uid;
        return HRESULT_FROM_ERRNO(EACCES);
    }
    m_refusedOwner = kOwnerAccepted;
    return S_OK;
}

HRESULT CUIRPCSocket::_SetSocketOptions(SOCKET s)
{
    int on = 1;
    if (ioctl(s, FIONBIO, &on) != 0) return LastError();
    int snd = GetFeatureSoSendBuf();
    if (setsockopt(s, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd) != 0) return LastError();
    int rcv = GetFeatureSoRecvBuf();
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) != 0) return LastError();
    return S_OK;
}

// ---- receiving --------------------------------------------------------------------

HRESULT CUIRPCSocket::_Receive(SOCKET s)
{
    BYTE block[kReceiveBlock];
    pollfd p[3] = {{s, POLLIN, 0}, {m_wake, POLLIN, 0}, {m_postWake, POLLIN, 0}};
    // The packet partly received, and since when (a peer that sends a bare
    // header, or a byte a second, is dropped after m_incompleteLimitMs).
    uint64_t partialMark = 0;
    auto partialSince = std::chrono::steady_clock::now();
    for (;;) {
        int rc = poll(p, 3, 1000);
        if (rc < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return LastError();
        }
        if (rc > 0 && p[1].revents) return E_SOCKET_BADF; // Uninitialize
        if (rc > 0 && p[2].revents) {
            eventfd_t n;
            eventfd_read(m_postWake, &n);
            _SendPosted();
        }
        if (rc > 0 && (p[0].revents & POLLNVAL)) return E_SOCKET_BADF;
        // POLLERR and POLLHUP are read through recv(), which returns the
        // bytes still queued, then the end or the error.
        while (rc > 0 && p[0].revents) {
            ssize_t n = recv(s, block, sizeof block, 0);
            if (n > 0) {
                HRESULT hr = _OnReceive(block, static_cast<DWORD>(n));
                if (FAILED(hr)) return hr;
                continue;
            }
            if (n == 0) return E_SOCKET_BADF; // the peer closed
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS) break;
            if (errno == EINTR) continue;
            return LastError();
        }
        uint64_t mark = m_queue.GetPartialPacketMark();
        auto now = std::chrono::steady_clock::now();
        if (mark != partialMark) {
            partialMark = mark;
            partialSince = now;
        } else if (mark != 0 && now - partialSince >= std::chrono::milliseconds(m_incompleteLimitMs)) {
            g_TraceLog.TraceW(kUIRPCTrace, "UI-RPC: a packet of the peer stayed incomplete for %u ms; dropping it",
                              m_incompleteLimitMs);
            return HRESULT_FROM_ERRNO(ETIMEDOUT);
        }
    }
}

HRESULT CUIRPCSocket::_OnReceive(const BYTE* data, DWORD size)
{
    HRESULT hr = m_queue.Append(data, size);
    if (FAILED(hr)) {
        // Dropping a block would tear a hole in the stream and leave the two
        // ends out of step; a peer that floods us this far is dropped instead.
        g_TraceLog.TraceW(kUIRPCTrace, "UI-RPC: receive queue refused %u bytes: hr=0x%x; closing", size, hr);
        return hr;
    }
    m_callback->OnNewMsg();
    return S_OK;
}

HRESULT CUIRPCSocket::GetMsg(CNetData* packet) { return m_queue.GetNextPacket(packet); }

// ---- sending ----------------------------------------------------------------------

HRESULT CUIRPCSocket::SendMsg(CNetData* packet)
{
    if (!packet || !packet->GetBuffer()) return E_INVALIDARG;
    WORD ack = m_queue.GetLastSeq();
    // Stamping and writing under the one send mutex keeps Seq in wire order.
    std::lock_guard<std::mutex> send(m_sendLock);
    SOCKET s;
    {
        std::lock_guard<std::mutex> g(m_socketLock);
        s = m_data;
        if (s == INVALID_SOCKET) return E_SOCKET_BADF;
        m_sendCounter++;
        packet->SetSeq(m_sendCounter);
        packet->SetAck(ack);
    }
    return _Send(s, packet->GetBuffer(), packet->Length + NETDATA_HEADER_SIZE);
}

HRESULT CUIRPCSocket::PostMsg(CNetData&& packet)
{
    if (!packet.GetBuffer()) return E_INVALIDARG;
    size_t bytes = packet.Length + NETDATA_HEADER_SIZE;
    {
        // The post lock is held from the test of the connection to the push, so
        // a packet is never left behind for the next connection: the thread
        // drops the queue, under the same lock, after it released the socket.
        std::lock_guard<std::mutex> g(m_postLock);
        {
            std::lock_guard<std::mutex> sg(m_socketLock);
            if (m_data == INVALID_SOCKET) return E_SOCKET_BADF;
        }
        if (m_postedBytes + bytes > UIRPC_OUTBOX_MAX) {
            g_TraceLog.TraceW(kUIRPCTrace, "UI-RPC: %zu bytes wait for the peer to read; dropping it", m_postedBytes);
            _Close(E_OUTOFMEMORY);
            return E_OUTOFMEMORY;
        }
        m_posted.push_back(std::move(packet));
        m_postedBytes += bytes;
        // Under the lock: Uninitialize closes the eventfd under it too, so this
        // never writes to a descriptor number handed out again.
        if (m_postWake >= 0) eventfd_write(m_postWake, 1);
    }
    return S_OK;
}

void CUIRPCSocket::_SendPosted()
{
    for (;;) {
        CNetData packet;
        {
            std::lock_guard<std::mutex> g(m_postLock);
            if (m_posted.empty()) return;
            packet = std::move(m_posted.front());
            m_posted.pop_front();
            m_postedBytes -= packet.Length + NETDATA_HEADER_SIZE;
        }
        // A failed send has dropped the connection; the rest goes with it.
        if (FAILED(SendMsg(&packet))) {
            _DropPosted();
            return;
        }
    }
}

void CUIRPCSocket::_DropPosted()
{
    std::deque<CNetData> dropped;
    {
        std::lock_guard<std::mutex> g(m_postLock);
        dropped.swap(m_posted);
        m_postedBytes = 0;
    }
}

// Called with the send mutex held, which keeps s open (the thread closes it
// only under the same mutex).
HRESULT CUIRPCSocket::_Send(SOCKET s, const BYTE* data, DWORD size)
{
    if (!data || size == 0) return E_INVALIDARG;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_sendWaitMs);
    DWORD sent = 0;
    while (sent < size) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
        pollfd p{s, POLLOUT, 0};
        int rc = left > 0 ? poll(&p, 1, left) : 0;
        if (rc < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            HRESULT hr = LastError();
            g_TraceLog.TraceI(kUIRPCTrace, "send() select failed:%d", hr);
            _Close(hr);
            return hr;
        }
        if (rc == 0) {
            HRESULT hr = HRESULT_FROM_ERRNO(ETIMEDOUT);
            g_TraceLog.TraceI(kUIRPCTrace, "UI-RPC: the peer took no data for %u ms; dropping it", m_sendWaitMs);
            _Close(hr);
            return hr;
        }
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            HRESULT hr = (p.revents & POLLNVAL) ? E_SOCKET_BADF : SocketError(s);
            g_TraceLog.TraceI(kUIRPCTrace, "send() select failed:%d", hr);
            _Close(hr);
            return hr;
        }
        ssize_t n = send(s, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<DWORD>(n);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS) {
            g_TraceLog.TraceD(kUIRPCTrace, "Send would block\n");
            continue;
        }
        if (errno == EINTR) continue;
        HRESULT hr = LastError();
        g_TraceLog.TraceI(kUIRPCTrace, "send() failed:%d", hr);
        _Close(hr);
        return hr;
    }
    return S_OK;
}

// ---- closing ----------------------------------------------------------------------

void CUIRPCSocket::_Close(HRESULT reason)
{
    std::lock_guard<std::mutex> g(m_socketLock);
    if (m_data == INVALID_SOCKET) return;
    if (FAILED(reason)) g_TraceLog.TraceD(kUIRPCTrace, "UI-RPC: dropping the connection: hr=0x%x", reason);
    // Only shut down: the thread sees the end and closes the descriptor.
    shutdown(m_data, SHUT_RDWR);
}

void CUIRPCSocket::_ReleaseDataSocket()
{
    _Close(S_OK); // wakes a send waiting on the socket
    SOCKET s;
    {
        std::lock_guard<std::mutex> send(m_sendLock);
        std::lock_guard<std::mutex> g(m_socketLock);
        s = m_data;
        m_data = INVALID_SOCKET;
    }
    if (s != INVALID_SOCKET) close(s);
}
