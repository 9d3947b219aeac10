// The proxy negotiation byte by byte against a scripted device: requests as sent,
// answers fed in pieces, refusals and the bounds on lengths.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "ProxyClient.h"

namespace {

using Bytes = std::vector<BYTE>;

struct FakeDevice : IProxyConnectorCallback {
    std::string connectHost;
    in_port_t connectPort = 0;
    std::vector<Bytes> sent;
    int receiveCalls = 0;
    int onConnect = 0;
    HRESULT sendResult = S_OK;

    HRESULT ProxyCallback_Connect(const char* host, in_port_t port) override
    {
        connectHost = host;
        connectPort = port;
        return S_OK;
    }
    HRESULT ProxyCallback_Send(const BYTE* data, DWORD size) override
    {
        sent.emplace_back(data, data + size);
        return sendResult;
    }
    HRESULT ProxyCallback_Receive() override
    {
        ++receiveCalls;
        return S_OK;
    }
    void ProxyCallback_OnConnect(HRESULT hr) override
    {
        EXPECT_EQ(hr, S_OK);
        ++onConnect;
    }
};

// Names that are not dotted addresses never resolve here, so the tests never
// depend on (or send) a name lookup.
struct TestProxyClient : CProxyClient {
    HRESULT _ResolveTarget(const char* host, in_addr_t* address) override
    {
        in_addr a{};
        if (inet_pton(AF_INET, host, &a) != 1) return E_INVALIDARG;
        *address = a.s_addr;
        return S_OK;
    }
};

Bytes B(std::initializer_list<int> v)
{
    Bytes b;
    for (int x : v) b.push_back(static_cast<BYTE>(x));
    return b;
}
Bytes S(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class ProxyClientTest : public ::testing::Test {
protected:
    FakeDevice dev;
    TestProxyClient proxy;

    void Start(int type, const char* target, in_port_t port, const char* user = nullptr, const char* pass = nullptr)
    {
        ASSERT_EQ(proxy.Setup(type, &dev, "10.9.8.7", 1080, user != nullptr, user, pass), S_OK);
        ASSERT_EQ(proxy.Connect(target, port), S_OK);
        EXPECT_EQ(dev.connectHost, "10.9.8.7");
        EXPECT_EQ(dev.connectPort, 1080);
        ASSERT_EQ(proxy.OnConnected(), S_OK);
        EXPECT_EQ(dev.receiveCalls, 1);
    }
    // Feeds the bytes in blocks of `piece`; returns the bytes of the last block
    // not consumed, or -1 when a call failed.
    int Feed(const Bytes& b, size_t piece = 0)
    {
        if (piece == 0) piece = b.size();
        int left = 0;
        for (size_t off = 0; off < b.size(); off += piece) {
            DWORD n = static_cast<DWORD>(std::min(piece, b.size() - off));
            DWORD consumed = 0;
            HRESULT hr = proxy.OnReceive(b.data() + off, n, &consumed);
            if (FAILED(hr)) return -1;
            left = static_cast<int>(n - consumed);
        }
        return left;
    }
};

TEST_F(ProxyClientTest, Socks4RequestAndByteWiseAnswerWithTrailingLinkBytes)
{
    Start(PROXY_PROTOCOL_SOCKS4, "192.0.2.5", 443);
    ASSERT_EQ(dev.sent.size(), 1u);
    EXPECT_EQ(dev.sent[0], B({4, 1, 0x01, 0xBB, 192, 0, 2, 5, 0}));
    Bytes answer = B({0, 90, 0, 0, 0, 0, 0, 0});
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(Feed(Bytes{answer[i]}), 0);
        EXPECT_EQ(dev.onConnect, 0);
    }
    // The eighth byte arrives with two bytes of the link behind it.
    EXPECT_EQ(Feed(B({0, 0xFE, 0x01})), 2);
    EXPECT_EQ(dev.onConnect, 1);
}

TEST_F(ProxyClientTest, Socks4aSendsTheNameTheProxyResolves)
{
    Start(PROXY_PROTOCOL_SOCKS4_OLD, "server.example", 32976);
    Bytes want = Cat(B({4, 1, 0x80, 0xD0, 0, 0, 0, 1, 0}), Cat(S("server.example"), B({0})));
    EXPECT_EQ(dev.sent[0], want);
}

TEST_F(ProxyClientTest, Socks4RefusalFails)
{
    Start(PROXY_PROTOCOL_SOCKS4, "192.0.2.5", 443);
    EXPECT_EQ(Feed(B({0, 91, 0, 0, 0, 0, 0, 0})), -1);
    EXPECT_EQ(dev.onConnect, 0);
}

TEST_F(ProxyClientTest, Socks5WithoutAuthentication)
{
    Start(PROXY_PROTOCOL_SOCKS5, "192.0.2.5", 80);
    EXPECT_EQ(dev.sent[0], B({5, 1, 0}));
    EXPECT_EQ(Feed(B({5, 0})), 0);
    ASSERT_EQ(dev.sent.size(), 2u);
    EXPECT_EQ(dev.sent[1], B({5, 1, 0, 1, 192, 0, 2, 5, 0, 80}));
    // IPv4 answer split 3 + 7, with one link byte behind it.
    EXPECT_EQ(Feed(B({5, 0, 0})), 0);
    EXPECT_EQ(dev.onConnect, 0);
    EXPECT_EQ(Feed(B({1, 1, 2, 3, 4, 0, 9, 0x77})), 1);
    EXPECT_EQ(dev.onConnect, 1);
}

TEST_F(ProxyClientTest, Socks5UserPasswordAndDomainName)
{
    Start(PROXY_PROTOCOL_SOCKS5, "host.example", 443, "alice", "s3cret");
    EXPECT_EQ(dev.sent[0], B({5, 2, 0, 2}));
    EXPECT_EQ(Feed(B({5, 2})), 0);
    EXPECT_EQ(dev.sent[1], Cat(Cat(B({1, 5}), S("alice")), Cat(B({6}), S("s3cret"))));
    EXPECT_EQ(Feed(B({1, 0})), 0);
    EXPECT_EQ(dev.sent[2], Cat(Cat(B({5, 1, 0, 3, 12}), S("host.example")), B({0x01, 0xBB})));
    // A domain-name answer with a 255-byte name is taken whole: 262 bytes.
    Bytes answer = Cat(B({5, 0, 0, 3, 255}), Bytes(255, 'a'));
    answer.push_back(0);
    answer.push_back(80);
    ASSERT_EQ(answer.size(), 262u);
    EXPECT_EQ(Feed(answer, 100), 0);
    EXPECT_EQ(dev.onConnect, 1);
}

TEST_F(ProxyClientTest, Socks5IPv6AnswerInOneBlock)
{
    Start(PROXY_PROTOCOL_SOCKS5, "192.0.2.5", 80);
    Feed(B({5, 0}));
    Bytes answer = Cat(B({5, 0, 0, 4}), Bytes(18, 1));
    EXPECT_EQ(Feed(answer), 0);
    EXPECT_EQ(dev.onConnect, 1);
}

TEST_F(ProxyClientTest, Socks5Refusals)
{
    struct Case {
        const char* name;
        const char* user;
        std::vector<Bytes> answers; // the last one must fail
    } cases[] = {
        {"no acceptable method", nullptr, {B({5, 255})}},
        {"method 2 without credentials", nullptr, {B({5, 2})}},
        {"wrong version", nullptr, {B({4, 0})}},
        {"unknown method", "u", {B({5, 1})}},
        {"authentication refused", "u", {B({5, 2}), B({1, 1})}},
        {"connect refused", nullptr, {B({5, 0}), B({5, 5, 0, 1, 0})}},
        {"bad address type", nullptr, {B({5, 0}), B({5, 0, 0, 9, 0})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice d;
        TestProxyClient p;
        ASSERT_EQ(p.Setup(PROXY_PROTOCOL_SOCKS5, &d, "10.0.0.1", 1080, c.user != nullptr, c.user, "pw"), S_OK);
        ASSERT_EQ(p.Connect("192.0.2.1", 1), S_OK);
        ASSERT_EQ(p.OnConnected(), S_OK);
        for (size_t i = 0; i < c.answers.size(); ++i) {
            DWORD consumed = 0;
            HRESULT hr = p.OnReceive(c.answers[i].data(), static_cast<DWORD>(c.answers[i].size()), &consumed);
            if (i + 1 < c.answers.size())
                EXPECT_EQ(hr, S_OK);
            else
                EXPECT_TRUE(FAILED(hr));
        }
        EXPECT_EQ(d.onConnect, 0);
    }
}

TEST_F(ProxyClientTest, LengthsOverOneByteAreRefusedNotCut)
{
    std::string longText(256, 'x');
    FakeDevice d;
    TestProxyClient p;
    EXPECT_EQ(p.Setup(PROXY_PROTOCOL_SOCKS5, &d, "10.0.0.1", 1080, TRUE, longText.c_str(), "pw"), E_INVALIDARG);
    EXPECT_EQ(p.Setup(PROXY_PROTOCOL_SOCKS5, &d, "10.0.0.1", 1080, TRUE, "u", longText.c_str()), E_INVALIDARG);
    std::string max(255, 'y');
    EXPECT_EQ(p.Setup(PROXY_PROTOCOL_SOCKS5, &d, "10.0.0.1", 1080, TRUE, max.c_str(), max.c_str()), S_OK);
    std::string longName = std::string(252, 'h') + ".com"; // 256 bytes
    EXPECT_EQ(p.Connect(longName.c_str(), 80), E_INVALIDARG);
    EXPECT_TRUE(d.sent.empty());
    EXPECT_TRUE(d.connectHost.empty());
}

TEST_F(ProxyClientTest, HttpConnectPlainAndWithBasicAuthorisation)
{
    Start(PROXY_PROTOCOL_HTTP, "server.example", 32976);
    EXPECT_EQ(dev.sent[0], S("CONNECT server.example:32976 HTTP/1.1\r\nHost: server.example:32976\r\n\r\n"));

    FakeDevice d;
    TestProxyClient p;
    ASSERT_EQ(p.Setup(PROXY_PROTOCOL_HTTP, &d, "10.0.0.1", 3128, TRUE, "Aladdin", "open sesame"), S_OK);
    ASSERT_EQ(p.Connect("192.0.2.1", 443), S_OK);
    ASSERT_EQ(p.OnConnected(), S_OK);
    EXPECT_EQ(d.sent[0], S("CONNECT 192.0.2.1:443 HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\nHost: 192.0.2.1:443\r\n"
                           "Content-Length: 0\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n"
                           "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"));
}

TEST_F(ProxyClientTest, HttpAnswers)
{
    struct Case {
        const char* answer;
        bool ok;
        int trailing; // bytes behind the empty line, left for the link
    } cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", true, 0},
        {"HTTP/1.0 200 OK\r\nProxy-Agent: x\r\n\r\nAB", true, 2},
        {"HTTP/1.1 204 No Content\r\n\r\n", true, 0},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nX-Note: 200\r\n\r\n", false, 0},
        {"HTTP/1.1 403 Forbidden 200\r\n\r\n", false, 0},
        {"HTTP/1.1 2000 Odd\r\n\r\n", false, 0},
        {"SOCKS/ 200\r\n\r\n", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        for (size_t piece : {size_t(0), size_t(1), size_t(7)}) {
            FakeDevice d;
            TestProxyClient p;
            ASSERT_EQ(p.Setup(PROXY_PROTOCOL_HTTP, &d, "10.0.0.1", 3128, FALSE, nullptr, nullptr), S_OK);
            ASSERT_EQ(p.Connect("192.0.2.1", 443), S_OK);
            ASSERT_EQ(p.OnConnected(), S_OK);
            Bytes a = S(c.answer);
            if (piece == 0) piece = a.size();
            int left = 0;
            bool failed = false;
            for (size_t off = 0; off < a.size() && !failed && d.onConnect == 0; off += piece) {
                DWORD n = static_cast<DWORD>(std::min(piece, a.size() - off)), consumed = 0;
                failed = FAILED(p.OnReceive(a.data() + off, n, &consumed));
                left = static_cast<int>(a.size() - off - consumed);
            }
            EXPECT_EQ(!failed && d.onConnect == 1, c.ok);
            if (c.ok) {
                EXPECT_EQ(left, c.trailing);
            }
        }
    }
}

TEST_F(ProxyClientTest, HttpAnswerNotStartingWithHttpFailsAtTheSixthByte)
{
    Start(PROXY_PROTOCOL_HTTP, "192.0.2.1", 443);
    Bytes a = S("HTTPX/1.1 200");
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(Feed(Bytes{a[i]}), 0);
    EXPECT_EQ(Feed(Bytes{a[5]}), -1);
}

TEST_F(ProxyClientTest, HttpAnswerWithoutEndIsBounded)
{
    Start(PROXY_PROTOCOL_HTTP, "192.0.2.1", 443);
    Bytes head = S("HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(Feed(head), 0);
    Bytes filler(1024, 'x');
    int result = 0;
    for (int i = 0; i < 20 && result == 0; ++i) result = Feed(filler);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(dev.onConnect, 0);
}

TEST_F(ProxyClientTest, TargetsThatCouldInjectLinesAreRefused)
{
    for (const char* host : {"evil.example\r\nX-Injected: 1", "a b", "tab\there", "", "del\x7f"}) {
        SCOPED_TRACE(host);
        FakeDevice d;
        TestProxyClient p;
        ASSERT_EQ(p.Setup(PROXY_PROTOCOL_HTTP, &d, "10.0.0.1", 3128, FALSE, nullptr, nullptr), S_OK);
        EXPECT_EQ(p.Connect(host, 443), E_INVALIDARG);
        EXPECT_TRUE(d.connectHost.empty());
    }
}

TEST_F(ProxyClientTest, SetupAndStateErrors)
{
    FakeDevice d;
    TestProxyClient p;
    EXPECT_EQ(p.Setup(5, &d, "h", 1, FALSE, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(p.Connect("192.0.2.1", 1), E_INVALIDARG); // no callback yet
    EXPECT_EQ(p.OnConnected(), E_FAIL);                  // no CONNECT in progress
    ASSERT_EQ(p.Setup(PROXY_PROTOCOL_NONE, &d, nullptr, 0, FALSE, nullptr, nullptr), S_OK);
    EXPECT_EQ(p.Connect("192.0.2.1", 77), S_OK); // type 0: straight to the target
    EXPECT_EQ(d.connectHost, "192.0.2.1");
    EXPECT_EQ(d.connectPort, 77);
    // Idle: nothing is consumed and the bytes are the link's.
    BYTE x[3] = {1, 2, 3};
    DWORD consumed = 9;
    EXPECT_EQ(p.OnReceive(x, 3, &consumed), 3);
    EXPECT_EQ(consumed, 0u);
    // A failed first send is returned and the step does not advance.
    FakeDevice failing;
    failing.sendResult = E_FAIL;
    TestProxyClient q;
    ASSERT_EQ(q.Setup(PROXY_PROTOCOL_SOCKS5, &failing, "10.0.0.1", 1080, FALSE, nullptr, nullptr), S_OK);
    ASSERT_EQ(q.Connect("192.0.2.1", 1), S_OK);
    EXPECT_EQ(q.OnConnected(), E_FAIL);
    EXPECT_EQ(failing.receiveCalls, 0);
}

} // namespace
