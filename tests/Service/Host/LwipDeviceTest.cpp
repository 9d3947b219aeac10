// The user-mode TCP/IP device: TcpMapping.xml's reading, and the device for
// real as root in a network namespace and a private install folder of the
// test's own. There CHost runs device type 1; its unicast and broadcast
// functions write the stack's frames into a kernel TAP interface (10.77.0.1)
// and frames the kernel writes to it go to HostModule::WriteData, so a local
// program's connection to a mapped loopback port reaches a kernel echo server.
#include "LwipDevice.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FeatureSettings.h"
#include "Host.h"
#include "HostNetToDeviceQueue.h"
#include "KernelTap.h"
#include "LoopbackListener.h"
#include "LwipPort.h"
#include "NetworkNamespace.h"
#include "PrivateInstallRoot.h"
#include "TraceLog.h"

namespace {

// ---- TcpMapping.xml -----------------------------------------------------------------

TEST(TcpMappingXml, MappingsAreTakenOnlyWithPortsInRangeAndAnAddress)
{
    struct Case {
        const char* element;
        bool taken;
    } cases[] = {
        {R"(<m lp="8080" rip="10.1.0.7" rp="80"/>)", true},
        {R"(<m lp="1" rip="10.1.0.7" rp="65535"/>)", true},
        {R"(<m lp="0" rip="10.1.0.7" rp="80"/>)", false},
        {R"(<m lp="8080" rip="" rp="80"/>)", false},
        {R"(<m lp="8080" rip="10.1.0.7" rp="65536"/>)", false}, // 0 when cut to 16 bits
        {R"(<m lp="65616" rip="10.1.0.7" rp="80"/>)", false},   // 80 when cut to 16 bits
        {R"(<m lp="-1" rip="10.1.0.7" rp="80"/>)", false},
        {R"(<m lp="99999999999" rip="10.1.0.7" rp="80"/>)", false},
        {R"(<m lp="x" rip="10.1.0.7" rp="80"/>)", false},
        {R"(<m rip="10.1.0.7" rp="80"/>)", false},
        {R"(<m lp="8080" rp="80"/>)", false},
        {R"(<m lp="8080" rip="10.1.0.7"/>)", false},
    };
    for (const Case& c : cases) {
        TCPMAPPINGITEMLIST list;
        EXPECT_EQ(S_OK, ParseTcpMappingText(std::string("<tm>") + c.element + "</tm>", list)) << c.element;
        EXPECT_EQ(c.taken ? 1u : 0u, list.size()) << c.element;
    }
}

TEST(TcpMappingXml, MappingsInFileOrderFromTheFirstM)
{
    TCPMAPPINGITEMLIST list;
    ASSERT_EQ(S_OK, ParseTcpMappingText(R"(<?xml version="1.0"?>
<tm><other lp="1" rip="10.0.0.1" rp="1"/>
  <m lp="7100" rip="10.77.0.1" rp="7000"/>
  <m lp="0" rip="10.77.0.1" rp="7000"/>
  <m lp="7101" rip="10.77.0.9" rp="22"/>
</tm>)",
                                        list));
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(7100, list[0].localPort);
    EXPECT_EQ("10.77.0.1", list[0].remoteAddress);
    EXPECT_EQ(7000, list[0].remotePort);
    EXPECT_EQ(7101, list[1].localPort);
    EXPECT_EQ("10.77.0.9", list[1].remoteAddress);
    EXPECT_EQ(22, list[1].remotePort);
}

TEST(TcpMappingXml, UnreadableDocumentsGiveNoMappingsAndAnotherRootFails)
{
    std::string deep;
    for (int i = 0; i < 100; i++) deep += "<tm>";
    struct Case {
        std::string text;
        HRESULT expected;
    } cases[] = {
        {"", S_FALSE},
        {"<tm><m lp=\"1\" rip=\"a\" rp=\"1\"", S_FALSE},          // cut short
        {deep, S_FALSE},                                            // nested past the limit
        {"<tm>" + std::string(70000, ' ') + "</tm>", S_FALSE},     // past the size limit
        {"<TcpMapping><m lp=\"1\" rip=\"a\" rp=\"1\"/></TcpMapping>", E_FAIL},
        {"<tm/>", S_OK},
    };
    for (const Case& c : cases) {
        TCPMAPPINGITEMLIST list;
        EXPECT_EQ(c.expected, ParseTcpMappingText(c.text, list)) << c.text.substr(0, 60);
        EXPECT_TRUE(list.empty());
    }
}

// ---- the port's start ----------------------------------------------------------------

int ThreadCount()
{
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        n++;
    }
    return n;
}

TEST(LwipPort, MalformedAddressesStartNothing)
{
    int threads = ThreadCount();
    const char* bad[] = {"10.0.0", "10.0.0.", "10.0.0.1.", "10.0.0.256", "a.b.c.d", "", "10..0.1", "1.2.3.4 "};
    for (const char* text : bad) {
        EXPECT_EQ(-1, ls_initialize(text, "255.255.255.0", "0.0.0.0")) << text;
        EXPECT_EQ(-1, ls_initialize("10.0.0.1", text, "0.0.0.0")) << text;
        EXPECT_EQ(-1, ls_initialize("10.0.0.1", "255.255.255.0", text)) << text;
    }
    EXPECT_EQ(-1, ls_initialize(nullptr, "255.255.255.0", "0.0.0.0"));
    CLwipDevice device;
    EXPECT_EQ(E_FAIL, device.Initialize("10.0.0", "255.255.255.0", "0.0.0.0", "0.0.0.0", 0));
    EXPECT_FALSE(ls_running());
    EXPECT_EQ(threads, ThreadCount());
    EXPECT_EQ(0, ls_delete()); // nothing to stop
}

// ---- the device for real ----------------------------------------------------------------

constexpr char kTapName[] = "lwtap0";
constexpr char kKernelAddress[] = "10.77.0.1";
constexpr char kStackAddress[] = "10.77.0.2";
constexpr u_short kEchoPort = 7000;
constexpr u_short kMappedPort = 7100;

// A kernel TCP echo server on the TAP's address; counts the connections that
// ended.
class CEchoServer {
public:
    bool Start()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kEchoPort);
        inet_pton(AF_INET, kKernelAddress, &a.sin_addr);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_fd, 8) != 0) return false;
        m_acceptor = std::thread([this] { AcceptLoop(); });
        return true;
    }
    ~CEchoServer()
    {
        shutdown(m_fd, SHUT_RDWR);
        if (m_acceptor.joinable()) m_acceptor.join();
        close(m_fd);
        CloseAll();
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> g(m_lock);
            threads.swap(m_threads);
        }
        for (auto& t : threads) t.join();
    }
    int Ended() const { return m_ended.load(); }
    // Ends every open echo connection from the server's side.
    void CloseAll()
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (int c : m_open) shutdown(c, SHUT_RDWR);
    }

private:
    void AcceptLoop()
    {
        for (;;) {
            int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::lock_guard<std::mutex> g(m_lock);
            m_open.push_back(c);
            m_threads.emplace_back([this, c] {
                BYTE buffer[65536];
                for (;;) {
                    pollfd p{c, POLLIN, 0};
                    if (poll(&p, 1, 30000) != 1) break; // bounded: a lost peer ends the echo
                    ssize_t n = recv(c, buffer, sizeof buffer, 0);
                    if (n <= 0) break;
                    for (ssize_t off = 0; off < n;) {
                        ssize_t w = send(c, buffer + off, n - off, MSG_NOSIGNAL);
                        if (w <= 0) break;
                        off += w;
                    }
                }
                {
                    std::lock_guard<std::mutex> g(m_lock);
                    m_open.erase(std::find(m_open.begin(), m_open.end(), c));
                }
                close(c);
                m_ended++;
            });
        }
    }
    int m_fd = -1;
    std::thread m_acceptor;
    std::mutex m_lock;
    std::vector<std::thread> m_threads; // guarded by m_lock, with m_open
    std::vector<int> m_open;
    std::atomic<int> m_ended{0};
};

// The kernel's listening TCP ports (own namespace: only this test's).
std::vector<int> ListeningPorts()
{
    std::vector<int> ports;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        unsigned local = 0, port = 0, state = 0;
        if (sscanf(line.c_str(), " %*d: %x:%x %*x:%*x %x", &local, &port, &state) == 3 && state == 0x0A)
            ports.push_back(static_cast<int>(port));
    }
    return ports;
}

int ConnectLoopback(u_short port)
{
    int s = ConnectToLoopback(port);
    timeval t{30, 0}; // a lost byte fails the test instead of hanging it
    if (s >= 0) {
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    }
    return s;
}

BYTE Pattern(size_t at) { return static_cast<BYTE>((at * 131) ^ (at >> 11)); }

// Sends total bytes of the pattern on one thread while reading them back on
// this one (after readDelayMs, so that every buffer on the way fills); true
// when all came back unchanged.
bool EchoesBack(int s, size_t total, int readDelayMs = 0)
{
    std::thread writer([s, total] {
        std::vector<BYTE> block(65536);
        for (size_t sent = 0; sent < total;) {
            size_t n = std::min(block.size(), total - sent);
            for (size_t i = 0; i < n; i++) block[i] = Pattern(sent + i);
            ssize_t w = send(s, block.data(), n, MSG_NOSIGNAL);
            if (w <= 0) return;
            sent += static_cast<size_t>(w);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(readDelayMs));
    std::vector<BYTE> buffer(65536);
    size_t got = 0;
    bool same = true;
    while (got < total && same) {
        ssize_t n = recv(s, buffer.data(), std::min(buffer.size(), total - got), 0);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && same; i++) same = buffer[i] == Pattern(got + i);
        got += static_cast<size_t>(n);
    }
    if (got < total || !same) shutdown(s, SHUT_RDWR); // frees a writer stuck on a full buffer
    writer.join();
    return got == total && same;
}

std::atomic<int> g_batchEnds{0};
void CountBatchEnd() { g_batchEnds++; }

template <class Pred>
bool Eventually(Pred pred)
{
    for (int i = 0; i < 1000; i++) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class LwipDeviceTest : public ::testing::Test {
protected:
    bool SetUpWorld(const char* mapping)
    {
        if (!cvtest::OwnNetworkNamespace()) return false;
        std::string folder = cvtest::kInstallFolder;
        cvtest::WriteFileText(folder + "/Feature.ini", "[Default]\nSSL=0\n");
        ResetFeatureSettings();
        LoadFeatureSettings();
        if (mapping) cvtest::WriteFileText(folder + "/" + TCP_MAPPING_FILE, mapping);
        std::ofstream(folder + "/Log.ini") << "[Default]\nType=1\nMask=536870911\nPath=" << m_logs.Path() << "\n";
        g_TraceLog.Start(nullptr, 0, 0, 0, "lwip", folder.c_str());
        return m_wire.Open(kTapName, kKernelAddress) && m_echo.Start();
    }
    HRESULT Start()
    {
        return HostModule::Initialize(inet_addr(kStackAddress), inet_addr("255.255.255.0"), HOST_DEVICE_USERMODE,
                                      cvtest::CKernelTap::Unicast, cvtest::CKernelTap::Broadcast,
                                      cvtest::CKernelTap::Filter);
    }
    std::string Log()
    {
        std::string log;
        for (const auto& e : std::filesystem::directory_iterator(m_logs.Path())) log += cvtest::ReadFileText(e.path());
        return log;
    }
    void TearDown() override
    {
        // The wire's reader writes into the host: it stops before the host goes.
        m_wire.Close();
        HostModule::Uninitialize(TRUE);
        HostModule::SetBatchEnd(nullptr);
        CHostNetToDeviceQueue::ReleaseInstance();
        g_TraceLog.Stop();
    }

    cvtest::TempFolder m_logs;
    cvtest::CKernelTap m_wire;
    CEchoServer m_echo;
};

constexpr char kMappings[] = R"(<tm>
  <m lp="7100" rip="10.77.0.1" rp="7000"/>
  <m lp="0" rip="10.77.0.1" rp="7000"/>
  <m lp="7101" rip="" rp="7000"/>
  <m lp="7102" rip="10.77.0.1" rp="65536"/>
</tm>)";

TEST_F(LwipDeviceTest, MappedConnectionsEchoThroughTheStack)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    ASSERT_TRUE(SetUpWorld(kMappings));
    int threads = ThreadCount();
    HostModule::SetBatchEnd(CountBatchEnd);
    ASSERT_EQ(S_OK, Start());
    EXPECT_TRUE(HostModule::IsOpen());
    // Only the one whole mapping listens (the echo server is the other port).
    std::vector<int> ports = ListeningPorts();
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ((std::vector<int>{kEchoPort, kMappedPort}), ports) << cvtest::ReadFileText("/proc/net/tcp");

    int s = ConnectLoopback(kMappedPort);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(EchoesBack(s, 10000));
    EXPECT_GT(g_batchEnds.load(), 0); // a link holding frames for the batch's end sends them
    // Many times the stack's and the kernel's send buffers.
    EXPECT_TRUE(EchoesBack(s, 64u << 20));
    // A program that stops reading for a while: the relay waits on full
    // buffers on both sides and goes on.
    EXPECT_TRUE(EchoesBack(s, 8u << 20, 1500));

    // Closing the loopback side ends the relay and the stack's connection.
    close(s);
    EXPECT_TRUE(Eventually([&] { return m_echo.Ended() == 1; }));
    EXPECT_TRUE(Eventually(
        [&] { return Log().find("CLwipProxyConnection::ProxyThread, recv closed") != std::string::npos; }));

    // Stopped and started again in the same process.
    HostModule::Uninitialize(FALSE);
    EXPECT_FALSE(ls_running());
    EXPECT_TRUE(ListeningPorts() == std::vector<int>{kEchoPort});
    int stoppedThreads = ThreadCount();
    EXPECT_LE(stoppedThreads, threads + 1); // at most the stack's core thread, which lives until exit
    ASSERT_EQ(S_OK, Start());
    s = ConnectLoopback(kMappedPort);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(EchoesBack(s, 10000));
    close(s);
    EXPECT_TRUE(Eventually([&] { return m_echo.Ended() == 2; }));
    HostModule::Uninitialize(FALSE);
    EXPECT_EQ(stoppedThreads, ThreadCount());
}

TEST_F(LwipDeviceTest, StopsWithOpenRelays)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    ASSERT_TRUE(SetUpWorld(kMappings));
    ASSERT_EQ(S_OK, Start());
    int a = ConnectLoopback(kMappedPort);
    ASSERT_GE(a, 0);
    EXPECT_TRUE(EchoesBack(a, 1000));
    int b = ConnectLoopback(kMappedPort); // reaps nothing: a still runs
    ASSERT_GE(b, 0);
    EXPECT_TRUE(EchoesBack(b, 1000));
    auto start = std::chrono::steady_clock::now();
    HostModule::Uninitialize(FALSE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The local programs see their connections end.
    BYTE byte;
    EXPECT_EQ(0, recv(a, &byte, 1, 0));
    EXPECT_EQ(0, recv(b, &byte, 1, 0));
    close(a);
    close(b);
}

TEST_F(LwipDeviceTest, ARefusedOrEndedRemoteEndClosesTheLocalConnection)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    ASSERT_TRUE(SetUpWorld(R"(<tm>
  <m lp="7100" rip="10.77.0.1" rp="7000"/>
  <m lp="7103" rip="10.77.0.1" rp="7009"/>
</tm>)"));
    ASSERT_EQ(S_OK, Start());
    BYTE byte;
    // Nothing listens on the remote port: the kernel refuses, the relay ends.
    int refused = ConnectLoopback(7103);
    ASSERT_GE(refused, 0);
    EXPECT_EQ(0, recv(refused, &byte, 1, 0));
    close(refused);
    // The echo server's side ends: so does the local program's connection.
    int s = ConnectLoopback(kMappedPort);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(EchoesBack(s, 1000));
    m_echo.CloseAll();
    EXPECT_EQ(0, recv(s, &byte, 1, 0));
    close(s);
    EXPECT_TRUE(Eventually(
        [&] { return Log().find("CLwipProxyConnection::ProxyThread, ls_recv : 0") != std::string::npos; }));
}

TEST_F(LwipDeviceTest, WithoutTcpMappingXmlTheStackRunsAndNothingListens)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    ASSERT_TRUE(SetUpWorld(nullptr));
    ASSERT_EQ(S_OK, Start());
    EXPECT_TRUE(ls_running());
    EXPECT_TRUE(ListeningPorts() == std::vector<int>{kEchoPort});
}

TEST_F(LwipDeviceTest, AnotherRootFailsTheStart)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    ASSERT_TRUE(SetUpWorld("<mappings/>"));
    EXPECT_EQ(E_FAIL, Start());
    EXPECT_FALSE(HostModule::IsOpen());
    EXPECT_FALSE(ls_running());
}

} // namespace
