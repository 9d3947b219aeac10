// CClientProt: the service's link to the network's server. It turns the domain
// into the server's address (DomainWSClientModule::ResolveDomain, the last
// answer reused for 300 s), opens the TCP link (CClientSocket), reconnects after
// a loss, lets CLocalComputer authenticate once the link is up, routes every
// server packet to the handler of its protocol type, and reports upward: to the
// service (IProtModuleConnectionStatusCallback) and to the UI-RPC server (the
// sign-in status function). Reached only through ProtModule.
//
// Link states: 0 idle (no link wanted), 1 connect wanted (a resolve is posted
// or the reconnect timer will post one), 2 resolving or connecting, 3 connected.
// Steps run on the main thread as messages to the link's own window:
//   WM_CLIENTPROT_RESOLVE -> _ResolveDomain -> (resolver) -> WM_CLIENTPROT_CONNECT
//   -> _Connect -> socket OnConnect (state 3) -> CLocalComputer::Authenticate.
// A lost link resolves again at once; a failed attempt, or a link that ended
// within ShortLinkMs of coming up, retries from the reconnect timer (1000 ms,
// then every 10000 ms; a short link's first delay grows from 1000 ms to the
// period on each repetition).
//
// Threads: main thread (window messages, Initialize, Connect, SetNetDataHandler,
// SetProxy, destruction); the socket's receive thread (OnNewMsg with the packet
// handlers, OnConnect, OnClose); the resolver's worker (_DomainResolverCallback);
// timer threads (ReconnectTimerCallback; request time-outs through
// CLocalComputer); UI-RPC and TAP threads (SignIn, SignOut, SendNetData,
// PostNetData, PostSessionData, getters); the socket's sender thread (queued
// packets).
//
// Release (ProtModule::Uninitialize, main thread): the current socket stops
// calling back and is closed, and the release waits until every socket it
// made has reported its end (a close report under way included), so that no
// socket thread runs on into the link, the settings or the crypto library.
// A user signed in then hears (FALSE, E_SOCKET_NOTCONN).
//
// Locks, outermost first: m_handlerLock (held while a handler runs) ->
// CLocalComputer's lock -> request table lock -> m_stateLock -> the socket's
// locks. Decisions are taken under m_stateLock; CLocalComputer is called after
// it is released. m_reportLock serialises the reports, so OnConnected and
// OnDisconnected always alternate and each sign-in pair is compared with the
// one reported before; it is held while the report is made and no other lock
// of the link is taken under it.
#pragma once

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ClientSocket.h"
#include "DomainResolver.h"
#include "LocalComputer.h"
#include "MsgrWndBase.h"
#include "ProtTypes.h"
#include "ProxySettings.h"
#include "ServerLinkTypes.h"
#include "StaticSingleton.h"
#include "TimerQueue.h"

constexpr UINT WM_CLIENTPROT_RESOLVE = 1044;
constexpr UINT WM_CLIENTPROT_CONNECT = 1045;
constexpr UINT WM_CLIENTPROT_SIGNIN = 1046;

// Timings of the link; the defaults are the product's, tests shorten them.
struct CLIENTPROT_TIMINGS {
    DWORD ReconnectFirstMs = 1000;   // first retry after a failed attempt
    DWORD ReconnectPeriodMs = 10000; // then every so often
    DWORD ShortLinkMs = 5000;        // a link that ends sooner is not retried at once
    DWORD ResolveReuseSeconds = 300; // the last resolution is reused this long
};

// The resolver the link calls: DomainWSClientModule::ResolveDomain unless a
// test replaced it.
typedef HRESULT (*PFN_RESOLVE_DOMAIN)(const std::string& domain, std::string& host, int& port, BOOL& agentMode,
                                      PFN_DOMAIN_RESOLVED callback, void* context, IDomainResolver** resolver);

typedef void (*PFN_NETDATA_HANDLER)(CNetData* packet);
// Told when a link ends, with the link's error, so that the owner of requests
// sent on it completes them at once: none of them can be answered any more.
typedef void (*PFN_LINK_CLOSED)(HRESULT hr);
// Told that the computer is up on a link, with its virtual address and mask
// (network byte order) and the ACL list of the answer that brought it up (the
// caller keeps it); or, with a NULL list, that such a link has ended.
typedef void (*PFN_COMPUTER_LINK_HANDLER)(DWORD virtualIP, DWORD netmask, CMiniVector<COMPUTERPROT_ACLENTRY>* list);

class CClientProt : public IClientSocketCallback,
                    public ILocalComputerCallback,
                    public StaticSingleton<CClientProt>,
                    public CMsgrWndBase {
public:
    ~CClientProt() override;

    // Main thread: TLS context (SSL on), the message window, the timer queue;
    // keeps the domain, the callback and the function. The first failure is
    // returned; nothing is undone (the destructor cleans up).
    HRESULT Initialize(const std::string& domain, IProtModuleConnectionStatusCallback* callback,
                       PFN_SIGNIN_STATUS signInStatus);
    // State 0: wants a link (state 1) and posts WM_CLIENTPROT_RESOLVE. 0.
    HRESULT Connect();
    // Stores the request and posts WM_CLIENTPROT_SIGNIN; a later call before
    // it is handled replaces it, and the request is carried out once.
    void SignIn(const std::string& user, const std::string& password, const std::string& domain);
    void SignOut();
    // Each hands the packet to the current socket's sender and never waits
    // for the server to read: E_SOCKET_NOSERVER without a socket, else the
    // socket's result. SendNetData: a relayed packet, into the transmit ring
    // (CClientSocket::PostFrame, dropped when full); PostControlData: the
    // peer side's control message (PostControlMsg, ahead of the ring, refused
    // when its queue is full); PostNetData: a forwarded request (PostMsg,
    // refused when full); PostSessionData: the computer's own session request
    // (PostRequiredMsg, queued or the link ends).
    HRESULT SendNetData(CNetData* packet);
    HRESULT PostControlData(CNetData* packet);
    HRESULT PostNetData(CNetData* packet);
    HRESULT PostSessionData(CNetData* packet);
    // E_INVALIDARG for a type of 8 or more; waits while a handler runs.
    HRESULT SetNetDataHandler(EProtocolType type, PFN_NETDATA_HANDLER handler);
    // Removes the handler of a type only when it is still `handler`.
    void RemoveNetDataHandler(EProtocolType type, PFN_NETDATA_HANDLER handler);
    // The one function told of every link's end (NULL: none); waits while it
    // runs. It runs on the thread that reports the end, like the packet
    // handlers under m_handlerLock, before the next link can come up.
    void SetLinkClosedHandler(PFN_LINK_CLOSED handler);
    // The function told of the computer's connects (NULL: none); waits while
    // it runs. It runs under m_handlerLock on the thread that reads the answer
    // which brings the computer up, with that answer's address, mask and list,
    // so that whatever the server sends behind the answer is handed over after
    // it, in the order the server sent it; and with a NULL list once at the
    // end of such a link (its close report, or the release), before the next
    // link comes up.
    void SetComputerLinkHandler(PFN_COMPUTER_LINK_HANDLER handler);
    HRESULT SetProxy(const PROXY_SETTING* proxy);

    // Copies made under the state lock.
    std::string GetDomain();
    std::string GetServerIP();
    int GetServerPort();
    int GetState();

    // The server's information and identifiers, as CLocalComputer holds them.
    GUID GetUserId();
    GUID GetLocalComputerId();
    BYTE GetServerProtocolVersion();
    std::string GetServerSoftwareVersion();
    std::string GetFeature();
    std::string GetClientMessageId();
    std::string GetClientMessageType();
    std::string GetClientMessage();
    std::string GetCustomTimestamp();
    DWORD GetServerValue1();
    DWORD GetServerValue2();

    // IClientSocketCallback (socket's receive thread; OnClose also from the
    // main thread's failure paths and the connect worker).
    void OnNewMsg(CNetData* packet) override;
    void OnConnect() override;
    void OnClose(HRESULT hr) override;

    // ILocalComputerCallback.
    void OnComputerConnectComplete(HRESULT hr, DWORD virtualIP, DWORD netmask) override;
    void OnUserSignInStatusChanged(BOOL fSignedIn, HRESULT hrError) override;

    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

    // The reconnect timer's callback; its parameter is the window handle.
    static void ReconnectTimerCallback(PVOID parameter, BOOLEAN fired);
    // The resolver's completion (worker thread), handed over with a NULL context.
    static void DomainResolverCallback(void* context, const std::string& domain, const std::string& ip, int port,
                                       BOOL agentMode);

    // CLocalComputer's release: from DetachComputer on, the link makes no new
    // call into it, and DetachComputer waits for calls under way (the socket
    // thread's OnConnect and OnClose call it). AttachComputer undoes it.
    void DetachComputer();
    void AttachComputer();

    // ---- test hooks --------------------------------------------------------------
    void SetTimings(const CLIENTPROT_TIMINGS& timings);
    void SetResolver(PFN_RESOLVE_DOMAIN resolve);
    // The wall clock of the 300-second reuse (time() by default).
    void SetClock(time_t (*now)(time_t*));

private:
    friend class StaticSingleton<CClientProt>;
    CClientProt();

    void _ResolveDomain();
    bool _ResolveDomain_GetLastResult(const std::string& domain, std::string& ip, int& port, BOOL& agentMode);
    void _ResolveDomain_SaveLastResult(const std::string& domain, const std::string& ip, int port, BOOL agentMode);
    void _DomainResolverCallback(const std::string& domain, const std::string& ip, int port, BOOL agentMode);
    void _Connect();
    void _SignIn();
    // Hands the packet to the current socket's queue of that kind.
    enum class EQueue { Frames, Control, Requests, Required };
    HRESULT _ToSocket(CNetData* packet, EQueue queue);
    // Under m_stateLock: no link wanted any more. Returns the socket (with a
    // reference for the caller) when it must still be closed; the caller
    // closes it after releasing the lock.
    CClientSocket* _Disconnect(BOOL fRequested);
    // Under m_stateLock: takes the ending sockets whose report has returned
    // (all of them with all true), as a list for ReleaseSockets outside the
    // lock.
    CClientSocket* _TakeEndingSockets(bool all);
    // Releases each socket of such a list.
    static void ReleaseSockets(CClientSocket* list);
    // Under m_stateLock: arms the reconnect timer unless it runs.
    void _ArmReconnectTimer(DWORD firstMs);
    void _DeleteReconnectTimer();
    void _Post(UINT message);
    // The answer that brought the computer up, to the computer link handler
    // (once a link); at the link's end, a NULL list after such an answer.
    void _HandOverComputerLink(DWORD virtualIP, DWORD netmask);
    void _EndComputerLink();
    // One call into the computer, from its start to its end however the call
    // ends (a computer that runs out of memory included): DetachComputer
    // waits for it. Get() is NULL once the computer is detached.
    class CComputerCall {
    public:
        explicit CComputerCall(CClientProt* prot);
        ~CComputerCall();
        CComputerCall(const CComputerCall&) = delete;
        CComputerCall& operator=(const CComputerCall&) = delete;
        CLocalComputer* Get() const { return m_computer; }

    private:
        CClientProt* m_prot;
        CLocalComputer* m_computer;
    };
    static int64_t _NowMs();

    // ---- guarded by m_stateLock ----------------------------------------------------
    std::recursive_mutex m_stateLock;
    std::string m_domain;
    std::string m_serverIP;
    int m_serverPort = 0;
    BOOL m_agentMode = FALSE;
    BOOL m_closeRequested = FALSE; // the next OnClose was asked for: no sign-in status then
    std::string m_lastResolvedDomain;
    std::string m_lastResolvedIP;
    int m_lastResolvedPort = 0; // 0: no usable result
    time_t m_lastResolvedTime;
    BOOL m_lastResolvedAgentMode = FALSE;
    IDomainResolver* m_domainResolver = nullptr; // owned; released outside the lock
    CClientSocket* m_clientSocket = nullptr;     // one reference owned
    // Sockets whose close report has begun: each reference is kept until that
    // report has returned, so that the destructor can wait for it. Linked
    // through the sockets (CClientSocket::NextEnding), so that a link's end
    // needs no memory to be noted.
    CClientSocket* m_endingSockets = nullptr;
    int m_state = 0;
    HANDLE m_timerQueue = nullptr;
    HANDLE m_reconnectTimer = nullptr; // none while null
    // The last sign-in request, until a WM_CLIENTPROT_SIGNIN takes it; every
    // message posted for an earlier request finds the latest (or nothing).
    std::string m_signInUser, m_signInPassword, m_signInDomain;
    BOOL m_signInPending = FALSE;
    PROXY_SETTING m_clientProxy;
    CLIENTPROT_TIMINGS m_timings;
    PFN_RESOLVE_DOMAIN m_resolve;
    time_t (*m_now)(time_t*);
    int64_t m_connectedAtMs = 0;  // when the current link reached state 3
    DWORD m_shortLinkDelayMs = 0; // next delay after a short link

    // ---- guarded by m_reportLock ---------------------------------------------------
    std::recursive_mutex m_reportLock;
    IProtModuleConnectionStatusCallback* m_connectionStatusCallback = nullptr; // not owned
    PFN_SIGNIN_STATUS m_signInStatusCallback = nullptr;
    BOOL m_connectedReported = FALSE;
    BOOL m_lastSignedIn = FALSE;
    HRESULT m_lastSignInError = S_OK;

    // ---- guarded by m_computerLock (taken alone) ----------------------------------
    std::mutex m_computerLock;
    std::condition_variable m_computerIdle;
    int m_computerCalls = 0;
    bool m_computerDetached = false;

    // ---- guarded by m_handlerLock --------------------------------------------------
    std::recursive_mutex m_handlerLock;
    PFN_NETDATA_HANDLER m_netDataHandlers[8] = {};
    PFN_LINK_CLOSED m_linkClosedHandler = nullptr;
    PFN_COMPUTER_LINK_HANDLER m_computerLinkHandler = nullptr;
    bool m_computerLinkHandedOver = false; // this link's answer was handed over
};
