// The master session's life, its KSIP road in both directions and the dialog:
// how each received message is dispatched, how two sides that negotiate at
// once settle who goes on, and the setup token with its queue. The
// negotiation itself (what an INVITE or an answer starts) is in
// P2PMasterSessionNegotiation.cpp.
//
// Received KSIP, relayed (OnUUNMessage, tunnel's thread) or in band (the
// transport's OnReceive, main thread), is parsed where it arrives, kept in
// the inbox and posted to the session's window; WM_SIP_MESSAGE takes it out
// again on the main thread and dispatches it. Nothing of it is traced.
#include "P2PMasterSession.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "BridgeRegistrar.h"
#include "GuidText.h"
#include "P2PClock.h"
#include "P2PTrace.h"
#include "SipParser.h"
#include "TlpHeader.h"
#include "TraceLog.h"

namespace {

// Call-ID of every master dialog: the same on every computer, so that both
// sides of a dialog recognise each other's messages.
constexpr GUID kMasterDialogCallId = {0x6B5E2C41, 0x93D7, 0x4F1A, {0xA8, 0x2E, 0x57, 0xC0, 0x19, 0xB4, 0x6D, 0xF3}};

bool IsType(const CSipMessage& message, const char* contentType)
{
    return message.GetContentType() == contentType;
}

const BYTE* BodyData(const CSipMessage& message)
{
    return message.GetBody().empty() ? nullptr : message.GetBody().data();
}

} // namespace

CP2PMasterSession::CP2PMasterSession() = default;

std::string CP2PMasterSession::MasterDialogCallId() { return GuidToStdString(kMasterDialogCallId); }

CP2PMasterSession::~CP2PMasterSession()
{
    // No call reaches the device from here on, and the tunnel's thread finds
    // no bridge to detach before any bridge is closed.
    m_pOwner = nullptr;
    SetDefaultBridgeField(nullptr);
    RemoveAllBridges();
    P2PKillTimer(this, P2P_TIMER_DIRECT_SETUP, 0);
    P2PKillTimer(this, P2P_TIMER_NAT_DETECTION, 0);
    m_held.clear();
    FailAllSendsAndReceives(0);
    if (m_hWnd) SetWindowLongPtr(m_hWnd, GWLP_USERDATA, 0);
    m_dialog.transaction.reset();
    m_pToken.reset();
    m_listenRequests.clear();
    m_queuedSetups.clear();
    m_answered.clear();
    {
        CGuard guard(m_inboxMutex);
        m_inbox.clear();
    }
    DestroyMsgrWindow();
}

HRESULT CP2PMasterSession::Init(const GUID* transportGuid, IPeerInfo* localInfo, IPeerInfo* peerInfo,
                                IP2PMasterSessionCallback* owner)
{
    m_pOwner = owner;
    if (!peerInfo) return E_INVALIDARG;
    m_pPeerInfo = peerInfo;
    m_pLocalInfo = localInfo;
    if (transportGuid) m_transportGuid = *transportGuid;
    HRESULT hr = CP2PTransport::Initialize(&m_sink, transportGuid, peerInfo);
    if (FAILED(hr)) return hr;
    if (!m_hWnd || !IsWindow(m_hWnd)) {
        hr = CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE);
        if (FAILED(hr)) return hr;
        if (!m_hWnd) return E_FAIL;
    }
    m_directSetupTimeout = P2P_DIRECT_SETUP_TIMEOUT;
    if (!localInfo) return E_UNEXPECTED;
    try {
        m_dialog.localId = localInfo->GetName();
        m_dialog.localDisplay = m_dialog.localId;
        m_dialog.remoteId = peerInfo->GetName();
        m_dialog.remoteDisplay = m_dialog.remoteId;
        m_dialog.callId = MasterDialogCallId();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    m_dialog.initialised = TRUE;
    m_dialog.relayAllowed = TRUE;
    m_dialog.requestedKind = P2P_BRIDGE_KIND_DIRECT;
    return S_OK;
}

// ---- the tunnel's thread -------------------------------------------------------------

void CP2PMasterSession::OnUUNMessage(const BYTE* text, DWORD length)
{
    if (!text || length == 0) return;
    std::unique_ptr<CSipMessage> message(new (std::nothrow) CSipMessage);
    if (!message) return;
    CSipParser parser;
    if (FAILED(parser.Parse(reinterpret_cast<const char*>(text), length, message.get()))) return;
    PostSipMessage(std::move(message));
}

SOCKET CP2PMasterSession::GetSocketHandle(int& type)
{
    CGuard guard(m_defaultBridgeMutex);
    if (!m_pDefaultBridge) return -1;
    int t = 0;
    int socket = m_pDefaultBridge->DetachSocket(&t);
    if (socket != -1) type = t;
    return socket;
}

void CP2PMasterSession::SetDefaultBridgeField(CP2PTransportBridge* bridge)
{
    CGuard guard(m_defaultBridgeMutex);
    m_pDefaultBridge = bridge;
}

void CP2PMasterSession::PostSipMessage(std::unique_ptr<CSipMessage> message)
{
    CSipMessage* raw = message.get();
    try {
        CGuard guard(m_inboxMutex);
        m_inbox.push_back(std::move(message));
    } catch (const std::bad_alloc&) {
        return;
    }
    if (!PostMessage(m_hWnd, WM_SIP_MESSAGE, reinterpret_cast<WPARAM>(raw), 0)) TakeFromInbox(raw);
}

std::unique_ptr<CSipMessage> CP2PMasterSession::TakeFromInbox(CSipMessage* message)
{
    CGuard guard(m_inboxMutex);
    for (auto it = m_inbox.begin(); it != m_inbox.end(); ++it)
        if (it->get() == message) {
            std::unique_ptr<CSipMessage> taken = std::move(*it);
            m_inbox.erase(it);
            return taken;
        }
    return nullptr;
}

// ---- main thread: the window, the timer, the transport's events ---------------------------

LRESULT CP2PMasterSession::OnMessage(UINT message, WPARAM wParam, LPARAM)
{
    if (message != WM_SIP_MESSAGE || !wParam) return 0;
    std::unique_ptr<CSipMessage> sip = TakeFromInbox(reinterpret_cast<CSipMessage*>(wParam));
    if (!sip) return 0;
    if (!m_held.empty() || WaitForNatDetection()) {
        if (m_held.size() >= P2P_MAX_HELD_SIP) {
            TRACE_LIMITED(TraceW, TRACE_CAT_ALL,
                          "CP2PMasterSession: %zu KSIP messages held for NAT detection already; one more dropped",
                          m_held.size());
            return 0;
        }
        m_held.push_back(std::move(sip));
        return 0;
    }
    OnSipMessageReceived(*sip);
    return 0;
}

bool CP2PMasterSession::WaitForNatDetection()
{
    if (m_fNatWaitOver) return false;
    if (!m_fNatPolling) {
        if (!m_natDetectionRunning || !m_natDetectionRunning()) {
            m_fNatWaitOver = TRUE;
            return false;
        }
        g_TraceLog.Trace("CP2PMasterSession: the direct set-up waits for NAT detection");
        m_fNatPolling = TRUE;
        P2PSetTimer(this, P2P_TIMER_NAT_DETECTION, P2P_NAT_DETECTION_POLL, 0);
    }
    return true;
}

void CP2PMasterSession::OnNatDetectionPoll()
{
    if (m_natDetectionRunning && m_natDetectionRunning() && ++m_natPolls < P2P_NAT_DETECTION_MAX_POLLS) return;
    P2PKillTimer(this, P2P_TIMER_NAT_DETECTION, 0);
    m_fNatPolling = FALSE;
    m_fNatWaitOver = TRUE;
    g_TraceLog.Trace("CP2PMasterSession: NAT detection %s; the direct set-up goes on (UDP %s)",
                     m_natPolls < P2P_NAT_DETECTION_MAX_POLLS ? "over" : "still running",
                     GetLocalUDPNatTypeString().c_str());
    // The peer's messages first: a request of its own that came meanwhile is
    // answered rather than crossed by a request of this side.
    std::vector<std::unique_ptr<CSipMessage>> held;
    held.swap(m_held);
    for (auto& sip : held) OnSipMessageReceived(*sip);
    if (m_fConnectHeld) {
        m_fConnectHeld = FALSE;
        RequestAnyTransport(2);
    }
}

void CP2PMasterSession::OnTimer(UINT eventId, UINT reserved, DWORD context)
{
    if (eventId == P2P_TIMER_NAT_DETECTION) {
        OnNatDetectionPoll();
        return;
    }
    if (eventId != P2P_TIMER_DIRECT_SETUP) {
        CP2PTransport::OnTimer(eventId, reserved, context);
        return;
    }
    // The set-up goes on: a transport change, a bridge failure or the
    // device's close ends it.
    P2PKillTimer(this, P2P_TIMER_DIRECT_SETUP, context);
    if (ResendUnansweredRequest()) {
        P2PSetTimer(this, P2P_TIMER_DIRECT_SETUP, m_directSetupTimeout, 0);
        return;
    }
    RequestIndirectTransport();
}

BOOL CP2PMasterSession::ResendUnansweredRequest()
{
    // Only this side's direct-connect request that has had no answer of any
    // kind: the peer's engine may have dropped it (it had no device yet when
    // the request came, or lost it crossing its own), and a request is never
    // sent again otherwise. The same bytes go again, so a peer that did take
    // it answers the copy as it answered the request; once any answer came,
    // the negotiation's own steps rule.
    CSipTransaction* transaction = m_dialog.transaction.get();
    CSipMessage* request = transaction ? transaction->GetMessage() : nullptr;
    if (!request || transaction->GetState() != eInviteSent || !IsType(*request, SIP_CT_DIRECT_REQUEST) ||
        !m_pToken || m_pToken->sessionId != m_dialog.sessionId)
        return FALSE;
    CSipMessage copy(*request);
    HRESULT hr = SendSipMessage(copy, nullptr, m_dialog.sessionId);
    P2PTrace("%hs@%p: direct-connect request unanswered, sent again: hr=0x%x",
             "CP2PMasterSession::ResendUnansweredRequest", this, hr);
    return SUCCEEDED(hr);
}

void CP2PMasterSession::OnTransportError(HRESULT, DWORD, DWORD, DWORD) {}

void CP2PMasterSession::OnReceiveBlob(HRESULT hr, const BYTE* data, DWORD present, DWORD total)
{
    if (FAILED(hr)) {
        if (hr != P2P_E_TRANSPORT_FAILURE) FailTransport(0);
        return;
    }
    if (!data || present == 0 || present != total) return;
    std::unique_ptr<CSipMessage> message(new (std::nothrow) CSipMessage);
    if (!message) return;
    CSipParser parser;
    if (FAILED(parser.Parse(reinterpret_cast<const char*>(data), present, message.get()))) return;
    // Dispatched from the window, never inside the transport: the failure
    // steps may close the very bridge the transport is delivering from.
    PostSipMessage(std::move(message));
}

void CP2PMasterSession::CEventSink::OnReceive(HRESULT hr, const BYTE* data, DWORD present, DWORD total)
{
    m_session->OnReceiveBlob(hr, data, present, total);
}
void CP2PMasterSession::CEventSink::OnTransportChange(DWORD kind, DWORD type, DWORD)
{
    m_session->OnTransportChanged(kind, type);
}
void CP2PMasterSession::CEventSink::OnBridgeConnectFailed(DWORD kind, DWORD, DWORD, HRESULT)
{
    m_session->OnBridgeFailed(kind);
}
void CP2PMasterSession::CEventSink::OnListening(DWORD contextLow, DWORD contextHigh, const P2PEndpointList& listening)
{
    m_session->OnListeningEndpoints(contextLow, contextHigh, listening);
}
void CP2PMasterSession::CEventSink::OnConnectingEndpoints(const P2PEndpointList& connecting, WORD portRangeEnd)
{
    m_session->SendEndpointsAck(SIP_CT_CONNECTING_ENDPOINTS, connecting, portRangeEnd);
}
void CP2PMasterSession::CEventSink::OnUpdatedListeningEndpoints(const P2PEndpointList& listening)
{
    m_session->SendEndpointsAck(SIP_CT_UPDATED_LISTENING, listening, 0);
}
void CP2PMasterSession::CEventSink::OnListenerConnectorSwitch()
{
    m_session->SendEndpointsAck(SIP_CT_LISTENER_CONNECTOR_SWITCH, P2PEndpointList(), 0);
}
void CP2PMasterSession::CEventSink::OnUDPSwitchListeningEndpoints(const P2PEndpointList& listening)
{
    m_session->SendEndpointsAck(SIP_CT_UDP_SWITCH, listening, 0);
}

// ---- dispatch ------------------------------------------------------------------------------

HRESULT CP2PMasterSession::OnSipMessageReceived(const CSipMessage& message)
{
    if (!m_dialog.initialised) return S_FALSE;
    // The Call-ID is the same for everyone: only the parties tell whose it is.
    if (message.GetFromId() != m_dialog.remoteId || message.GetToId() != m_dialog.localId) {
        P2PTrace("%hs@%p: KSIP not between this computer and its peer dropped", "CP2PMasterSession::OnSipMessageReceived",
                 this);
        return S_FALSE;
    }
    if (message.GetCallId() != m_dialog.callId) {
        if (message.GetKind() == SIP_KIND_REQUEST) OnSipReqNoSDS(message);
        return S_OK;
    }
    if (message.GetKind() == SIP_KIND_RESPONSE)
        OnSipResponse(message);
    else
        OnSipDialogRequest(message);
    return S_OK;
}

void CP2PMasterSession::OnSipReqNoSDS(const CSipMessage& request)
{
    switch (request.GetMethod()) {
    case eSipAck:
        OnSipReqNoSDSAckRequest(request);
        break;
    case eSipBye:
        break;
    case eSipInfo:
    case eSipInvite:
        SendErrorResponse(request, 500, 0);
        break;
    default:
        SendErrorResponse(request, 481, 0);
        break;
    }
}

void CP2PMasterSession::OnSipReqNoSDSAckRequest(const CSipMessage& request)
{
    const BYTE* body = BodyData(request);
    size_t size = request.GetBody().size();
    P2PEndpointList endpoints;
    WORD portRangeEnd = 0;
    if (IsType(request, SIP_CT_CONNECTING_ENDPOINTS)) {
        if (SUCCEEDED(ParseEndpointList(body, size, &endpoints, &portRangeEnd)))
            OnPeerConnectingEndpoints(endpoints, portRangeEnd);
    } else if (IsType(request, SIP_CT_UPDATED_LISTENING)) {
        if (SUCCEEDED(ParseEndpointList(body, size, &endpoints, &portRangeEnd)))
            OnPeerUpdatedListeningEndpoints(endpoints);
    } else if (IsType(request, SIP_CT_LISTENER_CONNECTOR_SWITCH)) {
        OnPeerListenerConnectorSwitch();
    } else if (IsType(request, SIP_CT_UDP_SWITCH)) {
        if (SUCCEEDED(ParseEndpointList(body, size, &endpoints, &portRangeEnd))) OnPeerUDPSwitch(endpoints);
    } else {
        SendErrorResponse(request, 500, 0);
    }
}

void CP2PMasterSession::OnSipResponse(const CSipMessage& response)
{
    CSipTransaction* transaction = m_dialog.transaction.get();
    CSipMessage* request = transaction ? transaction->GetMessage() : nullptr;
    if (!request || response.GetViaBranch() != request->GetViaBranch()) return;
    SIP_FSA_INPUT input;
    input.message = &response;
    DWORD output = 0;
    if (FAILED(transaction->OnInput(input, &output))) return;
    if (output == eDoSendAck)
        OnSipResp_eDoSendAck();
    else if (output == eOn200)
        OnSipResp_eOn200(response);
}

void CP2PMasterSession::OnSipDialogRequest(const CSipMessage& request)
{
    switch (request.GetMethod()) {
    case eSipInvite: {
        if (AnswerRepeatedRequest(request)) break;
        RememberRequest(request);
        HRESULT hr;
        if (!m_dialog.transaction)
            hr = OnSipNSTDirectConnectRequest(request);
        else if (IsType(request, SIP_CT_DIRECT_REQUEST))
            hr = ProcessMsgOnLosingMyTransaction(FALSE, request, m_dialog.sessionId); // both sides ask at once
        else
            hr = E_UNEXPECTED;
        if (FAILED(hr)) SendErrorResponse(request, 500, m_dialog.sessionId);
        break;
    }
    case eSipBye:
    case eSipCancel:
        break;
    default:
        SendErrorResponse(request, 500, m_dialog.sessionId);
        break;
    }
}

HRESULT CP2PMasterSession::OnSipNSTDirectConnectRequest(const CSipMessage& invite)
{
    const DWORD sessionId = m_dialog.sessionId;
    const bool endpointInvite = IsType(invite, SIP_CT_DIRECT_RESPONSE);
    if (!m_pToken && endpointInvite) {
        // Listening endpoints answer a set-up of this side: without one there
        // is no token to check them against.
        P2PTrace("%hs@%p: endpoint INVITE without a set-up", "CP2PMasterSession::OnSipNSTDirectConnectRequest", this);
        return E_UNEXPECTED;
    }
    if (!m_pToken || (m_pToken->sessionId == sessionId && !m_dialog.transaction && endpointInvite)) {
        HRESULT hr = OnDirectConnectRequestInvite(invite);
        if (FAILED(hr)) RunFailureSteps(sessionId);
        return hr;
    }
    return ProcessMsgOnLosingMyTransaction(TRUE, invite, sessionId);
}

HRESULT CP2PMasterSession::ProcessMsgOnLosingMyTransaction(BOOL forced, const CSipMessage& request,
                                                           DWORD ownSessionId)
{
    // The winner drops the other's INVITE unanswered: the other side, losing
    // there, answers the winner's instead.
    if (!forced && !IsMyTransactionLoser(request)) return S_OK;
    OnMyTransactionLoser(ownSessionId);
    ForgetRequest(request); // handled afresh, not as a copy of itself
    return OnSipMessageReceived(request);
}

BOOL CP2PMasterSession::IsMyTransactionLoser(const CSipMessage& hisRequest)
{
    CSipMessage* mine = m_dialog.transaction ? m_dialog.transaction->GetMessage() : nullptr;
    if (!mine) return FALSE;
    if (mine->GetContentType() != hisRequest.GetContentType())
        return IsType(*mine, SIP_CT_DIRECT_RESPONSE) && IsType(hisRequest, SIP_CT_DIRECT_REQUEST);
    return mine->GetViaBranch().compare(hisRequest.GetViaBranch()) < 0;
}

void CP2PMasterSession::OnMyTransactionLoser(DWORD ownSessionId)
{
    // The set-up given up takes its bridge along: INVITEs repeated by the
    // peer cannot pile bridges up.
    if (m_pToken && m_pToken->bridgeId) CloseBridge(m_pToken->bridgeId);
    DestroyTransportMutex();
    QueuePendingTransportSetupRequest(ownSessionId);
}

// ---- requests the server delivers again ------------------------------------------------------
//
// The server may deliver a text twice, and a copy may come after the answer.
// Handled afresh, a copy of the peer's request would give up the set-up it
// started and begin another, whose answer the peer no longer waits for; a
// copy of an endpoint INVITE would build a second bridge. As KSIP
// transactions do, a copy (same Call-ID, CSeq and Via branch) gets the answer
// the request got, and nothing more.

CP2PMasterSession::AnsweredRequest* CP2PMasterSession::FindAnsweredRequest(const std::string& callId, DWORD cseq,
                                                                          const std::string& branch)
{
    for (AnsweredRequest& a : m_answered)
        if (a.cseq == cseq && a.branch == branch && a.callId == callId) return &a;
    return nullptr;
}

BOOL CP2PMasterSession::AnswerRepeatedRequest(const CSipMessage& request)
{
    if (request.GetViaBranch().empty()) return FALSE; // nothing tells it apart: always handled
    AnsweredRequest* earlier = FindAnsweredRequest(request.GetCallId(), request.GetCSeq(), request.GetViaBranch());
    if (!earlier) return FALSE;
    P2PTrace("%hs@%p: repeated request", "CP2PMasterSession::AnswerRepeatedRequest", this);
    if (earlier->answer) {
        CSipMessage answer(*earlier->answer);
        HRESULT hr = SendSipMessage(answer, nullptr, m_dialog.sessionId);
        if (FAILED(hr)) P2PTrace("%hs@%p: hr=0x%x", "CP2PMasterSession::AnswerRepeatedRequest", this, hr);
    }
    return TRUE;
}

void CP2PMasterSession::RememberRequest(const CSipMessage& request)
{
    if (request.GetViaBranch().empty()) return;
    try {
        if (m_answered.size() >= kAnsweredRequests) m_answered.erase(m_answered.begin());
        AnsweredRequest a;
        a.callId = request.GetCallId();
        a.cseq = request.GetCSeq();
        a.branch = request.GetViaBranch();
        m_answered.push_back(std::move(a));
    } catch (const std::bad_alloc&) {
        // Not remembered: a copy is handled afresh.
    }
}

void CP2PMasterSession::ForgetRequest(const CSipMessage& request)
{
    AnsweredRequest* a = FindAnsweredRequest(request.GetCallId(), request.GetCSeq(), request.GetViaBranch());
    if (a) m_answered.erase(m_answered.begin() + (a - m_answered.data()));
}

void CP2PMasterSession::KeepAnswer(const CSipMessage& response)
{
    // An answer carries its request's Call-ID and branch, and CSeq one more.
    AnsweredRequest* request =
        FindAnsweredRequest(response.GetCallId(), response.GetCSeq() - 1, response.GetViaBranch());
    if (request) request->answer.reset(new (std::nothrow) CSipMessage(response));
}

// ---- sending ------------------------------------------------------------------------------

HRESULT CP2PMasterSession::SendSipMessage(CSipMessage& message, DWORD* blobId, DWORD cookie)
{
    if (message.GetKind() == SIP_KIND_RESPONSE && !m_answered.empty()) KeepAnswer(message);
    HRESULT hr;
    if (m_dialog.relayAllowed && m_masterTransportKind == 0 && IsIndirectTransportAvailable()) {
        std::string text;
        hr = message.FlattenToString(&text);
        if (FAILED(hr)) return hr;
        // The server cuts longer texts, and texts at a NUL (an answer echoes
        // a hostile request's fields): better not sent than sent cut.
        if (text.size() + 1 > P2P_MAX_RELAYED_SIP || text.find('\0') != std::string::npos) {
            TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "CP2PMasterSession: KSIP of %zu bytes not fit to relay",
                          text.size() + 1);
            return E_INVALIDARG;
        }
        if (!m_pOwner) return E_UNEXPECTED;
        return m_pOwner->SendUUNMessage(reinterpret_cast<BYTE*>(&text[0]), static_cast<DWORD>(text.size() + 1));
    }
    std::vector<BYTE> bytes;
    hr = message.Flatten(&bytes);
    if (FAILED(hr)) return hr;
    return SendEx(m_dialog.sessionId, cookie, 0, bytes.data(), bytes.size(), blobId, 0, 1);
}

void CP2PMasterSession::SendErrorResponse(const CSipMessage& request, DWORD status, DWORD sessionId)
{
    std::unique_ptr<CSipMessage> response = CSipMessage::NewResponse(status, request);
    P2PBODY body;
    if (!response || FAILED(CreateErrorBody(&body, sessionId))) return;
    if (FAILED(response->SetBody(SIP_CT_ERROR, body.size, body.data.get()))) return;
    HRESULT hr = SendSipMessage(*response, nullptr, sessionId);
    if (FAILED(hr)) P2PTrace("%hs@%p: status %u hr=0x%x", "CP2PMasterSession::SendErrorResponse", this, status, hr);
}

void CP2PMasterSession::SendEndpointsAck(const char* contentType, const P2PEndpointList& endpoints,
                                         WORD portRangeEnd)
{
    if (!m_dialog.initialised) return;
    P2PBODY body;
    if (FAILED(CreateEndpointListBody(&body, m_pToken ? m_pToken->sessionId : 0, endpoints, portRangeEnd))) return;
    std::unique_ptr<CSipMessage> ack = CSipMessage::NewRequest(eSipAck, m_dialog.remoteId, m_dialog.remoteId,
                                                               m_dialog.localId, m_dialog.localId);
    if (!ack) return;
    ack->SetCallId(GUID_NULL);
    if (FAILED(ack->SetBody(contentType, body.size, body.data.get()))) return;
    SendSipMessage(*ack, nullptr, 0);
}

std::unique_ptr<CSipMessage> CP2PMasterSession::CreateDialogRequest()
{
    std::unique_ptr<CSipMessage> request = CSipMessage::NewRequest(
        eSipInvite, m_dialog.remoteId, m_dialog.remoteDisplay, m_dialog.localId, m_dialog.localDisplay);
    if (!request) return nullptr;
    GUID callId = GUID_NULL;
    StringToGuid(m_dialog.callId.c_str(), &callId);
    request->SetCallId(callId);
    return request;
}

HRESULT CP2PMasterSession::BeginSipTransaction(const CSipMessage& request)
{
    std::unique_ptr<CSipMessage> copy(new (std::nothrow) CSipMessage(request));
    if (!copy) return E_OUTOFMEMORY;
    std::unique_ptr<CSipClientInviteTransaction> transaction = CSipClientInviteTransaction::Create(&copy);
    if (!transaction) return E_OUTOFMEMORY;
    m_dialog.transaction = std::move(transaction);
    return S_OK;
}

void CP2PMasterSession::FinishSipTransaction() { m_dialog.transaction.reset(); }

// ---- token and queue ----------------------------------------------------------------------

HRESULT CP2PMasterSession::CreateTransportMutex(DWORD sessionId)
{
    DestroyTransportMutex();
    RemovePendingTransportSetupRequest(sessionId);
    // A bearer secret: whoever knows it may join the transport.
    BYTE bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        g_TraceLog.TraceE(TRACE_CAT_ALL, "CP2PMasterSession: no random bytes for a setup token");
        return E_FAIL;
    }
    std::unique_ptr<TokenRecord> record(new (std::nothrow) TokenRecord);
    if (!record) return E_OUTOFMEMORY;
    record->token.Data1 = LoadLe32(bytes);
    record->token.Data2 = static_cast<WORD>(bytes[4] | bytes[5] << 8);
    record->token.Data3 = static_cast<WORD>(bytes[6] | bytes[7] << 8);
    std::memcpy(record->token.Data4, bytes + 8, 8);
    OPENSSL_cleanse(bytes, sizeof bytes);
    record->sessionId = sessionId;
    m_pToken = std::move(record);
    return S_OK;
}

void CP2PMasterSession::DestroyTransportMutex()
{
    m_pToken.reset();
    FinishSipTransaction();
}

void CP2PMasterSession::QueuePendingTransportSetupRequest(DWORD sessionId)
{
    if (m_pToken && m_pToken->sessionId == sessionId) return;
    if (std::find(m_queuedSetups.begin(), m_queuedSetups.end(), sessionId) != m_queuedSetups.end()) return;
    m_queuedSetups.push_back(sessionId);
}

void CP2PMasterSession::RemovePendingTransportSetupRequest(DWORD sessionId)
{
    auto it = std::find(m_queuedSetups.begin(), m_queuedSetups.end(), sessionId);
    if (it != m_queuedSetups.end()) m_queuedSetups.erase(it);
}

void CP2PMasterSession::ProcessPendingTransportSetupRequest()
{
    while (!m_queuedSetups.empty()) {
        DWORD sessionId = m_queuedSetups.front();
        m_queuedSetups.erase(m_queuedSetups.begin());
        HRESULT hr = RequestDirectAndOrSecureTransport(sessionId);
        if (SUCCEEDED(hr) || m_dialog.requestedKind != P2P_BRIDGE_KIND_DIRECT) return;
        FireDirectConnectRequestFailedOnly(m_dialog.sessionId);
        DestroyTransportMutex();
    }
}
