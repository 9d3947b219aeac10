// Fuzz target: the TCP bridge's frame reader on a hostile stream. The first
// byte seeds how the stream is cut into reads (TCP may cut anywhere); every
// cut must deliver the same frames, each within the 1400-byte limit, and a
// refused length must be refused the same way. The frames then meet a
// listener's candidate steps, with and without a set-up token to prove: no
// candidate becomes the data socket before its hello, nor, with a token,
// without the nonce right after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// The proof of the candidate steps: the peer's 48-byte nonce chunk (flags
// 0x100 at offset 28, the set-up token 0x11..0x20 at 32).
std::vector<BYTE> Nonce()
{
    std::vector<BYTE> n(48, 0);
    n[29] = 0x01;
    for (int i = 0; i < 16; ++i) n[32 + i] = static_cast<BYTE>(0x11 + i);
    return n;
}

void CheckCandidateSteps(const std::vector<std::vector<BYTE>>& frames, bool needsProof)
{
    static const std::vector<BYTE> nonce = Nonce();
    auto proof = [&](const BYTE* chunk, size_t n) -> HRESULT {
        if (!needsProof) return S_FALSE;
        return chunk && n == nonce.size() && memcmp(chunk, nonce.data(), n) == 0 ? S_OK : E_FAIL;
    };
    bool helloSeen = false;
    for (const std::vector<BYTE>& f : frames) {
        const bool hello = IsTcpHelloFrame(f.data(), f.size()) != FALSE;
        switch (TcpCandidateStep(helloSeen, true, f.data(), f.size(), proof)) {
        case ETcpCandidateStep::Ignore:
            if (helloSeen || hello) abort();
            break;
        case ETcpCandidateStep::HelloSeen:
            if (helloSeen || !hello || !needsProof) abort();
            helloSeen = true;
            break;
        case ETcpCandidateStep::Choose:
            if (helloSeen || !hello || needsProof) abort();
            return;
        case ETcpCandidateStep::ChooseWithFrame:
            if (!helloSeen || !needsProof || f != nonce) abort();
            return;
        case ETcpCandidateStep::Drop:
            if (!helloSeen || !needsProof || f == nonce) abort();
            return;
        }
    }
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
    CheckCandidateSteps(whole.frames, false);
    CheckCandidateSteps(whole.frames, true);
    return 0;
}
