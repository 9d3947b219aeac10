// TLS over memory buffers for the framed TCP links (see OSSLConnector.h).
//
// Every entry point works the same way: under the lock, feed OpenSSL, collect
// what it produced (ciphertext into m_outgoing, plaintext into m_plain, the
// end of the handshake, a failure), then hand it to the link with the lock
// released, in this order: ciphertext, OSSLCallback_OnSSLConnect, plaintext,
// OSSLCallback_OnShutdown.
#include "OSSLConnector.h"

#include <arpa/inet.h>

#include <climits>
#include <cstring>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "Result.h"
#include "TraceLog.h"

namespace {

constexpr DWORD TRACE_SSL_INFO = TRACE_INFO | TRACE_CAT_SSL;
constexpr DWORD TRACE_SSL_ERROR = TRACE_ERROR | TRACE_CAT_SSL;
constexpr size_t WORK_BUFFER = 4096;

bool IsNumericAddress(const char* text)
{
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, text, buf) == 1 || inet_pton(AF_INET6, text, buf) == 1;
}

} // namespace

// What one call collected for the link.
struct COSSLConnector::Output {
    bool connected = false; // the handshake completed in this call
    bool failed = false;    // this call failed the connector
};

COSSLConnector::COSSLConnector()
{
    g_TraceLog.TraceEnter(TRACE_FLOW, "COSSLConnector::COSSLConnector()");
    g_TraceLog.TraceLeave(TRACE_FLOW, "COSSLConnector::COSSLConnector()");
}

COSSLConnector::~COSSLConnector()
{
    g_TraceLog.TraceEnter(TRACE_FLOW, "COSSLConnector::~COSSLConnector()");
    {
        std::lock_guard lock(m_lock);
        // No close_notify: the link is gone or going, its output is not sent.
        SSL_free(m_ssl);
        m_ssl = nullptr;
        m_readBuffer = m_writeBuffer = nullptr;
        if (!m_pendingPlain.empty()) OPENSSL_cleanse(m_pendingPlain.data(), m_pendingPlain.size());
        if (!m_plain.empty()) OPENSSL_cleanse(m_plain.data(), m_plain.size());
        ERR_clear_error();
    }
    g_TraceLog.TraceLeave(TRACE_FLOW, "COSSLConnector::~COSSLConnector()");
}

HRESULT COSSLConnector::Initialize(SSL_CTX* context, IOSSLConnectorCallback* callback, int type)
{
    g_TraceLog.TraceEnter(TRACE_FLOW, "COSSLConnector::Initialize()");
    HRESULT hr = S_OK;
    std::lock_guard lock(m_lock);
    if (type != OSSL_ROLE_CLIENT && type != OSSL_ROLE_SERVER) {
        hr = E_UNEXPECTED;
    } else if (context == nullptr || callback == nullptr || m_ssl != nullptr) {
        hr = E_INVALIDARG;
    } else {
        m_ssl = SSL_new(context);
        BIO* rbio = BIO_new(BIO_s_mem());
        BIO* wbio = BIO_new(BIO_s_mem());
        if (m_ssl == nullptr || rbio == nullptr || wbio == nullptr) {
            hr = HRESULT_FROM_OPENSSL(ERR_peek_error());
            if (hr == HRESULT_FROM_OPENSSL(0)) hr = E_OUTOFMEMORY;
            BIO_free(rbio);
            BIO_free(wbio);
            SSL_free(m_ssl);
            m_ssl = nullptr;
        } else {
            // An empty read buffer means "wait for more", never end of stream.
            BIO_set_mem_eof_return(rbio, -1);
            SSL_set_bio(m_ssl, rbio, wbio);
            m_readBuffer = rbio;
            m_writeBuffer = wbio;
            SSL_set_info_callback(m_ssl, &COSSLConnector::SSLInfoCallback);
            m_callback = callback;
            m_type = type;
            if (type == OSSL_ROLE_SERVER)
                SSL_set_accept_state(m_ssl);
            else
                SSL_set_connect_state(m_ssl);
        }
    }
    ERR_clear_error();
    g_TraceLog.TraceLeave(TRACE_FLOW, "COSSLConnector::Initialize() = 0x%08X", static_cast<DWORD>(hr));
    return hr;
}

HRESULT COSSLConnector::SetPeerName(const char* hostOrAddress)
{
    std::lock_guard lock(m_lock);
    if (m_ssl == nullptr) return E_UNEXPECTED;
    if (m_type != OSSL_ROLE_CLIENT) return S_OK;
    if (hostOrAddress == nullptr || hostOrAddress[0] == '\0' || strlen(hostOrAddress) > 255)
        return E_INVALIDARG;
    int ok;
    if (IsNumericAddress(hostOrAddress)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), hostOrAddress);
    } else {
        SSL_set_hostflags(m_ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = SSL_set1_host(m_ssl, hostOrAddress) == 1 &&
             SSL_set_tlsext_host_name(m_ssl, hostOrAddress) == 1;
    }
    if (ok != 1) {
        ERR_clear_error();
        g_TraceLog.TraceE(TRACE_SSL_ERROR, "TLS: cannot verify against server name \"%s\"",
                          hostOrAddress);
        return E_INVALIDARG;
    }
    m_peerNameSet = true;
    return S_OK;
}

HRESULT COSSLConnector::Connect()
{
    g_TraceLog.TraceEnter(TRACE_FLOW, "COSSLConnector::Connect()");
    std::unique_lock lock(m_lock);
    Output out;
    HRESULT hr = S_OK;
    if (m_ssl == nullptr || m_failed) {
        hr = E_UNEXPECTED;
    } else if (m_type == OSSL_ROLE_CLIENT && !m_peerNameSet) {
        // Without a name the certificate would prove nothing about the server.
        g_TraceLog.TraceE(TRACE_SSL_ERROR, "TLS: no server name to verify; refusing to connect");
        out.failed = true;
        m_failed = true;
        hr = E_SSL_HANDSHAKE;
    } else if (m_type == OSSL_ROLE_CLIENT) {
        hr = _HandleHandShake(out);
    }
    HRESULT delivered = _Deliver(lock, out);
    if (SUCCEEDED(hr)) hr = delivered;
    g_TraceLog.TraceLeave(TRACE_FLOW, "COSSLConnector::Connect() = 0x%08X", static_cast<DWORD>(hr));
    return hr;
}

HRESULT COSSLConnector::Encrypt(const BYTE* data, size_t length)
{
    g_TraceLog.TraceD(TRACE_FLOW_VERBOSE, "COSSLConnector::Encrypt(%zu)", length);
    std::unique_lock lock(m_lock);
    if (m_ssl == nullptr || m_failed) return E_UNEXPECTED;
    if (length == 0) return S_OK;
    if (data == nullptr) return E_INVALIDARG;
    Output out;
    if (!m_connected) {
        // The link may send before the handshake is over: keep the bytes for the
        // moment it is, rather than drop them.
        if (m_pendingPlain.size() + length > MAX_PENDING_PLAINTEXT) {
            g_TraceLog.TraceE(TRACE_SSL_ERROR, "TLS: more than %zu bytes queued during the handshake",
                              MAX_PENDING_PLAINTEXT);
            out.failed = true;
            m_failed = true;
        } else {
            m_pendingPlain.append(reinterpret_cast<const char*>(data), length);
        }
    } else {
        _Write(data, length, out);
    }
    HRESULT hr = _Deliver(lock, out);
    return out.failed ? E_FAIL : hr;
}

HRESULT COSSLConnector::Decrypt(const BYTE* data, size_t length)
{
    g_TraceLog.TraceD(TRACE_FLOW_VERBOSE, "COSSLConnector::Decrypt(%zu)", length);
    std::unique_lock lock(m_lock);
    if (m_ssl == nullptr || m_failed) return E_UNEXPECTED;
    if (length == 0) return S_OK;
    if (data == nullptr || length > INT_MAX) return E_INVALIDARG;
    Output out;
    HRESULT hr = S_OK;
    // A chunk the read buffer cannot take would leave a hole in the record
    // stream: fail rather than go on with what follows.
    if (BIO_write(m_readBuffer, data, static_cast<int>(length)) != static_cast<int>(length)) {
        ERR_clear_error();
        g_TraceLog.TraceE(TRACE_SSL_ERROR, "TLS: cannot buffer %zu received bytes", length);
        out.failed = true;
        m_failed = true;
        hr = E_OUTOFMEMORY;
    } else if (!m_connected) {
        if (m_type == OSSL_ROLE_CLIENT && !m_peerNameSet) {
            g_TraceLog.TraceE(TRACE_SSL_ERROR, "TLS: no server name to verify; refusing to connect");
            out.failed = true;
            m_failed = true;
            hr = E_SSL_HANDSHAKE;
        } else {
            hr = _HandleHandShake(out);
        }
    } else {
        _ReadPlaintext(out);
    }
    HRESULT delivered = _Deliver(lock, out);
    if (out.failed && SUCCEEDED(hr)) hr = E_FAIL;
    return SUCCEEDED(hr) ? delivered : hr;
}

// One handshake step; the lock is held. On completion the queued plaintext is
// encrypted and application data that came with the peer's last handshake
// message is read, so neither is lost.
HRESULT COSSLConnector::_HandleHandShake(Output& out)
{
    g_TraceLog.TraceD(TRACE_FLOW_VERBOSE, "COSSLConnector::_HandleHandShake()");
    if (!SSL_in_init(m_ssl)) return E_FAIL;
    int r = SSL_do_handshake(m_ssl);
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(m_ssl, r);
    _DrainWriteBuffer(out); // the next flight, or an alert telling the peer why
    if (r == 1) {
        g_TraceLog.TraceI(TRACE_SSL_INFO, "SSL Handshake completes");
        m_connected = true;
        out.connected = true;
        if (!m_pendingPlain.empty()) {
            std::string pending;
            pending.swap(m_pendingPlain);
            _Write(reinterpret_cast<const BYTE*>(pending.data()), pending.size(), out);
            OPENSSL_cleanse(pending.data(), pending.size());
        }
        if (!out.failed) _ReadPlaintext(out);
        return out.failed ? E_FAIL : S_OK;
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return S_OK;
    _TraceFailure("HS Error; shutdown", err);
    out.failed = true;
    m_failed = true;
    return E_SSL_HANDSHAKE;
}

// Every whole record in the read buffer, as plaintext into m_plain; then
// whatever OpenSSL wants to answer (TLS 1.3 key updates) is sent.
void COSSLConnector::_ReadPlaintext(Output& out)
{
    char buffer[WORK_BUFFER];
    for (;;) {
        int n = SSL_read(m_ssl, buffer, sizeof buffer);
        if (n > 0) {
            m_plain.append(buffer, static_cast<size_t>(n));
            continue;
        }
        int err = SSL_get_error(m_ssl, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
        if (err == SSL_ERROR_ZERO_RETURN) {
            g_TraceLog.TraceI(TRACE_SSL_INFO, "TLS: the peer closed the session");
        } else {
            _TraceFailure("Decrypt Error; shutdown", err);
        }
        out.failed = true;
        m_failed = true;
        break;
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    _DrainWriteBuffer(out);
}

// Plaintext into records; the lock is held and the handshake is over.
void COSSLConnector::_Write(const BYTE* data, size_t length, Output& out)
{
    while (length > 0) {
        int chunk = length > (1u << 30) ? (1 << 30) : static_cast<int>(length);
        int n = SSL_write(m_ssl, data, chunk);
        if (n <= 0) {
            _TraceFailure("Encrypt Error; Shutdown", SSL_get_error(m_ssl, n));
            out.failed = true;
            m_failed = true;
            break;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    _DrainWriteBuffer(out);
}

void COSSLConnector::_DrainWriteBuffer(Output&)
{
    size_t pending = BIO_ctrl_pending(m_writeBuffer);
    while (pending > 0) {
        size_t at = m_outgoing.size();
        m_outgoing.resize(at + pending);
        int n = BIO_read(m_writeBuffer, m_outgoing.data() + at, static_cast<int>(pending));
        m_outgoing.resize(at + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n <= 0) break;
        pending = BIO_ctrl_pending(m_writeBuffer);
    }
}

// Hands what was collected to the link: called with the lock held, returns
// with it released. Ciphertext goes out in production order: a thread that
// finds another one handing ciphertext over leaves its own bytes to it.
HRESULT COSSLConnector::_Deliver(std::unique_lock<std::recursive_mutex>& lock, Output& out)
{
    IOSSLConnectorCallback* callback = m_callback;
    if (!m_emitting && !m_outgoing.empty()) {
        m_emitting = true;
        while (!m_outgoing.empty()) {
            m_emitBuffer.swap(m_outgoing);
            lock.unlock();
            callback->OSSLCallback_OnDataEncrypted(reinterpret_cast<BYTE*>(m_emitBuffer.data()),
                                                   static_cast<DWORD>(m_emitBuffer.size()));
            lock.lock();
            m_emitBuffer.clear();
        }
        m_emitting = false;
    }
    // Plaintext is made only by Decrypt, which runs on the receive thread alone.
    std::string plain;
    if (!m_plain.empty()) plain.swap(m_plain);
    lock.unlock();

    if (out.connected) callback->OSSLCallback_OnSSLConnect();
    if (!plain.empty()) {
        callback->OSSLCallback_OnDataDecrypted(reinterpret_cast<BYTE*>(plain.data()),
                                               static_cast<DWORD>(plain.size()));
        OPENSSL_cleanse(plain.data(), plain.size());
    }
    if (out.failed) {
        callback->OSSLCallback_OnShutdown();
        return E_FAIL;
    }
    return S_OK;
}

void COSSLConnector::_TraceFailure(const char* what, int sslError)
{
    long verify = SSL_get_verify_result(m_ssl);
    if (m_type == OSSL_ROLE_CLIENT && verify != X509_V_OK) {
        g_TraceLog.TraceE(TRACE_SSL_ERROR, "%s: server certificate refused: %s", what,
                          X509_verify_cert_error_string(verify));
    } else {
        unsigned long e = ERR_peek_error();
        char text[256] = "no library error";
        if (e != 0) ERR_error_string_n(e, text, sizeof text);
        g_TraceLog.TraceE(TRACE_SSL_ERROR, "%s (SSL error %d: %s)", what, sslError, text);
    }
    ERR_clear_error();
}

void COSSLConnector::SSLInfoCallback(const SSL* ssl, int where, int ret)
{
    if (!g_TraceLog.Passes(TRACE_SSL_INFO)) return;
    const char* role = (where & SSL_ST_CONNECT) ? "SSL_connect"
                       : (where & SSL_ST_ACCEPT) ? "SSL_accept"
                                                 : "undefined";
    if (where & SSL_CB_LOOP) {
        g_TraceLog.TraceI(TRACE_SSL_INFO, "%s:%s", role, SSL_state_string_long(ssl));
    } else if (where & SSL_CB_ALERT) {
        g_TraceLog.TraceI(TRACE_SSL_INFO, "SSL3 alert %s:%s:%s", (where & SSL_CB_READ) ? "read" : "write",
                          SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
    } else if (where & SSL_CB_EXIT) {
        if (ret == 0) {
            g_TraceLog.TraceI(TRACE_SSL_INFO, "%s:failed in %s", role, SSL_state_string_long(ssl));
        } else if (ret < 0) {
            int err = SSL_get_error(ssl, ret);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                g_TraceLog.TraceI(TRACE_SSL_INFO, "%s: error in %s", role, SSL_state_string_long(ssl));
        }
    }
    if (where & SSL_CB_HANDSHAKE_START) g_TraceLog.TraceI(TRACE_SSL_INFO, "SSL_CB_HANDSHAKE_START");
    if (where & SSL_CB_HANDSHAKE_DONE) {
        if (SSL_get_verify_result(ssl) != X509_V_OK) g_TraceLog.TraceI(TRACE_SSL_INFO, "SSL_VERIFY_CERT");
        g_TraceLog.TraceI(TRACE_SSL_INFO, "SSL_INFO_ESTABLISHED");
        g_TraceLog.TraceI(TRACE_SSL_INFO, "SSL connection using %s %s", SSL_get_version(ssl),
                          SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)));
        X509* peer = SSL_get0_peer_certificate(ssl);
        if (peer != nullptr) {
            char name[256];
            g_TraceLog.TraceI(TRACE_SSL_INFO, "Peer certificate:");
            X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof name);
            g_TraceLog.TraceI(TRACE_SSL_INFO, "\t subject: %s", name);
            X509_NAME_oneline(X509_get_issuer_name(peer), name, sizeof name);
            g_TraceLog.TraceI(TRACE_SSL_INFO, "\t issuer: %s", name);
        } else {
            g_TraceLog.TraceI(TRACE_SSL_INFO, "Peer does not have certificate.");
        }
    }
}
