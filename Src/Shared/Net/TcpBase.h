// CTcpBase<TCPDEVICE>: a CNetData link over the TCP device (CStdTcpDevice). On
// top of the framed link (FramedLink.h) it runs, on the receive thread, the
// set-up of the connection: the optional connect-info block and its reply, then
// the optional TLS handshake, and reports SocketBase_OnConnect once the link is
// ready for packets. Packets sent before that fail with E_SOCKET_NOTCONN.
//
// Owners derive from it (the server link's socket, the TCP peer socket) and
// implement SocketBase_OnNewMsg, SocketBase_OnClose and SocketBase_OnConnect.
//
// TLS: the connector (IOSSLConnector) is made by SocketBase_Initialize from the
// owner's context. In the client role it verifies the server certificate against
// the name given to SocketBase_Connect. It is used by senders under the send lock
// and by the receive thread, and released by the receive thread at the close
// under the send lock, so no sender uses it after release.
//
// The set-up (connect, proxy, connect info, TLS) must end within the device's
// set-up limit; the link ends it (SocketDevice_EndSetup) when it reports the
// connection, unless the owner asked to keep the limit until the peer's first
// packet (SocketBase_KeepSetupLimitUntilFirstPacket) and ends it itself then.
#pragma once

#include <atomic>
#include <cstring>
#include <string>

#include "ConnectInfo.h"
#include "FramedLink.h"
#include "OSSLConnector.h"

// TLS role of a TCP link.
enum TCPBASE_SSL_TYPE : int {
    TCPBASE_SSL_NONE = 0,
    TCPBASE_SSL_CLIENT = 1, // connect state; verifies the server
    TCPBASE_SSL_SERVER = 2, // accept state
};

template <class TCPDEVICE>
class CTcpBase : public CFramedLink<TCPDEVICE, CTcpLinkKind>, public IOSSLConnectorCallback {
    using Link = CFramedLink<TCPDEVICE, CTcpLinkKind>;

public:
    // The link is connected (connect info answered, TLS up).
    virtual void SocketBase_OnConnect() = 0;

    // Once, after construction and before connecting or accepting.
    HRESULT SocketBase_Initialize(int sslType, SSL_CTX* context, BOOL keepAlive)
    {
        m_sslType = sslType;
        if (sslType != TCPBASE_SSL_NONE) {
            IOSSLConnector* connector = nullptr;
            HRESULT hr = CryptoModule::CreateOSSLConnector(context, this, sslType, &connector);
            if (FAILED(hr)) return hr;
            std::lock_guard<std::recursive_mutex> g(this->m_sendLock);
            m_connector = connector;
        }
        return this->_InitKeepAlive(keepAlive);
    }

    // After SocketBase_Initialize, before connecting: the connect-info block is
    // sent first and its reply awaited before TLS or any packet.
    void SocketBase_SetConnectInfo(const std::string& text)
    {
        m_connectInfoText = text;
        m_connectInfoState = 1;
    }

    // Before connecting: the set-up limit also covers the time from the link
    // being ready to the peer's first packet; the owner ends it
    // (SocketDevice_EndSetup) when that packet comes. A peer that accepts the
    // connection and never speaks is then given up like one that never answers
    // the TLS handshake.
    void SocketBase_KeepSetupLimitUntilFirstPacket() { m_setupUntilFirstPacket = true; }

    HRESULT SocketBase_SetProxy(int type, const char* host, int port, BOOL authenticate, const char* user,
                                const char* password)
    {
        if (type != 0 && (port <= 0 || port > 65535)) return E_INVALIDARG;
        return this->SocketDevice_SetProxy(type, host, static_cast<in_port_t>(port), authenticate, user, password);
    }

    HRESULT SocketBase_Connect(CIOCP* iocp, const char* host, unsigned int port)
    {
        if (host == nullptr || port == 0 || port > 65535) return E_INVALIDARG;
        m_peerName = host; // the name the server certificate must carry
        return this->SocketDevice_Connect(iocp, host, static_cast<in_port_t>(port));
    }

    // Raw bytes on the link (through TLS when the link has it).
    HRESULT SocketBase_Send(const BYTE* data, DWORD size)
    {
        std::lock_guard<std::recursive_mutex> g(this->m_sendLock);
        return _SendWire(data, size);
    }

    BOOL SocketBase_IsConnected() const { return m_connected.load() ? TRUE : FALSE; }

    // ---- device upcalls, on the receive thread ---------------------------------
    void SocketDevice_OnConnect() override
    {
        if (m_connectInfoState == 1)
            ConnectInfo_Send();
        else
            ConnectInfo_OnComplete();
    }

    void SocketDevice_OnReceive(BYTE* data, DWORD size) override
    {
        if (m_connectInfoState == 2) {
            DWORD used = ConnectInfo_OnReceive(data, size);
            if (m_connectInfoState != 3 || used == size) return;
            // Bytes behind the reply are the link's own.
            data += used;
            size -= used;
        }
        if (m_connectInfoState == 2 || this->SocketDevice_IsClosing()) return;
        if (m_sslType != TCPBASE_SSL_NONE) {
            // Only this thread releases the connector, so it may use it unlocked.
            if (m_connector) m_connector->Decrypt(data, size);
            return;
        }
        this->_ProcessReceivedData(data, size);
    }

    void SocketDevice_OnClose(HRESULT hr) override
    {
        m_connected = false;
        if (this->_KeepAliveOn()) this->Ping_DeleteTimer();
        // This thread's OpenSSL error state, when this link used OpenSSL at all.
        if (GetFeatureSSL() && _UsesOpenSSL()) CryptoModule::ThreadCleanup();
        {
            std::lock_guard<std::recursive_mutex> g(this->m_sendLock);
            if (m_connector) CryptoModule::ReleaseOSSLConnector(&m_connector);
        }
        this->SocketBase_OnClose(hr);
    }

    // ---- TLS connector callbacks ------------------------------------------------
    void OSSLCallback_OnSSLConnect() override
    {
        m_connected = true;
        if (!m_setupUntilFirstPacket) this->SocketDevice_EndSetup();
        SocketBase_OnConnect();
    }
    void OSSLCallback_OnDataEncrypted(BYTE* data, DWORD size) override
    {
        this->SocketDevice_Send(data, size); // a failure has closed the device
    }
    void OSSLCallback_OnDataDecrypted(BYTE* data, DWORD size) override { this->_ProcessReceivedData(data, size); }
    void OSSLCallback_OnShutdown() override
    {
        g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_SSL, "TLS failed; closing the link");
        this->SocketDevice_Close(E_SSL_HANDSHAKE);
    }

protected:
    CTcpBase() = default;
    ~CTcpBase() override
    {
        if (m_connector) CryptoModule::ReleaseOSSLConnector(&m_connector);
    }

    bool _UsesOpenSSL() const override { return m_sslType != TCPBASE_SSL_NONE; }

    HRESULT _SendWire(const BYTE* data, DWORD size) override
    {
        if (!m_connected) return E_SOCKET_NOTCONN;
        if (m_sslType != TCPBASE_SSL_NONE) {
            if (m_connector == nullptr) return E_SOCKET_NOTCONN; // released at the close
            return m_connector->Encrypt(data, size);
        }
        return this->SocketDevice_Send(data, size);
    }

    HRESULT _SendWirePackets(const BYTE* wire, DWORD size, const iovec*, unsigned, DWORD* taken) override
    {
        // A stream: the packets stand back to back, so one write carries them.
        if (!m_connected) return E_SOCKET_NOTCONN;
        if (m_sslType == TCPBASE_SSL_NONE) return this->SocketDevice_Send(wire, size, taken);
        HRESULT hr = _SendWire(wire, size);
        if (taken) *taken = SUCCEEDED(hr) ? size : 0;
        return hr;
    }

private:
    void ConnectInfo_Send()
    {
        BYTE block[CONNECTINFO_SIZE];
        HRESULT hr = PackConnectInfo(m_connectInfoText, block);
        if (FAILED(hr)) {
            g_TraceLog.TraceE(TRACE_ERROR | TRACE_CAT_SOCKET, "connect info of %zu bytes is over %zu", m_connectInfoText.size(),
                              CONNECTINFO_MAX_TEXT);
            this->SocketBase_Close(hr);
            return;
        }
        m_connectInfoState = 2; // before the send: the reply may come at once
        m_replyFill = 0;
        hr = this->SocketDevice_Send(block, CONNECTINFO_SIZE); // never through TLS
        if (FAILED(hr)) this->SocketBase_Close(hr);
    }

    // Collects the 12-byte reply, however the stream cuts it; returns the bytes used.
    DWORD ConnectInfo_OnReceive(const BYTE* data, DWORD size)
    {
        DWORD used = std::min<DWORD>(size, CONNECTINFO_REPLY_SIZE - m_replyFill);
        memcpy(m_reply + m_replyFill, data, used);
        m_replyFill += used;
        if (m_replyFill < CONNECTINFO_REPLY_SIZE) return used;
        HRESULT hr = ParseConnectInfoReply(m_reply);
        if (FAILED(hr)) {
            g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_SOCKET, "connect info refused or malformed:0x%x", hr);
            m_connectInfoState = 0;
            this->SocketBase_Close(hr);
            return size;
        }
        m_connectInfoState = 3;
        ConnectInfo_OnComplete();
        return used;
    }

    void ConnectInfo_OnComplete()
    {
        if (m_sslType == TCPBASE_SSL_NONE) {
            OSSLCallback_OnSSLConnect();
            return;
        }
        if (m_connector == nullptr) {
            this->SocketBase_Close(E_UNEXPECTED);
            return;
        }
        if (m_sslType == TCPBASE_SSL_CLIENT && FAILED(m_connector->SetPeerName(m_peerName.c_str()))) {
            g_TraceLog.TraceE(TRACE_ERROR | TRACE_CAT_SSL, "TLS client without a server name to verify");
            this->SocketBase_Close(E_SSL_HANDSHAKE);
            return;
        }
        m_connector->Connect(); // a failure arrives as OSSLCallback_OnShutdown
    }

    int m_sslType = TCPBASE_SSL_NONE;
    IOSSLConnector* m_connector = nullptr; // see the class comment for who may use it
    std::atomic<bool> m_connected{false};
    std::string m_peerName;
    bool m_setupUntilFirstPacket = false; // set before connecting

    // Connect-info exchange; receive thread only once connecting started.
    int m_connectInfoState = 0; // 0 none, 1 to send, 2 sent, 3 answered
    std::string m_connectInfoText;
    BYTE m_reply[CONNECTINFO_REPLY_SIZE] = {};
    DWORD m_replyFill = 0;
};
