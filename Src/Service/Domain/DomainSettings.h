// The three Feature.ini keys (section Default) of the domain web service client
// that name outside hosts: where the web service lives, its target namespace and
// the web host of the external-address page. They are read from Feature.ini when
// the web-service client starts (DomainWSClientModule::Initialize), after the
// settings store has been loaded; an absent or empty key keeps the default.
//
// Keys:
//   DomainServiceHost      "ws.kestanetworksystems.com"  host[:port] of the HTTPS endpoint
//   DomainServiceNamespace "http://ws.kestanetworksystems.com/DomainService/"
//                          the target namespace (an absolute URI ending in '/')
//   ExternalAddressHost    "www.kestanetworksystems.com" host[:port] serving "/ip.php"
//                          (port 80 when none is given)
//
// Threads: written at start-up on the main thread before any resolver runs (and by
// tests), read afterwards from the resolver's worker; no lock, like the store.
#pragma once

#include <string>

namespace DomainSettings {

constexpr const char DEFAULT_SERVICE_HOST[] = "ws.kestanetworksystems.com";
constexpr const char DEFAULT_SERVICE_NAMESPACE[] = "http://ws.kestanetworksystems.com/DomainService/";
constexpr const char DEFAULT_EXTERNAL_ADDRESS_HOST[] = "www.kestanetworksystems.com";

// Reads the keys from <folder>/Feature.ini; absent or empty keys keep their value.
void Read(const std::string& folder);
// Read(GetInstallFolder()).
void Load();
// Back to the defaults.
void Reset();

const std::string& GetServiceHost();
const std::string& GetServiceNamespace();
const std::string& GetExternalAddressHost();

void SetServiceHost(const std::string& host);
// A namespace without a trailing '/' gets one: the binding namespaces and the
// SOAPAction values are built by appending names to it.
void SetServiceNamespace(const std::string& uri);
void SetExternalAddressHost(const std::string& host);

// "https://" + host + "/Webservice/DomainService/DomainService.asmx".
std::string GetServiceEndpoint();

} // namespace DomainSettings
