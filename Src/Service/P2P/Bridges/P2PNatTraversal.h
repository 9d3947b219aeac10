// CP2PNatTraversal: the common base of the two NAT-traversing bridges (TCP and
// reliable UDP). It does everything a bridge does before it has a connected
// data socket:
//
//   roles        one side listens, the other connects; up to three role
//                switches when a direction fails
//   mapping      asks the port mapper of its protocol for the NAT's public
//                address and port when the local NAT type calls for it
//   listening    one listening socket per local IPv4 address (31001 and up
//                when the port is taken), endpoints reported to the sink
//   connecting   one socket per address of each peer listening endpoint,
//                bound to the mapped port so that the mapping holds (TCP: with
//                a listening companion on the same port for simultaneous open)
//   punching     the listener sends from its listening port towards the
//                connector's endpoints so that its own NAT lets the peer in,
//                predicting ports when either NAT is symmetric; one round per
//                listening phase (each time it listens anew), whatever the
//                peer repeats: a round opens up to ten sockets
//
// The derived bridge owns the data path: it handles the readiness messages
// (WM_WSASELECT_MESSAGE) of every socket created here, accepts or completes
// connections and picks the socket that wins. The hooks OnConnectingSocket,
// OnListeningSocket, OnSocketRemoved and OnSocketClosing tell it which sockets
// this class added or took away.
//
// Peer endpoints are outside input: an address that is loopback, unspecified,
// multicast, broadcast or link-local, or port 0, is never connected or punched
// to (a peer could otherwise aim this host at itself or at its whole segment).
//
// Owner: the transport's bridge map (or a wrapping direct bridge). Threads: the
// main thread only; the derived bridge's detach of the data socket, which runs
// on a tunnel's thread, goes through its own lock and ForgetSocket.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "MsgrWndBase.h"
#include "NatTypes.h"
#include "P2PCandidates.h"
#include "P2PPortMapper.h"
#include "TransportBridge.h"
#include "VAsyncSelect.h"
#include "WindowedTimerHandler.h"

class IPeerInfo;

// Window messages of the bridges.
constexpr UINT WM_WSASELECT_MESSAGE = 1041; // socket readiness: wParam the socket, lParam event | error << 16
constexpr UINT WM_BRIDGE_DELETE = 1042;     // a closed bridge deletes itself

// Connections a TCP listening socket lets wait: enough that strangers
// connecting all the time do not keep it full when the peer's connection comes.
constexpr int P2P_TCP_LISTEN_BACKLOG = 16;

// Readiness masks of the sockets this class registers.
constexpr LONG P2P_TCP_LISTEN_EVENTS = FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE; // 59
constexpr LONG P2P_TCP_CONNECT_EVENTS = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;            // 51
constexpr LONG P2P_UDP_EVENTS = FD_READ;                                                       // 1

// Per-socket connection time-out of the derived bridges.
constexpr DWORD P2P_CONNECTION_TIMEOUT_MS = 50000;
// A listening port taken by someone else: try this one and upward.
constexpr WORD P2P_FALLBACK_LISTEN_PORT = 31001;
constexpr DWORD P2P_MAX_ROLE_SWITCHES = 3;
constexpr DWORD P2P_MAX_MAPPING_RETRIES = 3;

// Contexts of the port mappings a bridge asks for.
constexpr DWORD P2P_MAPPING_INITIAL = 1;
constexpr DWORD P2P_MAPPING_SECOND = 2; // a symmetric connector's end of port range
constexpr DWORD P2P_MAPPING_UPDATE = 3;

// Result of a failed port mapping.
constexpr HRESULT P2P_E_PORT_MAPPING_FAILED = CV_HR(0x82000017);

// One socket this bridge created or accepted.
struct P2PSOCKETENTRY {
    SOCKET socket = -1;
    BYTE fIPv6 = 0;
    BYTE fExternalIPv4 = 0; // connects to a peer endpoint that is external and IPv4
    BYTE fConnecting = 0;   // 0 for listening sockets
    SOCKET companion = -1;  // the simultaneous-open listener or the hole-punch socket of this one
};

// TRUE when a peer's address may be connected or punched to: not loopback,
// unspecified, multicast, broadcast or link-local (IPv4 or IPv6, v4-mapped
// included), and not port 0. Private addresses are fine.
BOOL IsUsablePeerAddress(const sockaddr* address, socklen_t length);
// The address a listener punches towards for a peer's connecting endpoint:
// FALSE unless the endpoint is external, IPv4, a numeric address and a
// decimal port 1..65535, and usable as above.
BOOL GetPunchTarget(const P2PENDPOINT& endpoint, sockaddr_in* target);

// SO_REUSEADDR and SO_REUSEPORT, both 1: every TCP socket of a bridge may share
// its port with another (listener, simultaneous-open companion, punch socket,
// socket bound to the mapped port), and Linux gives EADDRINUSE unless all of
// them carry SO_REUSEPORT.
HRESULT SetSockOptReuseAddr(SOCKET s);
HRESULT SetSockOptKeepAlive(SOCKET s);

class CP2PNatTraversal : public CP2PPortMapperCallback,
                         public CP2PTransportBridge,
                         public CMsgrWndBase,
                         public WindowedTimerHandler {
public:
    // Reads the local NAT type of the protocol from NAT detection and seeds
    // rand() from the P2P clock. peerInfo is kept for the derived bridge (not
    // owned).
    CP2PNatTraversal(DWORD bridgeId, CP2PTransportBridgeEventSink* sink, EConnectionType remoteNatType, BOOL fTCP,
                     IPeerInfo* peerInfo);
    // Cancels a pending mapping. The sockets are the derived bridge's to close
    // (CloseAllSockets) before this runs.
    ~CP2PNatTraversal() override;

    // The port mapper's answer (contexts P2P_MAPPING_*).
    HRESULT OnGetMappedSocket(int internalPort, DWORD externalAddr, WORD externalPort, int result, DWORD ctxA,
                              DWORD ctxB) override;

    // S_OK; the derived bridges create their window here.
    HRESULT Construct() override { return S_OK; }

    // The owner's operations. Each returns 1 when there is nothing to report
    // yet (a mapping is pending, or the call does not apply to this role).
    HRESULT PunctureHolesToUpdatedConnectingEndPoints(const P2PEndpointList& connecting,
                                                      WORD portRangeEnd) override;
    HRESULT ConnectToUpdatedListeningEndpoints(const P2PEndpointList& listening) override;
    // 1 when the switch is under way, 0 when refused (a fourth switch).
    HRESULT InitiateListenerConnectorSwitch() override;
    HRESULT OnBridgePeerUDPSwitch(const P2PEndpointList& listening) override;
    HRESULT P2PListen(DWORD contextLow, DWORD contextHigh, BOOL fUdpSwitch) override;
    HRESULT Connect(const P2PEndpointList& peerListening, P2PEndpointList* connecting) override;
    BOOL IsListener() override { return m_fListener; }

    // Hooks of the derived bridge. A failure of the first two fails the step
    // that created the socket: the entry goes again and the socket is closed.
    // A connecting socket joined the array (TCP: start its connection timer;
    // UDP: set up its control block and send the first segment).
    virtual HRESULT OnConnectingSocket(SOCKET s, const addrinfo* peer) = 0;
    virtual HRESULT OnListeningSocket(SOCKET s) = 0;
    // The socket left the array (stop its timers).
    virtual void OnSocketRemoved(SOCKET s) = 0;
    // CloseAllSockets is about to close the socket.
    virtual void OnSocketClosing(SOCKET s) = 0;
    // Nothing here; the derived bridges time their sockets.
    void OnTimer(UINT eventId, UINT reserved, DWORD context) override
    {
        (void)eventId, (void)reserved, (void)context;
    }

    // Port mapper used instead of the singletons (tests); null restores them.
    static void SetPortMapperForTest(CP2PPortMapper* mapper);

protected:
    // Appends an entry (companion -1) and calls OnConnectingSocket or
    // OnListeningSocket; their result is the result. On a failure the entry is
    // taken out again (the socket stays open: the caller closes it).
    HRESULT AddSocketToConnectingArray(const addrinfo* peer, BOOL fConnecting, SOCKET s, BYTE fIPv6,
                                       BYTE fExternalIPv4);
    // Takes the entry whose socket or companion *pSock is out of the array:
    // removing an entry's socket also closes its companion; removing a
    // companion takes only the companion (its entry and listener stay).
    // OnSocketRemoved runs for every socket that leaves, the companion
    // included. No entry: *pSock becomes -1 and the socket is not touched.
    // fCloseSocket closes *pSock too and sets it to -1; pfIPv6 gets the
    // entry's IPv6 flag.
    void RemoveSocketFromConnectingArray(SOCKET* pSock, BOOL fCloseSocket, BYTE* pfIPv6);
    // Newest first: OnSocketClosing, then remove and close. The array ends empty.
    void CloseAllSockets();
    // Unregisters (when this bridge registered it), closes and sets -1; -1 does nothing.
    void SafeCloseSocket(SOCKET* pSock);
    // A symmetric listener whose last socket failed asks for a new mapping
    // (hence a new predicted port), or switches roles after three. S_OK: under
    // way (or a connector, which waits); E_FAIL: nothing more to try.
    HRESULT RetryWithNewApproxListeningPort();

    // Readiness of the sockets of this bridge: registered for
    // WM_WSASELECT_MESSAGE to the bridge's window. A message for a socket the
    // bridge no longer owns is stale and must be dropped.
    HRESULT RegisterSocket(SOCKET s, LONG events);
    BOOL OwnsSocket(SOCKET s) const
    {
        std::lock_guard<std::mutex> guard(m_registeredLock);
        return m_registered.count(s) != 0;
    }
    // Unregisters s and forgets it without closing it (a detached data socket).
    void ForgetSocket(SOCKET s);

    const std::vector<P2PSOCKETENTRY>& GetSocketArray() const { return m_sockets; }
    P2PSOCKETENTRY* FindEntry(SOCKET s);
    BOOL IsTCP() const { return m_fTCP; }
    DWORD GetConnectionTimeout() const { return m_dwConnectionTimeout; }
    EConnectionType GetLocalNatType() const { return m_localNatType; }
    EConnectionType GetRemoteNatType() const { return m_remoteNatType; }
    IPeerInfo* GetPeerInfo() const { return m_pPeerInfo; }
    BOOL IsUdpSwitch() const { return m_fUdpSwitch; }
    // Sets the state and reports it to the sink (flags 0) when there is one.
    void SetBridgeState(EBridgeState state, HRESULT hr);
    // Whether a candidate's first chunk (after its handshake) proves it: the
    // sink's CheckSetupNonce. A null chunk asks whether a proof is needed
    // (S_FALSE: no); without a sink nothing proves itself.
    HRESULT CheckCandidateProof(const BYTE* chunk, size_t length)
    {
        return m_pSink ? m_pSink->CheckSetupNonce(m_bridgeId, chunk, length) : E_FAIL;
    }
    // What the peer announced (its endpoints given to this bridge) of the
    // address and port a caller calls from.
    EP2PAnnounced AnnouncedAs(const sockaddr* address, socklen_t length) const
    {
        return m_announced.Classify(address, length);
    }

    // Local endpoints of a socket: one per local interface address, with its port.
    HRESULT GetRealAddressAndPort(SOCKET s, BYTE fIPv6, BYTE fExternal, P2PEndpointList* out);
    // Binds to 0.0.0.0:port (0 = any) and reads the port it got.
    HRESULT BindToPort(SOCKET s, WORD port, WORD* pBoundPort);
    HRESULT GetListeningPortFromSock(SOCKET s, WORD* pPort);

    // For tests of the derived bridges and of this class.
    WORD GetPredictedListeningPort() const { return m_predictedListeningPort; }
    const std::vector<WORD>& GetPredictedConnectingPorts() const { return m_predictedConnectingPorts; }
    const P2PEndpointList& GetListeningEndpoints() const { return m_listeningEndpoints; }
    const P2PEndpointList& GetConnectingEndpoints() const { return m_connectingEndpoints; }
    BOOL HasPunched() const { return m_fPunched; }
    DWORD GetRoleSwitches() const { return m_roleSwitches; }
    DWORD GetMappingRetries() const { return m_mappingRetries; }
    BOOL IsMappingPending() const { return m_mappingCookie != 0; }

private:
    HRESULT AddSocketEntry(const addrinfo* peer, BOOL fConnecting, SOCKET s, BYTE fIPv6, BYTE fExternalIPv4,
                           SOCKET companion);
    BOOL IsLocalNatTraversable() const;
    // State 1 (hr succeeded) or 3 (hr failed), reported; returns hr.
    HRESULT EnterConnecting(HRESULT hr, const char* step);
    CP2PPortMapper* GetPortMapper();
    // 0 no mapping needed, 1 pending, or the failure.
    HRESULT DoEchoPortMappingIfNecessary();
    HRESULT GetPortMapping(DWORD ctxA, DWORD ctxB);
    HRESULT UpdateNATMappedAddrList(WORD* internalPort, DWORD externalAddr, WORD externalPort);
    HRESULT OnGetNATInitialPort(WORD internalPort, DWORD externalAddr, WORD externalPort);
    HRESULT OnGetPortMapperUpdatedEndpoint(WORD internalPort, DWORD externalAddr, WORD externalPort);

    // Fails unless at least one listening socket was kept.
    HRESULT ListenOnAllAddrs(WORD port);
    HRESULT ListenForAddrFamilyOnAllIpAddrs(const addrinfo* list, int family, int socketType);
    HRESULT CreateListeningSock(WORD port, SOCKET* pSock);
    HRESULT NewSocket(int family, SOCKET* pSock);
    // Socket options of a TCP socket that may share its port.
    HRESULT SetSharedTcpOptions(SOCKET s);

    // Connecting (the connector's side).
    HRESULT ConnectToAllListeningEndPoints(const P2PEndpointList& listening, P2PEndpointList* connecting);
    HRESULT ConnectToListeningEndPoint(const P2PENDPOINT& endpoint, P2PEndpointList* connecting);
    HRESULT ConnectingSockBindToMappedPort(SOCKET s, SOCKET* pSimOpen);
    HRESULT ListenOnSimOpenSock(WORD port, SOCKET* pSimOpen, WORD* pBound);

    // Hole punching (the listener's side).
    void FillSymNATConnectingPortArray(WORD port, WORD portRangeEnd);
    WORD GetSymNATPredictedConnectingPort(BOOL fRemove);
    HRESULT RestrictedNAT_PunctureHoles(SOCKET listener, const sockaddr_in& target, WORD port);
    HRESULT SymmetricNAT_PunctureHoles(SOCKET listener, const sockaddr_in& target, WORD port);
    HRESULT NatPunctureHole(SOCKET s, const sockaddr_in& target, WORD targetPort, WORD localPort);
    HRESULT UDP_NatPunctureHole(SOCKET s, sockaddr_in target);
    HRESULT TCP_NatPunctureHole(SOCKET s, sockaddr_in target, WORD localPort);

    const BOOL m_fTCP;
    EConnectionType m_localNatType;
    const EConnectionType m_remoteNatType;
    IPeerInfo* const m_pPeerInfo; // not owned
    BOOL m_fListener = FALSE;
    const DWORD m_dwConnectionTimeout = P2P_CONNECTION_TIMEOUT_MS;

    CP2PPortMapper* m_pPortMapper = nullptr; // the singleton of the protocol, fetched on first need
    DWORD m_mappingCookie = 0;               // 0: no mapping pending

    // The last port mapping.
    std::string m_mappedInternalPort;
    std::string m_mappedExternalAddress;
    std::string m_mappedExternalPort;
    BOOL m_fFreshMapping = FALSE; // recorded and not yet used to listen or connect

    WORD m_predictedListeningPort = 0;            // 0: none
    P2PEndpointList m_listeningEndpoints;         // listener: its own; connector: the peer's, while mapping
    P2PEndpointList m_connectingEndpoints;        // the connector's own
    std::vector<P2PSOCKETENTRY> m_sockets;        // creation order
    std::vector<WORD> m_predictedConnectingPorts; // candidate ports of the peer's NAT

    BOOL m_fSwitched = FALSE;  // a role switch happened; the next endpoints go out as updated
    BOOL m_fUpdated = FALSE;   // listening endpoints changed after a mapping update
    BOOL m_fUdpSwitch = FALSE; // listening after the peer's TCP bridge failed
    BOOL m_fPunched = FALSE;   // a punch round ran since this side last listened anew
    DWORD m_listenContextLow = 0;
    DWORD m_listenContextHigh = 0;

    DWORD m_roleSwitches = 0;
    DWORD m_mappingRetries = 0; // reset by a switch

    P2PAnnouncedAddresses m_announced; // the peer's endpoints given to this bridge

    // A detach on a tunnel's thread forgets the data socket while the main
    // thread may register or close others.
    mutable std::mutex m_registeredLock; // guards m_registered
    std::set<SOCKET> m_registered;       // sockets this bridge registered for readiness and has not closed
};
