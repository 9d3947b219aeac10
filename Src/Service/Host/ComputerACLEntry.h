// CComputerACLEntry: one user's access-list entry, read from the XML document
// the server sends for that user (root ACLEntry): the mode and the services,
// each with its ports, that stay reachable. The firewall stores one per user
// and turns the entry that applies to a peer into a flat rule list.
//
// No lock of its own: the peer manager builds entries on the thread that
// handles the server's notifications; the firewall touches its own entries
// only under its mutex and hands out copies.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Types.h"

class CXmlBudget;

// Modes of an entry and of an access list.
enum : BYTE { ACL_MODE_NOT_SET = 0, ACL_MODE_RULES = 1, ACL_MODE_ALLOW_ALL = 2, ACL_MODE_BLOCK_ALL = 3 };

// Service types and port protocols as the document names them.
enum : DWORD { ACL_SERVICE_OTHER = 0, ACL_SERVICE_STANDARD = 1, ACL_SERVICE_CUSTOM = 2 };
enum : BYTE { ACL_PORT_OTHER = 0, ACL_PORT_TCP = 1, ACL_PORT_UDP = 2 };

// One allowed (IP protocol, port) pair: protocol 6 TCP, 17 UDP, 0 other; the
// port in host byte order.
struct ACL_RULE {
    BYTE Protocol = 0;
    WORD Port = 0;
};
typedef std::vector<ACL_RULE> ACLRULELIST;

struct ACL_PORT {
    std::string Description; // "<protocol> <number>" as the document writes them
    int Number = 0;
    BYTE Protocol = ACL_PORT_OTHER;
    BYTE Flag = 0; // kept, not used by the rules
    DWORD Id = 0;
};

struct ACL_SERVICE {
    std::string Name;
    DWORD Type = ACL_SERVICE_OTHER;
    DWORD PortCounter = 0;
    std::map<DWORD, ACL_PORT> Ports; // by id: document order
};

// The user every user without an entry of its own falls back to:
// {00000000-0000-0000-0000-000000000001}.
extern const GUID ACL_USER_EVERYONE;

class CComputerACLEntry {
public:
    // Reads the document. Fails closed: E_INVALIDARG for a text over 64 KiB,
    // nested deeper than 32 elements, not XML, or without the ACLEntry root and
    // its Entry element; the entry is then left with mode 0 and no services and
    // the caller skips it. A Port whose number is not a decimal 1..65535 is left
    // out (traced), so no number wraps onto another port. With a budget, the
    // document's cost is charged to it before TinyXML reads it, and one over
    // what is left is refused as above (budget->Spent() then tells the two
    // refusals apart).
    HRESULT Parse(const std::string& text, CXmlBudget* budget = nullptr);
    // Appends the rules to the list (none in modes 2 and 3) and returns the
    // list's element count; 0 for a null list.
    int GetRuleList(ACLRULELIST* rules) const;
    // A deep copy: user id, mode, counters, every service and port with its id.
    void CopyFrom(const CComputerACLEntry& other) { *this = other; }

    DWORD ServiceCounter = 0;
    GUID UserId = GUID_NULL;
    BYTE Mode = ACL_MODE_NOT_SET;
    std::map<DWORD, ACL_SERVICE> Services; // by id: document order
};
