// The packet path's protocol costs: encoding and decoding one relayed frame,
// stream reassembly at several block sizes and of datagrams, and the checksum,
// each beside a memcpy of the same bytes. Every benchmark reports heap
// allocations per frame ("allocs_per_frame": every malloc/calloc/realloc,
// operator new included; "news_per_frame": operator new alone). Packet blocks
// taken from the packet code's per-thread stock (PacketBlock.h) are not heap
// calls and do not count.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "AllocCount.h"
#include "MsgQueue.h"
#include "NetData.h"
#include "PeerData.h"
#include "RoutedNotification.h"

namespace {

constexpr DWORD kFrameBytes = 1314; // an Ethernet frame as the TAP reader hands it over

std::vector<BYTE> Frame()
{
    std::vector<BYTE> f(kFrameBytes);
    for (size_t i = 0; i < f.size(); i++) f[i] = static_cast<BYTE>(i * 13 + 5);
    return f;
}

// This computer (10.0.0.1) relays a tunnel packet to 10.0.0.2.
CRoutedNotificationHeader RoutedHeader()
{
    CRoutedNotificationHeader h;
    h.SourceAddress = 0x0100000A;
    h.DestinationAddress = 0x0200000A;
    h.RoutedType = CRoutedNotification::ROUTED_TUNNEL_PACKET;
    return h;
}

// One received block holding one packet, taken out of the queue.
bool Receive(CMsgQueue& queue, const std::vector<BYTE>& wire, CNetData* packet)
{
    queue.Append(wire.data(), static_cast<DWORD>(wire.size()));
    return queue.GetNextPacket(packet) == 0;
}

// The relayed frame's wire bytes: CPeerData in a CNetData in a CRoutedNotification in a CNetData.
std::vector<BYTE> RelayedWire(WORD seq)
{
    std::vector<BYTE> frame = Frame();
    CPeerData peer;
    peer.SetData(frame.data(), kFrameBytes);
    CNetData inner;
    inner.Pack(PT_COMPUTER, MT_PEER_DATA, &peer);
    CRoutedNotification routed;
    static_cast<CRoutedNotificationHeader&>(routed) = RoutedHeader();
    routed.SetData(inner.GetBuffer(), inner.Length + NETDATA_HEADER_SIZE);
    CNetData outer;
    outer.Pack(PT_COMPUTER, MT_ROUTED_NOTIFICATION, &routed);
    outer.SetSeq(seq);
    const BYTE* b = outer.GetBuffer();
    return std::vector<BYTE>(b, b + outer.Length + NETDATA_HEADER_SIZE);
}

} // namespace

// ---- baselines ----------------------------------------------------------------------

static void BM_MemcpyRelayedWire(benchmark::State& state)
{
    std::vector<BYTE> src = RelayedWire(1), dst(src.size());
    AllocCounter count;
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    count.Report(state, 1);
    state.SetBytesProcessed(state.iterations() * src.size());
}
BENCHMARK(BM_MemcpyRelayedWire);

static void BM_ChecksumRelayedWire(benchmark::State& state)
{
    std::vector<BYTE> src = RelayedWire(1);
    AllocCounter count;
    for (auto _ : state) {
        BYTE sum = NetByteSum(src.data(), src.size());
        benchmark::DoNotOptimize(sum);
    }
    count.Report(state, 1);
    state.SetBytesProcessed(state.iterations() * src.size());
}
BENCHMARK(BM_ChecksumRelayedWire);

// ---- one relayed frame ------------------------------------------------------------

// Frame -> CPeerData -> packed -> wrapped in a CRoutedNotification -> packed again.
static void BM_EncodeRelayedFrame(benchmark::State& state)
{
    std::vector<BYTE> frame = Frame();
    AllocCounter count;
    for (auto _ : state) {
        CPeerData peer;
        peer.SetData(frame.data(), kFrameBytes);
        CNetData inner;
        inner.Pack(PT_COMPUTER, MT_PEER_DATA, &peer);
        CRoutedNotification routed;
        static_cast<CRoutedNotificationHeader&>(routed) = RoutedHeader();
        routed.SetData(inner.GetBuffer(), inner.Length + NETDATA_HEADER_SIZE);
        CNetData outer;
        outer.Pack(PT_COMPUTER, MT_ROUTED_NOTIFICATION, &routed);
        outer.SetSeq(1);
        benchmark::DoNotOptimize(outer.GetBuffer());
    }
    count.Report(state, 1);
}
BENCHMARK(BM_EncodeRelayedFrame);

// Wire bytes -> CMsgQueue -> CRoutedNotification -> nested CNetData -> CPeerData.
static void BM_DecodeRelayedFrame(benchmark::State& state)
{
    std::vector<BYTE> wire = RelayedWire(1);
    CMsgQueue queue(CMsgQueue::MAX_CHUNKS);
    AllocCounter count;
    for (auto _ : state) {
        CNetData outer;
        if (!Receive(queue, wire, &outer)) state.SkipWithError("no packet");
        CRoutedNotification routed;
        outer.Unpack(&routed);
        CNetData inner;
        inner.SetWire(routed.GetData(), routed.GetDataSize());
        CPeerData peer;
        inner.Unpack(&peer);
        benchmark::DoNotOptimize(peer.GetDataSize());
    }
    count.Report(state, 1);
}
BENCHMARK(BM_DecodeRelayedFrame);

// The same two roads without the 1500-byte message objects: the frame is
// copied once per packet and read in place.
static void BM_EncodeRelayedFrameInPlace(benchmark::State& state)
{
    std::vector<BYTE> frame = Frame();
    const CRoutedNotificationHeader header = RoutedHeader();
    AllocCounter count;
    for (auto _ : state) {
        CNetData inner;
        CPeerData::PackFrame(&inner, CPeerData::KIND_PLAIN, frame.data(), kFrameBytes);
        CNetData outer;
        CRoutedNotification::PackData(&outer, header, inner.GetBuffer(), inner.Length + NETDATA_HEADER_SIZE);
        outer.SetSeq(1);
        benchmark::DoNotOptimize(outer.GetBuffer());
    }
    count.Report(state, 1);
}
BENCHMARK(BM_EncodeRelayedFrameInPlace);

// The same in one step: the frame is copied once, into the one packet buffer.
static void BM_EncodeRelayedFrameOneStep(benchmark::State& state)
{
    std::vector<BYTE> frame = Frame();
    const CRoutedNotificationHeader header = RoutedHeader();
    AllocCounter count;
    for (auto _ : state) {
        CNetData outer;
        CRoutedNotification::PackPeerFrame(&outer, header, CPeerData::KIND_PLAIN, frame.data(), kFrameBytes);
        outer.SetSeq(1);
        benchmark::DoNotOptimize(outer.GetBuffer());
    }
    count.Report(state, 1);
}
BENCHMARK(BM_EncodeRelayedFrameOneStep);

static void BM_DecodeRelayedFrameInPlace(benchmark::State& state)
{
    std::vector<BYTE> wire = RelayedWire(1);
    CMsgQueue queue(CMsgQueue::MAX_CHUNKS);
    AllocCounter count;
    for (auto _ : state) {
        CNetData outer;
        if (!Receive(queue, wire, &outer)) state.SkipWithError("no packet");
        CRoutedNotificationHeader header;
        const BYTE* data;
        DWORD length, innerLength;
        CRoutedNotification::ReadData(outer.GetBuffer() + NETDATA_HEADER_SIZE, outer.Length, &header, &data, &length);
        if (CNetData::CheckWire(data, length, &innerLength) != 0) state.SkipWithError("bad inner packet");
        BYTE kind;
        const BYTE* frame;
        DWORD frameLength;
        CPeerData::ReadFrame(data + NETDATA_HEADER_SIZE, innerLength, &kind, &frame, &frameLength);
        benchmark::DoNotOptimize(frame);
        benchmark::DoNotOptimize(frameLength);
    }
    count.Report(state, 1);
}
BENCHMARK(BM_DecodeRelayedFrameInPlace);

// ---- reassembly throughput ----------------------------------------------------------

constexpr int kPackets = 64;

// 64 peer-data packets of 1357 bytes back to back, Seq 1 to 64.
static std::vector<BYTE> PeerDataPackets()
{
    std::vector<BYTE> frame = Frame();
    CPeerData peer;
    peer.SetData(frame.data(), kFrameBytes);
    std::vector<BYTE> stream;
    for (int i = 0; i < kPackets; i++) {
        CNetData p;
        p.Pack(PT_COMPUTER, MT_PEER_DATA, &peer);
        p.SetSeq(static_cast<WORD>(i + 1));
        stream.insert(stream.end(), p.GetBuffer(), p.GetBuffer() + p.Length + NETDATA_HEADER_SIZE);
    }
    return stream;
}

// The 64 packets appended in blocks of the given size (0: one block per
// packet), then taken out.
static void BM_MsgQueueThroughput(benchmark::State& state)
{
    std::vector<BYTE> stream = PeerDataPackets();
    const size_t packetSize = stream.size() / kPackets;
    const size_t block = state.range(0) ? static_cast<size_t>(state.range(0)) : packetSize;
    CMsgQueue queue(CMsgQueue::MAX_CHUNKS);
    CNetData out;
    AllocCounter count;
    for (auto _ : state) {
        int got = 0;
        for (size_t at = 0; at < stream.size(); at += block) {
            size_t n = std::min(block, stream.size() - at);
            queue.Append(stream.data() + at, static_cast<DWORD>(n));
            while (queue.GetNextPacket(&out) == 0) got++;
        }
        if (got != kPackets) state.SkipWithError("lost packets");
    }
    count.Report(state, kPackets);
    state.SetBytesProcessed(state.iterations() * stream.size());
}
BENCHMARK(BM_MsgQueueThroughput)->ArgName("block")->Arg(0)->Arg(2048)->Arg(65536)->Arg(1);

// The same 64 packets as datagrams, one each, as a UDP link takes them:
// copied out of the queue (in_place 0), or read where they stand (1, a peer
// socket's road).
static void BM_MsgQueueDatagrams(benchmark::State& state)
{
    std::vector<BYTE> stream = PeerDataPackets();
    const size_t packetSize = stream.size() / kPackets;
    const bool inPlace = state.range(0) != 0;
    CMsgQueue queue(CMsgQueue::MAX_CHUNKS);
    CNetData out, view;
    AllocCounter count;
    for (auto _ : state) {
        int got = 0;
        for (size_t at = 0; at < stream.size(); at += packetSize) {
            BYTE* datagram = stream.data() + at;
            DWORD used = inPlace ? queue.TakeInPlace(datagram, static_cast<DWORD>(packetSize), &view,
                                                     [&](CNetData*) { got++; })
                                 : 0;
            if (used < packetSize) queue.AppendDatagram(datagram + used, static_cast<DWORD>(packetSize - used));
            while (queue.GetNextPacket(&out) == 0) got++;
        }
        if (got != kPackets) state.SkipWithError("lost packets");
    }
    count.Report(state, kPackets);
    state.SetBytesProcessed(state.iterations() * stream.size());
}
BENCHMARK(BM_MsgQueueDatagrams)->ArgName("in_place")->Arg(0)->Arg(1);

static void BM_MemcpyPeerDataPacket(benchmark::State& state)
{
    std::vector<BYTE> src(1357), dst(1357);
    AllocCounter count;
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    count.Report(state, 1);
}
BENCHMARK(BM_MemcpyPeerDataPacket);
