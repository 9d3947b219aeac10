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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchLinks.h"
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
