// Peer sockets over loopback TCP and UDP pairs, with a tunnel-like callback that
// answers from inside its callbacks: packets, the close reported once with the
// callback's reference given back, and the idle rule.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "FeatureScope.h"
#include "PeerSocket.h"
#include "TestLinks.h"

using namespace nettest;

namespace {

// Stands in for the direct tunnel: counts its references, records packets, echoes
// packets whose payload starts with "echo:" and drops its socket in OnClose.
class Tunnel : public IPeerSocketCallback {
public:
    std::shared_ptr<Events> ev = std::make_shared<Events>();
    std::atomic<int> refs{1};
    std::atomic<IPeerSocket*> socket{nullptr}; // our reference, dropped at the close

    HRESULT Create(int type, int fd)
    {
        IPeerSocket* s = nullptr;
        HRESULT hr = CreatePeerSocket(fd, static_cast<P2P_SOCKET_TYPE>(type), this, &s);
        socket = s;
        return hr;
    }

    HRESULT QueryInterface(const GUID&, void** out) override
    {
        if (out) *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG Release() override { return static_cast<ULONG>(--refs); } // lives on the test's stack

    void PeerSocketCallback_OnNewMsg(CNetData* p) override
    {
        std::string d = Describe(*p, p->GetBuffer());
        std::string payload(reinterpret_cast<char*>(p->GetBuffer() + NETDATA_HEADER_SIZE), p->Length);
        IPeerSocket* s = socket;
        if (payload.rfind("echo:", 0) == 0 && s) {
            CNetData back = MakePacket(PT_COMPUTER, MT_PEER_DATA, "back:" + payload.substr(5));
            s->SendMsg(&back); // calling into the socket from its own callback
        }
        ev->Note([&] { ev->packets.push_back(d); });
    }
    void PeerSocketCallback_OnClose(HRESULT hr) override
    {
        EXPECT_EQ(hr, S_OK);
        IPeerSocket* s = socket.exchange(nullptr);
        if (s) {
            s->Close(S_OK);
            s->Release();
        }
        ev->Note([&] { ++ev->closes; });
    }
    // True once every reference but the test's own is back (the socket drops its
    // reference on us just after PeerSocketCallback_OnClose returns).
    bool WaitRefs(int n = 1)
    {
        for (int i = 0; i < 500 && refs != n; ++i) std::this_thread::sleep_for(10ms);
        return refs == n;
    }
    ~Tunnel()
    {
        if (IPeerSocket* s = socket.exchange(nullptr)) {
            s->Close(S_OK);
            ev->WaitClosed();
            s->Release();
        }
        WaitRefs(); // we live on the test's stack: outlive the socket's reference
    }
};

HRESULT SendText(IPeerSocket* s, const std::string& text)
{
    CNetData p = MakePacket(PT_COMPUTER, MT_PEER_DATA, text);
    return s->SendMsg(&p);
}

TEST(PeerSocketTest, TcpPacketsBothWaysAndOneCloseEach)
{
    int c, s;
    TcpPair(&c, &s);
    Tunnel a, b;
    ASSERT_EQ(a.Create(PEER_SOCKET_TCP, c), S_OK);
    ASSERT_EQ(b.Create(PEER_SOCKET_TCP, s), S_OK);
    EXPECT_EQ(a.refs, 2); // the socket's reference
    // The TCP socket counts as connected once its thread reports it: retry briefly.
    HRESULT hr = E_FAIL;
    for (int i = 0; i < 100 && FAILED(hr = SendText(a.socket, "echo:x")); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(a.ev->WaitFor([&] { return a.ev->packets.size() == 1; }));
    ASSERT_TRUE(b.ev->WaitFor([&] { return b.ev->packets.size() == 1; })); // noted after its echo went out
    // Sends tried before the connection was reported used up sequence numbers; the
    // answer acknowledges whatever the echo request carried.
    std::string req = b.ev->packets[0], seq = req.substr(5, req.find('/', 5) - 5);
    EXPECT_EQ(req, "3/96/" + seq + "/0/echo:x");
    EXPECT_EQ(a.ev->packets[0], "3/96/1/" + seq + "/back:x");

    a.socket.load()->Close(S_OK);
    ASSERT_TRUE(a.ev->WaitClosed());
    ASSERT_TRUE(b.ev->WaitClosed()); // the peer's end follows
    EXPECT_TRUE(a.WaitRefs()); // the socket gave its reference back
    EXPECT_TRUE(b.WaitRefs());
    EXPECT_EQ(a.ev->closes, 1);
    EXPECT_EQ(b.ev->closes, 1);
}

TEST(PeerSocketTest, UdpPacketsBothWays)
{
    int x, y;
    UdpPair(&x, &y);
    Tunnel a, b;
    ASSERT_EQ(a.Create(PEER_SOCKET_UDP, x), S_OK);
    ASSERT_EQ(b.Create(PEER_SOCKET_UDP, y), S_OK);
    ASSERT_EQ(SendText(a.socket, "echo:u"), S_OK); // usable at once
    ASSERT_TRUE(a.ev->WaitFor([&] { return a.ev->packets.size() == 1; }));
    EXPECT_EQ(a.ev->packets[0], "3/96/1/1/back:u");
    a.socket.load()->Close(S_OK);
    ASSERT_TRUE(a.ev->WaitClosed());
    EXPECT_TRUE(a.WaitRefs());
}

TEST(PeerSocketTest, CreateFailuresLeaveNothingBehind)
{
    Tunnel t;
    IPeerSocket* s = nullptr;
    // Each refused socket is closed: the descriptor is free again afterwards.
    struct Case {
        bool socket;
        int type;
        bool callback;
        bool out;
        HRESULT expected;
    } cases[] = {
        {false, PEER_SOCKET_TCP, true, true, E_INVALIDARG}, {false, PEER_SOCKET_UDP, true, true, E_INVALIDARG},
        {false, 3, true, true, E_INVALIDARG},               {true, PEER_SOCKET_TCP, true, false, E_INVALIDARG},
        {true, PEER_SOCKET_UDP, false, true, E_INVALIDARG}, {true, 3, true, true, E_UNEXPECTED},
        {true, 0, true, true, E_UNEXPECTED},
    };
    for (const Case& c : cases) {
        int fd = c.socket ? ::socket(AF_INET, SOCK_DGRAM, 0) : INVALID_SOCKET;
        EXPECT_EQ(CreatePeerSocket(fd, static_cast<P2P_SOCKET_TYPE>(c.type), c.callback ? &t : nullptr,
                                   c.out ? &s : nullptr),
                  c.expected)
            << "type " << c.type;
        if (c.socket) {
            EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "type " << c.type;
        }
    }
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(t.refs, 1);
    EXPECT_EQ(t.ev->Closes(), 0);
}

// A block of packets built in place, back to back: "blk:<n>" padded with
// '.' to size bytes of payload, n from first on.
std::vector<BYTE> Block(int first, int count, size_t size)
{
    std::vector<BYTE> block;
    for (int i = first; i < first + count; ++i) {
        std::string text = "blk:" + std::to_string(i);
        text.resize(std::max(size, text.size()), '.');
        CNetData p = MakePacket(PT_COMPUTER, MT_PEER_DATA, text);
        block.insert(block.end(), p.GetBuffer(), p.GetBuffer() + NETDATA_HEADER_SIZE + p.Length);
    }
    return block;
}

// What Describe gives for packet n stamped with seq.
std::string Expected(int n, size_t size, int seq)
{
    std::string text = "blk:" + std::to_string(n);
    text.resize(std::max(size, text.size()), '.');
    return "3/96/" + std::to_string(seq) + "/0/" + text;
}

// Blocks of many packets go in one write each, stamped one after the other.
// A peer that does not read holds the sender back (a short write keeps the
// rest for when there is room, never dropped or reordered); once it reads,
// every packet arrives once, in order. Blocks that do not hold whole packets
// are refused before anything is stamped or sent.
TEST(PeerSocketTest, TcpBlocksOfPacketsWaitForRoomAndArriveInOrder)
{
    FeatureScope f({{"SoSendBuf", "16384"}, {"SoRecvBuf", "16384"}, {"TcpHeartBeat", "0"}});
    int c, s;
    TcpPair(&c, &s);
    int small = 16384;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    Tunnel a;
    ASSERT_EQ(a.Create(PEER_SOCKET_TCP, c), S_OK);
    IPeerSocket* socket = a.socket;

    std::vector<BYTE> good = Block(1, 2, 10);
    std::vector<BYTE> cut(good.begin(), good.end() - 1);
    std::vector<BYTE> badMagic = good;
    badMagic[0] = 0;
    std::vector<BYTE> tooMany = Block(1, CDeviceSocket::DATAGRAM_BATCH + 1, 1);
    DWORD taken = 7;
    for (std::vector<BYTE>* b : {&cut, &badMagic, &tooMany}) {
        EXPECT_EQ(E_INVALIDARG, socket->SendPackets(b->data(), static_cast<DWORD>(b->size()), &taken));
        EXPECT_EQ(0u, taken);
    }
    EXPECT_EQ(E_INVALIDARG, socket->SendPackets(good.data(), 0, &taken));

    // Connected once its thread reports it: retry the first block briefly.
    const int kBlocks = 16, kPerBlock = 32;
    const size_t kSize = 1400;
    std::vector<BYTE> first = Block(1, kPerBlock, kSize);
    HRESULT hr = E_FAIL;
    for (int i = 0; i < 100 && FAILED(hr = socket->SendPackets(first.data(), static_cast<DWORD>(first.size()), &taken)); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(S_OK, hr);
    EXPECT_EQ(first.size(), taken);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread sender([&] {
        for (int b = 1; b < kBlocks; ++b) {
            std::vector<BYTE> block = Block(1 + b * kPerBlock, kPerBlock, kSize);
            DWORD n = 0;
            if (socket->SendPackets(block.data(), static_cast<DWORD>(block.size()), &n) != S_OK || n != block.size())
                failures++;
        }
        done = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(done.load()) << "700 KB went into buffers of a few dozen KB";
    std::vector<std::string> got = ReadPackets(s, kBlocks * kPerBlock, 20000);
    sender.join();
    EXPECT_EQ(0, failures.load());
    ASSERT_EQ(static_cast<size_t>(kBlocks * kPerBlock), got.size());
    // Sends refused before the connection was reported used up their numbers.
    int seq = std::stoi(got[0].substr(5));
    for (int i = 0; i < kBlocks * kPerBlock; ++i)
        ASSERT_EQ(Expected(i + 1, kSize, static_cast<WORD>(seq + i)), got[i]) << i;
    close(s);
}

// The peer goes away while the sender waits for room: the send fails, and
// says how much of the block the socket took, so that the rest can go
// another way.
TEST(PeerSocketTest, TcpBlockToAPeerThatLeftSaysWhatWasTaken)
{
    FeatureScope f({{"SoSendBuf", "4096"}, {"SoRecvBuf", "4096"}, {"TcpHeartBeat", "0"}});
    int c, s;
    TcpPair(&c, &s);
    Tunnel a;
    ASSERT_EQ(a.Create(PEER_SOCKET_TCP, c), S_OK);
    IPeerSocket* socket = a.socket;
    std::vector<BYTE> block = Block(1, 64, 1400);
    HRESULT hr = E_SOCKET_NOTCONN;
    DWORD taken = 0;
    std::thread sender([&] {
        for (int i = 0; i < 500; ++i) {
            hr = socket->SendPackets(block.data(), static_cast<DWORD>(block.size()), &taken);
            if (FAILED(hr) && hr != E_SOCKET_NOTCONN) return;
            if (hr == E_SOCKET_NOTCONN) std::this_thread::sleep_for(10ms);
        }
    });
    std::this_thread::sleep_for(300ms);
    linger reset{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(s); // unread data: the connection is reset
    sender.join();
    EXPECT_TRUE(FAILED(hr));
    EXPECT_LT(taken, block.size());
    EXPECT_TRUE(a.ev->WaitClosed());
}

// On UDP each packet of a block is a datagram of its own, sent in one call.
TEST(PeerSocketTest, UdpBlockOfPacketsIsOneDatagramEach)
{
    int x, y;
    UdpPair(&x, &y);
    Tunnel a;
    ASSERT_EQ(a.Create(PEER_SOCKET_UDP, x), S_OK);
    std::vector<BYTE> block = Block(1, 5, 100);
    DWORD taken = 0;
    ASSERT_EQ(S_OK, a.socket.load()->SendPackets(block.data(), static_cast<DWORD>(block.size()), &taken));
    EXPECT_EQ(block.size(), taken);
    for (int i = 1; i <= 5; ++i) {
        pollfd p{y, POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 5000));
        BYTE buf[2048];
        ssize_t n = recv(y, buf, sizeof buf, 0);
        ASSERT_EQ(static_cast<ssize_t>(block.size() / 5), n) << "one packet per datagram";
        CMsgQueue q(CMsgQueue::MAX_CHUNKS);
        q.Append(buf, static_cast<DWORD>(n));
        CNetData p1;
        ASSERT_EQ(S_OK, q.GetNextPacket(&p1));
        EXPECT_EQ(Expected(i, 100, i), Describe(p1, p1.GetBuffer()));
    }
    close(y);
}

// The receive side reads large blocks and hands whole packets up where they
// stand: many packets in one read, packets cut across reads at every kind of
// place, and garbage or a damaged packet between them (the queue's rules take
// over there and the stream is found again). Each case: every sound packet
// once, in order.
TEST(PeerSocketTest, TcpReadsManyPacketsPerBlockAndPacketsCutAcrossBlocks)
{
    std::vector<BYTE> stream = Block(1, 40, 1300);
    const size_t packet = stream.size() / 40;
    std::vector<BYTE> damaged = Block(100, 1, 1300);
    damaged[NETDATA_HEADER_SIZE + 10] ^= 0xFF; // its body sum fails
    struct Case {
        const char* what;
        std::vector<size_t> cuts; // piece sizes, repeated until the stream is sent
        bool noise;               // garbage and a damaged packet after packet 20
    } cases[] = {
        {"all in one write", {stream.size() + 200}, false},
        {"cut inside headers", {packet + 17, 23, packet - 23}, false},
        {"one byte, then the rest of a header", {1, NETDATA_HEADER_SIZE - 1, packet - NETDATA_HEADER_SIZE}, false},
        {"cut inside payloads", {packet / 2, packet, packet / 2 + 5}, false},
        {"two and a half packets", {packet * 5 / 2}, false},
        {"noise in one write", {stream.size() + 2000}, true},
        {"noise, cut", {700, 1, 333}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<BYTE> bytes(stream.begin(), stream.begin() + static_cast<long>(20 * packet));
        if (c.noise) {
            const BYTE garbage[] = {1, 2, 3, 0xFE, 0xFE, 9, 9};
            bytes.insert(bytes.end(), garbage, garbage + sizeof garbage);
            bytes.insert(bytes.end(), damaged.begin(), damaged.end());
        }
        bytes.insert(bytes.end(), stream.begin() + static_cast<long>(20 * packet), stream.end());
        int c1, s1;
        TcpPair(&c1, &s1);
        Tunnel a;
        ASSERT_EQ(a.Create(PEER_SOCKET_TCP, s1), S_OK);
        size_t at = 0;
        for (size_t i = 0; at < bytes.size(); i++) {
            size_t n = std::min(c.cuts[i % c.cuts.size()], bytes.size() - at);
            ASSERT_EQ(static_cast<ssize_t>(n), send(c1, bytes.data() + at, n, MSG_NOSIGNAL));
            at += n;
            std::this_thread::sleep_for(2ms); // most pieces read on their own
        }
        ASSERT_TRUE(a.ev->WaitFor([&] { return a.ev->packets.size() >= 40; }));
        std::this_thread::sleep_for(20ms);
        std::lock_guard<std::mutex> g(a.ev->m);
        ASSERT_EQ(40u, a.ev->packets.size());
        for (int i = 0; i < 40; ++i) EXPECT_EQ(Expected(i + 1, 1300, 0), a.ev->packets[i]) << i; // unstamped
        close(c1);
    }
}

TEST(PeerSocketTest, IdleTunnelIsClosedAndTrafficKeepsOneOpen)
{
    // Ticks every second; pings from t = 2 keep both links alive; the idle limit is
    // TunnelAliveTime / KeepAliveIntvl = 2 ticks, so the third idle tick closes.
    FeatureScope f({{"KeepAliveIntvl", "1"}, {"KeepAliveTime", "1"}, {"KeepAliveProbes", "5"}, {"TunnelAliveTime", "2"}});
    int c1, s1, c2, s2;
    TcpPair(&c1, &s1);
    TcpPair(&c2, &s2);
    Tunnel idleA, idleB, busyA, busyB;
    // Taken before the sockets start their ticks, so that a late test thread
    // cannot make the close look early.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(idleA.Create(PEER_SOCKET_TCP, c1), S_OK);
    ASSERT_EQ(idleB.Create(PEER_SOCKET_TCP, s1), S_OK);
    ASSERT_EQ(busyA.Create(PEER_SOCKET_TCP, c2), S_OK);
    ASSERT_EQ(busyB.Create(PEER_SOCKET_TCP, s2), S_OK);
    bool idleClosed = false;
    while (std::chrono::steady_clock::now() - start < 5500ms) {
        // Tunnel traffic both ways on the busy pair, twice a tick.
        if (IPeerSocket* p = busyA.socket) SendText(p, "t");
        if (IPeerSocket* p = busyB.socket) SendText(p, "t");
        if (!idleClosed && idleA.ev->WaitClosed(500ms)) {
            idleClosed = true;
            EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms);
        }
    }
    EXPECT_TRUE(idleClosed);
    EXPECT_TRUE(idleB.ev->WaitClosed());
    EXPECT_EQ(busyA.ev->Closes(), 0);
    EXPECT_EQ(busyB.ev->Closes(), 0);
}

} // namespace
