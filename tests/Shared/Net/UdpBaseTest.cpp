// The framed UDP link against a raw connected UDP peer: usable at once, one packet
// per datagram, pings answered, and a silent peer declared dead.
#include <gtest/gtest.h>

#include "TestLinks.h"

using namespace nettest;

namespace {

TEST(UdpBaseTest, SendsAtOnceAndAnswersPings)
{
    int mine, peer;
    UdpPair(&mine, &peer);
    UdpLink l;
    ASSERT_EQ(l->SocketBase_Initialize(0, nullptr, TRUE), S_OK);
    ASSERT_EQ(l->SocketBase_Accept(nullptr, mine), S_OK);
    CNetData p = MakePacket(PT_COMPUTER, MT_PEER_DATA, "first");
    ASSERT_EQ(l->SocketBase_SendMsg(&p), S_OK);
    EXPECT_EQ(ReadPackets(peer, 1), std::vector<std::string>{"3/96/1/0/first"});
    std::string ping = Wire(PT_COMPUTER, MT_PING, 40), data = Wire(PT_COMPUTER, MT_PEER_DATA, 41, "d");
    send(peer, ping.data(), ping.size(), 0);
    send(peer, data.data(), data.size(), 0);
    EXPECT_EQ(ReadPackets(peer, 1), std::vector<std::string>{"3/105/2/40"});
    ASSERT_TRUE(l.WaitPackets(1));
    EXPECT_EQ(l.ev->packets, std::vector<std::string>{"3/96/41/0/d"});
    close(peer);
}

TEST(UdpBaseTest, SilentPeerIsDeclaredDead)
{
    FeatureScope f({{"KeepAliveIntvl", "1"}, {"KeepAliveTime", "1"}, {"KeepAliveProbes", "1"}});
    int mine, peer;
    UdpPair(&mine, &peer);
    UdpLink l;
    ASSERT_EQ(l->SocketBase_Initialize(0, nullptr, TRUE), S_OK);
    ASSERT_EQ(l->SocketBase_Accept(nullptr, mine), S_OK);
    std::string data = Wire(PT_COMPUTER, MT_PEER_DATA, 1, "alive");
    send(peer, data.data(), data.size(), 0);
    ASSERT_TRUE(l.WaitPackets(1));
    EXPECT_TRUE(l.ev->WaitClosed(5000ms));
    close(peer);
}

} // namespace
