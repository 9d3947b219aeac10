// The TCP device through real proxy servers started here on loopback, each with
// its own configuration in a temporary folder and a free port: dante (SOCKS4,
// SOCKS5, SOCKS5 with user name and password), microsocks (SOCKS5, with and
// without user name and password) and tinyproxy (HTTP CONNECT, with and without
// Basic authorisation). Each proxy carries the device to an echo server.
//
// danted checks user names against the system's password files; its test user
// lives only in copies bind-mounted over them in a private mount namespace of the
// daemon (unshare), so the machine's own files are never touched.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "CryptoModule.h"
#include "Daemon.h"
#include "NetTestUtil.h"
#include "TestCerts.h"
#include "TestLinks.h"
#include "TestTcpDevice.h"

using namespace nettest;

namespace {

const char kUser[] = "cvproxyuser";
const char kPassword[] = "pr0xy-pass";
// openssl passwd -6 -salt cvnetsalt 'pr0xy-pass'
const char kPasswordHash[] = "$6$cvnetsalt$9qCJ/90A1ZjH7mXkBvV4lDODdZ.s0OBKi0XsgnkVbIT5QnZr7wBlS6Qgjsg0yl9tW/T8DKi.1lX/NsTl6kFAs/";

// An echo server on loopback for the life of the object.
class EchoServer {
public:
    EchoServer()
    {
        m_thread = std::thread([this] {
            while (!m_stop) {
                int c = m_listener.Accept(100);
                if (c < 0) continue;
                m_clients.emplace_back([c, this] {
                    char buf[4096];
                    while (!m_stop) {
                        pollfd p{c, POLLIN, 0};
                        if (poll(&p, 1, 100) <= 0) continue;
                        ssize_t n = recv(c, buf, sizeof buf, 0);
                        if (n <= 0) break;
                        WriteAll(c, std::string(buf, static_cast<size_t>(n)));
                    }
                    close(c);
                });
            }
        });
    }
    ~EchoServer()
    {
        m_stop = true;
        m_thread.join();
        for (auto& t : m_clients) t.join();
    }
    in_port_t Port() const { return m_listener.Port(); }

private:
    Listener m_listener;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<std::thread> m_clients;
};

// danted with one client method and one socks method ("none" or "username").
bool StartDante(Daemon& d, const char* method)
{
    if (!Exists("/usr/sbin/danted") || !Exists("/usr/bin/unshare")) return false;
    std::string conf = "logoutput: " + d.Dir() + "/danted.log\n"
                       "internal: 127.0.0.1 port = " + std::to_string(d.Port()) + "\n"
                       "external: 127.0.0.1\n"
                       "clientmethod: none\n"
                       "socksmethod: " + method + "\n"
                       "user.privileged: root\n"
                       "user.unprivileged: nobody\n"
                       "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                       "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n  socksmethod: " + method + "\n}\n";
    d.Write("danted.conf", conf);
    std::string danted = "exec /usr/sbin/danted -f " + d.Dir() + "/danted.conf -p " + d.Dir() + "/danted.pid";
    if (std::string(method) == "none") return d.Start({"/usr/sbin/danted", "-f", d.Dir() + "/danted.conf", "-p", d.Dir() + "/danted.pid"});
    // The test user exists only inside the daemon's mount namespace.
    std::ifstream passwd("/etc/passwd"), shadow("/etc/shadow");
    std::stringstream p, s;
    p << passwd.rdbuf() << kUser << ":x:64999:65534::/nonexistent:/usr/sbin/nologin\n";
    s << shadow.rdbuf() << kUser << ":" << kPasswordHash << ":19000:0:99999:7:::\n";
    d.Write("passwd", p.str());
    d.Write("shadow", s.str());
    chmod((d.Dir() + "/shadow").c_str(), 0600);
    std::string script = "mount --bind " + d.Dir() + "/passwd /etc/passwd && mount --bind " + d.Dir() +
                         "/shadow /etc/shadow && " + danted;
    return d.Start({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script});
}

bool StartMicrosocks(Daemon& d, bool auth)
{
    if (!Exists("/usr/bin/microsocks")) return false;
    std::vector<std::string> argv = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(d.Port())};
    if (auth) argv.insert(argv.end(), {"-u", kUser, "-P", kPassword});
    return d.Start(argv);
}

bool StartTinyproxy(Daemon& d, bool auth)
{
    if (!Exists("/usr/bin/tinyproxy")) return false;
    std::string conf = "Port " + std::to_string(d.Port()) + "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                       "MaxClients 20\nLogFile \"" + d.Dir() + "/tinyproxy.log\"\nLogLevel Info\n";
    if (auth) conf += std::string("BasicAuth ") + kUser + " " + kPassword + "\n";
    d.Write("tinyproxy.conf", conf);
    return d.Start({"/usr/bin/tinyproxy", "-d", "-c", d.Dir() + "/tinyproxy.conf"});
}

// Carries a device through the proxy to the target (an echo server) and back; returns false
// when the link closed without carrying the bytes.
bool EchoThrough(int type, in_port_t proxyPort, const char* user, const char* password, in_port_t target)
{
    TcpDevice d;
    d->SocketDevice_SetSetupTimeout(5000);
    EXPECT_EQ(d->SocketDevice_SetProxy(type, "127.0.0.1", proxyPort, user != nullptr, user, password), S_OK);
    EXPECT_EQ(d->SocketDevice_Connect(nullptr, "127.0.0.1", target), S_OK);
    if (!d.ev->WaitFor([&] { return d.ev->connects == 1 || d.ev->closes == 1; }, 8000ms)) return false;
    if (d.ev->connects != 1) return false;
    std::string msg = "through the proxy and back";
    EXPECT_EQ(d->SocketDevice_Send(reinterpret_cast<const BYTE*>(msg.data()), static_cast<DWORD>(msg.size())), S_OK);
    if (!d.ev->WaitReceived(msg.size())) return false;
    EXPECT_EQ(d.ev->received, msg);
    return true;
}

TEST(ProxyDaemonTest, DanteSocks4AndSocks5WithoutAuthentication)
{
    Daemon d;
    if (!StartDante(d, "none")) GTEST_SKIP() << "danted did not start: " << d.Output();
    EchoServer echo;
    EXPECT_TRUE(EchoThrough(PROXY_PROTOCOL_SOCKS4, d.Port(), nullptr, nullptr, echo.Port()));
    EXPECT_TRUE(EchoThrough(PROXY_PROTOCOL_SOCKS4_OLD, d.Port(), nullptr, nullptr, echo.Port()));
    EXPECT_TRUE(EchoThrough(PROXY_PROTOCOL_SOCKS5, d.Port(), nullptr, nullptr, echo.Port()));
}

TEST(ProxyDaemonTest, DanteSocks5UserNameAndPassword)
{
    Daemon d;
    if (!StartDante(d, "username")) GTEST_SKIP() << "danted did not start: " << d.Output();
    EchoServer echo;
    EXPECT_TRUE(EchoThrough(PROXY_PROTOCOL_SOCKS5, d.Port(), kUser, kPassword, echo.Port()));
    EXPECT_FALSE(EchoThrough(PROXY_PROTOCOL_SOCKS5, d.Port(), kUser, "wrong", echo.Port()));
    EXPECT_FALSE(EchoThrough(PROXY_PROTOCOL_SOCKS5, d.Port(), nullptr, nullptr, echo.Port()));
    // SOCKS4 has no password: a proxy that insists on one refuses it.
    EXPECT_FALSE(EchoThrough(PROXY_PROTOCOL_SOCKS4, d.Port(), nullptr, nullptr, echo.Port()));
}

TEST(ProxyDaemonTest, MicrosocksWithAndWithoutAuthentication)
{
    EchoServer echo;
    {
        Daemon d;
        if (!StartMicrosocks(d, false)) GTEST_SKIP() << "microsocks did not start: " << d.Output();
        EXPECT_TRUE(EchoThrough(PROXY_PROTOCOL_SOCKS5, d.Port(), nullptr, nullptr, echo.Port()));
    }
    Daemon d;
    ASSERT_TRUE(StartMicrosocks(d, true)) << d.Output();
    EXPECT_TRUE(EchoThrough(PROXY_PROTOCOL_SOCKS5, d.Port(), kUser, kPassword, echo.Port()));
    EXPECT_FALSE(EchoThrough(PROXY_PROTOCOL_SOCKS5, d.Port(), kUser, "wrong", echo.Port()));
}

TEST(ProxyDaemonTest, TinyproxyHttpConnectWithAndWithoutBasicAuth)
{
    EchoServer echo;
    {
        Daemon d;
        if (!StartTinyproxy(d, false)) GTEST_SKIP() << "tinyproxy did not start: " << d.Output();
        EXPECT_TRUE(EchoThrough(PROXY_PROTOCOL_HTTP, d.Port(), nullptr, nullptr, echo.Port()));
    }
    Daemon d;
    ASSERT_TRUE(StartTinyproxy(d, true)) << d.Output();
    EXPECT_TRUE(EchoThrough(PROXY_PROTOCOL_HTTP, d.Port(), kUser, kPassword, echo.Port()));
    EXPECT_FALSE(EchoThrough(PROXY_PROTOCOL_HTTP, d.Port(), kUser, "wrong", echo.Port())); // 407
    EXPECT_FALSE(EchoThrough(PROXY_PROTOCOL_HTTP, d.Port(), nullptr, nullptr, echo.Port()));
    // A target the proxy cannot reach: tinyproxy answers 500, the link closes.
    EXPECT_FALSE(EchoThrough(PROXY_PROTOCOL_HTTP, d.Port(), kUser, kPassword, ClosedPort()));
}

// A framed link under TLS through each kind of proxy to our own TLS server link:
// the proxy carries the connect, the handshake and the packets.
TEST(ProxyDaemonTest, TlsFramedLinkThroughEachProxyKind)
{
    CryptoModule::Initialize();
    TestCerts certs;
    SSL_CTX* serverCtx = nullptr;
    SSL_CTX* clientCtx = nullptr;
    ASSERT_EQ(CryptoModule::CreateServerSSLContext(&serverCtx, certs.CertFile().c_str(), certs.KeyFile().c_str()), S_OK);
    ASSERT_EQ(CryptoModule::CreateClientSSLContext(&clientCtx, certs.CaFile().c_str()), S_OK);
    Daemon dante, tiny;
    if (!StartDante(dante, "none") || !StartTinyproxy(tiny, true)) GTEST_SKIP() << "proxies did not start";
    struct Case {
        int type;
        in_port_t port;
        const char* user;
    } cases[] = {{PROXY_PROTOCOL_SOCKS4, dante.Port(), nullptr},
                 {PROXY_PROTOCOL_SOCKS5, dante.Port(), nullptr},
                 {PROXY_PROTOCOL_HTTP, tiny.Port(), kUser}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Listener listener;
        TcpLink client, server;
        ASSERT_EQ(client->SocketBase_Initialize(TCPBASE_SSL_CLIENT, clientCtx, TRUE), S_OK);
        ASSERT_EQ(server->SocketBase_Initialize(TCPBASE_SSL_SERVER, serverCtx, TRUE), S_OK);
        ASSERT_EQ(client->SocketBase_SetProxy(c.type, "127.0.0.1", c.port, c.user != nullptr, c.user, kPassword), S_OK);
        ASSERT_EQ(client->SocketBase_Connect(nullptr, "localhost", listener.Port()), S_OK);
        ASSERT_EQ(server->SocketBase_Accept(nullptr, listener.Accept()), S_OK);
        ASSERT_TRUE(client.WaitConnected());
        ASSERT_TRUE(server.WaitConnected());
        CNetData p = MakePacket(PT_COMPUTER, MT_PEER_DATA, "via proxy");
        ASSERT_EQ(client->SocketBase_SendMsg(&p), S_OK);
        ASSERT_TRUE(server.WaitPackets(1));
        EXPECT_EQ(server.ev->packets[0], "3/96/1/0/via proxy");
    }
    CryptoModule::FreeSSLContext(&serverCtx);
    CryptoModule::FreeSSLContext(&clientCtx);
}

} // namespace
