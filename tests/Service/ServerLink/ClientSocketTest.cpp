#include "LoopbackListener.h"
#include "ClientSocket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "ServerLinkTestUtil.h"

using namespace sltest;

namespace {

class Events : public IClientSocketCallback {
public:
    void OnNewMsg(CNetData* p) override { reports.Add("msg " + std::to_string(p->Mt)); }
    void OnConnect() override { reports.Add("connect"); }
    void OnClose(HRESULT hr) override { reports.Add(FAILED(hr) ? "close failed" : "close"); }
    Reports reports;
};

class ClientSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        uint16_t p = 0;
        m_fd = ListenOnLoopback(4, &p);
        port = p;
    }
    void TearDown() override
    {
        if (m_peer >= 0) close(m_peer);
        close(m_fd);
    }
    int Accept()
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return -1;
        if (m_peer >= 0) close(m_peer);
        m_peer = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        return m_peer;
    }

    // The receive thread may still report after the test's last look: the
    // callback goes first, as the link's owner does it, and the socket's
    // threads are waited for, so that none runs on into the next test.
    static void Done(CClientSocket* s)
    {
        s->ClearCallback();
        s->Close();
        s->WaitEnded();
        s->Release();
    }

    // True once the link's close has been reported (its receive thread is done
    // with the link).
    bool CloseReported()
    {
        return events.reports.WaitCount(1) && PumpUntil([&] {
                   std::lock_guard<std::mutex> g(events.reports.m);
                   return !events.reports.items.empty() && events.reports.items.back().rfind("close", 0) == 0;
               });
    }

    FeatureScope features{{"SSL", "0"}, {"TcpHeartBeat", "0"}};
    Events events;
    int port = 0;

private:
    int m_fd = -1;
    int m_peer = -1;
};

TEST_F(ClientSocketTest, NoTlsContextWithSslOff)
{
    EXPECT_EQ(CClientSocket::GlobalInitialize(), S_OK);
    EXPECT_EQ(CClientSocket::GetSSLContext(), nullptr);
}

TEST(ClientSocketTls, ContextWithSslOn)
{
    FeatureScope on{{"SSL", "1"}};
    ASSERT_EQ(CClientSocket::GlobalInitialize(), S_OK);
    SSL_CTX* context = CClientSocket::GetSSLContext();
    ASSERT_NE(context, nullptr);
    EXPECT_GE(SSL_CTX_get_min_proto_version(context), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(context) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
    CClientSocket::GlobalUninitialize();
    EXPECT_EQ(CClientSocket::GetSSLContext(), nullptr);
}

TEST_F(ClientSocketTest, ConnectsByNameAndClosesOnce)
{
    CClientSocket* s = nullptr;
    ASSERT_EQ(CClientSocket::Create(FALSE, "d", &events, &s), S_OK);
    EXPECT_EQ(s->Connect(nullptr, "localhost", 0), E_INVALIDARG);
    ASSERT_EQ(s->Connect(nullptr, "localhost", port), S_OK);
    EXPECT_EQ(s->Connect(nullptr, "localhost", port), E_UNEXPECTED);
    ASSERT_GE(Accept(), 0);
    ASSERT_TRUE(events.reports.WaitCount(1));
    s->Close();
    ASSERT_TRUE(events.reports.WaitCount(2));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(events.reports.Take(), (std::vector<std::string>{"connect", "close"}));
    void* out = nullptr;
    EXPECT_EQ(s->QueryInterface(GUID_NULL, &out), E_NOINTERFACE);
    Done(s);
}

TEST_F(ClientSocketTest, UnknownNameEndsInOneClose)
{
    CClientSocket* s = nullptr;
    ASSERT_EQ(CClientSocket::Create(FALSE, "d", &events, &s), S_OK);
    ASSERT_EQ(s->Connect(nullptr, "no-such-server.invalid", port), S_OK);
    ASSERT_TRUE(events.reports.WaitCount(1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(events.reports.Take(), std::vector<std::string>{"close failed"});
    Done(s);
}

TEST_F(ClientSocketTest, ClearedCallbackHearsNothing)
{
    CClientSocket* s = nullptr;
    ASSERT_EQ(CClientSocket::Create(FALSE, "d", &events, &s), S_OK);
    s->ClearCallback();
    ASSERT_EQ(s->Connect(nullptr, "127.0.0.1", port), S_OK);
    ASSERT_GE(Accept(), 0);
    s->Close();
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(events.reports.Take().empty());
    Done(s);
}

TEST_F(ClientSocketTest, CloseBeforeTheConnectionExistsStillEndsIt)
{
    CClientSocket* s = nullptr;
    ASSERT_EQ(CClientSocket::Create(FALSE, "d", &events, &s), S_OK);
    ASSERT_EQ(s->Connect(nullptr, "localhost", port), S_OK);
    s->Close(); // likely while the worker still looks the name up
    ASSERT_TRUE(CloseReported());
    Done(s);
}

TEST_F(ClientSocketTest, AgentModeSendsTheConnectInfoFirst)
{
    CClientSocket* s = nullptr;
    ASSERT_EQ(CClientSocket::Create(TRUE, "corp.example", &events, &s), S_OK);
    ASSERT_EQ(s->Connect(nullptr, "127.0.0.1", port), S_OK);
    int peer = Accept();
    ASSERT_GE(peer, 0);
    BYTE block[265];
    size_t got = 0;
    while (got < sizeof block) {
        ssize_t n = recv(peer, block + got, sizeof block - got, 0);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(memcmp(block + 4, "A1A1", 4), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(block + 8), "corp.example");
    EXPECT_TRUE(events.reports.Take().empty()); // not connected before the reply
    s->Close();
    // The receive thread's end reads the settings, which the fixture resets.
    ASSERT_TRUE(CloseReported());
    Done(s);
}

TEST_F(ClientSocketTest, ServerThatNeverSpeaksIsGivenUpAfterTheSetUpLimit)
{
    // Set-up limit KeepAliveTime + KeepAliveProbes x KeepAliveIntvl = 2 s, from
    // the connect to the server's first packet; the link is up (no TLS) at once.
    FeatureScope limits{{"SSL", "0"}, {"TcpHeartBeat", "0"}, {"KeepAliveIntvl", "1"}, {"KeepAliveTime", "1"},
                        {"KeepAliveProbes", "1"}};
    for (bool speaks : {false, true}) {
        SCOPED_TRACE(speaks ? "server answers" : "server silent");
        Events ev;
        CClientSocket* s = nullptr;
        ASSERT_EQ(CClientSocket::Create(FALSE, "d", &ev, &s), S_OK);
        ASSERT_EQ(s->Connect(nullptr, "127.0.0.1", port), S_OK);
        int peer = Accept();
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(ev.reports.WaitCount(1));
        if (speaks) {
            CComputerConnectResponse answer = ConnectAccepted();
            CNetData packet;
            ASSERT_EQ(packet.Pack(1, MT_COMPUTER_CONNECT_RESPONSE, &answer), S_OK);
            packet.SetSeq(1);
            ASSERT_EQ(send(peer, packet.GetBuffer(), packet.Length + NETDATA_HEADER_SIZE, MSG_NOSIGNAL),
                      static_cast<ssize_t>(packet.Length + NETDATA_HEADER_SIZE));
            // Well past the limit: the link stays.
            EXPECT_FALSE(ev.reports.WaitCount(3, 4s));
            EXPECT_EQ(ev.reports.Take(), (std::vector<std::string>{"connect", "msg 34"}));
        } else {
            // Given up within the limit and the receive loop's one-second look.
            EXPECT_TRUE(ev.reports.WaitCount(2, 8s));
            EXPECT_EQ(ev.reports.Take(), (std::vector<std::string>{"connect", "close"}));
        }
        Done(s);
    }
}

// A server that reads nothing: queued packets never hold up the caller, those
// beyond the bound are refused at once, and the link's end drops the rest.
TEST_F(ClientSocketTest, QueuedPacketsNeverWaitForAServerThatReadsNothing)
{
    CNetData packet;
    const std::string body(1u << 20, 'q');
    ASSERT_EQ(packet.Init(PT_USER, 64, body.data(), static_cast<DWORD>(body.size())), S_OK);
    CClientSocket* s = nullptr;
    ASSERT_EQ(CClientSocket::Create(FALSE, "d", &events, &s), S_OK);
    EXPECT_EQ(s->PostMsg(&packet), E_SOCKET_NOTCONN);
    ASSERT_EQ(s->Connect(nullptr, "127.0.0.1", port), S_OK);
    int peer = Accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(events.reports.WaitCount(1));
    HRESULT hr = S_OK;
    int queued = 0;
    while (queued < 256 && (hr = s->PostMsg(&packet)) == S_OK) queued++;
    EXPECT_EQ(hr, E_SOCKET_NOBUFS);
    EXPECT_GE(queued, static_cast<int>(CLIENTSOCKET_POST_MAX_BYTES / (body.size() + NETDATA_HEADER_SIZE)));
    EXPECT_EQ(s->PostMsg(nullptr), E_INVALIDARG);

    shutdown(peer, SHUT_RDWR); // the server goes: so does what waited to be sent
    ASSERT_TRUE(CloseReported());
    EXPECT_EQ(s->PostMsg(&packet), E_SOCKET_NOTCONN);
    EXPECT_EQ(events.reports.Take(), (std::vector<std::string>{"connect", "close"}));
    Done(s);
}

TEST_F(ClientSocketTest, AgentModeDomainTooLongClosesTheLink)
{
    CClientSocket* s = nullptr;
    ASSERT_EQ(CClientSocket::Create(TRUE, std::string(257, 'x'), &events, &s), S_OK);
    ASSERT_EQ(s->Connect(nullptr, "127.0.0.1", port), S_OK);
    ASSERT_GE(Accept(), 0);
    ASSERT_TRUE(events.reports.WaitCount(1));
    EXPECT_EQ(events.reports.Take().front().rfind("close", 0), 0u);
    Done(s);
}

} // namespace
