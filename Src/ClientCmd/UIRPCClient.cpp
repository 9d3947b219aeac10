/*
 * Runs the console's side of the UI-RPC channel. Socket callbacks arrive on the socket's thread
 * and only post a window message; OnMessage then hands each one, on the window's thread, to a
 * handler that owns all state changes. m_connectionState goes from CONN_CONNECTING to
 * CONN_CONNECTED on a connect and back on a close. m_signInProgress (NONE, SENT, DONE) lets
 * _SignIn send the stored credentials at most once per connection, and a close resets it so the
 * next connection sends them again. Incoming packets are drained in a loop and routed by Mt to the
 * four callbacks given to Initialize.
 */
#include "UIRPCClient.h"

#include <errno.h>

#include "ClientDBStructCache.h"
#include "EmptyRequest.h"
#include "ProtTypes.h"
#include "StringFormat.h"
#include "TraceLog.h"
#include "TraceScope.h"
#include "UIRPCMessages.h"

// The socket goes first so its thread can no longer post while the window and the credentials are
// torn down; the password is wiped rather than only freed.
CUIRPCClient::~CUIRPCClient()
{
    m_socket.Uninitialize();
    WipeText(m_password);
}

HRESULT CUIRPCClient::Initialize(PFN_UIRPC_SIGN_IN_STATUS signInStatus,
                                 PFN_UIRPC_REQUEST_COMPLETION requestCompletion, PFN_UIRPC_EVENT event,
                                 PFN_UIRPC_SERVICE_STATUS serviceStatus)
{
    CTraceScope scope("CUIRPCClient::Initialize");
    // Checked before anything is stored, so a rejected call leaves the earlier callbacks and state
    // as they were.
    if (!signInStatus || !requestCompletion || !event || !serviceStatus) return scope.Result(E_INVALIDARG);
    m_signInStatusCallback = signInStatus;
    m_requestCompletionCallback = requestCompletion;
    m_eventCallback = event;
    m_serviceStatusCallback = serviceStatus;
    // The window has to exist before the socket starts, since every socket callback only posts to
    // it; on failure the socket is never started and the connection state is left unchanged.
    HRESULT hr = CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE);
    if (FAILED(hr)) return scope.Result(hr);
    // Set before the socket starts, so a connect posted at once finds CONN_CONNECTING, the only
    // state _OnConnected moves on from; the failed-attempt count also starts again from zero here.
    m_connectionState = CONN_CONNECTING;
    m_signInProgress = SIGNIN_NONE;
    m_awayReported = false;
    m_failedAttempts = 0;
    return scope.Result(m_socket.Initialize(FALSE, this, CUIRPCSocket::CONNECT_REQUIRE_ROOT_LISTENER));
}

void CUIRPCClient::Uninitialize()
{
    CTraceScope scope("CUIRPCClient::Uninitialize");
    // Credentials and m_signInRequested are kept, so after a later Initialize the next connection
    // sends the same sign-in again.
    m_socket.Uninitialize();
    m_connectionState = CONN_NOT_STARTED;
    m_signInProgress = SIGNIN_NONE;
}

HRESULT CUIRPCClient::SignIn(const std::string& user, const std::string& password, const std::string& domain)
{
    CTraceScope scope("CUIRPCClient::SignIn");
    // Read before the post: the result tells only whether the channel was up at the call. The
    // credentials go out later on the window's thread, and _SignIn sends nothing while progress is
    // SENT or DONE, so a second SignIn on the same connection only replaces what is stored.
    bool connected = m_connectionState == CONN_CONNECTED;
    m_userName = user;
    m_password = password;
    m_domain = domain;
    m_signInRequested = TRUE;
    _Post(WM_UIRPCCLIENT_SIGN_IN);
    return scope.Result(connected ? S_OK : E_PENDING);
}

HRESULT CUIRPCClient::SignOut()
{
    CTraceScope scope("CUIRPCClient::SignOut");
    CEmptyRequest request;
    CNetData packet;
    // Best effort: a pack or send failure is only traced, and the credentials are forgotten
    // anyway, so no reconnect signs in again.
    HRESULT hr = packet.Pack(PT_UIRPC, MT_UIRPC_SIGN_OUT, &request);
    if (SUCCEEDED(hr)) {
        packet.Cookie = 0;
        hr = m_socket.SendMsg(&packet);
    }
    if (FAILED(hr)) g_TraceLog.TraceW(TRACE_CAT_ALL, "UI-RPC sign-out not sent: 0x%x", static_cast<unsigned>(hr));
    m_signInRequested = FALSE;
    m_signInProgress = SIGNIN_NONE;
    m_userName.clear();
    WipeText(m_password);
    m_domain.clear();
    return scope.Result(S_OK);
}

void CUIRPCClient::ReplacePassword(const std::string& password)
{
    // Only while a sign-in is kept, so no password is stored after SignOut; nothing is sent here,
    // so the new one is used at the next _SignIn.
    if (!m_signInRequested) return;
    WipeText(m_password);
    m_password = password;
}

HRESULT CUIRPCClient::SendServerRequest(CNetData* request)
{
    if (!request) return E_INVALIDARG;
    CProxiedNetData wrapper;
    wrapper.Result = 0;
    wrapper.NetData = *request;
    CNetData packet;
    HRESULT hr = packet.Pack(PT_UIRPC, MT_UIRPC_SERVER_REQUEST, &wrapper);
    if (FAILED(hr)) return hr;
    packet.Cookie = 0;
    hr = m_socket.SendMsg(&packet);
    // Only the request's Mt and the send result are traced, never its content.
    g_TraceLog.Trace("UI-RPC: request Mt %u sent: 0x%x", request->Mt, static_cast<unsigned>(hr));
    return hr;
}

HRESULT CUIRPCClient::SendLocalRequest(CNetData* packet)
{
    // Sent as it is; a packet that comes back with an Mt other than the three handled in _OnNewMsg
    // reaches the completion callback with S_OK.
    return m_socket.SendMsg(packet);
}

void CUIRPCClient::_Post(UINT message, WPARAM wParam)
{
    // Before Initialize creates the window the message is dropped; these posts are the only path
    // from the socket's thread, so every state change here happens on the window's thread.
    if (m_hWnd) PostMessage(m_hWnd, message, wParam, 0);
}

void CUIRPCClient::OnNewMsg() { _Post(WM_UIRPCCLIENT_NEW_MSG); }
void CUIRPCClient::OnConnect() { _Post(WM_UIRPCCLIENT_CONNECTED); }
void CUIRPCClient::OnClose() { _Post(WM_UIRPCCLIENT_DISCONNECTED); }
// The HRESULT rides in wParam as its 32 bits; HResultFromParam restores the sign, so 0x80004005 is
// negative again in the handler.
void CUIRPCClient::OnConnectFailed(HRESULT hr) { _Post(WM_UIRPCCLIENT_CONNECT_FAILED, HResultToWParam(hr)); }

LRESULT CUIRPCClient::OnMessage(UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_UIRPCCLIENT_SIGN_IN: _SignIn(); break;
    case WM_UIRPCCLIENT_CONNECTED: _OnConnected(); break;
    case WM_UIRPCCLIENT_DISCONNECTED: _OnDisconnected(); break;
    case WM_UIRPCCLIENT_NEW_MSG: _OnNewMsg(); break;
    case WM_UIRPCCLIENT_CONNECT_FAILED: _OnConnectFailed(HResultFromParam(wParam)); break;
    default: break;
    }
    return 0;
}

// Sends the stored credentials once per connection: only while connected, asked
// for, and not yet sent (or refused) on this connection.
void CUIRPCClient::_SignIn()
{
    if (m_connectionState != CONN_CONNECTED || !m_signInRequested || m_signInProgress != SIGNIN_NONE) return;
    CUIRPCSignIn request;
    request.UserName = m_userName;
    request.Password = m_password;
    request.Domain = m_domain;
    CNetData packet;
    HRESULT hr = packet.Pack(PT_UIRPC, MT_UIRPC_SIGN_IN, &request);
    // The request's copy of the password is wiped whatever Pack returned; m_password stays for
    // later connections.
    WipeText(request.Password);
    if (SUCCEEDED(hr)) {
        packet.Cookie = 0;
        hr = m_socket.SendMsg(&packet);
    }
    g_TraceLog.Trace("UI-RPC: sign-in of \"%s\" sent: 0x%x", m_userName.c_str(), static_cast<unsigned>(hr));
    // Only a successful send marks SIGNIN_SENT; after a failure progress stays NONE, so the next
    // sign-in post or connection tries again.
    if (SUCCEEDED(hr)) m_signInProgress = SIGNIN_SENT;
}

void CUIRPCClient::_OnConnected()
{
    CTraceScope scope("CUIRPCClient::_OnConnected");
    m_awayReported = false;
    // Only a connect from CONN_CONNECTING changes state; after Uninitialize (CONN_NOT_STARTED) a
    // late connect still reaches the service status callback as connected.
    if (m_connectionState == CONN_CONNECTING) {
        m_connectionState = CONN_CONNECTED;
        if (m_signInRequested && m_signInProgress == SIGNIN_NONE) _SignIn();
    }
    if (m_serviceStatusCallback) m_serviceStatusCallback(FALSE, S_OK);
}

void CUIRPCClient::_OnDisconnected()
{
    CTraceScope scope("CUIRPCClient::_OnDisconnected");
    m_connectionState = CONN_CONNECTING;
    // Progress back to NONE makes the next connection send the credentials again. m_awayReported
    // true makes _OnConnectFailed ignore the retries until a connection resets it, so the loss is
    // reported once here.
    m_signInProgress = SIGNIN_NONE;
    m_awayReported = true;
    if (m_serviceStatusCallback) m_serviceStatusCallback(TRUE, S_OK);
}

// No service answered since the start, for UIRPC_ATTEMPTS_BEFORE_AWAY
// attempts: said once as a lost service is, so that the console knows no
// report is on its way (the retries go on).
void CUIRPCClient::_OnConnectFailed(HRESULT hr)
{
    if (m_connectionState != CONN_CONNECTING || m_awayReported) return;
    // m_failedAttempts is reset only by Initialize. With UIRPC_ATTEMPTS_BEFORE_AWAY 10, failures 1
    // to 9 return here, and the tenth reports away once. After a connection has existed, outages
    // are reported by _OnDisconnected, which leaves m_awayReported set.
    if (++m_failedAttempts < UIRPC_ATTEMPTS_BEFORE_AWAY) return;
    m_awayReported = true;
    // Told apart from a lost connection (S_OK): none was ever made. Nothing
    // (of ours) listening is E_SOCKET_NOSERVER; any other failure is the
    // console's own and is said as it is, since a service may well be running.
    bool nobodyListens = hr == HRESULT_FROM_ERRNO(ECONNREFUSED) || hr == HRESULT_FROM_ERRNO(ETIMEDOUT) ||
                         hr == HRESULT_FROM_ERRNO(EACCES);
    HRESULT away = nobodyListens ? E_SOCKET_NOSERVER : hr;
    g_TraceLog.Trace("UI-RPC: no service yet (0x%08X), retrying every second", static_cast<unsigned>(hr));
    if (m_serviceStatusCallback) m_serviceStatusCallback(TRUE, away);
}

void CUIRPCClient::_OnNewMsg()
{
    for (;;) {
        CNetData packet;
        // Loops until GetMsg fails, so one posted message may consume packets from several
        // OnNewMsg calls; a later post then finds nothing and returns.
        if (FAILED(m_socket.GetMsg(&packet))) return;
        switch (packet.Mt) {
        case MT_UIRPC_SERVER_RESPONSE: _OnServerRequestComplete(&packet); break;
        case MT_UIRPC_EVENT: _OnEvent(&packet); break;
        case MT_UIRPC_SIGN_IN_STATUS_CHANGE: _OnSignInStatusChanged(&packet); break;
        default: _OnLocalRequestComplete(&packet); break;
        }
    }
}

void CUIRPCClient::_OnServerRequestComplete(CNetData* packet)
{
    CProxiedNetData answer;
    // An answer that cannot be unpacked is dropped without a callback, so its requester never sees
    // a completion for it.
    if (!packet->Unpack(&answer)) {
        g_TraceLog.TraceW(TRACE_CAT_ALL, "UI-RPC: unreadable answer dropped (%u bytes)", packet->Length);
        return;
    }
    if (m_requestCompletionCallback)
        m_requestCompletionCallback(static_cast<HRESULT>(static_cast<int32_t>(answer.Result)), &answer.NetData);
}

void CUIRPCClient::_OnEvent(CNetData* packet)
{
    CProxiedNetData event;
    if (!packet->Unpack(&event)) {
        g_TraceLog.TraceW(TRACE_CAT_ALL, "UI-RPC: unreadable event dropped (%u bytes)", packet->Length);
        return;
    }
    if (m_eventCallback) m_eventCallback(&event.NetData);
}

void CUIRPCClient::_OnSignInStatusChanged(CNetData* packet)
{
    CTraceScope scope("CUIRPCClient::_OnSignInStatusChanged");
    CUIRPCSignInStatusChange status;
    if (!packet->Unpack(&status)) {
        g_TraceLog.TraceW(TRACE_CAT_ALL, "UI-RPC: unreadable sign-in status dropped (%u bytes)", packet->Length);
        // Progress goes back to NONE with no callback, so a later sign-in post or connection can
        // send the credentials again.
        m_signInProgress = SIGNIN_NONE;
        return;
    }
    OMServerInfo info;
    info.ProtocolVersion = status.ServerProtocolVersion;
    info.SoftwareVersion = status.ServerSoftwareVersion;
    info.Value1 = status.ServerValue1;
    info.Value2 = status.ServerValue2;
    info.Feature = status.Feature;
    info.ClientMessageId = status.ClientMessageId;
    info.ClientMessageType = status.ClientMessageType;
    info.ClientMessage = status.ClientMessage;
    info.CustomTimestamp = status.CustomTimestamp;
    // Server info and the local computer id are stored whether or not SignedIn is set.
    ClientDB::SetServerInfo(info);
    ClientDB::SetLocalComputerId(status.LocalComputerId);
    // DONE blocks any further _SignIn on this connection. A refusal returns to NONE, and since
    // m_signInRequested stays set, the next sign-in post or connection sends the same credentials
    // again.
    m_signInProgress = status.SignedIn ? SIGNIN_DONE : SIGNIN_NONE;
    HRESULT hr = static_cast<HRESULT>(static_cast<int32_t>(status.Result));
    g_TraceLog.Trace("UI-RPC: sign-in status %d, 0x%x", status.SignedIn ? 1 : 0, static_cast<unsigned>(hr));
    if (m_signInStatusCallback) m_signInStatusCallback(status.SignedIn ? TRUE : FALSE, hr);
}

void CUIRPCClient::_OnLocalRequestComplete(CNetData* packet)
{
    // A local answer carries no wrapped result, so it is always reported as S_OK.
    if (m_requestCompletionCallback) m_requestCompletionCallback(S_OK, packet);
}

namespace UIRPCClientModule {

HRESULT Initialize(PFN_UIRPC_SIGN_IN_STATUS signInStatus, PFN_UIRPC_REQUEST_COMPLETION requestCompletion,
                   PFN_UIRPC_EVENT event, PFN_UIRPC_SERVICE_STATUS serviceStatus)
{
    return CUIRPCClient::GetInstance()->Initialize(signInStatus, requestCompletion, event, serviceStatus);
}

HRESULT SignIn(const std::string& user, const std::string& password, const std::string& domain)
{
    return CUIRPCClient::GetInstance()->SignIn(user, password, domain);
}

HRESULT SignOut() { return CUIRPCClient::GetInstance()->SignOut(); }

void ReplacePassword(const std::string& password) { CUIRPCClient::GetInstance()->ReplacePassword(password); }

HRESULT SendServerRequest(CNetData* request) { return CUIRPCClient::GetInstance()->SendServerRequest(request); }

void Uninitialize()
{
    CUIRPCClient::GetInstance()->Uninitialize();
    // The instance is released only after its socket thread has stopped, so no post can reach a
    // window that is going away.
    CUIRPCClient::ReleaseInstance();
}

} // namespace UIRPCClientModule
