// CUserACL: the access rules that apply to frames from one peer computer, for
// the user signed in there; one per peer object, filled from the firewall's
// entries by CPeerObj::SetPeerUserId and checked for every inbound TCP or UDP
// frame that does not answer a conversation this computer started.
//
// A mode 0 entry (a document whose Entry is not of type "firewall" or has an
// unknown status) is stored as mode 1: its listed ports are open and the rest
// refused, never everything.
//
// Threads: SetRuleList on the server link's receive thread and the main thread;
// IsAllowed and GetMode on the receive threads of the tunnels.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "ComputerACLEntry.h"
#include "Types.h"

class CUserACL {
public:
    CUserACL() = default;
    CUserACL(const CUserACL&) = delete;
    CUserACL& operator=(const CUserACL&) = delete;
    ~CUserACL();

    // Replaces the content: user, peer address (network byte order), mode and,
    // in mode 1, the rules. Every valid rule is stored and each refused one
    // traced; the result is that of the last rule (E_INVALIDARG when it was
    // refused), S_OK without rules.
    HRESULT SetRuleList(const GUID& user, DWORD address, ACLRULELIST* rules, BYTE mode);
    // Whether a frame from the address with this IP protocol to this local port
    // may pass: TRUE in mode 2 at once, else whether a rule holds it.
    BOOL IsAllowed(DWORD address, BYTE protocol, WORD port);
    BYTE GetMode() const { return m_mode.load(std::memory_order_acquire); }
    GUID GetUserId();

    // The caller holds m_lock. E_INVALIDARG for a zero address, protocol or
    // port, or an address other than the one the rules are for.
    HRESULT AddItem(DWORD address, BYTE protocol, WORD port);
    void RemoveItems();

private:
    std::recursive_mutex m_lock; // guards m_user, m_address and m_rules
    GUID m_user = GUID_NULL;
    DWORD m_address = 0xFFFFFFFFu; // the peer's address, which every rule is for
    // (protocol << 16) | port, sorted and without repeats: four bytes a rule,
    // since every peer holds its own copy of its user's rules (thousands of
    // peers, a few hundred rules each) and a server's update renews them all.
    std::vector<DWORD> m_rules;
    std::atomic<BYTE> m_mode{ACL_MODE_NOT_SET}; // read per frame without the lock
};
