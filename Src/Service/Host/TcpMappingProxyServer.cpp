// The accept loop of one TCP mapping: loopback connection in, relay started.
#include "TcpMappingProxyServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "MemoryStop.h"
#include "TraceLog.h"

HRESULT CTcpMappingProxyServer::Initialize(const TCPMAPPINGITEM& item)
{
    if (m_started) return S_OK;
    {
        // The remote end is written under m_lock because the accept loop reads it for each
        // connection it accepts.
        std::lock_guard<std::recursive_mutex> g(m_lock);
        m_remoteAddress = item.remoteAddress;
        m_remotePort = item.remotePort;
    }
    m_localPort = item.localPort;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    g_TraceLog.Trace("Listening on %d, %d", s, 0);
    if (s < 0) return E_FAIL;
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // The socket is bound to loopback only, so only programs on this computer can reach the
    // mapping.
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(m_localPort);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        int err = errno;
        g_TraceLog.TraceE(TRACE_CAT_ALL, "TcpMapping: cannot bind 127.0.0.1:%u (errno %d)", m_localPort, err);
        close(s);
        return HRESULT_FROM_ERRNO(err);
    }
    // Listening before Initialize returns: a program may connect as soon as
    // the device is up.
    if (listen(s, 1) != 0) {
        int err = errno;
        g_TraceLog.TraceE(TRACE_CAT_ALL, "TcpMapping: listen on %u failed (errno %d)", m_localPort, err);
        close(s);
        return HRESULT_FROM_ERRNO(err);
    }
    // The socket is stored before the thread starts because the accept loop reads m_listenSocket.
    m_listenSocket = s;
    // The thread uses this object until Uninitialize joins it; the destructor calls Uninitialize
    // for that reason.
    int rc = pthread_create(&m_thread, nullptr, ServerThread, this);
    if (rc != 0) {
        // m_started stays false after a failure here, so a later Initialize tries again from the
        // start.
        close(s);
        m_listenSocket = -1;
        return HRESULT_FROM_PTHREAD(rc);
    }
    m_started = true;
    return S_OK;
}

HRESULT CTcpMappingProxyServer::Uninitialize()
{
    if (!m_started) return S_OK;
    // Shutting the socket down ends the accept; it is closed after the join,
    // so its number cannot be reused under the accept loop.
    shutdown(m_listenSocket, SHUT_RDWR);
    pthread_join(m_thread, nullptr);
    close(m_listenSocket);
    m_listenSocket = -1;
    m_started = false;
    // The relays are taken out under the lock but destroyed outside it, because destroying them
    // joins their threads; the accept loop is joined already, so no relay can be added now.
    std::vector<std::unique_ptr<CLwipProxyConnection>> connections;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        connections.swap(m_connections);
    }
    connections.clear(); // each stops and joins its relay
    return S_OK;
}

size_t CTcpMappingProxyServer::GetConnectionCount()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_connections.size();
}

void* CTcpMappingProxyServer::ServerThread(void* arg)
{
    RunOrStopForMemory("TCP mapping thread", [arg] { static_cast<CTcpMappingProxyServer*>(arg)->_AcceptLoop(); });
    return nullptr;
}

void CTcpMappingProxyServer::_AcceptLoop()
{
    g_TraceLog.Trace("Starting up Internal Proxy Server");
    for (;;) {
        // EINTR and ECONNABORTED retry the accept. Any other error ends the loop, including the
        // one that follows the shutdown in Uninitialize.
        int c = accept4(m_listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            g_TraceLog.Trace("CTcpMappingProxyServer::ServerThread, Failed to accept.");
            break;
        }
        // The remote end is copied under the lock, so the relay starts without holding m_lock.
        std::string address;
        u_short port;
        {
            std::lock_guard<std::recursive_mutex> g(m_lock);
            address = m_remoteAddress;
            port = m_remotePort;
        }
        if (address.empty() || port == 0) {
            g_TraceLog.Trace("CTcpMappingProxyServer::ServerThread, remote address was not set.");
            close(c);
        } else {
            // When allocation fails or Start fails, the accepted socket is closed here, so the
            // connection is dropped.
            auto connection = std::unique_ptr<CLwipProxyConnection>(new (std::nothrow) CLwipProxyConnection());
            if (connection && SUCCEEDED(connection->Start(c, address, port))) {
                std::lock_guard<std::recursive_mutex> g(m_lock);
                m_connections.push_back(std::move(connection));
            } else {
                close(c);
            }
        }
        // Ended relays are reaped only after an accept, so they remain counted until another
        // connection arrives or Uninitialize runs.
        _ReapEnded();
    }
    g_TraceLog.Trace("TcpMapping Proxy Server stopped.");
}

void CTcpMappingProxyServer::_ReapEnded()
{
    // The ended relays are destroyed when this vector goes out of scope, after the lock is
    // released.
    std::vector<std::unique_ptr<CLwipProxyConnection>> ended;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if (!(*it)->IsRunning()) {
                ended.push_back(std::move(*it));
                it = m_connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined outside the lock: their threads have ended already.
}
