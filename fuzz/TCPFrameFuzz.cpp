// Fuzz target: the TCP bridge's frame reader on a hostile stream. The first
// byte seeds how the stream is cut into reads (TCP may cut anywhere); every
// cut must deliver the same frames, each within the 1400-byte limit, and a
// refused length must be refused the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzInput.h"
#include "TCPFrameReader.h"

namespace {

struct CRun {
    std::vector<std::vector<BYTE>> frames;
    HRESULT hr = S_OK;
};

template <class Cut>
CRun Read(const uint8_t* data, size_t size, Cut cut)
{
    CRun run;
    CTCPFrameReader reader;
    auto take = [&](const BYTE* p, DWORD n) {
        if (n > TCP_FRAME_MAX_PAYLOAD) abort();
        run.frames.emplace_back(p, p + n);
        (void)IsTcpHelloFrame(p, n);
        return true;
    };
    cut(data, size, [&](const uint8_t* piece, size_t n) {
        run.hr = reader.Feed(piece, n, take);
        return run.hr == S_OK;
    });
    return run;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CFuzzInput in(data, size);
    unsigned seed = in.Byte();
    const uint8_t* stream = in.Rest();
    size_t n = in.RestSize();

    CRun whole = Read(stream, n, [](const uint8_t* d, size_t s, auto take) { take(d, s); });
    CRun pieces = Read(stream, n, [seed](const uint8_t* d, size_t s, auto take) {
        ForEachPiece(d, s, seed, 7, take);
    });
    if (whole.hr != pieces.hr || whole.frames != pieces.frames) abort();
    return 0;
}
