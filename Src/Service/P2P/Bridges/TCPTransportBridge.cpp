// The TCP bridge's data path: which candidate wins, the hello, frames in and
// out, the idle timeout and the detach. All on the main thread except
// DetachSocket.
#include "TCPTransportBridge.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "P2PClock.h"
#include "P2PTrace.h"
#include "TCPConnectivity.h"
#include "TraceLog.h"

namespace {

// At most this many written frames are kept for reuse.
constexpr size_t kSpareFrames = 4;

// Whether a peek's result n (and errno) shows the stream's end: its end, or
// an error, waits to be read.
bool PeekSawEnd(ssize_t n)
{
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Whether the stream of s has ended behind bytes a peek found waiting: its
// caller's close or reset is in, and nothing more can follow them. A peek
// shows the bytes, never what comes after them.
bool EndsBehindItsBytes(SOCKET s)
{
    pollfd p{s, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Whether a peek's result n on s shows the stream's end, before or behind the
// bytes it found.
bool PeekShowsEnd(SOCKET s, ssize_t n)
{
    return PeekSawEnd(n) || (n > 0 && EndsBehindItsBytes(s));
}

// Whether a connected socket's stream has ended. A close or an error reported
// for an accepted connection that shows no end was posted for the connection
// that had its descriptor before (a connector closes the calls it does not
// keep, and the descriptors of their ends come round again at once).
bool ShowsItsEnd(SOCKET s)
{
    char c;
    return PeekShowsEnd(s, recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT));
}

} // namespace

// ---- creation ----------------------------------------------------------------

CTCPTransportBridge::CTCPTransportBridge(DWORD dwBridgeId, CP2PTransportBridgeEventSink* pSink,
                                         EConnectionType remoteTcpNatType, IPeerInfo* pPeerInfo)
    : CP2PNatTraversal(dwBridgeId, pSink, remoteTcpNatType, TRUE, pPeerInfo), m_guard(this)
{
}

CTCPTransportBridge::~CTCPTransportBridge()
{
    // Queued frames go unreported: the owner has gone.
    m_sendQueue.clear();
    SOCKET s;
    {
        std::lock_guard<std::mutex> lock(m_sockLock);
        s = m_sock;
        m_sock = -1;
    }
    SafeCloseSocket(&s);
    CloseAllWaiting();
    CloseAllSockets();
    P2PKillAllTimers(this);
    DestroyMsgrWindow();
}

HRESULT CTCPTransportBridge::CreateBridge(CP2PTransportBridge** ppBridge, DWORD dwBridgeId,
                                          CP2PTransportBridgeEventSink* pSink, EConnectionType,
                                          EConnectionType remoteTcpNatType, IPeerInfo* pPeerInfo, const GUID*)
{
    if (!ppBridge) return E_POINTER;
    CTCPTransportBridge* bridge = new (std::nothrow) CTCPTransportBridge(dwBridgeId, pSink, remoteTcpNatType, pPeerInfo);
    if (!bridge) return E_OUTOFMEMORY;
    HRESULT hr = bridge->Construct();
    if (FAILED(hr)) {
        delete bridge;
        return hr;
    }
    *ppBridge = bridge;
    return hr;
}

BOOL CTCPTransportBridge::SupportsConnectivityScenario(BOOL fV1, EConnectionType eConnectionListener,
                                                       BOOL fUPnPNatListener, BOOL fICFListener,
                                                       EConnectionType eConnectionConnector, BOOL fUPnPNatConnecter,
                                                       BOOL fICFConnector, BOOL fSameNetwork, BOOL fUsingIPv6,
                                                       int* pnCoolnessModifier)
{
    return TcpSupportsConnectivityScenario(fV1, eConnectionListener, fUPnPNatListener, fICFListener,
                                           eConnectionConnector, fUPnPNatConnecter, fICFConnector, fSameNetwork,
                                           fUsingIPv6, pnCoolnessModifier);
}

HRESULT CTCPTransportBridge::Construct()
{
    if (m_hWnd) return S_OK;
    HRESULT hr = CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE);
    if (FAILED(hr)) return hr;
    return CP2PNatTraversal::Construct();
}

void CTCPTransportBridge::Close()
{
    m_pSink = nullptr;
    PostMessage(m_hWnd, WM_BRIDGE_DELETE, 0, 0);
}

HRESULT CTCPTransportBridge::GetBridgeInfo(P2PBRIDGEINFO* info)
{
    if (!info) return E_POINTER;
    info->bridgeId = m_bridgeId;
    info->kind = P2P_BRIDGE_KIND_DIRECT;
    info->type = P2P_BRIDGE_TYPE_TCP;
    info->baseCoolness = 75;
    info->maxChunkSize = m_maxFramePayload;
    info->window = 5600;
    info->defaultRtt = 200;
    info->reserved = 0;
    return S_OK;
}

SOCKET CTCPTransportBridge::GetDataSocket()
{
    std::lock_guard<std::mutex> lock(m_sockLock);
    return m_sock;
}

bool CTCPTransportBridge::IsDataSocket(SOCKET s)
{
    std::lock_guard<std::mutex> lock(m_sockLock);
    return s != -1 && s == m_sock && !m_fSocketDetached;
}

void CTCPTransportBridge::ReportState(EBridgeState state, HRESULT hr, DWORD flags)
{
    if (!m_pSink) return;
    m_state = state;
    m_pSink->OnTransportBridgeStateChange(m_bridgeId, state, hr, flags);
}

// ---- the tunnel's hand-over ------------------------------------------------------

int CTCPTransportBridge::DetachSocket(int* socketType)
{
    std::lock_guard<std::mutex> lock(m_sockLock);
    if (m_sock == -1) return -1;
    m_fSocketDetached = true;
    if (socketType) *socketType = 1;
    SOCKET s = m_sock;
    ForgetSocket(s);
    m_sock = -1;
    g_TraceLog.Trace("P2P bridge %u: socket %d handed to the tunnel", m_bridgeId, s);
    return s;
}

// ---- candidate sockets -------------------------------------------------------------

HRESULT CTCPTransportBridge::OnConnectingSocket(SOCKET s, const addrinfo*)
{
    DWORD limit = FindAccepted(s) != m_accepted.end() ? P2P_CANDIDATE_LIMIT_MS : GetConnectionTimeout();
    return P2PSetTimer(this, TCP_BRIDGE_TIMER_CONNECTION, limit, static_cast<DWORD>(s)) ? S_OK : E_FAIL;
}

HRESULT CTCPTransportBridge::OnListeningSocket(SOCKET s)
{
    return P2PSetTimer(this, TCP_BRIDGE_TIMER_CONNECTION, GetConnectionTimeout(), static_cast<DWORD>(s)) ? S_OK
                                                                                                          : E_FAIL;
}

void CTCPTransportBridge::OnSocketRemoved(SOCKET s)
{
    P2PKillTimer(this, TCP_BRIDGE_TIMER_CONNECTION, static_cast<DWORD>(s));
    P2PKillTimer(this, TCP_BRIDGE_TIMER_ACCEPT, static_cast<DWORD>(s));
    // The winner keeps its reader: its read may still be walking.
    if (s != m_sock) m_readers.erase(s);
    m_helloSeen.erase(s);
    ForgetAccepted(s);
}

std::vector<CTCPTransportBridge::AcceptedCandidate>::iterator CTCPTransportBridge::FindAccepted(SOCKET s)
{
    return std::find_if(m_accepted.begin(), m_accepted.end(), [s](const AcceptedCandidate& c) { return c.s == s; });
}

void CTCPTransportBridge::ForgetAccepted(SOCKET s)
{
    auto it = FindAccepted(s);
    if (it != m_accepted.end()) m_accepted.erase(it);
}

bool CTCPTransportBridge::MakeRoomForCandidate(const AcceptedCandidate& candidate)
{
    // A candidate acknowledges with its hello, and proves itself with the
    // set-up token behind it, both of which a connector sends at once on the
    // connection it keeps and never on the others (P2PCandidates.h): a round
    // trip after the accept, so a connection just accepted has seldom
    // brought them yet; one that waited has.
    const sockaddr* from = reinterpret_cast<const sockaddr*>(&candidate.from);
    P2PCandidateInfo newcomer;
    if (!P2PDescribeCandidate(from, candidate.fromLength, AnnouncedAs(from, candidate.fromLength), candidate.fHello,
                              candidate.arrival, &newcomer))
        return false;
    newcomer.fProven = candidate.fProven;
    std::vector<P2PCandidateInfo> present;
    try {
        for (const AcceptedCandidate& c : m_accepted) {
            P2PCandidateInfo info;
            const sockaddr* address = reinterpret_cast<const sockaddr*>(&c.from);
            P2PDescribeCandidate(address, c.fromLength, AnnouncedAs(address, c.fromLength),
                                 c.fHello || m_helloSeen.count(c.s) != 0, c.arrival, &info);
            present.push_back(info);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_t victim = 0;
    switch (P2PCandidateRoom(present, newcomer, P2PGetTickCount(), &victim)) {
    case EP2PCandidateRoom::Fits:
        return true;
    case EP2PCandidateRoom::Evict: {
        const AcceptedCandidate out = m_accepted[victim];
        SOCKET s = out.s;
        TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "P2P bridge %u: candidate %d gives way to a new connection", m_bridgeId,
                      s);
        // Within its grace, nothing of it read yet, it may be the connection a
        // connector kept, its hello and token a round trip behind the accept
        // (the newest of its machine, unacknowledged: what a stranger's hello
        // pushes out first). It gives up its place, not its connection: it
        // waits for its proof as a connection refused one does.
        auto reader = m_readers.find(s);
        const bool unread = m_helloSeen.count(s) == 0 &&
                            (reader == m_readers.end() ||
                             (reader->second->GetCollected() == 0 && !reader->second->IsLengthKnown()));
        if (!newcomer.fProven && unread && P2PGetTickCount() - out.arrival < P2P_CANDIDATE_GRACE_MS) {
            RemoveSocketFromConnectingArray(&s, FALSE, nullptr);
            Wait(out);
        } else {
            RemoveSocketFromConnectingArray(&s, TRUE, nullptr);
        }
        return true;
    }
    case EP2PCandidateRoom::Refuse:
        break;
    }
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "P2P bridge %u: %zu candidates already, a connection waits for its proof",
                  m_bridgeId, present.size());
    return false;
}

// ---- connections waiting for their proof ---------------------------------------------

ETcpPeekProof CTCPTransportBridge::PeekProof(SOCKET s, bool* ended)
{
    BYTE bytes[TCP_PROOF_PEEK_SIZE];
    ssize_t n = recv(s, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
    *ended = PeekShowsEnd(s, n);
    if (n <= 0) return *ended ? ETcpPeekProof::NoHello : ETcpPeekProof::Pending;
    return TcpPeekProof(bytes, static_cast<size_t>(n),
                        [this](const BYTE* chunk, size_t length) { return CheckCandidateProof(chunk, length); });
}

std::vector<CTCPTransportBridge::AcceptedCandidate>::iterator CTCPTransportBridge::FindWaiting(SOCKET s)
{
    return std::find_if(m_waiting.begin(), m_waiting.end(), [s](const AcceptedCandidate& c) { return c.s == s; });
}

void CTCPTransportBridge::CloseWaiting(SOCKET s)
{
    auto it = FindWaiting(s);
    if (it == m_waiting.end()) return;
    P2PKillTimer(this, TCP_BRIDGE_TIMER_WAITING, static_cast<DWORD>(s));
    m_waiting.erase(it);
    SafeCloseSocket(&s);
}

void CTCPTransportBridge::CloseAllWaiting()
{
    while (!m_waiting.empty()) CloseWaiting(m_waiting.back().s);
}

void CTCPTransportBridge::Wait(const AcceptedCandidate& candidate)
{
    SOCKET s = candidate.s;
    // What is left of its grace (a candidate that gave way has had some).
    const DWORD waited = P2PGetTickCount() - candidate.arrival;
    const DWORD grace = waited < P2P_CANDIDATE_GRACE_MS ? P2P_CANDIDATE_GRACE_MS - waited : 1;
    if (m_waiting.size() >= P2P_MAX_WAITING) {
        P2PHostAddress newcomer;
        P2PMachineFromSockaddr(reinterpret_cast<const sockaddr*>(&candidate.from), candidate.fromLength, &newcomer);
        std::vector<P2PHostAddress> waiting(m_waiting.size());
        for (size_t i = 0; i < m_waiting.size(); ++i)
            P2PMachineFromSockaddr(reinterpret_cast<const sockaddr*>(&m_waiting[i].from), m_waiting[i].fromLength,
                                   &waiting[i]);
        CloseWaiting(m_waiting[P2PWaitingVictim(waiting, newcomer)].s);
    }
    HRESULT hr = E_OUTOFMEMORY;
    try {
        m_waiting.push_back(candidate);
        // Its end, or the bytes of its hello and token; nothing is read until
        // it has a place.
        hr = RegisterSocket(s, FD_READ | FD_CLOSE);
        if (SUCCEEDED(hr) && !P2PSetTimer(this, TCP_BRIDGE_TIMER_WAITING, grace, static_cast<DWORD>(s))) hr = E_FAIL;
    } catch (const std::bad_alloc&) {
    }
    if (FAILED(hr)) {
        if (FindWaiting(s) != m_waiting.end())
            CloseWaiting(s);
        else
            SafeCloseSocket(&s); // not waiting (registered only if it had a place)
    }
}

void CTCPTransportBridge::OnWaitingSocket(SOCKET s, WORD event, WORD error)
{
    // Only its read and its end were asked for: any other event was posted
    // for the connection that had this descriptor before it.
    if (error == EAGAIN || (event != FD_READ && event != FD_CLOSE)) return;
    bool ended = error != 0 || event == FD_CLOSE;
    if (ended && !ShowsItsEnd(s)) return; // its predecessor's end
    ETcpPeekProof proof = ETcpPeekProof::NoHello;
    bool endBehind = false; // its end is in behind the bytes it sent
    if (!ended && event == FD_READ) proof = PeekProof(s, &endBehind);
    // The rest comes, within its grace, unless its end is in: a hello alone
    // proves nothing.
    if (!ended && !endBehind && (proof == ETcpPeekProof::Pending || proof == ETcpPeekProof::Hello)) return;
    auto it = FindWaiting(s);
    AcceptedCandidate candidate = *it;
    if (ended || proof != ETcpPeekProof::Proven) {
        CloseWaiting(s);
        return;
    }
    // Its hello and the set-up token, unread: the peer, who finds room at
    // once (P2PCandidates.h, rule 2).
    P2PKillTimer(this, TCP_BRIDGE_TIMER_WAITING, static_cast<DWORD>(s));
    m_waiting.erase(it);
    candidate.fHello = true;
    candidate.fProven = true;
    if (!MakeRoomForCandidate(candidate)) {
        SafeCloseSocket(&s);
        return;
    }
    TakeCandidate(candidate);
}

// ---- socket events -------------------------------------------------------------------

LRESULT CTCPTransportBridge::OnMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!m_guard.Enter()) {
        if (message == WM_WSASELECT_MESSAGE || message == WM_BRIDGE_DELETE) m_guard.Push(message, wParam, lParam);
        m_guard.Leave();
        return 0;
    }
    if (message == WM_BRIDGE_DELETE) {
        delete this;
        return 0;
    }
    if (message == WM_WSASELECT_MESSAGE) {
        SOCKET s = static_cast<SOCKET>(wParam);
        WORD event = WSAGETSELECTEVENT(lParam);
        WORD error = WSAGETSELECTERROR(lParam);
        bool detached;
        {
            std::lock_guard<std::mutex> lock(m_sockLock);
            detached = m_fSocketDetached;
        }
        // Readiness of a socket this bridge closed or gave away is stale: the
        // descriptor may already belong to someone else.
        if (detached || !OwnsSocket(s)) {
        } else if (FindWaiting(s) != m_waiting.end()) {
            OnWaitingSocket(s, event, error);
        } else if ((error != 0 || event == FD_CLOSE) && FindAccepted(s) != m_accepted.end() && !ShowsItsEnd(s)) {
            // Its predecessor's end: an accepted connection is connected from
            // the start, and this one goes on.
        } else if (error != 0) {
            if (error != EAGAIN)
                OnSocketClose(s, HRESULT_FROM_ERRNO(error), error == ETIMEDOUT && event == FD_CONNECT);
        } else {
            switch (event) {
            case FD_READ: OnSocketRead(s); break;
            case FD_WRITE: OnSocketWrite(s); break;
            case FD_ACCEPT: OnSocketAccept(s); break;
            case FD_CONNECT: OnSocketConnect(s); break;
            case FD_CLOSE: OnSocketClose(s, E_SOCKET_SHUTDOWN, FALSE); break;
            default: break;
            }
        }
    }
    m_guard.Leave();
    return 0;
}

void CTCPTransportBridge::OnSocketAccept(SOCKET listening)
{
    if (GetDataSocket() != -1) {
        RemoveSocketFromConnectingArray(&listening, TRUE, nullptr);
        return;
    }
    const P2PSOCKETENTRY* entry = FindEntry(listening);
    const BYTE fIPv6 = entry ? entry->fIPv6 : 0;
    // Every waiting connection at once (a few at most): while strangers keep
    // connecting, the backlog must not stay full when the peer's arrives.
    int starved = 0;
    for (int i = 0; i < P2P_TCP_LISTEN_BACKLOG && GetDataSocket() == -1; ++i)
        if (!AcceptOne(listening, fIPv6, &starved)) break;
    // The listening socket stays: the next connection may be the peer's.
    if (!OwnsSocket(listening) || GetDataSocket() != -1) return;
    if (starved != 0) {
        PauseAccept(listening, starved);
        return;
    }
    if (m_acceptPauses != 0) {
        // Every waiting connection taken, or as many as one round takes: the
        // run of pauses is over. A flood at the limit that frees a descriptor
        // now and then keeps the run going and says nothing more.
        g_TraceLog.TraceW(TRACE_CAT_ALL, "P2P bridge %u: descriptors free again after %u pauses, connections taken",
                          m_bridgeId, m_acceptPauses);
        m_acceptPauses = 0;
    }
    RegisterSocket(listening, P2P_TCP_LISTEN_EVENTS);
}

void CTCPTransportBridge::PauseAccept(SOCKET listening, int err)
{
    if (m_acceptPauses++ == 0)
        g_TraceLog.TraceW(TRACE_CAT_ALL,
                          "P2P bridge %u: no descriptor (or memory) for a new connection (errno %d): listening "
                          "socket %d waits, tried again every %u ms",
                          m_bridgeId, err, listening, TCP_BRIDGE_ACCEPT_PAUSE_MS);
    if (!P2PSetTimer(this, TCP_BRIDGE_TIMER_ACCEPT, TCP_BRIDGE_ACCEPT_PAUSE_MS, static_cast<DWORD>(listening)))
        RegisterSocket(listening, P2P_TCP_LISTEN_EVENTS); // no timer to wake it: better tried at once than never
}

bool CTCPTransportBridge::AcceptOne(SOCKET listening, BYTE fIPv6, int* starved)
{
    AcceptedCandidate candidate;
    socklen_t fromLength = sizeof candidate.from;
    SOCKET accepted = accept(listening, reinterpret_cast<sockaddr*>(&candidate.from), &fromLength);
    if (accepted == -1) {
        const int err = errno;
        // Out of descriptors or kernel memory: the connection stays queued.
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
            *starved = err;
        else if (err != EAGAIN && err != EWOULDBLOCK)
            P2PTrace("%hs@%p: accept on %d failed, errno %d", "CTCPTransportBridge::OnSocketAccept", this, listening,
                     err);
        return false;
    }
    candidate.s = accepted;
    candidate.fromLength = fromLength;
    candidate.arrival = P2PGetTickCount();
    candidate.fIPv6 = fIPv6;
    bool ended = false;
    const ETcpPeekProof proof = PeekProof(accepted, &ended);
    if (ended && proof != ETcpPeekProof::Proven) {
        // Its caller closed or reset it before we took it, its proof not
        // whole: nothing more comes, so it never proves itself (and one reset
        // before its first byte never shows connected to the readiness
        // thread, nor its end).
        TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "P2P bridge %u: a connection ended before it was taken", m_bridgeId);
        close(accepted); // never registered, not in the array
        return true;
    }
    if (proof == ETcpPeekProof::Refuted) {
        // Its first frame after the hello is no proof: it would be dropped at
        // its first read.
        TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "P2P bridge %u: a connection's first frame is no proof", m_bridgeId);
        close(accepted); // never registered, not in the array
        return true;
    }
    candidate.fHello = proof == ETcpPeekProof::Hello || proof == ETcpPeekProof::Proven;
    candidate.fProven = proof == ETcpPeekProof::Proven;
    // Refused a place, it waits for its proof, its hello come or not.
    if (!MakeRoomForCandidate(candidate)) {
        Wait(candidate);
        return true;
    }
    return TakeCandidate(candidate);
}

bool CTCPTransportBridge::TakeCandidate(const AcceptedCandidate& candidate)
{
    // The accepted socket is a candidate like a connecting one, with a
    // shorter limit: it becomes the data socket only with its hello (and,
    // on the listener, the peer's nonce).
    SOCKET accepted = candidate.s;
    HRESULT hr = E_OUTOFMEMORY;
    try {
        m_accepted.push_back(candidate);
        hr = AddSocketToConnectingArray(nullptr, TRUE, accepted, candidate.fIPv6, 0);
    } catch (const std::bad_alloc&) {
    }
    if (FAILED(hr)) {
        ForgetAccepted(accepted);
        SafeCloseSocket(&accepted); // not in the array; registered only while it waited
    } else {
        hr = RegisterSocket(accepted, P2P_TCP_CONNECT_EVENTS);
        if (FAILED(hr)) RemoveSocketFromConnectingArray(&accepted, TRUE, nullptr);
    }
    if (FAILED(hr)) {
        g_TraceLog.Trace("P2P bridge %u: accepted socket dropped (0x%08X)", m_bridgeId, static_cast<unsigned>(hr));
        if (GetSocketArray().empty() && GetDataSocket() == -1) ReportState(eBridgeConnectFailed, hr, 0);
        return false;
    }
    return true;
}

void CTCPTransportBridge::OnSocketConnect(SOCKET s)
{
    SOCKET data = GetDataSocket();
    if (data != -1) {
        if (s != data) RemoveSocketFromConnectingArray(&s, TRUE, nullptr);
        return;
    }
    // The listener takes the candidate whose hello arrives, whatever
    // connected first (an accepted socket reports its connect at once).
    if (IsListener()) return;

    BYTE fIPv6 = 0;
    {
        std::lock_guard<std::mutex> lock(m_sockLock);
        m_sock = s;
    }
    SOCKET taken = s;
    RemoveSocketFromConnectingArray(&taken, FALSE, &fIPv6);
    m_fDataIPv6 = fIPv6;
    g_TraceLog.Trace("OnP2PSocketConnect(%s side): using socket %d", "connector", s);
    CloseAllSockets();
    CloseAllWaiting();

    HRESULT hr = Send(TCP_HELLO_PAYLOAD, sizeof TCP_HELLO_PAYLOAD, 0);
    if (SUCCEEDED(hr) && !IsDataSocket(s)) {
        // The socket broke under the hello: OnSocketClose has reported the
        // failed connect already.
        return;
    }
    if (FAILED(hr)) {
        // The hello could not even be queued: this candidate failed to connect.
        {
            std::lock_guard<std::mutex> lock(m_sockLock);
            if (m_sock == s) m_sock = -1;
        }
        m_readers.erase(s);
        SOCKET lost = s;
        SafeCloseSocket(&lost);
        g_TraceLog.Trace("P2P bridge %u: hello not sent on socket %d (0x%08X)", m_bridgeId, s,
                         static_cast<unsigned>(hr));
        if (GetSocketArray().empty()) ReportState(eBridgeConnectFailed, hr, 0);
        return;
    }
    ReportState(eBridgeConnected, S_OK, fIPv6 ? P2P_BRIDGE_FLAG_IPV6 : 0);
}

void CTCPTransportBridge::OnSocketRead(SOCKET s)
{
    if (m_state == eBridgeDisconnected) return;
    if (!m_receiveBuffer) {
        m_receiveBuffer.reset(new (std::nothrow) BYTE[m_receiveSize]);
        if (!m_receiveBuffer) return;
    }
    ssize_t n;
    int err = 0;
    {
        std::lock_guard<std::mutex> lock(m_sockLock);
        // Once a data socket is chosen the other candidates are closed; a
        // read for one of them is stale.
        if (m_fSocketDetached || (m_sock != -1 && s != m_sock)) return;
        n = recv(s, m_receiveBuffer.get(), m_receiveSize, 0);
        if (n < 0) err = errno;
    }
    if (n < 0) {
        if (err != EAGAIN && err != EWOULDBLOCK) OnSocketClose(s, HRESULT_FROM_ERRNO(err), FALSE);
        return;
    }
    if (n == 0) return; // the end arrives as FD_CLOSE

    std::shared_ptr<CTCPFrameReader>& slot = m_readers[s];
    if (!slot) {
        slot.reset(new (std::nothrow) CTCPFrameReader(m_maxFramePayload));
        if (!slot) {
            m_readers.erase(s);
            OnSocketClose(s, E_BRIDGE_FRAME_NO_MEMORY, FALSE);
            return;
        }
    }
    std::shared_ptr<CTCPFrameReader> reader = slot;
    HRESULT hr = reader->Feed(m_receiveBuffer.get(), static_cast<size_t>(n),
                              [this, s](const BYTE* payload, DWORD length) { return OnFrame(s, payload, length); });
    if (FAILED(hr)) {
        g_TraceLog.Trace("P2P bridge %u: bad frame on socket %d (0x%08X)", m_bridgeId, s, static_cast<unsigned>(hr));
        if (IsDataSocket(s) || FindEntry(s)) OnSocketClose(s, hr, FALSE);
    }
}

bool CTCPTransportBridge::OnFrame(SOCKET s, const BYTE* payload, DWORD length)
{
    if (!m_fHelloDone) {
        bool stop = false;
        if (!OnCandidateFrame(s, payload, length, &stop)) return !stop;
    }
    if (!IsDataSocket(s)) return false;
    ArmIdleTimer();
    m_lastActivity = P2PGetTickCount();
    if (m_pSink) m_pSink->OnReceived(S_OK, m_bridgeId, payload, length, 0);
    // The sink may have closed the bridge or the tunnel taken the socket.
    return IsDataSocket(s) && m_state != eBridgeDisconnected;
}

bool CTCPTransportBridge::OnCandidateFrame(SOCKET s, const BYTE* payload, DWORD length, bool* stop)
{
    if (!FindEntry(s)) {
        *stop = true;
        return false;
    }
    HRESULT proof = S_OK;
    auto check = [this, &proof](const BYTE* chunk, size_t n) { return proof = CheckCandidateProof(chunk, n); };
    switch (TcpCandidateStep(m_helloSeen.count(s) != 0, IsListener() != FALSE, payload, length, check)) {
    case ETcpCandidateStep::Ignore:
        return false;
    case ETcpCandidateStep::HelloSeen:
        m_helloSeen.insert(s);
        return false;
    case ETcpCandidateStep::Drop:
        TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "P2P bridge %u: candidate %d dropped, its first frame is no proof (0x%08X)",
                      m_bridgeId, s, static_cast<unsigned>(proof));
        OnSocketClose(s, proof, FALSE);
        *stop = true;
        return false;
    case ETcpCandidateStep::Choose:
        ChooseDataSocketOnHello(s);
        *stop = !IsDataSocket(s);
        return false;
    case ETcpCandidateStep::ChooseWithFrame:
        break;
    }
    ChooseDataSocketOnHello(s);
    *stop = !IsDataSocket(s);
    return !*stop; // the nonce is the data socket's first chunk
}

void CTCPTransportBridge::ChooseDataSocketOnHello(SOCKET s)
{
    m_fHelloDone = 1;
    {
        std::lock_guard<std::mutex> lock(m_sockLock);
        m_sock = s;
    }
    BYTE fIPv6 = 0;
    SOCKET taken = s;
    RemoveSocketFromConnectingArray(&taken, FALSE, &fIPv6);
    m_fDataIPv6 = fIPv6;
    g_TraceLog.Trace("OnP2PSocketConnect(%s side): using socket %d", IsListener() ? "listener" : "connector", s);
    CloseAllSockets();
    CloseAllWaiting();
    ReportState(eBridgeConnected, S_OK, fIPv6 ? P2P_BRIDGE_FLAG_IPV6 : 0);
}

// ---- sending -----------------------------------------------------------------------------

std::unique_ptr<CTCPTransportBridge::TCPFrame> CTCPTransportBridge::NewFrame(DWORD length)
{
    std::unique_ptr<TCPFrame> frame;
    if (!m_spareFrames.empty()) {
        frame = std::move(m_spareFrames.back());
        m_spareFrames.pop_back();
    } else {
        frame.reset(new (std::nothrow) TCPFrame);
        if (!frame) return nullptr;
    }
    if (frame->capacity < length) {
        // Chunks are at most 1400 bytes: size every buffer for that at least.
        DWORD capacity = length > m_maxFramePayload ? length : m_maxFramePayload;
        frame->payload.reset(new (std::nothrow) BYTE[capacity]);
        frame->capacity = frame->payload ? capacity : 0;
        if (!frame->payload) return nullptr;
    }
    frame->length = length;
    frame->written = 0;
    frame->prefixWritten = 0;
    return frame;
}

void CTCPTransportBridge::RecycleFrame(std::unique_ptr<TCPFrame> frame)
{
    if (m_spareFrames.size() < kSpareFrames) m_spareFrames.push_back(std::move(frame));
}

HRESULT CTCPTransportBridge::Send(const BYTE* chunk, size_t length, DWORD blobId)
{
    if (!chunk) return E_POINTER;
    if (length == 0) return E_INVALIDARG;
    if (length > 0xFFFFFFFFu) return E_INVALIDARG;
    SOCKET s = GetDataSocket();
    if (s == -1) return E_UNEXPECTED;
    std::unique_ptr<TCPFrame> frame = NewFrame(static_cast<DWORD>(length));
    if (!frame) return E_OUTOFMEMORY;
    frame->blobId = blobId;
    memcpy(frame->payload.get(), chunk, length);
    m_sendQueue.push_back(std::move(frame));
    ++m_queuedFrames;
    ArmIdleTimer();
    m_lastActivity = P2PGetTickCount();
    OnSocketWrite(s);
    return S_OK;
}

void CTCPTransportBridge::OnSocketWrite(SOCKET s)
{
    while (!m_sendQueue.empty()) {
        TCPFrame* frame = m_sendQueue.front().get();
        int err = 0;
        {
            std::lock_guard<std::mutex> lock(m_sockLock);
            if (m_fSocketDetached || s == -1 || s != m_sock) return;
            // The rest of the prefix and the rest of the payload in one call.
            BYTE prefix[TCP_FRAME_PREFIX_SIZE];
            PutTcpFramePrefix(prefix, frame->length);
            iovec parts[2];
            int count = 0;
            if (!frame->prefixWritten) {
                parts[count++] = {prefix + frame->written, TCP_FRAME_PREFIX_SIZE - frame->written};
                parts[count++] = {frame->payload.get(), frame->length};
            } else {
                parts[count++] = {frame->payload.get() + frame->written, frame->length - frame->written};
            }
            msghdr msg{};
            msg.msg_iov = parts;
            msg.msg_iovlen = static_cast<size_t>(count);
            ssize_t n = sendmsg(s, &msg, MSG_NOSIGNAL);
            if (n < 0) {
                err = errno;
            } else {
                size_t sent = static_cast<size_t>(n);
                if (!frame->prefixWritten) {
                    DWORD prefixLeft = TCP_FRAME_PREFIX_SIZE - frame->written;
                    if (sent < prefixLeft) {
                        frame->written += static_cast<DWORD>(sent);
                        continue;
                    }
                    sent -= prefixLeft;
                    frame->prefixWritten = 1;
                    frame->written = 0;
                }
                frame->written += static_cast<DWORD>(sent);
                if (frame->written < frame->length) continue;
            }
        }
        if (err != 0) {
            if (err == EAGAIN || err == EWOULDBLOCK) return; // FD_WRITE resumes
            OnSocketClose(s, HRESULT_FROM_ERRNO(err), FALSE);
            return;
        }
        // The frame has gone whole.
        std::unique_ptr<TCPFrame> done = std::move(m_sendQueue.front());
        m_sendQueue.pop_front();
        --m_queuedFrames;
        if (!m_fHelloDone)
            m_fHelloDone = 1; // the connector's hello: nobody asked to hear of it
        else if (m_pSink)
            m_pSink->OnSent(S_OK, m_bridgeId, done->payload.get(), done->length, done->blobId);
        RecycleFrame(std::move(done));
    }
}

void CTCPTransportBridge::FailQueuedFrames(HRESULT hr)
{
    std::deque<std::unique_ptr<TCPFrame>> failed;
    failed.swap(m_sendQueue);
    m_queuedFrames = 0;
    for (std::unique_ptr<TCPFrame>& frame : failed) {
        bool hello = !m_fHelloDone && frame->blobId == 0 && frame->length == sizeof TCP_HELLO_PAYLOAD &&
                     memcmp(frame->payload.get(), TCP_HELLO_PAYLOAD, sizeof TCP_HELLO_PAYLOAD) == 0;
        if (!hello && m_pSink) m_pSink->OnSent(hr, m_bridgeId, frame->payload.get(), frame->length, frame->blobId);
    }
}

// ---- the end of a socket ---------------------------------------------------------------------

void CTCPTransportBridge::OnSocketClose(SOCKET s, HRESULT hr, BOOL fConnectionTimedOut)
{
    if (m_state == eBridgeDisconnected) return;
    SOCKET data = -1;
    {
        std::lock_guard<std::mutex> lock(m_sockLock);
        if (m_fSocketDetached) return;
        if (s != -1 && s == m_sock) {
            data = m_sock;
            m_sock = -1;
        }
    }
    if (data != -1) {
        P2PKillTimer(this, TCP_BRIDGE_TIMER_IDLE, static_cast<DWORD>(data));
        m_fIdleTimerArmed = 0;
        m_readers.erase(data);
        g_TraceLog.Trace("P2P bridge %u: data socket %d ended (0x%08X)", m_bridgeId, data, static_cast<unsigned>(hr));
        if (!m_fHelloDone) {
            // The connector's hello never left: a failed connect, not a lost
            // connection.
            FailQueuedFrames(hr);
            SafeCloseSocket(&data);
            if (GetSocketArray().empty()) ReportState(eBridgeConnectFailed, hr, 0);
            return;
        }
        bool orderly = hr == E_SOCKET_SHUTDOWN || hr == HRESULT_FROM_ERRNO(ETIMEDOUT) || hr == P2P_E_TIMEOUT;
        ReportState(eBridgeDisconnected, hr, orderly ? 0 : 1);
        FailQueuedFrames(hr);
        SafeCloseSocket(&data);
        return;
    }

    if (!FindEntry(s)) return; // neither a candidate nor the data socket: nothing of ours
    m_readers.erase(s);
    RemoveSocketFromConnectingArray(&s, TRUE, nullptr);
    if (!GetSocketArray().empty() || GetDataSocket() != -1) return;
    if (fConnectionTimedOut && SUCCEEDED(RetryWithNewApproxListeningPort())) return;
    CloseAllWaiting();
    m_fHelloDone = 0;
    ReportState(eBridgeConnectFailed, hr, 0);
}

// ---- timers -------------------------------------------------------------------------------------

void CTCPTransportBridge::ArmIdleTimer()
{
    if (m_fIdleTimerArmed) return;
    SOCKET s = GetDataSocket();
    if (s == -1) return;
    if (P2PSetTimer(this, TCP_BRIDGE_TIMER_IDLE, m_dwIdleTimeout, static_cast<DWORD>(s))) m_fIdleTimerArmed = 1;
}

void CTCPTransportBridge::OnTimer(UINT eventId, UINT reserved, DWORD context)
{
    {
        std::lock_guard<std::mutex> lock(m_sockLock);
        if (m_fSocketDetached) return;
    }
    if (eventId == TCP_BRIDGE_TIMER_CONNECTION) {
        P2PKillTimer(this, eventId, context);
        OnSocketClose(static_cast<SOCKET>(context), P2P_E_TIMEOUT, TRUE);
    } else if (eventId == TCP_BRIDGE_TIMER_ACCEPT) {
        P2PKillTimer(this, eventId, context);
        // Its pause is over: the connection that found no descriptor, or the
        // next, is reported again.
        const SOCKET listening = static_cast<SOCKET>(context);
        if (OwnsSocket(listening) && FindEntry(listening) && GetDataSocket() == -1)
            RegisterSocket(listening, P2P_TCP_LISTEN_EVENTS);
    } else if (eventId == TCP_BRIDGE_TIMER_WAITING) {
        P2PKillTimer(this, eventId, context);
        // Its grace passed without its proof: not a connection a connector kept.
        CloseWaiting(static_cast<SOCKET>(context));
    } else if (eventId == TCP_BRIDGE_TIMER_IDLE) {
        P2PKillTimer(this, eventId, context);
        m_fIdleTimerArmed = 0;
        DWORD idle = P2PGetTickCount() - m_lastActivity; // wraps with the clock
        if (idle < m_dwIdleTimeout) {
            SOCKET s = GetDataSocket();
            if (s != -1 && P2PSetTimer(this, TCP_BRIDGE_TIMER_IDLE, m_dwIdleTimeout - idle, static_cast<DWORD>(s)))
                m_fIdleTimerArmed = 1;
        } else if (static_cast<SOCKET>(context) == GetDataSocket()) {
            g_TraceLog.Trace("P2P bridge %u: idle for %u ms", m_bridgeId, idle);
            OnSocketClose(static_cast<SOCKET>(context), P2P_E_TIMEOUT, FALSE);
        }
    } else {
        CP2PNatTraversal::OnTimer(eventId, reserved, context);
    }
}
