// Reliable UDP on a real interface: (a) the handshake of a listening and a
// connecting bridge, (b) one blob of 4 KiB or 64 KiB from one P2P transport
// to another through two connected reliable-UDP bridges, until the receiving
// session has it whole. Real sockets, real message loop and windowed timers.
//
// The bridges never connect to loopback addresses, so the run enters a network
// namespace of its own with a veth interface carrying 10.77.0.1 (needs root;
// the benchmarks report an error without).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "TransportTestKit.h"
#include "TrivialUDPTransportBridge.h"
#include "Window.h"
#include "WindowedTimerHandler.h"

namespace {

const GUID kToken = {0x7ED9, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

bool PrivateNetwork()
{
    static int ready = -1;
    if (ready >= 0) return ready == 1;
    ready = 0;
    if (unshare(CLONE_NEWNET) != 0) return false;
    const char* commands[] = {
        "ip link set lo up", "ip link add d0 type veth peer name d1", "ip link set d1 up",
        "ip addr add 10.77.0.1/24 dev d0", "ip link set d0 up",
    };
    for (const char* c : commands)
        if (system(c) != 0) return false;
    WTGlobalInitialize();
    ready = 1;
    return true;
}

uint64_t NowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

template <class F>
bool PumpUntil(F done, uint64_t limitUs = 10000000)
{
    uint64_t end = NowUs() + limitUs;
    while (!done()) {
        if (NowUs() > end) return false;
        PumpPendingMessages();
        usleep(20);
    }
    return true;
}

// Records the state reports and the listening endpoints of one bridge.
class CStateSink : public CP2PTransportBridgeEventSink {
public:
    void OnListening(const P2PEndpointList& l, DWORD, DWORD) override { listening = l; }
    void OnConnectingEndpoints(const P2PEndpointList&, WORD) override {}
    void OnUpdatedListeningEndpoints(const P2PEndpointList&) override {}
    void OnListenerConnectorSwitch() override {}
    void OnUDPSwitchListeningEndpoints(const P2PEndpointList&) override {}
    HRESULT OnReceived(HRESULT, DWORD, const BYTE*, size_t, DWORD) override { return S_OK; }
    HRESULT OnSent(HRESULT, DWORD, const BYTE*, size_t, DWORD) override { return S_OK; }
    HRESULT OnTransportBridgeStateChange(DWORD, EBridgeState s, HRESULT, DWORD) override
    {
        state = s;
        return S_OK;
    }
    P2PEndpointList listening;
    EBridgeState state = eBridgeIdle;
};

void BM_RudpHandshake(benchmark::State& state)
{
    if (!PrivateNetwork()) {
        state.SkipWithError("needs root for a network namespace");
        return;
    }
    for (auto _ : state) {
        CStateSink ls, cs;
        CP2PTransportBridge *l = nullptr, *c = nullptr;
        CTrivialUDPTransportBridge::CreateBridge(&l, 1, &ls, eUnknown, eUnknown, nullptr, nullptr);
        CTrivialUDPTransportBridge::CreateBridge(&c, 2, &cs, eUnknown, eUnknown, nullptr, nullptr);
        l->P2PListen(0, 0, FALSE);
        P2PEndpointList target, connecting;
        for (auto& e : ls.listening)
            if (e.address == "10.77.0.1") target.push_back(e);
        c->Connect(target, &connecting);
        if (!PumpUntil([&] { return ls.state == eBridgeConnected && cs.state == eBridgeConnected; }))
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
    CStateSink listenState;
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
        P2PEndpointList target, connecting;
        for (auto& e : listenState.listening)
            if (e.address == "10.77.0.1") target.push_back(e);
        bb->Connect(target, &connecting);
        // Connected, verified by the nonces, and chosen as each side's default.
        ok = PumpUntil([&] { return !a.recorder.changes.empty() && !b.recorder.changes.empty(); });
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
        if (!PumpUntil([&] { return !pair.b.recorder.received.empty(); })) {
            state.SkipWithError("blob not delivered");
            break;
        }
        bytes += size;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RudpBlob)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
