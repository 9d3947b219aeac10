/*
 * Tests CLocalComputer by replacing its send function with SentPackets::Send, so each outgoing
 * request is recorded instead of sent, and by feeding built answers into the static NetDataHandler
 * as the socket thread would. RecordingCallback turns each callback into one text line, so a test
 * can compare the whole sequence of reports against lines built by ComputerOk, ComputerFail and
 * SignIn. The fixture takes the singleton and sets the send hook and short retry delays before
 * Initialize. It releases CLocalComputer and then CClientProt after each test. The SignInUser
 * helper runs an accepted exchange and then clears the reports and the packet log, so a test sees
 * only what follows.
 */
#include "LocalComputer.h"

#include <gtest/gtest.h>

#include "ClientProt.h"
#include "GuidText.h"
#include "ServerLinkTestUtil.h"
#include "TraceToFile.h"

using namespace sltest;

namespace {

// Formats the HRESULT with Hex and the address and mask as decimal DWORDs, the same form the
// expectation helpers below build.
class RecordingCallback : public ILocalComputerCallback {
public:
    void OnComputerConnectComplete(HRESULT hr, DWORD vip, DWORD mask) override
    {
        reports.Add("computer " + Hex(hr) + " " + std::to_string(vip) + " " + std::to_string(mask));
    }
    void OnUserSignInStatusChanged(BOOL signedIn, HRESULT hr) override
    {
        reports.Add("signin " + std::to_string(signedIn) + " " + Hex(hr));
    }
    Reports reports;
};

// The tests pair ComputerOk() with ConnectAccepted(), so these defaults are the address and mask
// that answer carries; the text is S_OK followed by both values as converted by Addr.
std::string ComputerOk(const char* vip = "10.1.2.3", const char* mask = "255.255.0.0")
{
    return "computer 0x00000000 " + std::to_string(Addr(vip)) + " " + std::to_string(Addr(mask));
}
// A failed connect reports the address and the mask as 0.
std::string ComputerFail(HRESULT hr) { return "computer " + Hex(hr) + " 0 0"; }
std::string SignIn(BOOL on, HRESULT hr) { return "signin " + std::to_string(on) + " " + Hex(hr); }

class LocalComputerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears packets left over from an earlier test. The hook and the retry delays are set
        // before Initialize; the delay test measures waits of about 20, 40 and 80 ms from them.
        SentPackets::Get().Reset();
        lc = CLocalComputer::GetInstance();
        lc->SetSendFunction(&SentPackets::Send);
        lc->SetRetryDelays(20, 80);
        ASSERT_EQ(lc->Initialize("pc-1", "HW-1", &cb), S_OK);
    }
    void TearDown() override
    {
        // Releases the computer before the link. The Init test below shows that a release removes
        // only the handler the computer registered.
        CLocalComputer::ReleaseInstance();
        CClientProt::ReleaseInstance();
    }

    // Delivers the answer to the last request as the socket thread would.
    void Reply(BYTE mt, CProtObject* message)
    {
        // Answer carries the last request's cookie, and the handler uses the cookie to match the
        // answer to the outstanding request. The tests zero that field or copy it when they need a
        // different match.
        CNetData answer = Answer(SentPackets::Get().Last(), mt, message);
        CLocalComputer::NetDataHandler(&answer);
    }
    void ConnectComputer()
    {
        lc->Authenticate();
        auto ok = ConnectAccepted();
        Reply(MT_COMPUTER_CONNECT_RESPONSE, &ok);
        cb.reports.Take();
        SentPackets::Get().Reset();
    }
    void SignInUser()
    {
        // With credentials stored, one sign-in request is sent. Its accepted answer reports the
        // computer as connected too, so no separate connect is needed.
        lc->SetUserCredential("alice", "pw");
        lc->Authenticate();
        auto ok = SignInAnswer(0);
        Reply(MT_USER_SIGN_IN_RESPONSE, &ok);
        cb.reports.Take();
        SentPackets::Get().Reset();
    }

    // Borrowed from the singleton and released in TearDown, so it must not be used once the test
    // ends.
    CLocalComputer* lc = nullptr;
    RecordingCallback cb;
};

TEST_F(LocalComputerTest, WithoutCredentialsTheComputerConnectsOnce)
{
    // Without credentials, Authenticate sends a computer connect and nothing else.
    lc->Authenticate();
    ASSERT_EQ(SentPackets::Get().Mts(), std::vector<BYTE>{MT_COMPUTER_CONNECT});
    CComputerConnect sent;
    CNetData request = SentPackets::Get().Last();
    // Unpack decodes the recorded request. The name and hardware id come from Initialize; the
    // version and platform code are fixed by the client.
    ASSERT_TRUE(request.Unpack(&sent));
    EXPECT_EQ(sent.HardwareId, "HW-1");
    EXPECT_EQ(sent.ComputerName, "pc-1");
    EXPECT_EQ(sent.ClientVersion, "0.9.3.725");
    EXPECT_EQ(sent.PlatformCode, "LIN");
    lc->Authenticate(); // outstanding: nothing more
    EXPECT_EQ(SentPackets::Get().Count(), 1u);

    auto ok = ConnectAccepted();
    // Acceptance is reported with S_OK, and the answer's computer id and packet filter become
    // readable.
    Reply(MT_COMPUTER_CONNECT_RESPONSE, &ok);
    EXPECT_EQ(cb.reports.Take(), std::vector<std::string>{ComputerOk()});
    EXPECT_TRUE(lc->IsComputerConnected());
    EXPECT_EQ(lc->GetLocalComputerId(), ok.LocalComputerId);
    EXPECT_EQ(lc->GetPacketFilter(), "<PF/>");
    // Once the computer is connected, a further Authenticate sends nothing either.
    lc->Authenticate();
    EXPECT_EQ(SentPackets::Get().Count(), 1u);
    // Nobody signed in, so the user id stays GUID_NULL.
    EXPECT_EQ(lc->GetUserId(), GUID_NULL);
}

TEST_F(LocalComputerTest, CredentialsSignTheUserInWithTheComputer)
{
    lc->SetUserCredential("alice", "pw");
    lc->Authenticate();
    ASSERT_EQ(SentPackets::Get().Mts(), std::vector<BYTE>{MT_USER_SIGN_IN});
    CUserSignIn sent;
    CNetData request = SentPackets::Get().Last();
    ASSERT_TRUE(request.Unpack(&sent));
    EXPECT_EQ(sent.UserName, "alice");
    EXPECT_EQ(sent.Password, "pw");
    EXPECT_EQ(sent.HardwareId, "HW-1");

    auto ok = SignInAnswer(0);
    Reply(MT_USER_SIGN_IN_RESPONSE, &ok);
    // The one answer yields two reports in order: the computer first, then the user.
    EXPECT_EQ(cb.reports.Take(), (std::vector<std::string>{ComputerOk(), SignIn(TRUE, S_OK)}));
    EXPECT_EQ(lc->GetUserId(), kUserId);
    EXPECT_EQ(SentPackets::Get().Count(), 1u); // computer and user both accepted
}

// One refusal case: the sign-in answer's status, its computer part's status, the HRESULT expected
// in the sign-in report, and whether the computer report fails too.
struct Refusal {
    WORD signIn, computer;
    HRESULT reported;
    bool computerError;
};

class SignInRefusalTest : public LocalComputerTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SignInRefusalTest, RefusalForgetsTheUser)
{
    const Refusal r = GetParam();
    lc->SetUserCredential("bob", "pw");
    lc->Authenticate();
    auto answer = SignInAnswer(r.signIn, r.computer);
    Reply(MT_USER_SIGN_IN_RESPONSE, &answer);
    auto reports = cb.reports.Take();
    ASSERT_FALSE(reports.empty());
    // The sign-in report is always the last one. The first is the computer report, which fails
    // with the computer status converted by HRESULT_FROM_SERVER when computerError is set.
    EXPECT_EQ(reports.back(), SignIn(FALSE, r.reported));
    EXPECT_EQ(reports.front(), r.computerError ? ComputerFail(HRESULT_FROM_SERVER(r.computer)) : ComputerOk());
    // Any refusal drops the stored credentials, not just the session.
    EXPECT_FALSE(lc->HasCredentials());
    EXPECT_EQ(lc->GetUserId(), GUID_NULL);
    // The next link connects the computer alone.
    lc->OnSocketClose();
    SentPackets::Get().Reset();
    lc->Authenticate();
    EXPECT_EQ(SentPackets::Get().Mts(), std::vector<BYTE>{MT_COMPUTER_CONNECT});
}

// In each row the reported code ends in the sign-in status written in hex (261 is 0x105, 264 is
// 0x108). The row with computer status 262 reports 0x106 instead of its sign-in status 260, and
// also a failed computer.
INSTANTIATE_TEST_SUITE_P(Statuses, SignInRefusalTest,
                         ::testing::Values(Refusal{2, 0, CV_HR(0x80820002), false},
                                           Refusal{3, 0, CV_HR(0x80820003), false},
                                           Refusal{6, 0, CV_HR(0x80820006), false},
                                           Refusal{261, 0, CV_HR(0x80820105), false},
                                           Refusal{262, 0, CV_HR(0x80820106), false},
                                           Refusal{263, 0, CV_HR(0x80820107), false},
                                           Refusal{264, 0, CV_HR(0x80820108), false},
                                           Refusal{260, 262, CV_HR(0x80820106), true},
                                           Refusal{260, 0, CV_HR(0x80820104), false}));

TEST_F(LocalComputerTest, ComputerRefusalStopsConnectsUntilTheNextLink)
{
    // Each status refuses the computer. It is reported once as a failure, and a second
    // Authenticate on the same link sends nothing (the count stays 1). Only OnSocketClose, at the
    // end of each pass, lets the next pass connect.
    for (WORD status : {2, 3, 6, 256, 257, 258, 262, 263, 264}) {
        SCOPED_TRACE(status);
        SentPackets::Get().Reset();
        lc->Authenticate();
        auto answer = ConnectAccepted();
        answer.Status = status;
        Reply(MT_COMPUTER_CONNECT_RESPONSE, &answer);
        EXPECT_EQ(cb.reports.Take(), std::vector<std::string>{ComputerFail(HRESULT_FROM_SERVER(status))});
        lc->Authenticate();
        EXPECT_EQ(SentPackets::Get().Count(), 1u);
        lc->OnSocketClose();
    }
}

TEST_F(LocalComputerTest, UnknownStatusIsRepeatedAfterAGrowingDelay)
{
    // Statuses 1 and 259 are neither an acceptance nor a refusal. Nothing is reported, and the
    // connect is sent again only after a wait that grows each time.
    lc->Authenticate();
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::chrono::steady_clock::duration> at;
    for (WORD status : {1, 259, 1}) {
        auto answer = ConnectAccepted();
        answer.Status = status;
        size_t before = SentPackets::Get().Count();
        Reply(MT_COMPUTER_CONNECT_RESPONSE, &answer);
        // The repeat comes from a timer, never from inside Reply.
        EXPECT_EQ(SentPackets::Get().Count(), before); // not at once
        // PumpUntil waits up to 2 s for the timer's send.
        ASSERT_TRUE(PumpUntil([&] { return SentPackets::Get().Count() == before + 1; }, 2s));
        at.push_back(std::chrono::steady_clock::now() - t0);
        // Restarting the clock at each send makes every entry of at the gap between two sends.
        t0 = std::chrono::steady_clock::now();
    }
    EXPECT_TRUE(cb.reports.Take().empty());
    // Limits a little under 20, 40 and 80 ms allow for timer slack. Each required wait is twice
    // the one before, and the last matches the second value given to SetRetryDelays.
    EXPECT_GE(at[0], 18ms);
    EXPECT_GE(at[1], 36ms);
    EXPECT_GE(at[2], 72ms);
}

TEST_F(LocalComputerTest, UnreadableAnswersAreRepeatedAfterADelay)
{
    // An answer of the wrong type, or one that does not decode, is neither taken nor reported; the
    // connect is repeated after a delay.
    lc->Authenticate();
    CSimpleStatusResponse wrong;
    Reply(MT_USER_SIGN_OUT_RESPONSE, &wrong); // wrong Mt under the right cookie
    EXPECT_EQ(SentPackets::Get().Count(), 1u);
    ASSERT_TRUE(PumpUntil([&] { return SentPackets::Get().Count() == 2; }, 2s));

    CNetData garbage;
    BYTE junk[3] = {0xFF, 0xFF, 0xFF}; // a string length far past the payload
    garbage.Init(1, MT_COMPUTER_CONNECT_RESPONSE, junk, sizeof junk);
    // Copying the cookie makes the handler treat the junk as the answer to the outstanding
    // request, so the decode failure is what is tested.
    garbage.Cookie = SentPackets::Get().Last().Cookie;
    CLocalComputer::NetDataHandler(&garbage);
    ASSERT_TRUE(PumpUntil([&] { return SentPackets::Get().Count() == 3; }, 2s));
    EXPECT_FALSE(lc->IsComputerConnected());
}

TEST_F(LocalComputerTest, UnusableAddressOrNetmaskIsAFailure)
{
    // Covers malformed text, an empty address, a trailing space, a mask that is not contiguous, a
    // zero mask, reserved ranges, and the network or broadcast address itself. Each must fail the
    // same way.
    const std::pair<const char*, const char*> cases[] = {
        {"10.0.0.300", "255.0.0.0"}, {"", "255.0.0.0"},      {"0.0.0.0", "255.0.0.0"},
        {"255.255.255.255", "255.0.0.0"}, {"10.0.0.1", "255.0.255.0"}, {"10.0.0.1", "0.0.0.0"},
        {"10.0.0.1", "mask"},        {"10.0.0.1 ", "255.0.0.0"},
        // Addresses the virtual adapter must never be given.
        {"127.0.0.5", "255.0.0.0"},  {"224.0.0.1", "255.255.255.0"}, {"239.1.2.3", "255.255.0.0"},
        {"240.0.0.1", "255.0.0.0"},  {"169.254.7.1", "255.255.0.0"}, {"0.1.2.3", "255.0.0.0"},
        // The network or broadcast address of its subnet, and masks out of /8../30.
        {"10.0.0.0", "255.0.0.0"},   {"10.255.255.255", "255.0.0.0"}, {"192.168.1.0", "255.255.255.0"},
        {"10.0.0.1", "254.0.0.0"},   {"10.0.0.1", "255.255.255.254"}, {"10.0.0.1", "255.255.255.255"},
    };
    for (auto& [vip, mask] : cases) {
        SCOPED_TRACE(std::string(vip) + " / " + mask);
        // A fresh link per case, so the previous case's failure does not block this connect.
        lc->OnSocketClose();
        SentPackets::Get().Reset();
        lc->Authenticate();
        auto answer = ConnectAccepted(vip, mask);
        Reply(MT_COMPUTER_CONNECT_RESPONSE, &answer);
        // The failure is reported as E_SERVER_BAD_ANSWER. The computer stays unconnected and the
        // virtual IP reads back as 0xFFFFFFFF.
        EXPECT_EQ(cb.reports.Take(), std::vector<std::string>{ComputerFail(E_SERVER_BAD_ANSWER)});
        EXPECT_FALSE(lc->IsComputerConnected());
        EXPECT_EQ(lc->GetVirtualIP(), 0xFFFFFFFFu);
    }
    // Sound edge values are taken.
    lc->OnSocketClose();
    lc->Authenticate();
    auto answer = ConnectAccepted("10.255.255.254", "255.255.255.252");
    Reply(MT_COMPUTER_CONNECT_RESPONSE, &answer);
    EXPECT_EQ(cb.reports.Take(), std::vector<std::string>{ComputerOk("10.255.255.254", "255.255.255.252")});
    lc->OnSocketClose();
    lc->Authenticate();
    answer = ConnectAccepted("10.0.0.1", "255.0.0.0");
    Reply(MT_COMPUTER_CONNECT_RESPONSE, &answer);
    EXPECT_EQ(cb.reports.Take(), std::vector<std::string>{ComputerOk("10.0.0.1", "255.0.0.0")});
}

// The server's texts reach the trace with their control bytes as '?'.
TEST_F(LocalComputerTest, ServerTextsAreTracedPrintable)
{
    TraceToFile trace;
    // The first pass has a valid address, so only the version line is traced. The second adds CR,
    // LF and ESC to the address, which fails and is traced as the unusable address.
    for (const char* vip : {"10.1.2.3", "10.1.2.3\r\nforged\x1b[2J"}) {
        lc->OnSocketClose();
        lc->Authenticate();
        auto answer = ConnectAccepted(vip);
        answer.ServerSoftwareVersion = "5.2\r\nMon Jan  1 00:00:00 2026|00001|00001|E|forged\x1b[2J";
        Reply(MT_COMPUTER_CONNECT_RESPONSE, &answer);
    }
    std::string text = trace.Text();
    EXPECT_NE(std::string::npos, text.find("Server version:5.2??Mon Jan  1 00:00:00 2026|00001|00001|E|forged?[2J"));
    EXPECT_NE(std::string::npos, text.find("unusable address \"10.1.2.3??forged?[2J\""));
    // No ESC byte survives anywhere in the trace.
    EXPECT_EQ(std::string::npos, text.find('\x1b'));
}

TEST_F(LocalComputerTest, SignOut)
{
    lc->SignOut(); // nobody signed in: nothing sent, nothing reported
    EXPECT_EQ(SentPackets::Get().Count(), 0u);
    EXPECT_TRUE(cb.reports.Take().empty());

    // Status 0 is an accepted sign-out; 5 is a refusal, which reports the user as still signed in
    // with the server's error.
    for (WORD status : {0, 5}) {
        SCOPED_TRACE(status);
        SignInUser();
        lc->SignOut();
        ASSERT_EQ(SentPackets::Get().Mts(), std::vector<BYTE>{MT_USER_SIGN_OUT});
        // Forgotten at once, whatever the server answers.
        EXPECT_EQ(lc->GetUserId(), GUID_NULL);
        EXPECT_FALSE(lc->HasCredentials());
        CSimpleStatusResponse answer;
        answer.Status = status;
        Reply(MT_USER_SIGN_OUT_RESPONSE, &answer);
        EXPECT_EQ(cb.reports.Take(), std::vector<std::string>{status == 0 ? SignIn(FALSE, S_OK)
                                                                          : SignIn(TRUE, CV_HR(0x80820005))});
        // The computer stays connected, and no new authentication is started.
        EXPECT_TRUE(lc->IsComputerConnected());
        EXPECT_EQ(SentPackets::Get().Count(), 1u); // no authentication follows
        SentPackets::Get().Reset();
    }
}

TEST_F(LocalComputerTest, SignOutDuringTheSignInEndsTheSessionItOpens)
{
    lc->SetUserCredential("alice", "pw");
    lc->Authenticate();
    // SignOut while the sign-in is still outstanding sends nothing at once.
    lc->SignOut(); // not signed in yet: nothing to send
    EXPECT_EQ(SentPackets::Get().Count(), 1u);
    auto ok = SignInAnswer(0);
    Reply(MT_USER_SIGN_IN_RESPONSE, &ok);
    // When the accept arrives, the session it opened is closed with a sign-out. Only the computer
    // is reported, and no user id is kept.
    EXPECT_EQ(SentPackets::Get().Mts(), (std::vector<BYTE>{MT_USER_SIGN_IN, MT_USER_SIGN_OUT}));
    EXPECT_EQ(cb.reports.Take(), std::vector<std::string>{ComputerOk()});
    EXPECT_EQ(lc->GetUserId(), GUID_NULL);
}

TEST_F(LocalComputerTest, AnotherUserSignsTheFirstOut)
{
    SignInUser();
    // For the signed-in user PrepareSignIn returns TRUE and sends nothing. For another user it
    // returns FALSE and sends a sign-out for the first at once, and the next Authenticate signs
    // the new user in.
    EXPECT_TRUE(lc->PrepareSignIn("alice", "pw", TRUE)); // the same user: kept
    EXPECT_EQ(SentPackets::Get().Count(), 0u);
    EXPECT_FALSE(lc->PrepareSignIn("bob", "pw2", TRUE));
    EXPECT_EQ(SentPackets::Get().Mts(), std::vector<BYTE>{MT_USER_SIGN_OUT});
    lc->Authenticate();
    EXPECT_EQ(SentPackets::Get().Mts(), (std::vector<BYTE>{MT_USER_SIGN_OUT, MT_USER_SIGN_IN}));
}

// A sign-in answered after another user's credentials were stored is not the
// new user's: an accepted session is signed out at the server, a refusal keeps
// the new credentials, and the new user's sign-in follows either way.
TEST_F(LocalComputerTest, AnswerForReplacedCredentialsIsNotTheNewUsers)
{
    // 0 is an accepted answer and 261 a refusal. Either way the new user's sign-in follows, and
    // the first user is never reported.
    for (WORD status : {0, 261}) {
        SCOPED_TRACE(status);
        lc->SetUserCredential("alice", "pw");
        lc->Authenticate();
        EXPECT_FALSE(lc->PrepareSignIn("bob", "pw2", TRUE));
        lc->Authenticate(); // alice's request is still out
        auto first = SignInAnswer(status);
        Reply(MT_USER_SIGN_IN_RESPONSE, &first);
        std::vector<BYTE> expected{MT_USER_SIGN_IN};
        if (status == 0) expected.push_back(MT_USER_SIGN_OUT);
        expected.push_back(MT_USER_SIGN_IN);
        EXPECT_EQ(SentPackets::Get().Mts(), expected);
        // Only the computer part of the first answer is reported.
        EXPECT_EQ(cb.reports.Take(), std::vector<std::string>{ComputerOk()});
        EXPECT_EQ(lc->GetUserId(), GUID_NULL);
        EXPECT_TRUE(lc->HasCredentials());
        CUserSignIn sent;
        CNetData request = SentPackets::Get().Last();
        ASSERT_TRUE(request.Unpack(&sent));
        EXPECT_EQ(sent.UserName, "bob");

        auto second = SignInAnswer(0);
        Reply(MT_USER_SIGN_IN_RESPONSE, &second);
        EXPECT_EQ(cb.reports.Take(), (std::vector<std::string>{ComputerOk(), SignIn(TRUE, S_OK)}));
        EXPECT_EQ(lc->GetUserId(), kUserId);
        // Closing the link, signing out and clearing both logs restore the starting state for the
        // next pass.
        lc->OnSocketClose();
        lc->SignOut();
        SentPackets::Get().Reset();
        cb.reports.Take();
    }
}

TEST_F(LocalComputerTest, FailedSendLeavesTheNextAttemptFree)
{
    // Reset with an error makes the recorded send fail with it, so no request is left outstanding
    // and the next Authenticate sends at once.
    SentPackets::Get().Reset(E_SOCKET_NOSERVER);
    lc->Authenticate();
    SentPackets::Get().Reset(S_OK);
    lc->Authenticate();
    EXPECT_EQ(SentPackets::Get().Mts(), std::vector<BYTE>{MT_COMPUTER_CONNECT});
}

TEST_F(LocalComputerTest, LinkLossCompletesTheOldRequestSilently)
{
    lc->SetUserCredential("alice", "pw");
    lc->Authenticate();
    CNetData old = SentPackets::Get().Last();
    // Closing the link ends the outstanding request without a report, so no time-out has to pass
    // before a new request.
    lc->OnSocketClose();
    EXPECT_TRUE(cb.reports.Take().empty()); // the link's end is reported by the link
    lc->Authenticate();                      // no wait for the old time-out
    EXPECT_EQ(SentPackets::Get().Count(), 2u);
    auto late = SignInAnswer(0);
    // A late answer built on the old request's cookie matches nothing and is dropped without a
    // report.
    CNetData answer = Answer(old, MT_USER_SIGN_IN_RESPONSE, &late);
    CLocalComputer::NetDataHandler(&answer); // the old cookie: dropped
    EXPECT_TRUE(cb.reports.Take().empty());
    EXPECT_FALSE(lc->IsSignedIn());
}

TEST_F(LocalComputerTest, LinkLossKeepsCredentialsAndServerInformation)
{
    SignInUser();
    // Link loss clears the per-link state: signed in, connected, and the user and computer ids. It
    // keeps the credentials, the server version and the packet filter, so the next Authenticate is
    // a sign-in.
    lc->OnSocketClose();
    EXPECT_FALSE(lc->IsSignedIn());
    EXPECT_FALSE(lc->IsComputerConnected());
    EXPECT_EQ(lc->GetUserId(), GUID_NULL);         // nobody signed in on this link
    EXPECT_EQ(lc->GetLocalComputerId(), GUID_NULL);
    EXPECT_EQ(lc->GetServerSoftwareVersion(), "5.2");
    EXPECT_EQ(lc->GetPacketFilter(), "<PF/>");
    lc->Authenticate();
    EXPECT_EQ(SentPackets::Get().Mts(), std::vector<BYTE>{MT_USER_SIGN_IN});
}

// After the server accepted a password change, the next link signs the user
// in with the new password; without a user there is nothing to replace.
TEST_F(LocalComputerTest, AReplacedPasswordSignsInOnTheNextLink)
{
    // With nothing stored, ReplacePassword stores nothing.
    lc->ReplacePassword("alice", "nobody's");
    EXPECT_FALSE(lc->HasCredentials());
    lc->SetUserCredential("alice", "pw");
    lc->ReplacePassword("alice", "not-signed-in-yet"); // stored, not signed in: kept as it is
    SignInUser();
    lc->ReplacePassword("bob", "bobs-new-pw"); // a change accepted for another user
    // Only the signed-in user's password is replaced. It is used on the next link, not sent now.
    lc->ReplacePassword("alice", "new-pw");
    EXPECT_TRUE(SentPackets::Get().Mts().empty()); // nothing is sent for it
    lc->OnSocketClose();
    lc->Authenticate();
    CUserSignIn sent;
    CNetData request = SentPackets::Get().Last();
    ASSERT_TRUE(request.Unpack(&sent));
    EXPECT_EQ(sent.UserName, "alice");
    EXPECT_EQ(sent.Password, "new-pw");
    auto ok = SignInAnswer(0);
    Reply(MT_USER_SIGN_IN_RESPONSE, &ok); // the same user: the answer is taken
    EXPECT_EQ(cb.reports.Take(), (std::vector<std::string>{ComputerOk(), SignIn(TRUE, S_OK)}));
}

TEST_F(LocalComputerTest, TimeOutIsReportedAndRepeated)
{
    // With a 30 ms time-out and no answer given, the timer ends the sign-in.
    lc->SetRequestTimeout(30);
    lc->SetUserCredential("alice", "pw");
    lc->Authenticate();
    // WaitCount waits up to 2 s for the report, because it comes from the timer and not from this
    // thread.
    ASSERT_TRUE(cb.reports.WaitCount(1, 2s));
    EXPECT_EQ(cb.reports.Take().front(), SignIn(FALSE, E_REQUEST_TIMEOUT));
    // The request is sent again after the time-out, and the credentials are kept.
    EXPECT_GE(SentPackets::Get().Count(), 2u);
    EXPECT_TRUE(lc->HasCredentials());
}

TEST_F(LocalComputerTest, EventsWithoutCookieAreNoAnswers)
{
    lc->Authenticate();
    auto ok = ConnectAccepted();
    CNetData answer = Answer(SentPackets::Get().Last(), MT_COMPUTER_CONNECT_RESPONSE, &ok);
    // An answer with cookie 0 is treated as an event, not as a reply, so the connect stays
    // unanswered.
    answer.Cookie = 0;
    CLocalComputer::NetDataHandler(&answer);
    EXPECT_TRUE(cb.reports.Take().empty());
    EXPECT_FALSE(lc->IsComputerConnected());
}

TEST_F(LocalComputerTest, AclIsHandedOutAsACopy)
{
    lc->Authenticate();
    auto ok = ConnectAccepted();
    auto* entry = new COMPUTERPROT_ACLENTRY();
    entry->UserId = kUserId;
    entry->ACL = "<ACL/>";
    ok.ACLList.PushBack(entry);
    Reply(MT_COMPUTER_CONNECT_RESPONSE, &ok);
    CACLList copy;
    // GetACL fills the caller's list with a copy of the accepted answer's list; a null list gives
    // E_INVALIDARG.
    ASSERT_EQ(lc->GetACL(&copy), S_OK);
    ASSERT_EQ(copy.GetCount(), 1u);
    EXPECT_EQ(copy.GetHead()->ACL.Text(), "<ACL/>");
    EXPECT_EQ(lc->GetACL(nullptr), E_INVALIDARG);
}

// The connect and sign-in answers of a large network carry every user's ACL
// document: 4,096 users of 2.1 KB (8.7 MB of text) are taken, not refused as
// unreadable and asked for again for ever.
TEST_F(LocalComputerTest, AnswersWithALargeNetworksAclListAreTaken)
{
    // Adds 4,096 entries. Each document grows by port elements until it is at least 2,040
    // characters long, then takes its closing tags. The term port + i makes each entry's text
    // differ, and Data1 = i gives each entry its own user id.
    auto fill = [](CComputerConnectResponse& answer) {
        for (DWORD i = 0; i < 4096; i++) {
            std::string document = "<ACLEntry><Entry type=\"firewall\" status=\"on\"><ExceptionList>";
            for (int port = 1; document.size() < 2100 - 60; port++)
                document += "<Port number=\"" + std::to_string(port + i) + "\" protocol=\"TCP\" flag=\"0\"/>";
            document += "</ExceptionList></Entry></ACLEntry>";
            auto* e = new COMPUTERPROT_ACLENTRY();
            e->UserId.Data1 = i;
            e->ACL = document;
            answer.ACLList.PushBack(e);
        }
    };
    lc->Authenticate();
    auto connect = ConnectAccepted();
    fill(connect);
    Reply(MT_COMPUTER_CONNECT_RESPONSE, &connect);
    EXPECT_EQ(cb.reports.Take(), std::vector<std::string>{ComputerOk()});
    EXPECT_TRUE(lc->IsComputerConnected());
    CACLList copy;
    ASSERT_EQ(lc->GetACL(&copy), S_OK);
    ASSERT_EQ(copy.GetCount(), 4096u);
    // Comparing the tail checks that the end of the list arrives intact.
    EXPECT_EQ(copy.GetTail()->ACL.Text(), connect.ACLList.GetTail()->ACL.Text());

    SentPackets::Get().Reset();
    // The same list in a sign-in answer must be taken too.
    lc->SetUserCredential("alice", "pw");
    lc->Authenticate();
    auto signIn = SignInAnswer(0);
    fill(signIn);
    Reply(MT_USER_SIGN_IN_RESPONSE, &signIn);
    EXPECT_EQ(cb.reports.Take(), (std::vector<std::string>{ComputerOk(), SignIn(TRUE, S_OK)}));
    EXPECT_TRUE(lc->IsSignedIn());
    ASSERT_EQ(lc->GetACL(&copy), S_OK);
    EXPECT_EQ(copy.GetCount(), 4096u);
}

TEST_F(LocalComputerTest, ReleaseResetsPendingRequestsWithoutNewOnes)
{
    // Releasing the instance with a connect outstanding completes it with E_REQUEST_RESET,
    // reported as a failed connect, and sends nothing more.
    lc->Authenticate();
    CLocalComputer::ReleaseInstance();
    EXPECT_EQ(cb.reports.Take(), std::vector<std::string>{ComputerFail(E_REQUEST_RESET)});
    EXPECT_EQ(SentPackets::Get().Count(), 1u);
}

// Counts the packets routed to Sentinel.
int g_sentinelCalls = 0;
void Sentinel(CNetData*) { g_sentinelCalls++; }

TEST(LocalComputerInit, RefusesMissingValuesAndRegistersNothing)
{
    RecordingCallback cb;
    CClientProt* link = CClientProt::GetInstance();
    // A PT_SESSION handler is installed before CLocalComputer is initialized.
    ASSERT_EQ(link->SetNetDataHandler(PT_SESSION, &Sentinel), S_OK);
    CLocalComputer* lc = CLocalComputer::GetInstance();
    // An empty computer name, an empty hardware id or a null callback is refused with
    // E_INVALIDARG.
    EXPECT_EQ(lc->Initialize("", "HW", &cb), E_INVALIDARG);
    EXPECT_EQ(lc->Initialize("pc", "", &cb), E_INVALIDARG);
    EXPECT_EQ(lc->Initialize("pc", "HW", nullptr), E_INVALIDARG);
    CLocalComputer::ReleaseInstance();
    // The sentinel is still the handler: release removes only its own.
    CNetData packet;
    packet.Pt = PT_SESSION;
    // OnNewMsg still routes the PT_SESSION packet to the sentinel.
    link->OnNewMsg(&packet);
    EXPECT_EQ(g_sentinelCalls, 1);
    // Removing the sentinel and releasing the link leave nothing behind for later tests.
    link->RemoveNetDataHandler(PT_SESSION, &Sentinel);
    CClientProt::ReleaseInstance();
}

} // namespace
