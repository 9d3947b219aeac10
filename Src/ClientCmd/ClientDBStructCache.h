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
#include <vector>

#include "CacheDatabase.h"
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

// The cache tables: the user's computers with their presence
// (tblClientComputer), the user's view as pairs of computer and category
// (tblClientUserView), the categories (tblClientCategory) and the server's
// computers (tblComputer). Every value reaches SQLite as a bound parameter.
namespace ClientDB {

// The process-wide cache database, created on first use.
CMemoryDB* GetDatabase();
// Opens the cache (":memory:" unless onDisk) and creates the four tables and
// the index of the view by category.
HRESULT Initialize(BOOL onDisk);
// Closes the cache; its contents are lost.
void Uninitialize();

// Inside the caller's transaction only (E_DB_BAD_ARGUMENT outside one).
HRESULT DeleteAllClientCategories();
HRESULT DeleteAllClientComputers();
HRESULT DeleteAllServerComputers();
HRESULT DeleteAllUserViews();
// E_DB_BAD_ARGUMENT for an all-zero id.
HRESULT AddUserView(const GUID& computer, const GUID& category);

// Replace by id. fInTransaction: the caller holds the transaction, else the
// save runs (and on failure rolls back) its own. E_DB_BAD_ARGUMENT for a NULL
// record or an all-zero id.
HRESULT SaveClientCategory(const CLIENTDB_CATEGORY* category, BOOL fInTransaction);
HRESULT SaveClientComputer(const CLIENTDB_COMPUTER* computer, BOOL fInTransaction);
HRESULT SaveServerComputer(const CLIENTDB_COMPUTER* computer, BOOL fInTransaction);

// One row by id in a transaction of its own. E_DB_NO_STATEMENT for a NULL
// record or an all-zero id; an absent id succeeds with the record untouched.
HRESULT GetClientCategory(const GUID& id, CLIENTDB_CATEGORY* category);
HRESULT GetClientComputer(const GUID& id, CLIENTDB_COMPUTER* computer);
HRESULT GetServerComputer(const GUID& id, CLIENTDB_COMPUTER* computer);

// Id lists into an empty vector (E_DB_BAD_ARGUMENT for a NULL or non-empty one).
HRESULT GetClientCategoryIds(std::vector<GUID>* ids);
HRESULT GetServerComputerIds(std::vector<GUID>* ids);
// The user's computers ordered by alias, or name where the alias is empty,
// without regard to case.
HRESULT GetUserViewComputerIds(std::vector<GUID>* ids);
// E_DB_NO_STATEMENT for a NULL or non-empty vector or an all-zero id.
HRESULT GetCategoryComputerIds(const GUID& category, std::vector<GUID>* ids);
HRESULT GetComputerCategoryIds(const GUID& computer, std::vector<GUID>* ids);

HRESULT GetLocalComputerId(GUID* id);
HRESULT SetLocalComputerId(const GUID& id);
HRESULT GetServerInfo(OMServerInfo* info);
HRESULT SetServerInfo(const OMServerInfo& info);

} // namespace ClientDB
