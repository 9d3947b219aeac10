// TLS over two memory buffers, between a framed TCP link and OpenSSL.
//
// The socket devices own their sockets and receive threads, so TLS is not put
// on the socket: a connector runs one OpenSSL SSL object over a read buffer
// (ciphertext received) and a write buffer (ciphertext to send). The link feeds
// every chunk it receives into Decrypt, hands every plaintext it wants to send
// to Encrypt, and gets the results back through IOSSLConnectorCallback.
//
// Threads: Decrypt runs on the link's receive thread, Encrypt on whichever
// thread sends (the link serialises its senders with its send lock), Connect on
// the receive thread once the connect-info exchange is done. The connector's
// own lock is never held during a callback, so a callback may call Encrypt
// again. Ciphertext reaches OSSLCallback_OnDataEncrypted in the order OpenSSL
// produced it even when the receive thread and a sender both produce some:
// whichever thread is already handing ciphertext over also hands over what the
// other produced meanwhile. Never release a connector from inside one of its
// callbacks; the link releases it at the end of its receive thread, under its
// send lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include <openssl/ssl.h>

#include "Types.h"

// Role of a connector (the link's TCPBASE_SSL_TYPE values 1 and 2).
constexpr int OSSL_ROLE_CLIENT = 1; // connect state: sends the first handshake message
constexpr int OSSL_ROLE_SERVER = 2; // accept state: driven by the first Decrypt

// Implemented by the link that owns the connector. Every callback runs without
// the connector's lock held.
class IOSSLConnectorCallback {
public:
    // The handshake completed (certificate and name verified in the client
    // role). Called exactly once, before any OSSLCallback_OnDataDecrypted.
    virtual void OSSLCallback_OnSSLConnect() = 0;
    // Ciphertext to put on the wire, in order.
    virtual void OSSLCallback_OnDataEncrypted(BYTE* data, DWORD length) = 0;
    // Plaintext received from the peer, in order.
    virtual void OSSLCallback_OnDataDecrypted(BYTE* data, DWORD length) = 0;
    // TLS failed (handshake, verification, a bad record, a write that could not
    // be done): the link must close. Called at most once; nothing follows it.
    virtual void OSSLCallback_OnShutdown() = 0;

protected:
    ~IOSSLConnectorCallback() = default;
};

class IOSSLConnector {
public:
    // Client role: the name the server certificate must carry. A host name is
    // checked against the certificate's DNS names (and sent as SNI); a numeric
    // IPv4/IPv6 address against its IP addresses. Must be set before Connect: a
    // client connector without it refuses to connect. Ignored in the server role.
    virtual HRESULT SetPeerName(const char* hostOrAddress) = 0;
    // Starts the handshake: in the client role the first handshake message comes
    // out through OSSLCallback_OnDataEncrypted; in the server role nothing
    // happens. A failure is reported through OSSLCallback_OnShutdown as well as
    // returned (the result is only for the caller's trace).
    virtual HRESULT Connect() = 0;
    // Plaintext to send. During the handshake it is queued and sent once the
    // handshake completes (before OSSLCallback_OnSSLConnect); past 1 MiB queued
    // the link fails. Failures go to OSSLCallback_OnShutdown and are returned.
    virtual HRESULT Encrypt(const BYTE* data, size_t length) = 0;
    // Ciphertext received. Whole records come out through
    // OSSLCallback_OnDataDecrypted; handshake answers through
    // OSSLCallback_OnDataEncrypted. Application data that arrives together with
    // the peer's last handshake message is delivered right after
    // OSSLCallback_OnSSLConnect. Failures go to OSSLCallback_OnShutdown and are
    // returned.
    virtual HRESULT Decrypt(const BYTE* data, size_t length) = 0;
    virtual ~IOSSLConnector() = default;
};

// The one implementation of IOSSLConnector. Made by CryptoModule::
// CreateOSSLConnector, destroyed by CryptoModule::ReleaseOSSLConnector.
class COSSLConnector final : public IOSSLConnector {
public:
    COSSLConnector();
    ~COSSLConnector() override;
    COSSLConnector(const COSSLConnector&) = delete;
    COSSLConnector& operator=(const COSSLConnector&) = delete;

    // Builds the SSL object over two memory buffers. type OSSL_ROLE_CLIENT or
    // OSSL_ROLE_SERVER, else E_UNEXPECTED; OpenSSL failures as 0x8081DExx.
    HRESULT Initialize(SSL_CTX* context, IOSSLConnectorCallback* callback, int type);

    HRESULT SetPeerName(const char* hostOrAddress) override;
    HRESULT Connect() override;
    HRESULT Encrypt(const BYTE* data, size_t length) override;
    HRESULT Decrypt(const BYTE* data, size_t length) override;

    // Largest plaintext queued while the handshake runs.
    static constexpr size_t MAX_PENDING_PLAINTEXT = 1 << 20;

private:
    struct Output; // what one call hands to the link once the lock is released

    HRESULT _HandleHandShake(Output& out);
    void _ReadPlaintext(Output& out);
    void _Write(const BYTE* data, size_t length, Output& out);
    void _DrainWriteBuffer(Output& out);
    HRESULT _Deliver(std::unique_lock<std::recursive_mutex>& lock, Output& out);
    void _TraceFailure(const char* what, int sslError);
    static void SSLInfoCallback(const SSL* ssl, int where, int ret);

    std::recursive_mutex m_lock;  // guards every field below except m_emitBuffer
    SSL* m_ssl = nullptr;         // owns both memory buffers
    BIO* m_readBuffer = nullptr;  // ciphertext from the peer (owned by m_ssl)
    BIO* m_writeBuffer = nullptr; // ciphertext for the peer (owned by m_ssl)
    IOSSLConnectorCallback* m_callback = nullptr; // not owned: the link
    int m_type = 0;
    bool m_peerNameSet = false;
    bool m_connected = false;    // the handshake completed
    bool m_failed = false;       // OSSLCallback_OnShutdown was (or is being) reported
    std::string m_pendingPlain;  // plaintext given during the handshake
    std::string m_plain;         // plaintext not yet handed to the link
    std::string m_outgoing;      // ciphertext not yet handed to the link
    bool m_emitting = false;     // a thread is handing ciphertext to the link
    std::string m_emitBuffer;    // used only by the thread that set m_emitting
};
