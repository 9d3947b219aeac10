// The server link's TCP connection: start on a worker thread, then the framed
// link's receive thread raises the three events, forwarded to the link state
// machine through a guarded callback.
#include "ClientSocket.h"

#include <new>
#include <system_error>
#include <thread>

#include "CryptoModule.h"
#include "FeatureSettings.h"
#include "MemoryStop.h"
#include "Result.h"
#include "ThreadStart.h"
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
    // The sender picks what goes next (a control message before the relayed
    // frames): the kernel keeps little of what it took unsent, so that the
    // pick is not queued behind megabytes of frames taken earlier.
    SocketDevice_SetUnsentLimit(CLIENTSOCKET_UNSENT_BYTES);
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
    std::string name;
    try {
        name = host;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    {
        std::lock_guard<std::mutex> g(m_eventLock);
        if (m_connectStarted) return E_UNEXPECTED;
        m_connectStarted = true;
    }
    AddRef(); // the worker's
    HRESULT hr = StartDetachedThread([this, name = std::move(name), port] {
        RunOrStopForMemory("server link's connect thread", [&] { _ConnectThread(name, port); });
        Release();
    });
    if (FAILED(hr)) {
        {
            std::lock_guard<std::mutex> g(m_eventLock);
            m_ended = true; // nothing will run, so nothing will report
            m_eventDone.notify_all();
        }
        Release();
    }
    return hr;
}

void CClientSocket::_ConnectThread(const std::string& host, UINT port)
{
    // Looks the name up (here, off every other thread), connects and starts the
    // receive thread, which reports from then on. The receive thread is the
    // last thing a connect starts: a connect that runs out of memory has
    // started none, and is a failed connect like any other.
    HRESULT hr;
    try {
        hr = SocketBase_Connect(nullptr, host.c_str(), port);
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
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
}

CClientSocket::~CClientSocket()
{
    // The link's end stopped the sender already; a socket whose end was never
    // reported (its start failed) may still own a finished thread object.
    _StopSender();
}

HRESULT CClientSocket::PostMsg(CNetData* packet) { return _PostRequest(packet, EPosted::Request); }

HRESULT CClientSocket::PostControlMsg(CNetData* packet) { return _PostRequest(packet, EPosted::Control); }

HRESULT CClientSocket::PostRequiredMsg(CNetData* packet)
{
    HRESULT hr = _PostRequest(packet, EPosted::Required);
    if (FAILED(hr) && hr != E_INVALIDARG && hr != E_SOCKET_NOTCONN) {
        // The server must see it or lose the link: a sign-out it never reads
        // would leave the user signed in there while this side has let go,
        // and a sign-in never sent would be answered by nobody. The link's
        // end completes what waited, and the next link authenticates afresh.
        g_TraceLog.TraceW(TRACE_WARNING | TRACE_CAT_SOCKET, "server link: packet %u/%u not queued:0x%x; closing the link",
                          packet->Pt, packet->Mt, static_cast<unsigned>(hr));
        SocketDevice_Close(hr);
    }
    return hr;
}

HRESULT CClientSocket::_PostRequest(CNetData* packet, EPosted kind)
{
    if (!packet || !packet->GetBuffer()) return E_INVALIDARG;
    const size_t bytes = packet->Length + NETDATA_HEADER_SIZE;
    // Copied before the lock, which the relayed road takes: a request may be
    // 16 MiB.
    CNetData copy(*packet);
    std::lock_guard<std::mutex> g(m_postLock);
    if (m_postStopped || !SocketBase_IsConnected()) return E_SOCKET_NOTCONN;
    const bool control = kind == EPosted::Control;
    std::deque<CNetData>& queue = control ? m_control : m_posted;
    size_t& queuedBytes = control ? m_controlBytes : m_postedBytes;
    const size_t count = queue.size() + ((control ? m_controlSending : m_postSending) ? 1 : 0);
    size_t maxPackets = CLIENTSOCKET_POST_MAX_PACKETS, maxBytes = CLIENTSOCKET_POST_MAX_BYTES;
    if (kind == EPosted::Required) {
        maxPackets = CLIENTSOCKET_REQUIRED_MAX_PACKETS;
        maxBytes = CLIENTSOCKET_REQUIRED_MAX_BYTES;
    } else if (control) {
        maxPackets = CLIENTSOCKET_CONTROL_MAX_PACKETS;
        maxBytes = CLIENTSOCKET_CONTROL_MAX_BYTES;
    }
    if (count >= maxPackets || queuedBytes + bytes > maxBytes) {
        // The server takes nothing in: the caller hears it at once instead of
        // waiting behind what the link cannot send.
        TRACE_LIMITED(TraceW, TRACE_CAT_SOCKET,
                      "server link: %zu %s (%zu bytes) wait to be sent; packet %u/%u refused", count,
                      control ? "control messages" : "requests", queuedBytes, packet->Pt, packet->Mt);
        return E_SOCKET_NOBUFS;
    }
    if (!copy.GetBuffer()) return E_OUTOFMEMORY;
    HRESULT hr = _StartSenderLocked();
    if (FAILED(hr)) return hr;
    try {
        queue.push_back(std::move(copy));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    queuedBytes += bytes;
    if (m_senderIdle) m_postWake.notify_one();
    return S_OK;
}

HRESULT CClientSocket::PostFrame(CNetData* packet)
{
    BYTE* wire = packet ? packet->GetBuffer() : nullptr;
    if (!wire) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(m_postLock);
    if (m_postStopped || !SocketBase_IsConnected()) return E_SOCKET_NOTCONN;
    HRESULT hr = _StartSenderLocked();
    if (FAILED(hr)) return hr;
    if (!m_frames.Put(wire, packet->Length + NETDATA_HEADER_SIZE)) {
        // The server takes in less than the network sends it: the packet is
        // lost here, as on a congested network card, and the caller (the TAP
        // reader) goes on with the next frame, which may be for a direct peer.
        m_framesDropped++;
        TRACE_LIMITED(TraceW, TRACE_CAT_SOCKET,
                      "server link: transmit ring full (%zu of %zu bytes); relayed packet %u/%u dropped, %llu so far",
                      m_frames.Used(), m_frames.Capacity(), packet->Pt, packet->Mt,
                      static_cast<unsigned long long>(m_framesDropped));
        return E_SOCKET_NOBUFS;
    }
    // A sender at work finds the packet by itself: no wake-up per frame.
    if (m_senderIdle) m_postWake.notify_one();
    return S_OK;
}

uint64_t CClientSocket::FramesDropped()
{
    std::lock_guard<std::mutex> g(m_postLock);
    return m_framesDropped;
}

HRESULT CClientSocket::_StartSenderLocked()
{
    if (m_sender.joinable()) return S_OK;
    return StartThread(&m_sender,
                       [this] { RunOrStopForMemory("server link's send thread", [this] { _SendPosted(); }); });
}

void CClientSocket::_SendPosted()
{
    std::unique_lock<std::mutex> g(m_postLock);
    for (;;) {
        m_senderIdle = true;
        m_postWake.wait(g, [this] {
            return m_postStopped || !m_posted.empty() || !m_control.empty() || !m_frames.Empty();
        });
        m_senderIdle = false;
        if (m_postStopped) break;
        HRESULT hr;
        BYTE pt, mt;
        // Behind every other sender of the link (its send lock), for as long
        // as the link's own send limit lets a send wait.
        if (!m_posted.empty() || !m_control.empty()) {
            // A request or a control message first: each waits behind one
            // run of relayed packets at most, however many more the ring
            // holds, and the two queues take turns.
            const bool control = !m_control.empty() && (m_controlTurn || m_posted.empty());
            m_controlTurn = !control;
            std::deque<CNetData>& queue = control ? m_control : m_posted;
            bool& sending = control ? m_controlSending : m_postSending;
            CNetData packet = std::move(queue.front());
            queue.pop_front();
            sending = true;
            g.unlock();
            hr = SocketBase_SendMsg(&packet);
            g.lock();
            sending = false;
            if (!m_postStopped) (control ? m_controlBytes : m_postedBytes) -= packet.Length + NETDATA_HEADER_SIZE;
            pt = packet.Pt;
            mt = packet.Mt;
        } else {
            DWORD size = 0;
            unsigned count = 0;
            BYTE* run = m_frames.Peek(CDeviceSocket::DATAGRAM_BATCH, &size, &count);
            pt = run[12];
            mt = run[13];
            g.unlock();
            // Stamped in place and written in one go; posts go on meanwhile
            // into the room the run does not hold.
            hr = SocketBase_SendPackets(run, size, nullptr);
            g.lock();
            if (!m_postStopped) m_frames.Pop(size);
        }
        if (FAILED(hr)) {
            // The link ends with it; that end completes whatever waited for
            // an answer, and nothing queued behind goes out after the failure.
            g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_SOCKET, "server link: queued packet %u/%u not sent:0x%x; closing",
                              pt, mt, static_cast<unsigned>(hr));
            m_postStopped = true;
            m_posted.clear();
            m_postedBytes = 0;
            m_control.clear();
            m_controlBytes = 0;
            m_frames.Clear();
            g.unlock();
            SocketDevice_Close(hr);
            g.lock();
            break;
        }
    }
    g.unlock();
    if (GetFeatureSSL() && _UsesOpenSSL()) CryptoModule::ThreadCleanup();
}

void CClientSocket::_StopSender()
{
    std::thread sender;
    uint64_t dropped;
    {
        std::lock_guard<std::mutex> g(m_postLock);
        m_postStopped = true;
        m_posted.clear();
        m_postedBytes = 0;
        m_control.clear();
        m_controlBytes = 0;
        m_frames.Clear();
        sender = std::move(m_sender);
        dropped = m_framesDropped;
        m_framesDropped = 0; // told once
    }
    m_postWake.notify_all();
    // A send under way ends at once: the link is shut down by now.
    if (sender.joinable()) sender.join();
    if (dropped)
        g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_SOCKET, "server link: %llu relayed packets dropped on a full transmit ring",
                          static_cast<unsigned long long>(dropped));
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

CClientSocket::CEvent::CEvent(CClientSocket* socket) : m_socket(socket)
{
    std::lock_guard<std::mutex> g(socket->m_eventLock);
    if (!socket->m_callback) return;
    socket->m_eventsRunning++;
    t_inEvent = socket;
    m_callback = socket->m_callback;
}

CClientSocket::CEvent::~CEvent()
{
    if (!m_callback) return;
    std::lock_guard<std::mutex> g(m_socket->m_eventLock);
    t_inEvent = nullptr;
    if (--m_socket->m_eventsRunning == 0) m_socket->m_eventDone.notify_all();
}

void CClientSocket::SocketBase_OnNewMsg(CNetData* packet)
{
    SocketDevice_EndSetup(); // the server speaks: the link's set-up is over
    CEvent event(this);
    if (event.Callback()) event.Callback()->OnNewMsg(packet);
}

void CClientSocket::SocketBase_OnConnect()
{
    CEvent event(this);
    if (event.Callback()) event.Callback()->OnConnect();
}

void CClientSocket::SocketBase_OnClose(HRESULT hr)
{
    // The last thing this socket's threads do outside the socket, however the
    // report below ends (a callback that ran out of memory included): whoever
    // waits in WaitEnded may then tear down what the events used.
    struct CEnded {
        CClientSocket* socket;
        ~CEnded()
        {
            std::lock_guard<std::mutex> g(socket->m_eventLock);
            socket->m_ended = true;
            socket->m_eventDone.notify_all();
        }
    } ended{this};
    // Nothing queued goes out once the end is reported.
    _StopSender();
    CEvent event(this);
    if (event.Callback()) event.Callback()->OnClose(hr);
}
