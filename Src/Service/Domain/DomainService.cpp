#include "DomainService.h"

#include "CryptoModule.h"

#include "DomainServiceSoap.h"
#include "DomainSettings.h"
#include "FeatureSettings.h"
#include "ProxySettings.h"
#include "Result.h"
#include "StringFormat.h"

static_assert(E_DOMAIN_ANSWER_UNUSABLE == CV_HR(0x8081DC00u | SOAP_NO_DATA));

namespace {

// The runtime's one-time TLS set-up; OpenSSL itself may already be set up by the
// crypto module, which this does not undo.
void InitSoapSsl()
{
    static std::once_flag once;
    std::call_once(once, [] { soap_ssl_init(); });
}

// The runtime's own HTTP header reader, and ours behind it: an answer
// announcing more than the answer limit is refused before the runtime sizes a
// buffer from the announced length. The check reads the length the runtime
// itself took from the header, so every spelling it accepts (a sign, a
// negative number, any character between "Content" and "Length") is covered.
int (*g_parseHttpHeader)(struct soap*, const char*, const char*) = nullptr;

int ParseHttpHeaderWithinLimit(struct soap* soap, const char* key, const char* value)
{
    const int result = g_parseHttpHeader(soap, key, value);
    if (result != SOAP_OK || soap->length <= DOMAIN_SERVICE_MAX_ANSWER) return result;
    // The runtime still reads an error answer's body for its fault text, sized
    // by this length: it goes back to unknown, read only up to the limit.
    soap->length = 0;
    return soap->error = SOAP_EOM;
}

// Frees what one call left in the context (the request, the answer and every
// string and fault block read), so that a long-running service does not grow by
// one message per resolution. The context itself stays for the next call.
void FreeCallData(struct soap* soap)
{
    soap_destroy(soap);
    soap_end(soap);
}

} // namespace

CDomainService::CDomainService() : m_serviceId(GetFeatureDomainServiceId()), m_endpoint(DomainSettings::GetServiceEndpoint())
{
}

CDomainService::~CDomainService() { Uninitialize(); }

HRESULT CDomainService::Initialize()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_serviceId = GetFeatureDomainServiceId();
    m_endpoint = DomainSettings::GetServiceEndpoint();

    // A client made for another namespace is made anew: its table is fixed at birth.
    if (m_client && m_client->TargetNamespace() != DomainSettings::GetServiceNamespace()) {
        delete m_client;
        m_client = nullptr;
    }
    if (!m_client) {
        m_client = new (std::nothrow) DM::DomainServiceSoap(DomainSettings::GetServiceNamespace());
        if (m_client && !m_client->soap) {
            delete m_client;
            m_client = nullptr;
        }
        if (!m_client) {
            m_lastFault = "Error: soap struct not initialized\n";
            CryptoModule::ThreadCleanup();
            return E_FAIL;
        }
        ApplyProxyLocked();
    }
    m_client->endpoint = m_endpoint.c_str();
    ApplyTimeoutsLocked();

    // Chain and host name checked, TLS 1.2 or newer; the system trust store is
    // loaded by the runtime (no SOAP_SSL_NO_DEFAULT_CA_PATH) and SSLCAFile added to it.
    InitSoapSsl();
    const char* caFile = GetFeatureSSLCAFile();
    HRESULT hr = S_OK;
    // The CA file is added by our own reader, never opened by the runtime:
    // a FIFO under its name must not hang the service.
    if (soap_ssl_client_context(m_client->soap, SOAP_SSL_DEFAULT | SOAP_TLSv1_2 | SOAP_TLSv1_3, nullptr,
                                nullptr, nullptr, nullptr, nullptr) != SOAP_OK) {
        m_lastFault = FaultTextLocked();
        hr = E_FAIL;
    } else if (caFile && *caFile &&
               (m_client->soap->ctx == nullptr ||
                FAILED(hr = CryptoModule::AddCAFileToStore(SSL_CTX_get_cert_store(m_client->soap->ctx), caFile)))) {
        m_lastFault = StringPrintf("Error: CA file \"%s\" unusable (hr=0x%x)\n", caFile, static_cast<unsigned>(hr));
        hr = E_FAIL; // the fault text tells why
    } else {
        m_initialized = TRUE;
    }
    CryptoModule::ThreadCleanup();
    return hr;
}

HRESULT CDomainService::Uninitialize()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_initialized && !m_client)
        return S_OK;
    delete m_client;
    m_client = nullptr;
    // Only this thread's error queue: OpenSSL's library-wide tables belong to the
    // whole process and free themselves at exit.
    CryptoModule::ThreadCleanup();
    m_initialized = FALSE;
    return S_OK;
}

HRESULT CDomainService::SetProxy(int protocol, const char* host, int port, BOOL authentication,
                                 const char* userName, const char* password)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (protocol == PROXY_PROTOCOL_HTTP) {
        m_proxyProtocol = protocol;
        m_proxyHost = host ? host : "";
        m_proxyPort = port;
        m_proxyAuthentication = authentication;
        m_proxyUserName = userName ? userName : "";
        m_proxyPassword = password ? password : "";
        m_proxyActive = TRUE;
    } else {
        // The web service is reached directly; the stored values stay.
        m_proxyActive = FALSE;
    }
    ApplyProxyLocked();
    return S_OK;
}

void CDomainService::ApplyProxyLocked()
{
    if (!m_client || !m_client->soap)
        return;
    struct soap* soap = m_client->soap;
    if (m_proxyActive && !m_proxyHost.empty()) {
        soap->proxy_host = m_proxyHost.c_str();
        soap->proxy_port = m_proxyPort;
        soap->proxy_userid = m_proxyAuthentication ? m_proxyUserName.c_str() : nullptr;
        soap->proxy_passwd = m_proxyAuthentication ? m_proxyPassword.c_str() : nullptr;
    } else {
        soap->proxy_host = nullptr;
        soap->proxy_port = 0;
        soap->proxy_userid = nullptr;
        soap->proxy_passwd = nullptr;
    }
}

void CDomainService::SetTimeouts(int connectSeconds, int ioSeconds, int transferSeconds)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_connectTimeout = connectSeconds;
    m_ioTimeout = ioSeconds;
    m_transferTimeout = transferSeconds;
    ApplyTimeoutsLocked();
}

void CDomainService::ApplyTimeoutsLocked()
{
    if (!m_client || !m_client->soap)
        return;
    m_client->soap->connect_timeout = m_connectTimeout;
    m_client->soap->send_timeout = m_ioTimeout;
    m_client->soap->recv_timeout = m_ioTimeout;
    m_client->soap->transfer_timeout = m_transferTimeout;
    m_client->soap->recv_maxlength = DOMAIN_SERVICE_MAX_ANSWER;
    if (m_client->soap->fparsehdr != ParseHttpHeaderWithinLimit) {
        g_parseHttpHeader = m_client->soap->fparsehdr;
        m_client->soap->fparsehdr = ParseHttpHeaderWithinLimit;
    }
    m_client->soap->maxlength = DOMAIN_SERVICE_MAX_TEXT;
}

// The pattern of the four operations: make the request and answer inside the
// context, fill the request, call, take the answer, turn the outcome into an
// HRESULT, remember the fault text of a failure, free the call's data.
template <class Request, class Answer, class Fill, class Call, class Take>
HRESULT CDomainService::Invoke(Request* (*newRequest)(struct soap*, int), Answer* (*newAnswer)(struct soap*, int),
                               Fill fill, Call call, Take take)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_initialized || !m_client || !m_client->soap) {
        m_lastFault = "Error: soap struct not initialized\n";
        return E_UNEXPECTED;
    }
    struct soap* soap = m_client->soap;
    HRESULT hr;
    Request* request = newRequest(soap, -1);
    Answer* answer = newAnswer(soap, -1);
    if (!request || !answer) {
        hr = E_OUTOFMEMORY;
    } else {
        fill(*request);
        int status = call(*m_client, request, answer);
        if (status != SOAP_OK) {
            hr = HRESULT_FROM_SOAP(status);
        } else {
            int result = take(*answer);
            hr = result == 0 ? S_OK : HRESULT_FROM_WSRESULT(result);
        }
    }
    if (FAILED(hr))
        m_lastFault = FaultTextLocked();
    FreeCallData(soap);
    CryptoModule::ThreadCleanup();
    return hr;
}

HRESULT CDomainService::GetDomainInfo(const std::string& domain, std::string& hostIp, int& port)
{
    std::string hostIn = hostIp; // the request points at these while the call runs
    return Invoke(
        &DM::soap_new__ns1__GetDomainInfo, &DM::soap_new__ns1__GetDomainInfoResponse,
        [&](DM::_ns1__GetDomainInfo& r) {
            r.serviceId = &m_serviceId;
            r.domainName = const_cast<std::string*>(&domain);
            r.hostIp = &hostIn;
            r.port = port;
        },
        [](DM::DomainServiceSoap& c, auto* r, auto* a) { return c.GetDomainInfo(r, a); },
        [&](DM::_ns1__GetDomainInfoResponse& a) {
            // Taken before the result is looked at: the caller sees the answer's
            // values even when the result element is not 0.
            hostIp = a.hostIp ? *a.hostIp : std::string();
            port = a.port;
            return a.GetDomainInfoResult;
        });
}

HRESULT CDomainService::UpdateServerInformation(const std::string& domain, const std::string& domainPassword,
                                                 int port)
{
    return Invoke(
        &DM::soap_new__ns1__UpdateServerInformation, &DM::soap_new__ns1__UpdateServerInformationResponse,
        [&](DM::_ns1__UpdateServerInformation& r) {
            r.serviceId = &m_serviceId;
            r.domainName = const_cast<std::string*>(&domain);
            r.domainPassword = const_cast<std::string*>(&domainPassword);
            r.port = port;
        },
        [](DM::DomainServiceSoap& c, auto* r, auto* a) { return c.UpdateServerInformation(r, a); },
        [](DM::_ns1__UpdateServerInformationResponse& a) { return a.UpdateServerInformationResult; });
}

HRESULT CDomainService::UpdateDomain(const std::string& domain, const std::string& domainPassword,
                                      const std::string& newDomain, const std::string& newDomainPassword, int port,
                                      const std::string& contactInfo)
{
    return Invoke(
        &DM::soap_new__ns1__UpdateDomain, &DM::soap_new__ns1__UpdateDomainResponse,
        [&](DM::_ns1__UpdateDomain& r) {
            r.serviceId = &m_serviceId;
            r.domainName = const_cast<std::string*>(&domain);
            r.domainPassword = const_cast<std::string*>(&domainPassword);
            r.newDomainName = const_cast<std::string*>(&newDomain);
            r.newDomainPassword = const_cast<std::string*>(&newDomainPassword);
            r.port = port;
            r.contactInfo = const_cast<std::string*>(&contactInfo);
        },
        [](DM::DomainServiceSoap& c, auto* r, auto* a) { return c.UpdateDomain(r, a); },
        [](DM::_ns1__UpdateDomainResponse& a) { return a.UpdateDomainResult; });
}

HRESULT CDomainService::CreateDomain(const std::string& domain, const std::string& domainPassword, int port,
                                      const std::string& contactInfo)
{
    return Invoke(
        &DM::soap_new__ns1__CreateDomain, &DM::soap_new__ns1__CreateDomainResponse,
        [&](DM::_ns1__CreateDomain& r) {
            r.serviceId = &m_serviceId;
            r.domainName = const_cast<std::string*>(&domain);
            r.domainPassword = const_cast<std::string*>(&domainPassword);
            r.port = port;
            r.contactInfo = const_cast<std::string*>(&contactInfo);
        },
        [](DM::DomainServiceSoap& c, auto* r, auto* a) { return c.CreateDomain(r, a); },
        [](DM::_ns1__CreateDomainResponse& a) { return a.CreateDomainResult; });
}

std::string CDomainService::GetFaultText()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return FaultTextLocked();
}

std::string CDomainService::GetLastFaultText()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lastFault;
}

std::string CDomainService::FaultTextLocked()
{
    struct soap* soap = m_client ? m_client->soap : nullptr;
    if (!soap || soap_check_state(soap))
        return "Error: soap struct not initialized\n";
    if (!soap->error)
        return std::string();
    const char** code = ::soap_faultcode(soap);
    if (!*code) {
        soap_set_fault(soap);
        code = ::soap_faultcode(soap);
    }
    const char* subcode = soap->version == 2 ? ::soap_fault_subcode(soap) : nullptr;
    const char* reason = ::soap_fault_string(soap);
    const char* detail = ::soap_fault_detail(soap);
    return FormatStdString("%s%d fault: %s [%s]\"%s\"Detail: %s", soap->version ? "SOAP 1." : "Error ",
                           soap->version ? static_cast<int>(soap->version) : soap->error, *code ? *code : "",
                           subcode ? subcode : "no subcode", reason ? reason : "[no reason]",
                           detail ? detail : "[no detail]");
}
