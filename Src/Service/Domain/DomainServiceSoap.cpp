#include "DomainServiceSoap.h"

#include <sys/socket.h>

namespace DM {

namespace {
// Placeholder until the owner sets the real endpoint; never reached in practice.
const char kPlaceholderEndpoint[] = "https://localhost/Webservice/DomainService/DomainService.asmx";
} // namespace

DomainServiceSoap::DomainServiceSoap(const std::string& targetNamespace)
    : endpoint(kPlaceholderEndpoint),
      m_targetNamespace(targetNamespace),
      m_bindingNamespace(targetNamespace + "DomainServiceSoap"),
      m_binding12Namespace(targetNamespace + "DomainServiceSoap12"),
      m_actionCreateDomain(targetNamespace + "CreateDomain"),
      m_actionUpdateServerInformation(targetNamespace + "UpdateServerInformation"),
      m_actionUpdateDomain(targetNamespace + "UpdateDomain"),
      m_actionGetDomainInfo(targetNamespace + "GetDomainInfo")
{
    // The table in the order the envelope declares it; the third column is what a
    // reader also accepts for the SOAP and XML Schema namespaces.
    m_namespaces[0] = {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/",
                       "http://www.w3.org/*/soap-envelope", nullptr};
    m_namespaces[1] = {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/",
                       "http://www.w3.org/*/soap-encoding", nullptr};
    m_namespaces[2] = {"xsi", "http://www.w3.org/2001/XMLSchema-instance",
                       "http://www.w3.org/*/XMLSchema-instance", nullptr};
    m_namespaces[3] = {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr};
    m_namespaces[4] = {"ns2", m_bindingNamespace.c_str(), nullptr, nullptr};
    m_namespaces[5] = {"ns1", m_targetNamespace.c_str(), nullptr, nullptr};
    m_namespaces[6] = {"ns3", m_binding12Namespace.c_str(), nullptr, nullptr};
    m_namespaces[7] = {nullptr, nullptr, nullptr, nullptr};

    // Texts are UTF-8 on this system: send them as they are instead of reading each
    // byte as a Latin-1 character.
    soap = soap_new1(SOAP_C_UTFSTRING);
    if (soap) {
        soap_set_namespaces(soap, m_namespaces);
        // The service's answers are plain trees: id and href attributes in
        // them are not followed (nothing we read is shared between elements).
        soap_set_imode(soap, SOAP_XML_TREE);
        // A peer that closes early must fail the call, not raise SIGPIPE.
        soap->socket_flags = MSG_NOSIGNAL;
    }
}

DomainServiceSoap::~DomainServiceSoap()
{
    if (soap) {
        soap_destroy(soap);
        soap_end(soap);
        soap_free(soap);
        soap = nullptr;
    }
}

int DomainServiceSoap::CreateDomain(_ns1__CreateDomain* request, _ns1__CreateDomainResponse* answer)
{
    if (!soap)
        return SOAP_EOM;
    return soap_call___ns2__CreateDomain(soap, endpoint, m_actionCreateDomain.c_str(), request, answer);
}

int DomainServiceSoap::UpdateServerInformation(_ns1__UpdateServerInformation* request,
                                               _ns1__UpdateServerInformationResponse* answer)
{
    if (!soap)
        return SOAP_EOM;
    return soap_call___ns2__UpdateServerInformation(soap, endpoint, m_actionUpdateServerInformation.c_str(),
                                                    request, answer);
}

int DomainServiceSoap::UpdateDomain(_ns1__UpdateDomain* request, _ns1__UpdateDomainResponse* answer)
{
    if (!soap)
        return SOAP_EOM;
    return soap_call___ns2__UpdateDomain(soap, endpoint, m_actionUpdateDomain.c_str(), request, answer);
}

int DomainServiceSoap::GetDomainInfo(_ns1__GetDomainInfo* request, _ns1__GetDomainInfoResponse* answer)
{
    if (!soap)
        return SOAP_EOM;
    return soap_call___ns2__GetDomainInfo(soap, endpoint, m_actionGetDomainInfo.c_str(), request, answer);
}

} // namespace DM
