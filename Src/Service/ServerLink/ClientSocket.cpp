// The server link's TCP connection: start on a worker thread, then the framed
// link's receive thread raises the three events, forwarded to the link state
// machine through a guarded callback.
#include "ClientSocket.h"

#include <system_error>
#include <thread>

#include "CryptoModule.h"
#include "FeatureSettings.h"
#include "Result.h"
#include "TraceLog.h"

namespace {

std::mutex g_contextLock;         // guards g_context
SSL_CTX* g_context = nullptr;     // the process-wide client TLS context

// The socket whose event this thread is delivering, so that ClearCallback
// called from inside that event does not wait for itself.
thread_local const CClientSocket* t_inEvent = nullptr;

} // namespace

HRESULT CClientSocket::GlobalInitialize()
{
    if (!GetFeatureSSL()) return S_OK;
    std::lock_guard<std::mutex> g(g_contextLock);
    if (g_context) return S_OK;
    HRESULT hr = CryptoModule::CreateClientSSLContext(&g_context);
    if (FAILED(hr))
        g_TraceLog.TraceE(TRACE_ERROR | TRACE_CAT_SSL, "client TLS context not created:0x%x", static_cast<unsigned>(hr));
    return hr;
}

void CClientSocket::GlobalUninitialize()
{
    std::lock_guard<std::mutex> g(g_contextLock);
    if (g_context) CryptoModule::FreeSSLContext(&g_context);
}

SSL_CTX* CClientSocket::GetSSLContext()
{
    std::lock_guard<std::mutex> g(g_contextLock);
    return g_context;
}

HRESULT CClientSocket::Create(BOOL agentMode, const std::string& domain, IClientSocketCallback* callback,
                              CClientSocket** out)
{
    if (!out) return E_INVALIDARG;
    auto* socket = new (std::nothrow) CClientSocket();
    if (!socket) return E_OUTOFMEMORY;
    socket->AddRef();
    HRESULT hr = socket->_Init(agentMode, domain, callback);
    if (FAILED(hr)) {
        socket->Release();
        return hr;
    }
    *out = socket;
    return S_OK;
}

HRESULT CClientSocket::_Init(BOOL agentMode, const std::string& domain, IClientSocketCallback* callback)
{
    const bool ssl = GetFeatureSSL();
    SSL_CTX* context = ssl ? GetSSLContext() : nullptr;
    if (ssl && !context) return E_UNEXPECTED; // never fall back to a link in clear
    HRESULT hr = SocketBase_Initialize(ssl ? TCPBASE_SSL_CLIENT : TCPBASE_SSL_NONE, context, TRUE);
    if (FAILED(hr)) return hr;
    // The block carries the domain so that an agent in front of the server can
    // route the link; it goes out before TLS. A domain over 256 bytes closes
    // the link when it connects.
    if (agentMode) SocketBase_SetConnectInfo(domain);
    // A server that takes the connection and never answers is given up after
    // the set-up limit, with or without TLS, instead of holding the link.
    SocketBase_KeepSetupLimitUntilFirstPacket();
    std::lock_guard<std::mutex> g(m_eventLock);
    m_callback = callback;
    return S_OK;
}

HRESULT CClientSocket::SetProxy(int protocol, const char* server, int port, BOOL authenticate, const char* user,
                                const char* password)
{
    return SocketBase_SetProxy(protocol, server, port, authenticate, user, password);
}

HRESULT CClientSocket::Connect(CIOCP*, const char* host, UINT port)
{
    if (!host || !*host || port == 0 || port > 65535) return E_INVALIDARG;
    {
        std::lock_guard<std::mutex> g(m_eventLock);
        if (m_connectStarted) return E_UNEXPECTED;
        m_connectStarted = true;
    }
    AddRef(); // the worker's
    try {
        std::thread([this, h = std::string(host), port] { _ConnectThread(h, port); }).detach();
    } catch (const std::system_error& e) {
        {
            std::lock_guard<std::mutex> g(m_eventLock);
            m_ended = true; // nothing will run, so nothing will report
        }
        Release();
        return HRESULT_FROM_PTHREAD(e.code().value());
    }
    return S_OK;
}

void CClientSocket::_ConnectThread(std::string host, UINT port)
{
    // Looks the name up (here, off every other thread), connects and starts the
    // receive thread, which reports from then on.
    HRESULT hr = SocketBase_Connect(nullptr, host.c_str(), port);
    if (FAILED(hr)) {
        // No receive thread exists, so this is the one report of the end.
        g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_SOCKET, "connect to %s:%u failed:0x%x", host.c_str(), port,
                          static_cast<unsigned>(hr));
        SocketBase_OnClose(hr);
    } else {
        bool closeNow;
        {
            std::lock_guard<std::mutex> g(m_eventLock);
            closeNow = m_closeRequested;
        }
        // A Close that came while the socket did not exist yet found nothing
        // to shut down: it is applied now.
        if (closeNow) SocketDevice_Close(S_OK);
    }
    Release();
}

void CClientSocket::Close()
{
    {
        std::lock_guard<std::mutex> g(m_eventLock);
        m_closeRequested = true;
    }
    SocketDevice_Close(S_OK);
}

void CClientSocket::ClearCallback()
{
    std::unique_lock<std::mutex> g(m_eventLock);
    m_callback = nullptr;
    if (t_inEvent == this) return; // from inside an event: it completes after us
    m_eventDone.wait(g, [this] { return m_eventsRunning == 0; });
}

void CClientSocket::WaitEnded()
{
    std::unique_lock<std::mutex> g(m_eventLock);
    if (t_inEvent == this) return; // the end cannot come while we are in an event
    m_eventDone.wait(g, [this] { return m_ended || !m_connectStarted; });
}

bool CClientSocket::HasEnded()
{
    std::lock_guard<std::mutex> g(m_eventLock);
    return m_ended || !m_connectStarted;
}

IClientSocketCallback* CClientSocket::_BeginEvent()
{
    std::lock_guard<std::mutex> g(m_eventLock);
    if (!m_callback) return nullptr;
    m_eventsRunning++;
    t_inEvent = this;
    return m_callback;
}

void CClientSocket::_EndEvent()
{
    std::lock_guard<std::mutex> g(m_eventLock);
    t_inEvent = nullptr;
    if (--m_eventsRunning == 0) m_eventDone.notify_all();
}

void CClientSocket::SocketBase_OnNewMsg(CNetData* packet)
{
    SocketDevice_EndSetup(); // the server speaks: the link's set-up is over
    if (IClientSocketCallback* cb = _BeginEvent()) {
        cb->OnNewMsg(packet);
        _EndEvent();
    }
}

void CClientSocket::SocketBase_OnConnect()
{
    if (IClientSocketCallback* cb = _BeginEvent()) {
        cb->OnConnect();
        _EndEvent();
    }
}

void CClientSocket::SocketBase_OnClose(HRESULT hr)
{
    if (IClientSocketCallback* cb = _BeginEvent()) {
        cb->OnClose(hr);
        _EndEvent();
    }
    // The last thing this socket's threads do outside the socket: whoever
    // waits in WaitEnded may now tear down what the events used.
    std::lock_guard<std::mutex> g(m_eventLock);
    m_ended = true;
    m_eventDone.notify_all();
}
