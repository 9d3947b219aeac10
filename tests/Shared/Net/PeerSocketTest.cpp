// Peer sockets over loopback TCP and UDP pairs, with a tunnel-like callback that
// answers from inside its callbacks: packets, the close reported once with the
// callback's reference given back, and the idle rule.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>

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
        if (c.socket) EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "type " << c.type;
    }
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(t.refs, 1);
    EXPECT_EQ(t.ev->closes, 0);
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
    ASSERT_EQ(idleA.Create(PEER_SOCKET_TCP, c1), S_OK);
    ASSERT_EQ(idleB.Create(PEER_SOCKET_TCP, s1), S_OK);
    ASSERT_EQ(busyA.Create(PEER_SOCKET_TCP, c2), S_OK);
    ASSERT_EQ(busyB.Create(PEER_SOCKET_TCP, s2), S_OK);
    auto start = std::chrono::steady_clock::now();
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
    EXPECT_EQ(busyA.ev->closes, 0);
    EXPECT_EQ(busyB.ev->closes, 0);
}

} // namespace
