#include "UIRPCServer.h"

#include <memory>
#include <new>

#include "EmptyRequest.h"
#include "FeatureSettings.h"
#include "ProtModule.h"
#include "ProtTypes.h"
#include "Result.h"
#include "SimpleStatusResponse.h"
#include "StringFormat.h"
#include "TraceScope.h"
#include "UIRPCMessages.h"
#include "UserProt_ChangePassword.h"

namespace {

// What a forwarded request keeps until it completes: the client's connection
// (generation) and cookie, and for a password change the user it was made for
// and the new password, which that user's kept sign-in takes once the server
// accepts the change.
struct CForwardedRequest {
    DWORD generation = 0;
    WORD cookie = 0;
    bool passwordChange = false;
    std::string user;
    std::string newPassword; // never traced

    ~CForwardedRequest()
    {
        WipeText(newPassword);
    }
};

// True when the answer is the server's acceptance of a password change.
bool AcceptsPasswordChange(CNetData* answer)
{
    CSimpleStatusResponse status;
    return CRequestQueue::IsAnswerTo(MT_USER_CHANGE_PASSWORD, answer) && answer->Unpack(&status) &&
           status.Status == 0;
}

const UIRPC_SERVER_LINK kProtModuleLink = {ProtModule::SignIn,         ProtModule::SignOut,
                                           ProtModule::GetServerInfo,  ProtModule::GetLocalComputerId,
                                           ProtModule::GetUserName,    ProtModule::ReplaceUserPassword};

} // namespace

// ---- facade -------------------------------------------------------------------------

namespace UIRPCServerModule {

HRESULT Initialize(HRESULT (*send)(CNetData*)) { return CUIRPCServer::GetInstance()->Initialize(send); }

void Uninitialize()
{
    if (CUIRPCServer* server = CUIRPCServer::PeekInstance()) server->Uninitialize();
}

void HandleProtNetData(CNetData* packet)
{
    if (CUIRPCServer* server = CUIRPCServer::PeekInstance()) server->HandleProtNetData(packet);
}

void OnSignInStatusChanged(BOOL signedIn, HRESULT hr)
{
    if (CUIRPCServer* server = CUIRPCServer::PeekInstance()) server->OnSignInStatusChanged(signedIn, hr);
}

void OnServerLinkClosed(HRESULT hr)
{
    if (CUIRPCServer* server = CUIRPCServer::PeekInstance()) server->OnServerLinkClosed(hr);
}

} // namespace UIRPCServerModule

// ---- start and stop -------------------------------------------------------------------

CUIRPCServer::CUIRPCServer() : m_link(kProtModuleLink) {}

// Uninitialize has run: the socket's thread is gone and no request waits.
CUIRPCServer::~CUIRPCServer() = default;

HRESULT CUIRPCServer::Initialize(HRESULT (*send)(CNetData*))
{
    CTraceScope scope("HRESULT CUIRPCServer::Initialize(HRESULT (*)(CNetData*))");
    g_TraceLog.Trace("CUIRPCServer::Initialize");
    m_send = send;
    m_stopping = false;
    HRESULT hr = RQInitialize();
    if (FAILED(hr)) return scope.Result(hr);
    // Only root (the console client run with sudo) and members of the group
    // that Feature.ini names may act through the channel.
    m_socket.SetClientGroup(GetFeatureUIRPCGroup());
    return scope.Result(m_socket.Initialize(TRUE, this, CUIRPCSocket::LISTEN_REQUIRE_TRUSTED_CLIENT));
}

void CUIRPCServer::Uninitialize()
{
    CTraceScope scope("void CUIRPCServer::Uninitialize()");
    // The server link is already down at the service's stop: the close of a
    // client still connected must not call into it (and so re-create it).
    m_stopping = true;
    m_socket.Uninitialize();
    // Each reset request's reply finds the socket closed and goes nowhere.
    RQUninitialize();
}

// ---- the client's packets (socket's thread) ----------------------------------------------

void CUIRPCServer::OnNewMsg()
{
    CTraceScope scope("virtual void CUIRPCServer::OnNewMsg()");
    for (;;) {
        CNetData packet;
        if (FAILED(m_socket.GetMsg(&packet))) break;
        if (packet.Pt != PT_UIRPC) {
            TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "UI-RPC: packet of Pt %u Mt %u ignored", packet.Pt, packet.Mt);
            continue;
        }
        switch (packet.Mt) {
        case MT_UIRPC_SIGN_IN:
            SignIn(&packet);
            break;
        case MT_UIRPC_SIGN_OUT:
            SignOut(&packet);
            break;
        case MT_UIRPC_SERVER_REQUEST:
            ForwardServerRequest(&packet);
            break;
        default:
            TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "UI-RPC: message type %u ignored", packet.Mt);
            break;
        }
    }
}

void CUIRPCServer::OnConnect()
{
    std::lock_guard<std::mutex> g(m_clientLock);
    m_generation++;
    m_clientConnected = true;
}

void CUIRPCServer::OnClose()
{
    {
        std::lock_guard<std::mutex> g(m_clientLock);
        m_generation++;
        m_clientConnected = false;
    }
    // The client's outstanding requests end here; their late answers are
    // dropped by the request queue, and the replies of these resets find no
    // client of their generation.
    RQReset();
    // The console client is gone: so is its user.
    if (!m_stopping) m_link.SignOut();
}

void CUIRPCServer::SignIn(CNetData* packet)
{
    CTraceScope scope("void CUIRPCServer::SignIn(CNetData*)");
    CUIRPCSignIn message;
    if (!packet->Unpack(&message)) {
        TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "UI-RPC: unreadable sign-in ignored");
        return;
    }
    // The outcome reaches the client as a sign-in status change.
    m_link.SignIn(message.UserName, message.Password, message.Domain);
}

void CUIRPCServer::SignOut(CNetData*)
{
    CTraceScope scope("void CUIRPCServer::SignOut(CNetData*)");
    m_link.SignOut();
}

void CUIRPCServer::ForwardServerRequest(CNetData* packet)
{
    CTraceScope scope("void CUIRPCServer::ForwardServerRequest(CNetData*)");
    WORD cookie = packet->Cookie;
    CProxiedNetData wrapped;
    HRESULT hr = S_OK;
    if (!packet->Unpack(&wrapped)) {
        TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "UI-RPC: unreadable request (cookie %u) refused", cookie);
        hr = E_INVALIDARG;
    } else if (!wrapped.IsInnerSound() || wrapped.NetData.Pt != PT_USER) {
        // The server is sent only what the console client may ask of it.
        TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "UI-RPC: request (cookie %u) with an unusable inner packet (Pt %u) refused",
                      cookie, wrapped.NetData.GetBuffer() ? wrapped.NetData.Pt : 0);
        hr = E_INVALIDARG;
    } else {
        std::unique_ptr<CForwardedRequest> request(new (std::nothrow) CForwardedRequest);
        if (!request) {
            hr = E_OUTOFMEMORY;
        } else {
            {
                std::lock_guard<std::mutex> g(m_clientLock);
                request->generation = m_generation;
            }
            request->cookie = cookie;
            // A change without a new password (the reading is lenient at the
            // payload's end) never empties the kept one.
            CUserProt_ChangePassword change;
            if (wrapped.NetData.Mt == MT_USER_CHANGE_PASSWORD && wrapped.NetData.Unpack(&change) &&
                !change.NewPassword.empty()) {
                request->passwordChange = true;
                request->newPassword = change.NewPassword;
                // The server applies it to the user signed in on the link now;
                // whoever signs in before its answer must not take it.
                if (m_link.GetUserName) request->user = m_link.GetUserName();
            }
            hr = RQSendRequest(m_send, &wrapped.NetData, request.get());
            if (SUCCEEDED(hr)) request.release(); // RQOnComplete frees it
        }
    }
    // A request that is not waiting for the server is answered now.
    if (FAILED(hr)) _Reply(cookie, hr, nullptr);
    scope.Result(hr);
}

// ---- towards the client ---------------------------------------------------------------

void CUIRPCServer::RQOnComplete(void* context, HRESULT hr, CNetData* answer)
{
    CTraceScope scope("virtual void CUIRPCServer::RQOnComplete(void*, HRESULT, CNetData*)");
    std::unique_ptr<CForwardedRequest> request(static_cast<CForwardedRequest*>(context));
    // The server changed the password whether or not the client that asked is
    // still there; a refused change replaces nothing, and the link keeps it
    // only while the user it was made for is signed in.
    if (request->passwordChange && SUCCEEDED(hr) && AcceptsPasswordChange(answer) && m_link.ReplaceUserPassword)
        m_link.ReplaceUserPassword(request->user, request->newPassword);
    // Held over the reply so the client cannot change between the test and the
    // queuing; the socket drops what is queued when its client goes.
    std::lock_guard<std::mutex> g(m_clientLock);
    if (request->generation != m_generation) {
        g_TraceLog.TraceI(TRACE_CAT_ALL, "UI-RPC: answer for cookie %u of an earlier client dropped", request->cookie);
        return;
    }
    _Reply(request->cookie, hr, answer);
}

void CUIRPCServer::OnServerLinkClosed(HRESULT hr)
{
    CTraceScope scope("void CUIRPCServer::OnServerLinkClosed(HRESULT)");
    RQCompleteAll(hr);
}

void CUIRPCServer::_Reply(WORD cookie, HRESULT hr, CNetData* answer)
{
    CProxiedNetData wrapped;
    wrapped.Result = static_cast<DWORD>(hr);
    if (answer) {
        wrapped.NetData = *answer; // as it arrived, header and payload
    } else {
        CEmptyRequest empty;
        wrapped.NetData.Pack(PT_UIRPC, 0, &empty);
    }
    CNetData reply;
    if (FAILED(reply.Pack(PT_UIRPC, MT_UIRPC_SERVER_RESPONSE, &wrapped))) return;
    reply.Cookie = cookie; // the send stamps Seq and Ack, which seals the header again
    // Queued for the socket's own thread: this may run on the server link's
    // receive thread, which a client that does not read must never hold up.
    m_socket.PostMsg(std::move(reply));
}

void CUIRPCServer::HandleProtNetData(CNetData* packet)
{
    CTraceScope scope("void CUIRPCServer::HandleProtNetData(CNetData*)");
    if (!packet) return;
    // A non-zero cookie is an answer (or a late or stray one, dropped there).
    if (!RQHandleResponse(packet)) _OnEvent(packet);
}

void CUIRPCServer::_OnEvent(CNetData* packet)
{
    CTraceScope scope("void CUIRPCServer::_OnEvent(CNetData*)");
    if (!m_clientConnected) return;
    CProxiedNetData wrapped;
    wrapped.Result = 0;
    wrapped.NetData = *packet;
    CNetData event;
    if (FAILED(event.Pack(PT_UIRPC, MT_UIRPC_EVENT, &wrapped))) return;
    m_socket.PostMsg(std::move(event)); // never sent on the server link's thread
}

void CUIRPCServer::OnSignInStatusChanged(BOOL signedIn, HRESULT hr)
{
    CTraceScope scope("void CUIRPCServer::OnSignInStatusChanged(BOOL, HRESULT)");
    SERVER_INFO info;
    m_link.GetServerInfo(&info);
    CUIRPCSignInStatusChange status;
    status.SignedIn = signedIn ? TRUE : FALSE;
    status.Result = static_cast<DWORD>(hr);
    status.ServerProtocolVersion = info.ProtocolVersion;
    status.ServerSoftwareVersion = info.SoftwareVersion;
    status.ServerValue1 = info.ServerValue1;
    status.ServerValue2 = info.ServerValue2;
    status.Feature = info.Feature;
    status.ClientMessageId = info.ClientMessageId;
    status.ClientMessageType = info.ClientMessageType;
    status.ClientMessage = info.ClientMessage;
    status.LocalComputerId = m_link.GetLocalComputerId();
    status.CustomTimestamp = info.CustomTimestamp;
    CNetData packet;
    if (FAILED(packet.Pack(PT_UIRPC, MT_UIRPC_SIGN_IN_STATUS_CHANGE, &status))) return;
    // Sent whether or not a client is connected; without one it goes nowhere.
    m_socket.PostMsg(std::move(packet));
}
