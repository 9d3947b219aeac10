/*
 * Forwards each facade call to the process-wide CDomainService and creates it on first use through
 * GetInstance. Initialize loads DomainSettings before the service's own Initialize builds the
 * client from them. Uninitialize shuts the client down before releasing the instance. Every
 * resolve and web-service call first runs ApplyProxy, so a changed Proxy.xml takes effect on the
 * next call. Each traced call logs its arguments on entry and its HRESULT in hex on exit.
 */
#include "DomainWSClientModule.h"

#include "DomainService.h"
#include "DomainSettings.h"
#include "ProxySettings.h"
#include "Result.h"
#include "TraceLog.h"

namespace DomainWSClientModule {

HRESULT Initialize()
{
    CDomainService* service = CDomainService::GetInstance();
    // Must come before service->Initialize, which takes the endpoint and namespace from these
    // settings; loading afterwards would leave the client on the defaults.
    DomainSettings::Load();
    return service->Initialize();
}

void Uninitialize()
{
    // The client and its context are destroyed while the instance still exists. ReleaseInstance
    // then drops the instance, so a later GetInstance creates a fresh one.
    CDomainService::GetInstance()->Uninitialize();
    CDomainService::ReleaseInstance();
}

void ApplyProxy()
{
    CDomainService* service = CDomainService::GetInstance();
    PROXY_SETTING proxy;
    // On failure nothing is cleared, so the proxy handed over earlier stays in force.
    if (FAILED(ProxyModule::GetClientProxy(&proxy)))
        return;
    // The values go over unchanged; SetProxy decides from the protocol whether the proxy is used
    // or cleared.
    service->SetProxy(proxy.Protocol, proxy.ServerName.c_str(), proxy.ServerPort, proxy.Authentication,
                      proxy.UserName.c_str(), proxy.Password.c_str());
}

HRESULT ResolveDomain(const std::string& domain, std::string& host, int& port, BOOL& agentMode,
                      PFN_DOMAIN_RESOLVED callback, void* context, IDomainResolver** resolver)
{
    g_TraceLog.TraceEnter(TRACE_FLOW, "DomainWSClientModule::ResolveDomain(%s)", domain.c_str());
    // Applied before the resolver starts, so its worker calls the web service with the current
    // proxy setting.
    ApplyProxy();
    HRESULT hr = CDomainResolver::ResolveDomain(domain, host, port, agentMode, callback, context, resolver);
    g_TraceLog.TraceLeave(TRACE_FLOW, "DomainWSClientModule::ResolveDomain() = 0x%08X", static_cast<unsigned>(hr));
    return hr;
}

HRESULT GetDomainInfo(const std::string& domain, std::string& hostIp, int& port)
{
    g_TraceLog.TraceEnter(TRACE_FLOW, "DomainWSClientModule::GetDomainInfo(%s)", domain.c_str());
    ApplyProxy();
    HRESULT hr = CDomainService::GetInstance()->GetDomainInfo(domain, hostIp, port);
    g_TraceLog.TraceLeave(TRACE_FLOW, "DomainWSClientModule::GetDomainInfo() = 0x%08X", static_cast<unsigned>(hr));
    return hr;
}

// The passwords are never traced.
HRESULT UpdateServerInformation(const std::string& domain, const std::string& domainPassword, int port)
{
    g_TraceLog.TraceEnter(TRACE_FLOW, "DomainWSClientModule::UpdateServerInformation(%s, %d)", domain.c_str(), port);
    ApplyProxy();
    HRESULT hr = CDomainService::GetInstance()->UpdateServerInformation(domain, domainPassword, port);
    g_TraceLog.TraceLeave(TRACE_FLOW, "DomainWSClientModule::UpdateServerInformation() = 0x%08X",
                          static_cast<unsigned>(hr));
    return hr;
}

HRESULT UpdateDomain(const std::string& domain, const std::string& domainPassword, const std::string& newDomain,
                     const std::string& newDomainPassword, int port, const std::string& contactInfo)
{
    g_TraceLog.TraceEnter(TRACE_FLOW, "DomainWSClientModule::UpdateDomain(%s, %s, %d)", domain.c_str(),
                          newDomain.c_str(), port);
    ApplyProxy();
    HRESULT hr = CDomainService::GetInstance()->UpdateDomain(domain, domainPassword, newDomain, newDomainPassword,
                                                             port, contactInfo);
    g_TraceLog.TraceLeave(TRACE_FLOW, "DomainWSClientModule::UpdateDomain() = 0x%08X", static_cast<unsigned>(hr));
    return hr;
}

HRESULT CreateDomain(const std::string& domain, const std::string& domainPassword, int port,
                     const std::string& contactInfo)
{
    g_TraceLog.TraceEnter(TRACE_FLOW, "DomainWSClientModule::CreateDomain(%s, %d)", domain.c_str(), port);
    ApplyProxy();
    HRESULT hr = CDomainService::GetInstance()->CreateDomain(domain, domainPassword, port, contactInfo);
    g_TraceLog.TraceLeave(TRACE_FLOW, "DomainWSClientModule::CreateDomain() = 0x%08X", static_cast<unsigned>(hr));
    return hr;
}

std::string GetLastError() { return CDomainService::GetInstance()->GetLastFaultText(); }

} // namespace DomainWSClientModule
