// CFirewall: the firewall of the peer manager: the access-list entries the
// server sent, one per user, each kept as the rule set it gives (CAclRuleSet,
// shared by every peer of that user), the rule that picks a user's entry (the
// user's own, else Everyone's, else the built-in default that admits no TCP or
// UDP),
// and three connection tables: the conversations this computer started
// (outbound), those the rules admitted since the last clearing (inbound), and
// the inbound table as it stood at the last clearing (previous inbound).
//
// Each table holds at most NAT_TABLE_MAX_KEYS keys: a full outbound table is
// emptied and a full inbound table ages into the previous one, so traffic
// cannot grow memory without bound.
//
// Threads: Initialize, RemoveAll, AddUserACL and ClearNatTable on the main
// thread and the server link's receive thread; GetUserACL where a peer's user
// changes; the outbound tests and insertion on the TAP reader thread; the
// inbound ones on the tunnels' receive threads. Lock order: the firewall
// mutex, then a table's own lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "ComputerACLEntry.h"
#include "NatTable.h"
#include "Types.h"
#include "UserACL.h"

// Tests: called at the start of each GetUserACL, outside every lock, to hold
// one thread in the middle of setting a peer's user while another acts.
typedef void (*PFN_FIREWALL_LOOKUP_HOOK)(const GUID& user, void* context);

class CFirewall {
public:
    CFirewall() = default;
    CFirewall(const CFirewall&) = delete;
    CFirewall& operator=(const CFirewall&) = delete;
    ~CFirewall();

    // Fills the default entry from its built-in document. S_OK.
    HRESULT Initialize();
    // Stores the entry's rule set in place of the stored one of the same user.
    // S_OK, E_OUTOFMEMORY.
    HRESULT AddUserACL(const CComputerACLEntry& entry);
    // The rule set that applies to the user (shared, never changed): S_OK for
    // the user's own entry or Everyone's, S_FALSE for the default (mode 1, no
    // rules).
    HRESULT GetUserACL(const GUID& user, std::shared_ptr<const CAclRuleSet>& rules);
    // Forgets every stored entry (the default stays). S_OK.
    HRESULT RemoveAll();
    // The rule sets of a whole ACL list in place of every stored entry, in one
    // step: a peer that asks meanwhile gets the old rules or the new ones,
    // never a store half replaced. sets is left with the old entries. S_OK.
    HRESULT ReplaceUserACLs(CUserAclSets& sets);
    // Empties the outbound table and ages the inbound one. S_OK.
    HRESULT ClearNatTable();

    // Conversation tables, keyed by (remote address, IP protocol, local port).
    BOOL IsOutboundConnection(DWORD address, BYTE protocol, WORD port);
    BOOL IsInboundConnection(DWORD address, BYTE protocol, WORD port);
    BOOL IsPreviousInboundConnection(DWORD address, BYTE protocol, WORD port);
    HRESULT AddOutboundConnection(DWORD address, BYTE protocol, WORD port);
    HRESULT AddInboundConnection(DWORD address, BYTE protocol, WORD port);

    DWORD GetEntryCount();
    void SetLookupHook(PFN_FIREWALL_LOOKUP_HOOK hook, void* context)
    {
        m_lookupContext = context;
        m_lookupHook = hook;
    }
    CNatTable& OutboundTable() { return m_outbound; }
    CNatTable& InboundTable() { return m_inbound; }
    CNatTable& PreviousInboundTable() { return m_previousInbound; }

private:
    std::recursive_mutex m_lock; // guards m_entries, the default entry and the table moves
    CUserAclSets m_entries;      // one per user
    std::atomic<PFN_FIREWALL_LOOKUP_HOOK> m_lookupHook{nullptr};
    std::atomic<void*> m_lookupContext{nullptr};
    CNatTable m_outbound;
    CNatTable m_inbound;
    CNatTable m_previousInbound;
};
