// The reliable-UDP bridge's own surface: its connectivity rules, bridge
// information and the calls it refuses before a data socket exists. The
// protocol itself runs against a scripted peer (peer/test_rudp_peer.py).
#include <gtest/gtest.h>

#include "TrivialUDPTransportBridge.h"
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

} // namespace
