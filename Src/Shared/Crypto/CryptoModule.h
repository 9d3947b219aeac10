// The system's one wrapper around OpenSSL: library set-up for the process, the
// per-thread clean-up, the TLS contexts and connectors of the framed links
// (OSSLConnector.h) and the credential scrambler of Proxy.xml
// (StreamXOR256.h). The per-tunnel key exchange is CCryptoSession.
//
// Initialize runs once on the main thread before any other thread uses
// OpenSSL; Uninitialize after the last link and tunnel are gone. Both are
// idempotent. OpenSSL 3 locks itself and frees its own global state at exit,
// so neither installs lock callbacks nor tears the library down.
#pragma once

#include <string>

#include <openssl/ssl.h>

#include "OSSLConnector.h"
#include "Types.h"

// OpenSSL 3 locks itself, so there are no lock callbacks to install: these keep
// the module's set-up order and only record whether the set-up ran. Each
// returns S_OK when it changed the state, S_FALSE when it was already so.
class COpenSSLLockManager {
public:
    static HRESULT ThreadingSetup();
    static HRESULT ThreadingCleanup();
};

namespace CryptoModule {

// Loads the library's error strings and algorithms. S_OK, also when the module
// was set up already; 0x8081DExx when OpenSSL cannot start.
HRESULT Initialize();
// Clears the calling thread's error queue and marks the module down. Never
// calls OPENSSL_cleanup: the library frees itself at exit.
void Uninitialize();
BOOL IsInitialized();
// Empties the calling thread's OpenSSL error queue; harmless on a thread that
// never used OpenSSL. Call it where a thread finishes a piece of OpenSSL work.
void ThreadCleanup();

// ---- TLS ------------------------------------------------------------------------
// Client context of the server link: TLS 1.2 or newer, no renegotiation, the
// server certificate verified against the system trust store plus the file
// named by the Feature.ini key SSLCAFile when set.
HRESULT CreateClientSSLContext(SSL_CTX** context);
// The same with an explicit CA file (PEM, NULL or "" for none) in place of
// SSLCAFile. A CA file that cannot be read fails the call.
HRESULT CreateClientSSLContext(SSL_CTX** context, const char* caFile);
// Adds the certificates (and revocation lists) of a PEM CA file to the store.
// The file is read as ReadRegularFile reads it (O_NONBLOCK, a regular file
// only, at most CA_FILE_MAX bytes) and OpenSSL is handed its bytes, so that a
// FIFO under the name never hangs the caller. S_OK; ReadRegularFile's failure;
// 0x8081DExx when the text holds no certificate or cannot be parsed.
constexpr size_t CA_FILE_MAX = 4 * 1048576;
HRESULT AddCAFileToStore(X509_STORE* store, const char* caFile);
// Server context: TLS 1.2 or newer with the given PEM certificate (chain) and
// private key; the client is not asked for a certificate.
HRESULT CreateServerSSLContext(SSL_CTX** context, const char* certFile, const char* keyFile);
// Frees *context (when set) and clears it. E_INVALIDARG for NULL.
HRESULT FreeSSLContext(SSL_CTX** context);

// A new connector in *connector for the link callback, role OSSL_ROLE_CLIENT or
// OSSL_ROLE_SERVER. A connector already in *connector is destroyed first.
// E_INVALIDARG when context, callback or connector is NULL or the role is 0;
// on failure *connector stays NULL.
HRESULT CreateOSSLConnector(SSL_CTX* context, IOSSLConnectorCallback* callback, int type,
                            IOSSLConnector** connector);
// Destroys *connector (when set) and clears it. E_INVALIDARG for NULL.
HRESULT ReleaseOSSLConnector(IOSSLConnector** connector);

// ---- credential scrambler ---------------------------------------------------------
// Not encryption: it keeps proxy credentials out of plain sight in Proxy.xml,
// keyed with the Feature.ini ProxyKey text. Each call keys its own scrambler,
// so every function may run on any thread.
BOOL EncryptBuffer(const std::string& key, const char* in, BYTE* out, int length);
BOOL DecryptBuffer(const std::string& key, const char* in, char* out, int length);
// Scrambled and Base64-encoded text; empty for an empty text or any failure.
std::string EncryptString(const std::string& key, const char* text);
std::string EncryptString(const char* text); // keyed with ProxyKey
// Plain text back, cut at its first NUL; empty for an empty or undecodable text.
std::string DecryptString(const std::string& key, const char* text);
std::string DecryptString(const char* text); // keyed with ProxyKey

} // namespace CryptoModule
