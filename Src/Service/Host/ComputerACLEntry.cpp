// The access-list document: ACLEntry / Entry(type, status) / ExceptionList /
// Service(name, type) / Port(number, protocol, flag). Names and values are
// exact and case-sensitive.
#include "ComputerACLEntry.h"

#include <tinyxml.h>

#include <cstdlib>
#include <cstring>

#include "GuidText.h"
#include "Result.h"
#include "StringFormat.h"
#include "TraceLog.h"
#include "XmlDocumentLimits.h"

// Only the last byte is 1; this key is the fallback the firewall's GetUserACL looks up when a user
// has no entry of its own.
const GUID ACL_USER_EVERYONE = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

namespace {

const char kBlockAll[] = "blockall{8191E726-88C2-4c99-9F1C-19C982240477}";

// A port number as the rules may use it: 1 to 5 decimal digits, 1..65535.
bool ReadPortNumber(const char* text, int* number)
{
    // For example, "443" gives 443, while "0", "65536", "+80" and "" are refused. The five-digit
    // cap keeps the value at most 99999, so it cannot overflow before the range check.
    size_t n = strlen(text);
    if (n == 0 || n > 5) return false;
    int value = 0;
    for (size_t i = 0; i < n; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    if (value < 1 || value > 65535) return false;
    *number = value;
    return true;
}

} // namespace

HRESULT CComputerACLEntry::Parse(const std::string& text, CXmlBudget* budget)
{
    Mode = ACL_MODE_NOT_SET;
    Services.clear(); // the service counter keeps running
    TiXmlDocument doc;
    // A null root (the document was refused) and a root without Entry both end in E_INVALIDARG;
    // only the second case is traced here.
    TiXmlElement* root = XmlReadLimitedDocument(doc, text, "ACL document", "ACLEntry", budget);
    TiXmlElement* entry = root ? root->FirstChildElement("Entry") : nullptr;
    if (!entry) {
        if (root) XmlTraceRefusal("%s refused: no Entry element", "ACL document");
        return E_INVALIDARG;
    }

    const char* type = entry->Attribute("type");
    const char* status = entry->Attribute("status");
    // A missing attribute, a type other than "firewall", or a status matching none of the three
    // keeps mode 0. GetRuleList treats mode 0 like mode 1, and the ExceptionList is still read.
    if (type && status && strcmp(type, "firewall") == 0) {
        if (strcmp(status, "on") == 0)
            Mode = ACL_MODE_RULES;
        else if (strcmp(status, "off") == 0)
            Mode = ACL_MODE_ALLOW_ALL;
        else if (strcmp(status, kBlockAll) == 0)
            Mode = ACL_MODE_BLOCK_ALL;
    }

    TiXmlElement* list = entry->FirstChildElement("ExceptionList");
    if (!list) return S_OK;
    // The first Service element, then every following sibling element.
    for (TiXmlElement* s = list->FirstChildElement("Service"); s; s = s->NextSiblingElement()) {
        const char* name = s->Attribute("name");
        const char* serviceType = s->Attribute("type");
        // A Service without a name or type is skipped without taking an id.
        if (!name || !serviceType) continue;
        ACL_SERVICE service;
        service.Name = name;
        service.Type = strcmp(serviceType, "standard") == 0 ? ACL_SERVICE_STANDARD
                       : strcmp(serviceType, "custom") == 0 ? ACL_SERVICE_CUSTOM
                                                             : ACL_SERVICE_OTHER;
        // As with services, every sibling element after the first Port is tried, whatever its
        // name. One lacking number, protocol or flag is dropped without a trace.
        for (TiXmlElement* p = s->FirstChildElement("Port"); p; p = p->NextSiblingElement()) {
            const char* number = p->Attribute("number");
            const char* protocol = p->Attribute("protocol");
            const char* flag = p->Attribute("flag");
            if (!number || !protocol || !flag) continue;
            ACL_PORT port;
            if (!ReadPortNumber(number, &port.Number)) {
                // A document may hold thousands of ports: its lines are rate-limited.
                TRACE_LIMITED(TraceD, TRACE_CAT_ALL,
                              "ACL port \"%s\" of service \"%s\" left out: not a port number 1..65535",
                              TraceableText(number, 16).c_str(), TraceableText(name).c_str());
                continue;
            }
            // Built from the raw attribute texts, so protocol "UDP" and number "53" give "UDP 53",
            // even for an unknown protocol name.
            port.Description = std::string(protocol) + " " + number;
            port.Protocol = strcmp(protocol, "TCP") == 0 ? ACL_PORT_TCP
                            : strcmp(protocol, "UDP") == 0 ? ACL_PORT_UDP
                                                           : ACL_PORT_OTHER;
            port.Flag = static_cast<BYTE>(atoi(flag));
            // Ids count from 0 in each service, and only accepted ports use one up.
            port.Id = service.PortCounter++;
            service.Ports.emplace(port.Id, std::move(port));
        }
        DWORD id = ServiceCounter++;
        Services.emplace(id, std::move(service));
    }
    return S_OK;
}

int CComputerACLEntry::GetRuleList(ACLRULELIST* rules) const
{
    if (!rules) return 0;
    if (Mode != ACL_MODE_ALLOW_ALL && Mode != ACL_MODE_BLOCK_ALL) {
        for (const auto& service : Services) {
            for (const auto& entry : service.second.Ports) {
                const ACL_PORT& port = entry.second;
                ACL_RULE rule;
                // Unknown protocols become 0. The number fits a WORD because ReadPortNumber capped
                // it at 65535.
                rule.Protocol = port.Protocol == ACL_PORT_TCP ? 6 : port.Protocol == ACL_PORT_UDP ? 17 : 0;
                rule.Port = static_cast<WORD>(port.Number);
                rules->push_back(rule);
            }
        }
    }
    // This is the list's total size, so it includes any rules the list held before the call.
    return static_cast<int>(rules->size());
}
