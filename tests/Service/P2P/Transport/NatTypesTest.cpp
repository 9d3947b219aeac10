// NAT type names, the Net ID, and the interface lists, the latter in network
// namespaces of their own with known addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "EchoClient.h"
#include "NatTypes.h"

extern char** environ;

namespace {

// Sets detected results on the echo client singleton for one case and releases the singleton on
// destruction, so the next case, or the next test, starts with no instance.
struct CEchoResults {
    CEchoResults(EConnectionType udp, EConnectionType tcp, DWORD address)
    {
        CEchoClient::GetInstance()->SetResultsForTest(udp, tcp, address);
    }
    ~CEchoResults() { CEchoClient::ReleaseInstance(); }
};

TEST(NatTypesTest, WireNamesBothWays)
{
    // Types 0..8 are named "r40" plus the digit. The loop checks both directions, and the list
    // below shows that case, padding, extra digits and a missing digit all map back to eUnknown.
    for (DWORD t = 0; t <= 8; ++t) {
        std::string name = "r40" + std::to_string(t);
        EXPECT_STREQ(GetNatTypeName(static_cast<EConnectionType>(t)), name.c_str());
        EXPECT_EQ(GetNatTypeFromName(name.c_str()), static_cast<EConnectionType>(t));
    }
    for (const char* other : {"", "R405", "r409", "r4050", " r405", "r40", "405"})
        EXPECT_EQ(GetNatTypeFromName(other), eUnknown) << '"' << other << '"';
    EXPECT_EQ(GetNatTypeFromName(nullptr), eUnknown);
    // A type past 8 has no name.
    EXPECT_EQ(GetNatTypeName(static_cast<EConnectionType>(9)), nullptr);
}

TEST(NatTypesTest, BeforeDetectionNothingIsKnown)
{
    // Releasing first drops any echo client left by an earlier test. "r400" is the name of type 0,
    // and the Net ID is "0" while no address is known.
    CEchoClient::ReleaseInstance();
    EXPECT_EQ(GetLocalUDPNatType(), eUnknown);
    EXPECT_EQ(GetLocalTCPNatType(), eUnknown);
    EXPECT_EQ(GetLocalUDPNatTypeString(), "r400");
    EXPECT_EQ(GetLocalTCPNatTypeString(), "r400");
    EXPECT_FALSE(IsNatTraversable(TRUE));
    EXPECT_FALSE(IsNatTraversable(FALSE));
    EXPECT_EQ(GetLocalNetId(), "0");
    CEchoClient::ReleaseInstance();
}

TEST(NatTypesTest, DetectionRunsOnlyInItsRunningState)
{
    CEchoClient::ReleaseInstance();
    // GetInstance below creates the client; each state is set in turn, and only the running state
    // reports detection as running.
    EXPECT_FALSE(IsNatDetectionRunning()); // no echo client: nothing to wait for
    for (DWORD state : {ECHO_STATE_IDLE, ECHO_STATE_RUNNING, ECHO_STATE_DONE, ECHO_STATE_FAILED}) {
        CEchoClient::GetInstance()->SetStateForTest(state);
        EXPECT_EQ(IsNatDetectionRunning(), state == ECHO_STATE_RUNNING ? TRUE : FALSE) << state;
    }
    CEchoClient::ReleaseInstance();
}

TEST(NatTypesTest, DetectedTypesAndNetId)
{
    struct Case {
        EConnectionType udp, tcp;
        const char* publicAddress;
        const char* netId;
        bool udpTraversable, tcpTraversable;
    } cases[] = {
        {ePortRestricted, eSymmetric, "1.2.3.4", "67305985", true, true},
        {eDirect, eFirewall, "200.1.1.200", "-939458104", false, false},
        {eIPRestricted, eUnknownNAT, "10.0.0.1", "16777226", true, false},
        {eISALike, eFullCone, "255.255.255.255", "-1", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.publicAddress);
        CEchoResults results(c.udp, c.tcp, inet_addr(c.publicAddress));
        EXPECT_EQ(GetLocalNetId(), c.netId);
        EXPECT_EQ(IsNatTraversable(FALSE), c.udpTraversable);
        EXPECT_EQ(IsNatTraversable(TRUE), c.tcpTraversable);
        EXPECT_EQ(GetLocalUDPNatTypeString(), GetNatTypeName(c.udp));
        EXPECT_EQ(GetLocalTCPNatTypeString(), GetNatTypeName(c.tcp));
    }
}

TEST(NatTypesTest, AddressText)
{
    EXPECT_EQ(GetIPv4AddrStringFromDWORD(0x01020304), "1.2.3.4");
    EXPECT_EQ(GetIPv4AddrStringFromDWORD(0xC80101C8), "200.1.1.200");
    // With no tap reader installed, the adapter address reads as 0xFFFFFFFF.
    SetLocalTapAddressReader(nullptr);
    EXPECT_EQ(GetLocalTapIpAddress(), 0xFFFFFFFFu);

    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    socklen_t len = sizeof sin;
    // The kernel picked the port, so getsockname gives the number GetSockNameHelper must report.
    getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len);
    std::string host, port;
    EXPECT_EQ(GetSockNameHelper(s, &host, &port), S_OK);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, std::to_string(ntohs(sin.sin_port)));
    close(s);
    host = "kept";
    // The socket is already closed, so the helper fails with EBADF and leaves the host string as
    // it was.
    EXPECT_EQ(GetSockNameHelper(s, &host, &port), HRESULT_FROM_ERRNO(EBADF));
    EXPECT_EQ(host, "kept");
}

// ---- interface lists in a namespace of their own ------------------------------------------------

bool RunIp(std::initializer_list<const char*> args)
{
    // ip is looked up on PATH, and only an exit status of 0 counts as success.
    std::vector<char*> argv{const_cast<char*>("ip")};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs body in a child in a new network namespace with lo up; returns what it
// printed, or nullopt when no namespace can be made here (not root).
std::optional<std::string> InNetworkNamespace(const std::function<std::string()>& body)
{
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    // The namespace change happens in a forked child, so the test process keeps its own network
    // and no namespace is left behind.
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        if (unshare(CLONE_NEWNET) != 0)
            out = "SKIP";
        else if (!RunIp({"link", "set", "lo", "up"}))
            out = "SKIP";
        else
            out = body();
        (void)!write(fds[1], out.data(), out.size());
        // _exit keeps the child from running the test framework's exit handlers and destructors.
        // If body itself printed exactly "SKIP", the parent would read that as a skip too.
        _exit(0);
    }
    // The parent must close its own write end; otherwise the read loop would never see end of file
    // after the child exits.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out == "SKIP") return std::nullopt;
    return out;
}

const char* const kTapAddress = "10.77.0.1";

DWORD TapReader() { return inet_addr(kTapAddress); }

std::string ListIPv4()
{
    SetLocalTapAddressReader(TapReader);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<std::string> list;
    HRESULT hr = GetInterfaceListForSocket(s, &list);
    close(s);
    std::string out = hr == S_OK ? "ok" : "failed";
    for (auto& a : list) out += " " + a;
    return out;
}

TEST(NatTypesTest, InterfaceListWithOnlyLoopbackAndTheAdapterIsEmpty)
{
    auto out = InNetworkNamespace([] {
        // Only loopback and the adapter address exist, so the expected result is an empty list and
        // no global IPv6 address: "ok|".
        if (!RunIp({"addr", "add", "10.77.0.1/32", "dev", "lo"})) return std::string("ip failed");
        return ListIPv4() + "|" + GetIPv6GlobalAddress();
    });
    if (!out) GTEST_SKIP() << "no network namespace (needs root)";
    EXPECT_EQ(*out, "ok|");
}

TEST(NatTypesTest, InterfaceListIsCutAt32Entries)
{
    auto out = InNetworkNamespace([] {
        if (!RunIp({"addr", "add", "10.77.0.1/32", "dev", "lo"})) return std::string("ip failed");
        for (int i = 1; i <= 40; ++i) {
            std::string a = "10.78.0." + std::to_string(i) + "/32";
            if (!RunIp({"addr", "add", a.c_str(), "dev", "lo"})) return std::string("ip failed");
        }
        return ListIPv4();
    });
    if (!out) GTEST_SKIP() << "no network namespace (needs root)";
    // 32 entries read: 127.0.0.1 and the adapter's address skipped, 30 left.
    std::string expected = "ok";
    for (int i = 1; i <= 30; ++i) expected += " 10.78.0." + std::to_string(i);
    EXPECT_EQ(*out, expected);
}

TEST(NatTypesTest, GlobalIPv6AddressSkipsLinkAndSiteLocal)
{
    auto out = InNetworkNamespace([] {
        // fe80:: is link-local and fec0:: site-local, so before the 2001:db8::7 address is added,
        // no global address is reported.
        if (!RunIp({"-6", "addr", "add", "fe80::5/64", "dev", "lo"}) ||
            !RunIp({"-6", "addr", "add", "fec0::5/64", "dev", "lo"}))
            return std::string("ip failed");
        std::string before = GetIPv6GlobalAddress();
        if (!RunIp({"-6", "addr", "add", "2001:db8::7/128", "dev", "lo"})) return std::string("ip failed");
        return before + "|" + GetIPv6GlobalAddress();
    });
    if (!out) GTEST_SKIP() << "no network namespace (needs root)";
    EXPECT_EQ(*out, "|2001:db8::7");
}

} // namespace
