/*
 * Wraps an inner TCP or reliable-UDP transport bridge in a direct bridge that the registrar hands
 * out under the direct names. CreateBridge makes the wrapper, then its message window, then the
 * inner bridge through a factory that tests may replace. Calls from the owner are forwarded to
 * m_pInner, with a fixed answer when there is none. The inner bridge's events come back through
 * this object, which is the inner's sink, and go on to m_pSink while it is set. A bridge made for
 * TCP may switch once to reliable UDP, when its listener's connection fails or the peer asks.
 * Close clears the sink, closes the inner bridge and posts WM_BRIDGE_DELETE, so the wrapper
 * deletes itself later from its window.
 */
#include "DirectTransportBridge.h"

#include <cstring>
#include <new>

#include "DirectInnerBridges.h"
#include "FeatureSettings.h"
#include "P2PClock.h"
#include "P2PTrace.h"

namespace {

P2PBridgeFactory g_tcpFactory = nullptr; // null: the real inner bridges
P2PBridgeFactory g_udpFactory = nullptr;

} // namespace

// Takes effect for every inner bridge made after the call, including the UDP bridge of a later
// switch. Passing nulls goes back to the real makers.
void SetDirectInnerBridgeFactories(P2PBridgeFactory tcp, P2PBridgeFactory udp)
{
    g_tcpFactory = tcp;
    g_udpFactory = udp;
}

// ---- creation and registration ------------------------------------------------

CDirectTransportBridge::CDirectTransportBridge(DWORD dwBridgeId, CP2PTransportBridgeEventSink* pSink,
                                               EConnectionType remoteUdpNatType, EConnectionType remoteTcpNatType,
                                               BOOL fTCP, IPeerInfo* pPeerInfo, const GUID* pGuid)
    : CP2PTransportBridge(dwBridgeId, pSink),
      m_remoteUdpNatType(remoteUdpNatType),
      m_remoteTcpNatType(remoteTcpNatType),
      m_fUdpSwitchAllowed(fTCP),
      m_pPeerInfo(pPeerInfo),
      m_guard(this),
      m_guid(pGuid ? *pGuid : GUID_NULL)
{
    // Registered from construction until the destructor. GetInstance may make the registrar, and
    // CreateBridge's catch shows it can throw an HRESULT out of this constructor.
    CP2PBridgeRegistrar::GetInstance()->AddBridgeInstance(this);
}

CDirectTransportBridge::~CDirectTransportBridge()
{
    // Timers and the window go before the bridge leaves the registrar's list.
    P2PKillAllTimers(this);
    DestroyMsgrWindow();
    // A bridge outliving the registrar must not bring a new one to life.
    if (CP2PBridgeRegistrar* registrar = CP2PBridgeRegistrar::PeekInstance()) registrar->RemoveBridgeInstance(this);
}

HRESULT CDirectTransportBridge::CreateBridge(CP2PTransportBridge** ppBridge, DWORD dwBridgeId,
                                             CP2PTransportBridgeEventSink* pSink, EConnectionType remoteUdpNatType,
                                             EConnectionType remoteTcpNatType, BOOL fTCP, IPeerInfo* pPeerInfo,
                                             const GUID* pGuid)
{
    // A null out pointer is refused before anything is allocated.
    if (!ppBridge) return E_POINTER;
    CDirectTransportBridge* bridge;
    try {
        // nothrow new gives null when memory runs out. An HRESULT thrown by the registrar inside
        // the constructor is caught and reported as E_OUTOFMEMORY as well.
        bridge = new (std::nothrow) CDirectTransportBridge(dwBridgeId, pSink, remoteUdpNatType, remoteTcpNatType, fTCP,
                                                           pPeerInfo, pGuid);
    } catch (HRESULT) {
        bridge = nullptr; // the registrar could not be made
    }
    if (!bridge) return E_OUTOFMEMORY;

    // Either failure deletes the half-made wrapper and leaves *ppBridge untouched. The destructor
    // kills its timers, destroys its window and takes it off the registrar.
    HRESULT hr = bridge->Construct();
    if (SUCCEEDED(hr)) hr = bridge->_CreateInner(fTCP);
    if (FAILED(hr)) {
        P2PTrace("%hs: bridge %u (%hs) not made, hr=0x%x", "CDirectTransportBridge::CreateBridge", dwBridgeId,
                 fTCP ? DIRECT_BRIDGE_TCP_NAME : DIRECT_BRIDGE_UDP_NAME, hr);
        delete bridge;
        return hr;
    }
    *ppBridge = bridge;
    // This may be a success code other than S_OK (for example S_FALSE from the factory), passed on
    // as it came.
    return hr;
}

HRESULT CDirectTransportBridge::_CreateInner(BOOL fTCP)
{
    const char* name = fTCP ? DIRECT_BRIDGE_TCP_NAME : DIRECT_BRIDGE_UDP_NAME;
    // A kind missing from the registrar gives E_NOTIMPL. For example, after
    // RegisterDirectBridges(TRUE) the TCP name is absent, so a TCP direct bridge cannot get an
    // inner bridge.
    if (!CP2PBridgeRegistrar::GetInstance()->GetBridgeFactory(name)) return E_NOTIMPL;

    P2PBridgeFactory factory = fTCP ? (g_tcpFactory ? g_tcpFactory : CreateInnerTCPBridge)
                                    : (g_udpFactory ? g_udpFactory : CreateInnerUDPBridge);
    CP2PTransportBridge* inner = nullptr;
    // The inner bridge gets this as its sink, so its events reach the On methods below. &m_guid is
    // the constructor's copy, which is GUID_NULL when no GUID was given.
    HRESULT hr = factory(&inner, m_bridgeId, this, m_remoteUdpNatType, m_remoteTcpNatType, m_pPeerInfo, &m_guid);
    if (FAILED(hr)) return hr;
    // A success with no bridge counts as a failure, so m_pInner is never set to null here.
    if (!inner) return E_UNEXPECTED;
    // Only the store is locked; the factory runs outside m_innerLock.
    std::lock_guard<std::mutex> lock(m_innerLock);
    m_pInner = inner;
    return hr;
}

HRESULT CDirectTransportBridge::_CloseInner()
{
    CP2PTransportBridge* inner;
    {
        // Taking and clearing m_pInner under the lock means a DetachSocket holding the lock either
        // finished with the old bridge or sees none.
        std::lock_guard<std::mutex> lock(m_innerLock);
        inner = m_pInner;
        m_pInner = nullptr;
    }
    // E_FAIL means there was nothing to close. Close only traces it, and OnUDPSwitchCreateBridge
    // calls this only when m_pInner is set.
    if (!inner) return E_FAIL;
    // The inner bridge only posts its own deletion: a detach that was inside
    // it before the pointer was cleared has finished by now.
    inner->Close();
    return S_OK;
}

HRESULT CDirectTransportBridge::OnUDPSwitchCreateBridge()
{
    // Cleared first, so the switch is tried at most once even when making the UDP bridge fails. A
    // later connect failure then goes straight to the sink, and a peer's switch request is
    // ignored.
    m_fUdpSwitchAllowed = FALSE;
    HRESULT hr = S_OK;
    if (m_pInner) hr = _CloseInner();
    if (FAILED(hr)) return hr;
    // If this fails, m_pInner stays null, so from here on the forwarded calls answer E_FAIL.
    hr = _CreateInner(FALSE);
    if (FAILED(hr)) {
        P2PTrace("%hs@%p: no reliable-UDP bridge, hr=0x%x", "CDirectTransportBridge::OnUDPSwitchCreateBridge", this,
                 hr);
        return hr;
    }
    P2PTrace("%hs@%p: bridge %u switched to reliable UDP", "CDirectTransportBridge::OnUDPSwitchCreateBridge", this,
             m_bridgeId);
    // The new bridge is started at once. The callers then either make it listen
    // (OnTransportBridgeStateChange) or hand it the peer's endpoints (OnBridgePeerUDPSwitch).
    return m_pInner->Start();
}

BOOL CDirectTransportBridge::SupportsConnectivityScenarioTCP(BOOL fV1, EConnectionType eConnectionListener,
                                                             BOOL fUPnPNatListener, BOOL fICFListener,
                                                             EConnectionType eConnectionConnector,
                                                             BOOL fUPnPNatConnecter, BOOL fICFConnector,
                                                             BOOL fSameNetwork, BOOL fUsingIPv6,
                                                             int* pnCoolnessModifier)
{
    return InnerTCPSupportsConnectivityScenario(fV1, eConnectionListener, fUPnPNatListener, fICFListener,
                                                eConnectionConnector, fUPnPNatConnecter, fICFConnector, fSameNetwork,
                                                fUsingIPv6, pnCoolnessModifier);
}

BOOL CDirectTransportBridge::SupportsConnectivityScenarioUDP(BOOL fV1, EConnectionType eConnectionListener,
                                                             BOOL fUPnPNatListener, BOOL fICFListener,
                                                             EConnectionType eConnectionConnector,
                                                             BOOL fUPnPNatConnecter, BOOL fICFConnector,
                                                             BOOL fSameNetwork, BOOL fUsingIPv6,
                                                             int* pnCoolnessModifier)
{
    return InnerUDPSupportsConnectivityScenario(fV1, eConnectionListener, fUPnPNatListener, fICFListener,
                                                eConnectionConnector, fUPnPNatConnecter, fICFConnector, fSameNetwork,
                                                fUsingIPv6, pnCoolnessModifier);
}

HRESULT CreateDirectTCPBridge(CP2PTransportBridge** ppBridge, DWORD dwBridgeId, CP2PTransportBridgeEventSink* pSink,
                              EConnectionType remoteUdpNatType, EConnectionType remoteTcpNatType, IPeerInfo* pPeerInfo,
                              const GUID* pGuid)
{
    return CDirectTransportBridge::CreateBridge(ppBridge, dwBridgeId, pSink, remoteUdpNatType, remoteTcpNatType, TRUE,
                                                pPeerInfo, pGuid);
}

HRESULT CreateDirectUDPBridge(CP2PTransportBridge** ppBridge, DWORD dwBridgeId, CP2PTransportBridgeEventSink* pSink,
                              EConnectionType remoteUdpNatType, EConnectionType remoteTcpNatType, IPeerInfo* pPeerInfo,
                              const GUID* pGuid)
{
    return CDirectTransportBridge::CreateBridge(ppBridge, dwBridgeId, pSink, remoteUdpNatType, remoteTcpNatType, FALSE,
                                                pPeerInfo, pGuid);
}

// With fUdpOnly, only the UDP kind is registered. If the TCP registration fails, the UDP one is
// not tried.
HRESULT RegisterDirectBridges(BOOL fUdpOnly)
{
    CP2PBridgeRegistrar* registrar;
    try {
        // An HRESULT thrown while making the registrar becomes this function's result.
        registrar = CP2PBridgeRegistrar::GetInstance();
    } catch (HRESULT hr) {
        return hr;
    }
    HRESULT hr;
    if (!fUdpOnly) {
        hr = registrar->RegisterBridge(DIRECT_BRIDGE_TCP_NAME, CreateDirectTCPBridge,
                                       CDirectTransportBridge::SupportsConnectivityScenarioTCP,
                                       DIRECT_BRIDGE_TCP_COOLNESS);
        if (FAILED(hr)) return hr;
    }
    return registrar->RegisterBridge(DIRECT_BRIDGE_UDP_NAME, CreateDirectUDPBridge,
                                     CDirectTransportBridge::SupportsConnectivityScenarioUDP,
                                     DIRECT_BRIDGE_UDP_COOLNESS);
}

HRESULT RegisterTransportBridges()
{
    HRESULT hr = RegisterDirectBridges(GetFeatureUdpOnly());
    if (FAILED(hr)) P2PTrace("%hs: RegisterDirectBridges hr=0x%x", "RegisterTransportBridges", hr);
    // Always S_OK: a failed registration is traced but does not fail the caller.
    return S_OK;
}

// ---- forwarded operations ------------------------------------------------------

HRESULT CDirectTransportBridge::PunctureHolesToUpdatedConnectingEndPoints(const P2PEndpointList& connecting,
                                                                          WORD portRangeEnd)
{
    // Like every forward below it, this gives E_FAIL when there is no inner bridge, either after
    // Close or after a failed UDP switch.
    return m_pInner ? m_pInner->PunctureHolesToUpdatedConnectingEndPoints(connecting, portRangeEnd) : E_FAIL;
}

HRESULT CDirectTransportBridge::ConnectToUpdatedListeningEndpoints(const P2PEndpointList& listening)
{
    return m_pInner ? m_pInner->ConnectToUpdatedListeningEndpoints(listening) : E_FAIL;
}

HRESULT CDirectTransportBridge::InitiateListenerConnectorSwitch()
{
    return m_pInner ? m_pInner->InitiateListenerConnectorSwitch() : E_FAIL;
}

HRESULT CDirectTransportBridge::OnBridgePeerUDPSwitch(const P2PEndpointList& listening)
{
    // This is S_OK with nothing done when the switch was already used, or when the bridge was made
    // for UDP (m_fUdpSwitchAllowed starts as fTCP). The same holds after Close has cleared the
    // sink.
    if (!m_fUdpSwitchAllowed || !m_pSink) return S_OK;
    HRESULT hr = OnUDPSwitchCreateBridge();
    if (FAILED(hr)) return hr;
    // The peer's listening endpoints go to the UDP bridge that was just made and started.
    return m_pInner->OnBridgePeerUDPSwitch(listening);
}

HRESULT CDirectTransportBridge::P2PListen(DWORD contextLow, DWORD contextHigh, BOOL fUdpSwitch)
{
    return m_pInner ? m_pInner->P2PListen(contextLow, contextHigh, fUdpSwitch) : E_FAIL;
}

HRESULT CDirectTransportBridge::Connect(const P2PEndpointList& peerListening, P2PEndpointList* connecting)
{
    return m_pInner ? m_pInner->Connect(peerListening, connecting) : E_FAIL;
}

HRESULT CDirectTransportBridge::Construct()
{
    // The window is made once, and later calls do nothing. WM_BRIDGE_DELETE posted to it is how
    // the bridge later deletes itself.
    if (m_hWnd) return S_OK;
    return CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE);
}

// With no inner bridge this answers 0 (S_OK) rather than E_FAIL.
HRESULT CDirectTransportBridge::Start() { return m_pInner ? m_pInner->Start() : 0; }

void CDirectTransportBridge::Close()
{
    // The connect timer is stopped and the sink cleared before the inner bridge closes, so no
    // timeout or inner event reaches the owner afterwards. The deletion itself is only posted;
    // OnMessage carries it out.
    P2PKillTimer(this, DIRECT_BRIDGE_TIMER_CONNECT, 0);
    m_pSink = nullptr;
    HRESULT hr = _CloseInner();
    if (FAILED(hr)) P2PTrace("%hs@%p: no inner bridge", "CDirectTransportBridge::Close", this);
    PostMessage(m_hWnd, WM_BRIDGE_DELETE, 0, 0);
}

HRESULT CDirectTransportBridge::Send(const BYTE* chunk, size_t length, DWORD blobId)
{
    return m_pInner ? m_pInner->Send(chunk, length, blobId) : E_FAIL;
}

HRESULT CDirectTransportBridge::GetBridgeInfo(P2PBRIDGEINFO* info)
{
    return m_pInner ? m_pInner->GetBridgeInfo(info) : E_FAIL;
}

// FALSE when there is no inner bridge.
BOOL CDirectTransportBridge::IsReadyToSend() { return m_pInner ? m_pInner->IsReadyToSend() : 0; }

int CDirectTransportBridge::DetachSocket(int* socketType)
{
    // This is the only forward made under m_innerLock, so it never overlaps _CloseInner's swap. It
    // returns -1 when there is no inner bridge.
    std::lock_guard<std::mutex> lock(m_innerLock);
    return m_pInner ? m_pInner->DetachSocket(socketType) : -1;
}

// ---- timer and window ------------------------------------------------------------

void CDirectTransportBridge::OnTimer(UINT eventId, UINT, DWORD)
{
    // Each timer is one-shot: it is killed on entry, whichever event it is.
    P2PKillTimer(this, eventId, 0);
    // A timeout after Close (no sink) is dropped.
    if (eventId != DIRECT_BRIDGE_TIMER_CONNECT || !m_pSink) return;
    P2PTrace("%hs@%p: bridge %u not connected within %u ms", "CDirectTransportBridge::OnTimer", this, m_bridgeId,
             DIRECT_BRIDGE_CONNECT_TIMEOUT);
    // This is how a connector that never connects fails: the owner gets eBridgeConnectFailed with
    // P2P_E_TIMEOUT.
    m_state = eBridgeConnectFailed;
    m_pSink->OnTransportBridgeStateChange(m_bridgeId, eBridgeConnectFailed, P2P_E_TIMEOUT, 0);
}

LRESULT CDirectTransportBridge::OnMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    // When m_guard refuses entry, a WM_BRIDGE_DELETE is pushed onto the guard instead of being
    // acted on. Other messages are dropped.
    if (!m_guard.Enter()) {
        if (message == WM_BRIDGE_DELETE) m_guard.Push(message, wParam, lParam);
        m_guard.Leave();
        return 0;
    }
    if (message == WM_BRIDGE_DELETE) {
        // There is no Leave after the delete, since m_guard is a member and goes with the object.
        delete this;
        return 0;
    }
    m_guard.Leave();
    return 0;
}

// ---- events of the inner bridge ----------------------------------------------------

HRESULT CDirectTransportBridge::OnReceived(HRESULT hr, DWORD bridgeId, const BYTE* chunk, size_t length, DWORD appId)
{
    // Inner events are passed on only while a sink is set. After Close, those with a result get
    // E_FAIL.
    return m_pSink ? m_pSink->OnReceived(hr, bridgeId, chunk, length, appId) : E_FAIL;
}

HRESULT CDirectTransportBridge::OnSent(HRESULT hr, DWORD bridgeId, const BYTE* chunk, size_t length, DWORD blobId)
{
    return m_pSink ? m_pSink->OnSent(hr, bridgeId, chunk, length, blobId) : E_FAIL;
}

HRESULT CDirectTransportBridge::OnTransportBridgeStateChange(DWORD bridgeId, EBridgeState state, HRESULT hr,
                                                             DWORD flags)
{
    // While a switch is still allowed, a failed connection on the listening side becomes a UDP
    // switch instead of a failure reported upward.
    if (state == eBridgeConnectFailed && m_fUdpSwitchAllowed) {
        // Only the listener switches; the connector waits for the peer's
        // switch or for the connection timer.
        if (!m_pSink || !m_pInner || !m_pInner->IsListener()) return S_OK;
        HRESULT hrSwitch = OnUDPSwitchCreateBridge();
        // The new UDP bridge listens with zero context and fUdpSwitch TRUE.
        if (SUCCEEDED(hrSwitch)) hrSwitch = m_pInner->P2PListen(0, 0, TRUE);
        if (SUCCEEDED(hrSwitch)) return S_OK;
        P2PTrace("%hs@%p: UDP switch failed, hr=0x%x", "CDirectTransportBridge::OnTransportBridgeStateChange", this,
                 hrSwitch);
        // Checked again after the switch attempt, before the original failure is passed on with
        // its own hr and flags.
        if (!m_pSink) return S_OK;
        m_state = state;
        return m_pSink->OnTransportBridgeStateChange(bridgeId, state, hr, flags);
    }
    if (!m_pSink) return S_OK;
    // Connecting arms the connect timer for DIRECT_BRIDGE_CONNECT_TIMEOUT ms, and connected
    // disarms it. Other states leave a running timer as it is.
    if (state == eBridgeConnecting)
        P2PSetTimer(this, DIRECT_BRIDGE_TIMER_CONNECT, DIRECT_BRIDGE_CONNECT_TIMEOUT, 0);
    else if (state == eBridgeConnected)
        P2PKillTimer(this, DIRECT_BRIDGE_TIMER_CONNECT, 0);
    // m_state records every state that is passed on to the sink.
    m_state = state;
    return m_pSink->OnTransportBridgeStateChange(bridgeId, state, hr, flags);
}

// Closed (no sink): nothing proves itself any more.
HRESULT CDirectTransportBridge::CheckSetupNonce(DWORD bridgeId, const BYTE* chunk, size_t length)
{
    return m_pSink ? m_pSink->CheckSetupNonce(bridgeId, chunk, length) : E_FAIL;
}

HRESULT CDirectTransportBridge::OnBridgeReserved() { return m_pSink ? m_pSink->OnBridgeReserved() : E_FAIL; }

void CDirectTransportBridge::OnListening(const P2PEndpointList& listening, DWORD contextLow, DWORD contextHigh)
{
    // Notifications without a result are dropped once Close has cleared the sink.
    if (m_pSink) m_pSink->OnListening(listening, contextLow, contextHigh);
}

void CDirectTransportBridge::OnConnectingEndpoints(const P2PEndpointList& connecting, WORD portRangeEnd)
{
    if (m_pSink) m_pSink->OnConnectingEndpoints(connecting, portRangeEnd);
}

void CDirectTransportBridge::OnUpdatedListeningEndpoints(const P2PEndpointList& listening)
{
    if (m_pSink) m_pSink->OnUpdatedListeningEndpoints(listening);
}

void CDirectTransportBridge::OnListenerConnectorSwitch()
{
    if (m_pSink) m_pSink->OnListenerConnectorSwitch();
}

void CDirectTransportBridge::OnUDPSwitchListeningEndpoints(const P2PEndpointList& listening)
{
    if (m_pSink) m_pSink->OnUDPSwitchListeningEndpoints(listening);
}
