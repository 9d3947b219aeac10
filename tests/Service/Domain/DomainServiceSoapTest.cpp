// The domain web service's messages as they travel: the exact request XML of each
// operation and the reading rules of the answers, through the generated serialisers
// and DM::DomainServiceSoap with the socket replaced by strings.
#include "DomainServiceSoap.h"

#include <gtest/gtest.h>

#include "CannedSoapTransport.h"

namespace {

const char kNs[] = "urn:test:domain/";
const char kEnvelopeOpen[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:ns2=\"urn:test:domain/DomainServiceSoap\" "
    "xmlns:ns1=\"urn:test:domain/\" "
    "xmlns:ns3=\"urn:test:domain/DomainServiceSoap12\">"
    "<SOAP-ENV:Body>";
const char kEnvelopeClose[] = "</SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n";

// Each test gets a fresh client and a fresh transport. m_client is declared before m_transport, so
// it is built first, and its soap context already exists when the transport is attached to it.
class DomainServiceSoapTest : public ::testing::Test {
protected:
    // This initialiser reads m_client.soap. It relies on the declaration order of the two members,
    // not on the order written in this list.
    DomainServiceSoapTest() : m_client(kNs), m_transport(m_client.soap)
    {
        // The request line and the Host header checked in the first test both come from this
        // endpoint: the path from the part after the host, the Host header from the host name.
        m_client.endpoint = "http://ws.example.test/Webservice/DomainService/DomainService.asmx";
    }
    ~DomainServiceSoapTest() override
    {
        // Every object made with soap_new_ in these tests belongs to this context. They are all
        // freed here, with soap_destroy running before soap_end, and none is deleted one by one.
        soap_destroy(m_client.soap);
        soap_end(m_client.soap);
    }

    // Reads a canned GetDomainInfo answer body; returns the status.
    int ReadGetDomainInfo(const std::string& bodyContent, DM::_ns1__GetDomainInfoResponse*& answer)
    {
        // The canned answer has to be in place before the call, because GetDomainInfo sends the
        // request and reads the answer in one step.
        m_transport.SetSoapAnswer(bodyContent);
        auto* request = DM::soap_new__ns1__GetDomainInfo(m_client.soap);
        answer = DM::soap_new__ns1__GetDomainInfoResponse(m_client.soap);
        // The request only points at fixture members, so a test can change m_domain before the
        // call. hostIp stays null and port keeps its default, so this request writes no hostIp and
        // writes port 0.
        request->serviceId = &m_serviceId;
        request->domainName = &m_domain;
        // The return value is the gSOAP status: SOAP_OK, SOAP_FAULT, or the HTTP status code when
        // the server answers with an HTTP error.
        return m_client.GetDomainInfo(request, answer);
    }

    DM::DomainServiceSoap m_client;
    CCannedSoapTransport m_transport;
    // This value is sent verbatim as the serviceId element of every request built here.
    std::string m_serviceId = "C7E1B0A3-9F2D-4B6C-8E5A-3D1F0C9B7A62";
    std::string m_domain = "office";
};

TEST_F(DomainServiceSoapTest, GetDomainInfoRequestIsExactXmlWithHttpBinding)
{
    // An empty response element is enough to make the call return SOAP_OK. This test only checks
    // what was sent.
    m_transport.SetSoapAnswer("<GetDomainInfoResponse xmlns=\"urn:test:domain/\"/>");
    auto* request = DM::soap_new__ns1__GetDomainInfo(m_client.soap);
    auto* answer = DM::soap_new__ns1__GetDomainInfoResponse(m_client.soap);
    std::string host;
    request->serviceId = &m_serviceId;
    request->domainName = &m_domain;
    // An empty string, unlike a null pointer, is written as the self-closing <ns1:hostIp/>.
    request->hostIp = &host;
    request->port = 0;
    ASSERT_EQ(SOAP_OK, m_client.GetDomainInfo(request, answer));

    // SentBody is the HTTP body alone and is compared byte for byte, so any change to the
    // namespace table or to element order breaks this check.
    EXPECT_EQ(std::string(kEnvelopeOpen) +
                  "<ns1:GetDomainInfo><ns1:serviceId>C7E1B0A3-9F2D-4B6C-8E5A-3D1F0C9B7A62</ns1:serviceId>"
                  "<ns1:domainName>office</ns1:domainName><ns1:hostIp/><ns1:port>0</ns1:port>"
                  "</ns1:GetDomainInfo>" +
                  kEnvelopeClose,
              m_transport.SentBody());
    // Sent holds the whole request, headers included. The header checks use find, so only the
    // request line has a fixed position.
    const std::string& sent = m_transport.Sent();
    EXPECT_EQ(0u, sent.find("POST /Webservice/DomainService/DomainService.asmx HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, sent.find("\r\nHost: ws.example.test\r\n"));
    EXPECT_NE(std::string::npos, sent.find("\r\nContent-Type: text/xml; charset=utf-8\r\n"));
    // The SOAPAction is the service namespace followed by the operation name, written in quotes.
    EXPECT_NE(std::string::npos, sent.find("\r\nSOAPAction: \"urn:test:domain/GetDomainInfo\"\r\n"));
}

TEST_F(DomainServiceSoapTest, EveryOperationWritesItsElementsInOrderWithItsAction)
{
    // The lambdas capture these locals by reference. They stay alive until the loop below has
    // finished.
    std::string pw = "pw", newName = "new", newPw = "npw", contact = "me@example.test";
    struct Case {
        const char* action;
        std::function<int()> call;
        std::string xml;
    };
    m_transport.SetSoapAnswer("<X xmlns=\"urn:test:domain/\"/>");
    std::vector<Case> cases = {
        {"CreateDomain",
         [&] {
             auto* r = DM::soap_new__ns1__CreateDomain(m_client.soap);
             r->serviceId = &m_serviceId;
             r->domainName = &m_domain;
             r->domainPassword = &pw;
             // The port is an int, written as plain decimal, e.g. 32976.
             r->port = 32976;
             r->contactInfo = &contact;
             return m_client.CreateDomain(r, DM::soap_new__ns1__CreateDomainResponse(m_client.soap));
         },
         "<ns1:CreateDomain><ns1:serviceId>C7E1B0A3-9F2D-4B6C-8E5A-3D1F0C9B7A62</ns1:serviceId>"
         "<ns1:domainName>office</ns1:domainName><ns1:domainPassword>pw</ns1:domainPassword>"
         "<ns1:port>32976</ns1:port><ns1:contactInfo>me@example.test</ns1:contactInfo></ns1:CreateDomain>"},
        {"UpdateServerInformation",
         [&] {
             auto* r = DM::soap_new__ns1__UpdateServerInformation(m_client.soap);
             r->serviceId = &m_serviceId;
             r->domainName = &m_domain;
             r->domainPassword = &pw;
             // A negative port is written as -1. The serialiser does not reject it.
             r->port = -1;
             return m_client.UpdateServerInformation(
                 r, DM::soap_new__ns1__UpdateServerInformationResponse(m_client.soap));
         },
         "<ns1:UpdateServerInformation><ns1:serviceId>C7E1B0A3-9F2D-4B6C-8E5A-3D1F0C9B7A62</ns1:serviceId>"
         "<ns1:domainName>office</ns1:domainName><ns1:domainPassword>pw</ns1:domainPassword>"
         "<ns1:port>-1</ns1:port></ns1:UpdateServerInformation>"},
        {"UpdateDomain",
         [&] {
             auto* r = DM::soap_new__ns1__UpdateDomain(m_client.soap);
             r->serviceId = &m_serviceId;
             r->domainName = &m_domain;
             r->domainPassword = &pw;
             r->newDomainName = &newName;
             r->newDomainPassword = &newPw;
             r->port = 40000;
             r->contactInfo = &contact;
             return m_client.UpdateDomain(r, DM::soap_new__ns1__UpdateDomainResponse(m_client.soap));
         },
         "<ns1:UpdateDomain><ns1:serviceId>C7E1B0A3-9F2D-4B6C-8E5A-3D1F0C9B7A62</ns1:serviceId>"
         "<ns1:domainName>office</ns1:domainName><ns1:domainPassword>pw</ns1:domainPassword>"
         "<ns1:newDomainName>new</ns1:newDomainName><ns1:newDomainPassword>npw</ns1:newDomainPassword>"
         "<ns1:port>40000</ns1:port><ns1:contactInfo>me@example.test</ns1:contactInfo></ns1:UpdateDomain>"},
        {"CreateDomain",
         [&] {
             // Absent strings write nothing at all; the required int is always there.
             auto* r = DM::soap_new__ns1__CreateDomain(m_client.soap);
             return m_client.CreateDomain(r, DM::soap_new__ns1__CreateDomainResponse(m_client.soap));
         },
         "<ns1:CreateDomain><ns1:port>0</ns1:port></ns1:CreateDomain>"},
    };
    for (const Case& c : cases) {
        // The expected XML of the case identifies which case failed.
        SCOPED_TRACE(c.xml);
        // Clearing before each call makes SentBody and Sent hold only this case's request. The
        // answer is set again after clearing.
        m_transport.Clear();
        m_transport.SetSoapAnswer("<X xmlns=\"urn:test:domain/\"/>");
        c.call(); // the canned answer is not the right element; only the request matters here
        // The envelope frame is the same for every operation; only the inner element differs.
        EXPECT_EQ(std::string(kEnvelopeOpen) + c.xml + kEnvelopeClose, m_transport.SentBody());
        EXPECT_NE(std::string::npos,
                  m_transport.Sent().find(std::string("\r\nSOAPAction: \"urn:test:domain/") + c.action + "\"\r\n"));
    }
}

TEST_F(DomainServiceSoapTest, RequestTextIsEscapedAndUtf8KeptAsIs)
{
    // The name contains all the XML special characters, followed by a two-byte UTF-8 sequence.
    m_domain = "a<b&c>\"d'\xC3\xA9";
    DM::_ns1__GetDomainInfoResponse* answer;
    ReadGetDomainInfo("<GetDomainInfoResponse xmlns=\"urn:test:domain/\"/>", answer);
    // Only <, & and > are escaped. The double quote, the apostrophe and the UTF-8 bytes appear in
    // the element text unchanged.
    EXPECT_NE(std::string::npos,
              m_transport.SentBody().find("<ns1:domainName>a&lt;b&amp;c&gt;\"d'\xC3\xA9</ns1:domainName>"))
        << m_transport.SentBody();
}

// The cases show that children are matched by name rather than by position, that unknown children
// are skipped, that absent children keep their defaults, and that the prefix is free as long as
// the namespace matches.
TEST_F(DomainServiceSoapTest, AnswerVariantsAreReadByTheRules)
{
    struct Case {
        const char* name;
        std::string body;
        int result;
        const char* host; // nullptr: absent
        int port;
    };
    // In the case with the extra child, the <port>9</port> nested inside Extra is skipped together
    // with Extra, so port reads as 7. With no children, the result and port stay 0 and hostIp
    // stays null.
    const Case cases[] = {
        {"declared order",
         "<GetDomainInfoResponse xmlns=\"urn:test:domain/\"><GetDomainInfoResult>0</GetDomainInfoResult>"
         "<hostIp>10.1.2.3</hostIp><port>32976</port></GetDomainInfoResponse>",
         0, "10.1.2.3", 32976},
        {"reordered",
         "<GetDomainInfoResponse xmlns=\"urn:test:domain/\"><port>5000</port><hostIp>10.1.2.3|1</hostIp>"
         "<GetDomainInfoResult>3</GetDomainInfoResult></GetDomainInfoResponse>",
         3, "10.1.2.3|1", 5000},
        {"extra child with content is skipped",
         "<GetDomainInfoResponse xmlns=\"urn:test:domain/\"><Extra a=\"1\"><port>9</port></Extra>"
         "<GetDomainInfoResult>0</GetDomainInfoResult><hostIp>h</hostIp><port>7</port></GetDomainInfoResponse>",
         0, "h", 7},
        {"no children",
         "<GetDomainInfoResponse xmlns=\"urn:test:domain/\"/>", 0, nullptr, 0},
        {"no hostIp",
         "<GetDomainInfoResponse xmlns=\"urn:test:domain/\"><GetDomainInfoResult>0</GetDomainInfoResult>"
         "<port>7</port></GetDomainInfoResponse>",
         0, nullptr, 7},
        {"prefixed answer, escaped text",
         "<q:GetDomainInfoResponse xmlns:q=\"urn:test:domain/\"><q:GetDomainInfoResult>0</q:GetDomainInfoResult>"
         "<q:hostIp>a&amp;b&lt;</q:hostIp><q:port>1</q:port></q:GetDomainInfoResponse>",
         0, "a&b<", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DM::_ns1__GetDomainInfoResponse* answer;
        // ASSERT stops the case here, so answer is never dereferenced after a failed read.
        ASSERT_EQ(SOAP_OK, ReadGetDomainInfo(c.body, answer));
        EXPECT_EQ(c.result, answer->GetDomainInfoResult);
        // An absent hostIp must remain a null pointer, not an empty string.
        if (c.host) {
            ASSERT_NE(nullptr, answer->hostIp);
            EXPECT_EQ(c.host, *answer->hostIp);
        } else {
            EXPECT_EQ(nullptr, answer->hostIp);
        }
        EXPECT_EQ(c.port, answer->port);
    }
}

TEST_F(DomainServiceSoapTest, AnswerInAnotherNamespaceOrElementFails)
{
    DM::_ns1__GetDomainInfoResponse* answer;
    // Both a wrong namespace and a wrong element name give a non-OK status. The exact status value
    // is not fixed by this test.
    EXPECT_NE(SOAP_OK, ReadGetDomainInfo("<GetDomainInfoResponse xmlns=\"urn:other/\"/>", answer));
    EXPECT_NE(SOAP_OK, ReadGetDomainInfo("<UpdateDomainResponse xmlns=\"urn:test:domain/\"/>", answer));
}

TEST_F(DomainServiceSoapTest, FaultInBodyGivesFaultStatusAndKeepsCodeAndReason)
{
    DM::_ns1__GetDomainInfoResponse* answer;
    // The faultcode is sent with the soap: prefix, and the detail element is not checked.
    int status = ReadGetDomainInfo("<soap:Fault><faultcode>soap:Server</faultcode>"
                                   "<faultstring>Domain not found</faultstring><detail>x</detail></soap:Fault>",
                                   answer);
    EXPECT_EQ(SOAP_FAULT, status);
    ASSERT_NE(nullptr, *::soap_faultcode(m_client.soap));
    // The code comes back with the client's own SOAP-ENV prefix, not with the prefix the server
    // used.
    EXPECT_STREQ("SOAP-ENV:Server", *::soap_faultcode(m_client.soap));
    EXPECT_STREQ("Domain not found", ::soap_fault_string(m_client.soap));
}

TEST_F(DomainServiceSoapTest, HttpErrorStatusIsTheCallStatus)
{
    // The transport answers with an HTTP error status and a body that is not SOAP.
    m_transport.SetHttpAnswer("Not here", "404 Not Found");
    auto* request = DM::soap_new__ns1__GetDomainInfo(m_client.soap);
    auto* answer = DM::soap_new__ns1__GetDomainInfoResponse(m_client.soap);
    // The HTTP status itself, 404, is returned by the call.
    EXPECT_EQ(404, m_client.GetDomainInfo(request, answer));
}

TEST_F(DomainServiceSoapTest, ReadersOfTheOtherAnswersTakeTheirResult)
{
    // A negative result such as -7 is kept as a signed int.
    m_transport.SetSoapAnswer("<CreateDomainResponse xmlns=\"urn:test:domain/\"><CreateDomainResult>-7"
                              "</CreateDomainResult></CreateDomainResponse>");
    auto* a1 = DM::soap_new__ns1__CreateDomainResponse(m_client.soap);
    // An empty default request is enough, because only the reading of the answer is checked.
    ASSERT_EQ(SOAP_OK, m_client.CreateDomain(DM::soap_new__ns1__CreateDomain(m_client.soap), a1));
    EXPECT_EQ(-7, a1->CreateDomainResult);

    m_transport.SetSoapAnswer("<UpdateServerInformationResponse xmlns=\"urn:test:domain/\">"
                              "<UpdateServerInformationResult>511</UpdateServerInformationResult>"
                              "</UpdateServerInformationResponse>");
    auto* a2 = DM::soap_new__ns1__UpdateServerInformationResponse(m_client.soap);
    ASSERT_EQ(SOAP_OK,
              m_client.UpdateServerInformation(DM::soap_new__ns1__UpdateServerInformation(m_client.soap), a2));
    // 511 does not fit in a byte and is still read whole.
    EXPECT_EQ(511, a2->UpdateServerInformationResult);

    m_transport.SetSoapAnswer("<UpdateDomainResponse xmlns=\"urn:test:domain/\"><UpdateDomainResult>2"
                              "</UpdateDomainResult></UpdateDomainResponse>");
    auto* a3 = DM::soap_new__ns1__UpdateDomainResponse(m_client.soap);
    ASSERT_EQ(SOAP_OK, m_client.UpdateDomain(DM::soap_new__ns1__UpdateDomain(m_client.soap), a3));
    EXPECT_EQ(2, a3->UpdateDomainResult);
}

} // namespace
