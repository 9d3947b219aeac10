// CP2PNatTraversal, the connector's and the puncher's side: one socket per
// address of each listening endpoint the peer advertised, bound to the port
// the local NAT mapped; and, at the listener, packets (UDP) or connection
// attempts (TCP) from its listening ports towards the connector's endpoints so
// that its own NAT lets the peer in, predicting ports of symmetric NATs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "P2PNatTraversal.h"
#include "P2PTrace.h"
#include "TraceLog.h"
#include "VAsyncSelect.h"

namespace {

HRESULT GaiResult(int rc) { return HRESULT_FROM_ERRNO(rc == EAI_SYSTEM ? errno : EINVAL); }

} // namespace

BOOL GetPunchTarget(const P2PENDPOINT& endpoint, sockaddr_in* target)
{
    if (!endpoint.fExternal || endpoint.fIPv6) return FALSE;
    sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(P2PPortFromText(endpoint.port));
    if (inet_pton(AF_INET, endpoint.address.c_str(), &sin.sin_addr) != 1) return FALSE;
    if (!IsUsablePeerAddress(reinterpret_cast<const sockaddr*>(&sin), sizeof sin)) return FALSE;
    *target = sin;
    return TRUE;
}

HRESULT CP2PNatTraversal::GetRealAddressAndPort(SOCKET s, BYTE fIPv6, BYTE fExternal, P2PEndpointList* out)
{
    std::string host, port;
    HRESULT hr = GetSockNameHelper(s, &host, &port);
    if (FAILED(hr)) return hr;
    std::vector<std::string> addresses;
    hr = GetInterfaceListForSocket(s, &addresses);
    for (const std::string& address : addresses) {
        P2PENDPOINT endpoint;
        endpoint.fIPv6 = fIPv6;
        endpoint.fExternal = fExternal;
        endpoint.address = address;
        endpoint.port = port;
        out->push_back(endpoint);
        g_TraceLog.Trace("GetP2PAddressAndPort: socket %d (addr = %s, port = %s)", s, address.c_str(),
                         port.c_str());
    }
    return hr;
}

HRESULT CP2PNatTraversal::BindToPort(SOCKET s, WORD port, WORD* pBoundPort)
{
    sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        HRESULT hr = HRESULT_FROM_ERRNO(errno);
        P2PTrace("%hs@%p: bind to port %u failed (0x%08X)", __func__, this, port, static_cast<unsigned>(hr));
        return hr;
    }
    std::string host, text;
    HRESULT hr = GetSockNameHelper(s, &host, &text);
    if (FAILED(hr)) return hr;
    if (pBoundPort) *pBoundPort = P2PPortFromText(text);
    return S_OK;
}

HRESULT CP2PNatTraversal::GetListeningPortFromSock(SOCKET s, WORD* pPort)
{
    sockaddr_storage addr;
    socklen_t len = sizeof addr;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return HRESULT_FROM_ERRNO(errno);
    if (addr.ss_family == AF_INET6)
        *pPort = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    else
        *pPort = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    return S_OK;
}

// ---- connecting ----

HRESULT CP2PNatTraversal::Connect(const P2PEndpointList& peerListening, P2PEndpointList* connecting)
{
    if (m_state != eBridgeIdle) {
        SetBridgeState(eBridgeConnecting, S_OK);
        return E_UNEXPECTED;
    }
    if (!connecting) connecting = &m_connectingEndpoints;
    m_announced.Note(peerListening);
    m_listeningEndpoints.insert(m_listeningEndpoints.end(), peerListening.begin(), peerListening.end());
    HRESULT hr = DoEchoPortMappingIfNecessary();
    if (hr == S_OK) hr = ConnectToAllListeningEndPoints(peerListening, connecting);
    return EnterConnecting(hr, "connecting");
}

HRESULT CP2PNatTraversal::ConnectToAllListeningEndPoints(const P2PEndpointList& listening,
                                                         P2PEndpointList* connecting)
{
    size_t before = m_sockets.size();
    HRESULT hr = E_FAIL;
    for (const P2PENDPOINT& endpoint : listening) hr = ConnectToListeningEndPoint(endpoint, connecting);
    // Succeeds when at least one socket is on its way: the derived bridge's
    // timers decide the rest.
    if (m_sockets.size() > before) return S_OK;
    return FAILED(hr) ? hr : E_FAIL;
}

HRESULT CP2PNatTraversal::ConnectToListeningEndPoint(const P2PENDPOINT& endpoint, P2PEndpointList* connecting)
{
    m_fFreshMapping = FALSE;
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV; // a peer sends numbers, never names
    hints.ai_socktype = m_fTCP ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(endpoint.address.c_str(), endpoint.port.c_str(), &hints, &list);
    if (rc != 0) {
        P2PTrace("%hs@%p: endpoint not numeric", __func__, this);
        return GaiResult(rc);
    }
    HRESULT hr = E_FAIL;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_socktype != hints.ai_socktype)
            continue;
        if (!IsUsablePeerAddress(ai->ai_addr, ai->ai_addrlen)) {
            g_TraceLog.Trace("P2P bridge %u: peer endpoint %s:%s refused", m_bridgeId, endpoint.address.c_str(),
                             endpoint.port.c_str());
            hr = E_INVALIDARG;
            continue;
        }
        BYTE fIPv6 = ai->ai_family == AF_INET6 ? 1 : 0;
        BYTE fExternalIPv4 = (endpoint.fExternal && !endpoint.fIPv6) ? 1 : 0;
        SOCKET s = -1, simOpen = -1;
        size_t advertised = connecting->size();
        hr = NewSocket(ai->ai_family, &s);
        if (FAILED(hr)) continue;
        if (m_fTCP) hr = SetSockOptKeepAlive(s);
        if (SUCCEEDED(hr)) hr = RegisterSocket(s, m_fTCP ? P2P_TCP_CONNECT_EVENTS : P2P_UDP_EVENTS);
        if (SUCCEEDED(hr) && IsLocalNatTraversable() && !fIPv6 && fExternalIPv4)
            hr = ConnectingSockBindToMappedPort(s, &simOpen);
        bool fUnrouted = false;
        if (SUCCEEDED(hr) && connect(s, ai->ai_addr, ai->ai_addrlen) != 0) {
            int err = errno;
            if (m_fTCP) {
                if (err != EINPROGRESS && err != EAGAIN) hr = HRESULT_FROM_ERRNO(err);
            } else if (err == ENETUNREACH || err == EHOSTUNREACH || err == ECONNREFUSED) {
                // Before its handshake a candidate takes these as passing:
                // it stays unconnected and its SYN's resends connect again.
                g_TraceLog.Trace("P2P bridge %u: connect to %s:%s: errno %d, the candidate tries again", m_bridgeId,
                                 endpoint.address.c_str(), endpoint.port.c_str(), err);
                fUnrouted = true;
            } else {
                hr = HRESULT_FROM_ERRNO(err);
            }
        }
        if (SUCCEEDED(hr) && !fUnrouted) { // an unconnected socket has no endpoint to advertise
            if (!fExternalIPv4) {
                hr = GetRealAddressAndPort(s, fIPv6, 0, connecting);
            } else if (m_localNatType == eDirect && !fIPv6) {
                // No NAT, so no mapping: the socket's own address is what the
                // peer sees. Without it a port-restricted listener has
                // nothing to punch towards.
                std::string host, port;
                hr = GetSockNameHelper(s, &host, &port);
                if (SUCCEEDED(hr)) {
                    P2PENDPOINT own;
                    own.fIPv6 = 0;
                    own.fExternal = 1;
                    own.address = host;
                    own.port = port;
                    connecting->push_back(own);
                }
            }
        }
        if (SUCCEEDED(hr)) hr = AddSocketEntry(ai, TRUE, s, fIPv6, fExternalIPv4, simOpen);
        if (FAILED(hr)) {
            P2PTrace("%hs@%p: connecting socket lost (0x%08X)", __func__, this, static_cast<unsigned>(hr));
            connecting->resize(advertised);
            SafeCloseSocket(&simOpen);
            SafeCloseSocket(&s);
        }
    }
    freeaddrinfo(list);
    return hr;
}

HRESULT CP2PNatTraversal::ConnectingSockBindToMappedPort(SOCKET s, SOCKET* pSimOpen)
{
    WORD port = P2PPortFromText(m_mappedInternalPort); // 0 after a symmetric mapping
    WORD bound = 0;
    HRESULT hr = ListenOnSimOpenSock(port, pSimOpen, &bound);
    if (FAILED(hr)) return hr;
    if (m_fTCP) {
        hr = SetSockOptReuseAddr(s);
        if (FAILED(hr)) return hr;
    }
    return BindToPort(s, bound != 0 ? bound : port, nullptr);
}

HRESULT CP2PNatTraversal::ListenOnSimOpenSock(WORD port, SOCKET* pSimOpen, WORD* pBound)
{
    *pSimOpen = -1;
    if (!m_fTCP || !IsLocalNatTraversable()) return S_OK;
    // A listener on the connecting socket's port, so that the peer's own
    // connection attempt (a simultaneous open) finds someone.
    HRESULT hr = NewSocket(AF_INET, pSimOpen);
    if (FAILED(hr)) return hr;
    hr = RegisterSocket(*pSimOpen, P2P_TCP_LISTEN_EVENTS);
    if (SUCCEEDED(hr)) hr = SetSharedTcpOptions(*pSimOpen);
    if (SUCCEEDED(hr)) hr = BindToPort(*pSimOpen, port, pBound);
    if (SUCCEEDED(hr) && listen(*pSimOpen, P2P_TCP_LISTEN_BACKLOG) != 0) hr = HRESULT_FROM_ERRNO(errno);
    if (FAILED(hr)) SafeCloseSocket(pSimOpen);
    return hr;
}

HRESULT CP2PNatTraversal::ConnectToUpdatedListeningEndpoints(const P2PEndpointList& listening)
{
    m_announced.Note(listening);
    if (m_fSwitched) {
        // Was the listener, is the connector now.
        m_fSwitched = FALSE;
        HRESULT hr = Connect(listening, &m_connectingEndpoints);
        if (hr == S_OK && m_pSink) m_pSink->OnConnectingEndpoints(m_connectingEndpoints, 0);
        return hr;
    }
    if (m_fListener) return 1;
    m_connectingEndpoints.clear();
    m_listeningEndpoints.clear();
    const P2PENDPOINT* target = nullptr;
    for (const P2PENDPOINT& endpoint : listening) {
        if (endpoint.fExternal && !endpoint.fIPv6) {
            target = &endpoint;
            break;
        }
    }
    // Only a symmetric connector has to follow a listener's new port: its
    // own mapping changes per destination.
    if (m_localNatType != eSymmetric || !target) return S_OK;
    if (m_fFreshMapping) {
        HRESULT hr = ConnectToListeningEndPoint(*target, &m_connectingEndpoints);
        return hr;
    }
    m_listeningEndpoints.push_back(*target);
    if (!GetPortMapper()) return E_OUTOFMEMORY;
    HRESULT hr = GetPortMapping(P2P_MAPPING_UPDATE, 0);
    return FAILED(hr) ? hr : 1;
}

HRESULT CP2PNatTraversal::OnBridgePeerUDPSwitch(const P2PEndpointList& listening)
{
    HRESULT hr = Connect(listening, &m_connectingEndpoints);
    if (hr == S_OK && m_pSink) m_pSink->OnConnectingEndpoints(m_connectingEndpoints, 0);
    return hr;
}

// ---- hole punching ----

HRESULT CP2PNatTraversal::PunctureHolesToUpdatedConnectingEndPoints(const P2PEndpointList& connecting,
                                                                    WORD portRangeEnd)
{
    // The peer's connector calls from these addresses: its calls find room
    // among the listener's candidates whatever strangers hold (repeats too).
    m_announced.Note(connecting);
    if (!m_fListener) return 1;
    // The peer's connecting endpoints answer this side's listening endpoints
    // once; a repeat (or a peer that keeps sending them) gets no new round:
    // each round opens sockets and sends towards addresses the peer names.
    if (m_fPunched) {
        P2PTrace("%hs@%p: a punch round ran already since listening", __func__, this);
        return S_OK;
    }
    m_listeningEndpoints.clear();
    m_connectingEndpoints.clear();
    // The punches add sockets: walk the listening sockets there were.
    std::vector<P2PSOCKETENTRY> listeners;
    for (auto it = m_sockets.rbegin(); it != m_sockets.rend(); ++it)
        if (!it->fIPv6 && !it->fConnecting) listeners.push_back(*it);
    for (const P2PSOCKETENTRY& entry : listeners) {
        for (const P2PENDPOINT& endpoint : connecting) {
            sockaddr_in target;
            if (!GetPunchTarget(endpoint, &target)) continue;
            WORD port = ntohs(target.sin_port);
            FillSymNATConnectingPortArray(port, portRangeEnd);
            switch (m_localNatType) {
            case eIPRestricted:
            case ePortRestricted:
                m_fPunched = TRUE;
                return RestrictedNAT_PunctureHoles(entry.socket, target, port);
            case eSymmetric:
                m_fPunched = TRUE;
                return SymmetricNAT_PunctureHoles(entry.socket, target, port);
            default:
                break; // no NAT of ours to open
            }
        }
    }
    return S_OK;
}

void CP2PNatTraversal::FillSymNATConnectingPortArray(WORD port, WORD portRangeEnd)
{
    m_predictedConnectingPorts.clear();
    // Between the connector's first mapping and its second: at most nine, and
    // never past the port range.
    for (DWORD p = static_cast<DWORD>(port) + 1; p < portRangeEnd && p < static_cast<DWORD>(port) + 10 && p <= 0xFFFF;
         ++p)
        m_predictedConnectingPorts.push_back(static_cast<WORD>(p));
}

WORD CP2PNatTraversal::GetSymNATPredictedConnectingPort(BOOL fRemove)
{
    if (m_predictedConnectingPorts.empty()) return 0;
    size_t index = static_cast<size_t>(rand()) % m_predictedConnectingPorts.size();
    WORD port = m_predictedConnectingPorts[index];
    if (fRemove) m_predictedConnectingPorts.erase(m_predictedConnectingPorts.begin() + index);
    return port;
}

HRESULT CP2PNatTraversal::RestrictedNAT_PunctureHoles(SOCKET listener, const sockaddr_in& target, WORD port)
{
    WORD local = 0;
    if (m_fTCP) {
        HRESULT hr = GetListeningPortFromSock(listener, &local);
        if (FAILED(hr)) return hr;
    }
    if (m_remoteNatType != eSymmetric) return NatPunctureHole(listener, target, port, local);
    HRESULT hr = S_OK;
    SOCKET from = listener;
    for (int i = 0; i < 9; ++i) {
        WORD predicted = GetSymNATPredictedConnectingPort(TRUE);
        if (predicted == 0) break;
        if (i > 0 && m_fTCP) {
            // One TCP punch per listening socket: each is the companion of its own.
            hr = CreateListeningSock(local, &from);
            if (FAILED(hr)) break;
        }
        hr = NatPunctureHole(from, target, predicted, local);
        if (FAILED(hr)) break;
    }
    return hr;
}

HRESULT CP2PNatTraversal::SymmetricNAT_PunctureHoles(SOCKET listener, const sockaddr_in& target, WORD port)
{
    HRESULT hr = S_OK;
    SOCKET from = listener;
    for (int pass = 0; pass < 10; ++pass) {
        if (pass > 0) {
            hr = CreateListeningSock(0, &from);
            if (FAILED(hr)) break;
        }
        WORD to = m_remoteNatType == eSymmetric ? GetSymNATPredictedConnectingPort(FALSE) : port;
        if (to == 0) break; // nothing predicted: nowhere to send
        WORD local = 0;
        if (m_fTCP) {
            hr = GetListeningPortFromSock(from, &local);
            if (FAILED(hr)) break;
        }
        hr = NatPunctureHole(from, target, to, local);
        if (FAILED(hr)) break;
        if (m_predictedListeningPort == 0) break;
    }
    return hr;
}

HRESULT CP2PNatTraversal::NatPunctureHole(SOCKET s, const sockaddr_in& target, WORD targetPort, WORD localPort)
{
    sockaddr_in to = target;
    to.sin_port = htons(targetPort);
    if (m_fTCP) return TCP_NatPunctureHole(s, to, localPort);
    return UDP_NatPunctureHole(s, to);
}

HRESULT CP2PNatTraversal::UDP_NatPunctureHole(SOCKET s, sockaddr_in target)
{
    if (sendto(s, "", 0, 0, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        int err = errno;
        // An ICMP answer to an earlier datagram, or a peer LAN that does not
        // route from here: the hole is still worth trying on the next port.
        if (err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH) {
            P2PTrace("%hs@%p: punch to port %u: errno %d", __func__, this, ntohs(target.sin_port), err);
            return S_OK;
        }
        return HRESULT_FROM_ERRNO(err);
    }
    return S_OK;
}

HRESULT CP2PNatTraversal::TCP_NatPunctureHole(SOCKET s, sockaddr_in target, WORD localPort)
{
    // From the listening port: the SYN leaving it is what opens the NAT.
    SOCKET punch = -1;
    HRESULT hr = NewSocket(AF_INET, &punch);
    if (FAILED(hr)) return hr;
    hr = RegisterSocket(punch, P2P_TCP_LISTEN_EVENTS);
    if (SUCCEEDED(hr)) hr = SetSharedTcpOptions(punch);
    if (SUCCEEDED(hr)) hr = BindToPort(punch, localPort, nullptr);
    if (SUCCEEDED(hr) && connect(punch, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 &&
        errno != EINPROGRESS && errno != EAGAIN)
        hr = HRESULT_FROM_ERRNO(errno);
    P2PSOCKETENTRY* entry = FindEntry(s);
    if (SUCCEEDED(hr) && (!entry || entry->socket != s)) hr = E_UNEXPECTED; // the listening socket is gone
    if (FAILED(hr)) {
        SafeCloseSocket(&punch);
        return hr;
    }
    if (entry->companion != -1) {
        // An earlier punch from this socket is replaced: close it rather
        // than lose track of it.
        SOCKET old = entry->companion;
        entry->companion = -1;
        OnSocketRemoved(old);
        SafeCloseSocket(&old);
        entry = FindEntry(s);
    }
    if (!entry) {
        SafeCloseSocket(&punch);
        return E_UNEXPECTED;
    }
    entry->companion = punch;
    return S_OK;
}
