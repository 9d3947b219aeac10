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

namespace {

// One datagram that forms no whole packet (a sound header declaring a long
// body and nothing behind it, as anyone on the path can forge with the peer's
// address; a packet cut short; a stray segment of the bridge the socket came
// from) costs only itself: the whole packets in the datagrams after it all
// reach the owner, on both receive roads (copied out of the queue, and read
// where they stand as a peer socket does).
TEST(UdpBaseTest, ADatagramThatFormsNoWholePacketCostsOnlyItself)
{
    auto forged = [](uint32_t body) {
        std::string h = Wire(PT_COMPUTER, MT_PEER_DATA, 0x7777);
        for (int i = 0; i < 4; i++) h[8 + i] = static_cast<char>(body >> (8 * i));
        h[1] = 0;
        unsigned sum = 0;
        for (char ch : h) sum += static_cast<unsigned char>(ch);
        h[1] = static_cast<char>(0u - sum);
        return h;
    };
    const char stray[20] = {0x10, 0x27, 0, 0, 0x0F, 0x27, 0, 0, static_cast<char>(0x80), 0, 1, 0, 0x44, 0x33};
    struct Case {
        const char* what;
        std::string datagram;
    } cases[] = {
        {"a header declaring 16,777,215 bytes", forged(16777215)},
        {"a header declaring 20,000 bytes", forged(20000)},
        {"a packet cut short", Wire(PT_COMPUTER, MT_PEER_DATA, 9, std::string(100, 'x')).substr(0, 90)},
        {"a stray 20-byte segment", std::string(stray, sizeof stray)},
    };
    for (bool inPlace : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (inPlace ? ", read in place" : ", copied"));
            int mine, peer;
            UdpPair(&mine, &peer);
            UdpLink l;
            ASSERT_EQ(l->SocketBase_Initialize(0, nullptr, TRUE), S_OK);
            if (inPlace) l->SocketBase_ReadInPlace();
            ASSERT_EQ(l->SocketBase_Accept(nullptr, mine), S_OK);
            ASSERT_EQ(static_cast<ssize_t>(c.datagram.size()), send(peer, c.datagram.data(), c.datagram.size(), 0));
            std::vector<std::string> want;
            for (WORD seq = 1; seq <= 5; seq++) {
                std::string p = Wire(PT_COMPUTER, MT_PEER_DATA, seq, "p" + std::to_string(seq));
                ASSERT_EQ(static_cast<ssize_t>(p.size()), send(peer, p.data(), p.size(), 0));
                want.push_back("3/96/" + std::to_string(seq) + "/0/p" + std::to_string(seq));
            }
            EXPECT_TRUE(l.WaitPackets(5, 3000ms));
            std::lock_guard<std::mutex> g(l.ev->m);
            EXPECT_EQ(want, l.ev->packets);
            close(peer);
        }
    }
}

} // namespace
