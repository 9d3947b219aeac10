// CUIRPCClient: the console client's end of the local UI-RPC channel to
// cvservice (127.0.0.1:32975, packets of Pt 7). It keeps the connection up
// (the embedded CUIRPCSocket reconnects every second, and only to a listener
// owned by root, so a local user who took the port while the service was down
// never receives the password), signs the user in through the service, wraps
// each request for the network's server in a CProxiedNetData (Mt 3, HRESULT 0,
// Cookie 0) and turns what the service sends back into four callbacks.
//
// Threads: the socket's thread only posts to the client's own message-only
// window; everything else, the four callbacks included, runs on the main
// thread from the message loop. No lock of its own: SendMsg serialises sends.
//
// One instance per process (StaticSingleton), reached through UIRPCClientModule
// by the synchronisation manager. A packet handed to a callback belongs to the
// client and is valid only during the call.
#pragma once

#include <string>

#include "MsgrWndBase.h"
#include "NetData.h"
#include "StaticSingleton.h"
#include "UIRPCSocket.h"

typedef void (*PFN_UIRPC_SIGN_IN_STATUS)(BOOL signedIn, HRESULT hr);
typedef void (*PFN_UIRPC_REQUEST_COMPLETION)(HRESULT hr, CNetData* answer);
typedef void (*PFN_UIRPC_EVENT)(CNetData* event);
typedef void (*PFN_UIRPC_SERVICE_STATUS)(BOOL disconnected, HRESULT hr);

// An HRESULT travels in a 64-bit WPARAM or LPARAM as its 32 bits; reading it
// back goes through int32_t so a failure stays negative.
inline WPARAM HResultToWParam(HRESULT hr) { return static_cast<WPARAM>(static_cast<uint32_t>(hr)); }
inline LPARAM HResultToLParam(HRESULT hr) { return static_cast<LPARAM>(static_cast<uint32_t>(hr)); }
inline HRESULT HResultFromParam(uintptr_t value) { return static_cast<HRESULT>(static_cast<int32_t>(value)); }

// Window messages of the client's window (wParam and lParam 0 unless said).
constexpr UINT WM_UIRPCCLIENT_SIGN_IN = WM_USER + 1;      // 1025
constexpr UINT WM_UIRPCCLIENT_CONNECTED = WM_USER + 2;    // 1026
constexpr UINT WM_UIRPCCLIENT_DISCONNECTED = WM_USER + 3; // 1027
constexpr UINT WM_UIRPCCLIENT_NEW_MSG = WM_USER + 4;      // 1028
constexpr UINT WM_UIRPCCLIENT_CONNECT_FAILED = WM_USER + 5; // 1029; wParam: the attempt's HRESULT

// Failed attempts, one a second, after which a service that never answered
// since the start is said to be away (service status TRUE with
// E_SOCKET_NOSERVER when nothing of ours listens, or with the last attempt's
// own failure, such as no descriptor left, when the console could not even
// try; a lost connection is TRUE with S_OK): a service started with the
// console listens well within them.
constexpr int UIRPC_ATTEMPTS_BEFORE_AWAY = 10;

class CUIRPCClient : public StaticSingleton<CUIRPCClient>, public IUIRPCSocketCallback, public CMsgrWndBase {
public:
    enum ConnectionState : DWORD { CONN_NOT_STARTED = 0, CONN_CONNECTING = 1, CONN_CONNECTED = 2 };
    enum SignInProgress : DWORD { SIGNIN_NONE = 0, SIGNIN_SENT = 1, SIGNIN_DONE = 2 };

    CUIRPCClient() = default;
    ~CUIRPCClient() override;

    // Another port than the service's (tests). Before Initialize.
    void SetPort(WORD port) { m_socket.SetPort(port); }

    // E_INVALIDARG for any null callback (nothing changes); the window's or the
    // socket thread's failure otherwise.
    HRESULT Initialize(PFN_UIRPC_SIGN_IN_STATUS signInStatus, PFN_UIRPC_REQUEST_COMPLETION requestCompletion,
                       PFN_UIRPC_EVENT event, PFN_UIRPC_SERVICE_STATUS serviceStatus);
    // Stops and joins the socket's thread. Callbacks, credentials and the
    // request flag stay.
    void Uninitialize();

    // Stores the credentials and asks for the sign-in, which goes out as soon as
    // the channel allows and again on every new connection until SignOut.
    // S_OK when connected on entry, else E_PENDING.
    HRESULT SignIn(const std::string& user, const std::string& password, const std::string& domain);
    // Sends (7, 1) and forgets the credentials. S_OK whatever the send gave.
    HRESULT SignOut();
    // The user's password was changed at the server: the kept sign-in takes
    // the new one (the old one wiped) for every later connection. Nothing is
    // sent; nothing happens while no sign-in is kept.
    void ReplacePassword(const std::string& password);
    // Wraps a copy of the request in a (7, 3) CProxiedNetData and sends it.
    // E_SOCKET_BADF when the channel is down (nothing is queued).
    HRESULT SendServerRequest(CNetData* request);
    // Sends the caller's packet unchanged.
    HRESULT SendLocalRequest(CNetData* packet);

    // IUIRPCSocketCallback, on the socket's thread: each only posts.
    void OnNewMsg() override;
    void OnConnect() override;
    void OnClose() override;
    void OnConnectFailed(HRESULT hr) override;

    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

    DWORD GetConnectionState() const { return m_connectionState; }
    DWORD GetSignInProgress() const { return m_signInProgress; }

private:
    void _SignIn();
    void _OnConnected();
    void _OnDisconnected();
    void _OnConnectFailed(HRESULT hr);
    void _OnNewMsg();
    void _OnServerRequestComplete(CNetData* packet);
    void _OnEvent(CNetData* packet);
    void _OnSignInStatusChanged(CNetData* packet);
    void _OnLocalRequestComplete(CNetData* packet);
    void _Post(UINT message, WPARAM wParam = 0);

    PFN_UIRPC_SIGN_IN_STATUS m_signInStatusCallback = nullptr;
    PFN_UIRPC_REQUEST_COMPLETION m_requestCompletionCallback = nullptr;
    PFN_UIRPC_EVENT m_eventCallback = nullptr;
    PFN_UIRPC_SERVICE_STATUS m_serviceStatusCallback = nullptr;
    CUIRPCSocket m_socket;
    DWORD m_connectionState = CONN_NOT_STARTED; // main thread only
    DWORD m_signInProgress = SIGNIN_NONE;       // main thread only
    std::string m_userName;
    std::string m_password; // never traced
    std::string m_domain;
    BOOL m_signInRequested = FALSE;
    // The service is known to be away (a connection lost, or the attempts
    // since the start found none for UIRPC_ATTEMPTS_BEFORE_AWAY seconds):
    // said once, until the next connection.
    bool m_awayReported = false; // main thread only
    int m_failedAttempts = 0;    // main thread only; since the start
};

namespace UIRPCClientModule {

HRESULT Initialize(PFN_UIRPC_SIGN_IN_STATUS signInStatus, PFN_UIRPC_REQUEST_COMPLETION requestCompletion,
                   PFN_UIRPC_EVENT event, PFN_UIRPC_SERVICE_STATUS serviceStatus);
HRESULT SignIn(const std::string& user, const std::string& password, const std::string& domain);
HRESULT SignOut();
void ReplacePassword(const std::string& password);
HRESULT SendServerRequest(CNetData* request);
// CUIRPCClient::Uninitialize, then the singleton is released (its window goes with it).
void Uninitialize();

} // namespace UIRPCClientModule
