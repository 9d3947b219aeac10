// What the link benchmarks share: the receiving end of a framed TCP link
// that counts packets, and a self-signed server certificate for "localhost"
// (and its key) for links under TLS, all over loopback.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "StdTcpDevice.h"
#include "TcpBase.h"

namespace {

// Whether a link came up or ended, for the thread that waits for it.
struct LinkState {
    std::mutex m;
    std::condition_variable cv;
    bool connected = false, closed = false;

    void Connected()
    {
        std::lock_guard<std::mutex> g(m);
        connected = true;
        cv.notify_all();
    }
    void Closed()
    {
        std::lock_guard<std::mutex> g(m);
        closed = true;
        cv.notify_all();
    }
    bool WaitConnected()
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(10), [&] { return connected || closed; }) && connected;
    }
    void WaitClosed()
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, std::chrono::seconds(10), [&] { return closed; });
    }
};

// Receiving end: counts packets.
class CountingLink : public CTcpBase<CStdTcpDevice>, public LinkState {
public:
    std::atomic<uint64_t> packets{0};

    CountingLink() { AddRef(); }
    void SocketBase_OnConnect() override { Connected(); }
    void SocketBase_OnNewMsg(CNetData*) override { ++packets; }
    void SocketBase_OnClose(HRESULT) override { Closed(); }
};

// A self-signed server certificate for "localhost", made once per process.
struct Certs {
    std::string dir, cert, key;
    Certs()
    {
        char tmpl[] = "/tmp/cvnet-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        cert = dir + "/cert.pem";
        key = dir + "/key.pem";
        EVP_PKEY* k = EVP_EC_gen("P-256");
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, k);
        X509_NAME* n = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(x, n);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost");
        X509_add_ext(x, san, -1);
        X509_EXTENSION_free(san);
        X509_sign(x, k, EVP_sha256());
        FILE* f = fopen(cert.c_str(), "w");
        PEM_write_X509(f, x);
        fclose(f);
        f = fopen(key.c_str(), "w");
        PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
        fclose(f);
        X509_free(x);
        EVP_PKEY_free(k);
    }
    ~Certs()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

} // namespace
