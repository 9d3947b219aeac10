// CTcpMappingProxyServer: the listener of one TCP mapping of TcpMapping.xml.
// It listens on 127.0.0.1 at the mapping's local port and starts one
// CLwipProxyConnection per accepted connection, relaying it through the
// user-mode stack to the mapping's remote address and port. Owned by
// CLwipDevice from its Initialize to its Uninitialize.
//
// Threads: Initialize and Uninitialize on the owner's thread; the accept loop
// on the server's own joinable thread. m_lock guards the remote end and the
// relay list between the two.
#pragma once

#include <pthread.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LwipDevice.h"
#include "LwipProxyConnection.h"
#include "Result.h"

class CTcpMappingProxyServer {
public:
    CTcpMappingProxyServer() = default;
    ~CTcpMappingProxyServer() { Uninitialize(); }
    CTcpMappingProxyServer(const CTcpMappingProxyServer&) = delete;
    CTcpMappingProxyServer& operator=(const CTcpMappingProxyServer&) = delete;

    // Binds 127.0.0.1:item.localPort, listens and starts the accept loop.
    // E_FAIL when no socket; HRESULT_FROM_ERRNO of a failed bind or listen;
    // HRESULT_FROM_PTHREAD when the thread does not start. S_OK at once when
    // started already.
    HRESULT Initialize(const TCPMAPPINGITEM& item);
    // Stops listening, joins the accept loop, then stops every relay. S_OK.
    HRESULT Uninitialize();

    // Relays not yet reaped (for tests).
    size_t GetConnectionCount();

private:
    static void* ServerThread(void* arg);
    void _AcceptLoop();
    void _ReapEnded();

    bool m_started = false;
    pthread_t m_thread{};
    int m_listenSocket = -1; // closed after the accept loop is joined
    u_short m_localPort = 0;

    std::recursive_mutex m_lock; // guards the three fields below
    std::string m_remoteAddress;
    u_short m_remotePort = 0;
    std::vector<std::unique_ptr<CLwipProxyConnection>> m_connections;
};
