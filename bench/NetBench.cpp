// One-way throughput over loopback TCP of 1357-byte packets: a framed link
// (CTcpBase over CStdTcpDevice, plain and under TLS) against a raw TCP socket
// pushing the same wire bytes (1357 + 40 per packet) in the same run. Each
// iteration sends one packet; the run ends when the receiver has taken them all.
// items/s is packets per second, bytes/s the payload rate.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "LoopbackListener.h"
#include "CryptoModule.h"
#include "StdTcpDevice.h"
#include "TcpBase.h"

namespace {

constexpr DWORD kPayload = 1357;
constexpr DWORD kWire = kPayload + NETDATA_HEADER_SIZE;

void TcpPair(int* client, int* server)
{
    uint16_t port = 0;
    int l = ListenOnLoopback(1, &port);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    *server = accept(l, nullptr, nullptr);
    *client = c;
    close(l);
}

// The raw reference: blocking send() of the same wire bytes, a thread reading.
void BM_RawTcp(benchmark::State& state)
{
    int c, s;
    TcpPair(&c, &s);
    int buf = 2097152; // the same buffers the devices ask for
    for (int fd : {c, s}) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    }
    std::atomic<uint64_t> received{0};
    std::thread reader([&] {
        std::vector<char> b(64 * 1024);
        ssize_t n;
        while ((n = recv(s, b.data(), b.size(), 0)) > 0) received += static_cast<uint64_t>(n);
    });
    std::vector<BYTE> wire(kWire, 0x5A);
    uint64_t sent = 0;
    for (auto _ : state) {
        DWORD off = 0;
        while (off < kWire) {
            ssize_t n = send(c, wire.data() + off, kWire - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<DWORD>(n);
        }
        sent += kWire;
    }
    while (received.load() < sent) std::this_thread::yield();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kPayload);
    shutdown(c, SHUT_RDWR);
    reader.join();
    close(c);
    close(s);
}

// Receiving end: counts packets.
class CountingLink : public CTcpBase<CStdTcpDevice> {
public:
    std::atomic<uint64_t> packets{0};
    std::mutex m;
    std::condition_variable cv;
    bool connected = false, closed = false;

    CountingLink() { AddRef(); }
    void SocketBase_OnConnect() override
    {
        std::lock_guard<std::mutex> g(m);
        connected = true;
        cv.notify_all();
    }
    void SocketBase_OnNewMsg(CNetData*) override { ++packets; }
    void SocketBase_OnClose(HRESULT) override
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

void BM_FramedLink(benchmark::State& state, bool tls)
{
    static Certs certs;
    CryptoModule::Initialize();
    SSL_CTX* serverCtx = nullptr;
    SSL_CTX* clientCtx = nullptr;
    if (tls) {
        CryptoModule::CreateServerSSLContext(&serverCtx, certs.cert.c_str(), certs.key.c_str());
        CryptoModule::CreateClientSSLContext(&clientCtx, certs.cert.c_str());
    }
    auto* sender = new CountingLink;
    auto* receiver = new CountingLink;
    sender->SocketBase_Initialize(tls ? TCPBASE_SSL_CLIENT : TCPBASE_SSL_NONE, clientCtx, FALSE);
    receiver->SocketBase_Initialize(tls ? TCPBASE_SSL_SERVER : TCPBASE_SSL_NONE, serverCtx, FALSE);
    // The sender connects by name, so that TLS verifies the certificate for "localhost".
    uint16_t port = 0;
    int l = ListenOnLoopback(1, &port);
    sender->SocketBase_Connect(nullptr, "localhost", port);
    receiver->SocketBase_Accept(nullptr, accept(l, nullptr, nullptr));
    close(l);
    if (!sender->WaitConnected() || !receiver->WaitConnected()) {
        state.SkipWithError("link did not connect");
    } else {
        std::vector<BYTE> payload(kPayload, 0x5A);
        CNetData packet;
        packet.Init(PT_COMPUTER, MT_PEER_DATA, payload.data(), kPayload);
        for (auto _ : state) {
            if (FAILED(sender->SocketBase_SendMsg(&packet))) {
                state.SkipWithError("send failed");
                break;
            }
        }
        const uint64_t want = state.iterations();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (receiver->packets.load() < want && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        if (receiver->packets.load() < want) state.SkipWithError("packets lost");
        state.SetItemsProcessed(state.iterations());
        state.SetBytesProcessed(state.iterations() * kPayload);
    }
    sender->SocketBase_Close(S_OK);
    receiver->SocketBase_Close(S_OK);
    sender->WaitClosed();
    receiver->WaitClosed();
    sender->Release();
    receiver->Release();
    CryptoModule::FreeSSLContext(&serverCtx);
    CryptoModule::FreeSSLContext(&clientCtx);
}

void BM_FramedLinkPlain(benchmark::State& state) { BM_FramedLink(state, false); }
void BM_FramedLinkTls(benchmark::State& state) { BM_FramedLink(state, true); }

} // namespace

BENCHMARK(BM_RawTcp)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FramedLinkPlain)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FramedLinkTls)->UseRealTime()->MinTime(1.0);
