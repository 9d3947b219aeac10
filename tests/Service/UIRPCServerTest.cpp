/*
 * Tests the UI-RPC server from the console client's side: a client socket connects to the server's
 * listen port and forwards wrapped user packets, which the server sends on through a fake server
 * link and answers under the client's own cookie. One global fake link records sends, sign-ins,
 * sign-outs and password replacements behind a single mutex, because the server calls it from its
 * own threads while the test reads it. The fixture resets that record, installs the fakes with
 * SetLink and starts the server on port 0. Server answers are simulated by Answer, which replies
 * to a recorded request through HandleProtNetData, the way the link's receive thread would.
 */
#include "UIRPCServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EmptyRequest.h"
#include "GuidText.h"
#include "Result.h"
#include "UIRPCMessages.h"
#include "UserProt_ChangePassword.h"

using namespace std::chrono_literals;

namespace {

// ---- the server link, as the UI-RPC server sees it ---------------------------------------

struct FakeLink {
    // Guards every field below; the fakes run on the server's threads while the tests read the
    // same fields.
    std::mutex lock;
    std::vector<CNetData> sent; // forwarded to the server
    // A failing value makes FakeSend refuse without recording anything, which is how the cookie 24
    // case produces E_SOCKET_NOSERVER.
    HRESULT sendResult = S_OK;
    int signOuts = 0;
    std::vector<std::string> signIns;
    std::vector<std::string> passwords; // "user:password" replaced after an accepted change
    // Read by FakeUserName at the moment of the call; one password case switches it to "bob"
    // before answering, to show that a change keeps the user it was made for.
    std::string userName = "alice";     // the user the link signs in
} g_link;

// On failure it returns at once, so a refused send leaves SentCount unchanged and the cases test
// can expect 0.
HRESULT FakeSend(CNetData* p)
{
    std::lock_guard<std::mutex> g(g_link.lock);
    if (FAILED(g_link.sendResult)) return g_link.sendResult;
    g_link.sent.push_back(*p);
    return S_OK;
}
// Joins the three values with slashes; the messages test compares against "alice/pw/d.test".
HRESULT FakeSignIn(const std::string& user, const std::string& password, const std::string& domain)
{
    std::lock_guard<std::mutex> g(g_link.lock);
    g_link.signIns.push_back(user + "/" + password + "/" + domain);
    return S_OK;
}
void FakeSignOut()
{
    std::lock_guard<std::mutex> g(g_link.lock);
    g_link.signOuts++;
}
// Fixed values that the sign-in status test expects back; Feature is left untouched, and that test
// expects it empty.
HRESULT FakeServerInfo(SERVER_INFO* info)
{
    info->ProtocolVersion = 4;
    info->SoftwareVersion = "5.2";
    info->ServerValue1 = 11;
    info->ServerValue2 = 22;
    info->ClientMessage = "hi";
    info->CustomTimestamp = "ts";
    return S_OK;
}
std::string FakeUserName()
{
    std::lock_guard<std::mutex> g(g_link.lock);
    return g_link.userName;
}
void FakeReplacePassword(const std::string& user, const std::string& password)
{
    std::lock_guard<std::mutex> g(g_link.lock);
    g_link.passwords.push_back(user + ":" + password);
}
// A fixed identifier parsed from text; the sign-in status test compares the text form it gets
// back.
GUID FakeComputerId()
{
    GUID g;
    StringToGuid("{12345678-9ABC-DEF0-0123-456789ABCDEF}", &g);
    return g;
}

// ---- the console client's end ---------------------------------------------------------------

class Client : public IUIRPCSocketCallback {
public:
    // The socket is pointed at the port before Initialize, with this object as its callback, so
    // OnConnect and OnNewMsg report on the socket's side.
    explicit Client(WORD port)
    {
        m_socket.SetPort(port);
        m_socket.Initialize(FALSE, this);
    }
    ~Client() { m_socket.Uninitialize(); }

    // Drains every packet GetMsg has ready on one notification, taking the lock per packet so a
    // waiting Next can wake between them.
    void OnNewMsg() override
    {
        CNetData p;
        while (SUCCEEDED(m_socket.GetMsg(&p))) {
            std::lock_guard<std::mutex> g(m_lock);
            m_packets.push_back(std::move(p));
            m_cv.notify_all();
        }
    }
    void OnConnect() override
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_connected = true;
        m_cv.notify_all();
    }
    void OnClose() override {}

    bool WaitConnected()
    {
        std::unique_lock<std::mutex> g(m_lock);
        return m_cv.wait_for(g, 5s, [&] { return m_connected; });
    }
    // The next packet of this Mt, waiting up to the limit.
    bool Next(BYTE mt, CNetData* out, std::chrono::milliseconds limit = 5000ms)
    {
        std::unique_lock<std::mutex> g(m_lock);
        // The predicate only reports whether some packet has this Mt; packets of other Mts stay
        // queued, so responses and events can be waited for separately.
        bool found = m_cv.wait_for(g, limit, [&] {
            for (auto& p : m_packets)
                if (p.Mt == mt) return true;
            return false;
        });
        if (!found) return false;
        // The second scan runs with the lock still held, so the packet the wait saw cannot have
        // gone; only the first match of the Mt is taken.
        for (auto it = m_packets.begin(); it != m_packets.end(); ++it) {
            if (it->Mt == mt) {
                *out = std::move(*it);
                m_packets.erase(it);
                return true;
            }
        }
        return false;
    }
    // A null body becomes an empty request so Pack always has an object to pack.
    HRESULT Send(BYTE mt, CProtObject* body, WORD cookie = 0)
    {
        CNetData p;
        CEmptyRequest empty;
        p.Pack(PT_UIRPC, mt, body ? body : &empty);
        p.Cookie = cookie;
        return m_socket.SendMsg(&p);
    }
    // The inner packet goes inside a CProxiedNetData as a server request; the server answers with
    // MT_UIRPC_SERVER_RESPONSE under this same cookie.
    HRESULT Forward(WORD cookie, CNetData inner)
    {
        CProxiedNetData wrapped;
        wrapped.NetData = std::move(inner);
        return Send(MT_UIRPC_SERVER_REQUEST, &wrapped, cookie);
    }
    // Closes the connection while the object lives on, so a test can see how the server treats a
    // client that leaves.
    void Leave() { m_socket.Uninitialize(); }

private:
    CUIRPCSocket m_socket;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<CNetData> m_packets;
    bool m_connected = false;
};

// A plain TCP connection to the channel, its socket owned by `owner` (the
// file-system uid of this thread when it is made). -1 on failure.
int RawConnect(WORD port, uid_t owner = 0)
{
    // Sets the file-system uid only around socket(), so the new socket belongs to `owner` while
    // the rest of the thread goes back to uid 0; this needs root, which is why the foreign-user
    // test skips without it.
    setfsuid(owner);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setfsuid(0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect closes the socket and yields -1; a failed socket() already gives -1.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// The wire bytes of one client packet.
std::string Wire(BYTE mt, CProtObject* body, WORD cookie)
{
    CNetData p;
    p.Pack(PT_UIRPC, mt, body);
    p.Cookie = cookie;
    p.SetSeq(1); // seals the header
    // The wire form is the header followed by Length payload bytes.
    return std::string(reinterpret_cast<const char*>(p.GetBuffer()), p.Length + NETDATA_HEADER_SIZE);
}

// True when the service ends the connection within the limit.
bool SeesEnd(int fd, int limitMs = 5000)
{
    // Reads and throws away whatever arrives until recv reports an end (0) or an error; a timeout
    // or a poll failure gives false.
    pollfd p{fd, POLLIN, 0};
    char b[4096];
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        // The time left is worked out again on each pass, so the whole wait stays within limitMs
        // however much data comes first.
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0 || poll(&p, 1, left) != 1) return false;
        if (recv(fd, b, sizeof b, 0) <= 0) return true;
    }
}

// A PT_USER packet carrying the raw body bytes as its payload; callers set the cookie themselves
// when they need one.
CNetData UserRequest(BYTE mt, const std::string& body)
{
    CNetData p;
    p.Init(PT_USER, mt, body.data(), static_cast<DWORD>(body.size()));
    return p;
}

// Polls every 10 ms and gives false only once the deadline has passed while ready() still fails.
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit = 5000ms)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

size_t SentCount()
{
    std::lock_guard<std::mutex> g(g_link.lock);
    return g_link.sent.size();
}

class UIRPCServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> g(g_link.lock);
            g_link.sent.clear();
            g_link.signIns.clear();
            g_link.signOuts = 0;
            g_link.passwords.clear();
            g_link.sendResult = S_OK;
            g_link.userName = "alice";
        }
        server = CUIRPCServer::GetInstance();
        server->SetLink({FakeSignIn, FakeSignOut, FakeServerInfo, FakeComputerId, FakeUserName, FakeReplacePassword});
        // Port 0 lets the system choose a free port; GetListenPort reads it back, and a value of 0
        // would mean it is not listening.
        server->SetPort(0);
        ASSERT_EQ(S_OK, server->Initialize(FakeSend));
        port = server->GetListenPort();
        ASSERT_NE(0, port);
    }
    void TearDown() override
    {
        // The module is uninitialized before the singleton is released, so the next SetUp's
        // GetInstance builds a fresh server.
        UIRPCServerModule::Uninitialize();
        CUIRPCServer::ReleaseInstance();
    }

    // The answer the server would give to the last forwarded request.
    void Answer(const std::string& body, int index = -1)
    {
        CNetData request;
        {
            std::lock_guard<std::mutex> g(g_link.lock);
            // An index of -1 picks the newest recorded request; at least one request must have
            // been sent. Tests with several requests pass 0 to answer the first.
            request = g_link.sent[index < 0 ? g_link.sent.size() - 1 : index];
        }
        // The reply's Mt is the request's plus one, so request 64 gets 65, as the first test
        // checks; the copied cookie is what lets the server find the waiting request.
        CNetData answer = UserRequest(request.Mt + 1, body);
        answer.Cookie = request.Cookie;
        answer.SetSeq(1); // seals the header with the cookie, as the server's link does
        UIRPCServerModule::HandleProtNetData(&answer);
    }

    // Both ends see the connection (the client's connect completes in the
    // listener's backlog, before the service has taken it).
    bool Connected(Client& client)
    {
        return client.WaitConnected() && WaitFor([&] { return server->IsClientConnected(); });
    }

    CUIRPCServer* server = nullptr;
    WORD port = 0;
};

} // namespace

TEST_F(UIRPCServerTest, AForwardedRequestIsAnsweredUnderTheClientsCookie)
{
    Client client(port);
    ASSERT_TRUE(Connected(client));
    // The client's cookie is 12 and the inner request has Mt 64 and payload "question".
    ASSERT_EQ(S_OK, client.Forward(12, UserRequest(64, "question")));
    ASSERT_TRUE(WaitFor([] { return SentCount() == 1; }));
    {
        std::lock_guard<std::mutex> g(g_link.lock);
        EXPECT_EQ(PT_USER, g_link.sent[0].Pt);
        EXPECT_EQ(64, g_link.sent[0].Mt);
        EXPECT_NE(0, g_link.sent[0].Cookie); // the service's own cookie
    }
    Answer("reply");

    CNetData out;
    ASSERT_TRUE(client.Next(MT_UIRPC_SERVER_RESPONSE, &out));
    EXPECT_EQ(12, out.Cookie);
    CProxiedNetData wrapped;
    ASSERT_TRUE(out.Unpack(&wrapped));
    EXPECT_EQ(0u, wrapped.Result);
    ASSERT_TRUE(wrapped.IsInnerSound());
    EXPECT_EQ(65, wrapped.NetData.Mt);
    // The payload starts after the 40-byte header, so the 5 bytes there must read "reply".
    EXPECT_EQ(std::string("reply"), std::string(reinterpret_cast<char*>(wrapped.NetData.GetBuffer()) + 40, 5));

    // A second answer with the same cookie is late: dropped, not an event.
    Answer("again");
    // The first answer used up the request, so the second matches nothing: it is delivered neither
    // as a response nor as an event.
    EXPECT_FALSE(client.Next(MT_UIRPC_SERVER_RESPONSE, &out, 300ms));
    EXPECT_FALSE(client.Next(MT_UIRPC_EVENT, &out, 10ms));
}

TEST_F(UIRPCServerTest, RequestsThatCannotGoToTheServerAreAnsweredAtOnce)
{
    Client client(port);
    ASSERT_TRUE(Connected(client));

    CNetData notUser;
    notUser.Init(PT_COMPUTER, 104, "x", 1);
    // Byte 50 lies in the payload (the header is 40 bytes), so the header stays readable but the
    // packet no longer checks out.
    CNetData damaged = UserRequest(64, std::string(60, 'y'));
    damaged.GetBuffer()[50] ^= 0xFF;
    CProxiedNetData unreadable; // N = 0: no inner packet at all
    struct Case {
        WORD cookie;
        HRESULT expected;
        std::function<HRESULT()> send;
    } cases[] = {
        {21, E_INVALIDARG, [&] { return client.Forward(21, notUser); }},
        {22, E_INVALIDARG, [&] { return client.Forward(22, damaged); }},
        {23, E_INVALIDARG, [&] { return client.Send(MT_UIRPC_SERVER_REQUEST, &unreadable, 23); }},
        {24, E_SOCKET_NOSERVER, [&] {
             // This case sends nothing itself; it only makes the fake link fail, and the forward
             // follows in the loop.
             std::lock_guard<std::mutex> g(g_link.lock);
             g_link.sendResult = E_SOCKET_NOSERVER;
             return S_OK;
         }},
    };
    for (auto& c : cases) {
        ASSERT_EQ(S_OK, c.send());
        // Only cookie 24 forwards a well-formed request, which then fails at FakeSend.
        if (c.cookie == 24) {
            ASSERT_EQ(S_OK, client.Forward(24, UserRequest(64, "q")));
        }
        CNetData out;
        ASSERT_TRUE(client.Next(MT_UIRPC_SERVER_RESPONSE, &out)) << c.cookie;
        EXPECT_EQ(c.cookie, out.Cookie);
        CProxiedNetData wrapped;
        ASSERT_TRUE(out.Unpack(&wrapped));
        EXPECT_EQ(static_cast<DWORD>(c.expected), wrapped.Result) << c.cookie;
        // The empty inner packet: a packed empty request, Pt 7 Mt 0, header only.
        ASSERT_NE(nullptr, wrapped.NetData.GetBuffer());
        EXPECT_EQ(PT_UIRPC, wrapped.NetData.Pt);
        EXPECT_EQ(0, wrapped.NetData.Mt);
        EXPECT_EQ(0u, wrapped.NetData.Length);
    }
    // None of the four reached the link: three were refused before any send, and the fourth failed
    // inside FakeSend without being recorded.
    EXPECT_EQ(0u, SentCount());
}

TEST_F(UIRPCServerTest, AnUnansweredRequestTimesOut)
{
    // 200 ms, so the unanswered request times out well within the 5 s that Next waits.
    server->SetRequestTimeout(200);
    Client client(port);
    ASSERT_TRUE(Connected(client));
    ASSERT_EQ(S_OK, client.Forward(31, UserRequest(64, "q")));
    CNetData out;
    ASSERT_TRUE(client.Next(MT_UIRPC_SERVER_RESPONSE, &out));
    EXPECT_EQ(31, out.Cookie);
    CProxiedNetData wrapped;
    ASSERT_TRUE(out.Unpack(&wrapped));
    EXPECT_EQ(static_cast<DWORD>(E_REQUEST_TIMEOUT), wrapped.Result);
    EXPECT_EQ(0u, wrapped.NetData.Length);
}

// A request that went out on a server link that ends can never be answered:
// it is answered at once with the link's error, and its late answer dropped.
TEST_F(UIRPCServerTest, RequestsForwardedOnALinkThatEndsAreAnsweredAtOnce)
{
    Client client(port);
    ASSERT_TRUE(Connected(client));
    ASSERT_EQ(S_OK, client.Forward(61, UserRequest(68, "q1")));
    ASSERT_EQ(S_OK, client.Forward(62, UserRequest(70, "q2")));
    ASSERT_TRUE(WaitFor([] { return SentCount() == 2; }));
    // Simulates the link ending; both waiting requests must be answered with its error and an
    // empty inner packet.
    UIRPCServerModule::OnServerLinkClosed(E_SOCKET_NOTCONN);
    for (WORD cookie : {61, 62}) {
        CNetData out;
        ASSERT_TRUE(client.Next(MT_UIRPC_SERVER_RESPONSE, &out)) << cookie;
        EXPECT_EQ(cookie, out.Cookie);
        CProxiedNetData wrapped;
        ASSERT_TRUE(out.Unpack(&wrapped));
        EXPECT_EQ(static_cast<DWORD>(E_SOCKET_NOTCONN), wrapped.Result);
        EXPECT_EQ(0u, wrapped.NetData.Length);
    }
    // The answer to the first request arrives after its request was already closed, and must not
    // reach the client.
    Answer("late", 0);
    CNetData out;
    EXPECT_FALSE(client.Next(MT_UIRPC_SERVER_RESPONSE, &out, 300ms));
}

// The password change is the one request read on its way: the link's kept
// sign-in takes the new password only when the server accepts the change.
TEST_F(UIRPCServerTest, AnAcceptedPasswordChangeReplacesTheKeptPassword)
{
    const auto change = [](const char* oldPassword, const char* newPassword) {
        CUserProt_ChangePassword request;
        request.OldPassword = oldPassword;
        request.NewPassword = newPassword;
        CNetData p;
        p.Pack(PT_USER, MT_USER_CHANGE_PASSWORD, &request);
        return p;
    };
    // The answer bodies: two zero bytes where the change is accepted, a first byte of 1 where it
    // is refused; the empty body in one case carries no status at all.
    const std::string accepted = std::string(2, '\0'), refused = std::string("\x01\x00", 2);
    struct Case {
        const char* name;
        CNetData request;
        std::function<void()> answer;
        std::vector<std::string> replaced;
    } cases[] = {
        {"accepted", change("old", "new-1"), [&] { Answer(accepted); }, {"alice:new-1"}},
        // The change keeps the user it was made for, whoever signs in before
        // the answer.
        {"accepted after another user signed in", change("old", "new-5"),
         [&] {
             {
                 std::lock_guard<std::mutex> g(g_link.lock);
                 g_link.userName = "bob";
             }
             Answer(accepted);
         },
         {"alice:new-5"}},
        {"refused", change("old", "new-2"), [&] { Answer(refused); }, {}},
        {"answer without a status", change("old", "new-3"), [&] { Answer(""); }, {}},
        {"link ended", change("old", "new-4"),
         [] { UIRPCServerModule::OnServerLinkClosed(E_SOCKET_NOTCONN); }, {}},
        {"another request accepted", UserRequest(83, std::string(38, 'g')),
         [&] { Answer(accepted); }, {}},
        {"change without a new password, forwarded as it is", UserRequest(MT_USER_CHANGE_PASSWORD, "\x09"),
         [&] { Answer(accepted); }, {}},
    };
    Client client(port);
    ASSERT_TRUE(Connected(client));
    // Cookies run from 71 upward, one per case. Each case waits until its own send is recorded, so
    // Answer finds that request as the newest.
    WORD cookie = 70;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> g(g_link.lock);
            g_link.passwords.clear();
        }
        // The count before forwarding; the wait then expects exactly one more.
        size_t sent = SentCount();
        ASSERT_EQ(S_OK, client.Forward(++cookie, c.request));
        ASSERT_TRUE(WaitFor([&] { return SentCount() == sent + 1; }));
        c.answer();
        CNetData out;
        ASSERT_TRUE(client.Next(MT_UIRPC_SERVER_RESPONSE, &out));
        EXPECT_EQ(cookie, out.Cookie);
        std::lock_guard<std::mutex> g(g_link.lock);
        // The list stays empty in every case except an accepted change with a readable new
        // password.
        EXPECT_EQ(c.replaced, g_link.passwords);
    }
}

TEST_F(UIRPCServerTest, EventsReachOnlyAConnectedClient)
{
    CNetData event = UserRequest(70, "news");
    UIRPCServerModule::HandleProtNetData(&event); // nobody connected: dropped
    // A null packet is ignored and reaches no one.
    UIRPCServerModule::HandleProtNetData(nullptr);

    Client client(port);
    ASSERT_TRUE(Connected(client));
    CNetData stray = UserRequest(71, "stray");
    stray.Cookie = 999; // no request waits for it
    UIRPCServerModule::HandleProtNetData(&stray);
    UIRPCServerModule::HandleProtNetData(&event);

    CNetData out;
    ASSERT_TRUE(client.Next(MT_UIRPC_EVENT, &out));
    // Events carry cookie 0, unlike responses, which carry the client's cookie.
    EXPECT_EQ(0, out.Cookie);
    CProxiedNetData wrapped;
    ASSERT_TRUE(out.Unpack(&wrapped));
    EXPECT_EQ(0u, wrapped.Result);
    EXPECT_EQ(70, wrapped.NetData.Mt); // the first event, not the stray answer
    EXPECT_FALSE(client.Next(MT_UIRPC_EVENT, &out, 200ms));
}

TEST_F(UIRPCServerTest, SignInStatusCarriesTheServersInformation)
{
    Client client(port);
    ASSERT_TRUE(Connected(client));
    // The message built from this carries the fake link's server information and computer
    // identifier along with the status.
    UIRPCServerModule::OnSignInStatusChanged(TRUE, S_OK);
    CNetData out;
    ASSERT_TRUE(client.Next(MT_UIRPC_SIGN_IN_STATUS_CHANGE, &out));
    EXPECT_EQ(0, out.Cookie);
    CUIRPCSignInStatusChange status;
    ASSERT_TRUE(out.Unpack(&status));
    EXPECT_TRUE(status.SignedIn);
    EXPECT_EQ(0u, status.Result);
    EXPECT_EQ(4, status.ServerProtocolVersion);
    EXPECT_EQ("5.2", status.ServerSoftwareVersion);
    EXPECT_EQ(11u, status.ServerValue1);
    EXPECT_EQ(22u, status.ServerValue2);
    EXPECT_EQ("", status.Feature);
    EXPECT_EQ("hi", status.ClientMessage);
    EXPECT_EQ("ts", status.CustomTimestamp);
    EXPECT_EQ("{12345678-9ABC-DEF0-0123-456789ABCDEF}", GuidToStdString(status.LocalComputerId));
}

TEST_F(UIRPCServerTest, ClientMessagesReachTheLinkAndOthersAreIgnored)
{
    Client client(port);
    ASSERT_TRUE(Connected(client));
    CUIRPCSignIn signIn;
    signIn.UserName = "alice";
    signIn.Password = "pw";
    signIn.Domain = "d.test";
    ASSERT_EQ(S_OK, client.Send(MT_UIRPC_SIGN_IN, &signIn));
    // These Mts go with empty bodies; the test expects none of them to reach the link.
    for (BYTE mt : {2, 4, 5, 9}) ASSERT_EQ(S_OK, client.Send(mt, nullptr));
    ASSERT_EQ(S_OK, client.Send(MT_UIRPC_SIGN_OUT, nullptr));
    // The sign-out is sent last, so once it is recorded the test takes the earlier messages as
    // handled.
    ASSERT_TRUE(WaitFor([] {
        std::lock_guard<std::mutex> g(g_link.lock);
        return g_link.signOuts == 1;
    }));
    std::lock_guard<std::mutex> g(g_link.lock);
    ASSERT_EQ(1u, g_link.signIns.size());
    EXPECT_EQ("alice/pw/d.test", g_link.signIns[0]);
    EXPECT_EQ(0u, g_link.sent.size());
}

TEST_F(UIRPCServerTest, AClientThatLeavesIsSignedOutAndItsAnswersNeverReachTheNext)
{
    auto first = std::make_unique<Client>(port);
    ASSERT_TRUE(Connected(*first));
    ASSERT_EQ(S_OK, first->Forward(41, UserRequest(64, "q1")));
    ASSERT_TRUE(WaitFor([] { return SentCount() == 1; }));
    // Closing the connection alone must produce the sign-out.
    first->Leave();
    ASSERT_TRUE(WaitFor([] {
        std::lock_guard<std::mutex> g(g_link.lock);
        return g_link.signOuts == 1; // signed out, though nobody signed in
    }));

    Client second(port);
    ASSERT_TRUE(Connected(second));
    // The second client is connected by the time the first client's answer arrives, and that
    // answer must not be passed on to it.
    Answer("late", 0); // the first client's answer arrives now
    CNetData out;
    EXPECT_FALSE(second.Next(MT_UIRPC_SERVER_RESPONSE, &out, 300ms));
    EXPECT_FALSE(second.Next(MT_UIRPC_EVENT, &out, 10ms));
}

TEST_F(UIRPCServerTest, UninitializeResetsWaitingRequestsWithoutTouchingTheLink)
{
    Client client(port);
    ASSERT_TRUE(Connected(client));
    ASSERT_EQ(S_OK, client.Forward(51, UserRequest(64, "q")));
    ASSERT_TRUE(WaitFor([] { return SentCount() == 1; }));
    UIRPCServerModule::Uninitialize();
    // Stopping with a request still waiting does not call the link's sign-out.
    EXPECT_EQ(0, g_link.signOuts); // the link is down at the stop: not called
    // Late reports after the stop reach nothing and re-create nothing.
    CUIRPCServer::ReleaseInstance();
    UIRPCServerModule::OnSignInStatusChanged(FALSE, S_OK);
    UIRPCServerModule::HandleProtNetData(nullptr);
    EXPECT_EQ(nullptr, CUIRPCServer::PeekInstance());
}

// A local user who is neither root nor of the Feature.ini group cannot sign
// anyone in: the connection is closed before the packet is read.
TEST_F(UIRPCServerTest, AForeignLocalUserIsNotServed)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a socket owned by another user";
    // Connects with a socket owned by a non-root uid that is not in the allowed group.
    int fd = RawConnect(port, 65534);
    ASSERT_GE(fd, 0);
    CUIRPCSignIn signIn;
    signIn.UserName = "alice";
    signIn.Password = "pw";
    signIn.Domain = "office";
    std::string wire = Wire(MT_UIRPC_SIGN_IN, &signIn, 0);
    // MSG_NOSIGNAL keeps a send to a connection the server has closed from raising SIGPIPE.
    send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(SeesEnd(fd));
    close(fd);
    // The refused connection never counts as a client, and the link sees no sign-in and no
    // sign-out.
    EXPECT_FALSE(server->IsClientConnected());
    std::lock_guard<std::mutex> g(g_link.lock);
    EXPECT_TRUE(g_link.signIns.empty());
    EXPECT_EQ(0, g_link.signOuts);
}

// Answers for a console client that does not read are queued: the server
// link's receive thread (here the test's thread) hands each over and goes on,
// whatever the client does.
TEST_F(UIRPCServerTest, AClientThatDoesNotReadNeverHoldsUpTheServerLink)
{
    // A send wait far beyond what the test waits for each answer.
    UIRPCServerModule::Uninitialize();
    // The send wait has to be set before Initialize, and the restart may get a new port, so the
    // port is read back.
    server->SetSendWait(60000);
    ASSERT_EQ(S_OK, server->Initialize(FakeSend));
    port = server->GetListenPort();

    // A raw socket that is never read from, so the server's sends to it soon back up.
    int fd = RawConnect(port);
    ASSERT_GE(fd, 0);
    for (WORD cookie = 1; cookie <= 3; cookie++) {
        CProxiedNetData wrapped;
        wrapped.NetData = UserRequest(64, "q");
        std::string wire = Wire(MT_UIRPC_SERVER_REQUEST, &wrapped, cookie);
        ASSERT_EQ(static_cast<ssize_t>(wire.size()), send(fd, wire.data(), wire.size(), MSG_NOSIGNAL));
    }
    ASSERT_TRUE(WaitFor([] { return SentCount() == 3; }));
    // Each answer is 4 MiB, far more than an unread socket can take in.
    const std::string big(4u * 1024 * 1024, 'a');
    for (int i = 0; i < 3; i++) {
        // Each answer is handed over on its own thread; if the hand-over waited on the client, the
        // future would not be ready within 10 s.
        auto answered = std::async(std::launch::async, [&, i] { Answer(big, i); });
        EXPECT_EQ(std::future_status::ready, answered.wait_for(10s)) << "answer " << i;
        // Shutting the socket releases a send that is stuck, so a failing test ends instead of
        // hanging.
        if (answered.wait_for(0s) != std::future_status::ready) shutdown(fd, SHUT_RDWR); // frees the test
    }
    close(fd);
}
