// CDomainService: the HRESULT of each outcome, the answer's values, the last fault
// text and the proxy handed to the gSOAP context, with the socket replaced by
// strings.
#include "DomainService.h"

#include <gtest/gtest.h>

#include "CannedSoapTransport.h"
#include "DomainServiceSoap.h"
#include "DomainSettings.h"
#include "ProxySettings.h"
#include "Result.h"

namespace {

// Each test needs a fresh CDomainService that has already been initialised.
class DomainServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The settings are set before Initialize. The Host header checked later comes from
        // SetServiceHost.
        DomainSettings::SetServiceNamespace("urn:test:domain/");
        DomainSettings::SetServiceHost("ws.example.test");
        ASSERT_EQ(S_OK, m_service.Initialize());
        // The transport can only be attached once Initialize has created the client. That is why
        // it is held in a unique_ptr and built here.
        m_transport = std::make_unique<CCannedSoapTransport>(m_service.GetClient()->soap);
    }
    // The settings are static, so they are reset so that they do not carry over into other tests.
    void TearDown() override { DomainSettings::Reset(); }

    // The children are wrapped in the <op>Response element in the service namespace, e.g. op
    // "CreateDomain" gives <CreateDomainResponse
    // xmlns="urn:test:domain/">…</CreateDomainResponse>.
    void Answer(const std::string& op, const std::string& children)
    {
        m_transport->SetSoapAnswer("<" + op + "Response xmlns=\"urn:test:domain/\">" + children + "</" + op +
                                   "Response>");
    }

    CDomainService m_service;
    std::unique_ptr<CCannedSoapTransport> m_transport;
};

TEST_F(DomainServiceTest, GetDomainInfoResultTable)
{
    struct Case {
        const char* children;
        HRESULT hr;
        const char* host;
        int port;
    };
    // Result 0 maps to S_OK. Other results go into the low byte of 0x8081DDxx, e.g. 3 gives
    // 0x8081DD03, 511 gives 0x8081DDFF and -2 gives 0x8081DDFE.
    const Case cases[] = {
        {"<GetDomainInfoResult>0</GetDomainInfoResult><hostIp>10.1.2.3</hostIp><port>40000</port>", S_OK,
         "10.1.2.3", 40000},
        // The answer's values are taken even when the result element is not 0.
        {"<GetDomainInfoResult>3</GetDomainInfoResult><hostIp>10.1.2.3</hostIp><port>7</port>",
         CV_HR(0x8081DD03), "10.1.2.3", 7},
        {"<GetDomainInfoResult>511</GetDomainInfoResult>", CV_HR(0x8081DDFF), "", 0},
        {"<GetDomainInfoResult>-2</GetDomainInfoResult>", CV_HR(0x8081DDFE), "", 0},
        // No hostIp is not a failure of the call; the caller gets an empty host.
        {"<GetDomainInfoResult>0</GetDomainInfoResult><port>5</port>", S_OK, "", 5},
        {"", S_OK, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.children);
        Answer("GetDomainInfo", c.children);
        // The outputs start as sentinels, which shows they are always overwritten: a missing
        // hostIp gives "" and a missing port gives 0.
        std::string host = "before";
        int port = 99;
        EXPECT_EQ(c.hr, m_service.GetDomainInfo("office", host, port));
        EXPECT_EQ(c.host, host);
        EXPECT_EQ(c.port, port);
    }
}

TEST_F(DomainServiceTest, RequestCarriesServiceIdAndCallerValues)
{
    Answer("GetDomainInfo", "");
    std::string host = "1.2.3.4";
    int port = 17;
    m_service.GetDomainInfo("office", host, port);
    // The serviceId appears even though the caller never passes one, so the service fills it in
    // itself.
    EXPECT_NE(std::string::npos,
              m_transport->SentBody().find("<ns1:GetDomainInfo><ns1:serviceId>C7E1B0A3-9F2D-4B6C-8E5A-3D1F0C9B7A62"
                                           "</ns1:serviceId><ns1:domainName>office</ns1:domainName>"
                                           "<ns1:hostIp>1.2.3.4</ns1:hostIp><ns1:port>17</ns1:port>"))
        << m_transport->SentBody();
    EXPECT_EQ(0u, m_transport->Sent().find("POST /Webservice/DomainService/DomainService.asmx HTTP/1.1\r\n"
                                           "Host: ws.example.test"))
        << m_transport->Sent();
}

TEST_F(DomainServiceTest, OtherOperationsMapTheirResult)
{
    Answer("CreateDomain", "<CreateDomainResult>0</CreateDomainResult>");
    // The other operations use the same mapping, e.g. result 4 of UpdateServerInformation gives
    // 0x8081DD04.
    EXPECT_EQ(S_OK, m_service.CreateDomain("d", "p", 1, "c"));
    Answer("UpdateServerInformation", "<UpdateServerInformationResult>4</UpdateServerInformationResult>");
    EXPECT_EQ(CV_HR(0x8081DD04), m_service.UpdateServerInformation("d", "p", 1));
    Answer("UpdateDomain", "<UpdateDomainResult>0</UpdateDomainResult>");
    EXPECT_EQ(S_OK, m_service.UpdateDomain("d", "p", "n", "np", 1, "c"));
    // The third argument of UpdateDomain is sent as newDomainName.
    EXPECT_NE(std::string::npos, m_transport->SentBody().find("<ns1:newDomainName>n</ns1:newDomainName>"));
}

TEST_F(DomainServiceTest, SoapFailuresAndTheLastFaultText)
{
    std::string host;
    int port = 0;
    m_transport->SetHttpAnswer("gone", "404 Not Found");
    // Transport-level failures use 0x8081DCxx instead. The low byte is the status: 404 & 0xFF is
    // 0x94, which gives 0x8081DC94.
    EXPECT_EQ(CV_HR(0x8081DC00 | (404 & 0xFF)), m_service.GetDomainInfo("office", host, port));
    const std::string notFound = m_service.GetLastFaultText();
    // The fault text names the HTTP status, and the HTTP body appears as its detail.
    EXPECT_EQ(0u, notFound.find("Error 404 fault: ")) << notFound;
    EXPECT_NE(std::string::npos, notFound.find("\"HTTP Error\"Detail: gone")) << notFound;

    m_transport->SetSoapAnswer("<soap:Fault><faultcode>soap:Server</faultcode><faultstring>No such domain"
                               "</faultstring></soap:Fault>");
    EXPECT_EQ(CV_HR(0x8081DC00 | SOAP_FAULT), m_service.GetDomainInfo("office", host, port));
    const std::string fault = m_service.GetLastFaultText();
    // A SOAP fault text is built in a fixed order: version, code, subcode, the quoted reason, then
    // the detail.
    EXPECT_EQ("SOAP 1.1 fault: SOAP-ENV:Server [no subcode]\"No such domain\"Detail: [no detail]", fault);

    // A success leaves the text of the last failure.
    Answer("GetDomainInfo", "<GetDomainInfoResult>0</GetDomainInfoResult>");
    EXPECT_EQ(S_OK, m_service.GetDomainInfo("office", host, port));
    EXPECT_EQ(fault, m_service.GetLastFaultText());
    // GetFaultText only covers the latest call and is empty after a success.
    EXPECT_EQ("", m_service.GetFaultText());
}

// A hostile or broken server cannot make the service hold an answer of any size:
// the call fails, nothing of it reaches the caller, and the next call works.
TEST_F(DomainServiceTest, OversizedAnswerIsRefused)
{
    // The hostIp text is 4u << 20, which is 4194304 characters.
    Answer("GetDomainInfo", "<GetDomainInfoResult>0</GetDomainInfoResult><hostIp>" + std::string(4u << 20, '7') +
                                "</hostIp><port>40000</port>");
    std::string host = "before";
    int port = 99;
    EXPECT_TRUE(FAILED(m_service.GetDomainInfo("office", host, port)));
    // The host stays short, so none of the oversized text has reached the caller.
    EXPECT_LT(host.size(), 100u);

    // The same service object is used again, which shows that the refused answer leaves the
    // context usable.
    Answer("GetDomainInfo", "<GetDomainInfoResult>0</GetDomainInfoResult><hostIp>10.1.2.3</hostIp><port>1</port>");
    EXPECT_EQ(S_OK, m_service.GetDomainInfo("office", host, port));
    EXPECT_EQ("10.1.2.3", host);
}

// An announced length over the limit is refused before any buffer is sized from
// it, in every spelling the SOAP runtime reads as a length; lengths within the
// limit still work.
TEST_F(DomainServiceTest, AnnouncedLengthOverTheLimitIsRefused)
{
    // SetRawAnswer sends these bytes exactly, so the answer has to carry its own complete
    // envelope.
    const std::string body = "<?xml version=\"1.0\"?><soap:Envelope "
                             "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
                             "<GetDomainInfoResponse xmlns=\"urn:test:domain/\"><GetDomainInfoResult>0"
                             "</GetDomainInfoResult><hostIp>10.1.2.3</hostIp><port>1</port>"
                             "</GetDomainInfoResponse></soap:Body></soap:Envelope>";
    const struct {
        const char* status;
        const char* header;
    } cases[] = {
        {"200 OK", "Content-Length: 42147483648"},
        {"200 OK", "Content-Length: +42147483648"},
        {"200 OK", "Content-Length: -1073741824"},
        {"200 OK", "content-length:\t 42147483648"},
        {"200 OK", "Content)Length: 42147483648"},
        {"200 OK", "Content-Length: 65537"},
        // An error answer's body is still read for its fault text.
        {"405 Method Not Allowed", "Content-Length: 42147483648"},
        {"500 Internal Server Error", "Content-Length: -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + ", " + c.header);
        m_transport->SetRawAnswer(std::string("HTTP/1.1 ") + c.status + "\r\nContent-Type: text/xml\r\n" + c.header +
                                  "\r\nConnection: close\r\n\r\n" + body);
        std::string host = "before";
        int port = 99;
        EXPECT_TRUE(FAILED(m_service.GetDomainInfo("office", host, port)));
        // The host is untouched, so the failure happens before any value of the answer is written.
        EXPECT_EQ("before", host);
    }
    // The correct length, even written with a leading +, is accepted.
    m_transport->SetRawAnswer("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: +" +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    std::string host;
    int port = 0;
    EXPECT_EQ(S_OK, m_service.GetDomainInfo("office", host, port));
    EXPECT_EQ("10.1.2.3", host);
}

TEST_F(DomainServiceTest, ProxyReachesTheContextOnlyForHttp)
{
    struct soap* soap = m_service.GetClient()->soap;
    // With an HTTP proxy and authentication TRUE, the host, port and both credentials are copied
    // into the context.
    m_service.SetProxy(PROXY_PROTOCOL_HTTP, "proxy.test", 3128, TRUE, "user", "secret");
    ASSERT_NE(nullptr, soap->proxy_host);
    EXPECT_STREQ("proxy.test", soap->proxy_host);
    EXPECT_EQ(3128, soap->proxy_port);
    EXPECT_STREQ("user", soap->proxy_userid);
    EXPECT_STREQ("secret", soap->proxy_passwd);

    // With authentication FALSE, the credentials are cleared.
    m_service.SetProxy(PROXY_PROTOCOL_HTTP, "proxy.test", 8080, FALSE, "user", "secret");
    EXPECT_EQ(nullptr, soap->proxy_userid);
    EXPECT_EQ(nullptr, soap->proxy_passwd);

    // A SOCKS5 proxy clears the host, the port and the credentials, leaving the context without
    // any proxy.
    m_service.SetProxy(PROXY_PROTOCOL_SOCKS5, "socks.test", 1080, TRUE, "u", "p");
    EXPECT_EQ(nullptr, soap->proxy_host);
    EXPECT_EQ(0, soap->proxy_port);
    EXPECT_EQ(nullptr, soap->proxy_userid);
}

// This test uses no fixture, so the service starts out uninitialised.
TEST(DomainServiceLifecycle, CallsBeforeInitializeAndAfterUninitializeFail)
{
    CDomainService service;
    std::string host = "kept";
    int port = 5;
    // Before Initialize, the call fails with E_UNEXPECTED, leaves the outputs untouched and sets
    // the fault text.
    EXPECT_EQ(E_UNEXPECTED, service.GetDomainInfo("office", host, port));
    EXPECT_EQ("kept", host);
    EXPECT_EQ("Error: soap struct not initialized\n", service.GetFaultText());
    EXPECT_EQ(S_OK, service.Initialize());
    EXPECT_EQ(S_OK, service.Initialize()); // a second call repeats the set-up
    // Uninitialize releases the client, so calls fail again. A second Uninitialize still returns
    // S_OK.
    EXPECT_EQ(S_OK, service.Uninitialize());
    EXPECT_EQ(nullptr, service.GetClient());
    EXPECT_EQ(E_UNEXPECTED, service.CreateDomain("d", "p", 1, "c"));
    EXPECT_EQ(S_OK, service.Uninitialize());
}

} // namespace
