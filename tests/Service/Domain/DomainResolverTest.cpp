// Domain resolution: the immediate answers, and the worker against the web-service
// client with its socket replaced by strings, the DNS cache in a temporary folder
// and the external-address page on a loopback server of the test.
#include "DomainResolver.h"

#include <gtest/gtest.h>
#include <iterator>
#include <regex>
#include <filesystem>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "AltServer.h"
#include "CannedSoapTransport.h"
#include "DNSManager.h"
#include "DomainService.h"
#include "DomainServiceSoap.h"
#include "DomainSettings.h"
#include "FeatureSettings.h"
#include "Result.h"
#include "TestHttpServer.h"
#include "TraceLog.h"

namespace {

// Records the callback's arguments under the lock and wakes Wait, which gives up after 5 seconds.
// With waitForHandle, the callback first polls up to 200 times at 5 ms for the resolver pointer
// and releases it from inside the callback.
struct CCallbackRecord {
    std::mutex lock;
    std::condition_variable done;
    int calls = 0;
    std::string domain, host;
    int port = 0;
    BOOL agentMode = FALSE;
    std::thread::id thread;
    // Atomic because the test thread stores the pointer while the worker polls it.
    std::atomic<IDomainResolver*> releaseFromCallback{nullptr};
    bool waitForHandle = false;

    static void Callback(void* context, const std::string& domain, const std::string& host, int port, BOOL agent)
    {
        auto* self = static_cast<CCallbackRecord*>(context);
        if (self->waitForHandle) {
            for (int i = 0; i < 200 && !self->releaseFromCallback.load(); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (IDomainResolver* r = self->releaseFromCallback.load())
                r->Release();
        }
        std::lock_guard<std::mutex> guard(self->lock);
        self->calls++;
        self->domain = domain;
        self->host = host;
        self->port = port;
        self->agentMode = agent;
        self->thread = std::this_thread::get_id();
        self->done.notify_all();
    }
    bool Wait()
    {
        std::unique_lock<std::mutex> guard(lock);
        return done.wait_for(guard, std::chrono::seconds(5), [&] { return calls > 0; });
    }
};

class DomainResolverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/resolver-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        m_dir = tmpl;
        // Every test starts from the base settings, a fresh service and an empty cache.
        Settings("");
    }
    void TearDown() override
    {
        // The transport holds a pointer into the service's soap context, so it is dropped before
        // the service instance is released.
        m_transport.reset();
        CDomainService::ReleaseInstance();
        CDNSManager::ReleaseInstance();
        CAltServer::Instance().Reset();
        ResetFeatureSettings();
        DomainSettings::Reset();
        unlink((m_dir + "/Feature.ini").c_str());
        unlink((m_dir + "/DNSCache.xml").c_str());
        rmdir(m_dir.c_str());
    }

    // Feature.ini lines on top of the test's own; resets every module to it, with
    // an empty DNS cache.
    void Settings(const std::string& lines)
    {
        // The cache file is removed first so that the Load at the end starts empty.
        unlink((m_dir + "/DNSCache.xml").c_str());
        std::ofstream(m_dir + "/Feature.ini") << "[Default]\nDomainServiceNamespace=urn:test:domain/\n"
                                              << "ExternalAddressHost=" << m_ipPage.HostPort() << "\n"
                                              << lines;
        ResetFeatureSettings();
        ReadFeatureSettings(m_dir, "Default");
        DomainSettings::Read(m_dir);
        m_transport.reset();
        CDomainService::ReleaseInstance();
        ASSERT_EQ(S_OK, CDomainService::GetInstance()->Initialize());
        // The transport is installed on the soap context of the freshly initialized client, so
        // every web-service call reads the canned answer and appends to Sent() instead of using a
        // socket.
        m_transport = std::make_unique<CCannedSoapTransport>(CDomainService::GetInstance()->GetClient()->soap);
        CDNSManager::ReleaseInstance();
        ASSERT_TRUE(CDNSManager::GetInstance()->Load((m_dir + "/DNSCache.xml").c_str()));
        // CAltServer keeps its first outcome, so it is reset to read the new AltServer value.
        CAltServer::Instance().Reset();
    }
    void Answer(const std::string& children)
    {
        // The response element uses the namespace written to Feature.ini, so the generated
        // deserializer matches it.
        m_transport->SetSoapAnswer("<GetDomainInfoResponse xmlns=\"urn:test:domain/\">" + children +
                                   "</GetDomainInfoResponse>");
    }
    static std::string Info(const char* host, int port, int result = 0)
    {
        // A non-zero result value, an empty host or a port outside 1 to 65535 makes the answer
        // unusable, as the fallback table shows.
        return "<GetDomainInfoResult>" + std::to_string(result) + "</GetDomainInfoResult><hostIp>" + host +
               "</hostIp><port>" + std::to_string(port) + "</port>";
    }
    void Fault()
    {
        // The fault string "down" is the text that the trace test looks for.
        m_transport->SetSoapAnswer("<soap:Fault><faultcode>soap:Server</faultcode><faultstring>down"
                                   "</faultstring></soap:Fault>");
    }

    // Runs one resolution through the worker and returns what the callback got.
    void ResolveThroughWorker(const std::string& domain, CCallbackRecord& record)
    {
        // The seeds show that a pending resolution writes none of the immediate outputs; 7 is
        // neither TRUE nor FALSE, so any write to agent would show.
        std::string host = "untouched";
        int port = -1;
        BOOL agent = 7;
        IDomainResolver* resolver = nullptr;
        ASSERT_EQ(E_PENDING, CDomainResolver::ResolveDomain(domain, host, port, agent, &CCallbackRecord::Callback,
                                                            &record, &resolver));
        ASSERT_NE(nullptr, resolver);
        EXPECT_EQ("untouched", host);
        EXPECT_EQ(-1, port);
        EXPECT_EQ(7, agent);
        ASSERT_TRUE(record.Wait());
        resolver->Release();
        EXPECT_EQ(1, record.calls);
        EXPECT_EQ(domain, record.domain);
        // The callback must come from the worker thread, not from the caller.
        EXPECT_NE(std::this_thread::get_id(), record.thread);
    }
    bool Cached(const std::string& domain, std::string* ip = nullptr, int* port = nullptr)
    {
        std::string i;
        int p;
        // Goes through DNSModule::Lookup, the same cache that the resolver fills and falls back
        // to.
        bool hit = SUCCEEDED(DNSModule::Lookup(domain, i, p));
        if (ip)
            *ip = i;
        if (port)
            *port = p;
        return hit;
    }

    std::string m_dir;
    CTestHttpServer m_ipPage;
    std::unique_ptr<CCannedSoapTransport> m_transport;
};

TEST_F(DomainResolverTest, ImmediateAnswers)
{
    struct Case {
        std::string domain;
        const char* host; // nullptr: goes to a worker
        int port;
    };
    // A null host with port 0 means a worker is expected; port -1 means S_OK with the whole text
    // as host. The port after the first colon is read as a leading number, and a value of 0, above
    // 65535, negative, non-numeric or missing gives the default 32976, so "a:1:2" takes 1.
    const Case cases[] = {
        {"", "127.0.0.1", 32976},
        {"127.0.0.1", "127.0.0.1", 32976},
        {"LocalHost", "127.0.0.1", 32976},
        {" localhost", nullptr, 0},
        {"srv:5000", "srv", 5000},
        {"srv:0", "srv", 32976},
        {"srv:", "srv", 32976},
        {"srv:abc", "srv", 32976},
        {"srv:70000", "srv", 32976},
        {"srv:-5", "srv", 32976},
        {"srv:99999999999999999999", "srv", 32976},
        {":7000", "", 7000},
        {"a:1:2", "a", 1},
        {"10.0.0.5", "10.0.0.5", 32976},
        {"127", "127", 32976},
        {"0x7f.1", "0x7f.1", 32976},
        {"255.255.255.255", "255.255.255.255", 32976},
        {"my_domain", "my_domain", 32976},
        {"my.domain", "my.domain", 32976},
        {"caf\xC3\xA9", "caf\xC3\xA9", 32976},
        {std::string("10.0.0.1\0x", 10), nullptr, -1}, // not an address: a NUL is no name character
        {"My Domain-1", nullptr, 0},
        {"office", nullptr, 0},
    };
    // A fault as the canned answer lets every worker case finish quickly on its failure path,
    // which still calls the callback once.
    Fault();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        std::string host = "untouched";
        int port = -1;
        BOOL agent = 7;
        IDomainResolver* resolver = nullptr;
        CCallbackRecord record;
        HRESULT hr = CDomainResolver::ResolveDomain(c.domain, host, port, agent, &CCallbackRecord::Callback, &record,
                                                    &resolver);
        if (c.host) {
            EXPECT_EQ(S_OK, hr);
            EXPECT_EQ(c.host, host);
            EXPECT_EQ(c.port, port);
            EXPECT_EQ(nullptr, resolver);
        } else if (c.port < 0) {
            EXPECT_EQ(S_OK, hr);
            EXPECT_EQ(c.domain, host);
        } else {
            ASSERT_EQ(E_PENDING, hr);
            ASSERT_NE(nullptr, resolver);
            EXPECT_EQ("untouched", host);
            // Release waits for the callback, so the count is already 1 without calling Wait.
            resolver->Release();
            EXPECT_EQ(1, record.calls);
        }
        EXPECT_EQ(7, agent);
    }
}

TEST_F(DomainResolverTest, LookupSwitchedOffAnswersWithTheText)
{
    // With CVDomain=0, every name answers immediately with itself and the default port, and the
    // web service is never opened.
    Settings("CVDomain=0\n");
    for (const char* domain : {"office", "My Domain-1"}) {
        std::string host;
        int port = 0;
        BOOL agent = FALSE;
        IDomainResolver* resolver = nullptr;
        EXPECT_EQ(S_OK, CDomainResolver::ResolveDomain(domain, host, port, agent, &CCallbackRecord::Callback,
                                                       nullptr, &resolver));
        EXPECT_EQ(domain, host);
        EXPECT_EQ(32976, port);
    }
    EXPECT_EQ(0, m_transport->Opens());
}

TEST_F(DomainResolverTest, CacheSwitchAnswersFromTheCacheWithoutTheAlternateServer)
{
    m_ipPage.SetAnswer("HTTP/1.1 200 OK\r\n\r\n10.9.9.9");
    // With DNSCache=1, a cached name is answered at once. The alternate server and the
    // external-address page stay untouched, which the zero connections confirm.
    Settings("DNSCache=1\nAltServer=192.168.1.10:40000\n");
    ASSERT_EQ(S_OK, DNSModule::Update("office", "10.9.9.9", 5000));
    std::string host;
    int port = 0;
    BOOL agent = FALSE;
    IDomainResolver* resolver = nullptr;
    EXPECT_EQ(S_OK, CDomainResolver::ResolveDomain("office", host, port, agent, &CCallbackRecord::Callback, nullptr,
                                                   &resolver));
    EXPECT_EQ("10.9.9.9", host);
    EXPECT_EQ(5000, port);
    EXPECT_EQ(0, m_transport->Opens());
    EXPECT_EQ(0, m_ipPage.Connections());
}

// A cache entry that names no usable server is a miss on both paths: the web
// service is asked, and when it fails the domain text goes out with the default port.
TEST_F(DomainResolverTest, UnusableCacheEntriesAreMisses)
{
    struct Case {
        const char* ip;
        int port;
    };
    // Each entry is unusable: an empty IP, or a port of 0, above 65535, or negative.
    const Case cases[] = {{"", 5000}, {"10.9.9.9", 0}, {"10.9.9.9", 70000}, {"10.9.9.9", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + ":" + std::to_string(c.port));
        Settings("DNSCache=1\n");
        ASSERT_EQ(S_OK, DNSModule::Update("office", c.ip, c.port));
        Answer(Info("10.1.2.3", 40000));
        CCallbackRecord asked;
        ResolveThroughWorker("office", asked);
        EXPECT_EQ("10.1.2.3", asked.host);
        EXPECT_EQ(40000, asked.port);

        // The successful answer above replaced the entry, so the unusable one is put back before
        // the fault case.
        ASSERT_EQ(S_OK, DNSModule::Update("office", c.ip, c.port));
        Fault();
        CCallbackRecord failed;
        ResolveThroughWorker("office", failed);
        EXPECT_EQ("office", failed.host);
        EXPECT_EQ(32976, failed.port);
    }
}

TEST_F(DomainResolverTest, WorkerTakesTheAnswerAndCachesIt)
{
    Answer(Info("10.1.2.3", 40000));
    CCallbackRecord record;
    ResolveThroughWorker("office", record);
    EXPECT_EQ("10.1.2.3", record.host);
    EXPECT_EQ(40000, record.port);
    EXPECT_FALSE(record.agentMode);
    std::string ip;
    int port;
    ASSERT_TRUE(Cached("office", &ip, &port));
    EXPECT_EQ("10.1.2.3", ip);
    EXPECT_EQ(40000, port);
    // The request carries the domain name with an empty hostIp and port 0.
    EXPECT_NE(std::string::npos, m_transport->SentBody().find("<ns1:domainName>office</ns1:domainName>"
                                                              "<ns1:hostIp/><ns1:port>0</ns1:port>"));
}

TEST_F(DomainResolverTest, AgentHostIsReportedAndNotCached)
{
    // A "|1" suffix marks agent mode; the host reaches the callback without it, and agent answers
    // are never cached.
    Answer(Info("10.1.2.3|1", 40000));
    CCallbackRecord record;
    ResolveThroughWorker("office", record);
    EXPECT_EQ("10.1.2.3", record.host);
    EXPECT_EQ(40000, record.port);
    EXPECT_TRUE(record.agentMode);
    EXPECT_FALSE(Cached("office"));
}

TEST_F(DomainResolverTest, FailedOrUnusableAnswersFallBackToTheCache)
{
    struct Case {
        const char* name;
        std::function<void()> answer;
    };
    // Each answer either fails or names no usable server. The resolver must fall back to the
    // domain text with the default port and cache nothing; once the cache holds the name, the
    // fallback answers from it even with DNSCache off.
    const Case cases[] = {
        {"fault", [&] { Fault(); }},
        {"http 404", [&] { m_transport->SetHttpAnswer("no", "404 Not Found"); }},
        {"result element 3", [&] { Answer(Info("10.1.2.3", 40000, 3)); }},
        {"no hostIp", [&] { Answer("<GetDomainInfoResult>0</GetDomainInfoResult><port>40000</port>"); }},
        {"empty host", [&] { Answer(Info("", 40000)); }},
        {"port 0", [&] { Answer(Info("10.1.2.3", 0)); }},
        {"port 70000", [&] { Answer(Info("10.1.2.3", 70000)); }},
        {"agent without port", [&] { Answer(Info("10.1.2.3|1", 0)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // DNSCache off: the cache is still the fallback.
        Settings("");
        c.answer();
        CCallbackRecord miss;
        ResolveThroughWorker("office", miss);
        EXPECT_EQ("office", miss.host);
        EXPECT_EQ(32976, miss.port);
        EXPECT_FALSE(miss.agentMode);
        EXPECT_FALSE(Cached("office")); // nothing unusable is cached

        ASSERT_EQ(S_OK, DNSModule::Update("office", "10.7.7.7", 4000));
        CCallbackRecord hit;
        ResolveThroughWorker("office", hit);
        EXPECT_EQ("10.7.7.7", hit.host);
        EXPECT_EQ(4000, hit.port);
        EXPECT_FALSE(hit.agentMode);
    }
}

// A failed call (here a fault; a refused certificate takes the same road) that
// falls back to the cache leaves its result and fault text in the trace.
TEST_F(DomainResolverTest, FallbackToTheCacheTracesTheFailedCall)
{
    // The log settings send the trace to the temporary folder, where its .log files are read and
    // removed below.
    std::ofstream(m_dir + "/Log.ini") << "[Default]\nType=1\nMask=536870911\nPath=" << m_dir << "\n";
    ASSERT_EQ(S_OK, g_TraceLog.Start(nullptr, 0, 0, 0, "resolver", m_dir.c_str()));
    Fault();
    CCallbackRecord miss;
    ResolveThroughWorker("office", miss);
    // Stopping the trace before reading ensures the failed call's line is in the files.
    g_TraceLog.Stop();
    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(m_dir)) {
        if (e.path().extension() != ".log") continue;
        std::ifstream in(e.path());
        log.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::filesystem::remove(e.path());
    }
    unlink((m_dir + "/Log.ini").c_str());
    std::smatch m;
    // The line must name the domain, an HRESULT whose top hex digit is 8, meaning failure, and end
    // with the fault string.
    EXPECT_TRUE(std::regex_search(log, m, std::regex("lookup of office failed \\(hr=0x8[0-9A-F]{7}\\): [^\\r\\n]*down")))
        << log;
}

TEST_F(DomainResolverTest, AlternateServerReplacesOurOwnExternalAddress)
{
    struct Case {
        const char* altServer;
        const char* domain;
        const char* answeredHost;
        bool cached; // the answer comes from the cache after a fault
        const char* host;
        int port;
    };
    // A named setting applies only to that exact, case-sensitive domain and replaces the host and
    // port outright. An unnamed one applies when the answered host equals the external address
    // from the page, with the default port when none is given. The cached fallback is replaced as
    // well, and an empty setting changes nothing.
    const Case cases[] = {
        {"office, 192.168.1.10:40000", "office", "203.0.113.7", false, "192.168.1.10", 40000},
        {"office, 192.168.1.10:40000", "other", "203.0.113.7", false, "203.0.113.7", 5000},
        {"office, 192.168.1.10:40000", "Office", "203.0.113.7", false, "203.0.113.7", 5000},
        {"192.168.1.10", "other", "203.0.113.7", false, "192.168.1.10", 32976},
        {"192.168.1.10", "office", "203.0.113.8", false, "203.0.113.8", 5000},
        {"192.168.1.10:41000", "office", "203.0.113.7", true, "192.168.1.10", 41000},
        {"", "office", "203.0.113.7", false, "203.0.113.7", 5000},
    };
    // The trailing CRLF is trimmed, so the page's address compares equal to the answered host
    // text.
    m_ipPage.SetAnswer("HTTP/1.1 200 OK\r\n\r\n203.0.113.7\r\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.altServer) + " / " + c.domain + " / " + c.answeredHost);
        Settings(std::string("AltServer=") + c.altServer + "\n");
        if (c.cached) {
            ASSERT_EQ(S_OK, DNSModule::Update(c.domain, c.answeredHost, 5000));
            Fault();
        } else {
            Answer(Info(c.answeredHost, 5000));
        }
        CCallbackRecord record;
        ResolveThroughWorker(c.domain, record);
        EXPECT_EQ(c.host, record.host);
        EXPECT_EQ(c.port, record.port);
        if (!c.cached) {
            // The cache keeps what the web service said, not the replacement.
            std::string ip;
            // The cache holds the web service's own answer, never the replacement.
            ASSERT_TRUE(Cached(c.domain, &ip));
            EXPECT_EQ(c.answeredHost, ip);
        }
    }
}

TEST_F(DomainResolverTest, ReleaseFromInsideTheCallbackIsSafe)
{
    Answer(Info("10.1.2.3", 40000));
    CCallbackRecord record;
    record.waitForHandle = true;
    std::string host;
    int port;
    BOOL agent;
    IDomainResolver* resolver = nullptr;
    ASSERT_EQ(E_PENDING, CDomainResolver::ResolveDomain("office", host, port, agent, &CCallbackRecord::Callback,
                                                        &record, &resolver));
    // The pointer is stored only after ResolveDomain returns it, while the callback may already be
    // polling for it.
    record.releaseFromCallback.store(resolver);
    ASSERT_TRUE(record.Wait());
    // The worker frees the resolver after the callback; give it the moment it needs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ("10.1.2.3", record.host);
}

TEST_F(DomainResolverTest, ReleaseWaitsForTheCallback)
{
    // A real client this time: the endpoint's port refuses the connection.
    m_transport.reset();
    CDomainService::ReleaseInstance();
    // Nothing listens on port 1, so the real client's connect is refused; short time-outs keep the
    // failure quick.
    DomainSettings::SetServiceHost("127.0.0.1:1");
    CDomainService::GetInstance()->SetTimeouts(1, 1, 2);
    ASSERT_EQ(S_OK, CDomainService::GetInstance()->Initialize());
    CCallbackRecord record;
    std::string host;
    int port;
    BOOL agent;
    IDomainResolver* resolver = nullptr;
    ASSERT_EQ(E_PENDING, CDomainResolver::ResolveDomain("office", host, port, agent, &CCallbackRecord::Callback,
                                                        &record, &resolver));
    // Release is called at once, without Wait. The callback must already have run when it returns,
    // with the domain text as the fallback host.
    resolver->Release();
    EXPECT_EQ(1, record.calls);
    EXPECT_EQ("office", record.host);
}

TEST(ParseAgentMode, Table)
{
    struct Case {
        const char* in;
        const char* host;
        BOOL agent;
    };
    // The test expects empty fields between bars to be skipped. The first non-empty field becomes
    // the host, and agent mode is TRUE only when the second non-empty field is exactly "1", with
    // anything later ignored. With no non-empty field, as in "|||", the text stays unchanged.
    const Case cases[] = {
        {"10.1.2.3", "10.1.2.3", FALSE},   {"10.1.2.3|1", "10.1.2.3", TRUE}, {"10.1.2.3|0", "10.1.2.3", FALSE},
        {"10.1.2.3|", "10.1.2.3", FALSE},  {"|1", "1", FALSE},               {"||10.1.2.3||1|x", "10.1.2.3", TRUE},
        {"|||", "|||", FALSE},             {"a|11", "a", FALSE},              {"a|1|0", "a", TRUE},
        {"", "", FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string host = c.in;
        EXPECT_EQ(c.agent, ParseAgentMode(host));
        EXPECT_EQ(c.host, host);
    }
}

} // namespace
