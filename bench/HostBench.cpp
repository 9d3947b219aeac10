// The TAP road's costs. Outbound: frames sent on cvtap by a raw socket are read
// by the device's reader thread and handed through CHost::OnReadData to a
// counting unicast function (the classification alone is measured beside it).
// Inbound: frames given to HostModule::WriteData are queued, written by the
// writer thread and received by the raw socket. The TAP benchmarks need root;
// the process moves into a network namespace of its own first, so the
// interface never meets another one. Every benchmark reports heap allocations
// per frame ("allocs_per_frame": malloc, calloc and realloc on every thread,
// operator new included) and frames per second.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Host.h"
#include "HostNetToDeviceQueue.h"
#include "NetworkNamespace.h"
#include "NicDevice.h"

// ---- allocation counting (all threads: the reader and writer do the work) ---------

static std::atomic<uint64_t> g_heapCalls{0};

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

void* malloc(size_t n)
{
    g_heapCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t m)
{
    g_heapCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n)
{
    g_heapCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
}

namespace {

constexpr int kBatch = 32; // frames per iteration: within the interface's queue and the socket's buffer

std::atomic<uint64_t> g_unicast{0};
HRESULT Unicast(DWORD, BYTE*, DWORD)
{
    g_unicast.fetch_add(1, std::memory_order_relaxed);
    return S_OK;
}
HRESULT Broadcast(BYTE*, DWORD) { return S_OK; }
BOOL Filter(BYTE*, DWORD) { return FALSE; }

std::vector<BYTE> Frame(size_t length, bool broadcastMac)
{
    std::vector<BYTE> f(length, 0x5A);
    const BYTE peer[6] = {0x00, 0xEF, 1, 2, 3, 4};
    for (int i = 0; i < 6; i++) f[i] = broadcastMac ? 0xFF : peer[i];
    const BYTE src[6] = {0x02, 0, 0, 0, 0, 0x42};
    memcpy(f.data() + 6, src, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    const BYTE dst[4] = {10, 0, 0, 5};
    memcpy(f.data() + 30, dst, 4);
    return f;
}

// cvtap up in this process's own namespace, and a raw socket on it.
class CTapRig {
public:
    static CTapRig& Get()
    {
        static CTapRig rig;
        return rig;
    }
    const std::string& Error() const { return m_error; }
    int Wire() const { return m_wire; }

private:
    CTapRig()
    {
        if (geteuid() != 0) {
            m_error = "needs root for a TAP interface in a network namespace";
            return;
        }
        if (!cvtest::OwnNetworkNamespace()) {
            m_error = "no network namespace";
            return;
        }
        if (FAILED(HostModule::Initialize(inet_addr("10.0.0.1"), inet_addr("255.0.0.0"), HOST_DEVICE_TAP, Unicast,
                                          Broadcast, Filter))) {
            m_error = "the TAP device did not start";
            return;
        }
        m_wire = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        sockaddr_ll ll{};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_ALL);
        ll.sll_ifindex = static_cast<int>(if_nametoindex(HOST_TAP_NAME));
        int buffer = 8 << 20;
        setsockopt(m_wire, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
        if (m_wire < 0 || bind(m_wire, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0)
            m_error = "no raw socket on the interface";
    }
    ~CTapRig()
    {
        if (m_wire >= 0) close(m_wire);
        HostModule::Uninitialize(TRUE);
    }

    std::string m_error;
    int m_wire = -1;
};

void Report(benchmark::State& state, uint64_t heapBefore, uint64_t frames)
{
    state.counters["allocs_per_frame"] =
        frames ? static_cast<double>(g_heapCalls.load() - heapBefore) / static_cast<double>(frames) : 0;
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(frames) * state.range(0));
}

// Outbound: raw socket -> cvtap -> reader thread -> CHost::OnReadData -> unicast function.
void BM_TapRead(benchmark::State& state)
{
    CTapRig& rig = CTapRig::Get();
    if (!rig.Error().empty()) {
        state.SkipWithError(rig.Error().c_str());
        return;
    }
    std::vector<BYTE> frame = Frame(static_cast<size_t>(state.range(0)), false);
    uint64_t heap = g_heapCalls.load();
    uint64_t start = g_unicast.load();
    uint64_t lost = 0;
    for (auto _ : state) {
        uint64_t target = g_unicast.load() + kBatch;
        for (int i = 0; i < kBatch; i++) send(rig.Wire(), frame.data(), frame.size(), 0);
        // Wait for the batch; a frame the interface dropped counts as lost after 1 s without progress.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        uint64_t seen = g_unicast.load();
        while (seen < target && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
            uint64_t now = g_unicast.load();
            if (now != seen) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            seen = now;
        }
        if (seen < target) lost += target - seen;
    }
    Report(state, heap, g_unicast.load() - start);
    state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_TapRead)->Arg(64)->Arg(576)->Arg(1314)->UseRealTime();

// Inbound: HostModule::WriteData -> queue -> writer thread -> cvtap -> raw socket.
void BM_TapWrite(benchmark::State& state)
{
    CTapRig& rig = CTapRig::Get();
    if (!rig.Error().empty()) {
        state.SkipWithError(rig.Error().c_str());
        return;
    }
    std::vector<BYTE> frame = Frame(static_cast<size_t>(state.range(0)), true);
    BYTE buffer[2048];
    uint64_t heap = g_heapCalls.load();
    uint64_t frames = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) HostModule::WriteData(frame.data(), static_cast<DWORD>(frame.size()));
        int got = 0;
        while (got < kBatch) {
            pollfd p{rig.Wire(), POLLIN, 0};
            if (poll(&p, 1, 1000) != 1) break; // dropped frames end the wait
            sockaddr_ll from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(rig.Wire(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n == static_cast<ssize_t>(frame.size()) && from.sll_pkttype != PACKET_OUTGOING &&
                memcmp(buffer, frame.data(), 14) == 0)
                got++;
        }
        frames += static_cast<uint64_t>(got);
    }
    Report(state, heap, frames);
    state.counters["lost"] = static_cast<double>(state.iterations() * kBatch - frames);
}
BENCHMARK(BM_TapWrite)->Arg(64)->Arg(576)->Arg(1314)->UseRealTime();

// The classification and dispatch alone, as OnReadData runs them per frame.
void BM_RouteFrame(benchmark::State& state)
{
    std::vector<BYTE> frame = Frame(static_cast<size_t>(state.range(0)), false);
    uint64_t heap = g_heapCalls.load();
    for (auto _ : state) {
        CHost::RouteFrame(frame.data(), static_cast<DWORD>(frame.size()), Unicast, Broadcast, Filter);
        benchmark::ClobberMemory();
    }
    Report(state, heap, state.iterations());
}
BENCHMARK(BM_RouteFrame)->Arg(64)->Arg(1314);

} // namespace
