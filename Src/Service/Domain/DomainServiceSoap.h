// DM::DomainServiceSoap: the client proxy of the domain web service's SOAP 1.1
// binding, a thin class over the call functions that soapcpp2 generates from
// DomainService.gsoap. It owns one gSOAP context and the namespace table installed
// in it.
//
// The service's target namespace is configuration, so the namespace table and the
// four SOAPAction values are built here from it at construction; the generated
// defaults are never used.
//
// Owner: CDomainService. Not thread-safe: one call at a time on one context.
#pragma once

#include <string>

#include "DMH.h"

namespace DM {

class DomainServiceSoap {
public:
    // targetNamespace: the service's namespace URI, ending in '/'.
    explicit DomainServiceSoap(const std::string& targetNamespace);
    virtual ~DomainServiceSoap();
    DomainServiceSoap(const DomainServiceSoap&) = delete;
    DomainServiceSoap& operator=(const DomainServiceSoap&) = delete;

    // Each returns the SOAP status: SOAP_OK (0) or the runtime's error number
    // (SOAP_EOM, 20, without a context).
    virtual int CreateDomain(_ns1__CreateDomain* request, _ns1__CreateDomainResponse* answer);
    virtual int UpdateServerInformation(_ns1__UpdateServerInformation* request,
                                        _ns1__UpdateServerInformationResponse* answer);
    virtual int UpdateDomain(_ns1__UpdateDomain* request, _ns1__UpdateDomainResponse* answer);
    virtual int GetDomainInfo(_ns1__GetDomainInfo* request, _ns1__GetDomainInfoResponse* answer);

    struct soap* soap = nullptr; // owned
    const char* endpoint;        // not owned; must outlive every call

    const std::string& TargetNamespace() const { return m_targetNamespace; }

private:
    std::string m_targetNamespace;
    std::string m_bindingNamespace;   // ns2: the SOAP 1.1 binding
    std::string m_binding12Namespace; // ns3: the SOAP 1.2 binding (never called)
    std::string m_actionCreateDomain;
    std::string m_actionUpdateServerInformation;
    std::string m_actionUpdateDomain;
    std::string m_actionGetDomainInfo;
    struct Namespace m_namespaces[8];
};

} // namespace DM
