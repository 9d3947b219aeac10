/*
 * Keeps the three web-service host settings in file-local strings that start at the header's
 * defaults. Read overlays them from Feature.ini, and Reset restores them. The getters return
 * references to these same strings, so a later setter changes what an earlier reference sees.
 * GetServiceEndpoint rebuilds the URL from the current host on every call.
 */
#include "DomainSettings.h"

#include "Folders.h"
#include "IniFile.h"

namespace DomainSettings {

namespace {
std::string g_serviceHost = DEFAULT_SERVICE_HOST;
std::string g_serviceNamespace = DEFAULT_SERVICE_NAMESPACE;
std::string g_externalAddressHost = DEFAULT_EXTERNAL_ADDRESS_HOST;
} // namespace

void Read(const std::string& folder)
{
    const std::string path = folder + "/" + "Feature.ini";
    std::string v = CIniFile::GetValue("DomainServiceHost", "Default", path);
    if (!v.empty())
        SetServiceHost(v);
    // Goes through SetServiceNamespace, so a value from the file also gets the trailing '/' the
    // SOAPAction names depend on.
    v = CIniFile::GetValue("DomainServiceNamespace", "Default", path);
    if (!v.empty())
        SetServiceNamespace(v);
    v = CIniFile::GetValue("ExternalAddressHost", "Default", path);
    if (!v.empty())
        SetExternalAddressHost(v);
}

void Load() { Read(GetInstallFolder()); }

void Reset()
{
    g_serviceHost = DEFAULT_SERVICE_HOST;
    g_serviceNamespace = DEFAULT_SERVICE_NAMESPACE;
    g_externalAddressHost = DEFAULT_EXTERNAL_ADDRESS_HOST;
}

const std::string& GetServiceHost() { return g_serviceHost; }
const std::string& GetServiceNamespace() { return g_serviceNamespace; }
const std::string& GetExternalAddressHost() { return g_externalAddressHost; }

void SetServiceHost(const std::string& host) { g_serviceHost = host; }

void SetServiceNamespace(const std::string& uri)
{
    g_serviceNamespace = uri;
    if (g_serviceNamespace.empty() || g_serviceNamespace.back() != '/')
        g_serviceNamespace += '/';
}

void SetExternalAddressHost(const std::string& host) { g_externalAddressHost = host; }

std::string GetServiceEndpoint()
{
    return "https://" + g_serviceHost + "/Webservice/DomainService/DomainService.asmx";
}

} // namespace DomainSettings
