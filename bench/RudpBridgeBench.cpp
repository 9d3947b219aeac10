// Reliable UDP on a real interface: (a) the handshake of a listening and a
// connecting bridge, (b) one blob of 4 KiB or 64 KiB from one P2P transport
// to another through two connected reliable-UDP bridges, until the receiving
// session has it whole. Real sockets, real message loop and windowed timers.
//
// The bridges never connect to loopback addresses, so the run enters a network
// namespace of its own with a veth interface carrying 10.77.0.1 (needs root;
// the benchmarks report an error without).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "RudpTestKit.h"
#include "TransportTestKit.h"
#include "TrivialUDPTransportBridge.h"

namespace {

const GUID kToken = {0x7ED9, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

bool PrivateNetwork()
{
    static int ready = -1;
    if (ready < 0) ready = cvtest::OwnRudpNetwork() ? 1 : 0;
    return ready == 1;
}

constexpr auto kLimit = std::chrono::seconds(10);

void BM_RudpHandshake(benchmark::State& state)
{
    if (!PrivateNetwork()) {
        state.SkipWithError("needs root for a network namespace");
        return;
    }
    for (auto _ : state) {
        cvtest::CEchoSink ls, cs;
        CP2PTransportBridge *l = nullptr, *c = nullptr;
        CTrivialUDPTransportBridge::CreateBridge(&l, 1, &ls, eUnknown, eUnknown, nullptr, nullptr);
        CTrivialUDPTransportBridge::CreateBridge(&c, 2, &cs, eUnknown, eUnknown, nullptr, nullptr);
        l->P2PListen(0, 0, FALSE);
        P2PEndpointList connecting;
        c->Connect(ls.Target(), &connecting);
        if (!cvtest::PumpFor(kLimit, [&] { return ls.state == eBridgeConnected && cs.state == eBridgeConnected; }))
            state.SkipWithError("no handshake");
        state.PauseTiming();
        l->Close();
        c->Close();
        PumpPendingMessages();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RudpHandshake)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Two sessions, each with one reliable-UDP bridge, connected to each other.
struct CSessionPair {
    CTestSession a, b;
    CP2PTransportBridge *ba = nullptr, *bb = nullptr;
    cvtest::CEchoSink listenState;
    bool ok = false;

    CSessionPair()
    {
        CTrivialUDPTransportBridge::CreateBridge(&ba, GenerateBridgeId(), &listenState, eUnknown, eUnknown, nullptr,
                                                 nullptr);
        CTrivialUDPTransportBridge::CreateBridge(&bb, GenerateBridgeId(), &b, eUnknown, eUnknown, nullptr, nullptr);
        ba->P2PListen(0, 0, FALSE);
        ba->SetEventSink(&a);
        a.AddBridge(ba, &kToken);
        b.AddBridge(bb, &kToken);
        P2PEndpointList connecting;
        bb->Connect(listenState.Target(), &connecting);
        // Connected, verified by the nonces, and chosen as each side's default.
        ok = cvtest::PumpFor(kLimit, [&] { return !a.recorder.changes.empty() && !b.recorder.changes.empty(); });
    }
};

void BM_RudpBlob(benchmark::State& state)
{
    if (!PrivateNetwork()) {
        state.SkipWithError("needs root for a network namespace");
        return;
    }
    size_t size = static_cast<size_t>(state.range(0));
    CSessionPair pair;
    if (!pair.ok) {
        state.SkipWithError("bridges not connected");
        return;
    }
    std::vector<BYTE> data(size, 0x5A);
    uint64_t bytes = 0;
    for (auto _ : state) {
        pair.b.recorder.received.clear();
        DWORD id;
        pair.a.Send(0, 0, data.data(), data.size(), &id, 0, 1);
        if (!cvtest::PumpFor(kLimit, [&] { return !pair.b.recorder.received.empty(); })) {
            state.SkipWithError("blob not delivered");
            break;
        }
        bytes += size;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RudpBlob)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
