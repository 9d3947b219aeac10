// What the console client keeps of its last sign-in status: this computer's id
// in the network and the server's information. The UI-RPC client stores both
// after every sign-in status message; the object model reads them.
//
// CClientDBStructCacheInternal is a process-wide singleton guarded by its own
// recursive mutex, so the ClientDB functions below may be called from any
// thread (in practice the console's main thread).
#pragma once

#include <mutex>
#include <string>

#include "StaticSingleton.h"
#include "Types.h"

// The server's values as the service reports them with each sign-in status.
struct OMServerInfo {
    BYTE ProtocolVersion = 0;
    std::string SoftwareVersion;
    DWORD Value1 = 0; // kept as received, never interpreted
    DWORD Value2 = 0;
    std::string Feature;
    std::string ClientMessageId;
    std::string ClientMessageType;
    std::string ClientMessage;
    std::string CustomTimestamp;
};

// The records the synchronisation hands to the cache tables.
struct CLIENTDB_CATEGORY {
    GUID Id = GUID_NULL;
    std::string Name;
};

struct CLIENTDB_COMPUTER {
    GUID Id = GUID_NULL;
    std::string Name;
    std::string Alias;
    std::string SoftwareEdition;
    DWORD VirtualIP = 0xFFFFFFFF; // network byte order; 0xFFFFFFFF when offline
    DWORD Flags = 0;
};

class CClientDBStructCacheInternal : public StaticSingleton<CClientDBStructCacheInternal> {
public:
    std::recursive_mutex m_lock; // guards the two fields below
    OMServerInfo m_serverInfo;
    GUID m_localComputerId = GUID_NULL;
};

namespace ClientDB {

HRESULT GetLocalComputerId(GUID* id);
HRESULT SetLocalComputerId(const GUID& id);
HRESULT GetServerInfo(OMServerInfo* info);
HRESULT SetServerInfo(const OMServerInfo& info);

} // namespace ClientDB
