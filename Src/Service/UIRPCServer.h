// CUIRPCServer: the service's end of the UI-RPC channel. It listens on
// 127.0.0.1:32975 (CUIRPCSocket) for one console client at a time and turns
// the client's packets into calls on the server link:
//
//   7/0 sign-in       -> ProtModule::SignIn     (the outcome comes back as 7/2)
//   7/1 sign-out      -> ProtModule::SignOut
//   7/3 request       -> forwarded to the server with a cookie of our own; the
//                        answer goes back as 7/4 under the client's cookie
//   server Pt 2, cookie 0          -> 7/5 event, while a client is connected
//   sign-in status of the link     -> 7/2, connected client or not
//
// Forwarding rules kept: only an inner packet of Pt 2 whose size, header sum
// and body sum hold is sent to the server. A request that is not, whose body
// cannot be read, or that cannot be sent is answered at once with 7/4, the
// failure and the empty inner packet (a packed empty Pt 7 Mt 0), so the client
// never waits for an answer that cannot come. Requests are handed to the
// server link's queue (ProtModule::PostNetData), never sent here: a server
// that reads nothing never holds up this thread, and a request the full queue
// refuses is answered at once with the link's error. When the client leaves, its
// outstanding requests are reset and the user is signed out; a late answer of
// one of them never reaches the next client. When the server link ends, every
// request forwarded on it is answered at once with the link's error.
//
// The one request read on its way is the password change (Mt 85): it keeps
// the user the link signs in when it is forwarded, and when the server accepts
// it (Mt 86, status 0) the link's kept sign-in takes the new password if that
// user is still the one signed in, so the service signs the user in with it
// after a lost link.
//
// Threads: the socket's thread runs OnNewMsg, OnConnect, OnClose and the three
// client handlers; the server link's receive thread runs HandleProtNetData and
// the completions of answered requests; the timer thread completes timed-out
// ones; the main thread runs Initialize and Uninitialize. What goes to the
// client is queued (CUIRPCSocket::PostMsg) and sent by the socket's own
// thread, so a client that does not read never holds up the server link.
// m_clientLock orders a completion's reply against a change of client. Only
// root and members of the Feature.ini group UIRPCGroup are served.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "NetData.h"
#include "RequestQueue.h"
#include "ServerLinkTypes.h"
#include "StaticSingleton.h"
#include "UIRPCSocket.h"

// What the UI-RPC server asks of the server link: ProtModule's functions, or a
// test's stand-ins.
struct UIRPC_SERVER_LINK {
    HRESULT (*SignIn)(const std::string& user, const std::string& password, const std::string& domain);
    void (*SignOut)();
    HRESULT (*GetServerInfo)(SERVER_INFO* info);
    GUID (*GetLocalComputerId)();
    std::string (*GetUserName)();
    void (*ReplaceUserPassword)(const std::string& user, const std::string& newPassword);
};

class CUIRPCServer : public StaticSingleton<CUIRPCServer>, public CRequestQueue, public IUIRPCSocketCallback {
public:
    // Stores the send-to-server function (one that queues and never waits for
    // the server: ProtModule::PostNetData), sets up the request queue and
    // starts listening. The first failure is returned.
    HRESULT Initialize(HRESULT (*send)(CNetData*));
    // Closes the socket (its thread ended), then completes every forwarded
    // request still waiting with E_REQUEST_RESET and deletes the request timers.
    void Uninitialize();

    // IUIRPCSocketCallback (socket's thread).
    void OnNewMsg() override;
    void OnConnect() override;
    void OnClose() override;

    void SignIn(CNetData* packet);
    void SignOut(CNetData* packet);
    void ForwardServerRequest(CNetData* packet);

    // Every server packet of Pt 2 (server link's receive thread).
    void HandleProtNetData(CNetData* packet);
    // The link's sign-in status function.
    void OnSignInStatusChanged(BOOL signedIn, HRESULT hr);
    // The link ended: every forwarded request still waiting is answered now
    // with hr, the link's error.
    void OnServerLinkClosed(HRESULT hr);
    // CRequestQueue: one forwarded request ended (answer, time-out or reset).
    void RQOnComplete(void* context, HRESULT hr, CNetData* answer) override;

    // ---- test hooks (before Initialize) ---------------------------------------
    void SetLink(const UIRPC_SERVER_LINK& link) { m_link = link; }
    void SetPort(WORD port) { m_socket.SetPort(port); }
    WORD GetListenPort() const { return m_socket.GetListenPort(); }
    void SetRequestTimeout(DWORD ms) { RQSetTimeout(ms); }
    void SetSendWait(DWORD ms) { m_socket.SetSendWait(ms); }
    void SetIncompletePacketLimit(DWORD ms) { m_socket.SetIncompletePacketLimit(ms); }
    bool IsClientConnected() const { return m_clientConnected.load(); }

private:
    friend class StaticSingleton<CUIRPCServer>;
    CUIRPCServer();
    ~CUIRPCServer() override;

    void _OnEvent(CNetData* packet);
    // Sends 7/4 with the result and a copy of the answer (or the empty inner
    // packet) under the client's cookie.
    void _Reply(WORD cookie, HRESULT hr, CNetData* answer);

    HRESULT (*m_send)(CNetData*) = nullptr;
    UIRPC_SERVER_LINK m_link;
    CUIRPCSocket m_socket;
    std::atomic<bool> m_clientConnected{false};
    std::atomic<bool> m_stopping{false}; // set by Uninitialize

    std::mutex m_clientLock;  // guards m_generation; held over a completion's reply
    DWORD m_generation = 0;   // changes with every connect and close of a client
};

// The facade through which the service instance and the server link reach the
// UI-RPC server. Initialize creates it; the others never re-create it once it
// is gone, so a late report from the server link during shut-down is dropped.
namespace UIRPCServerModule {

HRESULT Initialize(HRESULT (*send)(CNetData*));
void Uninitialize();
void HandleProtNetData(CNetData* packet);
void OnSignInStatusChanged(BOOL signedIn, HRESULT hr);
// The link-closed handler the service hands to the server link.
void OnServerLinkClosed(HRESULT hr);

} // namespace UIRPCServerModule
