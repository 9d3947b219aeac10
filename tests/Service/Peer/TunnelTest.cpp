// The relayed tunnel's CPeerData reader: each type, LZO frames that do not
// decompress or would grow past the largest frame, and a closed tunnel.
#include <gtest/gtest.h>

#include <lzo/lzo1x.h>

#include <random>
#include <vector>

#include "HeapRunOut.h"
#include "NetData.h"
#include "PeerTestRig.h"
#include "TunnelSB.h"

using namespace peertest;

namespace {

// Stands in for the peer object: records the frames and counts references.
class FrameSink : public ITunnelCallback {
public:
    std::vector<Bytes> frames;
    // Starts at 1 for the test's own hold: Create adds one (checked as 2 below) and OnClose gives
    // it back (checked as 1).
    int refs = 1;

    // Refuses every interface, so the tunnel can reach the sink only through this callback
    // interface.
    HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    void OnError(HRESULT) override {}
    // Keeps a copy of each delivered frame so a case can compare it byte for byte after the call
    // returns.
    HRESULT OnPeerMessage(BYTE* frame, DWORD length) override
    {
        frames.emplace_back(frame, frame + length);
        return S_OK;
    }
    void OnSwitchToP2P() override {}
};

// Compresses with LZO1X-1 into a fresh buffer; the work dictionary is static and reused across
// calls, with one spare lzo_align_t so integer division cannot leave it short.
Bytes Lzo(const Bytes& in)
{
    static std::vector<lzo_align_t> dictionary(LZO1X_1_MEM_COMPRESS / sizeof(lzo_align_t) + 1);
    EXPECT_EQ(LZO_E_OK, lzo_init());
    // Sized for LZO1X's worst-case growth on incompressible input: a 1314-byte frame gets 1314 +
    // 82 + 67 = 1463 bytes.
    Bytes out(in.size() + in.size() / 16 + 67);
    lzo_uint n = 0;
    EXPECT_EQ(LZO_E_OK, lzo1x_1_compress(in.data(), in.size(), out.data(), &n, dictionary.data()));
    out.resize(n);
    return out;
}

// A wire image that fails to parse is only recorded as a failed expectation; the returned packet
// is still used.
CNetData Packet(const Bytes& wire)
{
    CNetData p;
    EXPECT_EQ(S_OK, p.SetWire(wire.data(), static_cast<DWORD>(wire.size())));
    return p;
}

} // namespace

TEST(TunnelSB, ReceivedPeerDataByType)
{
    FrameSink sink;
    CTunnelSB* tunnel = nullptr;
    // A null sink or a null out-pointer is rejected before anything is created.
    EXPECT_EQ(E_INVALIDARG, CTunnelSB::Create(0, kHost, kPeer, nullptr, &tunnel));
    EXPECT_EQ(E_INVALIDARG, CTunnelSB::Create(0, kHost, kPeer, &sink, nullptr));
    ASSERT_EQ(S_OK, CTunnelSB::Create(1, kHost, kPeer, &sink, &tunnel));
    EXPECT_EQ(2, sink.refs);

    Bytes frame = Ipv4Frame(1314, kHost, false);
    Bytes random = Ipv4Frame(1314, kHost, true);
    Bytes packed = Lzo(frame);
    Bytes garbage = packed;
    // Flips every third byte from offset 10 with 0x5A, so the start of the stream stays as LZO
    // wrote it and only later content is damaged.
    for (size_t i = 10; i < garbage.size(); i += 3) garbage[i] ^= 0x5A;
    Bytes truncated(packed.begin(), packed.begin() + packed.size() / 2);
    // These decompress to exactly TUNNEL_MAX_FRAME bytes, one byte more, and 60000 bytes, so only
    // the first stays within the largest frame.
    Bytes exactly = Lzo(Bytes(TUNNEL_MAX_FRAME, 0x11));
    Bytes tooLarge = Lzo(Bytes(TUNNEL_MAX_FRAME + 1, 0x11));
    Bytes huge = Lzo(Bytes(60000, 0));

    struct Case {
        const char* what;
        BYTE type;
        Bytes data;
        HRESULT result;
        Bytes delivered; // empty: nothing delivered
    } cases[] = {
        {"plain", 0, random, S_OK, random},
        {"plain, empty", 0, {}, S_OK, {}},
        {"compressed", 2, packed, S_OK, frame},
        {"compressed to the largest frame", 2, exactly, S_OK, Bytes(TUNNEL_MAX_FRAME, 0x11)},
        {"compressed, one byte too large", 2, tooLarge, E_FAIL, {}},
        {"compressed, far too large", 2, huge, E_FAIL, {}},
        {"compressed, corrupt", 2, garbage, E_FAIL, {}},
        {"compressed, truncated", 2, truncated, E_FAIL, {}},
        {"compressed, random bytes", 2, random, E_FAIL, {}},
        {"compressed, empty", 2, {}, E_FAIL, {}},
        {"encrypted: not on this tunnel", 1, random, E_NOTIMPL, {}},
        {"compressed and encrypted: not on this tunnel", 4, packed, E_NOTIMPL, {}},
        {"type 3 ignored", 3, random, S_OK, {}},
        {"type 5 ignored", 5, random, S_OK, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the frames left by the previous case, so each case is checked on its own.
        sink.frames.clear();
        CNetData p = Packet(PeerDataPacket(c.type, c.data));
        EXPECT_EQ(c.result, tunnel->OnUUNMsgData(&p));
        // An empty plain payload is delivered as an empty frame, which an empty expected value
        // cannot express, so a successful type 0 always expects exactly one frame.
        bool expectFrame = !c.delivered.empty() || (c.type == 0 && c.result == S_OK);
        if (!expectFrame) {
            EXPECT_TRUE(sink.frames.empty());
        } else {
            ASSERT_EQ(1u, sink.frames.size());
            EXPECT_EQ(c.delivered, sink.frames[0]);
        }
    }

    // A payload too short for the fields does not read.
    CNetData two;
    // Gives the payload only two bytes, fewer than the reader needs for its fields.
    ASSERT_EQ(S_OK, two.Init(3, 96, "\0\1", 2));
    EXPECT_EQ(E_INVALIDARG, tunnel->OnUUNMsgData(&two));
    CNetData empty;
    EXPECT_EQ(E_INVALIDARG, tunnel->OnUUNMsgData(&empty));

    // Closed: the callback is let go and later packets are dropped quietly.
    tunnel->OnClose(E_PEER_CLOSED);
    EXPECT_EQ(1, sink.refs);
    sink.frames.clear();
    CNetData p = Packet(PeerDataPacket(0, random));
    EXPECT_EQ(S_OK, tunnel->OnUUNMsgData(&p));
    EXPECT_TRUE(sink.frames.empty());
    // Drops the reference that Create handed out.
    tunnel->Release();
}

TEST(TunnelSB, CompressionKeepsOnlySmallerFrames)
{
    struct Case {
        DWORD length;
        bool random;
        bool compressed;
    } cases[] = {{64, false, true},    {64, true, false},    {1314, false, true},   {1314, true, false},
                 {1, false, false},    {2048, false, true},  {2049, false, false}, {0, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.length << (c.random ? " random" : ""));
        Bytes frame = Ipv4Frame(c.length, kPeer, c.random);
        DWORD packed = 0;
        // CompressFrame returns null when it keeps the frame as it is: for random bytes, a 1-byte
        // or empty frame, and at 2049 bytes, while 2048 still compresses.
        const BYTE* out = CompressFrame(frame.data(), c.length, &packed);
        ASSERT_EQ(c.compressed, out != nullptr);
        if (!out) continue;
        // A kept result must be strictly shorter than the input.
        EXPECT_LT(packed, c.length);
        DWORD unpacked = 0;
        // Decompressing the kept output must give back the original frame, as a round trip.
        const BYTE* back = DecompressFrame(out, packed, &unpacked);
        ASSERT_NE(nullptr, back);
        EXPECT_EQ(frame, Bytes(back, back + unpacked));
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) // their own heaps
// A thread's first frame when no memory is left: no work buffers, so the frame
// goes as it is and a compressed one is dropped, and the process goes on (a
// thread_local with a destructor would have ended it on its first use).
TEST(TunnelSBDeathTest, AThreadsFirstFrameWithoutMemoryGoesUncompressed)
{
    const Bytes frame = Ipv4Frame(1314, kPeer, false);
    DWORD packed = 0;
    const BYTE* out = CompressFrame(frame.data(), 1314, &packed);
    ASSERT_NE(nullptr, out);
    // Keeps its own copy of the compressed bytes to pass to DecompressFrame on the thread without
    // memory.
    const Bytes compressed(out, out + packed);
    // Runs in a child process, so exhausting the heap cannot disturb the rest of the test run.
    EXPECT_EXIT(
        {
            bool none = false;
            const bool ran = cvtest::OnAThreadWithoutMemory([&] {
                // Exit code 0 needs the helper to have run and both calls to have returned null.
                DWORD size = 0;
                none = !CompressFrame(frame.data(), 1314, &size) &&
                       !DecompressFrame(compressed.data(), static_cast<DWORD>(compressed.size()), &size);
            });
            _exit(ran && none ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif
