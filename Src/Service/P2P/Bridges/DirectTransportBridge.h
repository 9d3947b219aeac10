// CDirectTransportBridge: the bridge the registrar hands out for both direct
// kinds, "r302" (TCP first) and "r303" (reliable UDP). It wraps one inner
// bridge, a CTCPTransportBridge or a CTrivialUDPTransportBridge, forwards
// every call down to it and every event up from it, and watches the whole
// attempt with a 450 s timer. When a TCP attempt fails on the listening side it
// replaces the TCP bridge by a reliable-UDP one and listens again, so that the
// peer can follow (the UDP switch, at most once per bridge).
//
// Owner: the transport's bridge map (through the registrar's factory); it
// deletes itself on WM_BRIDGE_DELETE after Close. The registrar lists it while
// it lives and closes it when the engine stops.
//
// Threads: the main thread for everything except DetachSocket, which the
// tunnel calls on its own thread under the P2P device's lock. m_innerLock
// serialises that call against the main thread replacing or dropping the inner
// bridge: the main thread writes m_pInner only under it, so once it has
// cleared the pointer no detach can still be inside the old inner bridge.
#pragma once

#include <mutex>

#include "BridgeRegistrar.h"
#include "DeferredMessageQueue.h"
#include "MsgrWndBase.h"
#include "NatTypes.h"
#include "P2PNatTraversal.h"
#include "TransportBridges.h"
#include "TransportBridge.h"
#include "WindowedTimerHandler.h"

class IPeerInfo;

// The whole connection attempt: no connected report this long after the
// connecting report fails it with P2P_E_TIMEOUT.
constexpr UINT DIRECT_BRIDGE_TIMER_CONNECT = 1;
constexpr UINT DIRECT_BRIDGE_CONNECT_TIMEOUT = 450000;

// Registrar names of the two direct kinds and their base scores.
constexpr const char* DIRECT_BRIDGE_TCP_NAME = "r302";
constexpr const char* DIRECT_BRIDGE_UDP_NAME = "r303";
constexpr int DIRECT_BRIDGE_TCP_COOLNESS = 75;
constexpr int DIRECT_BRIDGE_UDP_COOLNESS = 20;

// The makers of inner bridges: CTCPTransportBridge::CreateBridge and
// CTrivialUDPTransportBridge::CreateBridge. Tests put fakes in their place;
// null restores the real one.
void SetDirectInnerBridgeFactories(P2PBridgeFactory tcp, P2PBridgeFactory udp);

class CDirectTransportBridge : public CP2PTransportBridge,
                               public CP2PTransportBridgeEventSink,
                               public CMsgrWndBase,
                               public WindowedTimerHandler {
public:
    // Makes the bridge with its window and its inner bridge (TCP when fTCP).
    // E_NOTIMPL when the registrar has no factory for the kind; any failure
    // leaves *ppBridge untouched and no bridge behind.
    static HRESULT CreateBridge(CP2PTransportBridge** ppBridge, DWORD dwBridgeId, CP2PTransportBridgeEventSink* pSink,
                                EConnectionType remoteUdpNatType, EConnectionType remoteTcpNatType, BOOL fTCP,
                                IPeerInfo* pPeerInfo, const GUID* pGuid);

    // The scenario predicates of "r302" and "r303": the inner bridges' rules.
    static BOOL SupportsConnectivityScenarioTCP(BOOL fV1, EConnectionType eConnectionListener, BOOL fUPnPNatListener,
                                                BOOL fICFListener, EConnectionType eConnectionConnector,
                                                BOOL fUPnPNatConnecter, BOOL fICFConnector, BOOL fSameNetwork,
                                                BOOL fUsingIPv6, int* pnCoolnessModifier);
    static BOOL SupportsConnectivityScenarioUDP(BOOL fV1, EConnectionType eConnectionListener, BOOL fUPnPNatListener,
                                                BOOL fICFListener, EConnectionType eConnectionConnector,
                                                BOOL fUPnPNatConnecter, BOOL fICFConnector, BOOL fSameNetwork,
                                                BOOL fUsingIPv6, int* pnCoolnessModifier);

    // Forwarded to the inner bridge; E_FAIL without one.
    HRESULT PunctureHolesToUpdatedConnectingEndPoints(const P2PEndpointList& connecting, WORD portRangeEnd) override;
    HRESULT ConnectToUpdatedListeningEndpoints(const P2PEndpointList& listening) override;
    HRESULT InitiateListenerConnectorSwitch() override;
    // The peer replaced its TCP bridge by a reliable-UDP one and listens on
    // these endpoints: switch the same way and connect (once).
    HRESULT OnBridgePeerUDPSwitch(const P2PEndpointList& listening) override;
    HRESULT P2PListen(DWORD contextLow, DWORD contextHigh, BOOL fUdpSwitch) override;
    HRESULT Connect(const P2PEndpointList& peerListening, P2PEndpointList* connecting) override;

    HRESULT Construct() override;
    HRESULT Start() override;
    // Stops the timer, drops the sink, closes the inner bridge and posts the
    // bridge's own deletion.
    void Close() override;
    HRESULT Send(const BYTE* chunk, size_t length, DWORD blobId) override;
    HRESULT GetBridgeInfo(P2PBRIDGEINFO* info) override;
    BOOL IsReadyToSend() override;
    // IsListener stays the base's FALSE: the role is the inner bridge's.
    // The inner bridge's detach; -1 without one. Any thread.
    int DetachSocket(int* socketType) override;

    void OnTimer(UINT eventId, UINT reserved, DWORD context) override;

    // Events of the inner bridge, passed to the own sink.
    HRESULT OnReceived(HRESULT hr, DWORD bridgeId, const BYTE* chunk, size_t length, DWORD appId) override;
    HRESULT OnSent(HRESULT hr, DWORD bridgeId, const BYTE* chunk, size_t length, DWORD blobId) override;
    HRESULT OnTransportBridgeStateChange(DWORD bridgeId, EBridgeState state, HRESULT hr, DWORD flags) override;
    HRESULT CheckSetupNonce(DWORD bridgeId, const BYTE* chunk, size_t length) override;
    HRESULT OnBridgeReserved() override;
    void OnListening(const P2PEndpointList& listening, DWORD contextLow, DWORD contextHigh) override;
    void OnConnectingEndpoints(const P2PEndpointList& connecting, WORD portRangeEnd) override;
    void OnUpdatedListeningEndpoints(const P2PEndpointList& listening) override;
    void OnListenerConnectorSwitch() override;
    void OnUDPSwitchListeningEndpoints(const P2PEndpointList& listening) override;

    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

    // For tests: the inner bridge (main thread) and whether the switch is left.
    CP2PTransportBridge* GetInnerBridge() const { return m_pInner; }
    BOOL IsUdpSwitchAllowed() const { return m_fUdpSwitchAllowed; }

private:
    CDirectTransportBridge(DWORD dwBridgeId, CP2PTransportBridgeEventSink* pSink, EConnectionType remoteUdpNatType,
                           EConnectionType remoteTcpNatType, BOOL fTCP, IPeerInfo* pPeerInfo, const GUID* pGuid);
    ~CDirectTransportBridge() override;

    // Makes the inner bridge of the kind; the registrar must know the kind.
    HRESULT _CreateInner(BOOL fTCP);
    // Closes and forgets the inner bridge; E_FAIL when there was none.
    HRESULT _CloseInner();
    // Replaces the TCP inner bridge by a started reliable-UDP one.
    HRESULT OnUDPSwitchCreateBridge();

    CP2PTransportBridge* m_pInner = nullptr; // written under m_innerLock, on the main thread only
    std::mutex m_innerLock;
    EConnectionType m_remoteUdpNatType;
    EConnectionType m_remoteTcpNatType;
    BOOL m_fUdpSwitchAllowed;  // "r302" until its first switch
    IPeerInfo* m_pPeerInfo;    // passed to inner bridges; not owned
    CDeferredMessageQueue m_guard;
    GUID m_guid;
};

// The registrar's factories of "r302" and "r303".
HRESULT CreateDirectTCPBridge(CP2PTransportBridge** ppBridge, DWORD dwBridgeId, CP2PTransportBridgeEventSink* pSink,
                              EConnectionType remoteUdpNatType, EConnectionType remoteTcpNatType, IPeerInfo* pPeerInfo,
                              const GUID* pGuid);
HRESULT CreateDirectUDPBridge(CP2PTransportBridge** ppBridge, DWORD dwBridgeId, CP2PTransportBridgeEventSink* pSink,
                              EConnectionType remoteUdpNatType, EConnectionType remoteTcpNatType, IPeerInfo* pPeerInfo,
                              const GUID* pGuid);
