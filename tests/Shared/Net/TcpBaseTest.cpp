// The framed TCP link against raw loopback peers and against itself: stamping,
// keep-alive ping/pong and the dead-peer rule, the connect-info exchange however
// the reply is cut, and TLS verified against a test CA (our own server side).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CryptoModule.h"
#include "TestCerts.h"
#include "TestLinks.h"

using namespace nettest;

namespace {

TEST(KeepAliveRuleTest, DefaultsTable)
{
    // I = 15, T = 15, P = 3: t is the count of ticks since the last packet.
    struct Case {
        int t;
        EPingDecision mode0, mode1;
    } cases[] = {
        {0, EPingDecision::Ping, EPingDecision::Nothing}, {1, EPingDecision::Ping, EPingDecision::Nothing},
        {2, EPingDecision::Ping, EPingDecision::Ping},    {3, EPingDecision::Ping, EPingDecision::Ping},
        {4, EPingDecision::Dead, EPingDecision::Dead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(DecidePing(0, c.t, 15, 15, 3, TRUE), c.mode0);
        EXPECT_EQ(DecidePing(1, c.t, 15, 15, 3, TRUE), c.mode1);
        // Mode 1 never pings or kills a link that has never received a packet.
        EXPECT_EQ(DecidePing(1, c.t, 15, 15, 3, FALSE), EPingDecision::Nothing);
        EXPECT_EQ(DecidePing(7, c.t, 15, 15, 3, TRUE), EPingDecision::Nothing);
    }
    // Settings from a file cannot wrap the arithmetic: 4 x 2^30 is past 3 x 2^30.
    EXPECT_EQ(DecidePing(0, 4, 1 << 30, 0, 3, TRUE), EPingDecision::Dead);
}

TEST(ConnectInfoTest, BlockLayoutAndReplies)
{
    BYTE block[CONNECTINFO_SIZE];
    std::string text(256, 'c');
    ASSERT_EQ(PackConnectInfo(text, block), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 8), std::string("\x09\x01\x00\x00" "A1A1", 8));
    EXPECT_EQ(block[263], 'c');
    EXPECT_EQ(block[264], 0);
    EXPECT_EQ(PackConnectInfo(std::string(257, 'c'), block), E_UNEXPECTED);

    BYTE reply[CONNECTINFO_REPLY_SIZE];
    PackConnectInfoReply(S_OK, reply);
    EXPECT_EQ(ParseConnectInfoReply(reply), S_OK);
    PackConnectInfoReply(E_FAIL, reply);
    EXPECT_EQ(ParseConnectInfoReply(reply), E_FAIL);
    PackConnectInfoReply(S_OK, reply);
    reply[0] = 13;
    EXPECT_EQ(ParseConnectInfoReply(reply), E_FAIL);
}

class TcpBaseTest : public ::testing::Test {
protected:
    // A link connected to a raw peer socket.
    void Connect(TcpLink& l, int* peer, BOOL keepAlive = TRUE, const char* connectInfo = nullptr)
    {
        Listener listener;
        ASSERT_EQ(l->SocketBase_Initialize(TCPBASE_SSL_NONE, nullptr, keepAlive), S_OK);
        if (connectInfo) l->SocketBase_SetConnectInfo(connectInfo);
        ASSERT_EQ(l->SocketBase_Connect(nullptr, "127.0.0.1", listener.Port()), S_OK);
        *peer = listener.Accept();
        ASSERT_GE(*peer, 0);
    }
};

TEST_F(TcpBaseTest, StampsSequenceAndAcknowledgement)
{
    TcpLink l;
    int peer;
    Connect(l, &peer, TRUE, "held"); // not connected until the connect info is answered
    CNetData early = MakePacket(PT_COMPUTER, MT_PEER_DATA, "early");
    EXPECT_EQ(l->SocketBase_SendMsg(&early), E_SOCKET_NOTCONN); // uses up Seq 1
    ReadN(peer, CONNECTINFO_SIZE);
    BYTE reply[CONNECTINFO_REPLY_SIZE];
    PackConnectInfoReply(S_OK, reply);
    WriteAll(peer, std::string(reinterpret_cast<char*>(reply), sizeof reply));
    ASSERT_TRUE(l.WaitConnected());
    WriteAll(peer, Wire(PT_COMPUTER, MT_PEER_DATA, 77, "in"));
    ASSERT_TRUE(l.WaitPackets(1));
    EXPECT_EQ(l.ev->packets[0], "3/96/77/0/in");
    for (int i = 0; i < 3; ++i) {
        CNetData p = MakePacket(PT_COMPUTER, MT_PEER_DATA, "out" + std::to_string(i));
        ASSERT_EQ(l->SocketBase_SendMsg(&p), S_OK);
    }
    EXPECT_EQ(ReadPackets(peer, 3), (std::vector<std::string>{"3/96/2/77/out0", "3/96/3/77/out1", "3/96/4/77/out2"}));
    close(peer);
    EXPECT_TRUE(l.ev->WaitClosed());
}

TEST_F(TcpBaseTest, SequenceWrapsAfter65535)
{
    TcpLink l;
    int peer;
    Connect(l, &peer, FALSE);
    ASSERT_TRUE(l.WaitConnected());
    std::thread drain([peer] {
        char buf[65536];
        while (recv(peer, buf, sizeof buf, 0) > 0) {
        }
    });
    CNetData p = MakePacket(PT_COMPUTER, MT_PEER_DATA, "x");
    for (int i = 0; i < 65535; ++i) ASSERT_EQ(l->SocketBase_SendMsg(&p), S_OK) << i;
    EXPECT_EQ(p.Seq, 65535);
    ASSERT_EQ(l->SocketBase_SendMsg(&p), S_OK);
    EXPECT_EQ(p.Seq, 0);
    shutdown(peer, SHUT_RDWR);
    drain.join();
    close(peer);
}

TEST_F(TcpBaseTest, PingIsAnsweredAndNeitherReachesTheOwner)
{
    TcpLink l;
    int peer;
    Connect(l, &peer);
    ASSERT_TRUE(l.WaitConnected());
    WriteAll(peer, Wire(PT_COMPUTER, MT_PING, 5) + Wire(PT_COMPUTER, MT_PONG, 6) + Wire(PT_COMPUTER, MT_PEER_DATA, 7, "d"));
    EXPECT_EQ(ReadPackets(peer, 1), std::vector<std::string>{"3/105/1/5"});
    ASSERT_TRUE(l.WaitPackets(1));
    EXPECT_EQ(l.ev->packets, std::vector<std::string>{"3/96/7/0/d"});
    close(peer);
}

TEST_F(TcpBaseTest, WithHeartBeatOffPingsArePlainPackets)
{
    FeatureScope f({{"TcpHeartBeat", "0"}});
    TcpLink l;
    int peer;
    Connect(l, &peer);
    ASSERT_TRUE(l.WaitConnected());
    WriteAll(peer, Wire(PT_COMPUTER, MT_PING, 5) + Wire(PT_COMPUTER, MT_PONG, 6));
    ASSERT_TRUE(l.WaitPackets(2));
    EXPECT_EQ(l.ev->packets, (std::vector<std::string>{"3/104/5/0", "3/105/6/0"}));
    EXPECT_TRUE(ReadPackets(peer, 1, 300).empty()); // no pong
    close(peer);
}

TEST_F(TcpBaseTest, SilentPeerIsPingedThenDeclaredDead)
{
    // I = 1 s, T = 1 s, P = 2: pings at the ticks with t = 2, dead at t = 3.
    FeatureScope f({{"KeepAliveIntvl", "1"}, {"KeepAliveTime", "1"}, {"KeepAliveProbes", "2"}});
    TcpLink l;
    int peer;
    Connect(l, &peer);
    ASSERT_TRUE(l.WaitConnected());
    // Taken before the packet: the link counts from its arrival, later, so the
    // lower bound below holds however late this thread runs.
    auto start = std::chrono::steady_clock::now();
    WriteAll(peer, Wire(PT_COMPUTER, MT_PEER_DATA, 1, "alive"));
    ASSERT_TRUE(l.WaitPackets(1));
    std::vector<std::string> got = ReadPackets(peer, 1, 6000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(0, 6), "3/104/"); // a ping
    EXPECT_TRUE(l.ev->WaitClosed(6000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    close(peer);
}

TEST_F(TcpBaseTest, PeerThatAnswersPingsStaysUp)
{
    FeatureScope f({{"KeepAliveIntvl", "1"}, {"KeepAliveTime", "1"}, {"KeepAliveProbes", "2"}});
    TcpLink a, b;
    int c, s;
    TcpPair(&c, &s);
    ASSERT_EQ(a->SocketBase_Initialize(TCPBASE_SSL_NONE, nullptr, TRUE), S_OK);
    ASSERT_EQ(b->SocketBase_Initialize(TCPBASE_SSL_NONE, nullptr, TRUE), S_OK);
    ASSERT_EQ(a->SocketBase_Accept(nullptr, c), S_OK);
    ASSERT_EQ(b->SocketBase_Accept(nullptr, s), S_OK);
    ASSERT_TRUE(a.WaitConnected());
    ASSERT_TRUE(b.WaitConnected());
    CNetData p = MakePacket(PT_COMPUTER, MT_PEER_DATA, "hi");
    ASSERT_EQ(a->SocketBase_SendMsg(&p), S_OK);
    ASSERT_EQ(b->SocketBase_SendMsg(&p), S_OK);
    // Well past the dead limit (3 s): the pings and pongs keep both ends alive.
    EXPECT_FALSE(a.ev->WaitClosed(5000ms));
    EXPECT_EQ(b.ev->closes, 0);
}

// A link whose owner only counts packets: a flood would fill a record.
class CountingLink : public CTcpBase<CStdTcpDevice> {
public:
    CountingLink() { AddRef(); }
    void SocketBase_OnConnect() override { connected = true; }
    void SocketBase_OnNewMsg(CNetData*) override { ++packets; }
    void SocketBase_OnClose(HRESULT) override { closed = true; }
    std::atomic<bool> connected{false}, closed{false};
    std::atomic<long> packets{0};
};

TEST_F(TcpBaseTest, OneWayFloodDoesNotKillALiveLink)
{
    // I = 1 s, T = 1 s, P = 3: a link that hears nothing pings at its ticks
    // 2 and 3 and is dead at tick 4. One end sends as fast as it can (its send
    // lock is nearly always held and its socket full), the other only reads
    // and answers pings: the pings must get out, so the pongs keep it alive.
    FeatureScope f({{"KeepAliveIntvl", "1"}, {"KeepAliveTime", "1"}, {"KeepAliveProbes", "3"}});
    int c, s;
    TcpPair(&c, &s);
    auto* flooder = new CountingLink();
    auto* reader = new CountingLink();
    ASSERT_EQ(flooder->SocketBase_Initialize(TCPBASE_SSL_NONE, nullptr, TRUE), S_OK);
    ASSERT_EQ(reader->SocketBase_Initialize(TCPBASE_SSL_NONE, nullptr, TRUE), S_OK);
    ASSERT_EQ(flooder->SocketBase_Accept(nullptr, c), S_OK);
    ASSERT_EQ(reader->SocketBase_Accept(nullptr, s), S_OK);
    for (int i = 0; i < 500 && !(flooder->connected && reader->connected); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(flooder->connected && reader->connected);
    // The reader's one packet makes the flooder's keep-alive count from here.
    CNetData hello = MakePacket(PT_COMPUTER, MT_PEER_DATA, "hello");
    ASSERT_EQ(reader->SocketBase_SendMsg(&hello), S_OK);
    for (int i = 0; i < 500 && flooder->packets == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(flooder->packets, 1);

    std::atomic<bool> stop{false};
    std::thread flood([&] {
        CNetData bulk = MakePacket(PT_COMPUTER, MT_PEER_DATA, std::string(4000, 'b'));
        while (!stop && SUCCEEDED(flooder->SocketBase_SendMsg(&bulk))) {
        }
    });
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 7s && !flooder->closed) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(flooder->closed) << "declared dead after "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()
                                  << " ms";
    EXPECT_GT(reader->packets, 1000);
    stop = true;
    flooder->SocketBase_Close(S_OK);
    flood.join();
    for (int i = 0; i < 500 && !(flooder->closed && reader->closed); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(flooder->closed && reader->closed);
    flooder->Release();
    reader->Release();
}

TEST_F(TcpBaseTest, ConnectInfoReplySplitAndFollowedByAPacket)
{
    TcpLink l;
    int peer;
    Connect(l, &peer, TRUE, "agent=1");
    std::string block = ReadN(peer, CONNECTINFO_SIZE);
    std::string text;
    ASSERT_EQ(ParseConnectInfo(reinterpret_cast<const BYTE*>(block.data()), static_cast<DWORD>(block.size()), &text), S_OK);
    EXPECT_EQ(text, "agent=1");
    EXPECT_EQ(l.ev->connects, 0);
    BYTE reply[CONNECTINFO_REPLY_SIZE];
    PackConnectInfoReply(S_OK, reply);
    std::string r(reinterpret_cast<char*>(reply), sizeof reply);
    WriteAll(peer, r.substr(0, 5));
    std::this_thread::sleep_for(50ms);
    WriteAll(peer, r.substr(5) + Wire(PT_COMPUTER, MT_PEER_DATA, 9, "behind"));
    ASSERT_TRUE(l.WaitConnected());
    ASSERT_TRUE(l.WaitPackets(1));
    EXPECT_EQ(l.ev->packets[0], "3/96/9/0/behind");
    close(peer);
}

TEST_F(TcpBaseTest, ConnectInfoRefusals)
{
    struct Case {
        const char* name;
        HRESULT result;
        DWORD size;
    } cases[] = {{"negative result", E_FAIL, 12}, {"wrong size field", S_OK, 13}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpLink l;
        int peer;
        Connect(l, &peer, TRUE, "x");
        ReadN(peer, CONNECTINFO_SIZE);
        BYTE reply[CONNECTINFO_REPLY_SIZE];
        PackConnectInfoReply(c.result, reply);
        reply[0] = static_cast<BYTE>(c.size);
        WriteAll(peer, std::string(reinterpret_cast<char*>(reply), sizeof reply));
        EXPECT_TRUE(l.ev->WaitClosed());
        EXPECT_EQ(l.ev->connects, 0);
        close(peer);
    }
    // A text over 256 bytes closes the link before anything is sent.
    TcpLink l;
    int peer;
    Connect(l, &peer, TRUE, std::string(257, 't').c_str());
    EXPECT_TRUE(l.ev->WaitClosed());
    EXPECT_EQ(ReadN(peer, 1, 500), "");
    close(peer);
}

class TcpTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CryptoModule::Initialize(); }
    TestCerts certs;

    // A TLS client link to our own TLS server link; returns whether both connected.
    bool Run(const std::string& caFile, const char* host, bool expectOk, const char* listenOn = "127.0.0.1")
    {
        SSL_CTX* serverCtx = nullptr;
        SSL_CTX* clientCtx = nullptr;
        EXPECT_EQ(CryptoModule::CreateServerSSLContext(&serverCtx, certs.CertFile().c_str(), certs.KeyFile().c_str()), S_OK);
        EXPECT_EQ(CryptoModule::CreateClientSSLContext(&clientCtx, caFile.c_str()), S_OK);
        bool ok = false;
        {
            Listener listener(listenOn);
            TcpLink client, server;
            EXPECT_EQ(client->SocketBase_Initialize(TCPBASE_SSL_CLIENT, clientCtx, TRUE), S_OK);
            EXPECT_EQ(server->SocketBase_Initialize(TCPBASE_SSL_SERVER, serverCtx, TRUE), S_OK);
            EXPECT_EQ(client->SocketBase_Connect(nullptr, host, listener.Port()), S_OK);
            EXPECT_EQ(server->SocketBase_Accept(nullptr, listener.Accept()), S_OK);
            ok = client.WaitConnected();
            if (ok) {
                EXPECT_TRUE(server.WaitConnected());
                CNetData p = MakePacket(PT_COMPUTER, MT_PEER_DATA, std::string(5000, 'z'));
                EXPECT_EQ(client->SocketBase_SendMsg(&p), S_OK);
                EXPECT_EQ(server->SocketBase_SendMsg(&p), S_OK);
                EXPECT_TRUE(server.WaitPackets(1));
                EXPECT_TRUE(client.WaitPackets(1));
                EXPECT_EQ(server.ev->packets[0], "3/96/1/0/" + std::string(5000, 'z'));
            } else {
                EXPECT_TRUE(client.ev->WaitClosed());
            }
            EXPECT_EQ(ok, expectOk);
        }
        CryptoModule::FreeSSLContext(&serverCtx);
        CryptoModule::FreeSSLContext(&clientCtx);
        return ok;
    }
};

TEST_F(TcpTlsTest, VerifiedByNameAndByAddress)
{
    Run(certs.CaFile(), "localhost", true);
    Run(certs.CaFile(), "127.0.0.1", true);
}

TEST_F(TcpTlsTest, RefusedForUnknownCaOrWrongHost)
{
    Run(certs.OtherCaFile(), "localhost", false);
    // The certificate names localhost and 127.0.0.1, not 127.0.0.2.
    Run(certs.CaFile(), "127.0.0.2", false, "127.0.0.2");
}

} // namespace
