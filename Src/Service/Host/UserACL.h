// CUserACL: the access rules that apply to frames from one peer computer, for
// the user signed in there; one per peer object, filled from the firewall's
// entries by CPeerObj::SetPeerUserId and checked for every inbound TCP or UDP
// frame that does not answer a conversation this computer started.
//
// The rules themselves are a CAclRuleSet: built once for each entry the
// server sends and never changed after, so every peer of one user holds the
// same set. A server's update renews the rules of thousands of peers without
// a copy each, and a user's set costs four bytes a rule once.
//
// A mode 0 entry (a document whose Entry is not of type "firewall" or has an
// unknown status) is stored as mode 1: its listed ports are open and the rest
// refused, never everything.
//
// Threads: SetRuleSet and SetRuleList on the server link's receive thread and
// the main thread; IsAllowed and GetMode on the receive threads of the tunnels.
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ComputerACLEntry.h"
#include "Result.h"
#include "Types.h"

class CAclRuleSet {
public:
    // A set of the mode and, in mode 1 (and mode 0, which is kept as mode 1),
    // the rules; in modes 2 and 3 no rules are kept. A rule whose protocol or
    // port is 0 is refused and left out. *last gets the result of the last
    // rule (E_INVALIDARG when it was refused; S_OK without rules), *refused
    // how many were refused. Null (with E_OUTOFMEMORY) when memory runs out.
    static std::shared_ptr<const CAclRuleSet> Build(BYTE mode, const ACLRULELIST* rules, HRESULT* last = nullptr,
                                                    DWORD* refused = nullptr);
    // The set an entry gives (its mode and rules). Null when memory runs out.
    static std::shared_ptr<const CAclRuleSet> FromEntry(const CComputerACLEntry& entry);

    BYTE GetMode() const { return m_mode; }
    bool Holds(BYTE protocol, WORD port) const;
    // (protocol << 16) | port of every rule, sorted, without repeats.
    const std::vector<DWORD>& Keys() const { return m_keys; }
    // The result of the last rule, as Build gave it.
    HRESULT GetResult() const { return m_result; }

private:
    BYTE m_mode = ACL_MODE_RULES;
    HRESULT m_result = S_OK;
    std::vector<DWORD> m_keys;
};

// Each user's rule set, by user id: the firewall's store, and what one ACL
// list gives before it replaces that store.
struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return memcmp(&a, &b, sizeof a) < 0; }
};
typedef std::map<GUID, std::shared_ptr<const CAclRuleSet>, GuidLess> CUserAclSets;

class CUserACL {
public:
    CUserACL() = default;
    CUserACL(const CUserACL&) = delete;
    CUserACL& operator=(const CUserACL&) = delete;

    // Replaces the content: user, peer address (network byte order) and the
    // set of rules, shared with whoever else holds it (null admits nothing).
    // The result is the set's (that of its last rule).
    HRESULT SetRuleSet(const GUID& user, DWORD address, std::shared_ptr<const CAclRuleSet> rules);
    // The same with a set of its own built from a mode and rule list: every
    // valid rule is stored; the result is that of the last rule
    // (E_INVALIDARG when it was refused), S_OK without rules.
    HRESULT SetRuleList(const GUID& user, DWORD address, ACLRULELIST* rules, BYTE mode);
    // Whether a frame from the address with this IP protocol to this local port
    // may pass: TRUE in mode 2 at once, else whether a rule holds it.
    BOOL IsAllowed(DWORD address, BYTE protocol, WORD port);
    BYTE GetMode() const { return m_mode.load(std::memory_order_acquire); }
    GUID GetUserId();
    std::shared_ptr<const CAclRuleSet> GetRuleSet();

private:
    std::mutex m_lock; // guards m_user, m_address and m_rules
    GUID m_user = GUID_NULL;
    DWORD m_address = 0xFFFFFFFFu; // the peer's address, which every rule is for
    std::shared_ptr<const CAclRuleSet> m_rules;
    std::atomic<BYTE> m_mode{ACL_MODE_NOT_SET}; // read per frame without the lock
};
