// A TLS client link against openssl s_server on loopback, with a test CA made at
// test time: TLS 1.3 and TLS 1.2 verified and carrying a packet; an unknown CA
// and a certificate for another host refused (the link closes, never connects).
#include <gtest/gtest.h>

#include "CryptoModule.h"
#include "Daemon.h"
#include "TestCerts.h"
#include "TestLinks.h"

using namespace nettest;

namespace {

class OpenSslServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CryptoModule::Initialize(); }

    bool StartServer(Daemon& d, const char* address, const char* version)
    {
        if (!Exists("/usr/bin/openssl")) return false;
        return d.Start({"/usr/bin/openssl", "s_server", "-accept", std::string(address) + ":" + std::to_string(d.Port()),
                        "-cert", certs.CertFile(), "-key", certs.KeyFile(), version, "-quiet"},
                       /*keepStdin=*/true);
    }

    // Connects a TLS client link; on success sends a packet that s_server prints.
    bool Connect(Daemon& d, const std::string& caFile, const char* host)
    {
        SSL_CTX* ctx = nullptr;
        EXPECT_EQ(CryptoModule::CreateClientSSLContext(&ctx, caFile.c_str()), S_OK);
        bool connected;
        {
            TcpLink l;
            EXPECT_EQ(l->SocketBase_Initialize(TCPBASE_SSL_CLIENT, ctx, TRUE), S_OK);
            EXPECT_EQ(l->SocketBase_Connect(nullptr, host, d.Port()), S_OK);
            connected = l.WaitConnected();
            if (connected) {
                CNetData p = MakePacket(PT_COMPUTER, MT_PEER_DATA, "hello-s_server");
                EXPECT_EQ(l->SocketBase_SendMsg(&p), S_OK);
                bool seen = false;
                for (int i = 0; i < 100 && !seen; ++i) {
                    seen = d.Output().find("hello-s_server") != std::string::npos;
                    if (!seen) std::this_thread::sleep_for(50ms);
                }
                EXPECT_TRUE(seen) << d.Output();
            } else {
                EXPECT_TRUE(l.ev->WaitClosed());
            }
        }
        CryptoModule::FreeSSLContext(&ctx);
        return connected;
    }

    TestCerts certs;
};

TEST_F(OpenSslServerTest, VerifiedTls13AndTls12)
{
    for (const char* version : {"-tls1_3", "-tls1_2"}) {
        SCOPED_TRACE(version);
        Daemon d;
        if (!StartServer(d, "127.0.0.1", version)) GTEST_SKIP() << "openssl s_server did not start: " << d.Output();
        EXPECT_TRUE(Connect(d, certs.CaFile(), "localhost"));
        EXPECT_TRUE(Connect(d, certs.CaFile(), "127.0.0.1"));
    }
}

TEST_F(OpenSslServerTest, UnknownCaAndWrongHostAreRefused)
{
    Daemon d;
    if (!StartServer(d, "127.0.0.1", "-tls1_3")) GTEST_SKIP() << "openssl s_server did not start: " << d.Output();
    EXPECT_FALSE(Connect(d, certs.OtherCaFile(), "localhost"));
    Daemon other("127.0.0.2"); // the certificate names localhost and 127.0.0.1, not 127.0.0.2
    ASSERT_TRUE(StartServer(other, "127.0.0.2", "-tls1_3")) << other.Output();
    EXPECT_FALSE(Connect(other, certs.CaFile(), "127.0.0.2"));
}

} // namespace
