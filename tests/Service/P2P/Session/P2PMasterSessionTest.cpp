// One master session against a scripted peer: hand-written KSIP goes in
// through OnUUNMessage (or in band through its bridge), and what the session
// relays, the bridges it builds and what it reports are checked, on the
// virtual clock.
#include "P2PMasterSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "GuidText.h"
#include "MasterSessionTestKit.h"
#include "PrivateInstallRoot.h"
#include "TlpHeader.h"
#include "TraceFiles.h"
#include "TraceLog.h"

using namespace mstest;

namespace {

// A fixture that gives each test one fresh session, set up against a COwner that records every
// text the session relays and counts its connect and failure reports. Tests drive the session by
// delivering KSIP and moving the virtual clock. ConnectedSessionTest builds on its SetUp.
class MasterSessionTest : public CEngineFixture {
protected:
    // Table tests call TearDown() then SetUp() once per case while owner stays the same member
    // object. The owner's sent list, its counters and its send result are therefore reset here,
    // before a new session is made. Without this, one case's texts and counts would carry into the
    // next.
    void SetUp() override
    {
        CEngineFixture::SetUp();
        owner.sent.clear();
        owner.connects = owner.failures = 0;
        // RelayFailureEndsTheSetUp sets E_FAIL. Putting S_OK back here keeps that setting out of
        // later cases.
        owner.sendResult = S_OK;
        session.reset(new CP2PMasterSession);
        // ASSERT_EQ in a void method returns from SetUp on failure, so the test body then runs
        // with a session whose Init failed.
        ASSERT_EQ(session->Init(&GUID_NULL, &local, &peer, &owner), S_OK);
    }
    void TearDown() override
    {
        // The session is destroyed before the base teardown runs. Whatever it closes on
        // destruction (DeletionMidSetUpClosesItsBridge shows its open bridges go) is closed while
        // the fixture is still up.
        session.reset();
        CEngineFixture::TearDown();
    }
    // Delivers one text and runs what it starts.
    void Peer(const std::string& text, uint64_t ms = 1)
    {
        // Deliver only queues the text (see RelayedTextIsDispatchedFromTheWindow). The Run that
        // follows is what lets the session handle it. A larger ms also lets later events fire,
        // such as a listening bridge's report.
        Deliver(*session, text);
        Run(ms);
    }
    // Yields an empty string when nothing was relayed, so FirstLine or Header checks on it fail
    // instead of reading past an empty vector.
    std::string Last() const { return owner.sent.empty() ? "" : owner.sent.back(); }
    // The session asks; its INVITE is returned.
    std::string Ask()
    {
        // Connect must send exactly one INVITE within 1 ms. The INVITE returned is what Answer
        // later reads its branch from.
        EXPECT_EQ(session->Connect(), S_OK);
        Run(1);
        EXPECT_EQ(owner.sent.size(), 1u);
        return Last();
    }
    // Builds a response to a text this session relayed. The Via value with its "KSIP/1.0;r201="
    // prefix cut off (substr at the prefix's strlen) is the request's branch. Reusing it ties the
    // answer to that transaction. ResponsesToTheRequest shows that an answer on another branch
    // ends nothing.
    Ksip Answer(const std::string& invite, const char* status, const char* contentType, const std::string& body)
    {
        Ksip k;
        k.start = "KSIP/1.0 "s + status;
        k.branch = Header(invite, "Via").substr(strlen("KSIP/1.0;r201="));
        k.contentType = contentType;
        k.body = body;
        return k;
    }
    // Returns null past the end, so tests ASSERT_NE on it before touching the bridge.
    CScriptBridge* Bridge(size_t i) { return i < net.bridges.size() ? net.bridges[i].get() : nullptr; }

    CName local{kLocal}, peer{kPeer};
    COwner owner;
    std::unique_ptr<CP2PMasterSession> session;
};

// ---- answers to what the peer sends while nothing is negotiated ---------------------------

struct AnswerCase {
    // Label for SCOPED_TRACE, so a failing check names its row.
    const char* name;
    // The one text delivered. Its callId and branch are what a correct answer must echo.
    Ksip message;
    int listener;            // the script's listener rule
    const char* answer;      // start of the answer's first line; null: nothing sent
    const char* contentType; // of the answer
    bool pending;            // a set-up runs afterwards
    DWORD failed;            // failed set-ups counted afterwards
};

// Builds a request on the dialog's defaults. The default content type is the literal text "null",
// not a null pointer.
Ksip Make(const char* method, const char* contentType = "null", std::string body = "")
{
    Ksip k;
    k.start = Request(method);
    k.contentType = contentType;
    k.body = std::move(body);
    return k;
}
// Takes and returns a copy, so it wraps Make(...) in one expression without changing the caller's
// value.
Ksip WithCallId(Ksip k, std::string callId)
{
    k.callId = callId;
    return k;
}
// Replaces sender and receiver so a text can come from, or be meant for, a computer other than
// these two. The table expects no answer to those.
Ksip From(Ksip k, const char* from, const char* to)
{
    k.from = from;
    k.to = to;
    return k;
}
// Only the status line is set; every other field keeps the Ksip defaults.
Ksip Response(const char* status)
{
    Ksip k;
    k.start = "KSIP/1.0 "s + status;
    return k;
}

// The Call-ID the table's "elsewhere" rows use. Texts carrying it get the out-of-dialog answers
// (481, 500 or nothing), not those given on the dialog.
const char* const kOtherCall = "{00000000-0000-0000-0000-000000000000}";
// Body of endpoint texts. ThisSideListensAfterTheAnswer shows the bridge reading its connecting
// address from it.
const std::string kEndpoints = "611r: 1:2.3.2.891\r\nr101: 0\r\nr127: 1";

// Each row gets a new session, delivers one text, runs 100 ms and checks three things: the single
// answer or silence, whether a set-up is still pending, and how many set-ups failed.
TEST_F(MasterSessionTest, AnswersTable)
{
    // Listener 1 makes this side listen, 2 the peer, and -1 leaves no common kind. Rows where no
    // set-up starts use 0.
    const AnswerCase cases[] = {
        {"request, peer listens", Make("INVITE", "application/k-r131", DirectRequestBody()), 2, "KSIP/1.0 200 OK",
         "application/k-r132", true, 0},
        {"request, this side listens: answered once listening", Make("INVITE", "application/k-r131",
         DirectRequestBody()), 1, "KSIP/1.0 200 OK", "application/k-r132", true, 0},
        {"request, no common kind", Make("INVITE", "application/k-r131", DirectRequestBody()), -1,
         "KSIP/1.0 606", "application/k-r141", false, 1},
        {"request for kinds this side lacks", Make("INVITE", "application/k-r131", DirectRequestBody("r399")), 0,
         "KSIP/1.0 606", "application/k-r141", false, 1},
        {"request without a Net ID", Make("INVITE", "application/k-r131", "r106: r302\r\nr125: x"), 0,
         "KSIP/1.0 500", "application/k-r141", false, 1},
        {"endpoints without a set-up", Make("INVITE", "application/k-r132", "r114: r302\r\nr115: false"), 0,
         "KSIP/1.0 500", "application/k-r141", false, 0},
        {"INVITE of another type", Make("INVITE", "text/plain", "x: y"), 0, "KSIP/1.0 500", "application/k-r133",
         false, 0},
        {"ACK on the dialog", Make("ACK"), 0, "KSIP/1.0 500", "application/k-r141", false, 0},
        {"INFO on the dialog", Make("INFO"), 0, "KSIP/1.0 500", "application/k-r141", false, 0},
        {"REFER on the dialog", Make("REFER"), 0, "KSIP/1.0 500", "application/k-r141", false, 0},
        {"BYE on the dialog", Make("BYE"), 0, nullptr, nullptr, false, 0},
        {"CANCEL on the dialog", Make("CANCEL"), 0, nullptr, nullptr, false, 0},
        {"CANCEL elsewhere", WithCallId(Make("CANCEL"), kOtherCall), 0, "KSIP/1.0 481", "application/k-r141", false,
         0},
        {"REFER elsewhere", WithCallId(Make("REFER"), kOtherCall), 0, "KSIP/1.0 481", "application/k-r141", false, 0},
        {"BYE elsewhere", WithCallId(Make("BYE"), kOtherCall), 0, nullptr, nullptr, false, 0},
        {"INFO elsewhere", WithCallId(Make("INFO"), kOtherCall), 0, "KSIP/1.0 500", "application/k-r141", false, 0},
        {"INVITE elsewhere", WithCallId(Make("INVITE", "application/k-r131", DirectRequestBody()), kOtherCall), 0,
         "KSIP/1.0 500", "application/k-r141", false, 0},
        {"endpoint ACK", WithCallId(Make("ACK", "application/k-r133", kEndpoints), kOtherCall), 0, nullptr, nullptr,
         false, 0},
        {"endpoint ACK that does not parse", WithCallId(Make("ACK", "application/k-r133", "garbage"), kOtherCall), 0,
         nullptr, nullptr, false, 0},
        {"switch ACK, body unread", WithCallId(Make("ACK", "application/k-r135", "garbage"), kOtherCall), 0, nullptr,
         nullptr, false, 0},
        {"ACK of another type elsewhere", WithCallId(Make("ACK", "application/k-r131"), kOtherCall), 0,
         "KSIP/1.0 500", "application/k-r141", false, 0},
        {"answer that would carry a NUL to the server", WithCallId(Make("INFO"), "{0000\0}"s), 0, nullptr, nullptr,
         false, 0},
        {"response without a transaction", Response("200 OK"), 0, nullptr, nullptr, false, 0},
        {"response elsewhere", WithCallId(Response("200 OK"), kOtherCall), 0, nullptr, nullptr, false, 0},
        {"request from a third computer", From(Make("INVITE", "application/k-r131", DirectRequestBody()),
         "10.0.0.9", kLocal), 0, nullptr, nullptr, false, 0},
        {"request for a third computer", From(Make("INVITE", "application/k-r131", DirectRequestBody()), kPeer,
         "10.0.0.6"), 0, nullptr, nullptr, false, 0},
        {"CANCEL from a third computer", From(WithCallId(Make("CANCEL"), kOtherCall), "10.0.0.9", kLocal), 0,
         nullptr, nullptr, false, 0},
    };
    // Each row reports under its name. The TearDown/SetUp pair gives it a fresh session and a
    // cleared owner.
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        net.script.listener = c.listener;
        // The 100 ms let a listening bridge report its endpoints. The "this side listens" row only
        // answers after that report.
        Peer(Text(c.message), 100);
        if (!c.answer) {
            // gtest builds the streamed message only when the expectation fails, so sent[0] exists
            // whenever it is read.
            EXPECT_TRUE(owner.sent.empty()) << owner.sent[0];
        } else {
            ASSERT_EQ(owner.sent.size(), 1u);
            // rfind(prefix, 0) == 0 is a starts-with test. "KSIP/1.0 606" thus matches whatever
            // reason phrase follows the code.
            EXPECT_EQ(FirstLine(Last()).rfind(c.answer, 0), 0u) << FirstLine(Last());
            EXPECT_EQ(Header(Last(), "Content-Type"), c.contentType);
            // Answers go back to the asker, on its Call-ID and branch.
            EXPECT_EQ(Header(Last(), "To"), "<k:"s + kPeer + ">");
            EXPECT_EQ(Header(Last(), "Call-ID"), c.message.callId);
            EXPECT_EQ(Header(Last(), "Via"), "KSIP/1.0;r201=" + c.message.branch);
        }
        // IsTransportSetupPending returns a BOOL, hence the comparison with TRUE/FALSE and not
        // with the bool.
        EXPECT_EQ(session->IsTransportSetupPending(), c.pending ? TRUE : FALSE);
        EXPECT_EQ(session->GetFailedDirectSetups(), c.failed);
        // Failed set-ups leave no bridge behind.
        EXPECT_EQ(OpenBridges(), c.pending && c.listener == 1 ? 1u : 0u);
    }
}

// Every answer to an INVITE whose Call-ID holds a NUL is refused for the relay
// (the server would cut it there): a flood of them writes a burst of warnings,
// then about one a second, not one per INVITE.
TEST_F(MasterSessionTest, AnswersNotFitToRelayAreTracedRateLimited)
{
    // The temporary folder receives the trace files. noIni names a file inside it that the test
    // never creates.
    cvtest::TempFolder dir;
    const std::string noIni = dir.Path() + "/nothing";
    ASSERT_EQ(g_TraceLog.Start(dir.Path().c_str(), TRACE_TYPE_FILE, 0xFF, 0xFFFFFF, "ksip", noIni.c_str()), S_OK);
    // The ""s literal keeps the embedded NUL. The Call-ID is seven characters long, where a plain
    // char pointer would stop at the NUL.
    const std::string invite =
        Text(WithCallId(Make("INVITE", "application/k-r131", DirectRequestBody()), "{0000\0}"s));
    constexpr int kInvites = 1000;
    // Wall-clock time is measured, not virtual time, because the rate limit allows about one
    // warning per real second. If the loop takes 3 s, up to 12 + 3 = 15 warnings pass.
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kInvites; ++i) Peer(invite);
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    // Tracing stops before the folder is read back, so the count covers the 1000 deliveries.
    g_TraceLog.Stop();
    EXPECT_TRUE(owner.sent.empty());
    const std::string text = cvtest::TraceFolderText(dir.Path());
    size_t n = cvtest::CountOf(text, "not fit to relay");
    EXPECT_GE(n, 1u);
    // The bound is the burst of 12 plus one per elapsed second. At least one warning must appear,
    // so refusals are not silent.
    EXPECT_LE(n, 12 + static_cast<size_t>(seconds)) << "for " << kInvites << " INVITEs";
}

TEST_F(MasterSessionTest, TextThatDoesNotParseIsDropped)
{
    // Four rejects: text that is not KSIP, an unknown header, an empty text, and a valid INVITE
    // cut to 40 bytes.
    for (const std::string& text : {"garbage"s, "INVITE KESTA:x KSIP/1.0\r\nBogus: 1\r\n\r\n"s, ""s,
                                    Text(Make("INVITE")).substr(0, 40)}) {
        Peer(text);
        EXPECT_TRUE(owner.sent.empty());
    }
    // A null pointer with a nonzero length is dropped the same way.
    session->OnUUNMessage(nullptr, 10);
    Run(1);
    EXPECT_TRUE(owner.sent.empty());
}

TEST_F(MasterSessionTest, RelayedTextIsDispatchedFromTheWindow)
{
    // Delivery only queues the text; nothing is answered until the window's messages are pumped.
    Deliver(*session, Text(Make("INFO")));
    EXPECT_TRUE(owner.sent.empty());
    PumpPendingMessages();
    EXPECT_EQ(owner.sent.size(), 1u);

    // From the tunnel's thread while the main thread dispatches: each text
    // is answered once, on the main thread.
    const std::string text = Text(Make("INFO"));
    // The tunnel thread delivers 200 copies while the main thread pumps 100 times. The pump after
    // join drains the rest. Adding the first INFO gives 201 answers, one per text, with none lost
    // or doubled.
    std::thread tunnel([&] {
        for (int i = 0; i < 200; ++i) Deliver(*session, text);
    });
    for (int i = 0; i < 100; ++i) PumpPendingMessages();
    tunnel.join();
    PumpPendingMessages();
    EXPECT_EQ(owner.sent.size(), 201u);
}

// ---- this side asks ----------------------------------------------------------------------

TEST_F(MasterSessionTest, RequestCarriesAFreshTokenAndArmsTheTimer)
{
    std::string invite = Ask();
    EXPECT_EQ(FirstLine(invite), "INVITE KESTA:10.0.0.7 KSIP/1.0");
    EXPECT_EQ(Header(invite, "Content-Type"), "application/k-r131");
    // The request goes on the master dialog's Call-ID, the same one MasterDialogCallId() gives.
    EXPECT_EQ(Header(invite, "Call-ID"), CP2PMasterSession::MasterDialogCallId());
    EXPECT_EQ(BodyValue(invite, "r106:"), "r302");
    GUID token = TokenOf(invite);
    // A zero token would leave nothing for the peer's NONCE to prove.
    EXPECT_NE(token, GUID_NULL);
    EXPECT_TRUE(session->IsTransportSetupPending());
    EXPECT_TRUE(session->HasTransaction());
    uint64_t in = 0;
    // The timer is keyed by session, timer id and context 0. The remaining time is read through
    // the last argument.
    EXPECT_TRUE(clock->HasTimer(session.get(), P2P_TIMER_DIRECT_SETUP, 0, &in));
    EXPECT_EQ(in, 9999u);

    // Asking again while it runs neither queues nor sends.
    EXPECT_EQ(session->RequestDirectAndOrSecureTransport(0), S_OK);
    EXPECT_EQ(session->GetQueuedSetupCount(), 0u);
    EXPECT_EQ(owner.sent.size(), 1u);

    // A second set-up gets another token.
    session.reset(new CP2PMasterSession);
    owner.sent.clear();
    ASSERT_EQ(session->Init(&GUID_NULL, &local, &peer, &owner), S_OK);
    EXPECT_NE(TokenOf(Ask()), token);
}

// Once the peer answered the request in any way, the direct set-up time-out
// only stops itself: nothing is sent again and the set-up goes on.
TEST_F(MasterSessionTest, TimerAfterAnAnswerOnlyStopsItself)
{
    std::string invite = Ask();
    // A 180 counts as an answer. From then on the set-up time-out sends nothing again.
    Peer(Text(Answer(invite, "180 Ringing", "application/k-r141", "r101: 0\r\nr127: 1")));
    // After 10 s the timer has fired and removed itself. It is not re-armed, so no resend follows.
    Run(10000);
    EXPECT_FALSE(clock->HasTimer(session.get(), P2P_TIMER_DIRECT_SETUP, 0));
    // A further 60 s passes and the set-up is still pending, with only the first INVITE ever sent.
    Run(60000);
    EXPECT_TRUE(session->IsTransportSetupPending());
    EXPECT_TRUE(session->HasTransaction());
    EXPECT_EQ(owner.sent.size(), 1u);
    EXPECT_EQ(session->GetFailedDirectSetups(), 0u);
}

TEST_F(MasterSessionTest, ResponsesToTheRequest)
{
    struct Case {
        const char* name;
        const char* status;
        // False puts kLowBranch in the answer, so it matches no transaction of this session and is
        // ignored.
        bool ownBranch;
        bool ends; // the failure steps run
    } cases[] = {
        {"refused", "606 Unacceptable", true, true},
        {"failed", "500 Internal Error", true, true},
        {"refused, another branch", "606 Unacceptable", false, false},
        {"provisional", "180 Ringing", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::string invite = Ask();
        // The r101/r127 lines are the same trailer the other hand-written answers carry.
        Ksip answer = Answer(invite, c.status, "application/k-r141", "r101: 0\r\nr127: 1");
        if (!c.ownBranch) answer.branch = kLowBranch;
        Peer(Text(answer));
        EXPECT_EQ(session->IsTransportSetupPending(), c.ends ? FALSE : TRUE);
        EXPECT_EQ(session->HasTransaction(), !c.ends);
        EXPECT_EQ(session->GetFailedDirectSetups(), c.ends ? 1u : 0u);
        // In this file, GetDirectSetupState is 2 after a failed set-up, 1 once connected
        // (ReportsConnectedOnceAndEndsTheSetUp) and 0 while a set-up runs.
        EXPECT_EQ(session->GetDirectSetupState(), c.ends ? 2u : 0u);
        EXPECT_EQ(clock->HasTimer(session.get(), P2P_TIMER_DIRECT_SETUP, 0), !c.ends);
        // Responses here are never acknowledged; only the INVITE was sent.
        EXPECT_EQ(owner.sent.size(), 1u); // no acknowledgement
    }
}

TEST_F(MasterSessionTest, RelayFailureEndsTheSetUp)
{
    // The owner refuses the send. Connect still returns S_OK, but the set-up ends at once, counts
    // one failure and arms no timer.
    owner.sendResult = E_FAIL;
    EXPECT_EQ(session->Connect(), S_OK);
    EXPECT_EQ(owner.sent.size(), 1u);
    EXPECT_FALSE(session->IsTransportSetupPending());
    EXPECT_EQ(session->GetFailedDirectSetups(), 1u);
    EXPECT_FALSE(clock->HasTimer(session.get(), P2P_TIMER_DIRECT_SETUP, 0));
}

// The registrar is a singleton. The 200 kinds are registered with ScriptFactory and
// ScriptPredicate like the script kind, so all of them go into the request body.
TEST_F(MasterSessionTest, TextTooLongToRelayIsNotSent)
{
    // Enough kinds to carry the request past 1500 bytes.
    for (int i = 0; i < 200; ++i)
        CP2PBridgeRegistrar::GetInstance()->RegisterBridge("r9" + std::to_string(1000 + i), ScriptFactory,
                                                           ScriptPredicate, 1);
    EXPECT_EQ(session->Connect(), S_OK);
    // The oversized INVITE is not handed to the owner at all, and the set-up ends with one
    // failure.
    EXPECT_TRUE(owner.sent.empty());
    EXPECT_FALSE(session->IsTransportSetupPending());
    EXPECT_EQ(session->GetFailedDirectSetups(), 1u);
}

// The peer listens: its 200 carries endpoints and its token; this side
// connects with that token and acknowledges its connecting endpoints.
TEST_F(MasterSessionTest, PeerListens)
{
    std::string invite = Ask();
    const char* peerToken = "{0F0E0D0C-0B0A-0908-0706-050403020100}";
    // r115 true means the peer listens. This side connects to the endpoints given in this 200,
    // using the token in r125.
    Peer(Text(Answer(invite, "200 OK", "application/k-r132",
                     "r114: r302\r\nr115: true\r\nr108: r403\r\nr109: r403\r\nr125: "s + peerToken +
                         "\r\n811r: 9.2.3.891\r\n911r: 00005\r\nr101: 0\r\nr127: 1")));
    ASSERT_NE(Bridge(0), nullptr);
    ASSERT_EQ(Bridge(0)->connectedTo.size(), 1u);
    EXPECT_EQ(Bridge(0)->connectedTo[0].address, "198.3.2.9");
    EXPECT_EQ(Bridge(0)->connectedTo[0].port, "50000");
    // The token kept for the bridge is the peer's, because this side's connection proves the
    // peer's token, not its own.
    BridgeProps* props = session->GetBridgeProps(Bridge(0)->GetBridgeId());
    ASSERT_NE(props, nullptr);
    EXPECT_EQ(GuidToStdString(props->setupToken), peerToken);
    EXPECT_EQ(session->GetSetupBridgeId(), Bridge(0)->GetBridgeId());
    // This side then relays an ACK carrying its connecting endpoints, on the GUID_NULL Call-ID.
    ASSERT_EQ(owner.sent.size(), 2u);
    EXPECT_EQ(FirstLine(Last()), "ACK KESTA:10.0.0.7 KSIP/1.0");
    EXPECT_EQ(Header(Last(), "Content-Type"), "application/k-r133");
    EXPECT_EQ(Header(Last(), "Call-ID"), GuidToStdString(GUID_NULL));
    EXPECT_NE(Body(Last()).find("711r: 00004:1.0.0.721"), std::string::npos); // internal 127.0.0.1:40000, reversed

    // The bridge fails: reported, and the set-up ends with its own bridge.
    Bridge(0)->ReportState(eBridgeConnectFailed, E_FAIL);
    EXPECT_EQ(owner.failures, 1);
    EXPECT_FALSE(session->IsTransportSetupPending());
    EXPECT_EQ(session->GetFailedDirectSetups(), 1u);
    EXPECT_TRUE(Bridge(0)->closed);
}

TEST_F(MasterSessionTest, AnswerNamingAnUnknownKindEndsNothing)
{
    std::string invite = Ask();
    // A kind this side does not know: no bridge is built, nothing is sent, and the set-up waits
    // on.
    Peer(Text(Answer(invite, "200 OK", "application/k-r132", "r114: r399\r\nr115: false\r\nr101: 0\r\nr127: 1")));
    EXPECT_TRUE(net.bridges.empty());
    EXPECT_TRUE(session->IsTransportSetupPending());
    EXPECT_EQ(owner.sent.size(), 1u);
}

TEST_F(MasterSessionTest, EndpointInviteNamingAnUnknownKindIsRefused)
{
    // Listener 2 makes this side answer 200 "false" and wait for the peer's endpoint INVITE.
    net.script.listener = 2;
    Peer(Text(Make("INVITE", "application/k-r131", DirectRequestBody())));
    ASSERT_TRUE(session->IsTransportSetupPending());
    Ksip endpoints = Make("INVITE", "application/k-r132",
                          "r114: r399\r\nr115: true\r\nr125: {0F0E0D0C-0B0A-0908-0706-050403020100}\r\n"
                          "811r: 9.2.3.891\r\n911r: 00005\r\nr101: 0\r\nr127: 1");
    // A branch other than the request's, so the session treats this as the peer's endpoint INVITE
    // and not a copy of the request.
    endpoints.branch = kHighBranch;
    Peer(Text(endpoints));
    // The unknown kind gets a 500, ends the set-up with one failure and builds no bridge.
    ASSERT_EQ(owner.sent.size(), 2u);
    EXPECT_EQ(FirstLine(Last()).rfind("KSIP/1.0 500", 0), 0u);
    EXPECT_FALSE(session->IsTransportSetupPending());
    EXPECT_EQ(session->GetFailedDirectSetups(), 1u);
    EXPECT_TRUE(net.bridges.empty());
}

// This side listens: a new token, a new INVITE typed "application/k-r132"
// that goes out once listening, carrying the first token.
TEST_F(MasterSessionTest, ThisSideListensAfterTheAnswer)
{
    std::string invite = Ask();
    GUID first = TokenOf(invite);
    // Deliver plus PumpPendingMessages handles the 200 without moving the virtual clock. The
    // bridge's listening report therefore has not fired, and one listen is still pending.
    Deliver(*session, Text(Answer(invite, "200 OK", "application/k-r132",
                                  "r114: r302\r\nr115: false\r\nr108: r403\r\nr109: r403\r\nr125: "
                                  "{0F0E0D0C-0B0A-0908-0706-050403020100}\r\nr101: 0\r\nr127: 1")));
    PumpPendingMessages();
    ASSERT_NE(Bridge(0), nullptr);
    ASSERT_EQ(Bridge(0)->listens.size(), 1u);
    EXPECT_EQ(session->GetPendingListenCount(), 1u);
    // The listening bridge keeps this side's first token, the one the peer's NONCE will have to
    // prove.
    EXPECT_EQ(session->GetBridgeProps(Bridge(0)->GetBridgeId())->setupToken, first);
    EXPECT_EQ(session->GetSetupBridgeId(), Bridge(0)->GetBridgeId());
    EXPECT_TRUE(session->HasTransaction());

    // A context that is not pending does nothing.
    CP2PTransportBridgeEventSink* sink = session.get();
    // Neither call sends anything. The first names a context no listen holds. The second names the
    // real context but still leaves the listen pending, and the bridge's own report resolves it
    // during Run(10).
    sink->OnListening({Bridge(0)->Endpoint()}, 12345, 0);
    sink->OnListening({Bridge(0)->Endpoint()}, static_cast<DWORD>(Bridge(0)->listens[0]), 1);
    EXPECT_EQ(owner.sent.size(), 1u);

    // Once the bridge reports, the endpoint INVITE goes out on a new branch. It carries the first
    // token and r115 true, and clears the pending listen.
    Run(10);
    ASSERT_EQ(owner.sent.size(), 2u);
    std::string second = Last();
    EXPECT_EQ(FirstLine(second), "INVITE KESTA:10.0.0.7 KSIP/1.0");
    EXPECT_EQ(Header(second, "Content-Type"), "application/k-r132");
    EXPECT_EQ(BodyValue(second, "r115:"), "true");
    EXPECT_EQ(TokenOf(second), first);
    EXPECT_NE(Header(second, "Via"), Header(invite, "Via"));
    EXPECT_EQ(session->GetPendingListenCount(), 0u);

    // The peer connects and answers with its endpoints: the bridges hear them.
    Peer(Text(Answer(second, "200 OK", "application/k-r133", kEndpoints)));
    ASSERT_EQ(Bridge(0)->peerConnecting.size(), 1u);
    EXPECT_EQ(Bridge(0)->peerConnecting[0][0].address, "198.2.3.2");
    EXPECT_TRUE(session->IsTransportSetupPending());
}

TEST_F(MasterSessionTest, RefusedEndpointInviteEndsTheSetUp)
{
    std::string invite = Ask();
    // 10 ms let the listening bridge report, so the endpoint INVITE is already out when the
    // refusal comes.
    Peer(Text(Answer(invite, "200 OK", "application/k-r132", "r114: r302\r\nr115: false\r\nr101: 0\r\nr127: 1")),
         10);
    ASSERT_EQ(owner.sent.size(), 2u);
    // A 606 to the endpoint INVITE ends the set-up as failed and closes the listening bridge.
    Peer(Text(Answer(Last(), "606 Unacceptable", "application/k-r141", "r101: 0\r\nr127: 1")));
    EXPECT_FALSE(session->IsTransportSetupPending());
    EXPECT_EQ(session->GetFailedDirectSetups(), 1u);
    ASSERT_NE(Bridge(0), nullptr);
    EXPECT_TRUE(Bridge(0)->closed);
}

// ---- overlaps ----------------------------------------------------------------------------

TEST_F(MasterSessionTest, CrossingRequestsSettleOnTheGreaterBranch)
{
    struct Case {
        const char* name;
        const char* branch;
        bool thisWins;
    } cases[] = {{"this side greater", kLowBranch, true}, {"peer greater", kHighBranch, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        net.script.listener = 2; // the peer listens when this side answers
        std::string invite = Ask();
        GUID mine = TokenOf(invite);
        Ksip his = Make("INVITE", "application/k-r131", DirectRequestBody());
        his.branch = c.branch;
        Peer(Text(his));
        EXPECT_TRUE(session->IsTransportSetupPending());
        EXPECT_EQ(session->GetQueuedSetupCount(), 0u);
        // The winner drops the loser's INVITE unanswered and keeps its own transaction.
        if (c.thisWins) {
            EXPECT_EQ(owner.sent.size(), 1u); // dropped unanswered
            EXPECT_TRUE(session->HasTransaction());
        } else {
            // The loser gives up its own request and answers the peer's with a 200 on the peer's
            // branch, using a new token and not the one it asked with.
            ASSERT_EQ(owner.sent.size(), 2u);
            EXPECT_EQ(FirstLine(Last()), "KSIP/1.0 200 OK");
            EXPECT_EQ(Header(Last(), "Via"), "KSIP/1.0;r201="s + c.branch);
            EXPECT_NE(TokenOf(Last()), mine);
            EXPECT_FALSE(session->HasTransaction());
        }
    }
}

TEST_F(MasterSessionTest, FreshRequestBeatsTheEndpointInvite)
{
    std::string invite = Ask();
    // neverListens keeps this side's endpoint INVITE from going out, so its transaction stays
    // open.
    net.script.neverListens = true;
    Peer(Text(Answer(invite, "200 OK", "application/k-r132", "r114: r302\r\nr115: false\r\nr101: 0\r\nr127: 1")));
    ASSERT_NE(Bridge(0), nullptr);
    ASSERT_TRUE(session->HasTransaction());

    // Even with the smaller branch, a fresh request wins over the endpoint INVITE.
    net.script.neverListens = false;
    net.script.listener = 2;
    Ksip his = Make("INVITE", "application/k-r131", DirectRequestBody());
    his.branch = kLowBranch;
    // A fresh request wins regardless of branch. The stale set-up's bridge is closed, the request
    // is answered with a 200 "k-r132", and nothing is queued.
    Peer(Text(his));
    EXPECT_TRUE(Bridge(0)->closed); // the given-up set-up's bridge
    ASSERT_EQ(owner.sent.size(), 2u);
    EXPECT_EQ(FirstLine(Last()), "KSIP/1.0 200 OK");
    EXPECT_EQ(Header(Last(), "Content-Type"), "application/k-r132");
    EXPECT_EQ(session->GetQueuedSetupCount(), 0u);
}

// The peer's INVITEs five times over: copies of one (as the server may
// deliver a text twice) get the answer the first got and build nothing; new
// ones each replace the bridge of the one before. Either way the set-up
// holds one bridge of its own.
TEST_F(MasterSessionTest, RepeatedInvitesDoNotPileUpBridges)
{
    const std::string endpointBody = "r114: r302\r\nr115: true\r\nr108: r403\r\nr109: r403\r\nr125: "
                                     "{0F0E0D0C-0B0A-0908-0706-050403020100}\r\n811r: 9.2.3.891\r\n911r: 00005\r\n"
                                     "r101: 0\r\nr127: 1";
    // For example, "new requests" with neverListens builds five bridges and never answers.
    // "request copies, answer not given yet" absorbs all five copies into one bridge, still
    // unanswered.
    struct Case {
        const char* name;
        bool endpointInvite; // else the direct-connect request itself
        bool copies;         // else five new INVITEs
        int listener;        // who listens for the request (2: the peer, which then sends its endpoint INVITE)
        bool neverListens;   // this side's listening bridge never reports its endpoints
        bool lateConnecting; // the connecting endpoints follow as an ACK
        size_t made;         // bridges built
        size_t answers;      // answers to the five
    } cases[] = {
        {"request copies, answer not given yet", false, true, 1, true, false, 1, 0},
        {"request copies after the answer", false, true, 1, false, false, 1, 5},
        {"new requests", false, false, 1, true, false, 5, 0},
        {"endpoint INVITE copies", true, true, 2, false, false, 1, 5},
        {"endpoint INVITE copies, endpoints to follow", true, true, 2, false, true, 1, 0},
        {"new endpoint INVITEs", true, false, 2, false, false, 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        net.script.listener = c.listener;
        net.script.neverListens = c.neverListens;
        net.script.lateConnecting = c.lateConnecting;
        // For endpoint-INVITE rows, before skips the 200 given to the opening request, so only
        // answers to the five are counted.
        size_t before = 0;
        if (c.endpointInvite) {
            Peer(Text(Make("INVITE", "application/k-r131", DirectRequestBody())));
            ASSERT_EQ(owner.sent.size(), 1u); // 200 "false": the peer listens
            before = 1;
        }
        std::vector<std::string> branches;
        for (int i = 0; i < 5; ++i) {
            Ksip invite = c.endpointInvite ? Make("INVITE", "application/k-r132", endpointBody)
                                           : Make("INVITE", "application/k-r131", DirectRequestBody());
            // Copies keep a single branch (kHighBranch for endpoint INVITEs, the default for
            // requests). New ones get five distinct branches ending in 0 to 4.
            if (c.endpointInvite) invite.branch = kHighBranch; // not the request's
            if (!c.copies) invite.branch = "{0A0B0C0D-0000-1111-2222-33334444556" + std::to_string(i) + "}";
            branches.push_back(invite.branch);
            Peer(Text(invite), 10);
        }
        EXPECT_EQ(net.bridges.size(), c.made);
        // Whatever was built, only the last bridge stays open, and it is the set-up's bridge.
        EXPECT_EQ(OpenBridges(), 1u);
        EXPECT_EQ(session->GetSetupBridgeId(), net.bridges.back()->GetBridgeId());
        EXPECT_EQ(session->GetPendingListenCount(), c.neverListens ? 1u : 0u);
        EXPECT_TRUE(session->IsTransportSetupPending());
        std::vector<std::string> answers;
        // Answers are the texts starting with "KSIP/1.0"; any ACK the session relays is skipped.
        for (size_t i = before; i < owner.sent.size(); ++i)
            if (FirstLine(owner.sent[i]).rfind("KSIP/1.0", 0) == 0) answers.push_back(owner.sent[i]);
        ASSERT_EQ(answers.size(), c.answers);
        for (size_t i = 0; i < answers.size(); ++i) {
            EXPECT_EQ(FirstLine(answers[i]), "KSIP/1.0 200 OK");
            EXPECT_EQ(Header(answers[i], "Via"), "KSIP/1.0;r201=" + branches[i]);
            if (c.copies) {
                EXPECT_EQ(answers[i], answers[0]); // the very same answer
            }
        }
        // With late connecting endpoints, 100 ms bring exactly one ACK from the single bridge, not
        // one per INVITE.
        if (c.lateConnecting) {
            Run(100);
            ASSERT_EQ(owner.sent.size(), before + 1); // one bridge, one ACK of its endpoints
            EXPECT_EQ(FirstLine(Last()), "ACK KESTA:10.0.0.7 KSIP/1.0");
        }
    }
}

// A bridge may report its failure from inside P2PListen before returning it:
// the set-up fails once either way, answered with a 500.
TEST_F(MasterSessionTest, ListenFailureAnswers500)
{
    // The failure is checked both when the bridge reports it inside P2PListen and when it is only
    // returned. Either way the result must be one 500 and one counted failure.
    for (bool inside : {false, true}) {
        SCOPED_TRACE(inside ? "reported inside the call" : "returned only");
        TearDown();
        SetUp();
        net.script.listener = 1;
        net.script.listenFails = true;
        net.script.listenFailsInside = inside;
        Peer(Text(Make("INVITE", "application/k-r131", DirectRequestBody())));
        ASSERT_EQ(owner.sent.size(), 1u);
        EXPECT_EQ(FirstLine(Last()).rfind("KSIP/1.0 500", 0), 0u);
        EXPECT_EQ(session->GetPendingListenCount(), 0u);
        EXPECT_EQ(OpenBridges(), 0u);
        EXPECT_FALSE(session->IsTransportSetupPending());
        EXPECT_EQ(session->GetFailedDirectSetups(), 1u);
    }
}

// ---- connected -------------------------------------------------------------------------

// This side answers and listens; the peer's bridge proves the token with its
// NONCE, the bridge becomes the default and KSIP moves in band.
class ConnectedSessionTest : public MasterSessionTest {
protected:
    // This side answers and listens. token is the one its 200 carries, which the peer's NONCE must
    // then prove. No socket is given out before that.
    void SetUp() override
    {
        MasterSessionTest::SetUp();
        net.script.listener = 1;
        Peer(Text(Make("INVITE", "application/k-r131", DirectRequestBody())), 10);
        ASSERT_EQ(owner.sent.size(), 1u);
        token = TokenOf(Last());
        bridge = Bridge(0);
        ASSERT_NE(bridge, nullptr);
        EXPECT_EQ(session->GetSocketHandle(type), -1);
        Connect(bridge, token);
    }
    // The bridge connects and the peer's side proves setupToken on it.
    void Connect(CScriptBridge* b, const GUID& setupToken)
    {
        // The connected state alone is not enough. Only the NONCE chunk proving the set-up token
        // makes the bridge the default. Run(1) dispatches what that starts.
        b->ReportState(eBridgeConnected);
        // Zero-initialised, so only the NONCE flag and the token are set in the header.
        TLPHEADER nonce{};
        nonce.flags = TLP_NONCE;
        SetNonceToken(&nonce, setupToken);
        b->Deliver(MakeChunk(nonce));
        Run(1);
    }
    // One KSIP text in band, as the peer's transport sends it.
    void InBand(const std::string& text, DWORD blobId)
    {
        // The text becomes the payload of one data chunk, sent as if by the peer's transport.
        std::vector<BYTE> payload(text.begin(), text.end());
        bridge->Deliver(MakeChunk(DataHeader(blobId, 0, payload.size(), static_cast<DWORD>(payload.size())), payload));
    }
    size_t DataChunksSent() const
    {
        // Control chunks, such as the NONCE, are left out, so the count grows only with KSIP sent
        // in band.
        size_t n = 0;
        for (auto& c : bridge->sent) n += !IsControlChunk(HeaderOf(c));
        return n;
    }

    GUID token = GUID_NULL;
    CScriptBridge* bridge = nullptr;
    int type = 0;
};

TEST_F(ConnectedSessionTest, ReportsConnectedOnceAndEndsTheSetUp)
{
    // Exactly one "connected" report, and the set-up ends with state 1.
    EXPECT_EQ(owner.connects, 1);
    EXPECT_EQ(session->GetMasterTransportKind(), P2P_BRIDGE_KIND_DIRECT);
    EXPECT_FALSE(session->IsTransportSetupPending());
    EXPECT_EQ(session->GetDirectSetupState(), 1u);

    // The socket goes to the tunnel once.
    EXPECT_EQ(session->GetSocketHandle(type), 77);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(session->GetSocketHandle(type), -1);

    // A direct bridge already there: no request goes out.
    EXPECT_EQ(session->RequestDirectAndOrSecureTransport(0), S_OK);
    EXPECT_EQ(owner.sent.size(), 1u);
    EXPECT_FALSE(session->IsTransportSetupPending());
}

TEST_F(ConnectedSessionTest, KsipGoesInBandAndComesInThroughTheWindow)
{
    size_t relayed = owner.sent.size();
    size_t before = DataChunksSent();
    // The INFO arrives in band but is not answered inside the transport's call. It is answered
    // only after Run(1) dispatches it from the window.
    InBand(Text(Make("INFO")), 900);
    EXPECT_EQ(DataChunksSent(), before); // not answered inside the transport
    Run(1);
    EXPECT_EQ(owner.sent.size(), relayed);
    ASSERT_EQ(DataChunksSent(), before + 1);
    std::vector<BYTE>& chunk = bridge->sent.back();
    std::string answer(chunk.begin() + TLP_HEADER_SIZE, chunk.end());
    // The answer goes back as one in-band data chunk with session id 0. The relay count does not
    // change.
    EXPECT_EQ(FirstLine(answer).rfind("KSIP/1.0 500", 0), 0u);
    EXPECT_EQ(HeaderOf(chunk).sessionId, 0u);

    // Endpoint ACKs the bridges raise go in band too.
    CP2PTransportBridgeEventSink* sink = session.get();
    // Endpoint ACKs raised by the bridges follow KSIP in band, so relayed stays the same.
    sink->OnConnectingEndpoints({bridge->Endpoint()}, 0);
    Run(1);
    EXPECT_EQ(owner.sent.size(), relayed);
    EXPECT_EQ(DataChunksSent(), before + 2);
}

TEST_F(ConnectedSessionTest, SocketHandedOutOnceWhileTheBridgeGoes)
{
    std::atomic<int> handed{0};
    // The tunnel thread polls for the socket while the bridge disconnects. At most one call may
    // ever return the socket, and afterwards none does.
    std::thread tunnel([&] {
        for (int i = 0; i < 2000; ++i) {
            int t = 0;
            if (session->GetSocketHandle(t) == 77) ++handed;
        }
    });
    bridge->ReportState(eBridgeDisconnected);
    tunnel.join();
    EXPECT_LE(handed.load(), 1);
    EXPECT_EQ(session->GetSocketHandle(type), -1);
}

TEST_F(ConnectedSessionTest, LaterBridgesChangeNoConnectionStateButFailuresAreReported)
{
    // Builds a script bridge with the given coolness, records it in net.bridges, and adds it to
    // the session with the token its peer must prove.
    auto addBridge = [&](DWORD coolness, const GUID& setupToken) {
        net.bridges.emplace_back(new CScriptBridge(GenerateBridgeId(), session.get(), GUID_NULL, coolness));
        CScriptBridge* added = net.bridges.back().get();
        EXPECT_EQ(session->AddBridge(added, &setupToken), S_OK);
        return added;
    };
    // A cooler bridge proves its token and becomes the default: no second
    // "connected", and the socket handed out is the new default's.
    const GUID other = {0x11, 0x22, 0x33, {4, 5, 6, 7, 8, 9, 10, 11}};
    CScriptBridge* cooler = addBridge(90, other);
    // The cooler bridge (90) proves its token and becomes the default, with no second "connected"
    // report. The socket handed out is now its socket.
    Connect(cooler, other);
    EXPECT_EQ(session->GetDefaultBridgeId(), cooler->GetBridgeId());
    EXPECT_EQ(owner.connects, 1);
    EXPECT_EQ(session->GetSocketHandle(type), 77);
    EXPECT_TRUE(cooler->detached);
    EXPECT_FALSE(bridge->detached);

    // One that cannot connect is reported though a default bridge works on.
    CScriptBridge* failing = addBridge(20, other);
    // A failure of a bridge that is not the default is reported to the owner. It neither changes
    // the default nor counts as a failed direct set-up.
    failing->ReportState(eBridgeConnectFailed, E_FAIL);
    EXPECT_EQ(owner.failures, 1);
    EXPECT_EQ(session->GetDefaultBridgeId(), cooler->GetBridgeId());
    EXPECT_EQ(session->GetFailedDirectSetups(), 0u);
}

TEST_F(ConnectedSessionTest, ClosedBridgeTakesKsipBackToTheServer)
{
    // Losing the only bridge clears the master transport kind and the socket. The next answer goes
    // to the relay again, with no new "connected" report.
    bridge->ReportState(eBridgeDisconnected);
    EXPECT_EQ(session->GetMasterTransportKind(), 0u);
    EXPECT_EQ(session->GetSocketHandle(type), -1);
    Peer(Text(Make("INFO")));
    EXPECT_EQ(owner.sent.size(), 2u);
    EXPECT_EQ(owner.connects, 1);
}

// ---- lifetime ----------------------------------------------------------------------------

TEST_F(MasterSessionTest, DeletionFreesQueuedMessages)
{
    // Both texts are queued but not yet dispatched when the session is destroyed. Pumping
    // afterwards reaches no session, and nothing is sent.
    Deliver(*session, Text(Make("INFO")));
    Deliver(*session, Text(Make("INVITE", "application/k-r131", DirectRequestBody())));
    session.reset();
    PumpPendingMessages(); // nothing left to deliver to
    EXPECT_TRUE(owner.sent.empty());
}

TEST_F(MasterSessionTest, DeletionMidSetUpClosesItsBridge)
{
    net.script.listener = 1;
    // neverListens keeps the set-up mid-way with its listening bridge open. Destroying the session
    // closes that bridge without reporting a failure.
    net.script.neverListens = true;
    Peer(Text(Make("INVITE", "application/k-r131", DirectRequestBody())));
    ASSERT_EQ(OpenBridges(), 1u);
    session.reset();
    EXPECT_EQ(OpenBridges(), 0u);
    EXPECT_EQ(owner.failures, 0);
}

TEST_F(MasterSessionTest, InitNeedsBothIdentities)
{
    CP2PMasterSession s;
    // Without a peer identity, Init returns E_INVALIDARG. Without a local identity, it returns
    // E_UNEXPECTED.
    EXPECT_EQ(s.Init(&GUID_NULL, &local, nullptr, &owner), E_INVALIDARG);
    CP2PMasterSession t;
    EXPECT_EQ(t.Init(&GUID_NULL, nullptr, &peer, &owner), E_UNEXPECTED);
    // After Init failed, the session refuses requests with E_UNEXPECTED.
    EXPECT_EQ(t.RequestDirectAndOrSecureTransport(0), E_UNEXPECTED);
}

} // namespace
