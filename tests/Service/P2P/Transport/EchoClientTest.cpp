// NAT detection against the echo-server stand-in on loopback, in a network
// namespace of the test's own: the packet vectors, the types each pair of
// answers gives, the checks on answers, the retry and restart waits (through
// the wait-table seam, and once at the real waits), and the start-up paths.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "EchoClient.h"
#include "EchoPacket.h"
#include "EchoStandinProcess.h"
#include "FeatureSettings.h"
#include "NatTypes.h"

using namespace echotest;

namespace {

const DWORD kFastWaits[ECHO_WAIT_COUNT] = {100, 200, 300, 400, 500, 600};

std::vector<BYTE> Hex(const char* text)
{
    std::vector<BYTE> out;
    for (const char* p = text; p[0] && p[1]; p += 2) {
        while (*p == ' ') ++p;
        unsigned v = 0;
        sscanf(p, "%2x", &v);
        out.push_back(static_cast<BYTE>(v));
    }
    return out;
}

TEST(EchoPacketTest, GoldenRequestAndAnswer)
{
    BYTE request[ECHO_PACKET_SIZE];
    BuildEchoRequest(request, 5, 0xABCD);
    EXPECT_EQ(std::vector<BYTE>(request, request + 20), Hex("0201CDABCDABCDAB000000000000000005000000"));

    std::vector<BYTE> answer = Hex("020151EA0B98A9A1CDA2D6F20B98A9A905000000");
    ASSERT_TRUE(IsEchoAnswer(answer.data(), answer.size()));
    ECHOANSWER a = ReadEchoAnswer(answer.data(), 0xABCD);
    EXPECT_EQ(a.clientAddress, inet_addr("198.51.100.10"));
    EXPECT_EQ(a.clientPort, htons(40001));
    EXPECT_EQ(a.testAddress, inet_addr("198.51.100.2"));
    EXPECT_EQ(a.testPort, htons(7001));
    EXPECT_EQ(a.discardPort, htons(9));
    EXPECT_EQ(a.transactionId, 5u);

    BYTE probe[ECHO_PACKET_SIZE];
    BuildAddressProbe(probe);
    EXPECT_EQ(std::vector<BYTE>(probe, probe + 20), Hex("0204000000000000000000000000000000000000"));

    // Masking twice gives the packet back.
    BYTE twice[ECHO_PACKET_SIZE];
    memcpy(twice, answer.data(), sizeof twice);
    MaskEchoPacket(twice);
    MaskEchoPacket(twice);
    EXPECT_EQ(std::vector<BYTE>(twice, twice + 20), answer);
}

TEST(EchoPacketTest, OnlyExactly20BytesWithVersion2AreAnswers)
{
    std::vector<BYTE> answer = Hex("020151EA0B98A9A1CDA2D6F20B98A9A905000000");
    EXPECT_FALSE(IsEchoAnswer(answer.data(), 1));
    EXPECT_FALSE(IsEchoAnswer(answer.data(), 19));
    answer.push_back(0);
    EXPECT_FALSE(IsEchoAnswer(answer.data(), 21));
    answer[0] = 3;
    EXPECT_FALSE(IsEchoAnswer(answer.data(), 20));
    answer[0] = 2;
    answer[1] = 7; // the service code is not looked at
    EXPECT_TRUE(IsEchoAnswer(answer.data(), 20));
    EXPECT_FALSE(IsEchoAnswer(nullptr, 20));
}

// The endpoint an answer names is ours only when a peer could reach it.
TEST(EchoPacketTest, MappedEndpointIsAUnicastHostAndPort)
{
    struct Case {
        const char* address;
        WORD port;
        bool endpoint;
    } cases[] = {
        {"203.0.113.5", 40000, true},   {"10.1.2.3", 1, true},         {"223.255.255.254", 65535, true},
        {"203.0.113.5", 0, false},      {"255.255.255.255", 0, false}, {"255.255.255.255", 40000, false},
        {"0.0.0.0", 40000, false},      {"0.1.2.3", 40000, false},     {"127.0.0.1", 40000, true},
        {"224.0.0.1", 40000, false},    {"240.0.0.1", 40000, false},
    };
    for (const Case& c : cases) {
        ECHOANSWER a;
        a.clientAddress = inet_addr(c.address);
        a.clientPort = htons(c.port);
        EXPECT_EQ(c.endpoint, IsMappedEndpoint(a)) << c.address << ":" << c.port;
    }
}

// ---- detection against the stand-in ----------------------------------------------------------------

class EchoClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!EnterPrivateNetwork()) GTEST_SKIP() << "needs root for a network namespace";
        CEchoClient::SetWaitTableForTest(kFastWaits);
    }
    void TearDown() override
    {
        CEchoClient::ReleaseInstance();
        CEchoClient::SetWaitTableForTest(nullptr);
        m_standin.Stop();
        PumpPendingMessages();
    }

    CEchoClient* Echo() { return CEchoClient::GetInstance(); }
    DWORD State()
    {
        DWORD state = 99;
        Echo()->GetState(&state);
        return state;
    }
    // Starts detection against the stand-in and waits for its end.
    bool Detect(uint64_t limitMs = 20000)
    {
        if (Echo()->Initialize(0, nullptr, "127.0.0.1", ECHO_SERVER_PORT) != S_OK) return false;
        return PumpUntil([this] { return State() == ECHO_STATE_DONE || State() == ECHO_STATE_FAILED; }, limitMs);
    }

    CEchoStandin m_standin;
};

TEST_F(EchoClientTest, PublicAddressIsDirectAfterOneExchange)
{
    ASSERT_TRUE(m_standin.Start());
    ASSERT_TRUE(Detect());
    EXPECT_EQ(State(), ECHO_STATE_DONE);
    EXPECT_EQ(Echo()->GetPhase(), 18u);
    EXPECT_EQ(GetLocalUDPNatType(), eDirect);
    EXPECT_EQ(GetLocalTCPNatType(), eDirect);
    EXPECT_EQ(GetLocalNetId(), std::to_string(static_cast<int32_t>(inet_addr("127.0.0.1"))));
    EXPECT_GE(m_standin.Count("req udp primary 1 0 "), 1u);
    EXPECT_EQ(m_standin.Count("req udp test"), 0u) << "the test server is never asked";

    // Once the local address is known, Initialize changes nothing.
    EXPECT_EQ(Echo()->Initialize(0, nullptr, "other.invalid", 1234), S_OK);
    EXPECT_EQ(State(), ECHO_STATE_DONE);
    EXPECT_EQ(Echo()->GetPrimaryServerAddress().sin_port, htons(ECHO_SERVER_PORT));
}

TEST_F(EchoClientTest, TypesFromWhatTheTwoServersSaw)
{
    struct Case {
        const char* primarySaw;
        const char* testSaw;
        EConnectionType type;
        BOOL sequential;
        size_t testRequests; // at least: the first exchange, plus the second socket's for type 6
    } cases[] = {
        {"203.0.113.5:40000", "203.0.113.5:40000", ePortRestricted, FALSE, 1},
        {"203.0.113.5:40000", "203.0.113.5:40001", eSymmetric, TRUE, 2},
        {"203.0.113.5:40000", "203.0.113.5:40002", eSymmetric, TRUE, 2},
        {"203.0.113.5:40000", "203.0.113.5:40003", eSymmetric, FALSE, 2},
        {"203.0.113.5:40000", "203.0.113.5:39999", eSymmetric, FALSE, 2},
        {"203.0.113.5:40000", "203.0.113.6:40000", eSymmetric, TRUE, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.primarySaw) + " / " + c.testSaw);
        ASSERT_TRUE(m_standin.Start({"--client", std::string("primary=") + c.primarySaw, "--client",
                                     std::string("test=") + c.testSaw}));
        ASSERT_TRUE(Detect());
        EXPECT_EQ(State(), ECHO_STATE_DONE);
        EXPECT_EQ(Echo()->GetUDPNatType(), c.type);
        EXPECT_EQ(Echo()->GetTCPNatType(), c.type);
        EXPECT_EQ(Echo()->IsSequentialSymmetric(), c.sequential);
        EXPECT_EQ(GetLocalNetId(), std::to_string(static_cast<int32_t>(inet_addr("203.0.113.5"))));
        EXPECT_EQ(Echo()->GetPublicPort(), htons(40000));
        EXPECT_GE(m_standin.Count("req udp test 1"), c.testRequests);
        CEchoClient::ReleaseInstance();
    }
}

TEST_F(EchoClientTest, SilentServersEndInFirewallOrUnknownNat)
{
    struct Case {
        const char* fault;
        EConnectionType type;
        size_t primaryRequests, testRequests;
    } cases[] = {
        // Three rounds of six sends each.
        {"primary=silent", eFirewall, 18, 0},
        // Junk answers wake the client but are no answer: only the timer resends.
        {"primary=short1", eFirewall, 18, 0},
        // Each round: one answered request to the primary, six unanswered to the test server.
        {"test=silent", eUnknownNAT, 3, 18},
        {"test=short19", eUnknownNAT, 3, 18},
    };
    DWORD round = 0;
    for (DWORD wait : kFastWaits) round += wait;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_TRUE(m_standin.Start({"--fault", c.fault, "--client", "primary=203.0.113.5:40000"}));
        uint64_t start = NowMs();
        ASSERT_TRUE(Detect());
        EXPECT_GE(NowMs() - start, 3u * round) << "every wait ran out in full";
        EXPECT_EQ(State(), ECHO_STATE_FAILED);
        EXPECT_EQ(Echo()->GetPhase(), 19u);
        EXPECT_EQ(Echo()->GetUDPNatType(), c.type);
        EXPECT_EQ(Echo()->GetTCPNatType(), c.type);
        // A slow first answer may cost the primary an extra send; the silent side's sends are exact.
        EXPECT_GE(m_standin.Count("req udp primary 1"), c.primaryRequests);
        EXPECT_EQ(m_standin.Count("req udp test 1"), c.testRequests);
        CEchoClient::ReleaseInstance();
    }
}

TEST_F(EchoClientTest, ForgedShortAndMisroutedAnswersAreDropped)
{
    // Each forged answer comes first and names 192.0.2.66:6666 (or no endpoint
    // at all: 255.255.255.255:0, or port 0); the true one follows. Taking a
    // forged one shows as another Net ID or type.
    // (Detection sends transaction id 0 and does not look at it in answers.)
    const char* const faults[] = {"primary=short1",      "primary=short19",   "primary=wrong-port",
                                  "primary=wrong-address", "primary=no-endpoint", "primary=port-zero",
                                  "test=short19",        "test=wrong-port",     "test=wrong-address",
                                  "test=no-endpoint"};
    // Every exchange is answered, so longer waits cost nothing here; they keep
    // a stand-in slowed by a loaded machine from running a round out.
    static const DWORD kPatientWaits[ECHO_WAIT_COUNT] = {1000, 1000, 2000, 2000, 3000, 3000};
    CEchoClient::SetWaitTableForTest(kPatientWaits);
    for (const char* fault : faults) {
        SCOPED_TRACE(fault);
        ASSERT_TRUE(m_standin.Start({"--fault", fault, "--genuine-after", "--client", "primary=203.0.113.5:40000",
                                     "--client", "test=203.0.113.5:40000"}));
        ASSERT_TRUE(Detect());
        EXPECT_EQ(State(), ECHO_STATE_DONE);
        EXPECT_EQ(Echo()->GetUDPNatType(), ePortRestricted);
        EXPECT_EQ(GetLocalNetId(), std::to_string(static_cast<int32_t>(inet_addr("203.0.113.5"))));
        CEchoClient::ReleaseInstance();
    }
}

TEST_F(EchoClientTest, LatePrimaryAnswerWhileWaitingForTheTestServerIsIgnored)
{
    // The primary repeats its answer while the test server is still slow; taken
    // as the test server's, it would make the NAT port-restricted.
    ASSERT_TRUE(m_standin.Start({"--client", "primary=203.0.113.5:40000", "--client", "test=203.0.113.5:40009",
                                 "--repeat", "primary=60", "--delay", "test=250"}));
    ASSERT_TRUE(Detect());
    EXPECT_EQ(State(), ECHO_STATE_DONE);
    EXPECT_EQ(Echo()->GetUDPNatType(), eSymmetric);
}

TEST_F(EchoClientTest, StartPathsAndFailures)
{
    EXPECT_EQ(Echo()->Initialize(0, nullptr, "", ECHO_SERVER_PORT), E_INVALIDARG);
    EXPECT_EQ(Echo()->Initialize(0, nullptr, nullptr, ECHO_SERVER_PORT), E_INVALIDARG);
    EXPECT_EQ(Echo()->Initialize(0, nullptr, "127.0.0.1", 0), E_INVALIDARG);
    EXPECT_EQ(State(), ECHO_STATE_IDLE);

    // A name that never resolves: back to idle, nothing known, not ready.
    ASSERT_EQ(Echo()->Initialize(0, nullptr, "echo.invalid", ECHO_SERVER_PORT), S_OK);
    EXPECT_EQ(State(), ECHO_STATE_RUNNING);
    EXPECT_TRUE(PumpUntil([this] { return State() == ECHO_STATE_IDLE; }, 10000));
    EXPECT_FALSE(Echo()->IsReady());
    EXPECT_EQ(Echo()->GetPhase(), 0u);
    EXPECT_EQ(GetLocalUDPNatType(), eUnknown);
    EXPECT_EQ(GetLocalNetId(), "0");

    // No EchoServer in Feature.ini: detection stays unstarted.
    ResetFeatureSettings();
    EXPECT_EQ(StartEchoClient(), S_FALSE);
    EXPECT_EQ(State(), ECHO_STATE_IDLE);
}

TEST_F(EchoClientTest, NoServerAtTheRealWaits)
{
    CEchoClient::SetWaitTableForTest(nullptr);
    ASSERT_TRUE(m_standin.Start({"--fault", "primary=silent"}));
    uint64_t start = NowMs();
    ASSERT_TRUE(Detect(90000));
    uint64_t elapsed = NowMs() - start;
    EXPECT_EQ(State(), ECHO_STATE_FAILED);
    EXPECT_EQ(GetLocalUDPNatType(), eFirewall);
    EXPECT_EQ(m_standin.Count("req udp primary 1"), 18u);
    // Three rounds of 200 + 400 + ... + 6400 ms; timers never fire early.
    EXPECT_GE(elapsed, 3u * 12600u - 50u);
}

} // namespace
