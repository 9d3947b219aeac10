// CP2PNatTraversal: roles, port mapping and listening. Connecting to the
// peer's listening endpoints and hole punching are in P2PNatConnect.cpp.
#include "P2PNatTraversal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "P2PClock.h"
#include "P2PTrace.h"
#include "TCPPortMapper.h"
#include "TraceLog.h"
#include "UDPPortMapper.h"
#include "VAsyncSelect.h"

namespace {

// When set, GetPortMapper and the destructor use this mapper instead of the TCP or UDP singleton.
// It lives at file scope, so SetPortMapperForTest changes it for every bridge at once.
CP2PPortMapper* g_testPortMapper = nullptr;

// A port delta of 5 to 9: how far a sequential symmetric NAT has moved on by
// the time the peer's packets arrive.
WORD GetPortPredictionDelta()
{
    // rand() % 10 gives 0 to 9. Values 0 to 4 are lifted by 5, so the result is always 5 to 9, and
    // each delta has two ways in: for example, 2 and 7 both yield 7.
    int delta = rand() % 10;
    if (delta < 5) delta += 5;
    return static_cast<WORD>(delta);
}

BOOL IsUsableIPv4(const in_addr& a)
{
    DWORD h = ntohl(a.s_addr);
    BYTE first = static_cast<BYTE>(h >> 24);
    if (first == 0) return FALSE;                       // unspecified, "this network"
    if (first == 127) return FALSE;                     // loopback
    if ((h & 0xF0000000u) == 0xE0000000u) return FALSE; // multicast
    if (h == 0xFFFFFFFFu) return FALSE;                 // limited broadcast
    if ((h & 0xFFFF0000u) == 0xA9FE0000u) return FALSE; // link-local 169.254/16
    return TRUE;
}

} // namespace

// Refuses null, an unknown family, a length too short for the family's structure, and port 0. IPv6
// addresses that carry an IPv4 address inside are judged by the IPv4 rules, so the peer cannot
// slip a loopback address in that way.
BOOL IsUsablePeerAddress(const sockaddr* address, socklen_t length)
{
    if (!address) return FALSE;
    // The length is checked before the cast, so the fields read always lie inside the caller's
    // buffer.
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(address);
        return sin->sin_port != 0 && IsUsableIPv4(sin->sin_addr);
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const sockaddr_in6* sin6 = reinterpret_cast<const sockaddr_in6*>(address);
        const in6_addr& a = sin6->sin6_addr;
        if (sin6->sin6_port == 0) return FALSE;
        if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_MULTICAST(&a) ||
            IN6_IS_ADDR_LINKLOCAL(&a))
            return FALSE;
        if (IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_V4COMPAT(&a)) {
            in_addr v4;
            memcpy(&v4, &a.s6_addr[12], sizeof v4);
            return IsUsableIPv4(v4);
        }
        return TRUE;
    }
    return FALSE;
}

// Sets both options and stops at the first one that fails. SO_REUSEPORT lets a connecting socket
// and its simultaneous-open listener, or a punch socket and its listener, bind the same local
// port.
HRESULT SetSockOptReuseAddr(SOCKET s)
{
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return HRESULT_FROM_ERRNO(errno);
    if (setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return HRESULT_FROM_ERRNO(errno);
    return S_OK;
}

HRESULT SetSockOptKeepAlive(SOCKET s)
{
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return HRESULT_FROM_ERRNO(errno);
    return S_OK;
}

// The local NAT type follows the transport, TCP or UDP. srand reseeds the process-wide generator
// on every construction; the port delta and the choice of predicted port draw on it.
CP2PNatTraversal::CP2PNatTraversal(DWORD bridgeId, CP2PTransportBridgeEventSink* sink, EConnectionType remoteNatType,
                                   BOOL fTCP, IPeerInfo* peerInfo)
    : CP2PTransportBridge(bridgeId, sink),
      m_fTCP(fTCP),
      m_localNatType(fTCP ? GetLocalTCPNatType() : GetLocalUDPNatType()),
      m_remoteNatType(remoteNatType),
      m_pPeerInfo(peerInfo)
{
    srand(P2PGetTickCount());
}

CP2PNatTraversal::~CP2PNatTraversal()
{
    // A pending mapping is cancelled only on the mapper that took the request: if the current
    // instance differs from m_pPortMapper, the cookie is just dropped.
    if (m_mappingCookie != 0) {
        // The mapper singletons may be gone already at engine shut-down.
        CP2PPortMapper* mapper = g_testPortMapper;
        if (!mapper) {
            if (m_fTCP)
                mapper = CTCPPortMapper::PeekInstance();
            else
                mapper = CUDPPortMapper::PeekInstance();
        }
        if (mapper && mapper == m_pPortMapper) mapper->CancelRequest(m_mappingCookie);
        m_mappingCookie = 0;
    }
    std::lock_guard<std::mutex> guard(m_registeredLock);
    // Every socket still in m_registered loses its event registration (window, message and events
    // all 0). The sockets themselves are not closed here.
    for (SOCKET s : m_registered) CVAsyncSelect(s, 0, 0, 0);
}

void CP2PNatTraversal::SetPortMapperForTest(CP2PPortMapper* mapper) { g_testPortMapper = mapper; }

// eDirect and any other type count as not traversable. Such bridges request no mapping and bind no
// mapped port.
BOOL CP2PNatTraversal::IsLocalNatTraversable() const
{
    return m_localNatType == eIPRestricted || m_localNatType == ePortRestricted || m_localNatType == eSymmetric ||
           m_localNatType == eISALike;
}

// m_state is changed before the sink is told, so a sink that reads the state sees the new one.
void CP2PNatTraversal::SetBridgeState(EBridgeState state, HRESULT hr)
{
    m_state = state;
    if (m_pSink) m_pSink->OnTransportBridgeStateChange(m_bridgeId, state, hr, 0);
}

// hr passes through unchanged. A positive value, such as 1 for a pending mapping, is not FAILED,
// so the state still becomes connecting and 1 is returned.
HRESULT CP2PNatTraversal::EnterConnecting(HRESULT hr, const char* step)
{
    if (FAILED(hr)) {
        // Not one socket listens or is on its way to the peer.
        g_TraceLog.Trace("P2P bridge %u: %s failed (0x%08X)", m_bridgeId, step, static_cast<unsigned>(hr));
        SetBridgeState(eBridgeConnectFailed, hr);
        return hr;
    }
    SetBridgeState(eBridgeConnecting, S_OK);
    return hr;
}

// ---- sockets of the bridge ----

HRESULT CP2PNatTraversal::RegisterSocket(SOCKET s, LONG events)
{
    // The socket joins m_registered only once CVAsyncSelect has succeeded. That set is what the
    // destructor deregisters.
    HRESULT hr = CVAsyncSelect(s, m_hWnd, WM_WSASELECT_MESSAGE, events);
    if (FAILED(hr)) {
        P2PTrace("%hs@%p: socket %d not registered (0x%08X)", __func__, this, s, static_cast<unsigned>(hr));
        return hr;
    }
    std::lock_guard<std::mutex> guard(m_registeredLock);
    m_registered.insert(s);
    return S_OK;
}

void CP2PNatTraversal::ForgetSocket(SOCKET s)
{
    if (s == -1) return;
    // Deregistration comes before the set is touched, so no event for the socket arrives after it
    // has been forgotten. -1 is ignored.
    CVAsyncSelect(s, 0, 0, 0);
    std::lock_guard<std::mutex> guard(m_registeredLock);
    m_registered.erase(s);
}

void CP2PNatTraversal::SafeCloseSocket(SOCKET* pSock)
{
    // After closing, *pSock becomes -1, so a second call on the same variable does nothing.
    if (!pSock || *pSock == -1) return;
    ForgetSocket(*pSock);
    close(*pSock);
    *pSock = -1;
}

HRESULT CP2PNatTraversal::NewSocket(int family, SOCKET* pSock)
{
    SOCKET s = socket(family, m_fTCP ? SOCK_STREAM : SOCK_DGRAM, m_fTCP ? IPPROTO_TCP : IPPROTO_UDP);
    if (s < 0) {
        HRESULT hr = HRESULT_FROM_ERRNO(errno);
        P2PTrace("%hs@%p: socket failed (0x%08X)", __func__, this, static_cast<unsigned>(hr));
        return hr;
    }
    *pSock = s;
    return S_OK;
}

// Shared by TCP listeners and punch sockets: reuse first, then keepalive. The first failure is
// returned.
HRESULT CP2PNatTraversal::SetSharedTcpOptions(SOCKET s)
{
    HRESULT hr = SetSockOptReuseAddr(s);
    if (SUCCEEDED(hr)) hr = SetSockOptKeepAlive(s);
    return hr;
}

// Matches a main socket or a companion and returns the entry that owns it, so callers can reach
// the listener a punch socket belongs to.
P2PSOCKETENTRY* CP2PNatTraversal::FindEntry(SOCKET s)
{
    if (s == -1) return nullptr;
    for (P2PSOCKETENTRY& entry : m_sockets)
        if (entry.socket == s || entry.companion == s) return &entry;
    return nullptr;
}

HRESULT CP2PNatTraversal::AddSocketToConnectingArray(const addrinfo* peer, BOOL fConnecting, SOCKET s, BYTE fIPv6,
                                                     BYTE fExternalIPv4)
{
    return AddSocketEntry(peer, fConnecting, s, fIPv6, fExternalIPv4, -1);
}

// The entry is pushed before the derived hook runs, so the hook can find it. On failure the first
// entry holding s is erased, but s stays open: the caller closes it.
HRESULT CP2PNatTraversal::AddSocketEntry(const addrinfo* peer, BOOL fConnecting, SOCKET s, BYTE fIPv6,
                                         BYTE fExternalIPv4, SOCKET companion)
{
    P2PSOCKETENTRY entry;
    entry.socket = s;
    entry.fIPv6 = fIPv6;
    entry.fExternalIPv4 = fExternalIPv4;
    entry.fConnecting = fConnecting ? 1 : 0;
    entry.companion = companion;
    m_sockets.push_back(entry);
    HRESULT hr = fConnecting ? OnConnectingSocket(s, peer) : OnListeningSocket(s);
    if (FAILED(hr)) {
        for (auto it = m_sockets.begin(); it != m_sockets.end(); ++it) {
            if (it->socket == s) {
                m_sockets.erase(it);
                break;
            }
        }
    }
    return hr;
}

// s may be a main socket or a companion. For -1 or an unknown socket, *pSock is only set to -1 and
// nothing is closed, whatever fCloseSocket says.
void CP2PNatTraversal::RemoveSocketFromConnectingArray(SOCKET* pSock, BOOL fCloseSocket, BYTE* pfIPv6)
{
    if (!pSock) return;
    SOCKET s = *pSock;
    auto it = m_sockets.begin();
    for (; it != m_sockets.end(); ++it)
        if (s != -1 && (it->socket == s || it->companion == s)) break;
    if (it == m_sockets.end()) {
        *pSock = -1;
        return;
    }
    // fIPv6 is read before the entry can be erased.
    if (pfIPv6) *pfIPv6 = it->fIPv6;
    OnSocketRemoved(s);
    // Removing a main socket also removes and closes its companion and erases the entry. The main
    // socket itself is closed only when fCloseSocket is set.
    if (it->socket == s) {
        SOCKET companion = it->companion;
        if (companion != -1) OnSocketRemoved(companion);
        SafeCloseSocket(&companion);
        m_sockets.erase(it);
    } else {
        // A failing companion (a punch or simultaneous-open socket) goes
        // alone: the socket it belongs to may still win.
        it->companion = -1;
    }
    if (fCloseSocket) SafeCloseSocket(pSock);
}

void CP2PNatTraversal::CloseAllSockets()
{
    // Entries go from the back. OnSocketClosing sees each socket before
    // RemoveSocketFromConnectingArray drops it.
    while (!m_sockets.empty()) {
        size_t count = m_sockets.size();
        SOCKET s = m_sockets.back().socket;
        OnSocketClosing(s);
        RemoveSocketFromConnectingArray(&s, TRUE, nullptr);
        if (m_sockets.size() == count) m_sockets.pop_back(); // never spin on an entry that would not go
    }
}

// ---- port mapping ----

CP2PPortMapper* CP2PNatTraversal::GetPortMapper()
{
    // The first mapper found is cached. GetInstance may throw an HRESULT; the bridge then has no
    // mapper, and callers turn the null into E_OUTOFMEMORY.
    if (m_pPortMapper) return m_pPortMapper;
    if (g_testPortMapper) return m_pPortMapper = g_testPortMapper;
    try {
        if (m_fTCP)
            m_pPortMapper = CTCPPortMapper::GetInstance();
        else
            m_pPortMapper = CUDPPortMapper::GetInstance();
    } catch (HRESULT) {
        m_pPortMapper = nullptr;
    }
    return m_pPortMapper;
}

HRESULT CP2PNatTraversal::DoEchoPortMappingIfNecessary()
{
    // Returns S_OK when no request is needed, either because a fresh mapping exists or the NAT is
    // not traversable. It returns 1 once a request is on its way. Connect and P2PListen go on only
    // on S_OK; otherwise OnGetMappedSocket finishes their work.
    if (m_fFreshMapping || !IsLocalNatTraversable()) return S_OK;
    if (!GetPortMapper()) return E_OUTOFMEMORY;
    HRESULT hr = GetPortMapping(P2P_MAPPING_INITIAL, 0);
    if (FAILED(hr)) return hr;
    return 1;
}

HRESULT CP2PNatTraversal::GetPortMapping(DWORD ctxA, DWORD ctxB)
{
    // The previous mapping's values are cleared even when no request can start. Only one request
    // runs at a time: a nonzero cookie yields E_FAIL.
    m_mappedInternalPort.clear();
    m_mappedExternalAddress.clear();
    m_mappedExternalPort.clear();
    if (!m_pPortMapper) return E_UNEXPECTED;
    if (m_mappingCookie != 0) return E_FAIL;
    HRESULT hr = m_pPortMapper->GetMappedSocket(this, ctxA, ctxB, &m_mappingCookie);
    if (FAILED(hr)) {
        m_mappingCookie = 0;
        P2PTrace("%hs@%p: mapping (%u, %u) not started (0x%08X)", __func__, this, ctxA, ctxB,
                 static_cast<unsigned>(hr));
    }
    return hr;
}

HRESULT CP2PNatTraversal::OnGetMappedSocket(int internalPort, DWORD externalAddr, WORD externalPort, int result,
                                            DWORD ctxA, DWORD ctxB)
{
    // The cookie is cleared first, so the handlers below may start the next request, as
    // OnGetNATInitialPort does with P2P_MAPPING_SECOND.
    m_mappingCookie = 0;
    // Any internal port outside 1 to 65535 becomes 0, meaning any port. For example, -1 or 70000
    // both become 0.
    WORD port = (internalPort > 0 && internalPort <= 0xFFFF) ? static_cast<WORD>(internalPort) : 0;
    HRESULT hr;
    if (result == PORTMAP_RESULT_MAPPED || result == PORTMAP_RESULT_DIRECT) {
        if (ctxA == P2P_MAPPING_SECOND && ctxB == 0) {
            // A symmetric connector's second mapping: its external port ends
            // the range the listener predicts ports in.
            if (m_fListener) return S_OK;
            if (m_pSink) m_pSink->OnConnectingEndpoints(m_connectingEndpoints, externalPort);
            return S_OK;
        }
        // Only the context pairs (SECOND,0), (UPDATE,0) and (INITIAL,0) are known; any other pair
        // ends as E_UNEXPECTED.
        if (ctxA == P2P_MAPPING_UPDATE && ctxB == 0)
            hr = OnGetPortMapperUpdatedEndpoint(port, externalAddr, externalPort);
        else if (ctxA == P2P_MAPPING_INITIAL && ctxB == 0)
            hr = OnGetNATInitialPort(port, externalAddr, externalPort);
        else
            hr = E_UNEXPECTED;
        if (SUCCEEDED(hr)) return S_OK;
    } else {
        hr = P2P_E_PORT_MAPPING_FAILED;
    }
    g_TraceLog.Trace("P2P bridge %u: port mapping (%u, %u) ended with result %d (0x%08X)", m_bridgeId, ctxA, ctxB,
                     result, static_cast<unsigned>(hr));
    // Only a listener's initial mapping has a fallback. Every other failure sets the bridge to
    // connect-failed.
    if (ctxA == P2P_MAPPING_INITIAL && ctxB == 0 && m_fListener) {
        // Listen without an external endpoint (or on any port when the mapped
        // one could not be had).
        hr = ListenOnAllAddrs(0);
        if (SUCCEEDED(hr)) return S_OK;
    }
    SetBridgeState(eBridgeConnectFailed, hr);
    return hr;
}

HRESULT CP2PNatTraversal::UpdateNATMappedAddrList(WORD* internalPort, DWORD externalAddr, WORD externalPort)
{
    // While this flag is set, DoEchoPortMappingIfNecessary requests nothing and
    // ConnectToUpdatedListeningEndpoints connects at once. ConnectToListeningEndPoint and
    // ListenOnAllAddrs clear it, so each mapping serves one set of sockets.
    m_fFreshMapping = TRUE;
    // A symmetric NAT maps every new socket anew: binding the mapping's port
    // would gain nothing.
    if (m_localNatType == eSymmetric) *internalPort = 0;
    WORD advertised = externalPort;
    if (m_fListener && m_localNatType == eSymmetric) {
        // The listening socket's mapping comes later than this one: advertise
        // where the NAT will probably be by then. Past the port range there is
        // nothing to predict.
        DWORD predicted = static_cast<DWORD>(externalPort) + GetPortPredictionDelta();
        // For example, external port 40000 with delta 7 advertises 40007 and stores it. 65530 + 9
        // is 65539, which is past 0xFFFF, so the mapping's own port is advertised and the
        // prediction is 0; SymmetricNAT_PunctureHoles then stops after its first pass.
        if (predicted <= 0xFFFF) {
            advertised = static_cast<WORD>(predicted);
            m_predictedListeningPort = advertised;
        } else {
            m_predictedListeningPort = 0;
        }
    }
    std::string address = GetIPv4AddrStringFromDWORD(externalAddr);
    // An empty address string fails before any member is set, so the values GetPortMapping cleared
    // stay empty.
    if (address.empty()) return E_FAIL;
    m_mappedInternalPort = std::to_string(*internalPort);
    m_mappedExternalPort = std::to_string(advertised);
    m_mappedExternalAddress = address;
    P2PENDPOINT endpoint;
    endpoint.fIPv6 = 0;
    endpoint.fExternal = 1;
    endpoint.address = address;
    endpoint.port = m_mappedExternalPort;
    // m_mappedInternalPort, set above, is the port ConnectingSockBindToMappedPort binds connecting
    // sockets to.
    if (m_fListener)
        m_listeningEndpoints.push_back(endpoint);
    else
        m_connectingEndpoints.push_back(endpoint);
    return S_OK;
}

HRESULT CP2PNatTraversal::OnGetNATInitialPort(WORD internalPort, DWORD externalAddr, WORD externalPort)
{
    HRESULT hr = UpdateNATMappedAddrList(&internalPort, externalAddr, externalPort);
    if (FAILED(hr)) return hr;
    if (m_fListener) {
        return ListenOnAllAddrs(internalPort);
    }
    // These are the peer's endpoints, stored by Connect before the mapping was requested.
    P2PEndpointList peer = m_listeningEndpoints;
    hr = ConnectToAllListeningEndPoints(peer, &m_connectingEndpoints);
    if (FAILED(hr)) return hr;
    // Without a symmetric NAT, the endpoints go out now with range end 0. A symmetric connector
    // first needs a second mapping, whose external port OnGetMappedSocket reports as the end of
    // the prediction range.
    if (m_localNatType != eSymmetric) {
        if (m_pSink) m_pSink->OnConnectingEndpoints(m_connectingEndpoints, 0);
        return S_OK;
    }
    return GetPortMapping(P2P_MAPPING_SECOND, 0);
}

HRESULT CP2PNatTraversal::OnGetPortMapperUpdatedEndpoint(WORD internalPort, DWORD externalAddr, WORD externalPort)
{
    // The updated endpoints describe the new listening socket: an earlier
    // external endpoint left in the list would come first and send the peer
    // to the old, failed port.
    if (m_fListener) m_listeningEndpoints.clear();
    HRESULT hr = UpdateNATMappedAddrList(&internalPort, externalAddr, externalPort);
    if (FAILED(hr)) return hr;
    if (m_fListener) {
        // m_fUpdated makes ListenOnAllAddrs report OnUpdatedListeningEndpoints instead of
        // OnListening. Port 0 lets the new socket take any port.
        m_fUpdated = TRUE;
        return ListenOnAllAddrs(0);
    }
    P2PEndpointList peer = m_listeningEndpoints;
    hr = ConnectToAllListeningEndPoints(peer, &m_connectingEndpoints);
    if (FAILED(hr)) return hr;
    if (m_localNatType == eSymmetric) return GetPortMapping(P2P_MAPPING_SECOND, 0);
    return S_OK;
}

// ---- listening ----

HRESULT CP2PNatTraversal::P2PListen(DWORD contextLow, DWORD contextHigh, BOOL fUdpSwitch)
{
    // A bridge that is not idle reports the connecting state again but refuses with E_UNEXPECTED.
    if (m_state != eBridgeIdle) {
        SetBridgeState(eBridgeConnecting, S_OK);
        return E_UNEXPECTED;
    }
    m_fListener = TRUE;
    m_fUdpSwitch = fUdpSwitch;
    m_listenContextLow = contextLow;
    m_listenContextHigh = contextHigh;
    // When hr is 1, listening waits for OnGetNATInitialPort, and EnterConnecting still sets the
    // connecting state.
    HRESULT hr = DoEchoPortMappingIfNecessary();
    if (hr == S_OK) hr = ListenOnAllAddrs(0);
    return EnterConnecting(hr, "listening");
}

HRESULT CP2PNatTraversal::ListenOnAllAddrs(WORD port)
{
    m_fFreshMapping = FALSE;
    // New listening endpoints: the peer's connecting endpoints that answer
    // them are worth a punch round again.
    m_fPunched = FALSE;
    std::string service = "0";
    // The mapped port is bound only behind restricted NATs, since their mapping keeps the port.
    // For example, port 40000 gives "40000" there, but "0" behind a symmetric NAT.
    if (port != 0 && (m_localNatType == eIPRestricted || m_localNatType == ePortRestricted))
        service = std::to_string(port);
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // With a null host, AI_PASSIVE yields the wildcard address. Only IPv4 is asked for.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    hints.ai_family = AF_INET;
    hints.ai_socktype = m_fTCP ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(nullptr, service.c_str(), &hints, &list);
    if (rc != 0) return HRESULT_FROM_ERRNO(rc == EAI_SYSTEM ? errno : EINVAL);
    HRESULT hr = ListenForAddrFamilyOnAllIpAddrs(list, AF_INET, hints.ai_socktype);
    freeaddrinfo(list);
    if (FAILED(hr)) return hr;

    if (m_pSink) {
        // A switch or update takes precedence over a UDP switch, and OnListening is the default.
        // The contexts are cleared afterwards, so only the first OnListening carries them.
        if (m_fSwitched || m_fUpdated) {
            m_fSwitched = FALSE;
            m_fUpdated = FALSE;
            m_pSink->OnUpdatedListeningEndpoints(m_listeningEndpoints);
        } else if (m_fUdpSwitch) {
            m_fUdpSwitch = FALSE;
            m_pSink->OnUDPSwitchListeningEndpoints(m_listeningEndpoints);
        } else {
            m_pSink->OnListening(m_listeningEndpoints, m_listenContextLow, m_listenContextHigh);
        }
    }
    m_listenContextLow = 0;
    m_listenContextHigh = 0;
    return hr;
}

HRESULT CP2PNatTraversal::ListenForAddrFamilyOnAllIpAddrs(const addrinfo* list, int family, int socketType)
{
    // Each failing socket is closed and skipped. The result is S_OK if any socket was kept;
    // otherwise it is the last hr, which is E_FAIL when no entry matched.
    HRESULT hr = E_FAIL;
    BOOL kept = FALSE;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != family || ai->ai_socktype != socketType) continue;
        SOCKET s = -1;
        hr = NewSocket(family, &s);
        if (FAILED(hr)) continue;
        if (m_fTCP) hr = SetSharedTcpOptions(s);
        if (SUCCEEDED(hr) && bind(s, ai->ai_addr, ai->ai_addrlen) != 0) {
            int err = errno;
            // The length check keeps the memcpy inside sockaddr_storage. The DWORD counter can
            // pass 0xFFFF without wrapping; if every port is taken, err stays EADDRINUSE.
            if (err == EADDRINUSE && ai->ai_addrlen <= sizeof(sockaddr_storage)) {
                // Taken by someone else: the first free port from 31001 up.
                sockaddr_storage addr;
                memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
                for (DWORD port = P2P_FALLBACK_LISTEN_PORT; port <= 0xFFFF; ++port) {
                    if (family == AF_INET6)
                        reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(static_cast<WORD>(port));
                    else
                        reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(static_cast<WORD>(port));
                    if (bind(s, reinterpret_cast<sockaddr*>(&addr), ai->ai_addrlen) == 0) {
                        err = 0;
                        break;
                    }
                    err = errno;
                    if (err != EADDRINUSE) break;
                }
            }
            if (err != 0) hr = HRESULT_FROM_ERRNO(err);
        }
        if (SUCCEEDED(hr)) hr = RegisterSocket(s, m_fTCP ? P2P_TCP_LISTEN_EVENTS : P2P_UDP_EVENTS);
        if (SUCCEEDED(hr) && m_fTCP && listen(s, P2P_TCP_LISTEN_BACKLOG) != 0) hr = HRESULT_FROM_ERRNO(errno);
        // The list's size is recorded so a failure removes only this socket's endpoints.
        size_t endpoints = m_listeningEndpoints.size();
        if (SUCCEEDED(hr)) hr = GetRealAddressAndPort(s, family == AF_INET6, 0, &m_listeningEndpoints);
        if (SUCCEEDED(hr)) hr = AddSocketToConnectingArray(nullptr, FALSE, s, family == AF_INET6, 0);
        if (FAILED(hr)) {
            P2PTrace("%hs@%p: listening socket lost (0x%08X)", __func__, this, static_cast<unsigned>(hr));
            m_listeningEndpoints.resize(endpoints);
            SafeCloseSocket(&s);
            continue;
        }
        kept = TRUE;
    }
    return kept ? S_OK : hr;
}

// The socket is IPv4 and bound to INADDR_ANY at port, where 0 means any port. It is added as a
// listening entry. On failure *pSock is -1.
HRESULT CP2PNatTraversal::CreateListeningSock(WORD port, SOCKET* pSock)
{
    *pSock = -1;
    HRESULT hr = NewSocket(AF_INET, pSock);
    if (FAILED(hr)) return hr;
    if (m_fTCP) hr = SetSharedTcpOptions(*pSock);
    if (SUCCEEDED(hr)) hr = BindToPort(*pSock, port, nullptr);
    if (SUCCEEDED(hr) && m_fTCP && listen(*pSock, P2P_TCP_LISTEN_BACKLOG) != 0) hr = HRESULT_FROM_ERRNO(errno);
    if (SUCCEEDED(hr)) hr = RegisterSocket(*pSock, m_fTCP ? P2P_TCP_LISTEN_EVENTS : P2P_UDP_EVENTS);
    if (SUCCEEDED(hr)) hr = AddSocketToConnectingArray(nullptr, FALSE, *pSock, 0, 0);
    if (FAILED(hr)) {
        P2PTrace("%hs@%p: no listening socket on port %u (0x%08X)", __func__, this, port,
                 static_cast<unsigned>(hr));
        SafeCloseSocket(pSock);
    }
    return hr;
}

// ---- role switch and retries ----

HRESULT CP2PNatTraversal::InitiateListenerConnectorSwitch()
{
    // Returns 0 at the limit. That is not a FAILED value, so callers compare against 1.
    if (m_roleSwitches >= P2P_MAX_ROLE_SWITCHES) {
        P2PTrace("%hs@%p: no further role switch", __func__, this);
        return 0;
    }
    ++m_roleSwitches;
    // A mapping still pending belongs to the old role.
    if (m_mappingCookie != 0 && m_pPortMapper) m_pPortMapper->CancelRequest(m_mappingCookie);
    m_mappingCookie = 0;
    SetBridgeState(eBridgeIdle, S_OK);
    m_listeningEndpoints.clear();
    m_connectingEndpoints.clear();
    m_fSwitched = TRUE;
    m_mappingRetries = 0;
    // A listener becomes a connector and tells the sink. A connector starts listening, which needs
    // the idle state set above; P2PListen's result is ignored and 1 is returned either way.
    if (m_fListener) {
        m_fListener = FALSE;
        if (m_pSink) m_pSink->OnListenerConnectorSwitch();
    } else {
        P2PListen(0, 0, FALSE);
    }
    return 1;
}

HRESULT CP2PNatTraversal::RetryWithNewApproxListeningPort()
{
    // Retries apply only to a symmetric local NAT facing a symmetric or ISA-like peer.
    if (m_localNatType != eSymmetric || (m_remoteNatType != eSymmetric && m_remoteNatType != eISALike))
        return E_FAIL;
    if (!m_fListener) return S_OK;
    if (m_fFreshMapping || !m_pSink) return E_FAIL;
    // The count is read before it is incremented. For example, with a maximum of 3, calls that
    // read 0, 1 and 2 retry, and the call that reads 3 switches roles when both NAT types match.
    DWORD done = m_mappingRetries++;
    if (done >= P2P_MAX_MAPPING_RETRIES) {
        if (m_localNatType == m_remoteNatType && InitiateListenerConnectorSwitch() == 1) return S_OK;
        return E_FAIL;
    }
    if (!GetPortMapper()) return E_OUTOFMEMORY;
    // The UPDATE context routes the result to OnGetPortMapperUpdatedEndpoint, which clears the
    // listening endpoints and listens anew.
    return GetPortMapping(P2P_MAPPING_UPDATE, 0);
}
