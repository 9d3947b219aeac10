// The domain lookup's answers: the web service's HTTP answer through the gSOAP
// runtime and the generated deserialisers of each operation (the transport
// replaced by the input), and the external-address page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "AltServer.h"
#include "DomainService.h"
#include "DomainServiceSoap.h"
#include "DomainSettings.h"
#include "FuzzInput.h"
#include "Result.h"
#include "Service/Domain/CannedSoapTransport.h"

namespace {

struct Client {
    CDomainService service;
    CCannedSoapTransport* transport = nullptr;
    Client()
    {
        DomainSettings::SetServiceNamespace("urn:test:domain/");
        DomainSettings::SetServiceHost("ws.example.test");
        if (service.Initialize() != S_OK) abort();
        transport = new CCannedSoapTransport(service.GetClient()->soap);
    }
};

Client& Service()
{
    static Client* client = new Client(); // lives to the end of the process
    return *client;
}

const char* const kOperations[] = {"GetDomainInfo", "UpdateServerInformation", "UpdateDomain", "CreateDomain"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Client& client = Service();
    CFuzzInput in(data, size);
    const BYTE mode = in.Byte();
    const std::string rest = in.RestString();
    const int op = (mode >> 2) % 4;
    client.transport->Clear(); // what earlier runs sent

    switch (mode % 3) {
    case 0: // the whole HTTP answer
        client.transport->SetRawAnswer(rest);
        break;
    case 1: // the XML document of a 200 answer
        client.transport->SetHttpAnswer(rest);
        break;
    case 2: // the content of the operation's answer element, in an envelope
        client.transport->SetSoapAnswer(std::string("<") + kOperations[op] + "Response xmlns=\"urn:test:domain/\">" +
                                        rest + "</" + kOperations[op] + "Response>");
        break;
    }
    std::string host;
    int port = 0;
    switch (op) {
    case 0: client.service.GetDomainInfo("office", host, port); break;
    case 1: client.service.UpdateServerInformation("office", "secret", 40000); break;
    case 2: client.service.UpdateDomain("office", "secret", "office2", "secret2", 40000, "contact"); break;
    case 3: client.service.CreateDomain("office", "secret", 40000, "contact"); break;
    }
    client.service.GetFaultText();

    std::string ip;
    CAltServer::ParseExternalIPAnswer(rest, ip);
    return 0;
}
