#include "LoopbackListener.h"
#include "ClientProt.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "LocalComputer.h"
#include "MemoryStop.h"
#include "ProtModule.h"
#include "ServerLinkTestUtil.h"

using namespace sltest;

namespace {

// A loopback TCP listener on a free port; the test accepts by hand.
class Listener {
public:
    Listener()
    {
        uint16_t port = 0;
        m_fd = ListenOnLoopback(8, &port);
        m_port = port;
    }
    ~Listener()
    {
        for (int fd : m_accepted) close(fd);
        close(m_fd);
    }
    int Port() const { return m_port; }
    // The next connection, pumping the loop meanwhile; -1 after the limit.
    int Accept(std::chrono::milliseconds limit = 5s)
    {
        int fd = -1;
        PumpUntil(
            [&] {
                pollfd p{m_fd, POLLIN, 0};
                if (poll(&p, 1, 0) == 1) fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                return fd >= 0;
            },
            limit);
        if (fd >= 0) m_accepted.push_back(fd);
        return fd;
    }

private:
    int m_fd;
    int m_port = 0;
    std::vector<int> m_accepted;
};

// A port nothing listens on.
int RefusedPort()
{
    Listener l;
    return l.Port();
}

// ---- fake resolver ---------------------------------------------------------------------

struct FakeResolver final : IDomainResolver {
    std::thread worker;
    void Release() override
    {
        if (worker.joinable()) worker.join();
        delete this;
    }
};

struct ResolverScript {
    std::mutex m;
    std::vector<std::string> domains; // one per call
    std::vector<std::chrono::steady_clock::time_point> times;
    HRESULT result = S_OK;
    int port = 0;
    std::string answerDomain; // pending answers name this domain ("" : the asked one)
};
ResolverScript g_resolver;

HRESULT Resolve(const std::string& domain, std::string& host, int& port, BOOL& agentMode, PFN_DOMAIN_RESOLVED callback,
                void* context, IDomainResolver** resolver)
{
    std::lock_guard<std::mutex> g(g_resolver.m);
    g_resolver.domains.push_back(domain);
    g_resolver.times.push_back(std::chrono::steady_clock::now());
    if (g_resolver.result == E_PENDING) {
        auto* r = new FakeResolver();
        std::string answer = g_resolver.answerDomain.empty() ? domain : g_resolver.answerDomain;
        int p = g_resolver.port;
        r->worker = std::thread([=] {
            std::this_thread::sleep_for(20ms);
            callback(context, answer, "127.0.0.1", p, FALSE);
        });
        *resolver = r;
        return E_PENDING;
    }
    if (FAILED(g_resolver.result)) return g_resolver.result;
    host = "127.0.0.1";
    port = g_resolver.port;
    agentMode = FALSE;
    return S_OK;
}

size_t ResolveCalls()
{
    std::lock_guard<std::mutex> g(g_resolver.m);
    return g_resolver.domains.size();
}

std::atomic<time_t> g_now{1000000};
time_t FakeNow(time_t* out)
{
    if (out) *out = g_now;
    return g_now;
}

// ---- reports ------------------------------------------------------------------------------

Reports g_reports;

class Status : public IProtModuleConnectionStatusCallback {
public:
    void OnConnected(DWORD vip, DWORD mask) override
    {
        g_reports.Add("connected " + std::to_string(vip) + " " + std::to_string(mask));
    }
    void OnDisconnected() override { g_reports.Add("disconnected"); }
    void OnError(HRESULT hr) override { g_reports.Add("error " + Hex(hr)); }
};

// A console client that reads slowly: the status function takes this long.
std::atomic<int> g_statusDelayMs{0};
std::atomic<int> g_statusCalls{0}, g_statusReturns{0};

void SignInStatus(BOOL signedIn, HRESULT hr)
{
    g_statusCalls++;
    if (int ms = g_statusDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    g_reports.Add("signin " + std::to_string(signedIn) + " " + Hex(hr));
    g_statusReturns++;
}

std::atomic<int> g_handled[8];
void Handler(CNetData* p) { g_handled[p->Pt]++; }

class ClientProtTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_reports.Take();
        {
            std::lock_guard<std::mutex> g(g_resolver.m);
            g_resolver.domains.clear();
            g_resolver.times.clear();
            g_resolver.result = S_OK;
            g_resolver.port = listener.Port();
            g_resolver.answerDomain.clear();
        }
        for (auto& h : g_handled) h = 0;
    }
    void TearDown() override
    {
        g_statusDelayMs = 0;
        ProtModule::Uninitialize();
        PumpPendingMessages(); // messages of the released window are dropped
    }

    // Initialises the link for domain with fast timings; not yet connected.
    CClientProt* Init(const std::string& domain, DWORD first = 50, DWORD period = 200)
    {
        PROTMODULE_SETTING s;
        s.Domain = domain;
        s.ComputerName = "pc";
        s.HardwareID = "HW";
        CClientProt* link = CClientProt::GetInstance();
        link->SetResolver(&Resolve);
        link->SetClock(&FakeNow);
        CLIENTPROT_TIMINGS t;
        t.ReconnectFirstMs = first;
        t.ReconnectPeriodMs = period;
        t.ShortLinkMs = 0;
        link->SetTimings(t);
        EXPECT_EQ(ProtModule::Initialize(&s, &status, &SignInStatus), S_OK);
        return link;
    }

    FeatureScope features{{"SSL", "0"}, {"TcpHeartBeat", "0"}};
    Listener listener;
    Status status;
};

TEST_F(ClientProtTest, InitializeRefusesNullArguments)
{
    PROTMODULE_SETTING s;
    s.ComputerName = "pc";
    s.HardwareID = "HW";
    EXPECT_EQ(ProtModule::Initialize(&s, &status, nullptr), E_INVALIDARG);
    EXPECT_EQ(ProtModule::Initialize(&s, nullptr, &SignInStatus), E_INVALIDARG);
    EXPECT_EQ(ProtModule::Initialize(nullptr, &status, &SignInStatus), E_INVALIDARG);
    EXPECT_EQ(CClientProt::PeekInstance(), nullptr);
    EXPECT_EQ(CLocalComputer::PeekInstance(), nullptr);
}

TEST_F(ClientProtTest, BeforeAnyLink)
{
    Init("d1");
    CNetData packet;
    EXPECT_EQ(ProtModule::SendNetData(nullptr), E_INVALIDARG);
    EXPECT_EQ(ProtModule::SendNetData(&packet), E_SOCKET_NOSERVER);
    EXPECT_EQ(ProtModule::GetUserId(), GUID_NULL);
    EXPECT_EQ(ProtModule::GetLocalComputerId(), GUID_NULL);
    SERVER_INFO info;
    info.SoftwareVersion = "stale";
    EXPECT_EQ(ProtModule::GetServerInfo(&info), S_OK);
    EXPECT_EQ(info.SoftwareVersion, "");
    EXPECT_EQ(info.Feature, "");
    EXPECT_EQ(info.ProtocolVersion, 0);
    EXPECT_EQ(ProtModule::GetServerInfo(nullptr), E_INVALIDARG);
    EXPECT_EQ(ProtModule::GetDomain(), "d1");
    EXPECT_EQ(ProtModule::GetHardwareId(), "HW");
    EXPECT_EQ(ProtModule::GetComputerName(), "pc");
}

TEST_F(ClientProtTest, PacketsReachTheHandlerOfTheirType)
{
    CClientProt* link = Init("d1");
    EXPECT_EQ(ProtModule::SetNetDataHandler(static_cast<EProtocolType>(8), &Handler), E_INVALIDARG);
    EXPECT_EQ(ProtModule::SetNetDataHandler(PT_USER, &Handler), S_OK);
    EXPECT_EQ(ProtModule::SetNetDataHandler(PT_COMPUTER, &Handler), S_OK);
    for (BYTE pt : {0, 2, 3, 3, 4, 7, 8, 200}) {
        CNetData p;
        p.Pt = pt;
        link->OnNewMsg(&p);
    }
    EXPECT_EQ(g_handled[0], 0);
    EXPECT_EQ(g_handled[2], 1);
    EXPECT_EQ(g_handled[3], 2);
    EXPECT_EQ(g_handled[4], 0);
    EXPECT_EQ(ProtModule::SetNetDataHandler(PT_USER, nullptr), S_OK);
    CNetData p;
    p.Pt = PT_USER;
    link->OnNewMsg(&p);
    EXPECT_EQ(g_handled[2], 1);
}

TEST_F(ClientProtTest, SignInStatusIsReportedOnlyWhenItChanges)
{
    CClientProt* link = Init("d1");
    link->OnUserSignInStatusChanged(FALSE, S_OK); // the starting pair
    link->OnUserSignInStatusChanged(TRUE, S_OK);
    link->OnUserSignInStatusChanged(TRUE, S_OK);
    link->OnUserSignInStatusChanged(FALSE, E_SOCKET_NOTCONN);
    EXPECT_EQ(g_reports.Take(), (std::vector<std::string>{"signin 1 0x00000000", "signin 0 0x8007006b"}));
}

TEST_F(ClientProtTest, ConnectedAndDisconnectedAlternate)
{
    CClientProt* link = Init("d1");
    link->OnComputerConnectComplete(S_OK, 1, 2);
    link->OnComputerConnectComplete(S_OK, 1, 2); // the sign-in answer's computer part
    link->OnComputerConnectComplete(E_REQUEST_TIMEOUT, 0, 0);
    link->OnComputerConnectComplete(E_REQUEST_TIMEOUT, 0, 0);
    link->OnClose(S_OK);
    link->OnClose(S_OK);
    link->OnComputerConnectComplete(S_OK, 3, 4);
    EXPECT_EQ(g_reports.Take(),
              (std::vector<std::string>{"connected 1 2", "error 0x80810005", "error 0x80810005", "disconnected",
                                        "signin 0 0x8007006b", "connected 3 4"}));
}

// The end of a link is told to the link-closed handler with the link's error,
// before the next link can come up.
std::atomic<int> g_linkClosed{0};
std::atomic<int> g_linkClosedState{-1};
void LinkClosed(HRESULT hr)
{
    EXPECT_EQ(hr, E_SOCKET_NOTCONN);
    g_linkClosedState = CClientProt::GetInstance()->GetState();
    g_linkClosed++;
}

TEST_F(ClientProtTest, TheLinkClosedHandlerHearsEveryEndFirst)
{
    CClientProt* link = Init("d1");
    g_linkClosed = 0;
    ASSERT_EQ(ProtModule::SetLinkClosedHandler(&LinkClosed), S_OK);
    ProtModule::Connect();
    int fd = listener.Accept();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(PumpUntil([&] { return link->GetState() == 3; }, 5s));
    shutdown(fd, SHUT_RDWR); // the server drops the link
    ASSERT_TRUE(PumpUntil([] { return g_linkClosed == 1; }, 5s));
    EXPECT_EQ(g_linkClosedState, 3); // told while the ended link's state still stands
}

// What the computer link handler and the Pt 3 handler were handed, in order.
Reports g_handed;
void ComputerLink(DWORD virtualIP, DWORD netmask, CMiniVector<COMPUTERPROT_ACLENTRY>* list)
{
    if (!list) {
        g_handed.Add("end");
        return;
    }
    char up[80];
    snprintf(up, sizeof up, "up %08x/%08x, list of %u", ntohl(virtualIP), ntohl(netmask), list->GetCount());
    g_handed.Add(up);
}
void ComputerPacket(CNetData* p)
{
    g_handed.Add("Mt " + std::to_string(p->Mt));
}

// The answer that brings the computer up goes to the computer link handler,
// with its address, mask and list, as the answer is read, ahead of the Mt 102
// behind it; a later answer's list is only kept; the link's end (its close
// report, or the release) is told once, and only after such an answer.
TEST_F(ClientProtTest, TheConnectAnswersListGoesOverAheadOfThePacketsBehindIt)
{
    g_handed.Take();
    SentPackets::Get().Reset();
    CClientProt* link = Init("d1");
    CLocalComputer* computer = CLocalComputer::GetInstance();
    computer->SetSendFunction(&SentPackets::Send);
    ASSERT_EQ(ProtModule::SetComputerLinkHandler(&ComputerLink), S_OK);
    ASSERT_EQ(ProtModule::SetNetDataHandler(PT_COMPUTER, &ComputerPacket), S_OK);
    auto answer = [&](BYTE mt, auto&& message, DWORD users) {
        for (DWORD n = 0; n < users; n++) {
            auto* e = new COMPUTERPROT_ACLENTRY();
            e->UserId = kUserId;
            e->UserId.Data1 = n;
            e->ACL = "<ACLEntry/>";
            message.ACLList.PushBack(e);
        }
        return Answer(SentPackets::Get().Last(), mt, &message);
    };
    CNetData revoke;
    revoke.Pt = PT_COMPUTER;
    revoke.Mt = MT_SET_COMPUTER_ACL;

    computer->Authenticate();
    CNetData connected = answer(MT_COMPUTER_CONNECT_RESPONSE, ConnectAccepted(), 2);
    link->OnNewMsg(&connected);
    link->OnNewMsg(&revoke);
    computer->SetUserCredential("alice", "pw");
    computer->Authenticate();
    CNetData signedIn = answer(MT_USER_SIGN_IN_RESPONSE, SignInAnswer(0), 3);
    link->OnNewMsg(&signedIn);
    link->OnClose(S_OK);
    link->OnClose(S_OK);
    EXPECT_EQ(g_handed.Take(), (std::vector<std::string>{"up 0a010203/ffff0000, list of 2", "Mt 102", "end"}));

    // The next link brings the computer up with a sign-in answer; the release ends it.
    computer->Authenticate();
    signedIn = answer(MT_USER_SIGN_IN_RESPONSE, SignInAnswer(0), 1);
    link->OnNewMsg(&signedIn);
    link->OnNewMsg(&revoke);
    ProtModule::Uninitialize();
    EXPECT_EQ(g_handed.Take(), (std::vector<std::string>{"up 0a010203/ffff0000, list of 1", "Mt 102", "end"}));
    g_reports.Take();
}

TEST_F(ClientProtTest, SecondConnectDoesNothing)
{
    g_resolver.port = RefusedPort();
    Init("d1", 5000, 5000);
    EXPECT_EQ(ProtModule::Connect(), S_OK);
    EXPECT_EQ(ProtModule::Connect(), S_OK);
    PumpFor(100ms);
    EXPECT_EQ(ResolveCalls(), 1u);
}

TEST_F(ClientProtTest, FailedAttemptsFollowTheReconnectTimer)
{
    // An empty domain is never taken from the saved resolution, so each
    // attempt asks the resolver.
    g_resolver.port = RefusedPort();
    constexpr auto kFirst = 50ms, kPeriod = 1000ms;
    Init("", kFirst.count(), kPeriod.count());
    ProtModule::Connect();
    ASSERT_TRUE(PumpUntil([] { return ResolveCalls() >= 4; }, 10s));
    std::vector<std::chrono::steady_clock::time_point> t;
    {
        std::lock_guard<std::mutex> g(g_resolver.m);
        t = g_resolver.times;
    }
    // The timer is armed after the first attempt: its ticks come no earlier
    // than first, first + period, ... after it. On a loaded machine a retry
    // (and its message) may come late, and the gap to the next one may then
    // be shorter than the period, so each is measured from the first attempt,
    // with a little room for the timer's clock.
    constexpr auto kSlack = 5ms;
    EXPECT_GE(t[1] - t[0], kFirst - kSlack);
    EXPECT_GE(t[2] - t[0], kFirst + kPeriod - kSlack);
    EXPECT_GE(t[3] - t[0], kFirst + 2 * kPeriod - kSlack);
    // The first retry uses the short delay, not the period.
    EXPECT_LT(t[1] - t[0], kPeriod);
    // Reported once: the pair does not change between attempts.
    auto reports = g_reports.Take();
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "signin 0 0x8007006b"), 1);
}

TEST_F(ClientProtTest, ResolverFailureRetriesFromTheTimer)
{
    g_resolver.result = E_FAIL;
    Init("d1", 40, 100);
    ProtModule::Connect();
    ASSERT_TRUE(PumpUntil([] { return ResolveCalls() >= 3; }, 3s));
    g_resolver.result = S_OK;
    EXPECT_GE(listener.Accept(), 0);
    // A connected link deletes the timer: no further attempt.
    ASSERT_TRUE(PumpUntil([] { return CClientProt::GetInstance()->GetState() == 3; }));
    size_t calls = ResolveCalls();
    PumpFor(300ms);
    EXPECT_EQ(ResolveCalls(), calls);
}

TEST_F(ClientProtTest, LostLinkReusesTheResolutionFor300Seconds)
{
    CClientProt* link = Init("d1");
    ProtModule::Connect();
    int fd = listener.Accept();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(PumpUntil([&] { return link->GetState() == 3; }));
    EXPECT_EQ(ResolveCalls(), 1u);

    for (int age : {300, 301}) {
        SCOPED_TRACE(age);
        g_now = 1000000 + age;
        shutdown(fd, SHUT_RDWR);
        ASSERT_TRUE(PumpUntil([&] { return link->GetState() != 3; }));
        fd = listener.Accept(); // at once, without the reconnect timer
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(PumpUntil([&] { return link->GetState() == 3; }));
    }
    // 300 s still reused the answer; 301 s asked again.
    EXPECT_EQ(ResolveCalls(), 2u);
    g_now = 1000000;
}

TEST_F(ClientProtTest, AnswerFromTheResolverThread)
{
    g_resolver.result = E_PENDING;
    CClientProt* link = Init("d1");
    ProtModule::Connect();
    EXPECT_GE(listener.Accept(), 0);
    ASSERT_TRUE(PumpUntil([&] { return link->GetState() == 3; }));
    EXPECT_EQ(ProtModule::GetServerIP(), "127.0.0.1");
    EXPECT_EQ(ProtModule::GetServerPort(), listener.Port());
}

TEST_F(ClientProtTest, AnswerForAnotherDomainIsDropped)
{
    g_resolver.result = E_PENDING;
    g_resolver.answerDomain = "other";
    CClientProt* link = Init("d1", 5000, 5000);
    ProtModule::Connect();
    EXPECT_LT(listener.Accept(300ms), 0);
    EXPECT_EQ(link->GetState(), 2);
}

TEST_F(ClientProtTest, SignInToAnotherDomainReplacesTheLink)
{
    CClientProt* link = Init("d1", 50, 5000);
    ProtModule::Connect();
    int fd = listener.Accept();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(PumpUntil([&] { return link->GetState() == 3; }));
    g_reports.Take();
    ProtModule::SignIn("alice", "pw", "d2");
    EXPECT_GE(listener.Accept(), 0);
    EXPECT_EQ(ProtModule::GetDomain(), "d2");
    {
        std::lock_guard<std::mutex> g(g_resolver.m);
        EXPECT_EQ(g_resolver.domains.back(), "d2");
    }
    // The old link was closed on request: no sign-in status for it.
    for (auto& r : g_reports.Take()) EXPECT_NE(r, "signin 0 0x8007006b");
    // The old link is closed: its computer connect, then the end.
    char buf[512];
    ssize_t n = 1;
    for (int i = 0; i < 50 && n > 0; i++) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) n = recv(fd, buf, sizeof buf, 0);
    }
    EXPECT_EQ(n, 0);
}

TEST_F(ClientProtTest, SignInsInQuickSuccessionSignTheLastUserInOnce)
{
    // Both requests come before the main thread handles the first message.
    struct Case {
        const char* first;
        const char* second;
    } cases[] = {{"alice", "alice"}, {"alice", "bob"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        SentPackets::Get().Reset();
        CClientProt* link = Init("d1");
        CLocalComputer::GetInstance()->SetSendFunction(&SentPackets::Send);
        ProtModule::Connect();
        ASSERT_GE(listener.Accept(), 0);
        ASSERT_TRUE(PumpUntil([&] { return link->GetState() == 3 && SentPackets::Get().Count() == 1; }));
        CComputerConnectResponse accepted = ConnectAccepted();
        CNetData answer = Answer(SentPackets::Get().Last(), MT_COMPUTER_CONNECT_RESPONSE, &accepted);
        link->OnNewMsg(&answer);
        SentPackets::Get().Reset();
        g_reports.Take();

        ProtModule::SignIn(c.first, "pw1", "d1");
        ProtModule::SignIn(c.second, "pw2", "d1");
        PumpFor(100ms);
        ASSERT_EQ(SentPackets::Get().Mts(), std::vector<BYTE>{MT_USER_SIGN_IN});
        CUserSignIn sent;
        CNetData request = SentPackets::Get().Last();
        ASSERT_TRUE(request.Unpack(&sent));
        EXPECT_EQ(sent.UserName, c.second);
        EXPECT_EQ(sent.Password, "pw2");

        CUserSignInResponse ok = SignInAnswer(0);
        answer = Answer(request, MT_USER_SIGN_IN_RESPONSE, &ok);
        link->OnNewMsg(&answer);
        PumpFor(50ms);
        // Accepted for the user the last request stands for: no sign-out follows.
        EXPECT_EQ(SentPackets::Get().Mts(), std::vector<BYTE>{MT_USER_SIGN_IN});
        auto reports = g_reports.Take();
        EXPECT_EQ(std::count(reports.begin(), reports.end(), "signin 1 0x00000000"), 1);
        ProtModule::Uninitialize();
        PumpPendingMessages();
    }
}

TEST_F(ClientProtTest, ReleaseWaitsForACloseReportUnderWay)
{
    // The server drops the link just before the service stops; the report of
    // that close is still with a slow console client when the release comes.
    CClientProt* link = Init("d1");
    ProtModule::Connect();
    int fd = listener.Accept();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(PumpUntil([&] { return link->GetState() == 3; }));
    g_statusCalls = 0;
    g_statusReturns = 0;
    g_statusDelayMs = 300;
    shutdown(fd, SHUT_RDWR);
    ASSERT_TRUE(PumpUntil([] { return g_statusCalls > 0; }));
    ProtModule::Uninitialize();
    // The release returned only after the report had: nothing of the link runs on.
    EXPECT_EQ(g_statusReturns.load(), g_statusCalls.load());
    EXPECT_EQ(CClientProt::PeekInstance(), nullptr);
}

TEST_F(ClientProtTest, ReleaseWhileARequestIsPending)
{
    Init("d1");
    ProtModule::Connect();
    int fd = listener.Accept();
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1); // the computer connect is out
    ProtModule::Uninitialize();
    // The computer connect never answered completes as cancelled.
    EXPECT_EQ(g_reports.Take(), std::vector<std::string>{"error 0x80810006"});
    // After the release a call finds the link down and creates nothing.
    EXPECT_EQ(ProtModule::GetDomain(), "");
    EXPECT_EQ(CClientProt::PeekInstance(), nullptr);
}

TEST_F(ClientProtTest, RequestsWhileTheLinkIsDown)
{
    // The service takes the link down (a failed bring-up) with a user signed
    // in, and starts it again later.
    SentPackets::Get().Reset();
    CClientProt* link = Init("d1");
    CLocalComputer::GetInstance()->SetSendFunction(&SentPackets::Send);
    ProtModule::SignIn("alice", "pw", "d1");
    ProtModule::Connect();
    ASSERT_GE(listener.Accept(), 0);
    ASSERT_TRUE(PumpUntil([&] { return link->GetState() == 3 && SentPackets::Get().Count() == 1; }));
    CUserSignInResponse ok = SignInAnswer(0);
    CNetData answer = Answer(SentPackets::Get().Last(), MT_USER_SIGN_IN_RESPONSE, &ok);
    link->OnNewMsg(&answer);
    ASSERT_TRUE(PumpUntil([] { return g_reports.WaitCount(2, 0ms); }));
    g_reports.Take();

    ProtModule::Uninitialize();
    // The signed-in user hears that the session ended with the link.
    EXPECT_EQ(g_reports.Take(), std::vector<std::string>{"signin 0 0x8007006b"});

    // While down: clear failures or empty values, and no object is re-created.
    CNetData packet;
    EXPECT_EQ(ProtModule::SendNetData(&packet), E_SOCKET_NOSERVER);
    EXPECT_EQ(ProtModule::Connect(), E_UNEXPECTED);
    EXPECT_EQ(ProtModule::SetNetDataHandler(PT_USER, &Handler), E_UNEXPECTED);
    EXPECT_EQ(ProtModule::GetUserId(), GUID_NULL);
    EXPECT_EQ(ProtModule::SignIn("carol", "old", "d1"), S_OK);
    ProtModule::SignOut(); // withdraws carol's request
    EXPECT_EQ(ProtModule::SignIn("bob", "pw2", "d1"), S_OK);
    PumpFor(20ms);
    EXPECT_EQ(CClientProt::PeekInstance(), nullptr);
    EXPECT_EQ(CLocalComputer::PeekInstance(), nullptr);
    EXPECT_TRUE(g_reports.Take().empty());

    // Back up: the request kept meanwhile is carried out on the new link.
    SentPackets::Get().Reset();
    link = Init("d1");
    CLocalComputer::GetInstance()->SetSendFunction(&SentPackets::Send);
    ProtModule::Connect();
    ASSERT_GE(listener.Accept(), 0);
    ASSERT_TRUE(PumpUntil([&] { return link->GetState() == 3 && SentPackets::Get().Count() == 1; }));
    CUserSignIn sent;
    CNetData request = SentPackets::Get().Last();
    ASSERT_TRUE(request.Unpack(&sent));
    EXPECT_EQ(request.Mt, MT_USER_SIGN_IN);
    EXPECT_EQ(sent.UserName, "bob");
    EXPECT_EQ(sent.Password, "pw2");
}

} // namespace

// A call into the computer that runs out of memory (its request's send, on
// the link's receive thread) leaves the computer free to detach: the link's
// teardown returns instead of waiting for that call for ever. In a child: the
// failure asks the process to stop.
namespace {

HRESULT SendWithoutMemory(CNetData*) { throw std::bad_alloc(); }

int TeardownAfterAComputerCallRanOutOfMemory(uint16_t port)
{
    alarm(30); // a teardown that waits for ever fails the case
    FeatureScope features{{"SSL", "0"}, {"TcpHeartBeat", "0"}};
    Status status;
    PROTMODULE_SETTING s;
    s.Domain = "d1";
    s.ComputerName = "pc";
    s.HardwareID = "HW";
    {
        std::lock_guard<std::mutex> g(g_resolver.m);
        g_resolver.port = port;
    }
    CClientProt* link = CClientProt::GetInstance();
    link->SetResolver(&Resolve);
    if (ProtModule::Initialize(&s, &status, &SignInStatus) != S_OK) return 10;
    CLocalComputer::GetInstance()->SetSendFunction(&SendWithoutMemory);
    ProtModule::SignIn("alice", "pw", "d1");
    ProtModule::Connect();
    // The link comes up, and the computer's sign-in request runs out of
    // memory on the link's thread.
    if (!PumpUntil([] { return MemoryStopRequested(); })) return 11;
    ProtModule::Uninitialize();
    return 0;
}

} // namespace

TEST(ClientProtDeathTest, AComputerCallThatRunsOutOfMemoryLeavesTheTeardownFree)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Listener listener;
    EXPECT_EXIT(std::exit(TeardownAfterAComputerCallRanOutOfMemory(static_cast<uint16_t>(listener.Port()))),
                ::testing::ExitedWithCode(0), "");
}
