// Two master sessions negotiating with each other: their KSIP goes through an
// in-memory relay (which can drop texts) while no bridge is up, their bridges
// are the in-memory "r302" kind joined by CMemoryLink, and the transports'
// real NONCE check decides when a bridge is the default.
#include "P2PMasterSession.h"

#include <gtest/gtest.h>

#include "MasterSessionTestKit.h"

using namespace mstest;

namespace {

class SessionPairTest : public CEngineFixture {
protected:
    struct Side {
        Side(const char* l, const char* p) : local(l), peer(p) {}
        CName local, peer;
        COwner owner;
        std::unique_ptr<CP2PMasterSession> session;
    };

    void SetUp() override
    {
        CEngineFixture::SetUp();
        Start(a, b);
        Start(b, a);
    }
    void TearDown() override
    {
        a.session.reset();
        b.session.reset();
        CEngineFixture::TearDown();
    }
    void Start(Side& side, Side& other)
    {
        side.session.reset(new CP2PMasterSession);
        side.owner.sent.clear();
        side.owner.connects = side.owner.failures = 0;
        ASSERT_EQ(side.session->Init(&GUID_NULL, &side.local, &side.peer, &side.owner), S_OK);
        side.owner.onSend = [this, &other](const std::string& text) {
            relayed.push_back(text);
            if (drop && drop(text)) return;
            auto deliver = [&other, text] {
                if (other.session) Deliver(*other.session, text + "\0"s);
            };
            clock->Post(30, deliver);
            if (uint64_t later = copyAfter ? copyAfter(text) : 0) clock->Post(30 + later, deliver);
        };
    }
    // The relayed texts, each as "first line | Content-Type".
    std::vector<std::string> Relayed() const
    {
        std::vector<std::string> lines;
        for (const std::string& t : relayed) lines.push_back(FirstLine(t) + " | " + Header(t, "Content-Type"));
        return lines;
    }
    void ExpectConnected(Side& side)
    {
        EXPECT_EQ(side.owner.connects, 1);
        EXPECT_EQ(side.owner.failures, 0);
        EXPECT_FALSE(side.session->IsTransportSetupPending());
        EXPECT_FALSE(side.session->HasTransaction());
        EXPECT_EQ(side.session->GetMasterTransportKind(), P2P_BRIDGE_KIND_DIRECT);
        int type = 0;
        EXPECT_EQ(side.session->GetSocketHandle(type), 77);
        EXPECT_EQ(type, 1);
    }

    Side a{kLocal, kPeer}, b{kPeer, kLocal};
    std::vector<std::string> relayed;
    std::function<bool(const std::string&)> drop;
    // The server delivers this text a second time, so many ms after the first (0: not).
    std::function<uint64_t(const std::string&)> copyAfter;
};

TEST_F(SessionPairTest, AnswererListens)
{
    net.script.listener = 1;
    EXPECT_EQ(a.session->Connect(), S_OK);
    Run(2000);
    EXPECT_EQ(Relayed(), (std::vector<std::string>{
                             "INVITE KESTA:10.0.0.7 KSIP/1.0 | application/k-r131",
                             "KSIP/1.0 200 OK | application/k-r132",
                             "ACK KESTA:10.0.0.7 KSIP/1.0 | application/k-r133",
                         }));
    EXPECT_EQ(BodyValue(relayed[1], "r115:"), "true");
    ExpectConnected(a);
    ExpectConnected(b);
    ASSERT_EQ(net.bridges.size(), 2u);
    EXPECT_TRUE(net.bridges[0]->listening); // B's

    // Once connected, what the bridges raise goes in band.
    CP2PTransportBridgeEventSink* sink = a.session.get();
    sink->OnConnectingEndpoints({net.bridges[1]->Endpoint()}, 0);
    Run(1000);
    EXPECT_EQ(relayed.size(), 3u);
    EXPECT_EQ(net.bridges[0]->peerConnecting.size(), 2u); // the relayed ACK and the one in band
}

TEST_F(SessionPairTest, AskerListens)
{
    // B's connecting endpoints come with its 200, or later as an ACK.
    for (bool late : {false, true}) {
        SCOPED_TRACE(late);
        TearDown();
        relayed.clear();
        SetUp();
        net.script.listener = 2;
        net.script.lateConnecting = late;
        a.session->Connect();
        Run(2000);
        EXPECT_EQ(Relayed(), (std::vector<std::string>{
                                 "INVITE KESTA:10.0.0.7 KSIP/1.0 | application/k-r131",
                                 "KSIP/1.0 200 OK | application/k-r132",
                                 "INVITE KESTA:10.0.0.7 KSIP/1.0 | application/k-r132",
                                 late ? "ACK KESTA:10.0.0.5 KSIP/1.0 | application/k-r133"
                                      : "KSIP/1.0 200 OK | application/k-r133",
                             }));
        EXPECT_EQ(BodyValue(relayed[1], "r115:"), "false");
        // A's listening bridge proves the token A's first request carried.
        EXPECT_EQ(TokenOf(relayed[2]), TokenOf(relayed[0]));
        ExpectConnected(a);
        ExpectConnected(b);
    }
}

TEST_F(SessionPairTest, CrossingRequestsMakeOneSetUp)
{
    for (int listener : {1, 2}) {
        SCOPED_TRACE(listener);
        TearDown();
        relayed.clear();
        SetUp();
        net.script.listener = listener;
        a.session->Connect();
        b.session->Connect();
        Run(3000);
        EXPECT_EQ(net.bridges.size(), 2u);
        ExpectConnected(a);
        ExpectConnected(b);
        EXPECT_EQ(a.session->GetQueuedSetupCount() + b.session->GetQueuedSetupCount(), 0u);
    }
}

// The peer starts afresh (a new device) while this side's endpoint INVITE is
// still out: the fresh request wins, and the stale bridge goes.
TEST_F(SessionPairTest, FreshRequestBeatsTheEndpointInvite)
{
    net.script.listener = 2;
    net.script.neverListens = true;
    a.session->Connect();
    Run(2000);
    ASSERT_TRUE(a.session->HasTransaction());
    ASSERT_EQ(net.bridges.size(), 1u);
    CScriptBridge* stale = net.bridges[0].get();

    net.script.neverListens = false;
    Start(b, a);
    b.session->Connect();
    Run(3000);
    EXPECT_TRUE(stale->closed);
    ExpectConnected(a);
    ExpectConnected(b);
}

// The server delivers A's request a second time, after B answered it: B
// answers the copy as it answered the request, and the set-up goes on.
TEST_F(SessionPairTest, RequestDeliveredAgainAfterTheAnswer)
{
    struct Case {
        const char* name;
        int listener;
        uint64_t copyAfter;
    } cases[] = {
        {"B listens, copy before the bridges connect", 1, 40},
        {"A listens, copy before A's endpoint INVITE reaches B", 2, 40},
        {"A listens, copy after A's endpoint INVITE reached B", 2, 100},
        {"B listens, copy once connected", 1, 1500},
        {"A listens, copy once connected", 2, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        relayed.clear();
        SetUp();
        net.script.listener = c.listener;
        copyAfter = [&](const std::string& text) {
            return Header(text, "Content-Type") == "application/k-r131" ? c.copyAfter : 0;
        };
        a.session->Connect();
        Run(3000);
        ExpectConnected(a);
        ExpectConnected(b);
        EXPECT_EQ(net.bridges.size(), 2u);
        for (auto& bridge : net.bridges) EXPECT_FALSE(bridge->closed);
        // B's answer to the copy, while KSIP is still relayed, is its first answer again.
        size_t answers = 0;
        for (const std::string& t : relayed) answers += t == relayed[1];
        EXPECT_EQ(answers, c.copyAfter < 1500 ? 2u : 1u);
    }
    copyAfter = nullptr;
}

TEST_F(SessionPairTest, NoCommonKind)
{
    net.script.listener = -1;
    a.session->Connect();
    Run(2000);
    EXPECT_EQ(Relayed(), (std::vector<std::string>{
                             "INVITE KESTA:10.0.0.7 KSIP/1.0 | application/k-r131",
                             "KSIP/1.0 606 Unacceptable | application/k-r141",
                         }));
    for (Side* side : {&a, &b}) {
        EXPECT_FALSE(side->session->IsTransportSetupPending());
        EXPECT_EQ(side->session->GetFailedDirectSetups(), 1u);
        EXPECT_EQ(side->owner.connects, 0);
    }
    EXPECT_TRUE(net.bridges.empty());
}

TEST_F(SessionPairTest, BridgeFailureIsReported)
{
    net.script.listener = 1;
    net.script.connectFails = true;
    a.session->Connect();
    Run(2000);
    EXPECT_EQ(a.owner.failures, 1);
    EXPECT_EQ(a.owner.connects, 0);
    EXPECT_FALSE(a.session->IsTransportSetupPending());
    EXPECT_EQ(a.session->GetFailedDirectSetups(), 1u);
    EXPECT_EQ(a.session->GetDirectSetupState(), 2u);
    ASSERT_EQ(net.bridges.size(), 2u);
    EXPECT_TRUE(net.bridges[1]->closed);
    // The listener waits on until its device closes.
    EXPECT_TRUE(b.session->IsTransportSetupPending());
    EXPECT_FALSE(net.bridges[0]->closed);
    b.session.reset();
    EXPECT_TRUE(net.bridges[0]->closed);
}

// A request nothing answers is sent again, the same bytes, each time the
// direct set-up time-out passes; the set-up stays pending (the device's close
// ends it) and no failure is reported.
TEST_F(SessionPairTest, UnansweredRequestIsSentAgainAtEachTimeOut)
{
    drop = [](const std::string&) { return true; };
    a.session->Connect();
    Run(P2P_DIRECT_SETUP_TIMEOUT - 100);
    ASSERT_EQ(relayed.size(), 1u);
    Run(200);
    ASSERT_EQ(relayed.size(), 2u);
    EXPECT_EQ(relayed[1], relayed[0]);
    EXPECT_TRUE(clock->HasTimer(a.session.get(), P2P_TIMER_DIRECT_SETUP, 0));
    Run(120000);
    EXPECT_TRUE(a.session->IsTransportSetupPending());
    EXPECT_EQ(relayed.size(), 2u + 12);
    EXPECT_EQ(a.owner.failures, 0);
}

// Both sides ask at once and the winner's request is lost (the other side's
// engine had no device yet when it came): the loser's request reaches the
// winner, which drops it as the loser's, so neither is answered. The winner's
// request goes again at its time-out; the loser, still asking, gives way to it
// and answers, and both connect. An answered request is not sent again.
TEST_F(SessionPairTest, CrossingWhoseWinnersRequestIsLostConnectsAfterTheTimeOut)
{
    bool seen = false;
    for (int round = 0; round < 64 && !seen; round++) {
        TearDown();
        relayed.clear();
        SetUp();
        net.script.listener = 1;
        drop = [this](const std::string&) { return relayed.size() == 1; }; // A's request
        a.session->Connect();
        b.session->Connect();
        ASSERT_EQ(relayed.size(), 2u);
        // The greater branch wins; when B's does, A answers it at once.
        if (Header(relayed[0], "Via") < Header(relayed[1], "Via")) continue;
        seen = true;
        Run(P2P_DIRECT_SETUP_TIMEOUT - 100);
        EXPECT_EQ(a.owner.connects + b.owner.connects, 0);
        EXPECT_TRUE(a.session->HasTransaction());
        EXPECT_TRUE(b.session->HasTransaction());
        Run(3000);
        ExpectConnected(a);
        ExpectConnected(b);
        size_t sent = relayed.size();
        Run(3 * P2P_DIRECT_SETUP_TIMEOUT);
        EXPECT_EQ(relayed.size(), sent);
    }
    EXPECT_TRUE(seen);
    drop = nullptr;
}

// B's bridge never has its endpoints, so B never answers: A's request goes
// again at each time-out, and B takes each copy for the request it is still
// answering (no second bridge, its set-up left as it is).
TEST_F(SessionPairTest, BridgeThatNeverListensLeavesBothPending)
{
    net.script.listener = 1;
    net.script.neverListens = true;
    a.session->Connect();
    Run(120000);
    EXPECT_EQ(relayed.size(), 1u + 12);
    for (const std::string& t : relayed) EXPECT_EQ(t, relayed[0]);
    EXPECT_EQ(net.bridges.size(), 1u);
    EXPECT_TRUE(a.session->IsTransportSetupPending());
    EXPECT_TRUE(b.session->IsTransportSetupPending());
    EXPECT_EQ(a.owner.connects + b.owner.connects + a.owner.failures + b.owner.failures, 0);
}

// A side whose NAT detection still runs neither asks nor answers: the types a
// request carries and the choice of the listener wait for the final ones.
TEST_F(SessionPairTest, SetUpWaitsForNatDetectionOnBothSides)
{
    bool aRunning = true, bRunning = true;
    a.session->SetNatDetectionProbeForTest([&] { return aRunning ? TRUE : FALSE; });
    b.session->SetNatDetectionProbeForTest([&] { return bRunning ? TRUE : FALSE; });
    net.script.listener = 1;
    EXPECT_EQ(a.session->Connect(), S_OK);
    Run(3000);
    EXPECT_TRUE(relayed.empty());
    EXPECT_TRUE(a.session->IsWaitingForNatDetection());

    CEchoClient::GetInstance()->SetResultsForTest(ePortRestricted, ePortRestricted, 0x04030201);
    aRunning = false;
    Run(3000);
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(BodyValue(relayed[0], "r108:"), "r405");
    EXPECT_TRUE(b.session->IsWaitingForNatDetection()); // holds the request
    EXPECT_TRUE(net.bridges.empty());

    bRunning = false;
    Run(3000);
    EXPECT_EQ(Relayed(), (std::vector<std::string>{
                             "INVITE KESTA:10.0.0.7 KSIP/1.0 | application/k-r131",
                             "KSIP/1.0 200 OK | application/k-r132",
                             "ACK KESTA:10.0.0.7 KSIP/1.0 | application/k-r133",
                         }));
    ExpectConnected(a);
    ExpectConnected(b);
}

// A member that floods KSIP while this side's NAT detection runs gets only a
// bounded number held; the request that came first is among them and the
// set-up still connects once detection ends.
TEST_F(SessionPairTest, FloodWhileDetectionRunsIsHeldToItsBound)
{
    bool bRunning = true;
    b.session->SetNatDetectionProbeForTest([&] { return bRunning ? TRUE : FALSE; });
    net.script.listener = 1;
    a.session->Connect();
    Run(1000);
    ASSERT_EQ(relayed.size(), 1u);
    for (int i = 0; i < 1000; ++i) Deliver(*b.session, relayed[0] + "\0"s);
    Run(1000);
    EXPECT_TRUE(b.session->IsWaitingForNatDetection());
    EXPECT_EQ(b.session->HeldSipForTest(), P2P_MAX_HELD_SIP);

    bRunning = false;
    Run(3000);
    ExpectConnected(a);
    ExpectConnected(b);
}

TEST_F(SessionPairTest, HeldRequestGoesWithTheSession)
{
    b.session->SetNatDetectionProbeForTest([] { return TRUE; });
    a.session->Connect();
    Run(1000);
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_TRUE(b.session->IsWaitingForNatDetection());
    b.session.reset(); // the held INVITE is freed with it, its poll timer stopped
    Run(2000);
    EXPECT_EQ(relayed.size(), 1u);
    EXPECT_TRUE(net.bridges.empty());
}

TEST_F(SessionPairTest, DetectionThatNeverEndsHoldsTheSetUpAtMostItsBound)
{
    a.session->SetNatDetectionProbeForTest([] { return TRUE; });
    net.script.listener = 1;
    a.session->Connect();
    const uint64_t bound = uint64_t(P2P_NAT_DETECTION_POLL) * P2P_NAT_DETECTION_MAX_POLLS;
    Run(bound - 1000);
    EXPECT_TRUE(relayed.empty());
    Run(2000);
    EXPECT_FALSE(a.session->IsWaitingForNatDetection());
    Run(2000);
    EXPECT_EQ(relayed.size(), 3u);
    ExpectConnected(a);
    ExpectConnected(b);
}

} // namespace
