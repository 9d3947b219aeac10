// The relayed tunnel's two roads through the peer manager, with a fake server
// link and host: outbound from the host side's unicast call (peer lookup,
// LZO when on, the one-step routed packet) to the bytes handed to the
// send-to-server function, and inbound from a Mt 99 packet (read in place,
// LZO when on) to the write-to-host function. Beside them the protocol's own
// encode and decode of the same frame (as protocol_bench measures them), the
// floor the roads are held against.
//
// Arguments: frame bytes (64, 576, 1314), LZO (0 plain, 1 on), content
// (0 compressible, 1 random). Counters: frames/s, allocations per frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "AllocCount.h"
#include "BenchFrame.h"
#include "FeatureScope.h"
#include "NetData.h"
#include "PeerData.h"
#include "PeerMgr.h"
#include "PeerModule.h"
#include "RoutedNotification.h"

namespace {

constexpr DWORD kHost = 0x0100000A; // 10.0.0.1
constexpr DWORD kPeer = 0x0200000A; // 10.0.0.2

size_t g_bytesSent = 0;
size_t g_bytesWritten = 0;

HRESULT SendToServer(CNetData* packet)
{
    benchmark::DoNotOptimize(packet->GetBuffer());
    g_bytesSent += packet->Length + NETDATA_HEADER_SIZE;
    return S_OK;
}

HRESULT WriteToHost(BYTE* frame, DWORD length)
{
    benchmark::DoNotOptimize(frame);
    g_bytesWritten += length;
    return S_OK;
}

// The manager up for one benchmark with LZO on or off.
class ManagerUp {
public:
    explicit ManagerUp(bool lzo) : m_features({{"P2P", "0"}, {"Encrypt", "0"}, {"Compress", lzo ? "1" : "0"}})
    {
        PeerModule::Initialize(kHost, nullptr, SendToServer, WriteToHost);
    }
    ~ManagerUp()
    {
        PeerModule::Uninitialize();
        CPeerMgr::ReleaseInstance();
    }

private:
    FeatureScope m_features;
};

void Label(benchmark::State& state)
{
    state.SetLabel(std::string(state.range(1) ? "lzo" : "plain") + (state.range(2) ? " random" : " compressible"));
}

void Frames(benchmark::internal::Benchmark* b)
{
    for (int size : {64, 576, 1314})
        for (int lzo : {0, 1})
            for (int random : {0, 1}) b->Args({size, lzo, random});
}

void Report(benchmark::State& state, AllocCounter& count)
{
    count.Report(state, 1);
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
    Label(state);
}

// The Mt 99 packet the peer's outbound road makes, as this side receives it.
CNetData InboundPacket(const std::vector<BYTE>& frame, bool lzo)
{
    CNetData sent;
    std::vector<BYTE> wire;
    {
        ManagerUp up(lzo);
        static std::vector<BYTE>* capture;
        capture = &wire;
        auto grab = [](CNetData* p) -> HRESULT {
            BYTE* b = p->GetBuffer();
            capture->assign(b, b + NETDATA_HEADER_SIZE + p->Length);
            return S_OK;
        };
        CPeerMgr::GetInstance()->Initialize(kHost, nullptr, grab, WriteToHost);
        PeerModule::SendHostMessage(kPeer, const_cast<BYTE*>(frame.data()), static_cast<DWORD>(frame.size()));
    }
    // From the peer: source and destination swapped.
    std::swap_ranges(wire.begin() + 40, wire.begin() + 44, wire.begin() + 44);
    CNetData packet;
    packet.SetHeader(wire.data(), NETDATA_HEADER_SIZE);
    BYTE* buffer = static_cast<BYTE*>(malloc(wire.size()));
    memcpy(buffer, wire.data(), wire.size());
    packet.AttachBuffer(buffer);
    return packet;
}

// A frame of the peer to this computer, from the peer's own address with a
// 20-byte IPv4 header, which the peer object's inbound checks pass.
std::vector<BYTE> FrameFromThePeer(benchmark::State& state)
{
    std::vector<BYTE> f = BenchFrame(static_cast<DWORD>(state.range(0)), state.range(2) != 0, kHost);
    f[14] = 0x45;
    memcpy(&f[26], &kPeer, 4);
    return f;
}

} // namespace

// Host side's unicast call -> peer lookup -> relayed tunnel -> send-to-server.
static void BM_PeerOutbound(benchmark::State& state)
{
    std::vector<BYTE> frame = BenchFrame(static_cast<DWORD>(state.range(0)), state.range(2) != 0, kPeer);
    ManagerUp up(state.range(1) != 0);
    PeerModule::SendHostMessage(kPeer, frame.data(), static_cast<DWORD>(frame.size())); // peer made
    AllocCounter count;
    for (auto _ : state)
        PeerModule::SendHostMessage(kPeer, frame.data(), static_cast<DWORD>(frame.size()));
    Report(state, count);
}
BENCHMARK(BM_PeerOutbound)->Apply(Frames);

// Mt 99 packet -> peer lookup -> nested packet's sums -> CPeerData read in
// place (LZO) -> the peer's source checked -> write-to-host.
static void BM_PeerInbound(benchmark::State& state)
{
    std::vector<BYTE> frame = FrameFromThePeer(state);
    CNetData packet = InboundPacket(frame, state.range(1) != 0);
    ManagerUp up(state.range(1) != 0);
    size_t written = g_bytesWritten;
    PeerModule::HandleProtNetData(&packet); // peer made
    if (g_bytesWritten - written != frame.size()) state.SkipWithError("frame not delivered");
    AllocCounter count;
    for (auto _ : state) PeerModule::HandleProtNetData(&packet);
    Report(state, count);
}
BENCHMARK(BM_PeerInbound)->Apply(Frames);

// The protocol's one-step encode of the same frame, without the peer manager.
static void BM_ProtocolEncode(benchmark::State& state)
{
    std::vector<BYTE> frame = BenchFrame(static_cast<DWORD>(state.range(0)), state.range(2) != 0, kPeer);
    CRoutedNotificationHeader header;
    header.SourceAddress = kHost;
    header.DestinationAddress = kPeer;
    header.RoutedType = CRoutedNotification::ROUTED_TUNNEL_PACKET;
    AllocCounter count;
    for (auto _ : state) {
        CNetData outer;
        CRoutedNotification::PackPeerFrame(&outer, header, CPeerData::KIND_PLAIN, frame.data(),
                                           static_cast<DWORD>(frame.size()));
        benchmark::DoNotOptimize(outer.GetBuffer());
    }
    Report(state, count);
}
BENCHMARK(BM_ProtocolEncode)->Args({64, 0, 0})->Args({576, 0, 0})->Args({1314, 0, 0});

// The protocol's in-place decode of the same packet, checksums of the nested
// packet included.
static void BM_ProtocolDecode(benchmark::State& state)
{
    std::vector<BYTE> frame = BenchFrame(static_cast<DWORD>(state.range(0)), state.range(2) != 0, kPeer);
    CNetData packet = InboundPacket(frame, false);
    AllocCounter count;
    for (auto _ : state) {
        CRoutedNotificationHeader header;
        const BYTE* data;
        DWORD length, innerLength;
        CRoutedNotification::ReadData(packet.GetBuffer() + NETDATA_HEADER_SIZE, packet.Length, &header, &data,
                                      &length);
        if (CNetData::CheckWire(data, length, &innerLength) != 0) state.SkipWithError("bad inner packet");
        BYTE kind;
        const BYTE* out;
        DWORD outLength;
        CPeerData::ReadFrame(data + NETDATA_HEADER_SIZE, innerLength, &kind, &out, &outLength);
        benchmark::DoNotOptimize(out);
    }
    Report(state, count);
}
BENCHMARK(BM_ProtocolDecode)->Args({64, 0, 0})->Args({576, 0, 0})->Args({1314, 0, 0});
