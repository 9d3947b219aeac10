// TCP bridge framing: one 15000-byte receive buffer full of frames cut into
// frames, as OnSocketRead does per read. Two sizes: 1400-byte frames (bulk
// tunnel data) and 48-byte frames (a bare transport header: acknowledgements).
// Reads are also cut at an awkward offset so that one frame per read needs
// the assembly buffer, as TCP delivers it under load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "TCPFrameReader.h"

namespace {

constexpr size_t kReadSize = 15000;

std::vector<BYTE> Stream(DWORD payload, size_t frames)
{
    std::vector<BYTE> out;
    out.reserve(frames * (payload + TCP_FRAME_PREFIX_SIZE));
    for (size_t i = 0; i < frames; ++i) {
        BYTE prefix[TCP_FRAME_PREFIX_SIZE];
        PutTcpFramePrefix(prefix, payload);
        out.insert(out.end(), prefix, prefix + sizeof prefix);
        out.insert(out.end(), payload, static_cast<BYTE>(i));
    }
    return out;
}

void BM_TCPFrameParse(benchmark::State& state)
{
    const DWORD payload = static_cast<DWORD>(state.range(0));
    const size_t cut = static_cast<size_t>(state.range(1)); // bytes per read
    std::vector<BYTE> stream = Stream(payload, 4096);
    CTCPFrameReader reader;
    size_t frames = 0;
    DWORD sum = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += cut) {
            size_t n = std::min(cut, stream.size() - at);
            HRESULT hr = reader.Feed(stream.data() + at, n, [&](const BYTE* p, DWORD len) {
                sum += p[len ? len - 1 : 0] + len;
                ++frames;
                return true;
            });
            if (hr != S_OK) state.SkipWithError("frame refused");
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
// {payload, bytes per read}: whole 15000-byte reads, and reads of 1399 bytes
// that split nearly every frame.
BENCHMARK(BM_TCPFrameParse)->Args({1400, kReadSize})->Args({48, kReadSize})->Args({1400, 1399})->Args({48, 1399});

} // namespace
