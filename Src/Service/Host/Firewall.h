// CFirewall: the firewall of the peer manager: the access-list entries the
// server sent, one per user, and the tables of the TCP and UDP conversations
// under way, through which the peer manager and the peer objects decide which
// frames from peers reach this computer.
//
// This build passes every frame: every user gets the allow-all mode, and the
// conversation tables remember nothing. The peer roads already call it where
// the access lists will apply.
//
// Threads: Initialize, RemoveAll and ClearNatTable on the main thread and the
// server link's receive thread; GetUserACL where a peer's user changes; the
// conversation tests on the TAP reader thread (outbound) and the tunnels'
// receive threads (inbound).
#pragma once

#include "Types.h"
#include "UserACL.h"

class CFirewall {
public:
    // S_OK.
    HRESULT Initialize();
    // Forgets every stored entry. S_OK.
    HRESULT RemoveAll();
    // The rules and mode for a user: allow all, no rules. S_OK.
    HRESULT GetUserACL(const GUID& user, ACLRULELIST& rules, BYTE& mode);
    // Forgets the outbound conversations and ages the inbound ones. S_OK.
    HRESULT ClearNatTable();

    // Conversation tables, keyed by (remote address, IP protocol, local port).
    BOOL IsOutboundConnection(DWORD address, BYTE protocol, WORD port);
    BOOL IsInboundConnection(DWORD address, BYTE protocol, WORD port);
    BOOL IsPreviousInboundConnection(DWORD address, BYTE protocol, WORD port);
    HRESULT AddOutboundConnection(DWORD address, BYTE protocol, WORD port);
    HRESULT AddInboundConnection(DWORD address, BYTE protocol, WORD port);
};
