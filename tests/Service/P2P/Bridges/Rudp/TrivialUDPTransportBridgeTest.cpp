// The reliable-UDP bridge's own surface: its connectivity rules, bridge
// information and the calls it refuses before a data socket exists. The
// protocol itself runs against a scripted peer (peer/test_rudp_peer.py).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "RudpTestKit.h"
#include "TrivialUDPTransportBridge.h"
#include "VirtualP2PClock.h"
#include "Window.h"

namespace {

TEST(TrivialUDPTransportBridgeTest, ConnectivityRules)
{
    struct {
        BOOL fV1;
        EConnectionType listener, connector;
        BOOL upnpListener, icfListener, sameNetwork, ipv6;
        BOOL supported;
        int modifier;
    } cases[] = {
        // Version 1: always a candidate, rated by the listener's NAT.
        {TRUE, eSymmetric, eDirect, 0, 0, 0, 0, TRUE, 0},
        {TRUE, eIPRestricted, eFullCone, 0, 0, 0, 0, TRUE, -5},
        {TRUE, ePortRestricted, eFullCone, 0, 0, 0, 0, TRUE, -10},
        {TRUE, eSymmetric, ePortRestricted, 0, 0, 0, 0, TRUE, -12},
        {TRUE, eISALike, ePortRestricted, 0, 0, 0, 0, TRUE, -15},
        {TRUE, eFullCone, ePortRestricted, 0, 0, 0, 0, TRUE, -20},
        // Version 0, in rule order.
        {FALSE, eSymmetric, eSymmetric, 0, 1, 1, 0, TRUE, -5},
        {FALSE, eFirewall, eDirect, 0, 0, 0, 1, TRUE, 0},
        {FALSE, eFirewall, eDirect, 0, 0, 0, 0, FALSE, 0},
        {FALSE, eDirect, eUnknown, 0, 0, 0, 0, FALSE, 0},
        {FALSE, eDirect, eSymmetric, 0, 0, 0, 0, TRUE, 0},
        {FALSE, eISALike, ePortRestricted, 0, 0, 0, 0, FALSE, 0},
        {FALSE, eISALike, eISALike, 0, 0, 0, 0, TRUE, -5},
        {FALSE, eSymmetric, eDirect, 0, 0, 0, 0, FALSE, 0},
        {FALSE, eUnknownNAT, eDirect, 0, 0, 0, 0, FALSE, 0},
        {FALSE, ePortRestricted, eDirect, 1, 0, 0, 0, FALSE, 0},
        {FALSE, ePortRestricted, eDirect, 0, 0, 0, 0, TRUE, -3},
        {FALSE, ePortRestricted, eSymmetric, 0, 0, 0, 0, FALSE, -5},
        {FALSE, ePortRestricted, ePortRestricted, 0, 1, 0, 0, TRUE, -15},
        {FALSE, eIPRestricted, eFullCone, 0, 0, 0, 0, TRUE, -5},
    };
    for (auto& c : cases) {
        int modifier = 99;
        BOOL supported = CTrivialUDPTransportBridge::SupportsConnectivityScenario(
            c.fV1, c.listener, c.upnpListener, c.icfListener, c.connector, FALSE, FALSE, c.sameNetwork, c.ipv6,
            &modifier);
        EXPECT_EQ(c.supported, supported) << c.fV1 << " " << c.listener << " " << c.connector;
        EXPECT_EQ(c.modifier, modifier) << c.fV1 << " " << c.listener << " " << c.connector;
    }
}

TEST(TrivialUDPTransportBridgeTest, InformationAndCallsBeforeConnecting)
{
    EXPECT_EQ(E_POINTER, CTrivialUDPTransportBridge::CreateBridge(nullptr, 1, nullptr, eUnknown, eUnknown, nullptr,
                                                                   nullptr));
    CP2PTransportBridge* bridge = nullptr;
    ASSERT_EQ(S_OK, CTrivialUDPTransportBridge::CreateBridge(&bridge, 9, nullptr, eUnknown, eUnknown, nullptr,
                                                              nullptr));
    P2PBRIDGEINFO info{};
    info.fIPv6 = 1;
    EXPECT_EQ(E_POINTER, bridge->GetBridgeInfo(nullptr));
    ASSERT_EQ(S_OK, bridge->GetBridgeInfo(&info));
    EXPECT_EQ(9u, info.bridgeId);
    EXPECT_EQ(1u, info.fIPv6); // left as it was
    EXPECT_EQ(2u, info.kind);
    EXPECT_EQ(3u, info.type);
    EXPECT_EQ(20u, info.baseCoolness);
    EXPECT_EQ(1400u, info.maxChunkSize);
    EXPECT_EQ(5600u, info.window);
    EXPECT_EQ(200u, info.defaultRtt);
    EXPECT_EQ(0u, info.reserved);

    const BYTE chunk[] = {1, 2, 3};
    EXPECT_EQ(E_POINTER, bridge->Send(nullptr, 3, 0));
    EXPECT_EQ(E_INVALIDARG, bridge->Send(chunk, 0, 0));
    EXPECT_EQ(E_UNEXPECTED, bridge->Send(chunk, 3, 0));
    EXPECT_TRUE(bridge->IsReadyToSend());
    int type = 0;
    EXPECT_EQ(-1, bridge->DetachSocket(&type));
    EXPECT_EQ(0, type);
    bridge->Close();
    PumpPendingMessages(); // deletes it
}

// A listener that nobody reaches: its socket's connection timer ends it, and
// with no candidate left (and no new mapping to try) the bridge failed.
TEST(TrivialUDPTransportBridgeTest, LastCandidateTimingOutFailsTheBridge)
{
    if (!cvtest::OwnRudpNetwork()) GTEST_SKIP() << "needs root for a network namespace";
    CVirtualP2PClock clock;
    cvtest::CEchoSink sink;
    CP2PTransportBridge* bridge = nullptr;
    ASSERT_EQ(S_OK, CTrivialUDPTransportBridge::CreateBridge(&bridge, 3, &sink, eUnknown, eUnknown, nullptr, nullptr));
    ASSERT_EQ(S_OK, bridge->P2PListen(0, 0, FALSE));
    EXPECT_EQ(eBridgeConnecting, sink.state);
    clock.Advance(P2P_CONNECTION_TIMEOUT_MS - 1);
    EXPECT_EQ(eBridgeConnecting, sink.state);
    clock.Advance(1);
    EXPECT_EQ(eBridgeConnectFailed, sink.state);
    EXPECT_EQ(P2P_E_TIMEOUT, sink.stateHr);
    EXPECT_EQ(0u, clock.PendingCount());
    bridge->Close();
    PumpPendingMessages();
}

// Echoes like CEchoSink; once armed, the next delivery (inside the bridge's
// read loop) lets the tunnel thread go and waits, up to 10 s, until it is done.
class CDetachingSink : public cvtest::CEchoSink {
public:
    HRESULT OnReceived(HRESULT hr, DWORD bridgeId, const BYTE* chunk, size_t length, DWORD blobId) override
    {
        if (armed) {
            armed = false;
            tunnelMayGo.count_down();
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!tunnelDone && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return CEchoSink::OnReceived(hr, bridgeId, chunk, length, blobId);
    }
    bool armed = false;
    std::latch tunnelMayGo{1};
    std::atomic<bool> tunnelDone{false};
};

// The tunnel takes the socket from its own thread while chunks bounce between
// two bridges on the main thread. The detach comes in the middle of the
// connector's read loop, while a chunk is being delivered, and the peer sends
// a datagram before the loop goes on: the loop stops and leaves that datagram
// to the tunnel, the socket comes out open and connected, and the bridge
// leaves it alone from then on.
TEST(TrivialUDPTransportBridgeTest, DetachWhileTrafficFlows)
{
    if (!cvtest::OwnRudpNetwork()) GTEST_SKIP() << "needs root for a network namespace";
    cvtest::CEchoSink ls;
    CDetachingSink cs;
    CP2PTransportBridge *listener = nullptr, *connector = nullptr;
    ASSERT_EQ(S_OK, CTrivialUDPTransportBridge::CreateBridge(&listener, 1, &ls, eUnknown, eUnknown, nullptr, nullptr));
    ASSERT_EQ(S_OK, CTrivialUDPTransportBridge::CreateBridge(&connector, 2, &cs, eUnknown, eUnknown, nullptr, nullptr));
    ls.bridge = listener;
    cs.bridge = connector;
    ASSERT_EQ(S_OK, listener->P2PListen(0, 0, FALSE));
    P2PEndpointList target = ls.Target(), connecting;
    ASSERT_EQ(1u, target.size());
    ASSERT_EQ(S_OK, connector->Connect(target, &connecting));
    ASSERT_TRUE(cvtest::PumpFor(std::chrono::seconds(10), [&] { return ls.state == eBridgeConnected && cs.state == eBridgeConnected; }));
    SOCKET peer = static_cast<CTrivialUDPTransportBridge*>(listener)->GetDataSocket();
    ASSERT_NE(-1, peer);

    const BYTE chunk[] = {'p', 'i', 'n', 'g'};
    ASSERT_EQ(S_OK, connector->Send(chunk, sizeof chunk, 0));
    ASSERT_TRUE(cvtest::PumpFor(std::chrono::seconds(10), [&] { return ls.received > 0 && cs.received > 0; }));

    std::atomic<int> detached{-2};
    int type = 0;
    const char note[] = "for the tunnel";
    std::thread tunnel([&] {
        cs.tunnelMayGo.wait();
        detached = connector->DetachSocket(&type);
        // A datagram from the peer's socket, in before the read loop goes on.
        if (detached >= 0 && send(peer, note, sizeof note, 0) == static_cast<ssize_t>(sizeof note)) {
            pollfd arrived{detached, POLLIN, 0};
            poll(&arrived, 1, 5000);
        }
        cs.tunnelDone = true;
    });
    cs.armed = true;
    bool done = cvtest::PumpFor(std::chrono::seconds(10), [&] { return cs.tunnelDone.load(); });
    if (cs.armed) {
        cs.armed = false; // nothing came: let the tunnel thread end
        cs.tunnelMayGo.count_down();
    }
    tunnel.join();
    ASSERT_TRUE(done) << "no chunk came to detach in";
    ASSERT_GE(detached.load(), 0);
    EXPECT_EQ(2, type);
    EXPECT_NE(-1, fcntl(detached, F_GETFD));
    EXPECT_EQ(E_UNEXPECTED, connector->Send(chunk, sizeof chunk, 0));
    EXPECT_EQ(-1, connector->DetachSocket(&type));
    // The peer's segments and the bridge's timers go on: the bridge reads
    // and delivers nothing more, and the socket stays open.
    int before = cs.received;
    cvtest::PumpFor(std::chrono::milliseconds(1500), [] { return false; });
    EXPECT_EQ(before, cs.received);
    EXPECT_NE(-1, fcntl(detached, F_GETFD));
    bool waited = false;
    char got[64];
    for (ssize_t n; (n = recv(detached, got, sizeof got, MSG_DONTWAIT)) >= 0;)
        waited = waited || (n == static_cast<ssize_t>(sizeof note) && memcmp(got, note, sizeof note) == 0);
    EXPECT_TRUE(waited) << "the bridge read the tunnel's datagram";

    ls.bridge = cs.bridge = nullptr;
    listener->Close();
    connector->Close();
    PumpPendingMessages();
    EXPECT_NE(-1, fcntl(detached, F_GETFD)); // deleting the bridge leaves it open
    close(detached);
}

} // namespace
