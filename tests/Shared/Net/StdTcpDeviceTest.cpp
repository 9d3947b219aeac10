// The TCP device over loopback: connect outcomes, the order of upcalls, sends
// after close or detach, the bounded send and set-up, and a scripted proxy that
// sends its answer and the link's first bytes in one segment.
#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <memory>
#include <thread>

#include "NetTestUtil.h"
#include "TestTcpDevice.h"

using namespace nettest;

namespace {

// The interval goes from 0 and below to 15, and values above 86400 are capped at 86400. For "10"
// the limit is 15 + 3 × 10 = 45 s, so 45000; "0" uses 15 and gives 60000. Capped intervals give a
// limit of 86400000 rather than 15 + 3 × 86400 seconds, so the limit is capped too.
TEST(KeepAliveSettings, IntervalAndWaitLimitStayUsableForAnyFileValue)
{
    struct Case {
        const char* intvl;
        int seconds;
        DWORD limitMs; // KeepAliveTime 15 + KeepAliveProbes 3 * interval
    } cases[] = {
        {"10", 10, 45000},
        {"0", 15, 60000},
        {"-5", 15, 60000},
        {"4294968", 86400, 86400000}, // x 1000 would wrap a 32-bit period to 704 ms
        {"2147483647", 86400, 86400000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.intvl);
        // One FeatureScope per pass, destroyed at the end of each iteration, so each case sees
        // only its own three values.
        FeatureScope f({{"KeepAliveIntvl", c.intvl}, {"KeepAliveTime", "15"}, {"KeepAliveProbes", "3"}});
        EXPECT_EQ(GetKeepAliveIntervalSeconds(), c.seconds);
        EXPECT_EQ(GetLinkWaitLimitMs(), c.limitMs);
    }
}

TEST(StdTcpDeviceTest, ConnectReceiveAndPeerCloseAfterEveryByte)
{
    Listener l;
    TcpDevice d;
    // Connect returns S_OK before the link exists. The connect upcall comes later, hence the wait.
    ASSERT_EQ(d->SocketDevice_Connect(nullptr, "127.0.0.1", l.Port()), S_OK);
    int peer = l.Accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(d.ev->WaitFor([&] { return d.ev->connects == 1; }));
    std::string big(300000, 'q');
    // The peer writes everything and then closes; every byte must have arrived before the single
    // close upcall.
    WriteAll(peer, big);
    close(peer);
    ASSERT_TRUE(d.ev->WaitClosed());
    EXPECT_EQ(d.ev->received, big);
    EXPECT_EQ(d.ev->connects, 1);
    EXPECT_EQ(d.ev->closes, 1);
}

TEST(StdTcpDeviceTest, SendReachesThePeerAndNameLookupUsesHostsFile)
{
    Listener l;
    TcpDevice d;
    // A host name instead of an address, so the name is looked up before the connect.
    ASSERT_EQ(d->SocketDevice_Connect(nullptr, "localhost", l.Port()), S_OK);
    int peer = l.Accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(d.ev->WaitFor([&] { return d.ev->connects == 1; }));
    const char msg[] = "hello";
    EXPECT_EQ(d->SocketDevice_Send(reinterpret_cast<const BYTE*>(msg), 5), S_OK);
    EXPECT_EQ(ReadN(peer, 5), "hello");
    close(peer);
}

TEST(StdTcpDeviceTest, RefusedConnectIsAClosedLinkNeverAConnectedOne)
{
    TcpDevice d;
    // A refused connect still returns S_OK from Connect. The failure shows only as one close
    // upcall with no connect upcall.
    ASSERT_EQ(d->SocketDevice_Connect(nullptr, "127.0.0.1", ClosedPort()), S_OK);
    ASSERT_TRUE(d.ev->WaitClosed());
    EXPECT_EQ(d.ev->connects, 0);
    EXPECT_EQ(d.ev->closes, 1);
}

TEST(StdTcpDeviceTest, BadTargetsFailBeforeAnySocket)
{
    TcpDevice d;
    EXPECT_EQ(d->SocketDevice_Connect(nullptr, nullptr, 80), E_INVALIDARG);
    EXPECT_EQ(d->SocketDevice_Connect(nullptr, "127.0.0.1", 0), E_INVALIDARG);
    // A null host, port 0 and the broadcast address are all rejected before any socket exists.
    EXPECT_EQ(d->SocketDevice_Connect(nullptr, "255.255.255.255", 80), E_INVALIDARG);
    EXPECT_EQ(d->SocketDevice_Accept(nullptr, INVALID_SOCKET), E_INVALIDARG);
    BYTE b = 0;
    // A send with no socket gives E_SOCKET_BADF, but a null buffer is checked as E_INVALIDARG.
    // Protocol 9 is refused by SetProxy.
    EXPECT_EQ(d->SocketDevice_Send(&b, 1), E_SOCKET_BADF);
    EXPECT_EQ(d->SocketDevice_Send(nullptr, 1), E_INVALIDARG);
    EXPECT_EQ(d->SocketDevice_SetProxy(9, "h", 1, FALSE, nullptr, nullptr), E_FAIL);
    d.ev->closes = 1; // no thread ever ran
}

TEST(StdTcpDeviceTest, AcceptedSocketSendAfterCloseAndAfterDetach)
{
    Listener l;
    // The client socket is built by hand so that its accepted server end can be handed to the
    // device.
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(l.Port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    int server = l.Accept();

    TcpDevice a;
    ASSERT_EQ(a->SocketDevice_Accept(nullptr, server), S_OK);
    ASSERT_TRUE(a.ev->WaitFor([&] { return a.ev->connects == 1; }));
    WriteAll(client, "xy");
    ASSERT_TRUE(a.ev->WaitReceived(2));
    a->SocketDevice_Close(S_OK);
    ASSERT_TRUE(a.ev->WaitClosed());
    BYTE b = 1;
    // After Close a send gives EPIPE; after Detach, below, it gives E_SOCKET_BADF.
    EXPECT_EQ(a->SocketDevice_Send(&b, 1), HRESULT_FROM_ERRNO(EPIPE));
    close(client);

    // Detach: the handle goes to the caller, still open; the device is done with it.
    int c2 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(c2, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    int s2 = l.Accept();
    TcpDevice d;
    ASSERT_EQ(d->SocketDevice_Accept(nullptr, s2), S_OK);
    ASSERT_TRUE(d.ev->WaitFor([&] { return d.ev->connects == 1; }));
    // The same descriptor is returned. The device then reports a close, yet the socket still
    // carries data, as the send and read below show.
    SOCKET taken = d->SocketDevice_DetachSocket();
    EXPECT_EQ(taken, s2);
    ASSERT_TRUE(d.ev->WaitClosed());
    EXPECT_EQ(d->SocketDevice_Send(&b, 1), E_SOCKET_BADF);
    EXPECT_EQ(send(taken, "z", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(ReadN(c2, 1), "z");
    close(taken);
    close(c2);
}

TEST(StdTcpDeviceTest, SendToAPeerThatNeverReadsGivesUpAndCloses)
{
    // Small buffers let the unread data fill the link within a few chunks.
    FeatureScope f({{"SoSendBuf", "16384"}, {"SoRecvBuf", "16384"}});
    Listener l;
    TcpDevice d;
    d->SocketDevice_SetSendTimeout(300);
    ASSERT_EQ(d->SocketDevice_Connect(nullptr, "127.0.0.1", l.Port()), S_OK);
    int peer = l.Accept();
    ASSERT_TRUE(d.ev->WaitFor([&] { return d.ev->connects == 1; }));
    std::vector<BYTE> chunk(1 << 20, 7);
    HRESULT hr = S_OK;
    auto start = std::chrono::steady_clock::now();
    // Up to 64 chunks of 1 MiB each, stopping at the first failure. With the 300 ms send timeout,
    // the failure must be ETIMEDOUT well within 5 s, followed by a close.
    for (int i = 0; i < 64 && SUCCEEDED(hr); ++i) hr = d->SocketDevice_Send(chunk.data(), static_cast<DWORD>(chunk.size()));
    EXPECT_EQ(hr, HRESULT_FROM_ERRNO(ETIMEDOUT));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(d.ev->WaitClosed());
    close(peer);
}

TEST(StdTcpDeviceTest, CloseFromAnotherThreadReleasesABlockedSender)
{
    FeatureScope f({{"SoSendBuf", "16384"}, {"SoRecvBuf", "16384"}});
    Listener l;
    TcpDevice d;
    ASSERT_EQ(d->SocketDevice_Connect(nullptr, "127.0.0.1", l.Port()), S_OK);
    int peer = l.Accept();
    ASSERT_TRUE(d.ev->WaitFor([&] { return d.ev->connects == 1; }));
    std::atomic<HRESULT> result{S_OK};
    std::thread sender([&] {
        std::vector<BYTE> chunk(1 << 20, 7);
        HRESULT hr = S_OK;
        for (int i = 0; i < 64 && SUCCEEDED(hr); ++i) hr = d->SocketDevice_Send(chunk.data(), static_cast<DWORD>(chunk.size()));
        result = hr;
    });
    // Gives the sender time to block on the full link before Close is called from this thread.
    std::this_thread::sleep_for(200ms);
    auto start = std::chrono::steady_clock::now();
    d->SocketDevice_Close(S_OK);
    sender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(FAILED(result.load()));
    close(peer);
}

TEST(StdTcpDeviceTest, SetupThatNeverEndsIsClosed)
{
    Listener l;
    // This device never ends its setup, so only the 200 ms setup timeout can close it after the
    // connect upcall.
    TcpDevice d(/*endSetup=*/false);
    d->SocketDevice_SetSetupTimeout(200);
    ASSERT_EQ(d->SocketDevice_Connect(nullptr, "127.0.0.1", l.Port()), S_OK);
    int peer = l.Accept();
    ASSERT_TRUE(d.ev->WaitFor([&] { return d.ev->connects == 1; }));
    EXPECT_TRUE(d.ev->WaitClosed(3000ms));
    close(peer);
}

// A one-shot SOCKS4 proxy: reads the 9-byte request, answers with `answer`.
void ServeSocks4(Listener& l, std::string answer, std::string* request)
{
    int c = l.Accept();
    // If Accept fails, request is left untouched and the test's comparison fails.
    if (c < 0) return;
    *request = ReadN(c, 9);
    WriteAll(c, answer);
    ReadN(c, 1, 500); // keep the connection until the device closes
    close(c);
}

TEST(StdTcpDeviceTest, ProxyAnswerAndFirstLinkBytesInOneSegment)
{
    Listener proxy;
    std::string request;
    // The length is given because the answer contains NUL bytes; built from the literal alone, the
    // string would stop at the first one. The four "LINK" bytes follow the 8-byte answer in the
    // same write.
    std::string answer("\x00\x5A\x00\x00\x00\x00\x00\x00" "LINK", 12);
    std::thread server(ServeSocks4, std::ref(proxy), answer, &request);
    TcpDevice d;
    ASSERT_EQ(d->SocketDevice_SetProxy(PROXY_PROTOCOL_SOCKS4, "127.0.0.1", proxy.Port(), FALSE, nullptr, nullptr), S_OK);
    ASSERT_EQ(d->SocketDevice_Connect(nullptr, "192.0.2.9", 4242), S_OK);
    // The bytes after the proxy's answer must reach the device as link data, after exactly one
    // connect upcall.
    ASSERT_TRUE(d.ev->WaitReceived(4));
    EXPECT_EQ(d.ev->connects, 1);
    EXPECT_EQ(d.ev->received, "LINK");
    d->SocketDevice_Close(S_OK);
    server.join();
    // The whole 9-byte request the device sent to the proxy is compared byte for byte.
    EXPECT_EQ(request, std::string("\x04\x01\x10\x92\xC0\x00\x02\x09\x00", 9));
}

TEST(StdTcpDeviceTest, ProxyRefusalIsACloseWithoutConnect)
{
    Listener proxy;
    std::string request;
    // An 8-byte answer with no link bytes after it, which the device must treat as a refusal.
    std::thread server(ServeSocks4, std::ref(proxy), std::string("\x00\x5B\x00\x00\x00\x00\x00\x00", 8), &request);
    TcpDevice d;
    ASSERT_EQ(d->SocketDevice_SetProxy(PROXY_PROTOCOL_SOCKS4, "127.0.0.1", proxy.Port(), FALSE, nullptr, nullptr), S_OK);
    ASSERT_EQ(d->SocketDevice_Connect(nullptr, "192.0.2.9", 4242), S_OK);
    ASSERT_TRUE(d.ev->WaitClosed());
    EXPECT_EQ(d.ev->connects, 0);
    EXPECT_TRUE(d.ev->received.empty());
    server.join();
}

TEST(StdTcpDeviceTest, SilentProxyIsBoundedBySetupDeadline)
{
    Listener proxy; // accepts (backlog) but never answers
    TcpDevice d;
    d->SocketDevice_SetSetupTimeout(300);
    // The listener never answers, so the HTTP proxy setup can only end through the 300 ms setup
    // timeout set above.
    ASSERT_EQ(d->SocketDevice_SetProxy(PROXY_PROTOCOL_HTTP, "127.0.0.1", proxy.Port(), FALSE, nullptr, nullptr), S_OK);
    ASSERT_EQ(d->SocketDevice_Connect(nullptr, "192.0.2.9", 443), S_OK);
    EXPECT_TRUE(d.ev->WaitClosed(3000ms));
    EXPECT_EQ(d.ev->connects, 0);
}

} // namespace
