// The server link's state machine: resolve -> connect -> up -> (lost) -> resolve
// again, driven by messages to the link's window on the main thread and by the
// socket's events on its receive thread.
#include "ClientProt.h"

#include <algorithm>

#include "DomainWSClientModule.h"
#include "GuidText.h"
#include "ProtModule.h"
#include "Result.h"
#include "StringFormat.h"
#include "TraceLog.h"

namespace {
constexpr DWORD kFlow = TRACE_DEBUG | TRACE_CAT_ALL;
constexpr DWORD kFlowVerbose = TRACE_VERBOSE | TRACE_CAT_ALL;
constexpr DWORD kInfo = TRACE_INFO | TRACE_CAT_ALL;

} // namespace

// ---- life --------------------------------------------------------------------------------

CClientProt::CClientProt()
    : m_lastResolvedTime(::time(nullptr)), m_resolve(&DomainWSClientModule::ResolveDomain), m_now(&::time)
{
    m_shortLinkDelayMs = m_timings.ReconnectFirstMs;
}

CClientProt::~CClientProt()
{
    g_TraceLog.TraceEnter(kFlow, "+[CClientProt::~CClientProt()]");
    CClientSocket* socket;
    IDomainResolver* resolver;
    CClientSocket* ending;
    {
        std::lock_guard<std::recursive_mutex> g(m_stateLock);
        socket = _Disconnect(FALSE);
        resolver = m_domainResolver;
        m_domainResolver = nullptr;
        ending = _TakeEndingSockets(true);
    }
    // Outside the state lock, which the events and the resolver's completion
    // take. The current socket stops calling back (waiting for an event under
    // way) and is closed; every socket's thread is waited for until it has
    // reported its end, so none of them runs on into this object, the
    // settings or the crypto library once the service has moved on.
    if (socket) {
        socket->ClearCallback();
        socket->Close();
        socket->WaitEnded();
        socket->Release();
    }
    for (CClientSocket* old = ending; old; old = old->NextEnding()) old->WaitEnded();
    ReleaseSockets(ending);
    if (resolver) resolver->Release(); // joins the worker; its answer finds state 0
    // No close report told the end of the link just closed.
    _EndComputerLink();
    // The link ends with this release, which no close report tells: a user
    // signed in, or one whose sign-in was not carried out yet, hears that the
    // session is over.
    BOOL signInWaiting;
    {
        std::lock_guard<std::recursive_mutex> g(m_stateLock);
        signInWaiting = m_signInPending;
        m_signInPending = FALSE;
    }
    {
        std::lock_guard<std::recursive_mutex> g(m_reportLock);
        if (m_lastSignedIn || signInWaiting) OnUserSignInStatusChanged(FALSE, E_SOCKET_NOTCONN);
    }
    CClientSocket::GlobalUninitialize();
    if (m_timerQueue) {
        DeleteTimerQueueEx(m_timerQueue, INVALID_HANDLE_VALUE); // no reconnect tick runs after this
        m_timerQueue = nullptr;
    }
    CClientSocket* current;
    {
        std::lock_guard<std::recursive_mutex> g(m_stateLock);
        WipeText(m_signInPassword);
        current = m_clientSocket;
        m_clientSocket = nullptr;
        // A close report that was under way when the current socket was cleared
        // above has returned by now, and left that socket here.
        ending = _TakeEndingSockets(true);
    }
    if (current) current->Release();
    ReleaseSockets(ending);
    DestroyMsgrWindow(); // messages still queued for it are dropped
    g_TraceLog.TraceLeave(kFlow, "-[CClientProt::~CClientProt()]");
}

HRESULT CClientProt::Initialize(const std::string& domain, IProtModuleConnectionStatusCallback* callback,
                                PFN_SIGNIN_STATUS signInStatus)
{
    g_TraceLog.TraceEnter(kFlow, "+[CClientProt::Initialize(%s)]", domain.c_str());
    HRESULT hr = CClientSocket::GlobalInitialize();
    if (SUCCEEDED(hr) && !GetHwnd()) hr = CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE);
    if (SUCCEEDED(hr) && !GetHwnd()) hr = E_FAIL;
    if (SUCCEEDED(hr) && !m_timerQueue) {
        errno = 0;
        HANDLE queue = CreateTimerQueue();
        if (!queue) hr = HRESULT_FROM_ERRNO(errno);
        std::lock_guard<std::recursive_mutex> g(m_stateLock);
        m_timerQueue = queue;
    }
    if (SUCCEEDED(hr)) {
        {
            std::lock_guard<std::recursive_mutex> g(m_stateLock);
            m_domain = domain;
        }
        {
            std::lock_guard<std::recursive_mutex> g(m_reportLock);
            m_connectionStatusCallback = callback;
            m_signInStatusCallback = signInStatus;
        }
        std::lock_guard<std::recursive_mutex> g(m_handlerLock);
        std::fill(std::begin(m_netDataHandlers), std::end(m_netDataHandlers), nullptr);
    }
    g_TraceLog.TraceLeave(kFlow, "-[CClientProt::Initialize()](hr=0x%x)", static_cast<unsigned>(hr));
    return hr;
}

// ---- requests from the users of the link ------------------------------------------------

HRESULT CClientProt::Connect()
{
    std::lock_guard<std::recursive_mutex> g(m_stateLock);
    if (m_state == 0) {
        m_state = 1;
        _Post(WM_CLIENTPROT_RESOLVE);
    }
    return S_OK;
}

void CClientProt::SignIn(const std::string& user, const std::string& password, const std::string& domain)
{
    g_TraceLog.TraceD(kFlow, "CClientProt::SignIn(%s, %s)", user.c_str(), domain.c_str());
    std::lock_guard<std::recursive_mutex> g(m_stateLock);
    WipeText(m_signInPassword);
    m_signInUser = user;
    m_signInPassword = password;
    m_signInDomain = domain;
    m_signInPending = TRUE;
    _Post(WM_CLIENTPROT_SIGNIN);
}

void CClientProt::SignOut()
{
    g_TraceLog.TraceD(kFlow, "CClientProt::SignOut()");
    if (CComputerCall call(this); CLocalComputer* computer = call.Get()) {
        computer->SignOut();
    }
}

HRESULT CClientProt::SendNetData(CNetData* packet) { return _ToSocket(packet, EQueue::Frames); }

HRESULT CClientProt::PostControlData(CNetData* packet) { return _ToSocket(packet, EQueue::Control); }

HRESULT CClientProt::PostNetData(CNetData* packet) { return _ToSocket(packet, EQueue::Requests); }

HRESULT CClientProt::PostSessionData(CNetData* packet) { return _ToSocket(packet, EQueue::Required); }

HRESULT CClientProt::_ToSocket(CNetData* packet, EQueue queue)
{
    CClientSocket* socket;
    {
        std::lock_guard<std::recursive_mutex> g(m_stateLock);
        socket = m_clientSocket;
        if (!socket) return E_SOCKET_NOSERVER;
        socket->AddRef();
    }
    // The socket queues it for its sender: nothing here waits for the server.
    HRESULT hr;
    switch (queue) {
    case EQueue::Frames:
        hr = socket->PostFrame(packet); // a full ring is traced there, rate-limited
        break;
    case EQueue::Control:
        hr = socket->PostControlMsg(packet); // a full queue is traced there, rate-limited
        break;
    case EQueue::Requests:
        hr = socket->PostMsg(packet);
        break;
    default:
        hr = socket->PostRequiredMsg(packet);
        break;
    }
    socket->Release();
    if (FAILED(hr) && hr != E_SOCKET_NOBUFS)
        g_TraceLog.TraceT(kFlowVerbose, "CClientProt::_ToSocket(%d): 0x%x", static_cast<int>(queue),
                          static_cast<unsigned>(hr));
    return hr;
}

HRESULT CClientProt::SetNetDataHandler(EProtocolType type, PFN_NETDATA_HANDLER handler)
{
    if (static_cast<unsigned>(type) >= 8) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> g(m_handlerLock);
    m_netDataHandlers[type] = handler;
    return S_OK;
}

void CClientProt::RemoveNetDataHandler(EProtocolType type, PFN_NETDATA_HANDLER handler)
{
    if (static_cast<unsigned>(type) >= 8) return;
    std::lock_guard<std::recursive_mutex> g(m_handlerLock);
    if (m_netDataHandlers[type] == handler) m_netDataHandlers[type] = nullptr;
}

void CClientProt::SetLinkClosedHandler(PFN_LINK_CLOSED handler)
{
    std::lock_guard<std::recursive_mutex> g(m_handlerLock);
    m_linkClosedHandler = handler;
}

void CClientProt::SetComputerLinkHandler(PFN_COMPUTER_LINK_HANDLER handler)
{
    std::lock_guard<std::recursive_mutex> g(m_handlerLock);
    m_computerLinkHandler = handler;
}

void CClientProt::_HandOverComputerLink(DWORD virtualIP, DWORD netmask)
{
    // The receive thread holds the handler lock already while the answer is
    // read: the answer goes over before the packets behind it are dispatched.
    std::lock_guard<std::recursive_mutex> g(m_handlerLock);
    if (m_computerLinkHandedOver || !m_computerLinkHandler) return; // a later sign-in answer's list is only kept
    CACLList list;
    if (CComputerCall call(this); CLocalComputer* computer = call.Get()) {
        computer->GetACL(&list);
    }
    m_computerLinkHandedOver = true;
    m_computerLinkHandler(virtualIP, netmask, &list);
}

void CClientProt::_EndComputerLink()
{
    std::lock_guard<std::recursive_mutex> g(m_handlerLock);
    if (!m_computerLinkHandedOver) return;
    m_computerLinkHandedOver = false;
    if (m_computerLinkHandler) m_computerLinkHandler(0xFFFFFFFFu, 0, nullptr);
}

HRESULT CClientProt::SetProxy(const PROXY_SETTING* proxy)
{
    std::lock_guard<std::recursive_mutex> g(m_stateLock);
    if (proxy)
        m_clientProxy = *proxy;
    else
        m_clientProxy.Protocol = PROXY_PROTOCOL_NONE;
    return S_OK;
}

// ---- window messages (main thread) ------------------------------------------------------

LRESULT CClientProt::OnMessage(UINT message, WPARAM, LPARAM)
{
    switch (message) {
    case WM_CLIENTPROT_RESOLVE:
        _ResolveDomain();
        break;
    case WM_CLIENTPROT_CONNECT:
        _Connect();
        break;
    case WM_CLIENTPROT_SIGNIN:
        _SignIn();
        break;
    default:
        break;
    }
    return 0;
}

void CClientProt::_ResolveDomain()
{
    g_TraceLog.TraceEnter(kFlow, "+[CClientProt::_ResolveDomain()]");
    std::unique_lock<std::recursive_mutex> g(m_stateLock);
    if (m_state != 1) {
        // A resolution or connection is under way, the link is up, or no link
        // is wanted (a reconnect tick or a stale message).
        g_TraceLog.TraceLeave(kFlow, "-[CClientProt::_ResolveDomain()] state %d", m_state);
        return;
    }
    m_state = 2;
    if (IDomainResolver* old = m_domainResolver) {
        m_domainResolver = nullptr;
        g.unlock();
        old->Release(); // waits for its worker, whose completion takes the state lock
        g.lock();
        if (m_state != 2) {
            g_TraceLog.TraceLeave(kFlow, "-[CClientProt::_ResolveDomain()] state %d", m_state);
            return;
        }
    }
    const std::string domain = m_domain;
    std::string ip;
    int port = 0;
    BOOL agentMode = FALSE;
    if (!_ResolveDomain_GetLastResult(domain, ip, port, agentMode)) {
        IDomainResolver* resolver = nullptr;
        HRESULT hr = m_resolve(domain, ip, port, agentMode, &CClientProt::DomainResolverCallback, nullptr, &resolver);
        if (hr == E_PENDING) {
            m_domainResolver = resolver;
            g_TraceLog.TraceLeave(kFlow, "-[CClientProt::_ResolveDomain()] pending");
            return; // the answer comes through _DomainResolverCallback
        }
        if (FAILED(hr)) {
            g.unlock();
            g_TraceLog.TraceI(kInfo, "resolution of %s failed:0x%x", domain.c_str(), static_cast<unsigned>(hr));
            OnClose(hr);
            g_TraceLog.TraceLeave(kFlow, "-[CClientProt::_ResolveDomain()](hr=0x%x)", static_cast<unsigned>(hr));
            return;
        }
        _ResolveDomain_SaveLastResult(domain, ip, port, agentMode);
    }
    g_TraceLog.TraceI(kInfo, "Domain:%s; IP:%s; Port:%d; AgentMode=%d", domain.c_str(), ip.c_str(), port, agentMode);
    m_serverIP = ip;
    m_serverPort = port;
    m_agentMode = agentMode;
    _Post(WM_CLIENTPROT_CONNECT);
    g_TraceLog.TraceLeave(kFlow, "-[CClientProt::_ResolveDomain()]");
}

bool CClientProt::_ResolveDomain_GetLastResult(const std::string& domain, std::string& ip, int& port,
                                                BOOL& agentMode)
{
    if (domain.empty() || m_lastResolvedPort == 0 || m_lastResolvedDomain != domain || m_lastResolvedIP.empty())
        return false;
    double age = difftime(m_now(nullptr), m_lastResolvedTime);
    if (age > static_cast<double>(m_timings.ResolveReuseSeconds)) return false;
    ip = m_lastResolvedIP;
    port = m_lastResolvedPort;
    agentMode = m_lastResolvedAgentMode;
    return true;
}

void CClientProt::_ResolveDomain_SaveLastResult(const std::string& domain, const std::string& ip, int port,
                                                BOOL agentMode)
{
    m_lastResolvedDomain = domain;
    m_lastResolvedIP = ip;
    m_lastResolvedPort = port;
    m_lastResolvedAgentMode = agentMode;
    m_lastResolvedTime = m_now(nullptr);
}

void CClientProt::DomainResolverCallback(void*, const std::string& domain, const std::string& ip, int port,
                                         BOOL agentMode)
{
    // A released link is never re-created for a late answer.
    if (CClientProt* self = PeekInstance()) self->_DomainResolverCallback(domain, ip, port, agentMode);
}

void CClientProt::_DomainResolverCallback(const std::string& domain, const std::string& ip, int port,
                                          BOOL agentMode)
{
    std::lock_guard<std::recursive_mutex> g(m_stateLock);
    if (m_state != 2 || domain != m_domain) {
        g_TraceLog.TraceI(kInfo, "stale resolution of %s dropped", domain.c_str());
        return;
    }
    _ResolveDomain_SaveLastResult(domain, ip, port, agentMode);
    g_TraceLog.TraceI(kInfo, "CClientProt::_DomainResolverCallback Domain:%s; IP:%s; Port:%d; AgentMode=%d",
                      domain.c_str(), ip.c_str(), port, agentMode);
    m_serverIP = ip;
    m_serverPort = port;
    m_agentMode = agentMode;
    _Post(WM_CLIENTPROT_CONNECT);
}

void CClientProt::_Connect()
{
    g_TraceLog.TraceEnter(kFlow, "+[CClientProt::_Connect()]");
    std::unique_lock<std::recursive_mutex> g(m_stateLock);
    if (m_state != 2 || m_clientSocket) {
        // Stale, or the previous socket has not reported its close yet (that
        // close brings the link back through the reconnect timer).
        g_TraceLog.TraceLeave(kFlow, "-[CClientProt::_Connect()] state %d, socket %d", m_state, m_clientSocket != nullptr);
        return;
    }
    CClientSocket* socket = nullptr;
    HRESULT hr = CClientSocket::Create(m_agentMode, m_domain, this, &socket);
    if (SUCCEEDED(hr)) {
        m_clientSocket = socket;
        PROXY_SETTING proxy;
        if (SUCCEEDED(ProxyModule::GetClientProxy(&proxy, nullptr))) {
            m_clientProxy = proxy;
            if (proxy.Protocol != PROXY_PROTOCOL_NONE) {
                g_TraceLog.TraceI(kInfo, "connecting through proxy %s:%d (protocol %d)", proxy.ServerName.c_str(),
                                  proxy.ServerPort, proxy.Protocol);
                hr = socket->SetProxy(proxy.Protocol, proxy.ServerName.c_str(), proxy.ServerPort, proxy.Authentication,
                                      proxy.UserName.c_str(), proxy.Password.c_str());
            }
        }
        // The name, if it is one, is looked up by the socket's own worker.
        if (SUCCEEDED(hr)) hr = socket->Connect(nullptr, m_serverIP.c_str(), static_cast<UINT>(m_serverPort));
    }
    const std::string ip = m_serverIP;
    const int port = m_serverPort;
    g.unlock();
    if (FAILED(hr)) {
        g_TraceLog.TraceI(kInfo, "connect to %s:%d failed:0x%x", ip.c_str(), port, static_cast<unsigned>(hr));
        OnClose(hr);
    }
    g_TraceLog.TraceLeave(kFlow, "-[CClientProt::_Connect()](hr=0x%x)", static_cast<unsigned>(hr));
}

void CClientProt::_SignIn()
{
    g_TraceLog.TraceEnter(kFlow, "+[CClientProt::_SignIn()]");
    std::string user, password, domain;
    CClientSocket* toClose = nullptr;
    BOOL sameLink;
    bool up;
    {
        std::lock_guard<std::recursive_mutex> g(m_stateLock);
        if (!m_signInPending) {
            // A later request replaced the one this message was posted for,
            // and an earlier message has carried it out already.
            g_TraceLog.TraceLeave(kFlow, "-[CClientProt::_SignIn()] no request waiting");
            return;
        }
        m_signInPending = FALSE;
        user = std::move(m_signInUser);
        password = m_signInPassword;
        domain = std::move(m_signInDomain);
        m_signInUser.clear();
        m_signInDomain.clear();
        WipeText(m_signInPassword); // the request is taken: nothing needs it here any more
        sameLink = !(m_state != 0 && domain != m_domain);
        if (!sameLink) toClose = _Disconnect(TRUE);
        m_domain = domain;
        up = m_state == 3;
    }
    if (toClose) {
        toClose->Close();
        toClose->Release();
    }
    BOOL alreadySignedIn = FALSE;
    if (CComputerCall call(this); CLocalComputer* computer = call.Get()) {
        alreadySignedIn = computer->PrepareSignIn(user, password, sameLink);
    }
    {
        std::lock_guard<std::recursive_mutex> g(m_reportLock);
        m_lastSignedIn = FALSE;
        m_lastSignInError = S_OK;
    }
    if (alreadySignedIn)
        OnUserSignInStatusChanged(TRUE, S_OK); // the user hears where things stand
    else if (up) {
        if (CComputerCall call(this); CLocalComputer* computer = call.Get()) {
            computer->Authenticate();
        }
    } else
        Connect();
    WipeText(password);
    g_TraceLog.TraceLeave(kFlow, "-[CClientProt::_SignIn()]");
}

CClientSocket* CClientProt::_TakeEndingSockets(bool all)
{
    CClientSocket* taken = nullptr;
    CClientSocket* kept = nullptr;
    for (CClientSocket* socket = m_endingSockets; socket;) {
        CClientSocket* next = socket->NextEnding();
        CClientSocket*& list = all || socket->HasEnded() ? taken : kept;
        socket->SetNextEnding(list);
        list = socket;
        socket = next;
    }
    m_endingSockets = kept;
    return taken;
}

void CClientProt::ReleaseSockets(CClientSocket* list)
{
    while (list) {
        CClientSocket* next = list->NextEnding();
        list->SetNextEnding(nullptr);
        list->Release();
        list = next;
    }
}

CClientSocket* CClientProt::_Disconnect(BOOL fRequested)
{
    _DeleteReconnectTimer();
    m_state = 0;
    if (!m_clientSocket) return nullptr;
    m_closeRequested = fRequested;
    // The reference in m_clientSocket stays until the socket's close report.
    m_clientSocket->AddRef();
    return m_clientSocket;
}

// ---- socket events -------------------------------------------------------------------------

void CClientProt::OnNewMsg(CNetData* packet)
{
    const BYTE pt = packet->Pt;
    if (pt == 0 || pt >= 8) {
        g_TraceLog.TraceD(kFlow, "server packet with protocol type %d dropped", pt);
        return;
    }
    std::lock_guard<std::recursive_mutex> g(m_handlerLock);
    if (PFN_NETDATA_HANDLER handler = m_netDataHandlers[pt])
        handler(packet);
    else
        g_TraceLog.TraceD(kFlow, "no handler for server packet %d/%d", pt, packet->Mt);
}

void CClientProt::OnConnect()
{
    {
        std::lock_guard<std::recursive_mutex> g(m_stateLock);
        if (m_state != 2) {
            g_TraceLog.TraceI(kInfo, "CClientProt::OnConnect ignored in state %d", m_state);
            return;
        }
        g_TraceLog.TraceI(kInfo, "connected to %s:%d", m_serverIP.c_str(), m_serverPort);
        m_state = 3;
        _DeleteReconnectTimer();
        m_connectedAtMs = _NowMs();
    }
    if (CComputerCall call(this); CLocalComputer* computer = call.Get()) {
        computer->Authenticate();
    }
}

void CClientProt::OnClose(HRESULT hr)
{
    g_TraceLog.TraceEnter(kFlow, "+[CClientProt::OnClose(0x%x)]", static_cast<unsigned>(hr));
    // The computer learns of the end first: its old link's requests complete
    // now, before the state below lets the next link come up. Told later, it
    // could still count itself connected when that link's OnConnect asks it
    // to authenticate, send nothing, and leave the new link unauthenticated.
    // (Outside the state lock, which comes after the computer's lock.)
    if (CComputerCall call(this); CLocalComputer* computer = call.Get()) {
        computer->OnSocketClose();
    }
    // So do the other requests that went out on it (the console's, forwarded
    // by the UI-RPC server): their owner completes them now with the link's
    // error instead of at their time-out, long after the next link is up.
    {
        std::lock_guard<std::recursive_mutex> g(m_handlerLock);
        if (m_linkClosedHandler) m_linkClosedHandler(E_SOCKET_NOTCONN);
    }
    // The computer's link is over, told here in order with what it read and
    // before the next link's answer.
    _EndComputerLink();
    CClientSocket* ended;
    BOOL requested;
    {
        std::lock_guard<std::recursive_mutex> g(m_stateLock);
        ended = _TakeEndingSockets(false);
        // The socket stays referenced until this report has returned: the
        // destructor waits for it through that reference.
        if (m_clientSocket) {
            m_clientSocket->SetNextEnding(m_endingSockets);
            m_endingSockets = m_clientSocket;
        }
        m_clientSocket = nullptr;
        switch (m_state) {
        case 3: {
            m_state = 1;
            int64_t lived = _NowMs() - m_connectedAtMs;
            if (lived >= static_cast<int64_t>(m_timings.ShortLinkMs)) {
                m_shortLinkDelayMs = m_timings.ReconnectFirstMs;
                _Post(WM_CLIENTPROT_RESOLVE);
            } else {
                // A server that drops every link at once is not hammered: the
                // first retry waits, longer each time, up to the period.
                g_TraceLog.TraceI(kInfo, "link ended after %lld ms; retry in %u ms", static_cast<long long>(lived),
                                  m_shortLinkDelayMs);
                _DeleteReconnectTimer();
                _ArmReconnectTimer(m_shortLinkDelayMs);
                m_shortLinkDelayMs = std::min(m_timings.ReconnectPeriodMs, m_shortLinkDelayMs * 2);
            }
            break;
        }
        case 2:
            m_state = 1;
            _ArmReconnectTimer(m_timings.ReconnectFirstMs);
            break;
        default:
            break;
        }
        requested = m_closeRequested;
        m_closeRequested = FALSE;
    }
    ReleaseSockets(ended);
    {
        std::lock_guard<std::recursive_mutex> g(m_reportLock);
        if (m_connectedReported) {
            m_connectedReported = FALSE;
            if (m_connectionStatusCallback) m_connectionStatusCallback->OnDisconnected();
        }
        if (!requested) OnUserSignInStatusChanged(FALSE, E_SOCKET_NOTCONN);
    }
    g_TraceLog.TraceLeave(kFlow, "-[CClientProt::OnClose()]");
}

// ---- reports ---------------------------------------------------------------------------------

void CClientProt::OnComputerConnectComplete(HRESULT hr, DWORD virtualIP, DWORD netmask)
{
    g_TraceLog.TraceI(kInfo, "CClientProt::OnComputerConnectComplete - hr=0x%X", static_cast<unsigned>(hr));
    if (SUCCEEDED(hr)) _HandOverComputerLink(virtualIP, netmask); // outside the report lock, under which no other lock is taken
    std::lock_guard<std::recursive_mutex> g(m_reportLock);
    if (FAILED(hr)) {
        if (m_connectionStatusCallback) m_connectionStatusCallback->OnError(hr);
    } else if (!m_connectedReported) {
        m_connectedReported = TRUE;
        if (m_connectionStatusCallback) m_connectionStatusCallback->OnConnected(virtualIP, netmask);
    }
}

void CClientProt::OnUserSignInStatusChanged(BOOL fSignedIn, HRESULT hrError)
{
    g_TraceLog.TraceI(kInfo, "CClientProt::OnUserSignInStatusChanged - fSignedIn=%d hrError=0x%X", fSignedIn,
                      static_cast<unsigned>(hrError));
    std::lock_guard<std::recursive_mutex> g(m_reportLock);
    if (fSignedIn == m_lastSignedIn && hrError == m_lastSignInError) {
        g_TraceLog.TraceI(kInfo, "CClientProt::OnUserSignInStatusChanged - No callback because status unchanged");
        return;
    }
    if (m_signInStatusCallback) {
        m_signInStatusCallback(fSignedIn, hrError);
        m_lastSignedIn = fSignedIn;
        m_lastSignInError = hrError;
    }
}

// ---- timers ----------------------------------------------------------------------------------

void CClientProt::_ArmReconnectTimer(DWORD firstMs)
{
    if (m_reconnectTimer || !m_timerQueue) return;
    HANDLE timer = nullptr;
    PVOID window = reinterpret_cast<PVOID>(static_cast<uintptr_t>(GetHwnd()));
    if (CreateTimerQueueTimer(&timer, m_timerQueue, &CClientProt::ReconnectTimerCallback, window, firstMs,
                              m_timings.ReconnectPeriodMs, 0))
        m_reconnectTimer = timer;
    else
        g_TraceLog.TraceE(TRACE_ERROR | TRACE_CAT_ALL, "reconnect timer not created; the link stays down");
}

void CClientProt::_DeleteReconnectTimer()
{
    // Not waiting: a tick that runs only posts a message, which state decides on.
    if (m_reconnectTimer) DeleteTimerQueueTimer(m_timerQueue, m_reconnectTimer, nullptr);
    m_reconnectTimer = nullptr;
}

void CClientProt::ReconnectTimerCallback(PVOID parameter, BOOLEAN)
{
    g_TraceLog.TraceI(kInfo, "CClientProt::ReconnectTimerCallback");
    PostMessage(static_cast<HWND>(reinterpret_cast<uintptr_t>(parameter)), WM_CLIENTPROT_RESOLVE, 0, 0);
}

void CClientProt::_Post(UINT message)
{
    if (!PostMessage(GetHwnd(), message, 0, 0)) g_TraceLog.TraceE(TRACE_ERROR | TRACE_CAT_ALL, "message %u not posted", message);
}

int64_t CClientProt::_NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- getters ---------------------------------------------------------------------------------

std::string CClientProt::GetDomain()
{
    std::lock_guard<std::recursive_mutex> g(m_stateLock);
    return m_domain;
}

std::string CClientProt::GetServerIP()
{
    std::lock_guard<std::recursive_mutex> g(m_stateLock);
    return m_serverIP;
}

int CClientProt::GetServerPort()
{
    std::lock_guard<std::recursive_mutex> g(m_stateLock);
    return m_serverPort;
}

int CClientProt::GetState()
{
    std::lock_guard<std::recursive_mutex> g(m_stateLock);
    return m_state;
}

// CLocalComputer's values under its own lock: taking it under the state lock
// would invert the lock order.
#define CV_COMPUTER_GET(type, name, empty)                                                                            \
    type CClientProt::name()                                                                                          \
    {                                                                                                                 \
        CComputerCall call(this);                                                                                     \
        CLocalComputer* computer = call.Get();                                                                        \
        if (!computer) return empty;                                                                                  \
        return computer->name();                                                                                      \
    }

CV_COMPUTER_GET(GUID, GetUserId, GUID_NULL)
CV_COMPUTER_GET(GUID, GetLocalComputerId, GUID_NULL)
CV_COMPUTER_GET(BYTE, GetServerProtocolVersion, 0)
CV_COMPUTER_GET(std::string, GetServerSoftwareVersion, std::string())
CV_COMPUTER_GET(std::string, GetFeature, std::string())
CV_COMPUTER_GET(std::string, GetClientMessageId, std::string())
CV_COMPUTER_GET(std::string, GetClientMessageType, std::string())
CV_COMPUTER_GET(std::string, GetClientMessage, std::string())
CV_COMPUTER_GET(std::string, GetCustomTimestamp, std::string())
CV_COMPUTER_GET(DWORD, GetServerValue1, 0)
CV_COMPUTER_GET(DWORD, GetServerValue2, 0)

#undef CV_COMPUTER_GET

// ---- the computer's calls ------------------------------------------------------------------

CClientProt::CComputerCall::CComputerCall(CClientProt* prot) : m_prot(prot), m_computer(nullptr)
{
    std::lock_guard<std::mutex> g(prot->m_computerLock);
    if (prot->m_computerDetached) return;
    m_computer = CLocalComputer::PeekInstance(); // never re-created here
    if (m_computer) prot->m_computerCalls++;
}

CClientProt::CComputerCall::~CComputerCall()
{
    if (!m_computer) return;
    std::lock_guard<std::mutex> g(m_prot->m_computerLock);
    if (--m_prot->m_computerCalls == 0) m_prot->m_computerIdle.notify_all();
}

void CClientProt::DetachComputer()
{
    std::unique_lock<std::mutex> g(m_computerLock);
    m_computerDetached = true;
    m_computerIdle.wait(g, [this] { return m_computerCalls == 0; });
}

void CClientProt::AttachComputer()
{
    std::lock_guard<std::mutex> g(m_computerLock);
    m_computerDetached = false;
}

// ---- test hooks ------------------------------------------------------------------------------

void CClientProt::SetTimings(const CLIENTPROT_TIMINGS& timings)
{
    std::lock_guard<std::recursive_mutex> g(m_stateLock);
    m_timings = timings;
    m_shortLinkDelayMs = timings.ReconnectFirstMs;
}

void CClientProt::SetResolver(PFN_RESOLVE_DOMAIN resolve)
{
    std::lock_guard<std::recursive_mutex> g(m_stateLock);
    m_resolve = resolve ? resolve : &DomainWSClientModule::ResolveDomain;
}

void CClientProt::SetClock(time_t (*now)(time_t*))
{
    std::lock_guard<std::recursive_mutex> g(m_stateLock);
    m_now = now ? now : &::time;
    m_lastResolvedTime = m_now(nullptr);
}
