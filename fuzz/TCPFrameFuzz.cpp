// Fuzz target: the TCP bridge's frame reader on a hostile stream. The first
// byte seeds how the stream is cut into reads (TCP may cut anywhere); every
// cut must deliver the same frames, each within the 1400-byte limit, and a
// refused length must be refused the same way. The frames then meet a
// listener's candidate steps, with and without a set-up token to prove: no
// candidate becomes the data socket before its hello, nor, with a token,
// without the nonce right after it. Last, the same bytes are read as a run of
// callers reaching a listener, two bytes each (the first: bits 0-2 the
// address, 0-2 being the peer's announced ones, bit 3 from the port the peer
// announced with it, bits 4-7 the time since the last one in 250 ms; the
// second: bit 0 it acknowledged our answer) and meet the candidate room:
// strangers never hold more than their places nor push out the peer's; a
// caller alone at its address keeps its place through its grace; nobody is
// pushed out by a call from its own address (but a borrowed announced address
// that never acknowledged, by the peer's own endpoint); one address gives way
// to another only when it holds two places more; and the peer's own endpoint
// always finds such a borrowed place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <netinet/in.h>

#include "FuzzInput.h"
#include "P2PCandidates.h"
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

void CheckCandidateRoom(const uint8_t* data, size_t size)
{
    std::vector<P2PCandidateInfo> held;
    DWORD now = 0xFFFFF000u; // across the clock's wrap
    auto count = [&](const P2PHostAddress& address, bool announced) {
        size_t n = 0;
        for (const P2PCandidateInfo& h : held) n += (h.fAnnounced == announced && h.address == address) ? 1 : 0;
        return n;
    };
    auto borrowedPastGrace = [&](const P2PCandidateInfo& h) {
        return h.fAnnounced && !h.fEndpoint && !h.fEstablished && now - h.arrival >= P2P_CANDIDATE_GRACE_MS;
    };
    for (size_t i = 0; i + 1 < size; i += 2) {
        P2PCandidateInfo c;
        c.address.family = AF_INET;
        c.address.bytes[0] = 198;
        c.address.bytes[3] = static_cast<BYTE>(data[i] & 7);
        c.fAnnounced = (data[i] & 7) < 3;
        c.fEndpoint = c.fAnnounced && (data[i] & 8) != 0;
        c.fEstablished = (data[i + 1] & 1) != 0;
        now += (data[i] >> 4) * 250u;
        c.arrival = now;
        size_t victim = 0;
        switch (P2PCandidateRoom(held, c, now, &victim)) {
        case EP2PCandidateRoom::Refuse:
            if (c.fEndpoint)
                for (const P2PCandidateInfo& h : held)
                    if (borrowedPastGrace(h)) abort(); // the peer's own endpoint finds a borrowed place
            continue;
        case EP2PCandidateRoom::Evict: {
            if (victim >= held.size()) abort();
            const P2PCandidateInfo& out = held[victim];
            if (!c.fAnnounced && out.fAnnounced) abort();
            const size_t outHeld = count(out.address, out.fAnnounced), own = count(c.address, c.fAnnounced);
            const bool borrowed = c.fEndpoint && borrowedPastGrace(out);
            if (outHeld == 1 && now - out.arrival < P2P_CANDIDATE_GRACE_MS) abort(); // alone, within its grace
            if (out.address == c.address && out.fAnnounced == c.fAnnounced && !borrowed) abort(); // its own address
            if (!borrowed && out.address != c.address && outHeld < own + 2 && !(outHeld == 1 && own == 0)) abort();
            held.erase(held.begin() + static_cast<long>(victim));
            break;
        }
        case EP2PCandidateRoom::Fits:
            break;
        }
        held.push_back(c);
        size_t strangers = 0;
        for (const P2PCandidateInfo& h : held) strangers += h.fAnnounced ? 0 : 1;
        if (strangers > P2P_MAX_CANDIDATES || held.size() > P2P_MAX_CANDIDATES_IN_ALL) abort();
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
    CheckCandidateRoom(data, size);
    return 0;
}
