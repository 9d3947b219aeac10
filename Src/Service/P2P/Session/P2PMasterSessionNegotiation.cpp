// The master session's negotiation of a direct transport.
//
// A asks (Connect): a token TA and an INVITE "application/k-r131" with its
// bridge kinds, NAT types and TA; timer 1003 runs meanwhile. B answers with a
// token TB and chooses a kind and the listening side (SelectBestBridge):
//  - B listens: B builds the bridge with TB and, once its endpoints are known
//    (OnListening), answers 200 "application/k-r132" with them and TB; A
//    builds its bridge with TB, connects and acknowledges with its connecting
//    endpoints ("application/k-r133").
//  - A listens: B answers 200 "application/k-r132" "false"; A builds its
//    bridge with TA, takes a new token and, once listening, sends a new INVITE
//    "application/k-r132" with its endpoints and TA; B connects and answers
//    200 "application/k-r133".
// A bridge that proves the token becomes the transport's default bridge
// (OnTransportChange): both sides report "connected" and drop their tokens.
// A bridge that fails ends the set-up with the failure steps, which close the
// set-up's own bridge.
//
// Main thread only.
#include "P2PMasterSession.h"

#include <algorithm>
#include <new>

#include "BridgeRegistrar.h"
#include "P2PClock.h"
#include "P2PTrace.h"
#include "TraceLog.h"

namespace {

bool IsType(const CSipMessage& message, const char* contentType)
{
    return message.GetContentType() == contentType;
}

} // namespace

HRESULT CP2PMasterSession::Connect()
{
    if (WaitForNatDetection()) {
        m_fConnectHeld = TRUE;
        return S_OK;
    }
    return RequestAnyTransport(2);
}

BOOL CP2PMasterSession::IsDirectTransportAllowed(DWORD)
{
    return m_dialog.requestedKind == P2P_BRIDGE_KIND_DIRECT;
}

BOOL CP2PMasterSession::IsTransportSetupPending() { return m_pToken != nullptr; }

HRESULT CP2PMasterSession::RequestDirectAndOrSecureTransport(DWORD sessionId)
{
    if (!m_dialog.initialised) return E_UNEXPECTED;
    if (m_pToken) {
        QueuePendingTransportSetupRequest(sessionId);
        return S_OK;
    }
    return ProcessDirectConnectSetupRequest();
}

HRESULT CP2PMasterSession::ProcessDirectConnectSetupRequest()
{
    HRESULT hr = SelectBridgeByKind(0, m_dialog.requestedKind);
    if (SUCCEEDED(hr)) {
        FireDirectConnectRequestSuccessOnly(m_dialog.sessionId);
        return S_OK;
    }
    if (hr != P2P_E_NO_BRIDGE) return hr;
    return SendDirectConnectRequest();
}

HRESULT CP2PMasterSession::SendDirectConnectRequest()
{
    const DWORD sessionId = m_dialog.sessionId;
    std::unique_ptr<CSipMessage> request;
    P2PBODY body;
    HRESULT hr = CreateTransportMutex(sessionId);
    if (SUCCEEDED(hr)) {
        request = CreateDialogRequest();
        if (!request) hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) hr = CreateDirectConnectRequestBody(sessionId, &m_pToken->token, &body);
    if (SUCCEEDED(hr)) hr = request->SetBody(SIP_CT_DIRECT_REQUEST, body.size, body.data.get());
    if (SUCCEEDED(hr)) hr = BeginSipTransaction(*request);
    if (SUCCEEDED(hr)) hr = SendSipMessage(*request, nullptr, sessionId);
    if (FAILED(hr)) {
        g_TraceLog.TraceW(TRACE_CAT_ALL, "CP2PMasterSession: direct-connect request not sent: hr=0x%x",
                          static_cast<unsigned>(hr));
        RunFailureSteps(sessionId);
        return S_OK;
    }
    P2PSetTimer(this, P2P_TIMER_DIRECT_SETUP, m_directSetupTimeout, 0);
    return S_OK;
}

HRESULT CP2PMasterSession::OnDirectConnectRequestInvite(const CSipMessage& invite)
{
    const DWORD sessionId = m_dialog.sessionId;
    if (IsType(invite, SIP_CT_DIRECT_REQUEST)) return OnDirectConnectRequestReceived(invite);
    if (IsType(invite, SIP_CT_DIRECT_RESPONSE)) {
        P2PEndpointList connecting;
        HRESULT hr = OnDirectConnectRequestAccepted(invite.GetBody(), &connecting);
        if (FAILED(hr)) return hr;
        if (connecting.empty()) return S_OK; // they follow as an ACK once the bridge knows them
        std::unique_ptr<CSipMessage> response = CSipMessage::NewResponse(200, invite);
        P2PBODY body;
        if (!response || FAILED(CreateEndpointListBody(&body, sessionId, connecting, 0)) ||
            FAILED(response->SetBody(SIP_CT_CONNECTING_ENDPOINTS, body.size, body.data.get())))
            return S_FALSE;
        SendSipMessage(*response, nullptr, sessionId);
        return S_FALSE;
    }
    std::unique_ptr<CSipMessage> response = CSipMessage::NewResponse(500, invite);
    if (response && SUCCEEDED(response->SetBody(SIP_CT_CONNECTING_ENDPOINTS, 0, nullptr)))
        SendSipMessage(*response, nullptr, sessionId);
    return S_FALSE;
}

HRESULT CP2PMasterSession::OnDirectConnectRequestReceived(const CSipMessage& invite)
{
    EConnectionType udp = eUnknown, tcp = eUnknown;
    std::string ipv6, bridgeList, netId;
    const std::vector<BYTE>& request = invite.GetBody();
    HRESULT hr = ParseDirectConnectRequestBody(request.empty() ? nullptr : request.data(), request.size(), &udp, &tcp,
                                               &ipv6, &bridgeList, &netId, m_remoteCapabilities);
    if (FAILED(hr)) return hr;
    const DWORD sessionId = m_dialog.sessionId;
    hr = CreateTransportMutex(sessionId);
    if (FAILED(hr)) return hr;

    DWORD status = 0;
    std::string name;
    BOOL fListener = FALSE;
    // A bridge may report its failure from inside P2PListen, which runs the
    // failure steps at once (and may start a queued set-up): they must not
    // run a second time for the same set-up.
    const DWORD failedBefore = m_failedDirectSetups;
    hr = SelectBestBridge(m_remoteCapabilities & 1, &name, &fListener, udp, tcp, ipv6, bridgeList, netId);
    if (FAILED(hr)) {
        status = 606;
    } else if (fListener) {
        const GUID token = m_pToken->token;
        CP2PTransportBridge* bridge = nullptr;
        hr = MakeBridge(name, udp, tcp, token, &bridge);
        if (SUCCEEDED(hr)) hr = StartListening(bridge, invite, name, FALSE, token, sessionId);
        if (FAILED(hr)) status = 500;
    } else {
        P2PBODY body;
        std::unique_ptr<CSipMessage> response = CSipMessage::NewResponse(200, invite);
        hr = response ? CreateDirectConnectResponseBody(&body, sessionId, name, P2PEndpointList(), FALSE,
                                                        &m_pToken->token)
                      : E_OUTOFMEMORY;
        if (SUCCEEDED(hr)) hr = response->SetBody(SIP_CT_DIRECT_RESPONSE, body.size, body.data.get());
        if (SUCCEEDED(hr))
            SendSipMessage(*response, nullptr, sessionId);
        else
            status = 500;
    }
    if (status) {
        g_TraceLog.TraceI(TRACE_CAT_ALL, "CP2PMasterSession: direct-connect request refused with %u: hr=0x%x", status,
                          static_cast<unsigned>(hr));
        SendErrorResponse(invite, status, sessionId);
        if (m_failedDirectSetups == failedBefore) RunFailureSteps(sessionId);
    }
    return S_FALSE;
}

HRESULT CP2PMasterSession::OnDirectConnectRequestAccepted(const std::vector<BYTE>& response,
                                                          P2PEndpointList* connecting)
{
    std::string name;
    P2PEndpointList listening;
    BOOL fEndpoints = FALSE;
    GUID peerToken = GUID_NULL;
    EConnectionType udp = eUnknown, tcp = eUnknown;
    HRESULT hr = ParseP2PResponse(response.empty() ? nullptr : response.data(), response.size(), &name, &listening,
                                  &fEndpoints, &peerToken, &udp, &tcp);
    if (FAILED(hr)) return hr;
    // The listener's token: the peer's when it listens, else the one this
    // side's request carried. Copied: the token record goes below.
    GUID token = peerToken;
    if (!fEndpoints) {
        if (!m_pToken) return E_UNEXPECTED;
        token = m_pToken->token;
    }
    CP2PTransportBridge* bridge = nullptr;
    hr = MakeBridge(name, udp, tcp, token, &bridge);
    if (FAILED(hr)) return hr;

    if (fEndpoints) {
        // A failure here ends nothing: the bridge may still be reached.
        P2PEndpointList out;
        if (SUCCEEDED(bridge->Connect(listening, &out))) *connecting = std::move(out);
        return S_OK;
    }

    // This side listens: a new token and a new INVITE, which goes out with
    // the listening endpoints; the bridge goes with the new token.
    const DWORD sessionId = m_dialog.sessionId;
    const DWORD bridgeId = bridge->GetBridgeId();
    DestroyTransportMutex();
    hr = CreateTransportMutex(sessionId);
    if (FAILED(hr)) {
        CloseBridge(bridgeId);
        return hr;
    }
    m_pToken->bridgeId = bridgeId;
    std::unique_ptr<CSipMessage> request = CreateDialogRequest();
    if (!request) return E_OUTOFMEMORY;
    // Typed before the transaction copies it: the glare rules and the
    // failure answers read the type of this side's request.
    hr = request->SetBody(SIP_CT_DIRECT_RESPONSE, 0, nullptr);
    if (SUCCEEDED(hr)) hr = BeginSipTransaction(*request);
    if (FAILED(hr)) return hr;
    StartListening(bridge, *request, name, TRUE, token, sessionId);
    return S_OK;
}

HRESULT CP2PMasterSession::MakeBridge(const std::string& name, EConnectionType udp, EConnectionType tcp,
                                      const GUID& token, CP2PTransportBridge** out)
{
    // A new endpoint INVITE of the peer replaces the one this set-up
    // connected for: the bridge built for that one goes, so that bridges do
    // not pile up and none is left to fail later in the name of this set-up.
    if (m_pToken && m_pToken->bridgeId) {
        CloseBridge(m_pToken->bridgeId);
        m_pToken->bridgeId = 0;
    }
    P2PBridgeFactory factory = CP2PBridgeRegistrar::GetInstance()->GetBridgeFactory(name);
    if (!factory) return P2P_E_NO_BRIDGE;
    CP2PTransportBridge* bridge = nullptr;
    HRESULT hr = factory(&bridge, GenerateBridgeId(), this, udp, tcp, m_pPeerInfo, &m_transportGuid);
    if (FAILED(hr)) return hr;
    if (!bridge) return E_FAIL;
    hr = bridge->Start();
    if (SUCCEEDED(hr)) hr = AddBridge(bridge, &token);
    if (FAILED(hr)) {
        bridge->Close();
        return hr;
    }
    if (m_pToken) m_pToken->bridgeId = bridge->GetBridgeId();
    *out = bridge;
    return S_OK;
}

HRESULT CP2PMasterSession::StartListening(CP2PTransportBridge* bridge, const CSipMessage& invite,
                                          const std::string& name, BOOL own, const GUID& token, DWORD sessionId)
{
    std::unique_ptr<ListenRequest> record(new (std::nothrow) ListenRequest);
    if (!record) return E_OUTOFMEMORY;
    const uint64_t context = ++m_listenCounter;
    try {
        record->invite = invite;
        record->bridgeName = name;
        m_listenRequests.insert(m_listenRequests.begin(), std::move(record));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    ListenRequest& r = *m_listenRequests.front();
    r.ownRequest = own;
    r.token = token;
    r.sessionId = sessionId;
    r.context = context;
    r.bridgeId = bridge->GetBridgeId();
    HRESULT hr = bridge->P2PListen(static_cast<DWORD>(context), static_cast<DWORD>(context >> 32), FALSE);
    if (FAILED(hr)) {
        // By its context: a bridge may have answered from inside P2PListen.
        for (auto it = m_listenRequests.begin(); it != m_listenRequests.end(); ++it)
            if ((*it)->context == context) {
                m_listenRequests.erase(it);
                break;
            }
    }
    return hr;
}

void CP2PMasterSession::OnListeningEndpoints(DWORD contextLow, DWORD contextHigh, const P2PEndpointList& listening)
{
    const uint64_t context = static_cast<uint64_t>(contextHigh) << 32 | contextLow;
    std::unique_ptr<ListenRequest> record;
    for (auto it = m_listenRequests.begin(); it != m_listenRequests.end(); ++it)
        if ((*it)->context == context) {
            record = std::move(*it);
            m_listenRequests.erase(it);
            break;
        }
    if (!record || record->bridgeName.empty()) return;
    P2PBODY body;
    if (FAILED(CreateDirectConnectResponseBody(&body, record->sessionId, record->bridgeName, listening, TRUE,
                                               &record->token)))
        return;
    std::unique_ptr<CSipMessage> message =
        record->ownRequest ? std::unique_ptr<CSipMessage>(new (std::nothrow) CSipMessage(record->invite))
                           : CSipMessage::NewResponse(200, record->invite);
    if (!message || FAILED(message->SetBody(SIP_CT_DIRECT_RESPONSE, body.size, body.data.get()))) return;
    HRESULT hr = SendSipMessage(*message, nullptr, record->sessionId);
    if (FAILED(hr)) P2PTrace("%hs@%p: hr=0x%x", "CP2PMasterSession::OnListeningEndpoints", this, hr);
}

void CP2PMasterSession::OnSipResp_eDoSendAck()
{
    CSipMessage* mine = m_dialog.transaction ? m_dialog.transaction->GetMessage() : nullptr;
    if (mine && (IsType(*mine, SIP_CT_DIRECT_REQUEST) || IsType(*mine, SIP_CT_DIRECT_RESPONSE))) {
        g_TraceLog.TraceI(TRACE_CAT_ALL, "CP2PMasterSession: the peer refused the direct connection");
        RunFailureSteps(m_dialog.sessionId);
    }
}

void CP2PMasterSession::OnSipResp_eOn200(const CSipMessage& response)
{
    if (IsType(response, SIP_CT_DIRECT_RESPONSE)) {
        P2PEndpointList connecting;
        if (SUCCEEDED(OnDirectConnectRequestAccepted(response.GetBody(), &connecting)) && !connecting.empty())
            SendEndpointsAck(SIP_CT_CONNECTING_ENDPOINTS, connecting, 0);
    } else if (IsType(response, SIP_CT_CONNECTING_ENDPOINTS)) {
        P2PEndpointList endpoints;
        WORD portRangeEnd = 0;
        const std::vector<BYTE>& body = response.GetBody();
        if (SUCCEEDED(ParseEndpointList(body.empty() ? nullptr : body.data(), body.size(), &endpoints, &portRangeEnd)))
            OnPeerConnectingEndpoints(endpoints, portRangeEnd);
    }
}

void CP2PMasterSession::OnTransportChanged(DWORD kind, DWORD type)
{
    const DWORD previous = m_masterTransportKind;
    m_masterTransportKind = kind;
    m_masterTransportType = type;
    BridgeProps* props = kind ? GetBridgeProps(GetDefaultBridgeId()) : nullptr;
    SetDefaultBridgeField(props ? props->bridge : nullptr);
    if (previous == 0 && kind > 0) {
        g_TraceLog.Trace("OnInitialConnect");
        if (m_pOwner) m_pOwner->OnConnect();
    }
    if (kind == P2P_BRIDGE_KIND_DIRECT && m_pToken) {
        FireDirectConnectRequestSuccessOnly(m_pToken->sessionId);
        DestroyTransportMutex();
        ProcessPendingTransportSetupRequest();
    }
}

void CP2PMasterSession::OnBridgeFailed(DWORD kind)
{
    g_TraceLog.Trace("OnInitialConnectFailure");
    if (m_pOwner) m_pOwner->OnConnectFailure();
    if (kind == P2P_BRIDGE_KIND_DIRECT && m_pToken) RunFailureSteps(m_pToken->sessionId);
}

void CP2PMasterSession::FireDirectConnectRequestSuccessOnly(DWORD)
{
    P2PKillTimer(this, P2P_TIMER_DIRECT_SETUP, 0);
    m_directSetupState = 1;
}

void CP2PMasterSession::FireDirectConnectRequestFailedOnly(DWORD)
{
    // The set-up's own bridge, not the first direct one: that may be the
    // working default bridge.
    if (m_pToken && m_pToken->bridgeId) {
        CloseBridge(m_pToken->bridgeId);
        m_pToken->bridgeId = 0;
    }
    P2PKillTimer(this, P2P_TIMER_DIRECT_SETUP, 0);
    RequestIndirectTransport();
    ++m_failedDirectSetups;
    m_directSetupState = 2;
}

void CP2PMasterSession::RunFailureSteps(DWORD sessionId)
{
    FireDirectConnectRequestFailedOnly(sessionId);
    DestroyTransportMutex();
    ProcessPendingTransportSetupRequest();
}

void CP2PMasterSession::CloseBridge(DWORD bridgeId)
{
    // A closed bridge never reports its endpoints: its listen records would wait for ever.
    m_listenRequests.erase(std::remove_if(m_listenRequests.begin(), m_listenRequests.end(),
                                          [&](const std::unique_ptr<ListenRequest>& r) {
                                              return r->bridgeId == bridgeId;
                                          }),
                           m_listenRequests.end());
    BridgeProps* props = GetBridgeProps(bridgeId);
    if (!props) return;
    {
        CGuard guard(m_defaultBridgeMutex);
        if (props->bridge && props->bridge == m_pDefaultBridge) m_pDefaultBridge = nullptr;
    }
    RemoveBridge(bridgeId);
}
