// OpenSSL set-up for the process, TLS contexts and connectors, and the
// credential scrambler's string wrappers (see CryptoModule.h).
//
// OpenSSL 3 keeps its own locks and frees its global state when the process
// exits. Calling OPENSSL_cleanup or freeing the compression-method list by hand
// while another thread (or an atexit handler) still touches the library
// crashes at exit, so Uninitialize does neither.
#include "CryptoModule.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Base64.h"
#include "FeatureSettings.h"
#include "Folders.h"
#include "Result.h"
#include "StreamXOR256.h"
#include "TraceLog.h"

namespace {

// Set only after OPENSSL_init_ssl succeeds and cleared by Uninitialize, so a second Initialize
// returns S_OK without calling into OpenSSL again.
std::atomic<bool> g_initialized{false};
// Only a flag: OpenSSL 3 keeps its own locks, so ThreadingSetup and ThreadingCleanup install
// nothing and just report through this whether setup was already done.
std::atomic<bool> g_threadingReady{false};

constexpr DWORD TRACE_SSL_ERROR = TRACE_ERROR | TRACE_CAT_SSL;

// Longest credential the scrambler wrappers take; Proxy.xml fields are short.
constexpr size_t MAX_SCRAMBLED_TEXT = 64 * 1024;

// Reads the oldest queued error without removing it, then clears this thread's whole queue so a
// later call on the thread sees no stale error. It frees the context (SSL_CTX_free accepts null)
// and returns the error's HRESULT, or E_FAIL when the queue was empty.
HRESULT ContextFailure(const char* what, SSL_CTX* context)
{
    unsigned long e = ERR_peek_error();
    char text[256] = "no library error";
    if (e != 0) ERR_error_string_n(e, text, sizeof text);
    g_TraceLog.TraceE(TRACE_SSL_ERROR, "TLS context: %s: %s", what, text);
    ERR_clear_error();
    SSL_CTX_free(context);
    return e != 0 ? HRESULT_FROM_OPENSSL(e) : E_FAIL;
}

// TLS 1.2 or newer, never renegotiated, no TLS compression.
HRESULT NewContext(const SSL_METHOD* method, SSL_CTX** out)
{
    // On any failure *out is left unwritten and the half-made context is freed.
    SSL_CTX* context = SSL_CTX_new(method);
    if (context == nullptr) return ContextFailure("SSL_CTX_new", nullptr);
    // SSL_CTX_set_options below returns the new option mask rather than a status, so only this
    // step can fail.
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1)
        return ContextFailure("minimum version", context);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    *out = context;
    return S_OK;
}

// OPENSSL_cleanse is used because a plain memset on a buffer about to be freed may be optimised
// away.
void Wipe(void* data, size_t size)
{
    if (size > 0) OPENSSL_cleanse(data, size);
}

} // namespace

// ---- set-up ----------------------------------------------------------------------

HRESULT COpenSSLLockManager::ThreadingSetup()
{
    g_TraceLog.TraceLine(TRACE_FLOW, " [%s]", "static HRESULT COpenSSLLockManager::ThreadingSetup()");
    // exchange returns the previous value: the first call gives S_OK, later ones S_FALSE until
    // ThreadingCleanup runs.
    return g_threadingReady.exchange(true) ? S_FALSE : S_OK;
}

HRESULT COpenSSLLockManager::ThreadingCleanup()
{
    g_TraceLog.TraceLine(TRACE_FLOW, " [%s]", "static HRESULT COpenSSLLockManager::ThreadingCleanup()");
    // S_OK only when setup had run; a cleanup without a setup gives S_FALSE.
    return g_threadingReady.exchange(false) ? S_OK : S_FALSE;
}

namespace CryptoModule {

HRESULT Initialize()
{
    if (g_initialized.load()) return S_OK;
    // The error strings are loaded so that ERR_error_string_n elsewhere in this file yields
    // readable text.
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
        unsigned long e = ERR_get_error();
        ERR_clear_error();
        g_TraceLog.TraceE(TRACE_SSL_ERROR, "OpenSSL cannot start (error %lu)", e);
        return e != 0 ? HRESULT_FROM_OPENSSL(e) : E_FAIL;
    }
    // Its result is ignored: S_FALSE only means the flag was already set.
    COpenSSLLockManager::ThreadingSetup();
    g_initialized.store(true);
    return S_OK;
}

void Uninitialize()
{
    if (!g_initialized.load()) return;
    // Clears only the calling thread's error queue; the rest of OpenSSL's state is left to process
    // exit.
    ERR_clear_error();
    COpenSSLLockManager::ThreadingCleanup();
    g_initialized.store(false);
}

BOOL IsInitialized() { return g_initialized.load() ? TRUE : FALSE; }

// The error queue is per thread; OpenSSL 3 frees the rest of a thread's state
// when the thread ends.
void ThreadCleanup() { ERR_clear_error(); }

// ---- TLS ---------------------------------------------------------------------------

HRESULT CreateClientSSLContext(SSL_CTX** context)
{
    // The CA file named in Feature.ini; null or empty means the system trust store alone.
    return CreateClientSSLContext(context, GetFeatureSSLCAFile());
}

HRESULT CreateClientSSLContext(SSL_CTX** context, const char* caFile)
{
    // On every failure *context is left as it was.
    if (context == nullptr) return E_INVALIDARG;
    SSL_CTX* c = nullptr;
    HRESULT hr = NewContext(TLS_client_method(), &c);
    if (FAILED(hr)) return hr;
    // The server must prove who it is: its chain must end in the system trust
    // store or in the installation's own CA file, and its name is checked per
    // connector (IOSSLConnector::SetPeerName).
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    // A missing system store is only a warning, since the CA file may still supply the trust
    // anchors; with neither, peer verification fails at the handshake.
    if (SSL_CTX_set_default_verify_paths(c) != 1) {
        g_TraceLog.TraceW(TRACE_WARNING | TRACE_CAT_SSL, "TLS context: no system trust store");
        ERR_clear_error();
    }
    if (caFile != nullptr && caFile[0] != '\0') {
        hr = AddCAFileToStore(SSL_CTX_get_cert_store(c), caFile);
        if (FAILED(hr)) {
            SSL_CTX_free(c);
            return hr;
        }
    }
    *context = c;
    return S_OK;
}

HRESULT AddCAFileToStore(X509_STORE* store, const char* caFile)
{
    if (store == nullptr || caFile == nullptr) return E_INVALIDARG;
    std::string pem;
    // The whole file is read into memory, bounded by CA_FILE_MAX, before OpenSSL parses it.
    HRESULT hr = ReadRegularFile(caFile, CA_FILE_MAX, pem);
    if (FAILED(hr)) {
        g_TraceLog.TraceE(TRACE_SSL_ERROR, "TLS context: cannot read CA file \"%s\": hr=0x%x", caFile, hr);
        return hr;
    }
    // The BIO reads pem in place; it is declared after pem, so it is freed first.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    // Gathers every certificate and CRL block in the file in one pass; a failed BIO skips parsing
    // and ends in the no-certificate failure below.
    STACK_OF(X509_INFO)* infos = bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    int added = 0;
    for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); i++) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        // Only certificates the store accepted are counted; the result of adding a CRL is ignored.
        if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) added++;
        if (info->crl != nullptr) X509_STORE_add_crl(store, info->crl);
    }
    // Peeked before freeing the list so the parse error is still available for the message.
    unsigned long e = ERR_peek_error();
    if (infos != nullptr) sk_X509_INFO_pop_free(infos, X509_INFO_free);
    // A file holding only CRLs counts as unusable even though its CRLs were added to the store.
    if (added == 0) {
        char text[256] = "no certificate in it";
        if (e != 0) ERR_error_string_n(e, text, sizeof text);
        g_TraceLog.TraceE(TRACE_SSL_ERROR, "TLS context: CA file \"%s\" unusable: %s", caFile, text);
        ERR_clear_error();
        return e != 0 ? HRESULT_FROM_OPENSSL(e) : HRESULT_FROM_OPENSSL(0);
    }
    ERR_clear_error(); // a certificate already in the store is no failure
    return S_OK;
}

// Loads the chain first, then the key, then checks that they match; each failure frees the context
// through ContextFailure.
HRESULT CreateServerSSLContext(SSL_CTX** context, const char* certFile, const char* keyFile)
{
    if (context == nullptr || certFile == nullptr || keyFile == nullptr) return E_INVALIDARG;
    SSL_CTX* c = nullptr;
    HRESULT hr = NewContext(TLS_server_method(), &c);
    if (FAILED(hr)) return hr;
    if (SSL_CTX_use_certificate_chain_file(c, certFile) != 1)
        return ContextFailure("certificate file", c);
    if (SSL_CTX_use_PrivateKey_file(c, keyFile, SSL_FILETYPE_PEM) != 1)
        return ContextFailure("private key file", c);
    if (SSL_CTX_check_private_key(c) != 1) return ContextFailure("key does not match", c);
    *context = c;
    return S_OK;
}

HRESULT FreeSSLContext(SSL_CTX** context)
{
    if (context == nullptr) return E_INVALIDARG;
    SSL_CTX_free(*context);
    *context = nullptr;
    return S_OK;
}

HRESULT CreateOSSLConnector(SSL_CTX* context, IOSSLConnectorCallback* callback, int type,
                            IOSSLConnector** connector)
{
    // type 0 is refused.
    if (context == nullptr || callback == nullptr || connector == nullptr || type == 0)
        return E_INVALIDARG;
    // Any connector already held is deleted first, so on a later failure *connector is left null,
    // not stale.
    if (*connector != nullptr) {
        delete *connector;
        *connector = nullptr;
    }
    COSSLConnector* made = new (std::nothrow) COSSLConnector();
    if (made == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = made->Initialize(context, callback, type);
    if (FAILED(hr)) {
        delete made;
        return hr;
    }
    *connector = made;
    return S_OK;
}

HRESULT ReleaseOSSLConnector(IOSSLConnector** connector)
{
    if (connector == nullptr) return E_INVALIDARG;
    delete *connector;
    *connector = nullptr;
    return S_OK;
}

// ---- credential scrambler -------------------------------------------------------------

BOOL EncryptBuffer(const std::string& key, const char* in, BYTE* out, int length)
{
    if (in == nullptr || out == nullptr || length == 0) return FALSE;
    // A fresh scrambler is keyed for each call, so no state carries from one buffer to the next.
    CStreamXOR256_1 scrambler;
    scrambler.SetKey(key);
    return scrambler.Encrypt(in, out, length);
}

BOOL DecryptBuffer(const std::string& key, const char* in, char* out, int length)
{
    if (in == nullptr || out == nullptr || length == 0) return FALSE;
    CStreamXOR256_1 scrambler;
    scrambler.SetKey(key);
    return scrambler.Decrypt(in, out, length);
}

std::string EncryptString(const std::string& key, const char* text)
{
    if (text == nullptr) return std::string();
    size_t length = strlen(text);
    if (length == 0 || length > MAX_SCRAMBLED_TEXT) return std::string();
    // One spare zeroed byte beyond the text.
    std::vector<BYTE> scrambled(length + 1, 0);
    std::string encoded;
    if (EncryptBuffer(key, text, scrambled.data(), static_cast<int>(length))) {
        // Base64 of n bytes takes 4*ceil(n/3) characters; for example, 10 bytes need 16, and the
        // room made is 4*10/3+6 = 19, which leaves space for the NUL.
        unsigned int outSize = static_cast<unsigned int>(4 * length / 3 + 5 + 1);
        encoded.assign(outSize, '\0');
        // Trims the string to the encoder's NUL, dropping the unused zero padding.
        if (SUCCEEDED(Base64Encode(scrambled.data(), encoded.data(), static_cast<unsigned int>(length), outSize)))
            encoded.resize(strlen(encoded.c_str()));
        else
            encoded.clear();
    }
    // The scrambled bytes are wiped whether or not the encoding succeeded.
    Wipe(scrambled.data(), scrambled.size());
    return encoded;
}

// Uses the proxy key from Feature.ini.
std::string EncryptString(const char* text) { return EncryptString(GetFeatureProxyKey(), text); }

std::string DecryptString(const std::string& key, const char* text)
{
    if (text == nullptr) return std::string();
    size_t length = strlen(text);
    // The input may be up to twice the plain limit, because encoded text is about 4/3 as long as
    // the bytes it carries.
    if (length == 0 || length > 2 * MAX_SCRAMBLED_TEXT) return std::string();
    // Generous for decoding: 16 characters give a 26-byte buffer for at most 12 decoded bytes.
    unsigned int outSize = static_cast<unsigned int>(4 * length / 3 + 5);
    std::vector<BYTE> decoded(outSize, 0);
    int n = 0;
    std::string plain;
    if (SUCCEEDED(Base64Decode(text, decoded.data(), outSize, &n)) && n > 0 &&
        static_cast<unsigned int>(n) <= outSize) {
        // One extra zeroed byte keeps the result NUL-terminated for the assign below.
        std::vector<char> buffer(static_cast<size_t>(n) + 1, 0);
        if (DecryptBuffer(key, reinterpret_cast<const char*>(decoded.data()), buffer.data(), n))
            plain.assign(buffer.data()); // up to the first NUL
        Wipe(buffer.data(), buffer.size());
    }
    Wipe(decoded.data(), decoded.size());
    return plain;
}

// The same Feature.ini proxy key as the matching EncryptString.
std::string DecryptString(const char* text) { return DecryptString(GetFeatureProxyKey(), text); }

} // namespace CryptoModule
