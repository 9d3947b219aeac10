// The two faces between an outbound proxy client (CProxyClient) and the TCP device
// that carries it (CStdTcpDevice): the device opens the connection to the proxy,
// sends the requests and reports received bytes; the proxy client reports the end
// of the negotiation. Every call after Connect comes from the device's receive
// thread.
#pragma once

#include <netinet/in.h>

#include "ProxySettings.h" // PROXY_PROTOCOL_* numbers
#include "Types.h"

class IProxyConnectorCallback {
public:
    // Open the TCP connection to the proxy server.
    virtual HRESULT ProxyCallback_Connect(const char* host, in_port_t port) = 0;
    // Send negotiation bytes to the proxy.
    virtual HRESULT ProxyCallback_Send(const BYTE* data, DWORD size) = 0;
    // Called after the first request has gone out; answers arrive through the
    // device's receive path instead.
    virtual HRESULT ProxyCallback_Receive() = 0;
    // The negotiation ended; from now on the connection carries the link's bytes.
    virtual void ProxyCallback_OnConnect(HRESULT hr) = 0;

protected:
    ~IProxyConnectorCallback() = default;
};

class IProxyConnector {
public:
    virtual HRESULT Setup(int type, IProxyConnectorCallback* callback, const char* proxyHost, in_port_t proxyPort,
                          BOOL authenticate, const char* user, const char* password) = 0;
    virtual HRESULT Connect(const char* host, in_port_t port) = 0;
    virtual HRESULT OnConnected() = 0;
    // Bytes from the proxy server; *consumed receives how many belong to the
    // proxy's answer. Negative: the negotiation failed.
    virtual HRESULT OnReceive(const BYTE* data, DWORD size, DWORD* consumed) = 0;
    virtual ~IProxyConnector() = default;
};
