// CNatTable: one connection table of the firewall, a set of (remote address,
// IP protocol, local port) keys: per address an ordered set of
// (protocol << 16) | port, under the table's own lock so that the per-frame
// tests take no other. The firewall owns three of them.
#pragma once

#include <map>
#include <mutex>
#include <set>

#include "Types.h"

// Keys a table holds at most; the firewall empties or ages a full table.
constexpr DWORD NAT_TABLE_MAX_KEYS = 65536;

class CNatTable {
public:
    // E_INVALIDARG when the address, protocol or port is 0; else S_OK (a key
    // already there included).
    HRESULT Add(DWORD address, BYTE protocol, WORD port);
    BOOL Contains(DWORD address, BYTE protocol, WORD port);
    void Clear();
    // Takes over the other table's keys, leaving it empty; this table's keys
    // are dropped. Both tables' locks are held; the firewall mutex serialises
    // the moves.
    void MoveFrom(CNatTable& other);
    DWORD GetCount();

private:
    std::recursive_mutex m_lock; // guards m_map and m_count
    std::map<DWORD, std::set<DWORD>> m_map;
    DWORD m_count = 0;
};
