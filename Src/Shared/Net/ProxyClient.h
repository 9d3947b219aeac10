// CProxyClient takes a TCP device through an outbound proxy: SOCKS version 4 (4a
// for names), SOCKS version 5 (RFC 1928, user name and password per RFC 1929) or
// HTTP CONNECT (Basic authorisation). It has no thread, timer or lock: Setup and
// Connect run on the caller's thread before the device's receive thread exists;
// OnConnected and OnReceive run on that receive thread. How long a negotiation may
// take is bounded by the device's set-up deadline.
//
// Owned by one CStdTcpDevice (its callback, not reference counted).
#pragma once

#include <string>

#include "IProxyConnector.h"
#include "Result.h"

class CProxyClient : public IProxyConnector {
public:
    // The longest HTTP answer head accepted before its empty line.
    static constexpr size_t kMaxHttpAnswer = 16 * 1024;
    // The longest SOCKS version 5 CONNECT answer: a 255-byte bound name.
    static constexpr size_t kMaxSocks5Answer = 262;

    CProxyClient() = default;
    ~CProxyClient() override; // wipes the stored credentials
    CProxyClient(const CProxyClient&) = delete;
    CProxyClient& operator=(const CProxyClient&) = delete;

    HRESULT Setup(int type, IProxyConnectorCallback* callback, const char* proxyHost, in_port_t proxyPort,
                  BOOL authenticate, const char* user, const char* password) override;
    HRESULT Connect(const char* host, in_port_t port) override;
    HRESULT OnConnected() override;
    HRESULT OnReceive(const BYTE* data, DWORD size, DWORD* consumed) override;

    int GetType() const { return m_type; }

protected:
    // Local lookup of the target; a failure leaves the name to the proxy.
    virtual HRESULT _ResolveTarget(const char* host, in_addr_t* address);

private:
    void _ResetAnswer();
    HRESULT _SendSocks4Request();
    HRESULT _SendSocks5Greeting();
    HRESULT _SendSocks5Auth();
    HRESULT _SendSocks5Connect();
    HRESULT _SendHttpConnect();
    HRESULT _Collect(const BYTE* data, DWORD size, DWORD* consumed, size_t want);
    HRESULT _OnSocks4Answer(const BYTE* data, DWORD size, DWORD* consumed);
    HRESULT _OnSocks5MethodAnswer(const BYTE* data, DWORD size, DWORD* consumed);
    HRESULT _OnSocks5AuthAnswer(const BYTE* data, DWORD size, DWORD* consumed);
    HRESULT _OnSocks5ConnectAnswer(const BYTE* data, DWORD size, DWORD* consumed);
    HRESULT _OnHttpAnswer(const BYTE* data, DWORD size, DWORD* consumed);
    void _Done();

    IProxyConnectorCallback* m_callback = nullptr;
    int m_type = PROXY_PROTOCOL_NONE;
    std::string m_proxyHost;
    in_port_t m_proxyPort = 0; // host byte order
    std::string m_user;
    std::string m_password;
    BOOL m_authenticate = FALSE;
    int m_step = 0;    // requests of this negotiation sent so far
    int m_command = 0; // 0 idle, 1 CONNECT in progress

    BYTE m_answer[kMaxSocks5Answer] = {}; // SOCKS answer being collected
    size_t m_expected = 0;
    size_t m_received = 0;
    std::string m_httpAnswer;

    std::string m_targetHost;  // exactly as passed to Connect
    in_port_t m_targetPort = 0; // network byte order
    in_addr_t m_targetAddr = 0; // network byte order; 0 when the proxy resolves the name
};
