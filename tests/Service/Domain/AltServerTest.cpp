// The alternate-server setting and the external-address request, against a
// loopback HTTP server of the test.
#include "AltServer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "DomainSettings.h"
#include "FeatureSettings.h"
#include "Result.h"
#include "TestHttpServer.h"

namespace {

// A minimal 200 header with no Content-Length, so whatever follows is read as the body up to the
// end of the answer.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";

TEST(ExternalIPAnswer, Table)
{
    struct Case {
        std::string answer;
        bool ok;
        const char* ip;
    };
    // The test expects success only for an HTTP/1.1 200 answer with the blank line that ends the
    // headers, whose body, after trimming white space, is exactly one four-part dotted address
    // other than all-ones. A Content-Length must match the body, chunks are joined, and a bad
    // chunk size fails.
    const Case cases[] = {
        {kOk + "203.0.113.7", true, "203.0.113.7"},
        {kOk + "203.0.113.7\r\n", true, "203.0.113.7"}, // trimmed, so it can equal a host text
        {kOk + "  203.0.113.7 \n", true, "203.0.113.7"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n203.0.113.7", true, "203.0.113.7"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n203.0.113.7", false, nullptr}, // cut short
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n203.0.\r\n5\r\n113.7\r\n0\r\n\r\n", true,
         "203.0.113.7"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, nullptr},
        {"HTTP/1.0 200 OK\r\n\r\n203.0.113.7", false, nullptr},
        {"HTTP/1.1 302 Found\r\nLocation: x\r\n\r\n203.0.113.7", false, nullptr},
        {"HTTP/1.1 200 OK\r\n203.0.113.7", false, nullptr}, // no blank line
        {kOk, false, nullptr},
        {kOk + "255.255.255.255", false, nullptr},
        {kOk + "203.0.113", false, nullptr},
        {kOk + "127", false, nullptr},
        {kOk + "203.0.113.7 extra", false, nullptr},
        {kOk + "<html>203.0.113.7</html>", false, nullptr},
        {"", false, nullptr},
        {"HTTP/1.1 200", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // The seed proves that a failed parse leaves the output as it was.
        std::string ip = "untouched";
        EXPECT_EQ(c.ok ? S_OK : E_FAIL, CAltServer::ParseExternalIPAnswer(c.answer, ip));
        EXPECT_EQ(c.ok ? c.ip : "untouched", ip);
    }
}

TEST(ExternalIPRequest, ReadsTheWholeAnswerWithinTheTimeOut)
{
    CTestHttpServer server;
    std::string ip;
    server.SetAnswer(kOk + "198.51.100.2\n");
    // The last argument bounds the wait; the silent-server case below shows 300 ends well within 2
    // seconds.
    ASSERT_EQ(S_OK, CAltServer::GetExternalIP(server.HostPort(), ip, 3000));
    EXPECT_EQ("198.51.100.2", ip);
    // The request is compared byte for byte: path /ip.php, the host:port text as Host, and
    // Connection: close, so the server ends the answer by closing.
    EXPECT_EQ("GET /ip.php HTTP/1.1\r\nHost: " + server.HostPort() + "\r\nConnection: close\r\n\r\n",
              server.LastRequest());

    // The body in a second segment is still read.
    server.SetAnswer(kOk, "198.51.100.3");
    // A second argument makes the server send the body as a separate segment, so reading must go
    // on past the headers.
    ASSERT_EQ(S_OK, CAltServer::GetExternalIP(server.HostPort(), ip, 3000));
    EXPECT_EQ("198.51.100.3", ip);

    // A silent server fails at the time-out instead of holding the caller.
    server.SetAnswer("", "", true);
    auto start = std::chrono::steady_clock::now();
    // The server accepts but never answers; GetExternalIP must give up at its time-out instead of
    // waiting for the peer to close.
    EXPECT_EQ(E_FAIL, CAltServer::GetExternalIP(server.HostPort(), ip, 300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    // An endless answer stops at the cap.
    server.SetAnswer(kOk + std::string(EXTERNAL_ADDRESS_MAX_ANSWER + 10, ' ') + "198.51.100.4");
    // The padding alone exceeds EXTERNAL_ADDRESS_MAX_ANSWER, so reading stops before the address
    // is reached and the call fails.
    EXPECT_EQ(E_FAIL, CAltServer::GetExternalIP(server.HostPort(), ip, 3000));
}

TEST(ExternalIPRequest, UnreachableOrUnknownHostFails)
{
    std::string ip;
    // A port nothing listens on: bind one, close it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the kernel choose a free loopback port; getsockname reads it back,
    // and after the close nothing listens there, so the connect is refused.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    EXPECT_EQ(E_FAIL, CAltServer::GetExternalIP("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), ip, 1000));
    // The .invalid top-level name is reserved and never resolves, so this exercises the
    // name-lookup failure.
    EXPECT_EQ(E_FAIL, CAltServer::GetExternalIP("no-such-host.invalid:80", ip, 1000));
}

// Settings come from a Feature.ini in a temporary folder.
class AltServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/altserver-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        m_dir = tmpl;
        // Clears any outcome a CAltServer remembered, since it evaluates its setting only once.
        m_alt.Reset();
    }
    void TearDown() override
    {
        unlink((m_dir + "/Feature.ini").c_str());
        rmdir(m_dir.c_str());
        ResetFeatureSettings();
        DomainSettings::Reset();
    }
    void Settings(const std::string& altServer)
    {
        // ExternalAddressHost points at this test's server, so the external-address request never
        // leaves the machine.
        std::ofstream(m_dir + "/Feature.ini")
            << "[Default]\nAltServer=" << altServer << "\nExternalAddressHost=" << m_server.HostPort() << "\n";
        ResetFeatureSettings();
        ReadFeatureSettings(m_dir, "Default");
        // Both feature and domain settings are read again, so the next evaluation sees the new
        // AltServer value.
        DomainSettings::Read(m_dir);
    }

    std::string m_dir;
    CTestHttpServer m_server;
    CAltServer m_alt;
};

TEST_F(AltServerTest, EvaluatesOnceAndCopiesTheParts)
{
    m_server.SetAnswer(kOk + "203.0.113.7\r\n");
    // In the "name, address:port" form, the text before the comma is the name and the rest is the
    // alternate address and port.
    Settings("office, 192.168.1.10:40000");
    std::string name, external, alt;
    int port = 0;
    ASSERT_EQ(S_OK, m_alt.Get(name, external, alt, port));
    EXPECT_EQ("office", name);
    EXPECT_EQ("203.0.113.7", external);
    EXPECT_EQ("192.168.1.10", alt);
    EXPECT_EQ(40000, port);
    ASSERT_EQ(S_OK, m_alt.Get(name, external, alt, port));
    // One connection after two calls shows that the second Get reused the stored result instead of
    // asking again.
    EXPECT_EQ(1, m_server.Connections());
}

TEST_F(AltServerTest, AddressWithoutPortGetsTheDefaultPort)
{
    m_server.SetAnswer(kOk + "203.0.113.7");
    Settings("192.168.1.10");
    // The name is seeded with "x" to show that Get clears it when the setting has no name part.
    std::string name = "x", external, alt;
    int port = 0;
    ASSERT_EQ(S_OK, m_alt.Get(name, external, alt, port));
    EXPECT_EQ("", name);
    EXPECT_EQ(32976, port);
}

TEST_F(AltServerTest, FailuresStayForTheLifeOfTheObject)
{
    struct Case {
        const char* value;
        HRESULT hr;
    };
    // Each value fails before any request is made. The rewrite to a good value on the following
    // lines shows the failure is kept: Get returns the same code, leaves every seeded output
    // unchanged, and opens no connection.
    const Case cases[] = {
        {"", E_FAIL},                      // no setting: no traffic at all
        {"backup,", E_FAIL},               // a name without an address names no server
        {"backup, host:443", E_INVALIDARG}, // not an address
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        m_alt.Reset();
        m_server.SetAnswer(kOk + "203.0.113.7");
        Settings(c.value);
        std::string name = "n", external = "e", alt = "a";
        int port = 7;
        EXPECT_EQ(c.hr, m_alt.Get(name, external, alt, port));
        Settings("192.168.1.10:1"); // a later good value is not seen
        EXPECT_EQ(c.hr, m_alt.Get(name, external, alt, port));
        EXPECT_EQ("n", name);
        EXPECT_EQ("e", external);
        EXPECT_EQ(7, port);
        EXPECT_EQ(0, m_server.Connections());
    }

    // A failed request also stays: no second request.
    m_alt.Reset();
    // A 500 status makes the external-address request fail. The corrected answer that follows is
    // never fetched, and the connection count stays at one.
    m_server.SetAnswer("HTTP/1.1 500 Oops\r\n\r\n");
    Settings("192.168.1.10");
    std::string name, external, alt;
    int port;
    EXPECT_EQ(E_FAIL, m_alt.Get(name, external, alt, port));
    m_server.SetAnswer(kOk + "203.0.113.7");
    EXPECT_EQ(E_FAIL, m_alt.Get(name, external, alt, port));
    EXPECT_EQ(1, m_server.Connections());
}

} // namespace
