// NAT traversal of the bridges with a fake port mapper and a recording sink,
// in a network namespace of the test's own with one interface address
// (10.77.0.1; loopback is never advertised). Port mappings are answered by the
// test; the clock is the virtual one, so rand() is seeded the same each run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "../Transport/VirtualP2PClock.h"
#include "EchoClient.h"
#include "NetworkNamespace.h"
#include "P2PNatTraversal.h"

namespace {

// SetUpNetwork gives this address to cvn0. It is the only address a bridge in this namespace can
// advertise, so tests compare each advertised interface endpoint with it.
const char* const kLocal = "10.77.0.1"; // the namespace's one interface address
const DWORD kExternal = 0xC633640A;     // 198.51.100.10, host byte order

// Sets up the namespace and the veth pair once per process and caches the outcome in a
// function-level static. 0 means not tried, 1 means ready and -1 means failed. The state goes to
// -1 before the attempt, so a failure is never retried by later tests. The result is 1 only when
// OwnNetworkNamespace succeeds and the whole ip command chain exits with 0.
bool SetUpNetwork()
{
    static int state = 0;
    if (state == 0) {
        state = -1;
        if (cvtest::OwnNetworkNamespace() &&
            system("ip link add cvn0 type veth peer name cvn1 && ip addr add 10.77.0.1/24 dev cvn0 && "
                   "ip link set cvn0 up && ip link set cvn1 up") == 0)
            state = 1;
    }
    return state == 1;
}

// One record per GetMappedSocket call. ctxA and ctxB are the context values the bridge passed in,
// and Answer hands them back through OnGetMappedSocket. cookie is the number returned to the
// bridge, which CancelRequest must later receive.
struct CMappingRequest {
    DWORD ctxA, ctxB, cookie;
};

// Installed through SetPortMapperForTest for every bridge in a fixture. It never answers on its
// own: a mapping completes only when a test calls Answer, so each test controls exactly when and
// how the bridge's pending request resolves.
class CFakeMapper : public CP2PPortMapper {
public:
    HRESULT GetMappedSocket(CP2PPortMapperCallback*, DWORD ctxA, DWORD ctxB, DWORD* pdwCookie) override
    {
        // With fail set to a failing HRESULT, the call returns that value before recording a
        // request or writing the cookie. MappingFailures uses E_FAIL to make P2PListen fail at
        // once.
        if (FAILED(fail)) return fail;
        // Cookies count up from 1 within one fixture, because next starts at 0 and is
        // pre-incremented. The first request of a test therefore carries cookie 1, and 0 is never
        // handed out.
        requests.push_back({ctxA, ctxB, ++next});
        *pdwCookie = next;
        return S_OK;
    }
    // Only records the cookie. PendingMappingIsCancelledWithTheBridge checks that destroying a
    // bridge passes exactly the cookie of its outstanding request.
    HRESULT CancelRequest(DWORD cookie) override
    {
        cancelled.push_back(cookie);
        return S_OK;
    }
    std::vector<CMappingRequest> requests;
    std::vector<DWORD> cancelled;
    DWORD next = 0;
    HRESULT fail = S_OK;
};

struct CStateChange {
    EBridgeState state;
    HRESULT hr;
};

// Records each endpoint callback as a string in call order. Every callback overwrites endpoints,
// so after a sequence of callbacks it holds only the list from the latest one. State changes are
// kept separately, in full, in states.
class CSink : public CP2PTransportBridgeEventSink {
public:
    void OnListening(const P2PEndpointList& l, DWORD lo, DWORD hi) override
    {
        events.push_back("listening");
        endpoints = l;
        ctxLo = lo;
        ctxHi = hi;
    }
    void OnConnectingEndpoints(const P2PEndpointList& c, WORD end) override
    {
        events.push_back("connecting");
        endpoints = c;
        portRangeEnd = end;
    }
    void OnUpdatedListeningEndpoints(const P2PEndpointList& l) override
    {
        events.push_back("updated");
        endpoints = l;
    }
    void OnListenerConnectorSwitch() override { events.push_back("switch"); }
    void OnUDPSwitchListeningEndpoints(const P2PEndpointList& l) override
    {
        events.push_back("udpswitch");
        endpoints = l;
    }
    // Data callbacks are accepted and ignored; these tests look only at endpoints, sockets and
    // states.
    HRESULT OnReceived(HRESULT, DWORD, const BYTE*, size_t, DWORD) override { return S_OK; }
    HRESULT OnSent(HRESULT, DWORD, const BYTE*, size_t, DWORD) override { return S_OK; }
    HRESULT OnTransportBridgeStateChange(DWORD, EBridgeState state, HRESULT hr, DWORD) override
    {
        states.push_back({state, hr});
        return S_OK;
    }
    // Before any state change has been reported, this returns eBridgeIdle, so tests can compare
    // against the idle state without checking for emptiness first.
    EBridgeState LastState() const { return states.empty() ? eBridgeIdle : states.back().state; }

    std::vector<std::string> events;
    P2PEndpointList endpoints;
    DWORD ctxLo = 0, ctxHi = 0;
    WORD portRangeEnd = 0;
    std::vector<CStateChange> states;
};

// The NAT traversal with hooks that record, and the operations a derived
// bridge calls made reachable.
class CTestBridge : public CP2PNatTraversal {
public:
    // The message window created here is how the base's socket readiness notifications reach
    // OnMessage. ReadinessReachesTheBridgeUntilTheSocketIsForgotten pumps messages and waits for
    // them there.
    CTestBridge(CSink* sink, EConnectionType remote, BOOL fTCP)
        : CP2PNatTraversal(7, sink, remote, fTCP, nullptr)
    {
        CreateMsgrWindow("TestBridge", HWND_MESSAGE);
    }
    // Closes every socket while the derived hooks still exist, so OnSocketClosing still records
    // each one. CloseAllSocketsGoesNewestFirstAndClosesCompanions relies on that record.
    ~CTestBridge() override { CloseAllSockets(); }

    // The bridge operations a derived class would provide are stubs, because only the base's NAT
    // traversal behaviour is under test.
    HRESULT Start() override { return S_OK; }
    void Close() override {}
    HRESULT Send(const BYTE*, size_t, DWORD) override { return E_NOTIMPL; }
    HRESULT GetBridgeInfo(P2PBRIDGEINFO*) override { return E_NOTIMPL; }
    BOOL IsReadyToSend() override { return FALSE; }

    // Both socket hooks record the socket and return hookResult. Setting hookResult to E_FAIL
    // shows that AddSocketToConnectingArray takes the entry out again when its hook fails.
    HRESULT OnConnectingSocket(SOCKET s, const addrinfo*) override
    {
        connecting.push_back(s);
        return hookResult;
    }
    HRESULT OnListeningSocket(SOCKET s) override
    {
        listening.push_back(s);
        return hookResult;
    }
    void OnSocketRemoved(SOCKET s) override { removed.push_back(s); }
    void OnSocketClosing(SOCKET s) override { closing.push_back(s); }
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        // Only notifications for sockets the bridge still owns are recorded. A notification
        // arriving after ForgetSocket is therefore dropped rather than attributed to the bridge.
        if (message == WM_WSASELECT_MESSAGE && OwnsSocket(static_cast<SOCKET>(wParam)))
            readiness.push_back({static_cast<SOCKET>(wParam), WSAGETSELECTEVENT(lParam)});
        return 0;
    }

    using CP2PNatTraversal::AddSocketToConnectingArray;
    using CP2PNatTraversal::CloseAllSockets;
    using CP2PNatTraversal::ForgetSocket;
    using CP2PNatTraversal::GetConnectingEndpoints;
    using CP2PNatTraversal::GetListeningEndpoints;
    using CP2PNatTraversal::GetMappingRetries;
    using CP2PNatTraversal::GetPredictedConnectingPorts;
    using CP2PNatTraversal::GetPredictedListeningPort;
    using CP2PNatTraversal::GetRoleSwitches;
    using CP2PNatTraversal::HasPunched;
    using CP2PNatTraversal::GetSocketArray;
    using CP2PNatTraversal::OwnsSocket;
    using CP2PNatTraversal::RemoveSocketFromConnectingArray;
    using CP2PNatTraversal::RetryWithNewApproxListeningPort;

    std::vector<SOCKET> connecting, listening, removed, closing;
    std::vector<std::pair<SOCKET, WORD>> readiness; // sockets it owns, and the event
    HRESULT hookResult = S_OK;
};

// The getsockname result is not checked. On failure, or for an unbound socket, sin stays zeroed
// and the function returns 0.
WORD LocalPort(SOCKET s)
{
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len);
    return ntohs(sin.sin_port);
}

// Port 0 lets the kernel pick a free port. When bind fails, the socket is closed and -1 is
// returned, which tests check with ASSERT_NE before using the port.
SOCKET BoundSocket(int type, const char* address, WORD port)
{
    SOCKET s = socket(AF_INET, type, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, address, &sin.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Accepts the next connection on a listening socket (waiting at most 5 s) and
// gives its source port; 0 when none came.
WORD AcceptedFromPort(SOCKET listener)
{
    // Waits up to 5000 ms. A timeout or error gives 0, which can never equal a real source port in
    // the callers' comparisons.
    pollfd pfd{listener, POLLIN, 0};
    if (poll(&pfd, 1, 5000) != 1) return 0;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    SOCKET a = accept(listener, reinterpret_cast<sockaddr*>(&from), &len);
    if (a == -1) return 0;
    // The accepted connection is closed at once, because only its source port is compared.
    close(a);
    return ntohs(from.sin_port);
}

// Builds an IPv4 endpoint whose port is a decimal string, the form the bridge's endpoint lists
// carry. fIPv6 is always 0 here.
P2PENDPOINT Endpoint(BYTE fExternal, const std::string& address, WORD port)
{
    P2PENDPOINT e;
    e.fIPv6 = 0;
    e.fExternal = fExternal;
    e.address = address;
    e.port = std::to_string(port);
    return e;
}

// The ports that sent a datagram (empty ones included) to s, without waiting.
std::vector<WORD> DrainSources(SOCKET s)
{
    // MSG_DONTWAIT ends the loop at the first empty read instead of blocking. Zero-length
    // datagrams still count because n is 0, not negative. The 16-byte buffer truncates longer
    // datagrams, which is harmless since only the source port is kept.
    std::vector<WORD> from;
    for (;;) {
        char buf[16];
        sockaddr_in sin{};
        socklen_t len = sizeof sin;
        ssize_t n = recvfrom(s, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sin), &len);
        if (n < 0) break;
        from.push_back(ntohs(sin.sin_port));
    }
    return from;
}

// What rand() gives as the port delta right after srand(seed).
WORD ExpectedDelta(unsigned seed)
{
    // Seeds the generator and applies the delta formula the tests expect. rand() % 10 gives 0 to
    // 9, and values below 5 get 5 added, so the result is always 5 to 9: 2 becomes 7, while 8
    // stays 8. The call advances rand's state, so callers must call srand(seed) again before the
    // bridge draws its own value.
    srand(seed);
    int d = rand() % 10;
    return static_cast<WORD>(d < 5 ? d + 5 : d);
}

class NatTraversalTest : public ::testing::Test {
protected:
    // Skips every fixture test when the namespace cannot be created, and installs the fake mapper
    // before any bridge is made.
    void SetUp() override
    {
        if (!SetUpNetwork()) GTEST_SKIP() << "needs root for a network namespace";
        CP2PNatTraversal::SetPortMapperForTest(&m_mapper);
    }
    // The bridge is destroyed first, so any request it cancels still reaches m_mapper while the
    // mapper is installed. Only then are the mapper and echo client released and leftover messages
    // pumped away.
    void TearDown() override
    {
        m_bridge.reset();
        CP2PNatTraversal::SetPortMapperForTest(nullptr);
        CEchoClient::ReleaseInstance();
        PumpPendingMessages();
    }
    // Makes the echo client report the given local type for both of its type results and
    // kExternal, in network order, as the external address. reset() builds the new bridge before
    // deleting the old one, so a reference returned by an earlier Make call dangles afterwards.
    CTestBridge& Make(EConnectionType local, EConnectionType remote, BOOL fTCP)
    {
        CEchoClient::GetInstance()->SetResultsForTest(local, local, htonl(kExternal));
        m_bridge.reset(new CTestBridge(&m_sink, remote, fTCP));
        return *m_bridge;
    }
    // Answers the newest mapping request as the mapper would.
    void Answer(WORD internalPort, WORD externalPort, int result = PORTMAP_RESULT_MAPPED)
    {
        // ASSERT inside a void helper returns only from Answer, not from the calling test, so the
        // test carries on after this failure is reported.
        ASSERT_FALSE(m_mapper.requests.empty());
        const CMappingRequest& r = m_mapper.requests.back();
        // Results numbered 2 or below are answered with kExternal and the given external port. Any
        // higher result carries a zero address and port, as MappingFailures uses for its no-answer
        // and failed cases.
        m_bridge->OnGetMappedSocket(internalPort, result <= 2 ? kExternal : 0, result <= 2 ? externalPort : 0,
                                    result, r.ctxA, r.ctxB);
    }

    // The members are declared before m_bridge, so the bridge, which uses the mapper and the sink,
    // is destroyed before either of them even if TearDown did not reset it.
    CVirtualP2PClock m_clock;
    CFakeMapper m_mapper;
    CSink m_sink;
    std::unique_ptr<CTestBridge> m_bridge;
};

// Rejected: loopback, the unspecified address, 0/8, multicast, broadcast and link-local, in either
// family. An IPv4-mapped IPv6 address is judged by the IPv4 address it carries, and port 0 is
// rejected whatever the address. Private ranges and documentation addresses pass.
TEST(NatTraversalAddressTest, PeerAddressFilter)
{
    struct Case {
        const char* address;
        WORD port;
        bool usable;
    } cases[] = {
        {"192.0.2.7", 7001, true},    {"10.1.2.3", 1, true},         {"172.16.0.1", 65535, true},
        {"192.168.1.1", 40000, true}, {"198.51.100.10", 0, false},   {"127.0.0.1", 7001, false},
        {"127.9.9.9", 7001, false},   {"0.0.0.0", 7001, false},      {"0.1.2.3", 7001, false},
        {"224.0.0.1", 7001, false},   {"239.255.255.250", 1900, false}, {"255.255.255.255", 7001, false},
        {"169.254.10.1", 7001, false}, {"2001:db8::1", 7001, true},  {"fd00::1", 7001, true},
        {"::1", 7001, false},         {"::", 7001, false},           {"ff02::1", 7001, false},
        {"fe80::1", 7001, false},     {"::ffff:127.0.0.1", 7001, false}, {"::ffff:192.0.2.1", 7001, true},
        {"2001:db8::1", 0, false},
    };
    for (const Case& c : cases) {
        sockaddr_storage ss{};
        socklen_t len;
        if (strchr(c.address, ':')) {
            sockaddr_in6* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = htons(c.port);
            ASSERT_EQ(inet_pton(AF_INET6, c.address, &sin6->sin6_addr), 1) << c.address;
            len = sizeof *sin6;
        } else {
            sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&ss);
            sin->sin_family = AF_INET;
            sin->sin_port = htons(c.port);
            ASSERT_EQ(inet_pton(AF_INET, c.address, &sin->sin_addr), 1) << c.address;
            len = sizeof *sin;
        }
        // The function returns a BOOL, so the expected value is converted to TRUE or FALSE rather
        // than compared as a bool.
        EXPECT_EQ(IsUsablePeerAddress(reinterpret_cast<sockaddr*>(&ss), len), c.usable ? TRUE : FALSE)
            << c.address << " port " << c.port;
    }
    // A null address with zero length must be refused rather than dereferenced.
    EXPECT_FALSE(IsUsablePeerAddress(nullptr, 0));
}

// A target needs an external IPv4 endpoint with a usable numeric address and a port string that is
// entirely digits in 1 to 65535. That is why "0", "65536", "4x", "", "-1" and a host name all give
// FALSE.
TEST(NatTraversalAddressTest, PunchTargets)
{
    struct Case {
        BYTE fExternal, fIPv6;
        const char* address;
        const char* port;
        bool target;
    } cases[] = {
        {1, 0, "198.51.100.10", "40000", true}, {1, 0, "10.0.0.1", "1", true},
        {0, 0, "198.51.100.10", "40000", false}, // internal: the connector reaches those itself
        {1, 1, "2001:db8::1", "40000", false},  {1, 0, "198.51.100.10", "0", false},
        {1, 0, "198.51.100.10", "65536", false}, {1, 0, "198.51.100.10", "4x", false},
        {1, 0, "198.51.100.10", "", false},      {1, 0, "198.51.100.10", "-1", false},
        {1, 0, "peer.example", "40000", false},  {1, 0, "127.0.0.1", "40000", false},
        {1, 0, "255.255.255.255", "40000", false},
    };
    for (const Case& c : cases) {
        P2PENDPOINT e;
        e.fExternal = c.fExternal;
        e.fIPv6 = c.fIPv6;
        e.address = c.address;
        e.port = c.port;
        sockaddr_in target{};
        EXPECT_EQ(GetPunchTarget(e, &target), c.target ? TRUE : FALSE) << c.address << " " << c.port;
        if (c.target) {
            // atoi is used only for the accepted cases, whose port strings are plain decimal.
            EXPECT_EQ(ntohs(target.sin_port), static_cast<WORD>(atoi(c.port)));
        }
    }
}

// ---- listening ----

TEST_F(NatTraversalTest, ListenerWithoutNatListensAtOnceOnEveryAddress)
{
    // Each iteration resets the sink and lets Make replace the bridge, so UDP and TCP start from
    // the same empty state. With eDirect no mapping is requested, and P2PListen returns S_OK with
    // the socket already listening.
    for (BOOL fTCP : {FALSE, TRUE}) {
        m_sink = CSink();
        CTestBridge& b = Make(eDirect, ePortRestricted, fTCP);
        EXPECT_EQ(b.P2PListen(11, 22, FALSE), S_OK);
        EXPECT_TRUE(m_mapper.requests.empty());
        EXPECT_TRUE(b.IsListener());
        ASSERT_EQ(b.GetSocketArray().size(), 1u);
        SOCKET s = b.GetSocketArray()[0].socket;
        EXPECT_EQ(b.listening, std::vector<SOCKET>{s});
        EXPECT_TRUE(b.OwnsSocket(s));
        ASSERT_EQ(m_sink.events, std::vector<std::string>{"listening"});
        // A single endpoint is expected because loopback is never advertised and the namespace has
        // only the one interface address.
        ASSERT_EQ(m_sink.endpoints.size(), 1u);
        EXPECT_EQ(m_sink.endpoints[0].address, kLocal);
        EXPECT_EQ(m_sink.endpoints[0].port, std::to_string(LocalPort(s)));
        EXPECT_EQ(m_sink.endpoints[0].fExternal, 0);
        // The two context values given to P2PListen come back unchanged in OnListening.
        EXPECT_EQ(m_sink.ctxLo, 11u);
        EXPECT_EQ(m_sink.ctxHi, 22u);
        EXPECT_EQ(m_sink.LastState(), eBridgeConnecting);
        // SO_TYPE confirms that fTCP chooses between a stream and a datagram socket.
        int type = 0;
        socklen_t len = sizeof type;
        getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len);
        EXPECT_EQ(type, fTCP ? SOCK_STREAM : SOCK_DGRAM);

        // Not idle any more: refused, and state 1 reported again.
        EXPECT_EQ(b.P2PListen(0, 0, FALSE), E_UNEXPECTED);
        // The refused call still reports a state, so the sink now holds two entries, both
        // eBridgeConnecting.
        EXPECT_EQ(m_sink.states.size(), 2u);
        EXPECT_EQ(m_sink.LastState(), eBridgeConnecting);
        EXPECT_EQ(b.GetSocketArray().size(), 1u);
    }
}

TEST_F(NatTraversalTest, UdpSwitchListenerReportsItsEndpointsAsSuch)
{
    CTestBridge& b = Make(eDirect, ePortRestricted, FALSE);
    // With the UDP switch flag, the same endpoints go to OnUDPSwitchListeningEndpoints instead of
    // OnListening.
    EXPECT_EQ(b.P2PListen(0, 0, TRUE), S_OK);
    EXPECT_EQ(m_sink.events, std::vector<std::string>{"udpswitch"});
}

TEST_F(NatTraversalTest, PortRestrictedListenerBindsTheMappedPort)
{
    for (BOOL fTCP : {FALSE, TRUE}) {
        m_sink = CSink();
        m_mapper.requests.clear();
        CTestBridge& b = Make(ePortRestricted, ePortRestricted, fTCP);
        // A return of 1 rather than S_OK (0) means the listener is waiting for its mapping. Until
        // Answer is called no socket exists, as the empty socket array confirms.
        EXPECT_EQ(b.P2PListen(1, 2, FALSE), 1);
        ASSERT_EQ(m_mapper.requests.size(), 1u);
        EXPECT_EQ(m_mapper.requests[0].ctxA, P2P_MAPPING_INITIAL);
        EXPECT_EQ(m_mapper.requests[0].ctxB, 0u);
        EXPECT_EQ(m_sink.LastState(), eBridgeConnecting);
        EXPECT_TRUE(b.GetSocketArray().empty());

        // A port the mapper's (now closed) socket had.
        SOCKET probe = BoundSocket(fTCP ? SOCK_STREAM : SOCK_DGRAM, "0.0.0.0", 0);
        WORD mapped = LocalPort(probe);
        close(probe);
        Answer(mapped, 40000);
        ASSERT_EQ(b.GetSocketArray().size(), 1u);
        EXPECT_EQ(LocalPort(b.GetSocketArray()[0].socket), mapped);
        ASSERT_EQ(m_sink.events, std::vector<std::string>{"listening"});
        // The external endpoint comes first, with the mapped external port, followed by the
        // interface endpoint carrying the internal port.
        ASSERT_EQ(m_sink.endpoints.size(), 2u);
        EXPECT_EQ(m_sink.endpoints[0].fExternal, 1);
        EXPECT_EQ(m_sink.endpoints[0].address, "198.51.100.10");
        EXPECT_EQ(m_sink.endpoints[0].port, "40000");
        EXPECT_EQ(m_sink.endpoints[1].fExternal, 0);
        EXPECT_EQ(m_sink.endpoints[1].address, kLocal);
        EXPECT_EQ(m_sink.endpoints[1].port, std::to_string(mapped));
        EXPECT_EQ(m_sink.ctxLo, 1u);
        EXPECT_EQ(m_sink.ctxHi, 2u);
    }
}

TEST_F(NatTraversalTest, TakenPortFallsBackTo31001AndUp)
{
    // taken keeps the mapped port busy and taken31001 keeps 31001 busy. The bridge, unable to bind
    // either, ends up on 31002, so the test needs 31001 and 31002 to be free beforehand.
    SOCKET taken = BoundSocket(SOCK_DGRAM, "0.0.0.0", 0);
    WORD mapped = LocalPort(taken);
    SOCKET taken31001 = BoundSocket(SOCK_DGRAM, "0.0.0.0", 31001);
    ASSERT_NE(taken31001, -1);

    CTestBridge& b = Make(ePortRestricted, ePortRestricted, FALSE);
    EXPECT_EQ(b.P2PListen(0, 0, FALSE), 1);
    Answer(mapped, 40000);
    ASSERT_EQ(b.GetSocketArray().size(), 1u);
    EXPECT_EQ(LocalPort(b.GetSocketArray()[0].socket), 31002);
    EXPECT_EQ(m_sink.endpoints.back().port, "31002");

    close(taken31001);
    close(taken);
}

TEST_F(NatTraversalTest, SymmetricListenerAdvertisesMappedPortPlusDelta)
{
    struct Case {
        WORD external;
        unsigned seed;
        bool predicted;
    } cases[] = {{40000, 1, true}, {40000, 2, true}, {40000, 77, true}, {65535, 3, false}};
    // For each case, ExpectedDelta computes the delta and srand(c.seed) re-seeds, so the bridge's
    // draw gives the same value. With external 40000 and a delta of 7, the advertised port would
    // be 40007.
    for (const Case& c : cases) {
        m_sink = CSink();
        CTestBridge& b = Make(eSymmetric, ePortRestricted, FALSE);
        ASSERT_EQ(b.P2PListen(0, 0, FALSE), 1);
        WORD delta = ExpectedDelta(c.seed);
        ASSERT_GE(delta, 5);
        ASSERT_LE(delta, 9);
        srand(c.seed);
        SOCKET probe = BoundSocket(SOCK_DGRAM, "0.0.0.0", 0);
        WORD mapped = LocalPort(probe);
        close(probe);
        Answer(mapped, c.external);
        // For 65535, adding any delta of 5 to 9 would pass the top of the port range. The case
        // therefore expects no prediction: the external port is advertised as it is and
        // GetPredictedListeningPort returns 0.
        WORD advertised = c.predicted ? static_cast<WORD>(c.external + delta) : c.external;
        EXPECT_EQ(b.GetPredictedListeningPort(), c.predicted ? advertised : 0);
        ASSERT_FALSE(m_sink.endpoints.empty());
        EXPECT_EQ(m_sink.endpoints[0].port, std::to_string(advertised)) << "seed " << c.seed;
        // A symmetric NAT maps the listening socket anew: any port will do.
        ASSERT_EQ(b.GetSocketArray().size(), 1u);
        EXPECT_NE(LocalPort(b.GetSocketArray()[0].socket), 0);
    }
}

TEST_F(NatTraversalTest, MappingFailures)
{
    // A listener's first mapping failing: it listens without an external endpoint.
    {
        CTestBridge& b = Make(ePortRestricted, ePortRestricted, FALSE);
        ASSERT_EQ(b.P2PListen(0, 0, FALSE), 1);
        // With a no-answer result the listener still listens and reports, but only its interface
        // endpoint, and it stays in the connecting state.
        Answer(0, 0, PORTMAP_RESULT_NO_ANSWER);
        EXPECT_EQ(m_sink.events, std::vector<std::string>{"listening"});
        ASSERT_EQ(m_sink.endpoints.size(), 1u);
        EXPECT_EQ(m_sink.endpoints[0].fExternal, 0);
        EXPECT_EQ(m_sink.LastState(), eBridgeConnecting);
    }
    // A connector's: connect failed with the mapping's result.
    {
        m_sink = CSink();
        CTestBridge& b = Make(ePortRestricted, ePortRestricted, FALSE);
        ASSERT_EQ(b.Connect({Endpoint(1, "192.0.2.9", 5000)}, nullptr), 1);
        // A connector whose mapping fails reports eBridgeConnectFailed with
        // P2P_E_PORT_MAPPING_FAILED and opens no socket.
        Answer(0, 0, PORTMAP_RESULT_FAILED);
        ASSERT_FALSE(m_sink.states.empty());
        EXPECT_EQ(m_sink.LastState(), eBridgeConnectFailed);
        EXPECT_EQ(m_sink.states.back().hr, P2P_E_PORT_MAPPING_FAILED);
        EXPECT_TRUE(b.GetSocketArray().empty());
    }
    // An answer for a context nobody asked for.
    {
        m_sink = CSink();
        CTestBridge& b = Make(ePortRestricted, ePortRestricted, FALSE);
        // Context 9 matches no request this bridge made, since it never listened or connected, and
        // the bridge fails with E_UNEXPECTED.
        b.OnGetMappedSocket(1000, kExternal, 1000, PORTMAP_RESULT_MAPPED, 9, 0);
        EXPECT_EQ(m_sink.LastState(), eBridgeConnectFailed);
        EXPECT_EQ(m_sink.states.back().hr, E_UNEXPECTED);
    }
    // The mapper refuses to start: nothing listens, so the attempt failed.
    {
        m_sink = CSink();
        m_mapper.fail = E_FAIL;
        CTestBridge& b = Make(ePortRestricted, ePortRestricted, FALSE);
        // The mapper's own HRESULT is returned from P2PListen and the failure is also reported to
        // the sink.
        EXPECT_EQ(b.P2PListen(0, 0, FALSE), E_FAIL);
        EXPECT_EQ(m_sink.LastState(), eBridgeConnectFailed);
        m_mapper.fail = S_OK;
    }
}

TEST_F(NatTraversalTest, PendingMappingIsCancelledWithTheBridge)
{
    CTestBridge& b = Make(ePortRestricted, ePortRestricted, TRUE);
    ASSERT_EQ(b.P2PListen(0, 0, FALSE), 1);
    // The cookie of the only outstanding request; destroying the bridge must cancel exactly this
    // one.
    DWORD cookie = m_mapper.requests.back().cookie;
    m_bridge.reset();
    EXPECT_EQ(m_mapper.cancelled, std::vector<DWORD>{cookie});
}

TEST_F(NatTraversalTest, ReadinessReachesTheBridgeUntilTheSocketIsForgotten)
{
    CTestBridge& b = Make(eDirect, ePortRestricted, FALSE);
    ASSERT_EQ(b.P2PListen(0, 0, FALSE), S_OK);
    SOCKET l = b.GetSocketArray()[0].socket;
    // The sender is bound to the interface address so its datagram reaches the listener across the
    // namespace's interface.
    SOCKET sender = BoundSocket(SOCK_DGRAM, kLocal, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(LocalPort(l));
    inet_pton(AF_INET, kLocal, &to.sin_addr);
    ASSERT_EQ(sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    // waited counts milliseconds in 2 ms steps, giving up after about 5000 ms. Messages must be
    // pumped because readiness reaches OnMessage only through the message window.
    uint64_t waited = 0;
    while (b.readiness.empty() && waited < 5000) {
        PumpPendingMessages();
        usleep(2000);
        waited += 2;
    }
    ASSERT_FALSE(b.readiness.empty());
    EXPECT_EQ(b.readiness[0].first, l);
    EXPECT_EQ(b.readiness[0].second, FD_READ);

    // A detached socket: no longer the bridge's, still open.
    b.ForgetSocket(l);
    EXPECT_FALSE(b.OwnsSocket(l));
    // F_GETFD succeeds (0 flags) only on an open descriptor, so this shows that ForgetSocket
    // detached the socket without closing it.
    EXPECT_EQ(fcntl(l, F_GETFD), 0);
    close(sender);
}

// ---- the socket array ----

TEST_F(NatTraversalTest, SocketArrayRemovalAndCompanions)
{
    CTestBridge& b = Make(eDirect, ePortRestricted, FALSE);
    ASSERT_EQ(b.P2PListen(0, 0, FALSE), S_OK);
    SOCKET listener = b.GetSocketArray()[0].socket;

    // An unknown socket: untouched, and the caller's copy is -1.
    SOCKET stranger = socket(AF_INET, SOCK_DGRAM, 0);
    SOCKET copy = stranger;
    b.RemoveSocketFromConnectingArray(&copy, TRUE, nullptr);
    EXPECT_EQ(copy, -1);
    EXPECT_EQ(fcntl(stranger, F_GETFD), 0);

    // A failing hook takes the entry out again.
    b.hookResult = E_FAIL;
    // With the hook failing, the array keeps only the original listener, showing the added entry
    // was taken out again.
    EXPECT_EQ(b.AddSocketToConnectingArray(nullptr, TRUE, stranger, 0, 0), E_FAIL);
    EXPECT_EQ(b.GetSocketArray().size(), 1u);
    b.hookResult = S_OK;
    close(stranger);

    // A punch that fails goes alone: the listener it was sent from stays.
    EXPECT_EQ(b.PunctureHolesToUpdatedConnectingEndPoints({Endpoint(1, kLocal, 9)}, 0), S_OK);
    ASSERT_EQ(b.GetSocketArray().size(), 1u);
    EXPECT_EQ(b.GetSocketArray()[0].companion, -1); // a UDP punch is a datagram, no socket

    // The first bridge is destroyed before the TCP bridge is made, so none of its sockets remain
    // alive during the second half of the test.
    m_bridge.reset();
    m_sink = CSink();
    CTestBridge& t = Make(ePortRestricted, ePortRestricted, TRUE);
    SOCKET peer = BoundSocket(SOCK_STREAM, kLocal, 0);
    ASSERT_EQ(listen(peer, 4), 0);
    ASSERT_EQ(t.P2PListen(0, 0, FALSE), 1);
    // Internal port 0 leaves the choice of port to the bind, since this part does not look at the
    // port.
    Answer(0, 40000);
    ASSERT_EQ(t.GetSocketArray().size(), 1u);
    listener = t.GetSocketArray()[0].socket;
    EXPECT_EQ(t.PunctureHolesToUpdatedConnectingEndPoints({Endpoint(1, kLocal, LocalPort(peer))}, 0), S_OK);
    // A TCP punch to a listening peer adds a companion socket to the listener's entry instead of a
    // new array entry.
    SOCKET punch = t.GetSocketArray()[0].companion;
    ASSERT_NE(punch, -1);
    EXPECT_TRUE(t.OwnsSocket(punch));
    // fIPv6 starts at 9 so the test can see it overwritten with 0, meaning the removed socket was
    // IPv4.
    BYTE fIPv6 = 9;
    SOCKET failing = punch;
    // Removing a companion clears only the companion field. The listener's entry and ownership
    // stay as they were.
    t.RemoveSocketFromConnectingArray(&failing, TRUE, &fIPv6);
    EXPECT_EQ(failing, -1);
    EXPECT_EQ(fIPv6, 0);
    EXPECT_FALSE(t.OwnsSocket(punch));
    ASSERT_EQ(t.GetSocketArray().size(), 1u);
    EXPECT_EQ(t.GetSocketArray()[0].socket, listener);
    EXPECT_EQ(t.GetSocketArray()[0].companion, -1);
    EXPECT_TRUE(t.OwnsSocket(listener));
    close(peer);
}

TEST_F(NatTraversalTest, CloseAllSocketsGoesNewestFirstAndClosesCompanions)
{
    CTestBridge& b = Make(ePortRestricted, ePortRestricted, TRUE);
    SOCKET peer = BoundSocket(SOCK_STREAM, kLocal, 0);
    ASSERT_EQ(listen(peer, 8), 0);
    // One external and one internal endpoint to the same TCP peer give two array entries. Only the
    // external one gets a companion, making three sockets in all.
    ASSERT_EQ(b.Connect({Endpoint(1, kLocal, LocalPort(peer)), Endpoint(0, kLocal, LocalPort(peer))}, nullptr), 1);
    Answer(0, 40000);
    ASSERT_EQ(b.GetSocketArray().size(), 2u);
    std::vector<SOCKET> all;
    for (const P2PSOCKETENTRY& e : b.GetSocketArray()) {
        all.push_back(e.socket);
        if (e.companion != -1) all.push_back(e.companion);
    }
    ASSERT_EQ(all.size(), 3u); // the external target got a simultaneous-open listener
    SOCKET first = b.GetSocketArray()[0].socket, second = b.GetSocketArray()[1].socket;
    b.CloseAllSockets();
    EXPECT_TRUE(b.GetSocketArray().empty());
    // OnSocketClosing sees the entries in reverse array order, newest first.
    EXPECT_EQ(b.closing, (std::vector<SOCKET>{second, first}));
    // The companions are released as well, so none of the three sockets is still owned afterwards.
    for (SOCKET s : all) EXPECT_FALSE(b.OwnsSocket(s)) << s;
    close(peer);
}

// ---- connecting ----

TEST_F(NatTraversalTest, ConnectorAdvertisesLocalEndpointsOnlyForInternalTargets)
{
    SOCKET peer = BoundSocket(SOCK_DGRAM, kLocal, 0);
    WORD port = LocalPort(peer);
    struct Case {
        EConnectionType local;
        BYTE fExternal;
        bool advertised;     // own endpoint in the connecting list
        BYTE ownIsExternal;
    } cases[] = {
        {eDirect, 0, true, 0},      // same network: its interface addresses
        {eDirect, 1, true, 1},      // no NAT: its own address as the external one
        {eUnknownNAT, 1, false, 0}, // nothing mapped, nothing known to advertise
    };
    for (const Case& c : cases) {
        m_sink = CSink();
        CTestBridge& b = Make(c.local, ePortRestricted, FALSE);
        P2PEndpointList connecting;
        // Without a mapping the connection starts at once and Connect returns S_OK, filling the
        // connecting list directly.
        EXPECT_EQ(b.Connect({Endpoint(c.fExternal, kLocal, port)}, &connecting), S_OK);
        ASSERT_EQ(b.GetSocketArray().size(), 1u);
        SOCKET s = b.GetSocketArray()[0].socket;
        EXPECT_EQ(b.connecting, std::vector<SOCKET>{s});
        EXPECT_EQ(b.GetSocketArray()[0].fConnecting, 1);
        // The entry's fExternalIPv4 copies the fExternal flag of the endpoint it was connected to.
        EXPECT_EQ(b.GetSocketArray()[0].fExternalIPv4, c.fExternal);
        EXPECT_EQ(m_sink.LastState(), eBridgeConnecting);
        if (c.advertised) {
            ASSERT_EQ(connecting.size(), 1u);
            EXPECT_EQ(connecting[0].address, kLocal);
            EXPECT_EQ(connecting[0].port, std::to_string(LocalPort(s)));
            EXPECT_EQ(connecting[0].fExternal, c.ownIsExternal);
        } else {
            EXPECT_TRUE(connecting.empty());
        }
    }
    close(peer);
}

TEST_F(NatTraversalTest, ConnectWithNothingUsableFails)
{
    CTestBridge& b = Make(eDirect, ePortRestricted, FALSE);
    P2PEndpointList connecting;
    // Every endpoint is unusable: loopback, the unspecified address, multicast, link-local,
    // broadcast, port 0 and an unparseable address. No socket is created, and the same failing
    // HRESULT is both returned and reported.
    HRESULT hr = b.Connect({Endpoint(1, "127.0.0.1", 5000), Endpoint(0, "0.0.0.0", 5000),
                            Endpoint(0, "224.0.0.1", 5000), Endpoint(0, "169.254.1.1", 5000),
                            Endpoint(0, "255.255.255.255", 5000), Endpoint(0, "192.0.2.1", 0),
                            Endpoint(0, "not-an-address", 5000)},
                           &connecting);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_TRUE(b.GetSocketArray().empty());
    EXPECT_TRUE(connecting.empty());
    EXPECT_EQ(m_sink.LastState(), eBridgeConnectFailed);
    EXPECT_EQ(m_sink.states.back().hr, hr);

    // An empty list is no success either; a second Connect is refused.
    m_sink = CSink();
    // Make deletes the first bridge, so b must not be used from here on.
    CTestBridge& e = Make(eDirect, ePortRestricted, FALSE);
    EXPECT_TRUE(FAILED(e.Connect({}, &connecting)));
    EXPECT_EQ(m_sink.LastState(), eBridgeConnectFailed);
    // The refused second call reports eBridgeConnecting as its state, just as P2PListen's refusal
    // does.
    EXPECT_EQ(e.Connect({Endpoint(0, kLocal, 5000)}, &connecting), E_UNEXPECTED);
    EXPECT_EQ(m_sink.LastState(), eBridgeConnecting);
}

TEST_F(NatTraversalTest, ConnectKeepsGoingPastABadEndpoint)
{
    SOCKET peer = BoundSocket(SOCK_DGRAM, kLocal, 0);
    CTestBridge& b = Make(eDirect, ePortRestricted, FALSE);
    P2PEndpointList connecting;
    // The last endpoint fails, yet a socket is on its way: success.
    EXPECT_EQ(b.Connect({Endpoint(0, kLocal, LocalPort(peer)), Endpoint(0, "127.0.0.1", 5000)}, &connecting),
              S_OK);
    EXPECT_EQ(b.GetSocketArray().size(), 1u);
    EXPECT_EQ(m_sink.LastState(), eBridgeConnecting);
    close(peer);
}

// The namespace has no route to 203.0.113.0/24: connect() says ENETUNREACH at
// once. A reliable-UDP candidate takes that as passing (its SYN's resends
// connect again) and the attempt goes on; a TCP one fails.
TEST_F(NatTraversalTest, UnroutedEndpointKeepsAUdpCandidateOnly)
{
    // SCOPED_TRACE tags each failure with the fTCP value of the iteration it came from.
    for (BOOL fTCP : {FALSE, TRUE}) {
        SCOPED_TRACE(fTCP);
        m_sink = CSink();
        CTestBridge& b = Make(eDirect, ePortRestricted, fTCP);
        P2PEndpointList connecting;
        HRESULT hr = b.Connect({Endpoint(0, "203.0.113.2", 5000)}, &connecting);
        EXPECT_TRUE(connecting.empty()); // an unconnected socket has nothing to advertise
        if (fTCP) {
            EXPECT_EQ(hr, HRESULT_FROM_ERRNO(ENETUNREACH));
            EXPECT_TRUE(b.GetSocketArray().empty());
            EXPECT_EQ(m_sink.LastState(), eBridgeConnectFailed);
        } else {
            EXPECT_EQ(hr, S_OK);
            ASSERT_EQ(b.GetSocketArray().size(), 1u);
            EXPECT_EQ(b.connecting.size(), 1u);
            EXPECT_EQ(m_sink.LastState(), eBridgeConnecting);
        }
    }
}

TEST_F(NatTraversalTest, PortRestrictedConnectorBindsTheMappedPort)
{
    SOCKET peer = BoundSocket(SOCK_DGRAM, kLocal, 0);
    CTestBridge& b = Make(ePortRestricted, ePortRestricted, FALSE);
    // As with the listener, a return of 1 means the connector waits for its mapping before opening
    // any socket.
    EXPECT_EQ(b.Connect({Endpoint(1, kLocal, LocalPort(peer))}, nullptr), 1);
    ASSERT_EQ(m_mapper.requests.size(), 1u);
    EXPECT_EQ(m_mapper.requests[0].ctxA, P2P_MAPPING_INITIAL);
    SOCKET probe = BoundSocket(SOCK_DGRAM, "0.0.0.0", 0);
    WORD mapped = LocalPort(probe);
    close(probe);
    Answer(mapped, 41000);
    ASSERT_EQ(b.GetSocketArray().size(), 1u);
    EXPECT_EQ(LocalPort(b.GetSocketArray()[0].socket), mapped);
    EXPECT_EQ(b.GetSocketArray()[0].companion, -1); // UDP: no simultaneous open
    ASSERT_EQ(m_sink.events, std::vector<std::string>{"connecting"});
    // Only a symmetric connector sends the end of a port range; here it stays 0.
    EXPECT_EQ(m_sink.portRangeEnd, 0);
    ASSERT_EQ(m_sink.endpoints.size(), 1u);
    EXPECT_EQ(m_sink.endpoints[0].fExternal, 1);
    EXPECT_EQ(m_sink.endpoints[0].port, "41000");
    close(peer);
}

TEST_F(NatTraversalTest, SymmetricConnectorSendsTheEndOfItsPortRange)
{
    SOCKET peer = BoundSocket(SOCK_DGRAM, kLocal, 0);
    CTestBridge& b = Make(eSymmetric, ePortRestricted, FALSE);
    EXPECT_EQ(b.Connect({Endpoint(1, kLocal, LocalPort(peer))}, nullptr), 1);
    // The first answer's internal port 5555 is not bound. A symmetric connector binds any port and
    // then requests a second mapping.
    Answer(5555, 41000);
    // Bound to any port (a symmetric NAT maps each socket anew), then the
    // second mapping for the end of the range.
    ASSERT_EQ(b.GetSocketArray().size(), 1u);
    EXPECT_NE(LocalPort(b.GetSocketArray()[0].socket), 5555);
    ASSERT_EQ(m_mapper.requests.size(), 2u);
    EXPECT_EQ(m_mapper.requests[1].ctxA, P2P_MAPPING_SECOND);
    // Nothing is reported until the second mapping arrives.
    EXPECT_TRUE(m_sink.events.empty());
    Answer(6000, 41012);
    ASSERT_EQ(m_sink.events, std::vector<std::string>{"connecting"});
    // The range end comes from the second mapping's external port, while the advertised port is
    // still the first one, 41000.
    EXPECT_EQ(m_sink.portRangeEnd, 41012);
    ASSERT_EQ(m_sink.endpoints.size(), 1u);
    EXPECT_EQ(m_sink.endpoints[0].port, "41000");
    close(peer);
}

TEST_F(NatTraversalTest, UpdatedListeningEndpointsByRoleAndType)
{
    P2PEndpointList updated = {Endpoint(0, "10.77.0.9", 7000), Endpoint(1, kLocal, 7100)};
    // A listener has nothing to do.
    {
        CTestBridge& b = Make(eDirect, eSymmetric, FALSE);
        ASSERT_EQ(b.P2PListen(0, 0, FALSE), S_OK);
        // A listener ignores updated listening endpoints and returns 1, not S_OK.
        EXPECT_EQ(b.ConnectToUpdatedListeningEndpoints(updated), 1);
    }
    // A port-restricted connector ignores them.
    {
        CTestBridge& b = Make(ePortRestricted, eSymmetric, FALSE);
        size_t before = m_mapper.requests.size();
        EXPECT_EQ(b.ConnectToUpdatedListeningEndpoints(updated), S_OK);
        EXPECT_EQ(m_mapper.requests.size(), before);
        EXPECT_TRUE(b.GetSocketArray().empty());
    }
    // A symmetric connector maps anew, connects to the external one, then
    // takes the second mapping.
    {
        m_sink = CSink();
        m_mapper.requests.clear();
        CTestBridge& b = Make(eSymmetric, eSymmetric, FALSE);
        // A symmetric connector returns 1 while its new P2P_MAPPING_UPDATE request is pending.
        EXPECT_EQ(b.ConnectToUpdatedListeningEndpoints(updated), 1);
        ASSERT_EQ(m_mapper.requests.size(), 1u);
        EXPECT_EQ(m_mapper.requests[0].ctxA, P2P_MAPPING_UPDATE);
        Answer(0, 42000);
        ASSERT_EQ(b.GetSocketArray().size(), 1u);
        sockaddr_in to{};
        socklen_t len = sizeof to;
        ASSERT_EQ(getpeername(b.GetSocketArray()[0].socket, reinterpret_cast<sockaddr*>(&to), &len), 0);
        // getpeername confirms that the socket is connected to the external endpoint, port 7100,
        // not to the internal one.
        EXPECT_EQ(ntohs(to.sin_port), 7100);
        ASSERT_EQ(m_mapper.requests.size(), 2u);
        EXPECT_EQ(m_mapper.requests[1].ctxA, P2P_MAPPING_SECOND);
        Answer(0, 42009);
        EXPECT_EQ(m_sink.events, std::vector<std::string>{"connecting"});
        EXPECT_EQ(m_sink.portRangeEnd, 42009);
    }
}

TEST_F(NatTraversalTest, PeerSwitchedToUdpGetsConnectedAndReported)
{
    SOCKET peer = BoundSocket(SOCK_DGRAM, kLocal, 0);
    CTestBridge& b = Make(eDirect, ePortRestricted, FALSE);
    // The peer's switch to UDP makes this bridge connect to the given endpoints and report its own
    // through OnConnectingEndpoints.
    EXPECT_EQ(b.OnBridgePeerUDPSwitch({Endpoint(0, kLocal, LocalPort(peer))}), S_OK);
    EXPECT_EQ(m_sink.events, std::vector<std::string>{"connecting"});
    EXPECT_EQ(m_sink.endpoints.size(), 1u);
    close(peer);
}

TEST_F(NatTraversalTest, ConnectorReachesTheListenerThroughItsEndpoints)
{
    for (BOOL fTCP : {FALSE, TRUE}) {
        CSink listenerSink;
        // The listener bridge lives on the stack with its own sink. The echo client results are
        // set before it is built, just as Make does for the connector.
        CEchoClient::GetInstance()->SetResultsForTest(eDirect, eDirect, htonl(kExternal));
        CTestBridge listener(&listenerSink, eDirect, fTCP);
        ASSERT_EQ(listener.P2PListen(0, 0, FALSE), S_OK);
        SOCKET l = listener.GetSocketArray()[0].socket;

        m_sink = CSink();
        CTestBridge& c = Make(eDirect, eDirect, fTCP);
        P2PEndpointList connecting;
        // The listener's advertised endpoints are fed straight to the connector, so the test
        // exercises the round trip between the two bridges.
        ASSERT_EQ(c.Connect(listenerSink.endpoints, &connecting), S_OK);
        ASSERT_EQ(c.GetSocketArray().size(), 1u);
        SOCKET s = c.GetSocketArray()[0].socket;
        ASSERT_EQ(connecting.size(), 1u);
        EXPECT_EQ(connecting[0].port, std::to_string(LocalPort(s)));
        if (fTCP) {
            EXPECT_EQ(AcceptedFromPort(l), LocalPort(s));
        } else {
            // The UDP socket is connected, so send() reaches the listener and the datagram's
            // source must be the connector's own port.
            ASSERT_EQ(send(s, "x", 1, 0), 1);
            pollfd pfd{l, POLLIN, 0};
            ASSERT_EQ(poll(&pfd, 1, 5000), 1);
            EXPECT_EQ(DrainSources(l), std::vector<WORD>{LocalPort(s)});
        }
        // The connector is destroyed inside the iteration, before the stack listener goes out of
        // scope.
        m_bridge.reset();
    }
}

// ---- role switches and retries ----

TEST_F(NatTraversalTest, RoleSwitchesStopAfterThree)
{
    CTestBridge& b = Make(eDirect, ePortRestricted, FALSE);
    ASSERT_EQ(b.P2PListen(0, 0, FALSE), S_OK);
    // Listener -> connector: the peer is asked to listen.
    EXPECT_EQ(b.InitiateListenerConnectorSwitch(), 1);
    EXPECT_FALSE(b.IsListener());
    EXPECT_EQ(m_sink.events.back(), "switch");
    EXPECT_EQ(m_sink.LastState(), eBridgeIdle);
    EXPECT_EQ(b.GetSocketArray().size(), 1u); // the old sockets stay

    // The peer's new listening endpoints: connect and report.
    SOCKET peer = BoundSocket(SOCK_DGRAM, kLocal, 0);
    // The connect to the peer's new endpoints adds a second socket beside the old listener.
    EXPECT_EQ(b.ConnectToUpdatedListeningEndpoints({Endpoint(0, kLocal, LocalPort(peer))}), S_OK);
    EXPECT_EQ(m_sink.events.back(), "connecting");
    EXPECT_EQ(b.GetSocketArray().size(), 2u);

    // Connector -> listener: it listens, endpoints go out as updated ones.
    EXPECT_EQ(b.InitiateListenerConnectorSwitch(), 1);
    EXPECT_TRUE(b.IsListener());
    EXPECT_EQ(m_sink.events.back(), "updated");
    EXPECT_EQ(m_sink.LastState(), eBridgeConnecting);
    EXPECT_EQ(b.InitiateListenerConnectorSwitch(), 1);
    EXPECT_FALSE(b.IsListener());
    // Three switches have been made so far: listener to connector, back, and out again.
    EXPECT_EQ(b.GetRoleSwitches(), 3u);

    // The fourth is refused and changes nothing.
    size_t events = m_sink.events.size(), states = m_sink.states.size();
    EXPECT_EQ(b.InitiateListenerConnectorSwitch(), 0);
    EXPECT_FALSE(b.IsListener());
    EXPECT_EQ(m_sink.events.size(), events);
    EXPECT_EQ(m_sink.states.size(), states);
    close(peer);
}

TEST_F(NatTraversalTest, SymmetricRetriesThenOneSwitch)
{
    // Only a symmetric listener facing a symmetric (or ISA-like) peer retries.
    struct Case {
        EConnectionType local, remote;
    } refused[] = {{eSymmetric, ePortRestricted}, {ePortRestricted, eSymmetric}, {eDirect, eSymmetric}};
    // Every combination other than symmetric facing symmetric or ISA-like is refused with E_FAIL,
    // before any mapping is requested.
    for (const Case& c : refused) {
        CTestBridge& b = Make(c.local, c.remote, FALSE);
        EXPECT_EQ(b.RetryWithNewApproxListeningPort(), E_FAIL);
    }
    // A connector waits for the listener's updated endpoints.
    {
        CTestBridge& b = Make(eSymmetric, eSymmetric, FALSE);
        // A bridge that never listened is a connector. Retrying succeeds without a mapping
        // request, because the connector waits for the listener's updated endpoints instead.
        EXPECT_EQ(b.RetryWithNewApproxListeningPort(), S_OK);
        EXPECT_TRUE(m_mapper.requests.empty());
    }

    struct Switch {
        EConnectionType remote;
        HRESULT fourth; // after three retries: a role switch only between equal types
        BOOL listenerAfter;
    } cases[] = {{eSymmetric, S_OK, FALSE}, {eISALike, E_FAIL, TRUE}};
    for (const Switch& c : cases) {
        m_sink = CSink();
        m_mapper.requests.clear();
        CTestBridge& b = Make(eSymmetric, c.remote, FALSE);
        ASSERT_EQ(b.P2PListen(0, 0, FALSE), 1);
        Answer(0, 40000);
        ASSERT_EQ(m_sink.events, std::vector<std::string>{"listening"});
        // Each retry requests a P2P_MAPPING_UPDATE mapping. The answers use external ports 41000,
        // 41100 and 41200, and srand(9) before each Answer makes the bridge's delta equal to
        // ExpectedDelta(9).
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(b.RetryWithNewApproxListeningPort(), S_OK);
            ASSERT_EQ(m_mapper.requests.back().ctxA, P2P_MAPPING_UPDATE);
            WORD external = static_cast<WORD>(41000 + i * 100);
            srand(9);
            WORD delta = ExpectedDelta(9);
            srand(9);
            Answer(0, external);
            EXPECT_EQ(m_sink.events.back(), "updated");
            // The new external endpoint first, never the failed one.
            ASSERT_FALSE(m_sink.endpoints.empty());
            EXPECT_EQ(m_sink.endpoints[0].port, std::to_string(external + delta));
        }
        EXPECT_EQ(b.GetMappingRetries(), 3u);
        size_t requests = m_mapper.requests.size();
        // After three retries no further mapping is requested. Against a symmetric peer the bridge
        // switches roles and its retry count goes back to 0; against an ISA-like peer it fails and
        // stays the listener.
        EXPECT_EQ(b.RetryWithNewApproxListeningPort(), c.fourth);
        EXPECT_EQ(m_mapper.requests.size(), requests);
        EXPECT_EQ(b.IsListener(), c.listenerAfter);
        if (!c.listenerAfter) {
            EXPECT_EQ(m_sink.events.back(), "switch");
            EXPECT_EQ(b.GetMappingRetries(), 0u);
        }
    }
}

// ---- hole punching ----

TEST_F(NatTraversalTest, RestrictedListenerPunchesOnceFromItsListeningPort)
{
    SOCKET connector = BoundSocket(SOCK_DGRAM, kLocal, 0);
    CTestBridge& b = Make(ePortRestricted, ePortRestricted, FALSE);
    ASSERT_EQ(b.P2PListen(0, 0, FALSE), 1);
    Answer(0, 40000);
    SOCKET listener = b.GetSocketArray()[0].socket;
    // Only the third endpoint can be punched: the first is internal and the second is loopback.
    // Exactly one datagram arrives, sent from the listening socket's port.
    P2PEndpointList connecting = {Endpoint(0, "192.0.2.1", 1), Endpoint(1, "127.0.0.1", 5),
                                  Endpoint(1, kLocal, LocalPort(connector))};
    EXPECT_EQ(b.PunctureHolesToUpdatedConnectingEndPoints(connecting, 0), S_OK);
    EXPECT_EQ(DrainSources(connector), std::vector<WORD>{LocalPort(listener)});
    EXPECT_TRUE(b.GetListeningEndpoints().empty());
    close(connector);
}

TEST_F(NatTraversalTest, ListenerFacingSymmetricPeerPunchesPredictedPorts)
{
    // Receivers on the ports after the connector's mapped one.
    const WORD base = 47000;
    std::vector<SOCKET> receivers;
    // Thirteen receivers, base to base + 12, so that any stray punch, including one to base
    // itself, would be seen by hit().
    for (WORD p = base; p <= base + 12; ++p) {
        receivers.push_back(BoundSocket(SOCK_DGRAM, kLocal, p));
        ASSERT_NE(receivers.back(), -1) << p;
    }
    // hit() drains every receiver, so each case starts with empty queues and sees only its own
    // punches.
    auto hit = [&] {
        std::set<WORD> ports;
        for (SOCKET r : receivers)
            if (!DrainSources(r).empty()) ports.insert(LocalPort(r));
        return ports;
    };
    struct Case {
        WORD end;
        std::set<WORD> expected;
    } cases[] = {
        {0, {}},                                       // no range: nothing predicted
        {base + 1, {}},                                // nothing strictly between
        {base + 4, {base + 1, base + 2, base + 3}},   // three
        {base + 12, {base + 1, base + 2, base + 3, base + 4, base + 5, base + 6, base + 7, base + 8,
                     base + 9}},                       // nine at most
    };
    for (const Case& c : cases) {
        m_sink = CSink();
        CTestBridge& b = Make(ePortRestricted, eSymmetric, FALSE);
        ASSERT_EQ(b.P2PListen(0, 0, FALSE), 1);
        Answer(0, 40000);
        EXPECT_EQ(b.PunctureHolesToUpdatedConnectingEndPoints({Endpoint(1, kLocal, base)}, c.end), S_OK);
        EXPECT_EQ(hit(), c.expected) << "end " << c.end;
        // This listener takes each predicted port out as it punches, so the list is empty
        // afterwards.
        EXPECT_TRUE(b.GetPredictedConnectingPorts().empty()); // each taken once
        EXPECT_EQ(b.GetSocketArray().size(), 1u);             // UDP punches share the listener
    }
    for (SOCKET r : receivers) close(r);
}

TEST_F(NatTraversalTest, PredictedConnectingPorts)
{
    // A symmetric listener facing a symmetric peer keeps the prediction (it
    // picks ports without taking them out).
    struct Case {
        WORD port, end;
        std::vector<WORD> expected;
    } cases[] = {
        {1000, 1020, {1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009}},
        {1000, 1003, {1001, 1002}},
        {1000, 1001, {}},
        {1000, 0, {}},
        {65530, 65535, {65531, 65532, 65533, 65534}},
    };
    for (const Case& c : cases) {
        CTestBridge& b = Make(eSymmetric, eSymmetric, FALSE);
        ASSERT_EQ(b.P2PListen(0, 0, FALSE), 1);
        Answer(0, 40000);
        EXPECT_EQ(b.PunctureHolesToUpdatedConnectingEndPoints({Endpoint(1, kLocal, c.port)}, c.end), S_OK);
        EXPECT_EQ(b.GetPredictedConnectingPorts(), c.expected) << c.port << ".." << c.end;
        // Nothing predicted: nowhere to send, so no further sockets either.
        if (c.expected.empty()) {
            EXPECT_EQ(b.GetSocketArray().size(), 1u);
        }
    }
}

TEST_F(NatTraversalTest, SymmetricListenerPunchesFromTenSockets)
{
    SOCKET connector = BoundSocket(SOCK_DGRAM, kLocal, 0);
    struct Case {
        EConnectionType remote;
        WORD external; // 65535: no predicted listening port, one pass only
        size_t sockets;
    } cases[] = {{ePortRestricted, 40000, 10}, {ePortRestricted, 65535, 1}};
    for (const Case& c : cases) {
        m_sink = CSink();
        CTestBridge& b = Make(eSymmetric, c.remote, FALSE);
        ASSERT_EQ(b.P2PListen(0, 0, FALSE), 1);
        Answer(0, c.external);
        EXPECT_EQ(b.PunctureHolesToUpdatedConnectingEndPoints({Endpoint(1, kLocal, LocalPort(connector))}, 0),
                  S_OK);
        ASSERT_EQ(b.GetSocketArray().size(), c.sockets);
        std::vector<WORD> from = DrainSources(connector);
        std::vector<WORD> expected;
        for (const P2PSOCKETENTRY& e : b.GetSocketArray()) expected.push_back(LocalPort(e.socket));
        std::sort(from.begin(), from.end());
        std::sort(expected.begin(), expected.end());
        // The sorted source ports must match the array's ports one for one: one datagram per
        // socket and none from elsewhere.
        EXPECT_EQ(from, expected);
    }
    close(connector);
}

// Entries of a /proc/self folder: the process's descriptors or threads.
size_t CountEntries(const char* folder)
{
    // Names starting with '.' are skipped, which leaves out "." and "..". An unopenable folder
    // gives 0. The directory handle's own descriptor is counted while /proc/self/fd is listed, but
    // it is counted equally in both measurements.
    size_t n = 0;
    if (DIR* d = opendir(folder)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// A peer that keeps sending its connecting endpoints gets one punch round per
// listening phase: 100 messages open no more sockets (nor threads) than one,
// and only listening anew (here a mapping update) allows another round.
TEST_F(NatTraversalTest, PunchRoundsAreBoundedPerListeningPhase)
{
    struct Case {
        const char* name;
        EConnectionType local, remote;
        BOOL fTCP;
    } cases[] = {
        {"UDP, both symmetric", eSymmetric, eSymmetric, FALSE},
        {"TCP, both symmetric", eSymmetric, eSymmetric, TRUE},
        {"TCP, restricted facing symmetric", ePortRestricted, eSymmetric, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_sink = CSink();
        CTestBridge& b = Make(c.local, c.remote, c.fTCP);
        ASSERT_EQ(b.P2PListen(0, 0, FALSE), 1);
        Answer(0, 40000);
        // The baseline is taken after listening and mapping, so only sockets and threads opened by
        // punching count towards the growth.
        const size_t fds = CountEntries("/proc/self/fd"), threads = CountEntries("/proc/self/task");
        const P2PEndpointList connecting = {Endpoint(1, kLocal, 47000)};
        EXPECT_EQ(b.PunctureHolesToUpdatedConnectingEndPoints(connecting, 47010), S_OK);
        const size_t oneRound = b.GetSocketArray().size();
        EXPECT_GT(oneRound, 1u);
        // Ninety-nine more messages; their results are not checked, only their effect on sockets,
        // descriptors and threads.
        for (int i = 1; i < 100; ++i) b.PunctureHolesToUpdatedConnectingEndPoints(connecting, 47010);
        PumpPendingMessages();
        const size_t fdsAfter = CountEntries("/proc/self/fd"), threadsAfter = CountEntries("/proc/self/task");
        printf("[ figures  ] %s: after 100 messages %zu sockets in the array, descriptors %zu -> %zu, threads %zu -> "
               "%zu\n",
               c.name, b.GetSocketArray().size(), fds, fdsAfter, threads, threadsAfter);
        EXPECT_EQ(b.GetSocketArray().size(), oneRound);
        // One round allows at most ten sockets, each possibly with a TCP companion, hence the
        // limit of 20 extra descriptors.
        EXPECT_LE(fdsAfter, fds + 2 * 10) << "one round: ten sockets at most, each with a punch companion (TCP)";
        EXPECT_LE(threadsAfter, threads + 1);

        // Only a symmetric listener can retry. The new mapping starts a new listening phase,
        // HasPunched is false again, and another round adds sockets.
        if (c.local == eSymmetric) {
            // Listening anew with a new mapping: the answer to it is punched.
            ASSERT_EQ(b.RetryWithNewApproxListeningPort(), S_OK);
            Answer(0, 41000);
            EXPECT_FALSE(b.HasPunched());
            const size_t before = b.GetSocketArray().size();
            EXPECT_EQ(b.PunctureHolesToUpdatedConnectingEndPoints(connecting, 47010), S_OK);
            EXPECT_GT(b.GetSocketArray().size(), before);
        }
    }
}

TEST_F(NatTraversalTest, ListenerWithOnlyConnectingOrIPv6SocketsPunchesNothing)
{
    SOCKET connector = BoundSocket(SOCK_DGRAM, kLocal, 0);
    CTestBridge& b = Make(ePortRestricted, ePortRestricted, FALSE);
    // The pending mapping leaves the listener without a listening socket. Neither the connecting
    // IPv4 socket nor the IPv6 one is used to send, so no datagram arrives.
    ASSERT_EQ(b.P2PListen(0, 0, FALSE), 1); // listener, mapping pending, no socket yet
    SOCKET c = socket(AF_INET, SOCK_DGRAM, 0), v6 = socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_EQ(b.AddSocketToConnectingArray(nullptr, TRUE, c, 0, 0), S_OK);
    ASSERT_EQ(b.AddSocketToConnectingArray(nullptr, FALSE, v6, 1, 0), S_OK);
    EXPECT_EQ(b.PunctureHolesToUpdatedConnectingEndPoints({Endpoint(1, kLocal, LocalPort(connector))}, 0), S_OK);
    EXPECT_TRUE(DrainSources(connector).empty());
    // A connector is not asked to punch.
    CTestBridge& k = Make(eDirect, ePortRestricted, FALSE);
    EXPECT_EQ(k.PunctureHolesToUpdatedConnectingEndPoints({Endpoint(1, kLocal, LocalPort(connector))}, 0), 1);
    close(connector);
}

// ---- TCP port sharing ----

TEST_F(NatTraversalTest, TcpSocketsShareTheMappedPortOnlyWithReusePort)
{
    // Why both options: with SO_REUSEADDR alone a second bind to a listening
    // port fails on Linux.
    {
        // Both sockets set SO_REUSEADDR; a is already listening on port 0's pick when c tries to
        // bind the same port.
        SOCKET a = socket(AF_INET, SOCK_STREAM, 0), c = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(a, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(c, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        ASSERT_EQ(bind(a, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
        ASSERT_EQ(listen(a, 1), 0);
        sin.sin_port = htons(LocalPort(a));
        // The second bind must fail with EADDRINUSE, which shows why the bridge needs port reuse
        // as well.
        EXPECT_NE(bind(c, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
        EXPECT_EQ(errno, EADDRINUSE);
        close(a);
        close(c);
    }

    // The connector: its connecting socket and its simultaneous-open listener
    // on the mapped port, and the connection leaves from that port.
    SOCKET peer = BoundSocket(SOCK_STREAM, kLocal, 0);
    ASSERT_EQ(listen(peer, 4), 0);
    CTestBridge& b = Make(ePortRestricted, ePortRestricted, TRUE);
    ASSERT_EQ(b.Connect({Endpoint(1, kLocal, LocalPort(peer))}, nullptr), 1);
    // A free stream port, presented as the mapped one, that the connector and its companion must
    // then share.
    SOCKET probe = BoundSocket(SOCK_STREAM, "0.0.0.0", 0);
    WORD mapped = LocalPort(probe);
    close(probe);
    Answer(mapped, 43000);
    ASSERT_EQ(b.GetSocketArray().size(), 1u);
    const P2PSOCKETENTRY& e = b.GetSocketArray()[0];
    ASSERT_NE(e.companion, -1);
    EXPECT_EQ(LocalPort(e.socket), mapped);
    EXPECT_EQ(LocalPort(e.companion), mapped);
    EXPECT_EQ(b.connecting, std::vector<SOCKET>{e.socket});
    // The peer sees the connection leave from the mapped port, not from an ephemeral one.
    EXPECT_EQ(AcceptedFromPort(peer), mapped);

    // The listener: its punch leaves from the listening port.
    m_sink = CSink();
    // Make deletes the connector bridge; its sockets on the mapped port go with it before the
    // listener part starts.
    CTestBridge& l = Make(ePortRestricted, ePortRestricted, TRUE);
    ASSERT_EQ(l.P2PListen(0, 0, FALSE), 1);
    Answer(0, 44000);
    SOCKET listener = l.GetSocketArray()[0].socket;
    EXPECT_EQ(l.PunctureHolesToUpdatedConnectingEndPoints({Endpoint(1, kLocal, LocalPort(peer))}, 0), S_OK);
    // The punch's SYN reaches the peer from the listening port, so it shares that port with the
    // listener.
    EXPECT_EQ(AcceptedFromPort(peer), LocalPort(listener));
    close(peer);
}

TEST_F(NatTraversalTest, TcpListenerFacingSymmetricPeerOpensOneListenerPerPunch)
{
    // Facing a symmetric peer, this TCP listener punches each predicted port from a socket of its
    // own.
    CTestBridge& b = Make(ePortRestricted, eSymmetric, TRUE);
    ASSERT_EQ(b.P2PListen(0, 0, FALSE), 1);
    Answer(0, 40000);
    WORD port = LocalPort(b.GetSocketArray()[0].socket);
    std::vector<SOCKET> peers;
    for (WORD p = 48001; p <= 48003; ++p) {
        peers.push_back(BoundSocket(SOCK_STREAM, kLocal, p));
        ASSERT_NE(peers.back(), -1);
        ASSERT_EQ(listen(peers.back(), 4), 0);
    }
    // The range 48000 to 48004 predicts 48001 to 48003. This yields three array entries, each with
    // its socket and companion on the listening port.
    EXPECT_EQ(b.PunctureHolesToUpdatedConnectingEndPoints({Endpoint(1, kLocal, 48000)}, 48004), S_OK);
    ASSERT_EQ(b.GetSocketArray().size(), 3u);
    for (const P2PSOCKETENTRY& e : b.GetSocketArray()) {
        EXPECT_EQ(LocalPort(e.socket), port);
        ASSERT_NE(e.companion, -1);
        EXPECT_EQ(LocalPort(e.companion), port);
    }
    // Every predicted port got its SYN from the listening port.
    for (SOCKET p : peers) {
        // Each peer must accept exactly one connection whose source is the listening port.
        EXPECT_EQ(AcceptedFromPort(p), port);
        close(p);
    }
}

} // namespace
