// The reliable-UDP bridge: socket readiness and timers in, on the main
// thread; datagrams go to the TCB table (CRudpTcbTable), which answers through
// the IRudpTcbHost calls below. The tunnel's thread only ever enters through
// DetachSocket.
#include "TrivialUDPTransportBridge.h"

#include <sys/socket.h>

#include <cerrno>
#include <new>

#include "P2PClock.h"
#include "P2PTrace.h"
#include "TraceLog.h"
#include "VAsyncSelect.h"

namespace {

// The readiness service reports ICMP on datagram sockets as socket errors.
bool IsIcmpError(int err)
{
    return err == ECONNREFUSED || err == ECONNRESET || err == EHOSTUNREACH || err == ENETUNREACH;
}

// Datagrams read per readiness message: a flood cannot hold the main thread.
// The rest is read at the next message, which the readiness service posts at
// once when asked (ReadAgain), behind what else waits in the queue.
constexpr int kReadsPerEvent = 256;

} // namespace

HRESULT CTrivialUDPTransportBridge::CreateBridge(CP2PTransportBridge** ppBridge, DWORD bridgeId,
                                                 CP2PTransportBridgeEventSink* sink, EConnectionType remoteUdpNatType,
                                                 EConnectionType remoteTcpNatType, IPeerInfo* peerInfo,
                                                 const GUID* guid)
{
    (void)remoteTcpNatType, (void)guid;
    if (ppBridge == nullptr) return E_POINTER;
    auto* bridge = new (std::nothrow) CTrivialUDPTransportBridge(bridgeId, sink, remoteUdpNatType, peerInfo);
    if (bridge == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = bridge->Construct();
    if (FAILED(hr)) {
        delete bridge;
        return hr;
    }
    *ppBridge = bridge;
    return hr;
}

BOOL CTrivialUDPTransportBridge::SupportsConnectivityScenario(BOOL fV1, EConnectionType eConnectionListener,
                                                              BOOL fUPnPNatListener, BOOL fICFListener,
                                                              EConnectionType eConnectionConnector,
                                                              BOOL fUPnPNatConnecter, BOOL fICFConnector,
                                                              BOOL fSameNetwork, BOOL fUsingIPv6,
                                                              int* pnCoolnessModifier)
{
    (void)fUPnPNatConnecter, (void)fICFConnector;
    int modifier = 0;
    BOOL supported = TRUE;
    if (fV1) {
        if (eConnectionConnector != eDirect) {
            switch (eConnectionListener) {
            case eIPRestricted: modifier = -5; break;
            case ePortRestricted: modifier = -10; break;
            case eSymmetric: modifier = -12; break;
            case eISALike: modifier = -15; break;
            default: modifier = -20; break;
            }
        }
    } else {
        if (fICFListener) modifier -= 5;
        if (fUsingIPv6 || fSameNetwork) {
            supported = TRUE;
        } else if (eConnectionListener == eFirewall || eConnectionConnector == eFirewall) {
            supported = FALSE;
        } else if (eConnectionConnector == eUnknown || eConnectionListener == eUnknown) {
            supported = FALSE;
        } else if (eConnectionListener == eDirect) {
            supported = TRUE;
        } else if (eConnectionListener == eISALike && eConnectionConnector != eISALike) {
            supported = FALSE;
        } else if (eConnectionListener == eSymmetric || eConnectionListener == eUnknownNAT) {
            supported = FALSE;
        } else if (fUPnPNatListener) {
            supported = FALSE;
        } else if (eConnectionConnector == eDirect) {
            modifier -= 3;
        } else if (eConnectionListener == ePortRestricted) {
            modifier -= 5;
            if (eConnectionConnector == eSymmetric || eConnectionConnector == eUnknownNAT) {
                supported = FALSE;
            } else {
                modifier -= 5;
            }
        } else {
            modifier -= 5;
        }
    }
    if (pnCoolnessModifier) *pnCoolnessModifier = modifier;
    return supported;
}

CTrivialUDPTransportBridge::CTrivialUDPTransportBridge(DWORD bridgeId, CP2PTransportBridgeEventSink* sink,
                                                       EConnectionType remoteUdpNatType, IPeerInfo* peerInfo)
    : CP2PNatTraversal(bridgeId, sink, remoteUdpNatType, FALSE, peerInfo),
      m_tcbs(this, this, bridgeId, GetConnectionTimeout()),
      m_guard(this)
{
}

CTrivialUDPTransportBridge::~CTrivialUDPTransportBridge()
{
    SyncDetach();
    SOCKET sock;
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        sock = m_sock;
        m_sock = -1;
    }
    if (sock != -1) SafeCloseSocket(&sock);
    // Frees the candidates' TCBs through OnSocketClosing; the table frees
    // the rest with their frames, unreported. No reset goes out: the peer
    // notices by its keepalive or idle time-out.
    CloseAllSockets();
    P2PKillAllTimers(this);
}

HRESULT CTrivialUDPTransportBridge::Construct()
{
    HRESULT hr = CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE);
    if (FAILED(hr)) return hr;
    return CP2PNatTraversal::Construct();
}

void CTrivialUDPTransportBridge::Close()
{
    m_pSink = nullptr;
    PostMessage(m_hWnd, WM_BRIDGE_DELETE, 0, 0);
}

HRESULT CTrivialUDPTransportBridge::Send(const BYTE* chunk, size_t length, DWORD blobId)
{
    if (chunk == nullptr) return E_POINTER;
    if (length == 0) return E_INVALIDARG;
    // Handed out, or reset by the peer (a frame queued now would go out
    // into the reset exchange).
    if (SyncDetach() || m_state == eBridgeDisconnected) return E_UNEXPECTED;
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        if (m_sock == -1) return E_UNEXPECTED;
    }
    return m_tcbs.Send(chunk, length, blobId);
}

HRESULT CTrivialUDPTransportBridge::GetBridgeInfo(P2PBRIDGEINFO* info)
{
    if (info == nullptr) return E_POINTER;
    info->bridgeId = m_bridgeId;
    info->kind = P2P_BRIDGE_KIND_DIRECT;
    info->type = P2P_BRIDGE_TYPE_UDP;
    info->baseCoolness = kBaseCoolness;
    info->maxChunkSize = kMaxPayload;
    info->window = kWindow;
    info->defaultRtt = kDefaultRtt;
    info->reserved = 0;
    return S_OK;
}

int CTrivialUDPTransportBridge::DetachSocket(int* socketType)
{
    std::lock_guard<std::mutex> lock(m_socketLock);
    if (m_sock == -1) return -1;
    m_fSocketDetached = true;
    if (socketType) *socketType = 2; // UDP
    // Unregistering is safe from any thread; the base's own bookkeeping of
    // the socket is finished on the main thread (SyncDetach).
    CVAsyncSelect(m_sock, 0, 0, 0);
    SOCKET s = m_sock;
    m_detachedSock = s;
    m_sock = -1;
    return s;
}

bool CTrivialUDPTransportBridge::SyncDetach()
{
    SOCKET forget;
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        if (!m_fSocketDetached) return false;
        forget = m_detachedSock;
        m_detachedSock = -1;
    }
    if (forget != -1) {
        ForgetSocket(forget);
        m_tcbs.ForgetDataSocket();
    }
    return true;
}

SOCKET CTrivialUDPTransportBridge::GetDataSocket()
{
    std::lock_guard<std::mutex> lock(m_socketLock);
    return m_sock;
}

void CTrivialUDPTransportBridge::ReportState(EBridgeState state, HRESULT hr, DWORD flags)
{
    // The state moves together with its report, so only while a sink is set.
    if (m_pSink == nullptr) return;
    m_state = state;
    m_pSink->OnTransportBridgeStateChange(m_bridgeId, state, hr, flags);
}

// ---- hooks of the base ------------------------------------------------------------

HRESULT CTrivialUDPTransportBridge::OnConnectingSocket(SOCKET s, const addrinfo* peer)
{
    if (peer == nullptr) return E_INVALIDARG;
    // The base registered s before it connected it. Registering again, before
    // the SYN can draw an answer, orders the readiness thread's reads of s
    // after that connect.
    CVAsyncSelect(s, m_hWnd, WM_WSASELECT_MESSAGE, P2P_UDP_EVENTS);
    return m_tcbs.AddConnecting(s, peer->ai_addr, peer->ai_addrlen);
}

HRESULT CTrivialUDPTransportBridge::OnListeningSocket(SOCKET s) { return m_tcbs.AddListening(s); }

void CTrivialUDPTransportBridge::OnSocketRemoved(SOCKET s) { m_tcbs.OnSocketRemoved(s); }

void CTrivialUDPTransportBridge::OnSocketClosing(SOCKET s) { m_tcbs.OnSocketClosing(s); }

// ---- messages and timers -----------------------------------------------------------

LRESULT CTrivialUDPTransportBridge::OnMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != WM_WSASELECT_MESSAGE && message != WM_BRIDGE_DELETE)
        return CP2PNatTraversal::OnMessage(message, wParam, lParam);
    if (!m_guard.Enter()) {
        // A handler of this bridge runs further up the stack: later.
        m_guard.Push(message, wParam, lParam);
        m_guard.Leave();
        return 0;
    }
    if (message == WM_BRIDGE_DELETE) {
        delete this;
        return 0;
    }
    OnSocketEvent(static_cast<SOCKET>(wParam), lParam);
    m_guard.Leave();
    return 0;
}

void CTrivialUDPTransportBridge::OnSocketEvent(SOCKET s, LPARAM lParam)
{
    if (SyncDetach()) return;
    // Queued before the socket was closed (its number may be someone else's now).
    if (!OwnsSocket(s)) return;
    WORD error = WSAGETSELECTERROR(lParam);
    WORD event = WSAGETSELECTEVENT(lParam);
    if (error != 0) {
        if (error == EAGAIN) return;
        if (IsIcmpError(error)) {
            m_tcbs.OnSocketError(s, error);
            return;
        }
        m_tcbs.OnSocketClose(s, HRESULT_FROM_ERRNO(error), event == FD_CONNECT && error == ETIMEDOUT);
        return;
    }
    if (event == FD_READ) OnSocketRead(s);
}

void CTrivialUDPTransportBridge::OnSocketRead(SOCKET s)
{
    // Also once disconnected: the reset exchange goes on in CLOSE_WAIT until
    // our RST is acknowledged (or its retransmissions run out).
    if (!m_receiveBuffer) {
        m_receiveBuffer.reset(new (std::nothrow) BYTE[kReceiveBufferSize]);
        if (!m_receiveBuffer) return;
    }
    for (int i = 0; m_tcbs.HasTcb(s); ++i) {
        if (i == kReadsPerEvent) {
            // Data may be left: told again at once, not after the pause,
            // or a flood fills the socket's buffer and crowds out the
            // honest caller's SYN.
            ReadAgain(s);
            return;
        }
        // Always with the sender: a listening socket learns its peer from it,
        // and datagrams queued before its connect may come from anyone.
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        ssize_t n;
        int err = 0;
        {
            std::lock_guard<std::mutex> lock(m_socketLock);
            if (m_fSocketDetached) return;
            n = recvfrom(s, m_receiveBuffer.get(), kReceiveBufferSize, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) err = errno;
        }
        if (n < 0) {
            if (err == EAGAIN || err == EWOULDBLOCK) {
                ReadAgain(s);
                return;
            }
            if (err == EINTR) continue;
            m_tcbs.OnSocketError(s, err);
            continue;
        }
        m_tcbs.OnDatagram(s, m_receiveBuffer.get(), static_cast<size_t>(n), reinterpret_cast<sockaddr*>(&from),
                          fromLength);
    }
}

// The readiness service pauses 100 ms after each FD_READ it posts, so that
// the reader can drain the socket meanwhile. Whenever the reading stops the
// pause is cut short: once drained, because a stop-and-wait link has one
// datagram in flight and its answer would wait out that pause every time;
// at the budget, because the rest would wait it out too. It never registers
// the socket: one that the tunnel took meanwhile stays unregistered.
void CTrivialUDPTransportBridge::ReadAgain(SOCKET s)
{
    std::lock_guard<std::mutex> lock(m_socketLock);
    if (m_fSocketDetached || !OwnsSocket(s)) return;
    CVAsyncSelectReadAgain(s);
}

void CTrivialUDPTransportBridge::OnTimer(UINT eventId, UINT reserved, DWORD context)
{
    if (SyncDetach()) {
        P2PKillTimer(this, eventId, context);
        return;
    }
    if (!m_tcbs.OnTimer(eventId, context)) CP2PNatTraversal::OnTimer(eventId, reserved, context);
}

// ---- what the TCB table asks ------------------------------------------------------

int CTrivialUDPTransportBridge::RudpSend(SOCKET s, const BYTE* data, size_t length)
{
    return RudpSendTo(s, data, length, nullptr, 0); // to the socket's connected peer
}

int CTrivialUDPTransportBridge::RudpSendTo(SOCKET s, const BYTE* data, size_t length, const sockaddr* to,
                                           socklen_t toLength)
{
    std::lock_guard<std::mutex> lock(m_socketLock);
    // Handed out meanwhile: the tunnel owns it; nothing goes out.
    if (m_fSocketDetached) return 0;
    ssize_t n = sendto(s, data, length, MSG_DONTWAIT | MSG_NOSIGNAL, to, toLength);
    return n < 0 ? errno : 0;
}

int CTrivialUDPTransportBridge::RudpConnect(SOCKET s, const sockaddr* peer, socklen_t length)
{
    return connect(s, peer, length) == 0 ? 0 : errno;
}

void CTrivialUDPTransportBridge::RudpHandshakeDone(SOCKET s)
{
    SOCKET entry = s;
    RemoveSocketFromConnectingArray(&entry, FALSE, nullptr);
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        m_sock = s;
    }
    g_TraceLog.Trace("OnP2PSocketConnect(%s side): using socket %d", IsListener() ? "listener" : "connector", s);
    CloseAllSockets();
    ReportState(eBridgeConnected, S_OK, 0);
}

void CTrivialUDPTransportBridge::RudpDataSocketClosed(SOCKET s, HRESULT hr)
{
    SOCKET sock;
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        if (m_sock != s) return; // handed out: the tunnel's now
        sock = m_sock;
        m_sock = -1;
    }
    if (m_state != eBridgeDisconnected) {
        bool fExpected = hr == RUDP_E_ORDERLY_CLOSE || hr == RUDP_E_TIMEDOUT || hr == P2P_E_TIMEOUT;
        ReportState(eBridgeDisconnected, hr, fExpected ? 0 : 1);
    }
    SafeCloseSocket(&sock);
}

void CTrivialUDPTransportBridge::RudpCandidateClosed(SOCKET s, HRESULT hr, BOOL fConnectionTimedOut)
{
    SOCKET sock = s;
    RemoveSocketFromConnectingArray(&sock, TRUE, nullptr);
    // Once disconnected, a late candidate only goes: nothing is reported.
    if (m_state == eBridgeDisconnected) return;
    if (!GetSocketArray().empty() || GetDataSocket() != -1) return;
    if (fConnectionTimedOut && SUCCEEDED(RetryWithNewApproxListeningPort())) return;
    ReportState(eBridgeConnectFailed, hr, 0);
}

void CTrivialUDPTransportBridge::RudpPeerReset() { ReportState(eBridgeDisconnected, P2P_E_CONNECTION_RESET, 0); }

void CTrivialUDPTransportBridge::RudpReceived(const BYTE* chunk, size_t length)
{
    // Nothing is delivered after the disconnection was reported.
    if (m_pSink && m_state != eBridgeDisconnected) m_pSink->OnReceived(S_OK, m_bridgeId, chunk, length, 0);
}

void CTrivialUDPTransportBridge::RudpSent(HRESULT hr, const BYTE* chunk, size_t length, DWORD blobId)
{
    if (m_pSink) m_pSink->OnSent(hr, m_bridgeId, chunk, length, blobId);
}
