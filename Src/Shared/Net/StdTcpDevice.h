// CStdTcpDevice: one IPv4 TCP socket, the thread that reads it and a serialised,
// bounded send. It connects out (directly or through an outbound proxy negotiated
// by its CProxyClient) or adopts a connected socket, and passes bytes, the moment
// the connection is usable and its end up through three pure upcalls, which always
// run on its receive thread. It knows nothing of packets.
//
// Life (CSocketDevice): one reference count for the whole object; the caller holds
// a reference before connecting or accepting. The receive thread holds one until
// it has reported SocketDevice_OnClose, which it does exactly once for every
// thread it started. Any thread may call SocketDevice_Send and SocketDevice_Close.
//
// Waits are bounded: a connect and a whole set-up (proxy negotiation and whatever
// the layer above does before SocketDevice_EndSetup) must finish within the set-up
// limit, and a send waits at most the send limit for the socket to drain; both
// default to GetLinkWaitLimitMs. A refused or timed-out connect is reported as a
// close without SocketDevice_OnConnect.
#pragma once

#include <memory>
#include <mutex>

#include "IProxyConnector.h"
#include "SocketCore.h"

class CProxyClient;

class CStdTcpDevice : public CSocketDevice, public IProxyConnectorCallback {
public:
    CStdTcpDevice();
    virtual ~CStdTcpDevice();
    CStdTcpDevice(const CStdTcpDevice&) = delete;
    CStdTcpDevice& operator=(const CStdTcpDevice&) = delete;

    // IProxyConnectorCallback (used by the owned proxy client)
    HRESULT ProxyCallback_Connect(const char* host, in_port_t port) override;
    HRESULT ProxyCallback_Send(const BYTE* data, DWORD size) override;
    HRESULT ProxyCallback_Receive() override { return S_OK; }
    void ProxyCallback_OnConnect(HRESULT hr) override;

    // Connects to host:port (through the proxy when one is set). Called once.
    HRESULT SocketDevice_Connect(CIOCP* iocp, const char* host, in_port_t port);
    // Adopts a connected socket; the device owns it from now on (also on failure).
    HRESULT SocketDevice_Accept(CIOCP* iocp, SOCKET s);
    // Before connecting: type 0 direct, 1 to 4 through a proxy (PROXY_PROTOCOL_*).
    HRESULT SocketDevice_SetProxy(int type, const char* proxyHost, in_port_t proxyPort, BOOL authenticate,
                                  const char* user, const char* password);
    // Sends every byte or fails; a failure shuts the connection down. sent,
    // when given, gets the bytes the socket took before a failure (all on S_OK).
    HRESULT SocketDevice_Send(const BYTE* data, DWORD size, DWORD* sent = nullptr);
    // Gives the socket handle to the caller without closing it; the receive thread
    // then stops (and reports the close).
    SOCKET SocketDevice_DetachSocket();

    // The set-up is complete: the connection carries the link's own traffic and the
    // set-up deadline no longer applies. The device itself never calls it.
    void SocketDevice_EndSetup() { m_setupDeadline.Clear(); }
    // Limit in milliseconds (0 keeps the default); before connecting or accepting.
    void SocketDevice_SetSetupTimeout(DWORD ms) { m_setupTimeoutMs = ms; }
    // Before connecting or accepting: the socket takes a send only while fewer
    // than `bytes` it took are still unsent (TCP_NOTSENT_LOWAT; 0, the
    // default: up to the send buffer), so that what the owner sends next
    // waits behind that much at most, not behind a whole send buffer.
    void SocketDevice_SetUnsentLimit(int bytes) { m_unsentLimit = bytes; }

protected:
    // The connection is being shut down (closed or detached): bytes still arriving
    // are not to be acted on.
    bool SocketDevice_IsClosing() { return m_socket.IsClosing(); }

private:
    HRESULT _Connect(CIOCP* iocp, const char* host, in_port_t port);
    HRESULT _StartThread();
    void _ThreadProc() override;
    // The receive thread's work, through the rule for no memory (MemoryStop.h).
    void _ReceiveLoop();
    HRESULT _WaitForConnectComplete(SOCKET s);
    HRESULT _SetSocketOptions(SOCKET s);
    void _OnConnect(HRESULT hr);
    void _OnReceive(BYTE* data, DWORD size);
    DWORD _SetupTimeout() const { return m_setupTimeoutMs ? m_setupTimeoutMs : GetLinkWaitLimitMs(); }

    CSetupDeadline m_setupDeadline;
    bool m_connectPending = false; // set before the thread starts, read by it
    DWORD m_setupTimeoutMs = 0;
    int m_unsentLimit = 0;

    // Proxy state: set before connecting, then used by the receive thread only.
    int m_proxyType = 0;
    BOOL m_proxyNegotiated = FALSE;
    std::unique_ptr<CProxyClient> m_proxy;
};
