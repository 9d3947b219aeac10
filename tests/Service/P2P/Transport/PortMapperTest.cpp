// The UDP and TCP port mappers against the echo-server stand-in on loopback,
// in a network namespace of the test's own. NAT detection runs first (loopback
// is a public address: type 1); tests that need a NAT set the type afterwards.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "EchoClient.h"
#include "EchoStandinProcess.h"
#include "TCPPortMapper.h"
#include "UDPPortMapper.h"

using namespace echotest;

namespace {

// Compared directly with the externalAddr the mappers report, so reported addresses are in host
// byte order; the socket code below converts it with htonl.
const DWORD kLoopback = 0x7F000001; // host byte order
// The UDP mapper's retry interval in milliseconds while a test runs. The silent-server test
// expects an end after 15 of these: 15 * 50 - 5 = 745 ms at least.
const DWORD kFastInterval = 50;

// One record per callback, keeping every argument as given, so tests can check that ctxA and ctxB
// come back exactly as passed to GetMappedSocket.
struct CMapping {
    int internalPort;
    DWORD externalAddr;
    WORD externalPort;
    int result;
    DWORD ctxA, ctxB;
};

// Appends each callback in arrival order. Tests use mappings.size() both to wait for a completion
// and to check that a request called back only once.
class CRecorder : public CP2PPortMapperCallback {
public:
    HRESULT OnGetMappedSocket(int internalPort, DWORD externalAddr, WORD externalPort, int result, DWORD ctxA,
                              DWORD ctxB) override
    {
        mappings.push_back({internalPort, externalAddr, externalPort, result, ctxA, ctxB});
        return S_OK;
    }
    std::vector<CMapping> mappings;
};

class PortMapperTest : public ::testing::Test {
protected:
    // Order matters: enter the private namespace, shorten the interval, start the echo server,
    // then run NAT detection to completion. Every test therefore starts with the detected type,
    // which on loopback must be eDirect.
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, and the test body is then not run.
        if (!EnterPrivateNetwork()) GTEST_SKIP() << "needs root for a network namespace";
        CUDPPortMapper::SetIntervalForTest(kFastInterval);
        ASSERT_TRUE(m_standin.Start());
        CEchoClient* echo = CEchoClient::GetInstance();
        ASSERT_EQ(echo->Initialize(0, nullptr, "127.0.0.1", ECHO_SERVER_PORT), S_OK);
        // Detection only advances while messages are pumped, so this pumps until the client
        // reports ECHO_STATE_DONE or 20 s pass.
        ASSERT_TRUE(PumpUntil(
            [echo] {
                DWORD state = 0;
                echo->GetState(&state);
                return state == ECHO_STATE_DONE;
            },
            20000));
        ASSERT_EQ(echo->GetUDPNatType(), eDirect);
    }
    // Releases the mappers before the echo client. The interval goes back to 0, the real one. The
    // final pump drains messages still queued, so none reach objects of the next test.
    void TearDown() override
    {
        CUDPPortMapper::ReleaseInstance();
        CTCPPortMapper::ReleaseInstance();
        CEchoClient::ReleaseInstance();
        CUDPPortMapper::SetIntervalForTest(0);
        m_standin.Stop();
        PumpPendingMessages();
    }

    // Overrides both detection results (UDP and TCP) with one type, keeping loopback as the public
    // address, given here in network order.
    void SetNatType(EConnectionType type)
    {
        CEchoClient::GetInstance()->SetResultsForTest(type, type, htonl(kLoopback));
    }
    // Restarts the stand-in with faults (same addresses and ports).
    void Restart(const std::vector<std::string>& args) { ASSERT_TRUE(m_standin.Start(args)); }
    // Pumps until at least count callbacks have arrived. It returns false on timeout, so callers
    // wrap it in ASSERT_TRUE.
    bool WaitFor(CRecorder& r, size_t count, uint64_t ms = 10000)
    {
        return PumpUntil([&] { return r.mappings.size() >= count; }, ms);
    }

    // The echo server process. Count looks up how many request lines matching the given text it
    // has logged.
    CEchoStandin m_standin;
};

TEST_F(PortMapperTest, MappedThroughTheEchoServer)
{
    // A NAT type that needs mapping, so each mapper must ask the echo server instead of answering
    // at once.
    SetNatType(ePortRestricted);
    // The same body runs for the UDP mapper, then the TCP mapper, through their common base
    // interface.
    for (CP2PPortMapper* mapper :
         {static_cast<CP2PPortMapper*>(CUDPPortMapper::GetInstance()),
          static_cast<CP2PPortMapper*>(CTCPPortMapper::GetInstance())}) {
        CRecorder r;
        DWORD cookie = 0;
        // The cookie written back identifies the request, as later used by CancelRequest; it must
        // be nonzero.
        ASSERT_EQ(mapper->GetMappedSocket(&r, 3, 7, &cookie), S_OK);
        EXPECT_NE(cookie, 0u);
        EXPECT_TRUE(r.mappings.empty()) << "the callback runs from the message loop";
        ASSERT_TRUE(WaitFor(r, 1));
        // The extra 100 ms gives a second, unwanted callback time to show up before the count is
        // checked.
        PumpFor(100);
        ASSERT_EQ(r.mappings.size(), 1u);
        const CMapping& m = r.mappings[0];
        EXPECT_EQ(m.result, PORTMAP_RESULT_MAPPED);
        EXPECT_EQ(m.externalAddr, kLoopback);
        EXPECT_NE(m.internalPort, 0);
        EXPECT_EQ(m.externalPort, m.internalPort) << "no NAT on loopback: the server saw the socket's port";
        EXPECT_EQ(m.ctxA, 3u);
        EXPECT_EQ(m.ctxB, 7u);
    }
    // The TCP mapper sends its request exactly once per mapping.
    EXPECT_EQ(m_standin.Count("req tcp primary 1"), 1u);
}

TEST_F(PortMapperTest, DirectHostNeedsNoMapping)
{
    // The baseline includes the requests sent by detection in SetUp; the count must not grow while
    // the mappers answer.
    size_t detectionRequests = m_standin.Count("req udp primary 1 ");
    for (CP2PPortMapper* mapper :
         {static_cast<CP2PPortMapper*>(CUDPPortMapper::GetInstance()),
          static_cast<CP2PPortMapper*>(CTCPPortMapper::GetInstance())}) {
        CRecorder r;
        // A null cookie pointer is accepted.
        ASSERT_EQ(mapper->GetMappedSocket(&r, 1, 0, nullptr), S_OK);
        ASSERT_TRUE(WaitFor(r, 1));
        const CMapping& m = r.mappings[0];
        // With the detected type left as eDirect, the result is DIRECT, the socket's own address
        // and port, with no server contact.
        EXPECT_EQ(m.result, PORTMAP_RESULT_DIRECT);
        EXPECT_EQ(m.externalAddr, kLoopback);
        EXPECT_NE(m.internalPort, 0);
        EXPECT_EQ(m.externalPort, m.internalPort);
    }
    PumpFor(100);
    EXPECT_EQ(m_standin.Count("req udp primary 1 "), detectionRequests) << "no mapping request is sent";
    EXPECT_EQ(m_standin.Count("req tcp"), 0u);
}

TEST_F(PortMapperTest, RefusedWhileDetectionCannotMap)
{
    // For each of these types, both mappers refuse at once: E_FAIL, the cookie keeps its 77 and no
    // callback follows.
    for (EConnectionType type : {eUnknown, eUnknownNAT, eFirewall}) {
        SetNatType(type);
        CRecorder r;
        DWORD cookie = 77;
        EXPECT_EQ(CUDPPortMapper::GetInstance()->GetMappedSocket(&r, 1, 0, &cookie), E_FAIL);
        EXPECT_EQ(CTCPPortMapper::GetInstance()->GetMappedSocket(&r, 1, 0, &cookie), E_FAIL);
        EXPECT_EQ(cookie, 77u);
        PumpFor(50);
        EXPECT_TRUE(r.mappings.empty());
    }
    // After this, SetNatType reaches a fresh client created by GetInstance; both mappers must
    // still refuse.
    CEchoClient::ReleaseInstance(); // a new one is not ready
    SetNatType(ePortRestricted);
    CRecorder r;
    EXPECT_EQ(CUDPPortMapper::GetInstance()->GetMappedSocket(&r, 1, 0, nullptr), E_FAIL);
    EXPECT_EQ(CTCPPortMapper::GetInstance()->GetMappedSocket(&r, 1, 0, nullptr), E_FAIL);
}

// A silent echo server: UDP sends five requests, TCP one (the server accepted
// the connection and never answers); both end at 15 intervals with result 4.
TEST_F(PortMapperTest, SilentServerEndsAtTheLimit)
{
    SetNatType(ePortRestricted);
    // Restarted so the primary server accepts requests but never answers.
    Restart({"--fault", "primary=silent"});
    struct Case {
        const char* proto;
        CP2PPortMapperBase* mapper;
        size_t requests;
    } cases[] = {{"udp", CUDPPortMapper::GetInstance(), 5}, {"tcp", CTCPPortMapper::GetInstance(), 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proto);
        CRecorder r;
        DWORD cookie = 0;
        uint64_t start = NowMs();
        ASSERT_EQ(c.mapper->GetMappedSocket(&r, 2, 5, &cookie), S_OK);
        ASSERT_TRUE(WaitFor(r, 1));
        // The 5 ms allows for timer granularity; for the fast interval the bound is 745 ms.
        EXPECT_GE(NowMs() - start, 15u * kFastInterval - 5);
        EXPECT_EQ(r.mappings[0].result, PORTMAP_RESULT_NO_ANSWER);
        // A NO_ANSWER result carries a zero address and port.
        EXPECT_EQ(r.mappings[0].externalAddr, 0u);
        EXPECT_EQ(r.mappings[0].externalPort, 0);
        EXPECT_EQ(r.mappings[0].ctxA, 2u);
        EXPECT_EQ(r.mappings[0].ctxB, 5u);
        // The trailing space after the cookie keeps, for example, cookie 1 from also matching the
        // lines of cookie 12.
        EXPECT_EQ(m_standin.Count(std::string("req ") + c.proto + " primary 1 " + std::to_string(cookie) + " "),
                  c.requests);
        // A finished request leaves no pending entry.
        EXPECT_EQ(c.mapper->GetPendingCount(), 0u);
    }
}

// The registered datagram sockets of this process.
std::set<int> RegisteredDatagramSockets()
{
    std::set<int> found;
    // Descriptors 0 to 1023 are probed; getsockopt fails on unused numbers, which are skipped, and
    // only datagram sockets registered with the readiness selector are kept.
    for (int fd = 0; fd < 1024; ++fd) {
        int type = 0;
        socklen_t len = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM &&
            CSingletonAsyncSelect::GetInstance()->IsRegistered(fd))
            found.insert(fd);
    }
    return found;
}

// A fixed time handed to the readiness thread in place of its real clock.
std::atomic<uint64_t> g_heldNowMs{1000000};
uint64_t HeldClock() { return g_heldNowMs.load(); }

// The answer comes behind more datagrams than the mapper reads per readiness
// message (64), sent by someone else to its socket. It still completes the
// request: the mapper asks to be told again when it stops at its budget. The
// readiness thread's clock stands still meanwhile, so a mapper that did not
// ask would never hear of the rest (its request ends unanswered).
TEST_F(PortMapperTest, AnswerBehindAFloodOfOtherDatagrams)
{
    SetNatType(ePortRestricted);
    // Delays the true answer by 200, so the 300 junk datagrams sent below queue ahead of it.
    Restart({"--delay", "primary=200"});
    // Installs the frozen clock and restores the default (nullptr) when the scope ends, even when
    // an ASSERT returns early.
    struct CHeld {
        CHeld() { CSingletonAsyncSelect::SetClockForTest(HeldClock); }
        ~CHeld() { CSingletonAsyncSelect::SetClockForTest(nullptr); }
    } held;
    // The mapper's socket is the one datagram socket registered between this scan and the next;
    // exactly one may appear.
    const std::set<int> before = RegisteredDatagramSockets();
    CRecorder r;
    ASSERT_EQ(CUDPPortMapper::GetInstance()->GetMappedSocket(&r, 1, 0, nullptr), S_OK);
    std::set<int> mapper = RegisteredDatagramSockets();
    for (int fd : before) mapper.erase(fd);
    ASSERT_EQ(mapper.size(), 1u);
    sockaddr_in to{};
    socklen_t len = sizeof to;
    ASSERT_EQ(getsockname(*mapper.begin(), reinterpret_cast<sockaddr*>(&to), &len), 0);
    // The address is replaced by loopback so the junk is sent there, whatever address getsockname
    // returned.
    to.sin_addr.s_addr = htonl(kLoopback);
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(other, 0);
    // 300 datagrams against a budget of 64 per readiness message: 64 + 64 + 64 + 64 + 44 needs
    // five reads before the answer is reached.
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(sendto(other, "junk", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
    close(other);
    ASSERT_TRUE(WaitFor(r, 1));
    EXPECT_EQ(r.mappings[0].result, PORTMAP_RESULT_MAPPED);
}

TEST_F(PortMapperTest, SilentServerAtTheRealInterval)
{
    // 0 restores the mapper's real interval for this test only.
    CUDPPortMapper::SetIntervalForTest(0);
    SetNatType(ePortRestricted);
    Restart({"--fault", "primary=silent"});
    CRecorder r;
    DWORD cookie = 0;
    uint64_t start = NowMs();
    ASSERT_EQ(CUDPPortMapper::GetInstance()->GetMappedSocket(&r, 1, 0, &cookie), S_OK);
    // Sends at 0, 1, 3, 6 and 10 s.
    PumpFor(9500);
    // At 9.5 s only the sends at 0, 1, 3 and 6 s have happened; the 10 s send is still to come.
    EXPECT_EQ(m_standin.Count("req udp primary 1 " + std::to_string(cookie) + " "), 4u);
    ASSERT_TRUE(WaitFor(r, 1, 20000));
    // The request ends 15 s after it started, minus 5 ms slack, with the fifth request logged by
    // then.
    EXPECT_GE(NowMs() - start, 15000u - 5);
    EXPECT_EQ(r.mappings[0].result, PORTMAP_RESULT_NO_ANSWER);
    EXPECT_EQ(m_standin.Count("req udp primary 1 " + std::to_string(cookie) + " "), 5u);
}

TEST_F(PortMapperTest, OnlyTheOwnAnswerCompletesARequest)
{
    // Two requests in flight get cookies n and n+1. Forged, short, misrouted and
    // other-cookie answers come first (naming 192.0.2.66:6666, or no endpoint:
    // 255.255.255.255:0 or port 0), then the true one.
    SetNatType(ePortRestricted);
    // Each run places one kind of bad answer before the true one (--genuine-after). Both requests
    // must still end MAPPED exactly once.
    const char* const faults[] = {"short1",       "short19", "wrong-port",  "wrong-address",
                                  "other-cookie", "cross",   "no-endpoint", "port-zero"};
    for (const char* fault : faults) {
        SCOPED_TRACE(fault);
        Restart({"--fault", std::string("primary=") + fault, "--genuine-after"});
        CRecorder r1, r2;
        DWORD c1 = 0, c2 = 0;
        ASSERT_EQ(CUDPPortMapper::GetInstance()->GetMappedSocket(&r1, 1, 0, &c1), S_OK);
        ASSERT_EQ(CUDPPortMapper::GetInstance()->GetMappedSocket(&r2, 2, 0, &c2), S_OK);
        // Cookies are assigned in sequence, so the second request's cookie is the first's plus
        // one.
        EXPECT_EQ(c2, c1 + 1);
        ASSERT_TRUE(PumpUntil([&] { return r1.mappings.size() && r2.mappings.size(); }, 10000));
        // Gives a late bad answer time to cause a second callback before the counts are checked.
        PumpFor(150);
        for (CRecorder* r : {&r1, &r2}) {
            ASSERT_EQ(r->mappings.size(), 1u);
            EXPECT_EQ(r->mappings[0].result, PORTMAP_RESULT_MAPPED);
            EXPECT_EQ(r->mappings[0].externalAddr, kLoopback);
            EXPECT_EQ(r->mappings[0].externalPort, r->mappings[0].internalPort);
        }
        EXPECT_EQ(r1.mappings[0].ctxA, 1u);
        EXPECT_EQ(r2.mappings[0].ctxA, 2u);
    }
}

TEST_F(PortMapperTest, CancelledRequestNeverCallsBack)
{
    // Type 1: the completion is posted at once; cancelling finds it queued.
    CRecorder r;
    // The UDP request is made under the detected type 1; only then does the type change, so the
    // TCP request goes to the server and is cancelled while in flight.
    DWORD udp = 0, tcp = 0;
    ASSERT_EQ(CUDPPortMapper::GetInstance()->GetMappedSocket(&r, 1, 0, &udp), S_OK);
    CUDPPortMapper::GetInstance()->CancelRequest(udp);
    SetNatType(ePortRestricted);
    ASSERT_EQ(CTCPPortMapper::GetInstance()->GetMappedSocket(&r, 1, 0, &tcp), S_OK);
    CTCPPortMapper::GetInstance()->CancelRequest(tcp);
    // An unknown cookie is ignored.
    CTCPPortMapper::GetInstance()->CancelRequest(tcp + 100); // unknown: nothing happens
    // 300 ms gives any queued or in-flight completion time to appear; none may, and both mappers
    // must hold no pending request.
    PumpFor(300);
    EXPECT_TRUE(r.mappings.empty());
    EXPECT_EQ(CUDPPortMapper::GetInstance()->GetPendingCount(), 0u);
    EXPECT_EQ(CTCPPortMapper::GetInstance()->GetPendingCount(), 0u);
}

TEST_F(PortMapperTest, TcpAnswerAcrossReadsAndTcpFailures)
{
    SetNatType(ePortRestricted);
    // Each case pairs the echo server's arguments with the result the TCP mapper must report.
    struct Case {
        std::vector<std::string> standin;
        int result;
    } cases[] = {
        {{"--fault", "primary=tcp-split"}, PORTMAP_RESULT_MAPPED},
        {{"--fault", "primary=short19"}, PORTMAP_RESULT_FAILED}, // closed before 20 bytes
        {{"--fault", "primary=short1"}, PORTMAP_RESULT_FAILED},
        {{"--no-tcp"}, PORTMAP_RESULT_FAILED},                  // connection refused
        {{"--fault", "primary=other-cookie", "--genuine-after"}, PORTMAP_RESULT_MAPPED},
        {{"--fault", "primary=no-endpoint", "--genuine-after"}, PORTMAP_RESULT_MAPPED},
    };
    for (const Case& c : cases) {
        // The trace names the case by its last server argument.
        SCOPED_TRACE(c.standin[c.standin.size() - 1]);
        Restart(c.standin);
        CRecorder r;
        ASSERT_EQ(CTCPPortMapper::GetInstance()->GetMappedSocket(&r, 1, 0, nullptr), S_OK);
        ASSERT_TRUE(WaitFor(r, 1));
        PumpFor(100);
        ASSERT_EQ(r.mappings.size(), 1u);
        EXPECT_EQ(r.mappings[0].result, c.result);
        if (c.result == PORTMAP_RESULT_MAPPED) {
            EXPECT_EQ(r.mappings[0].externalPort, r.mappings[0].internalPort);
            EXPECT_EQ(r.mappings[0].externalAddr, kLoopback);
        } else {
            // Failed results carry a zero address.
            EXPECT_EQ(r.mappings[0].externalAddr, 0u);
        }
    }
}

TEST_F(PortMapperTest, TcpTypeLostBeforeTheConnectFails)
{
    SetNatType(ePortRestricted);
    CRecorder r;
    ASSERT_EQ(CTCPPortMapper::GetInstance()->GetMappedSocket(&r, 1, 0, nullptr), S_OK);
    // The type is changed right after the request is made, before the connection completes; the
    // request must end FAILED.
    SetNatType(eUnknown);
    ASSERT_TRUE(WaitFor(r, 1));
    EXPECT_EQ(r.mappings[0].result, PORTMAP_RESULT_FAILED);
}

TEST_F(PortMapperTest, MappedTcpPortCanBeBoundAtOnce)
{
    // The mapping connection is closed (TIME_WAIT on this side) when the
    // bridge binds the reported port for its own listener and connections.
    SetNatType(ePortRestricted);
    CRecorder r;
    ASSERT_EQ(CTCPPortMapper::GetInstance()->GetMappedSocket(&r, 1, 0, nullptr), S_OK);
    ASSERT_TRUE(WaitFor(r, 1));
    ASSERT_EQ(r.mappings[0].result, PORTMAP_RESULT_MAPPED);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    // SO_REUSEADDR lets the bind succeed while the mapping connection on that port is in
    // TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // Binds the wildcard address on the port the mapper reported as the socket's own.
    sin.sin_port = htons(static_cast<WORD>(r.mappings[0].internalPort));
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0) << strerror(errno);
    EXPECT_EQ(listen(s, 1), 0);
    close(s);
}

} // namespace

namespace {

// The descriptor of this process's TCP connection to the primary echo server.
int FindConnectionToEchoServer()
{
    // Starts at 3, skipping the standard streams, and returns the first stream socket whose peer
    // is loopback at ECHO_SERVER_PORT, or -1.
    for (int fd = 3; fd < 1024; ++fd) {
        int type = 0;
        socklen_t len = sizeof type;
        sockaddr_in peer{};
        socklen_t peerLen = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) continue;
        // Both sides of the comparison are in network byte order.
        if (peer.sin_addr.s_addr == htonl(kLoopback) && peer.sin_port == htons(ECHO_SERVER_PORT)) return fd;
    }
    return -1;
}

TEST_F(PortMapperTest, StaleReadinessIsIgnored)
{
    // Messages queued for a socket that is gone, or for an earlier socket with
    // the same number, must not end a live request.
    SetNatType(ePortRestricted);
    // The 300 delay keeps the request open while the forged readiness messages below are handled.
    Restart({"--delay", "primary=300"});
    CRecorder r;
    CTCPPortMapper* mapper = CTCPPortMapper::GetInstance();
    ASSERT_EQ(mapper->GetMappedSocket(&r, 1, 0, nullptr), S_OK);
    int fd = -1;
    // The connection appears only once the mapper has opened it, so the scan is retried while
    // pumping, for up to 5 s.
    ASSERT_TRUE(PumpUntil([&] { return (fd = FindConnectionToEchoServer()) >= 0; }, 5000));
    // Forged for the live socket: a close with a reset, then a second connect. A third is a close
    // for a number with no request. None may end or repeat the request.
    PostMessage(mapper->GetHwnd(), UPM_SELECT_MESSAGE, static_cast<WPARAM>(fd),
                WSAMAKESELECTREPLY(FD_CLOSE, ECONNRESET));
    PostMessage(mapper->GetHwnd(), UPM_SELECT_MESSAGE, static_cast<WPARAM>(fd), WSAMAKESELECTREPLY(FD_CONNECT, 0));
    PostMessage(mapper->GetHwnd(), UPM_SELECT_MESSAGE, static_cast<WPARAM>(fd + 100),
                WSAMAKESELECTREPLY(FD_CLOSE, 0));
    ASSERT_TRUE(WaitFor(r, 1));
    PumpFor(100);
    ASSERT_EQ(r.mappings.size(), 1u);
    EXPECT_EQ(r.mappings[0].result, PORTMAP_RESULT_MAPPED);
    // The repeated connect message must not send a second request.
    EXPECT_EQ(m_standin.Count("req tcp primary 1"), 1u) << "one request per connection";
}

} // namespace
