// TLS over memory buffers: our client against our server side and against
// `openssl s_server`, with a CA, server certificates and a stranger CA made at
// test time. Verification must refuse a wrong name and an unknown CA.
#include "CryptoModule.h"
#include "OSSLConnector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "FinishesWithin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "Result.h"
#include "TlsRecorder.h"

namespace {

// ---- certificates made at test time ------------------------------------------------

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

// Builds a signed X509 version 3 certificate. With a null issuer it is self-signed: the issuer
// name is its own subject, the extension context treats the certificate as its own issuer, and it
// is signed with its own key. With an issuer, the issuer's subject becomes the issuer name and
// issuerKey signs it.
X509* NewCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca, const char* san)
{
    // Function-local counter, so each certificate made in the process gets a different serial
    // number.
    static long serial = 1;
    X509* cert = X509_new();
    // The version field counts from zero, so 2 marks a version 3 certificate; the extensions added
    // below need version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Validity runs from one hour before now to one day after, so a certificate is valid as soon
    // as it is made.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The issuer certificate (or the certificate itself when self-signed) is taken as issuer here,
    // so key identifier extensions can be derived from it.
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    // X509_add_ext stores a copy, so each extension built here is freed right after it is added.
    auto add = [&](int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    };
    // A CA gets critical basic constraints and certificate-signing key usage. A leaf gets
    // CA:FALSE, digitalSignature and the serverAuth extended usage, the usage a TLS server
    // certificate is checked for.
    add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    add(NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    add(NID_subject_key_identifier, "hash");
    if (!ca) add(NID_ext_key_usage, "serverAuth");
    // The subject alternative names are what the tests' host-name checks match against; a null san
    // adds none.
    if (san) add(NID_subject_alt_name, san);
    // Signs with issuerKey when given, otherwise with the certificate's own key.
    X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
    return cert;
}

// Writes the certificate and/or an unencrypted private key as PEM. ASSERT_NE in a void function
// returns early, so a file that cannot be opened fails the current test without writing.
void WritePem(const std::string& path, X509* cert, EVP_PKEY* key)
{
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    if (cert) PEM_write_X509(f, cert);
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
}

// A test CA with a server certificate for localhost and 127.0.0.1, and a
// stranger CA with a certificate for the same names.
struct Pki {
    // All five files live in one temporary directory, so the destructor can remove them together.
    std::string dir, caFile, serverCert, serverKey, strangerCert, strangerKey;
    Pki()
    {
        // mkdtemp replaces the X's in tmpl in place, and dir keeps a copy of the resulting path.
        char tmpl[] = "/tmp/cv-tls-XXXXXX";
        dir = mkdtemp(tmpl);
        caFile = dir + "/ca.pem";
        serverCert = dir + "/server.pem";
        serverKey = dir + "/server.key";
        strangerCert = dir + "/stranger.pem";
        strangerKey = dir + "/stranger.key";
        EVP_PKEY* caKey = NewKey();
        X509* ca = NewCert("Corvantis Test CA", caKey, nullptr, nullptr, true, nullptr);
        EVP_PKEY* key = NewKey();
        X509* cert = NewCert("localhost", key, ca, caKey, false, "DNS:localhost,IP:127.0.0.1");
        EVP_PKEY* otherCaKey = NewKey();
        X509* otherCa = NewCert("Stranger CA", otherCaKey, nullptr, nullptr, true, nullptr);
        EVP_PKEY* otherKey = NewKey();
        // The stranger leaf carries the same names as the real one, so refusing it can only come
        // from its unknown CA, not from a name mismatch.
        X509* other = NewCert("localhost", otherKey, otherCa, otherCaKey, false, "DNS:localhost,IP:127.0.0.1");
        WritePem(caFile, ca, nullptr);
        WritePem(serverCert, cert, nullptr);
        WritePem(serverKey, nullptr, key);
        WritePem(strangerCert, other, nullptr);
        WritePem(strangerKey, nullptr, otherKey);
        // The objects are freed once written; the tests only use the files.
        for (X509* c : {ca, cert, otherCa, other}) X509_free(c);
        for (EVP_PKEY* k : {caKey, key, otherCaKey, otherKey}) EVP_PKEY_free(k);
    }
    ~Pki() { std::filesystem::remove_all(dir); }
};

// A function-local static builds the PKI once, on first use, and shares it across all tests in the
// process. Its destructor removes the directory at program exit.
Pki& TestPki()
{
    static Pki pki;
    return pki;
}

// Joins the recorder's events in order, so a test can compare a whole sequence as one string, e.g.
// "ES".
std::string Events(const Recorder& r)
{
    std::string s;
    for (const std::string& e : r.events) s += e;
    return s;
}

// Fixture that wires a client connector to recorder c and a server connector to recorder s. Both
// use contexts made from the shared PKI, and the client trusts only the test CA.
class TlsPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CryptoModule::Initialize(), S_OK);
        Pki& pki = TestPki();
        ASSERT_EQ(CryptoModule::CreateClientSSLContext(&clientCtx, pki.caFile.c_str()), S_OK);
        ASSERT_EQ(CryptoModule::CreateServerSSLContext(&serverCtx, pki.serverCert.c_str(), pki.serverKey.c_str()),
                  S_OK);
    }
    void TearDown() override
    {
        // Releasing a null connector pointer returns S_OK (see ConnectorFactoryArguments), so
        // TearDown is fine even for tests that never made connectors.
        CryptoModule::ReleaseOSSLConnector(&client);
        CryptoModule::ReleaseOSSLConnector(&server);
        CryptoModule::FreeSSLContext(&clientCtx);
        CryptoModule::FreeSSLContext(&serverCtx);
    }
    // A null name skips SetPeerName. That is how a client without a server name is tested.
    void MakeConnectors(const char* name = "localhost")
    {
        ASSERT_EQ(CryptoModule::CreateOSSLConnector(clientCtx, &c, OSSL_ROLE_CLIENT, &client), S_OK);
        ASSERT_EQ(CryptoModule::CreateOSSLConnector(serverCtx, &s, OSSL_ROLE_SERVER, &server), S_OK);
        if (name) {
            ASSERT_EQ(client->SetPeerName(name), S_OK);
        }
    }
    // Moves ciphertext both ways until neither side has any.
    void Pump()
    {
        // Each round hands the client's pending ciphertext to the server and the server's to the
        // client. The cap of 20 rounds bounds the loop if the sides keep answering each other.
        for (int i = 0; i < 20 && (!c.wire.empty() || !s.wire.empty()); ++i) {
            if (!c.wire.empty()) Feed(server, c.Take());
            if (!s.wire.empty()) Feed(client, s.Take());
        }
    }
    void Handshake()
    {
        MakeConnectors();
        // Only the client is started. The server side begins once the client's first record
        // reaches it through Pump.
        ASSERT_EQ(client->Connect(), S_OK);
        Pump();
        ASSERT_EQ(c.connects, 1);
        ASSERT_EQ(s.connects, 1);
    }

    SSL_CTX* clientCtx = nullptr;
    SSL_CTX* serverCtx = nullptr;
    IOSSLConnector* client = nullptr;
    IOSSLConnector* server = nullptr;
    Recorder c, s;
};

TEST_F(TlsPair, ConnectSendsOnlyTheFirstHandshakeMessage)
{
    MakeConnectors();
    ASSERT_EQ(client->Connect(), S_OK);
    EXPECT_EQ(Events(c), "E");
    // A handshake record begins with content type 0x16, so the first byte proves the output is the
    // start of a handshake.
    EXPECT_EQ(static_cast<unsigned char>(c.wire[0]), 0x16); // a handshake record
    // The server side produces nothing until data arrives.
    EXPECT_EQ(server->Connect(), S_OK);
    EXPECT_EQ(Events(s), "");
}

TEST_F(TlsPair, HandshakeCompletesOnceOnEachSideAndDataFlowsBothWays)
{
    Handshake();
    EXPECT_EQ(Events(c).back(), 'C');
    ASSERT_EQ(Send(client, "ping from client"), S_OK);
    Pump();
    EXPECT_EQ(s.plain, "ping from client");
    ASSERT_EQ(Send(server, "pong from server"), S_OK);
    Pump();
    EXPECT_EQ(c.plain, "pong from server");
    EXPECT_EQ(c.connects, 1);
    EXPECT_EQ(s.connects, 1);
    EXPECT_EQ(c.shutdowns + s.shutdowns, 0);
}

TEST_F(TlsPair, RecordsSplitOrJoinedComeOutWhole)
{
    Handshake();
    // Three records in one chunk: one delivery with all their plaintext.
    Send(client, "one,");
    Send(client, "two,");
    Send(client, "three");
    std::string three = c.Take();
    // Cleared so Events(s) holds only what this delivery causes.
    s.events.clear();
    ASSERT_EQ(Feed(server, three), S_OK);
    EXPECT_EQ(Events(s), "D");
    EXPECT_EQ(s.plain, "one,two,three");

    // One record fed a byte at a time: nothing until its last byte.
    std::string big(20000, 'x');
    Send(client, big);
    std::string bytes = c.Take();
    s.plain.clear();
    // Every byte but the last is fed singly. The plaintext must still fall short, because the last
    // record stays incomplete until its final byte arrives.
    for (size_t i = 0; i + 1 < bytes.size(); ++i) ASSERT_EQ(Feed(server, bytes.substr(i, 1)), S_OK);
    EXPECT_LT(s.plain.size(), big.size());
    Feed(server, bytes.substr(bytes.size() - 1));
    EXPECT_EQ(s.plain, big);
}

TEST_F(TlsPair, PlaintextGivenDuringTheHandshakeIsSentAfterIt)
{
    MakeConnectors();
    // Nothing is written to the wire before Connect, so the recorder has no events yet.
    ASSERT_EQ(Send(client, "early words"), S_OK); // before Connect: queued, nothing sent
    EXPECT_EQ(Events(c), "");
    ASSERT_EQ(client->Connect(), S_OK);
    Send(client, " and more");
    Pump();
    EXPECT_EQ(s.plain, "early words and more");
    std::string events = Events(s);
    // The server must report the connection before it delivers any data.
    EXPECT_LT(events.find('C'), events.find('D')) << events;
}

// In TLS 1.2 the server's Finished and its first data travel together; in TLS
// 1.3 the client's Finished and its first data do. Either way the receiver must
// report the connection first and then deliver the data, not drop it.
class TlsVersions : public TlsPair, public ::testing::WithParamInterface<int> {};

TEST_P(TlsVersions, DataArrivingWithTheLastHandshakeMessageIsDelivered)
{
    // Only the server's highest protocol version is capped, so the version the pair agrees on
    // follows the parameter.
    SSL_CTX_set_max_proto_version(serverCtx, GetParam());
    MakeConnectors();
    // Both sides queue data before the handshake starts, so the first data can travel with the
    // last handshake message.
    Send(client, "client first");
    Send(server, "server first");
    ASSERT_EQ(client->Connect(), S_OK);
    Pump();
    EXPECT_EQ(s.plain, "client first");
    EXPECT_EQ(c.plain, "server first");
    // For each side: exactly one connection report, which comes before the data, and no shutdown.
    for (Recorder* r : {&c, &s}) {
        std::string e = Events(*r);
        EXPECT_EQ(std::count(e.begin(), e.end(), 'C'), 1) << e;
        EXPECT_LT(e.find('C'), e.find('D')) << e;
        EXPECT_EQ(e.find('S'), std::string::npos) << e;
    }
}
INSTANTIATE_TEST_SUITE_P(Both, TlsVersions, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION));

TEST_F(TlsPair, TheServerMustCarryTheNameAsked)
{
    struct Case { const char* name; bool ok; } cases[] = {
        {"localhost", true}, {"127.0.0.1", true}, {"LOCALHOST", true},
        {"other.example", false}, {"127.0.0.2", false}, {"::1", false}, {"host.localhost", false}};
    for (const Case& k : cases) {
        // Fresh recorders and connectors for each case, so the counts checked below belong to that
        // case alone. The contexts are reused.
        c = Recorder();
        s = Recorder();
        CryptoModule::ReleaseOSSLConnector(&client);
        CryptoModule::ReleaseOSSLConnector(&server);
        MakeConnectors(k.name);
        client->Connect();
        Pump();
        EXPECT_EQ(c.connects, k.ok ? 1 : 0) << k.name;
        EXPECT_EQ(c.shutdowns, k.ok ? 0 : 1) << k.name;
    }
}

TEST_F(TlsPair, AServerOfAnUnknownCAIsRefused)
{
    // The server context is rebuilt with the stranger certificate and key, which the client's test
    // CA cannot verify.
    CryptoModule::FreeSSLContext(&serverCtx);
    Pki& pki = TestPki();
    ASSERT_EQ(CryptoModule::CreateServerSSLContext(&serverCtx, pki.strangerCert.c_str(), pki.strangerKey.c_str()),
              S_OK);
    MakeConnectors();
    client->Connect();
    Pump();
    EXPECT_EQ(c.connects, 0);
    EXPECT_EQ(c.shutdowns, 1);
    // The server never reports a connection, because the client aborts before the handshake
    // finishes.
    EXPECT_EQ(s.connects, 0);
    // Once failed, the connector does nothing more.
    EXPECT_EQ(Send(client, "x"), E_UNEXPECTED);
    EXPECT_EQ(Feed(client, "y"), E_UNEXPECTED);
    EXPECT_EQ(c.shutdowns, 1);
}

TEST_F(TlsPair, AClientWithoutServerNameRefusesToConnect)
{
    MakeConnectors(nullptr);
    // Connect fails at once when no peer name was set, and the recorder sees a single shutdown.
    EXPECT_EQ(client->Connect(), E_SSL_HANDSHAKE);
    EXPECT_EQ(Events(c), "S");
    EXPECT_EQ(client->SetPeerName(""), E_INVALIDARG);
}

TEST_F(TlsPair, GarbageOrATamperedRecordShutsTheLinkOnce)
{
    Handshake();
    Send(client, "a record worth protecting");
    std::string record = c.Take();
    // Flipping one bit near the end of the record breaks its authentication, so the server must
    // reject the record rather than deliver altered plaintext.
    record[record.size() - 3] ^= 0x20;
    // Cleared so the expected sequence starts at this Feed.
    s.events.clear();
    EXPECT_EQ(Feed(server, record), E_FAIL);
    EXPECT_EQ(Events(s), "ES"); // the alert that tells the peer why, then the shutdown
    EXPECT_EQ(Feed(server, "more"), E_UNEXPECTED);
    EXPECT_EQ(s.shutdowns, 1);

    c = Recorder();
    s = Recorder();
    CryptoModule::ReleaseOSSLConnector(&client);
    CryptoModule::ReleaseOSSLConnector(&server);
    Handshake();
    // The explicit length keeps the embedded zero byte, which the const char* constructor would
    // stop at. These 12 bytes were never produced by the client, so the server must fail and
    // deliver nothing.
    EXPECT_EQ(Feed(server, std::string("\x17\x03\x03\x00\x05garbage", 12)), E_FAIL);
    EXPECT_EQ(s.shutdowns, 1);
    EXPECT_EQ(s.plain, "");
}

TEST_F(TlsPair, GarbageInsteadOfAHandshakeFailsTheLink)
{
    MakeConnectors();
    client->Connect();
    // A plain-text HTTP reply in place of the server's handshake fails as a handshake error and
    // shuts the link once.
    EXPECT_EQ(Feed(client, "HTTP/1.1 400 Bad Request\r\n\r\n"), E_SSL_HANDSHAKE);
    EXPECT_EQ(c.shutdowns, 1);
    EXPECT_EQ(c.connects, 0);
}

TEST_F(TlsPair, PlaintextQueuedPastTheLimitFailsTheLink)
{
    MakeConnectors();
    // Connect is never called, so everything sent stays queued. Two halves reach the limit, and
    // the next byte goes past it.
    std::string chunk(COSSLConnector::MAX_PENDING_PLAINTEXT / 2, 'q');
    EXPECT_EQ(Send(client, chunk), S_OK);
    EXPECT_EQ(Send(client, chunk), S_OK);
    EXPECT_EQ(Send(client, "!"), E_FAIL);
    EXPECT_EQ(c.shutdowns, 1);
}

TEST(CryptoModuleTls, ConnectorFactoryArguments)
{
    ASSERT_EQ(CryptoModule::Initialize(), S_OK);
    // A second Initialize also succeeds.
    EXPECT_EQ(CryptoModule::Initialize(), S_OK);
    SSL_CTX* ctx = nullptr;
    // A null CA file is accepted when the client context is made.
    ASSERT_EQ(CryptoModule::CreateClientSSLContext(&ctx, nullptr), S_OK);
    Recorder r;
    IOSSLConnector* conn = nullptr;
    // Role 0 is rejected as an invalid argument, while role 3 gives E_UNEXPECTED. Only roles 1 and
    // 2 succeed, and a failed create leaves the out pointer null.
    EXPECT_EQ(CryptoModule::CreateOSSLConnector(ctx, &r, 0, &conn), E_INVALIDARG);
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(CryptoModule::CreateOSSLConnector(nullptr, &r, 1, &conn), E_INVALIDARG);
    EXPECT_EQ(CryptoModule::CreateOSSLConnector(ctx, nullptr, 1, &conn), E_INVALIDARG);
    EXPECT_EQ(CryptoModule::CreateOSSLConnector(ctx, &r, 1, nullptr), E_INVALIDARG);
    EXPECT_EQ(CryptoModule::CreateOSSLConnector(ctx, &r, 3, &conn), E_UNEXPECTED);
    EXPECT_EQ(conn, nullptr);
    ASSERT_EQ(CryptoModule::CreateOSSLConnector(ctx, &r, 1, &conn), S_OK);
    IOSSLConnector* first = conn;
    ASSERT_EQ(CryptoModule::CreateOSSLConnector(ctx, &r, 2, &conn), S_OK); // replaces the first
    EXPECT_NE(conn, nullptr);
    (void)first;
    EXPECT_EQ(CryptoModule::ReleaseOSSLConnector(&conn), S_OK);
    EXPECT_EQ(conn, nullptr);
    // Releasing an already-null connector still succeeds; only a null address of the pointer is an
    // invalid argument.
    EXPECT_EQ(CryptoModule::ReleaseOSSLConnector(&conn), S_OK);
    EXPECT_EQ(CryptoModule::ReleaseOSSLConnector(nullptr), E_INVALIDARG);
    EXPECT_EQ(CryptoModule::FreeSSLContext(&ctx), S_OK);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(CryptoModule::FreeSSLContext(nullptr), E_INVALIDARG);
    // A CA file that cannot be read fails the context, not the first handshake.
    EXPECT_TRUE(FAILED(CryptoModule::CreateClientSSLContext(&ctx, "/nonexistent/ca.pem")));
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(FAILED(CryptoModule::CreateServerSSLContext(&ctx, "/nonexistent/c.pem", "/nonexistent/k.pem")));
    CryptoModule::ThreadCleanup();
}

// A FIFO named as the CA file fails the context at once; OpenSSL's own file
// reader would wait on it for a writer.
TEST(CryptoModuleTls, FifoAsCAFileFailsWithoutHanging)
{
    // A private temporary directory holds the FIFO, and both are removed at the end.
    char tmpl[] = "/tmp/cv-ca-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string fifo = std::string(tmpl) + "/ca.pem";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The call runs in a child process with a 20-second limit, so a blocking read shows up as an
    // outcome other than Passed instead of stalling the test run.
    auto outcome = cvtest::RunInChild(
        [&] {
            SSL_CTX* ctx = nullptr;
            HRESULT hr = CryptoModule::CreateClientSSLContext(&ctx, fifo.c_str());
            return FAILED(hr) && ctx == nullptr;
        },
        std::chrono::seconds(20));
    EXPECT_EQ(outcome, cvtest::ChildOutcome::Passed);
    unlink(fifo.c_str());
    rmdir(tmpl);
}

// ---- against openssl s_server --------------------------------------------------------

// `openssl s_server -rev` on a free loopback port, answering each line reversed.
class SServer {
public:
    // Starts openssl in a child process whose stdout comes back through a pipe, while stdin and
    // stderr go to /dev/null. Port 0 lets the system pick a free port, and -naccept 1 makes the
    // server exit after one connection. A null extra ends the argument list early.
    SServer(const std::string& cert, const std::string& key, const char* extra = nullptr)
    {
        int out[2];
        // If the pipe cannot be made, no child starts and Port() stays 0, which the test asserts
        // against.
        if (pipe(out) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 2);
            close(out[0]);
            execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.c_str(), "-key",
                   key.c_str(), "-naccept", "1", "-rev", extra, static_cast<char*>(nullptr));
            // Reached only if exec fails. _exit leaves the parent's state, copied into the child,
            // alone.
            _exit(127);
        }
        close(out[1]);
        m_out = out[0];
        // It names its port in a line "ACCEPT 127.0.0.1:<port>".
        for (int lines = 0; lines < 10 && m_port == 0; ++lines) {
            std::string line;
            char ch;
            while (line.size() < 200 && WaitReadable(m_out, 5000) && read(m_out, &ch, 1) == 1 && ch != '\n')
                line += ch;
            size_t colon = line.rfind(':');
            if (line.rfind("ACCEPT", 0) == 0 && colon != std::string::npos)
                m_port = atoi(line.c_str() + colon + 1);
            // An empty line, which is also what a timeout or end of output gives, stops the
            // search.
            if (line.empty()) break;
        }
    }
    ~SServer()
    {
        if (m_pid > 0) {
            // Terminates and reaps the child, so no process is left running after the test.
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) close(m_out);
    }
    int Port() const { return m_port; }

    // True only when poll reports the descriptor ready before the timeout; a timeout or an error
    // gives false.
    static bool WaitReadable(int fd, int ms)
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_port = 0;
};

// Drives one connector over a real socket until `done` or a deadline.
template <class Done>
void RunOverSocket(int fd, IOSSLConnector* conn, Recorder& r, Done done)
{
    // Sends everything the connector has produced, looping over partial writes. MSG_NOSIGNAL keeps
    // a closed peer from raising SIGPIPE. On an error the rest is dropped.
    auto flush = [&] {
        std::string bytes = r.Take();
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    };
    // Sends the first flight, plus anything queued, before any reply is awaited.
    flush();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Stops when the caller's condition holds, when the connector shut down, or after 10 seconds.
    // The 200 ms poll lets the deadline be checked regularly.
    while (!done() && r.shutdowns == 0 && std::chrono::steady_clock::now() < deadline) {
        if (!SServer::WaitReadable(fd, 200)) continue;
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // End of stream or a receive error ends the run.
        if (n <= 0) break;
        // The return value is ignored. The outcome is read from the recorder's counts and
        // plaintext instead.
        conn->Decrypt(reinterpret_cast<BYTE*>(buffer), static_cast<size_t>(n));
        flush();
    }
}

int ConnectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct SServerCase {
    const char* what;
    bool stranger;     // the server's certificate comes from the unknown CA
    const char* name;  // the name we ask for
    const char* extra; // an s_server option
    // Whether the handshake should succeed and the echo come back.
    bool ok;
};

// Lets gtest print a parameter by its description instead of its bytes.
void PrintTo(const SServerCase& c, std::ostream* os) { *os << c.what; }

class AgainstSServer : public ::testing::TestWithParam<SServerCase> {};

TEST_P(AgainstSServer, HandshakeAndEcho)
{
    const SServerCase& k = GetParam();
    ASSERT_EQ(CryptoModule::Initialize(), S_OK);
    Pki& pki = TestPki();
    // The stranger flag picks the certificate and key from the unknown CA.
    SServer server(k.stranger ? pki.strangerCert : pki.serverCert, k.stranger ? pki.strangerKey : pki.serverKey,
                   k.extra);
    ASSERT_GT(server.Port(), 0) << "openssl s_server did not start";
    SSL_CTX* ctx = nullptr;
    ASSERT_EQ(CryptoModule::CreateClientSSLContext(&ctx, pki.caFile.c_str()), S_OK);
    Recorder r;
    IOSSLConnector* conn = nullptr;
    ASSERT_EQ(CryptoModule::CreateOSSLConnector(ctx, &r, OSSL_ROLE_CLIENT, &conn), S_OK);
    ASSERT_EQ(conn->SetPeerName(k.name), S_OK);
    int fd = ConnectLoopback(server.Port());
    ASSERT_GE(fd, 0);
    Send(conn, "hello tls\n"); // queued until the handshake is over
    conn->Connect();
    // Done once a newline arrives, meaning s_server has answered the whole line.
    RunOverSocket(fd, conn, r, [&] { return r.plain.find('\n') != std::string::npos; });
    if (k.ok) {
        EXPECT_EQ(r.connects, 1) << k.what;
        EXPECT_EQ(r.shutdowns, 0) << k.what;
        // -rev sends the line back reversed: "hello tls" becomes "slt olleh", followed by the
        // newline.
        EXPECT_EQ(r.plain, "slt olleh\n") << k.what;
    } else {
        EXPECT_EQ(r.connects, 0) << k.what;
        EXPECT_EQ(r.shutdowns, 1) << k.what;
        EXPECT_EQ(r.plain, "") << k.what;
    }
    close(fd);
    CryptoModule::ReleaseOSSLConnector(&conn);
    CryptoModule::FreeSSLContext(&ctx);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgainstSServer,
    ::testing::Values(SServerCase{"TLS 1.3", false, "localhost", nullptr, true},
                      SServerCase{"TLS 1.2", false, "localhost", "-tls1_2", true},
                      SServerCase{"by address", false, "127.0.0.1", nullptr, true},
                      SServerCase{"wrong host", false, "wrong.example", nullptr, false},
                      SServerCase{"unknown CA", true, "localhost", nullptr, false}),
    [](const ::testing::TestParamInfo<SServerCase>& info) {
        // Test names may hold only letters, digits and underscores, so "TLS 1.3" becomes
        // "TLS_1_3".
        std::string n = info.param.what;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

} // namespace
