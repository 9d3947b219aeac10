// CUserACL: the access rules that apply to frames from one peer computer, for
// the user signed in there; one per peer object, filled from the firewall's
// entries by CPeerObj::SetPeerUserId.
//
// This build admits every frame: SetRuleList stores the user, the address and
// the mode, and IsAllowed answers TRUE; the rule lists come with the access-list
// documents.
//
// Threads: SetRuleList on the server link's receive thread and the main thread;
// IsAllowed and GetMode on the receive threads of the tunnels.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "Types.h"

// Modes of an access list.
enum : BYTE { ACL_MODE_NOT_SET = 0, ACL_MODE_RULES = 1, ACL_MODE_ALLOW_ALL = 2, ACL_MODE_BLOCK_ALL = 3 };

// One allowed (IP protocol, port) pair of a rule list.
struct ACL_RULE {
    BYTE Protocol = 0;
    WORD Port = 0;
};
typedef std::vector<ACL_RULE> ACLRULELIST;

class CUserACL {
public:
    CUserACL() = default;
    CUserACL(const CUserACL&) = delete;
    CUserACL& operator=(const CUserACL&) = delete;

    // Replaces the content: user, peer address (network byte order) and mode.
    // S_OK.
    HRESULT SetRuleList(const GUID& user, DWORD address, ACLRULELIST* rules, BYTE mode);
    // Whether a frame from the address with this IP protocol to this local port
    // may pass. TRUE.
    BOOL IsAllowed(DWORD address, BYTE protocol, WORD port);
    BYTE GetMode() const { return m_mode.load(std::memory_order_relaxed); }

private:
    std::mutex m_lock; // guards m_user and m_address
    GUID m_user = GUID_NULL;
    DWORD m_address = 0xFFFFFFFFu;
    std::atomic<BYTE> m_mode{ACL_MODE_NOT_SET}; // read per frame without the lock
};
