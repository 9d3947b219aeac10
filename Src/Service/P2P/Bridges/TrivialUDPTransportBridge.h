// CTrivialUDPTransportBridge: the reliable-UDP bridge. It carries the P2P
// transport's chunks over UDP through NATs: its base CP2PNatTraversal makes
// the candidate sockets (listening sockets on the listener, sockets connected
// towards each peer endpoint on the connector) and punches the holes; on each
// candidate the bridge runs a small connection protocol of its own
// (CRudpTcbTable). The first socket whose handshake completes (on a listening
// socket: the first caller that also proves itself with the set-up token)
// becomes the data socket and the others are closed; the tunnel later takes
// the raw socket (DetachSocket).
//
// Always wrapped by the direct bridge, which creates it through CreateBridge
// and is its event sink.
//
// Owner: the wrapping direct bridge; a closed bridge deletes itself when its
// WM_BRIDGE_DELETE arrives. Threads: everything on the main thread (window
// messages and windowed timers) except DetachSocket, which the tunnel calls
// from its own thread under the P2P device's lock: m_socketLock guards every
// use of the data socket against it.
#pragma once

#include <memory>
#include <mutex>

#include "DeferredMessageQueue.h"
#include "P2PNatTraversal.h"
#include "RudpTcbTable.h"

class CTrivialUDPTransportBridge : public CP2PNatTraversal, private IRudpTcbHost {
public:
    static constexpr DWORD kReceiveBufferSize = 1500;
    static constexpr DWORD kMaxPayload = 1400;
    static constexpr DWORD kBaseCoolness = 20;
    static constexpr DWORD kWindow = 5600;
    static constexpr DWORD kDefaultRtt = 200;

    // Makes and constructs a bridge; remoteTcpNatType and guid are not used.
    static HRESULT CreateBridge(CP2PTransportBridge** ppBridge, DWORD bridgeId, CP2PTransportBridgeEventSink* sink,
                                EConnectionType remoteUdpNatType, EConnectionType remoteTcpNatType,
                                IPeerInfo* peerInfo, const GUID* guid);
    // Whether reliable UDP can join this listener and connector, and its
    // modifier of the base score.
    static BOOL SupportsConnectivityScenario(BOOL fV1, EConnectionType eConnectionListener, BOOL fUPnPNatListener,
                                             BOOL fICFListener, EConnectionType eConnectionConnector,
                                             BOOL fUPnPNatConnecter, BOOL fICFConnector, BOOL fSameNetwork,
                                             BOOL fUsingIPv6, int* pnCoolnessModifier);

    CTrivialUDPTransportBridge(DWORD bridgeId, CP2PTransportBridgeEventSink* sink, EConnectionType remoteUdpNatType,
                               IPeerInfo* peerInfo);
    ~CTrivialUDPTransportBridge() override;

    HRESULT Construct() override;
    HRESULT Start() override { return S_OK; }
    void Close() override;
    HRESULT Send(const BYTE* chunk, size_t length, DWORD blobId) override;
    HRESULT GetBridgeInfo(P2PBRIDGEINFO* info) override;
    BOOL IsReadyToSend() override { return m_tcbs.IsReadyToSend(); }
    // The tunnel's thread: hands out the connected, non-blocking data socket.
    int DetachSocket(int* socketType) override;

    HRESULT OnConnectingSocket(SOCKET s, const addrinfo* peer) override;
    HRESULT OnListeningSocket(SOCKET s) override;
    void OnSocketRemoved(SOCKET s) override;
    void OnSocketClosing(SOCKET s) override;
    void OnTimer(UINT eventId, UINT reserved, DWORD context) override;
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

    // For tests.
    SOCKET GetDataSocket();
    const CRudpTcbTable& Tcbs() const { return m_tcbs; }

private:
    void OnSocketEvent(SOCKET s, LPARAM lParam);
    void OnSocketRead(SOCKET s);
    void ReadAgain(SOCKET s);
    // Main thread: true once the data socket was handed out; finishes the
    // hand-over's bookkeeping the tunnel's thread left to this thread.
    bool SyncDetach();
    void ReportState(EBridgeState state, HRESULT hr, DWORD flags);

    // IRudpTcbHost
    int RudpSend(SOCKET s, const BYTE* data, size_t length) override;
    int RudpSendTo(SOCKET s, const BYTE* data, size_t length, const sockaddr* to, socklen_t toLength) override;
    HRESULT RudpCheckProof(const BYTE* chunk, size_t length) override { return CheckCandidateProof(chunk, length); }
    EP2PAnnounced RudpAnnounced(const sockaddr* from, socklen_t length) override { return AnnouncedAs(from, length); }
    int RudpConnect(SOCKET s, const sockaddr* peer, socklen_t length) override;
    void RudpHandshakeDone(SOCKET s) override;
    void RudpDataSocketClosed(SOCKET s, HRESULT hr) override;
    void RudpCandidateClosed(SOCKET s, HRESULT hr, BOOL fConnectionTimedOut) override;
    void RudpPeerReset() override;
    void RudpReceived(const BYTE* chunk, size_t length) override;
    void RudpSent(HRESULT hr, const BYTE* chunk, size_t length, DWORD blobId) override;
    bool RudpBridgeDisconnected() override { return m_state == eBridgeDisconnected; }

    // Guards m_sock, m_fSocketDetached, m_detachedSock and every send or
    // receive on a socket of this bridge against DetachSocket. Never held
    // while calling out of the bridge.
    std::mutex m_socketLock;
    SOCKET m_sock = -1;         // the data socket; -1 when none (or handed out)
    SOCKET m_detachedSock = -1; // handed out and not yet forgotten by the main thread

    CRudpTcbTable m_tcbs;
    CDeferredMessageQueue m_guard;
    std::unique_ptr<BYTE[]> m_receiveBuffer; // allocated on the first read
};
