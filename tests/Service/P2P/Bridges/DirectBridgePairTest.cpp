// Two direct bridges with their real inner bridges, in the tests' network
// namespace: chunks over TCP ("r302") and reliable UDP ("r303"), and the UDP
// switch as a whole: the TCP listener's candidates time out, it listens again
// on reliable UDP, and the peer follows its endpoints.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "BridgeTestNet.h"
#include "DirectTransportBridge.h"
#include "EchoClient.h"
#include "VirtualP2PClock.h"

namespace {

using namespace bridgetest;

// Adds the one event the pair test needs besides CSink's records: the endpoints the listener
// announces when it goes on over reliable UDP, which the test then hands to the peer.
class CSwitchSink : public CSink {
public:
    void OnUDPSwitchListeningEndpoints(const P2PEndpointList& l) override { udpSwitch = l; }
    P2PEndpointList udpSwitch;
};

class DirectPairTest : public ::testing::Test {
protected:
    // Runs before every test: without the namespace's veth address the bridges have nothing to
    // bind, so the test is skipped rather than failed.
    void SetUp() override
    {
        if (!SetUpNetwork()) GTEST_SKIP() << "needs root for a network namespace";
        // Both sides are given eDirect as their connection type, matching the types Make passes to
        // the factories.
        CEchoClient::GetInstance()->SetResultsForTest(eDirect, eDirect, htonl(0xC633640A));
        // FALSE registers both kinds, "r302" and "r303"; the UDP switch needs "r303" to be there.
        ASSERT_EQ(RegisterDirectBridges(FALSE), S_OK);
    }
    // Close posts each bridge's deletion, and the pump runs those deletions before the registrar
    // and echo client singletons are released.
    void TearDown() override
    {
        for (CP2PTransportBridge* b : m_bridges) b->Close();
        m_bridges.clear();
        PumpPendingMessages();
        CP2PBridgeRegistrar::ReleaseInstance();
        CEchoClient::ReleaseInstance();
    }
    // Both bridges take id 500. Only bridges that were actually made are kept for TearDown to
    // close.
    CDirectTransportBridge* Make(BOOL fTCP, CP2PTransportBridgeEventSink* sink)
    {
        CP2PTransportBridge* b = nullptr;
        HRESULT hr = fTCP ? CreateDirectTCPBridge(&b, 500, sink, eDirect, eDirect, nullptr, nullptr)
                          : CreateDirectUDPBridge(&b, 500, sink, eDirect, eDirect, nullptr, nullptr);
        EXPECT_EQ(hr, S_OK);
        if (b) m_bridges.push_back(b);
        return static_cast<CDirectTransportBridge*>(b);
    }
    // Chunks both ways between two connected bridges.
    void Exchange(CP2PTransportBridge* a, CP2PTransportBridge* b)
    {
        // Only the first three bytes of each array are set and the rest are zero. The 1400-byte
        // reply tests a chunk larger than the 48-byte one.
        const BYTE ping[48] = {1, 2, 3}, pong[1400] = {4, 5, 6};
        ASSERT_EQ(a->Send(ping, sizeof ping, 1), S_OK);
        ASSERT_TRUE(PumpUntil([&] { return m_b.received.size() == 1; }));
        // b has to report that it is ready to send before its reply goes out; sending earlier is
        // not what this exchange tests.
        ASSERT_TRUE(PumpUntil([&] { return b->IsReadyToSend() != FALSE; }));
        ASSERT_EQ(b->Send(pong, sizeof pong, 2), S_OK);
        ASSERT_TRUE(PumpUntil([&] { return m_a.received.size() == 1; }));
        EXPECT_EQ(m_b.received[0], Bytes(ping, ping + sizeof ping));
        EXPECT_EQ(m_a.received[0], Bytes(pong, pong + sizeof pong));
    }

    CVirtualP2PClock m_clock;
    CSwitchSink m_a, m_b;
    std::vector<CP2PTransportBridge*> m_bridges;
};

TEST_F(DirectPairTest, ChunksOverEitherKind)
{
    for (BOOL fTCP : {TRUE, FALSE}) {
        SCOPED_TRACE(fTCP ? "r302" : "r303");
        // The sinks are fixture members shared by both loop passes, so they are reset here;
        // otherwise the TCP pass's records would break the size checks of the UDP pass.
        m_a = CSwitchSink();
        m_b = CSwitchSink();
        CDirectTransportBridge* a = Make(fTCP, &m_a);
        CDirectTransportBridge* b = Make(fTCP, &m_b);
        ASSERT_EQ(a->Start(), S_OK);
        ASSERT_EQ(b->Start(), S_OK);
        // The assertion right after this shows that listening endpoints reach the sink before
        // P2PListen returns.
        ASSERT_EQ(a->P2PListen(0, 0, FALSE), S_OK);
        ASSERT_FALSE(m_a.listening.empty());
        P2PEndpointList out;
        ASSERT_EQ(b->Connect(m_a.listening, &out), S_OK);
        ASSERT_TRUE(PumpUntil([&] { return m_a.Reached(eBridgeConnected) && m_b.Reached(eBridgeConnected); }));
        // Once the bridge is connected, the connection timer no longer runs.
        EXPECT_FALSE(m_clock.HasTimer(a, DIRECT_BRIDGE_TIMER_CONNECT, 0));
        P2PBRIDGEINFO info{};
        ASSERT_EQ(a->GetBridgeInfo(&info), S_OK);
        EXPECT_EQ(info.type, fTCP ? P2P_BRIDGE_TYPE_TCP : P2P_BRIDGE_TYPE_UDP);
        EXPECT_EQ(info.baseCoolness, fTCP ? 75u : 20u);
        Exchange(a, b);

        int type = 0;
        // The socket is handed over to the caller, and type 1 or 2 tells TCP from UDP. The test
        // closes the socket itself.
        int s = b->DetachSocket(&type);
        EXPECT_NE(s, -1);
        EXPECT_EQ(type, fTCP ? 1 : 2);
        if (s != -1) close(s);
        // Both bridges are closed and the list emptied, so the next pass starts with none and
        // TearDown does not close them a second time.
        for (CP2PTransportBridge* m : m_bridges) m->Close();
        m_bridges.clear();
        PumpPendingMessages();
    }
}

TEST_F(DirectPairTest, TcpListenerNobodyReachesSwitchesToUdpAndThePeerFollows)
{
    CDirectTransportBridge* a = Make(TRUE, &m_a);
    CDirectTransportBridge* b = Make(TRUE, &m_b);
    ASSERT_EQ(a->P2PListen(0, 0, FALSE), S_OK);
    ASSERT_FALSE(m_a.listening.empty());

    // Nobody connects over TCP: the listening sockets time out after 50 s,
    // and the listener goes on over reliable UDP without a failure report.
    m_clock.Advance(50000);
    ASSERT_FALSE(m_a.udpSwitch.empty());
    EXPECT_FALSE(m_a.Reached(eBridgeConnectFailed));
    // The one switch has been used up.
    EXPECT_FALSE(a->IsUdpSwitchAllowed());

    // The peer follows with exactly the endpoints the listener announced.
    ASSERT_EQ(b->OnBridgePeerUDPSwitch(m_a.udpSwitch), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return m_a.Reached(eBridgeConnected) && m_b.Reached(eBridgeConnected); }));
    P2PBRIDGEINFO info{};
    ASSERT_EQ(b->GetBridgeInfo(&info), S_OK);
    EXPECT_EQ(info.type, P2P_BRIDGE_TYPE_UDP);
    Exchange(a, b);
}

} // namespace
