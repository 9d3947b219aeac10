// CDomainService: the process-wide client of the domain web service (SOAP 1.1 over
// HTTPS). It owns the DM::DomainServiceSoap proxy and its gSOAP context, the
// service identifier sent in every request, the endpoint URL, the HTTP proxy handed
// over by DomainWSClientModule::ApplyProxy and the text of the last fault. Each of
// its four operations maps one web-service operation onto an HRESULT:
//   S_OK                      the call went through and the result element is 0
//   E_OUTOFMEMORY             the request or answer object could not be made
//   0x8081DC00 | (status&FF)  the SOAP call failed with that status (connection,
//                             TLS, HTTP, XML, SOAP Fault)
//   0x8081DD00 | (result&FF)  the call went through with a non-zero result element
//   E_UNEXPECTED              called before a successful Initialize
//
// The server certificate is verified (chain and host name) against the system trust
// store plus the Feature.ini SSLCAFile, with TLS 1.2 or newer, and every call has
// connect, send and receive time-outs, so a silent server cannot hold the resolver's
// worker (and whoever joins it) for ever.
//
// Threads: Initialize and Uninitialize on the main thread at start and end; the
// operations on the resolver's worker or the facade's caller. One mutex serialises
// all use of the gSOAP context, which supports one call at a time.
#pragma once

#include <mutex>
#include <string>

#include "Result.h"
#include "StaticSingleton.h"
#include "Types.h"

struct soap;
namespace DM {
class DomainServiceSoap;
}

// GetDomainInfo went through but its answer names no usable server (no host, or a
// port outside 1..65535): the SOAP family's "no data" status (SOAP_NO_DATA, 14).
constexpr HRESULT E_DOMAIN_ANSWER_UNUSABLE = CV_HR(0x8081DC00u | 14u);

// Time-outs of every web-service call, in seconds.
constexpr int DOMAIN_SERVICE_CONNECT_TIMEOUT = 10;
constexpr int DOMAIN_SERVICE_IO_TIMEOUT = 20;       // each send and each receive
constexpr int DOMAIN_SERVICE_TRANSFER_TIMEOUT = 60; // one whole message
// The largest answer taken (bytes, HTTP header included) and the longest text in
// it: the service's answers are a few hundred bytes, and a server must not make
// the resolver's worker hold whatever it chooses to send.
constexpr unsigned DOMAIN_SERVICE_MAX_ANSWER = 64 * 1024;
constexpr long DOMAIN_SERVICE_MAX_TEXT = 4096;

class CDomainService : public StaticSingleton<CDomainService> {
public:
    CDomainService();
    ~CDomainService() override;

    // Makes the client (namespace and endpoint from DomainSettings, identifier from
    // the settings store) and its TLS client context. S_OK or E_FAIL (the last fault
    // text then tells why, for example an unreadable SSLCAFile).
    HRESULT Initialize();
    // Destroys the client and its context. Never tears OpenSSL down: other modules
    // of the process still use it.
    HRESULT Uninitialize();

    // Protocol 4 (HTTP CONNECT) stores the proxy and routes the web service through
    // it (with user name and password when authentication is on); any other protocol
    // clears the context's proxy so the service is reached directly. Always S_OK.
    HRESULT SetProxy(int protocol, const char* host, int port, BOOL authentication, const char* userName,
                     const char* password);

    // hostIp and port go out in the request and are replaced by the answer's values
    // (also when the result element is not 0). An answer without hostIp gives "".
    HRESULT GetDomainInfo(const std::string& domain, std::string& hostIp, int& port);
    HRESULT UpdateServerInformation(const std::string& domain, const std::string& domainPassword, int port);
    HRESULT UpdateDomain(const std::string& domain, const std::string& domainPassword, const std::string& newDomain,
                         const std::string& newDomainPassword, int port, const std::string& contactInfo);
    HRESULT CreateDomain(const std::string& domain, const std::string& domainPassword, int port,
                         const std::string& contactInfo);

    // Text of the context's current error ("" when none).
    std::string GetFaultText();
    // Copy of the text of the last failed operation (a success leaves it as it was).
    std::string GetLastFaultText();

    // For tests: the proxy object (null before Initialize) and shorter time-outs.
    DM::DomainServiceSoap* GetClient() { return m_client; }
    void SetTimeouts(int connectSeconds, int ioSeconds, int transferSeconds);

private:
    template <class Request, class Answer, class Fill, class Call, class Take>
    HRESULT Invoke(Request* (*newRequest)(struct soap*, int), Answer* (*newAnswer)(struct soap*, int), Fill fill,
                   Call call, Take take);
    std::string FaultTextLocked();
    void ApplyProxyLocked();
    void ApplyTimeoutsLocked();

    std::mutex m_lock; // guards every field below and all use of the client's context
    std::string m_serviceId;
    DM::DomainServiceSoap* m_client = nullptr; // owned
    std::string m_lastFault;
    std::string m_endpoint; // the context points into it
    BOOL m_initialized = FALSE;
    int m_proxyProtocol = 0;
    std::string m_proxyHost; // the context points into these three
    int m_proxyPort = 0;
    std::string m_proxyUserName;
    std::string m_proxyPassword; // never traced
    BOOL m_proxyAuthentication = FALSE;
    BOOL m_proxyActive = FALSE; // the last SetProxy asked for the HTTP proxy
    int m_connectTimeout = DOMAIN_SERVICE_CONNECT_TIMEOUT;
    int m_ioTimeout = DOMAIN_SERVICE_IO_TIMEOUT;
    int m_transferTimeout = DOMAIN_SERVICE_TRANSFER_TIMEOUT;
};
