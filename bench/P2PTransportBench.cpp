// P2P transport speed: (a) a blob cut into chunks, flattened, parsed and
// appended, against memcpy of the same bytes; (b) two transports over the
// in-memory bridge pair with 1 to 200 blobs queued, time and heap allocations
// per chunk; (c) parsing one received chunk.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "TransportTestKit.h"

// The replaced operators pair malloc with free; GCC cannot see that once they
// are inlined into callers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every allocation of the process is counted, so a benchmark can report its
// allocations per chunk.
static std::atomic<uint64_t> g_allocations{0};
void* operator new(size_t n)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

namespace {

constexpr size_t kMaxPayload = 1352;

// (a) Sender blob -> chunks -> flat bytes -> parsed header -> receiver blob,
// the payload appended from the flat bytes as the transport does.
void BM_ChunkParseAppend(benchmark::State& state)
{
    size_t size = static_cast<size_t>(state.range(0));
    std::vector<BYTE> data(size, 0x6B);
    TLPHEADER h{};
    h.size = size;
    CMessageBlob sender(h);
    sender.SetData(data.data(), size);
    sender.SetBlobId(42);
    CMessageChunk out;
    for (auto _ : state) {
        sender.SetReadPos(0);
        CMessageBlob receiver(sender.Template());
        while (sender.HasDataLeft()) {
            sender.GetChunk(&out, kMaxPayload, sender.GetReadPos(), TRUE);
            TLPHEADER in;
            CMessageChunk::ParseHeader(out.Data(), out.Length(), &in);
            receiver.Append(in, out.Data() + TLP_HEADER_SIZE, out.Length() - TLP_HEADER_SIZE);
        }
        benchmark::DoNotOptimize(receiver.GetData());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_ChunkParseAppend)->Arg(1024)->Arg(16 * 1024)->Arg(256 * 1024);

// The floor for (a): the same bytes copied once.
void BM_MemcpyBlob(benchmark::State& state)
{
    size_t size = static_cast<size_t>(state.range(0));
    std::vector<BYTE> src(size, 0x6B), dst(size);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), size);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_MemcpyBlob)->Arg(1024)->Arg(16 * 1024)->Arg(256 * 1024);

// (b) N one-chunk blobs queued at once on A, carried to B, acknowledged back.
const GUID kToken = {0x0BE4C4, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

void BM_TransportPair(benchmark::State& state)
{
    uint32_t blobs = static_cast<uint32_t>(state.range(0));
    CVirtualP2PClock clock;
    CMemoryBridge ba(GenerateBridgeId(), nullptr), bb(GenerateBridgeId(), nullptr);
    CMemoryLink link(&clock, &ba, &bb, 1);
    CTestSession a, b;
    ba.SetEventSink(&a);
    bb.SetEventSink(&b);
    a.AddBridge(&ba, &kToken);
    b.AddBridge(&bb, &kToken);
    ba.ReportState(eBridgeConnected);
    bb.ReportState(eBridgeConnected);
    clock.RunUntilIdle(10000);
    std::vector<BYTE> data(kMaxPayload, 0x33);
    uint64_t chunks = 0, allocations = 0;
    for (auto _ : state) {
        ba.sent.clear();
        bb.sent.clear();
        a.recorder.sends.clear();
        b.recorder.received.clear();
        uint64_t before = g_allocations.load(std::memory_order_relaxed);
        for (uint32_t i = 0; i < blobs; ++i) {
            DWORD id;
            a.Send(0, 0, data.data(), data.size(), &id, 0, 1);
        }
        clock.RunUntilIdle(60000);
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        chunks += blobs;
        if (b.recorder.received.size() != blobs) state.SkipWithError("blobs lost");
    }
    state.SetItemsProcessed(static_cast<int64_t>(chunks));
    state.counters["ns_per_chunk"] =
        benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_chunk"] = static_cast<double>(allocations) / static_cast<double>(chunks ? chunks : 1);
}
BENCHMARK(BM_TransportPair)->Arg(1)->Arg(10)->Arg(50)->Arg(200);

// (c) One received chunk (1400 bytes) parsed into a new chunk, and into a
// reused one as the transport does.
void BM_ParseFlattenedBuffer(benchmark::State& state)
{
    std::vector<BYTE> bytes = MakeChunk(DataHeader(7, 0, 100000, kMaxPayload), std::vector<BYTE>(kMaxPayload, 1));
    for (auto _ : state) {
        auto chunk = CMessageChunk::ParseFlattenedBuffer(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(chunk.get());
    }
}
BENCHMARK(BM_ParseFlattenedBuffer);

void BM_ParseIntoReusedChunk(benchmark::State& state)
{
    std::vector<BYTE> bytes = MakeChunk(DataHeader(7, 0, 100000, kMaxPayload), std::vector<BYTE>(kMaxPayload, 1));
    CMessageChunk chunk;
    for (auto _ : state) {
        chunk.Parse(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(chunk.Data());
    }
}
BENCHMARK(BM_ParseIntoReusedChunk);

} // namespace
