// DomainWSClientModule: the facade of domain resolution and the domain web service,
// the only entry into them from the rest of the service. Every function reaches the
// CDomainService instance through StaticSingleton::GetInstance, so the first call
// creates it.
//
// The server link calls ResolveDomain (see CDomainResolver for the immediate answers
// and the worker); the service instance calls Initialize at its start and Uninitialize
// at its end, after the server link is down. The four web-service operations and
// GetLastError complete the offered interface; they must not run while a resolver's
// worker runs (they wait for it: one call at a time on the web-service client).
#pragma once

#include <string>

#include "DomainResolver.h"
#include "Types.h"

namespace DomainWSClientModule {

// Reads the web-service settings and sets up the client with its TLS context.
// S_OK, or E_FAIL (see GetLastError).
HRESULT Initialize();
// Shuts the client down and releases the CDomainService instance.
void Uninitialize();

// Applies the client proxy, then CDomainResolver::ResolveDomain:
//   S_OK        host and port set now; no callback
//   E_PENDING   *resolver set; callback(context, domain, host, port, agentMode) comes
//               once on the worker thread; end it with (*resolver)->Release()
//   0x8081DAxx  the worker thread could not start; nothing written, no callback
HRESULT ResolveDomain(const std::string& domain, std::string& host, int& port, BOOL& agentMode,
                      PFN_DOMAIN_RESOLVED callback, void* context, IDomainResolver** resolver);

// Synchronous web-service operations, each after ApplyProxy (results: CDomainService).
HRESULT GetDomainInfo(const std::string& domain, std::string& hostIp, int& port);
HRESULT UpdateServerInformation(const std::string& domain, const std::string& domainPassword, int port);
HRESULT UpdateDomain(const std::string& domain, const std::string& domainPassword, const std::string& newDomain,
                     const std::string& newDomainPassword, int port, const std::string& contactInfo);
HRESULT CreateDomain(const std::string& domain, const std::string& domainPassword, int port,
                     const std::string& contactInfo);

// Copy of the last web-service fault text.
std::string GetLastError();

// Hands the client proxy of Proxy.xml to the web-service client; when Proxy.xml
// cannot be read the client keeps the proxy it last received.
void ApplyProxy();

} // namespace DomainWSClientModule
