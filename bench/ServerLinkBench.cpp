// The relayed road's last step, one 1314-byte frame's routed packet (Mt 99,
// 1408 bytes on the wire) after another to a receiving link over loopback,
// plain and under TLS:
//   BM_RelayedSend  the packet sent on the caller's thread (CClientSocket::
//                   SendMsg), which waits while the socket is full;
//   BM_RelayedPost  the packet copied into the link's transmit ring
//                   (CClientSocket::PostFrame) and sent by the link's sender
//                   in runs; the caller never waits, and what the full ring
//                   cannot take is dropped.
// Each iteration hands over one packet; the run ends when the receiver has
// every packet the link took. delivered_per_s and MB_per_s are the frames
// delivered (payload: the frame's bytes) per second, from the first packet
// handed over to the last one received; caller_ns is the caller's own time
// per packet, dropped the share the ring refused.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "BenchFrame.h"
#include "BenchLinks.h"
#include "ClientSocket.h"
#include "CryptoModule.h"
#include "FeatureScope.h"
#include "LoopbackListener.h"
#include "RoutedNotification.h"

namespace {

constexpr DWORD kFrame = 1314;

class LinkEvents : public IClientSocketCallback, public LinkState {
public:
    void OnNewMsg(CNetData*) override {}
    void OnConnect() override { Connected(); }
    void OnClose(HRESULT) override { Closed(); }
};

void BM_Relayed(benchmark::State& state, bool queued, bool tls)
{
    static Certs certs;
    FeatureScope features{{"SSL", tls ? "1" : "0"}, {"SSLCAFile", certs.cert.c_str()}, {"TcpHeartBeat", "0"}};
    CryptoModule::Initialize();
    SSL_CTX* serverCtx = nullptr;
    if (tls) CryptoModule::CreateServerSSLContext(&serverCtx, certs.cert.c_str(), certs.key.c_str());
    CClientSocket::GlobalInitialize();
    LinkEvents events;
    CClientSocket* link = nullptr;
    auto* server = new CountingLink;
    server->SocketBase_Initialize(tls ? TCPBASE_SSL_SERVER : TCPBASE_SSL_NONE, serverCtx, FALSE);
    uint16_t port = 0;
    int l = ListenOnLoopback(1, &port);
    CClientSocket::Create(FALSE, "bench", &events, &link);
    link->Connect(nullptr, "localhost", port); // by name: TLS checks the certificate for it
    server->SocketBase_Accept(nullptr, accept(l, nullptr, nullptr));
    close(l);
    if (!events.WaitConnected() || !server->WaitConnected()) {
        state.SkipWithError("link did not connect");
    } else {
        CRoutedNotificationHeader header;
        header.SourceAddress = 0x0100000A;
        header.DestinationAddress = 0x0200000A;
        header.RoutedType = CRoutedNotificationHeader::ROUTED_TUNNEL_PACKET;
        std::vector<BYTE> frame = BenchFrame(kFrame, true, header.DestinationAddress);
        CNetData packet;
        CRoutedNotification::PackPeerFrame(&packet, header, 0, frame.data(), kFrame);
        uint64_t dropped = 0;
        auto started = std::chrono::steady_clock::now();
        for (auto _ : state) {
            HRESULT hr = queued ? link->PostFrame(&packet) : link->SendMsg(&packet);
            if (hr == E_SOCKET_NOBUFS) {
                dropped++;
            } else if (FAILED(hr)) {
                state.SkipWithError("send failed");
                break;
            }
        }
        double callerNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count();
        const uint64_t want = state.iterations() - dropped;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server->packets.load() < want && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (server->packets.load() != want) state.SkipWithError("packets lost or doubled");
        // Until the last packet arrived, not only the caller's loop.
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.counters["delivered_per_s"] = static_cast<double>(want) / seconds;
        state.counters["MB_per_s"] = static_cast<double>(want * kFrame) / seconds / 1e6;
        state.counters["caller_ns"] = callerNs / static_cast<double>(state.iterations());
        state.counters["dropped"] = static_cast<double>(dropped) / static_cast<double>(state.iterations());
    }
    link->ClearCallback();
    link->Close();
    link->WaitEnded();
    link->Release();
    server->SocketBase_Close(S_OK);
    server->WaitClosed();
    server->Release();
    CClientSocket::GlobalUninitialize();
    CryptoModule::FreeSSLContext(&serverCtx);
}

void BM_RelayedSend(benchmark::State& state) { BM_Relayed(state, false, state.range(0) != 0); }
void BM_RelayedPost(benchmark::State& state) { BM_Relayed(state, true, state.range(0) != 0); }

} // namespace

BENCHMARK(BM_RelayedSend)->ArgName("tls")->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RelayedPost)->ArgName("tls")->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);
