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
// second: bit 0 it acknowledged our answer, before or as it came, bit 1 it
// showed the set-up token with it) and meet the candidate room: never more
// than its places in all; the peer that showed its token always finds room;
// nobody pushes out a caller within its grace save the peer with its token,
// an acknowledged newcomer one that has not acknowledged, a machine holding
// two fewer, or a class taking its place back (a stranger never the peer's);
// nobody is refused while a caller of its class let its grace pass, nor the
// peer while strangers hold its places; and the peer's own endpoint always
// finds a borrowed announced place past its grace.
// The stream's first bytes, peeked as a waiting connection's are, say Whole
// only when the reader's first frame is a hello, None never turns back into a
// hello with more bytes, and a whole hello stays whole; read as a proof, with
// and without a token, they say Proven or Refuted only as the candidate steps
// decide on the frames, and once decided stay so with more bytes.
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
    auto inGrace = [&](const P2PCandidateInfo& h) { return now - h.arrival < P2P_CANDIDATE_GRACE_MS; };
    auto borrowedPastGrace = [&](const P2PCandidateInfo& h) {
        return h.fAnnounced && !h.fEndpoint && !inGrace(h);
    };
    for (size_t i = 0; i + 1 < size; i += 2) {
        P2PCandidateInfo c;
        c.address.family = AF_INET;
        c.address.bytes[0] = 198;
        c.address.bytes[3] = static_cast<BYTE>(data[i] & 7);
        c.fAnnounced = (data[i] & 7) < 3;
        c.fEndpoint = c.fAnnounced && (data[i] & 8) != 0;
        c.fEstablished = (data[i + 1] & 1) != 0;
        c.fProven = (data[i + 1] & 2) != 0;
        now += (data[i] >> 4) * 250u;
        c.arrival = now;
        size_t ownClass = 0;
        for (const P2PCandidateInfo& h : held) ownClass += h.fAnnounced == c.fAnnounced ? 1 : 0;
        const bool belowDue = held.size() == P2P_MAX_CANDIDATES_IN_ALL && ownClass < P2P_MAX_CANDIDATES;
        size_t victim = 0;
        switch (P2PCandidateRoom(held, c, now, &victim)) {
        case EP2PCandidateRoom::Refuse:
            if (held.size() < P2P_MAX_CANDIDATES_IN_ALL || c.fProven) abort();
            if (c.fAnnounced && belowDue) abort(); // the strangers hold the peer's places
            for (const P2PCandidateInfo& h : held) {
                if (c.fEndpoint && borrowedPastGrace(h)) abort(); // the peer's own endpoint finds a borrowed place
                if (!inGrace(h) && (h.fAnnounced == c.fAnnounced || (belowDue && h.fAnnounced))) abort();
                if (c.fEstablished && !h.fEstablished && h.fAnnounced == c.fAnnounced) abort();
            }
            continue;
        case EP2PCandidateRoom::Evict: {
            if (victim >= held.size()) abort();
            if (c.fProven) {
                held.clear(); // chosen: the others go with it
                continue;
            }
            const P2PCandidateInfo& out = held[victim];
            const size_t outHeld = count(out.address, out.fAnnounced), own = count(c.address, c.fAnnounced);
            const bool sameAddress = out.address == c.address && out.fAnnounced == c.fAnnounced;
            const bool reclaim = belowDue && out.fAnnounced != c.fAnnounced;
            if (!c.fAnnounced && out.fAnnounced && inGrace(out)) abort(); // the peer's, to a stranger
            if (out.fAnnounced != c.fAnnounced && !belowDue) abort();
            if (inGrace(out) && !reclaim) {
                const bool outranked = c.fEstablished && !out.fEstablished; // an acknowledgement, within grace
                if (sameAddress && !outranked) abort();                    // its own address
                if (!sameAddress && !outranked && outHeld < own + 2) abort();
                if (out.fEstablished && outHeld < own + 2) abort();
            }
            held.erase(held.begin() + static_cast<long>(victim));
            break;
        }
        case EP2PCandidateRoom::Fits:
            if (held.size() >= P2P_MAX_CANDIDATES_IN_ALL) abort();
            if (c.fProven) {
                held.clear();
                continue;
            }
            break;
        }
        held.push_back(c);
        if (held.size() > P2P_MAX_CANDIDATES_IN_ALL) abort();
    }
}

// Every prefix of the stream peeked as a waiting connection's bytes: what it
// proves agrees with the candidate steps on the frames read, and does not
// change its mind with more bytes.
void CheckPeekProof(const uint8_t* stream, size_t n, const std::vector<std::vector<BYTE>>& frames, bool needsProof)
{
    static const std::vector<BYTE> nonce = Nonce();
    auto proof = [&](const BYTE* chunk, size_t length) -> HRESULT {
        if (!needsProof) return S_FALSE;
        return chunk && length == nonce.size() && memcmp(chunk, nonce.data(), length) == 0 ? S_OK : E_FAIL;
    };
    const bool hello = !frames.empty() && IsTcpHelloFrame(frames[0].data(), frames[0].size());
    ETcpPeekProof before = ETcpPeekProof::Pending;
    for (size_t k = 0; k <= n && k <= TCP_PROOF_PEEK_SIZE; ++k) {
        const ETcpPeekProof peek = TcpPeekProof(stream, k, proof);
        const bool decided = before == ETcpPeekProof::NoHello || before == ETcpPeekProof::Proven ||
                             before == ETcpPeekProof::Refuted;
        if (decided && peek != before) abort();
        if (before == ETcpPeekProof::Hello && peek != ETcpPeekProof::Hello && peek != ETcpPeekProof::Proven &&
            peek != ETcpPeekProof::Refuted)
            abort();
        before = peek;
        if (peek == ETcpPeekProof::Hello && !needsProof) abort();
        // What the reader made of the whole stream, where it read that far.
        if ((peek == ETcpPeekProof::Hello || peek == ETcpPeekProof::Proven) && !frames.empty() && !hello) abort();
        if (peek == ETcpPeekProof::Proven && needsProof && frames.size() >= 2 && frames[1] != nonce) abort();
        if (peek == ETcpPeekProof::Refuted && (!needsProof || (frames.size() >= 2 && frames[1] == nonce)))
            abort();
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
    ETcpHelloPeek before = ETcpHelloPeek::Partial;
    for (size_t k = 0; k <= n && k <= TCP_HELLO_PEEK_SIZE; ++k) {
        ETcpHelloPeek peek = TcpHelloPeek(stream, k);
        if (before == ETcpHelloPeek::None && peek != ETcpHelloPeek::None) abort();
        if (before == ETcpHelloPeek::Whole && peek != ETcpHelloPeek::Whole) abort();
        before = peek;
    }
    if (before == ETcpHelloPeek::Whole && whole.hr == S_OK && !whole.frames.empty() &&
        !IsTcpHelloFrame(whole.frames[0].data(), whole.frames[0].size()))
        abort();
    if (!whole.frames.empty() && IsTcpHelloFrame(whole.frames[0].data(), whole.frames[0].size()) &&
        before != ETcpHelloPeek::Whole)
        abort();
    CheckCandidateSteps(whole.frames, false);
    CheckCandidateSteps(whole.frames, true);
    CheckPeekProof(stream, n, whole.frames, false);
    CheckPeekProof(stream, n, whole.frames, true);
    CheckCandidateRoom(data, size);
    return 0;
}
