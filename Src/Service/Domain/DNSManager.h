// The DNS cache: the domain web service's answers (domain name to server address
// and port) kept in DNSCache.xml in the install folder, so that a domain can still
// be resolved when the web service cannot be reached, and at once when the
// Feature.ini switch DNSCache is on. Entries older than DNSCacheExpireTime days are
// dropped when the file is read.
//
// DNSCache.xml (XML value rule: each field is a child element whose attribute VALUE
// holds the value):
//   <?xml version="1.0" encoding="UTF-8" ?>
//   <DNSCache Version="1.0">
//     <Domain><Id VALUE="..."/><Name VALUE="..."/><ServerIP VALUE="..."/>
//             <ServerPort VALUE="32976"/><UpdateDate VALUE="20261212"/></Domain>
//   </DNSCache>
// UpdateDate is the local date of the last update as year*10000 + month*100 + day.
//
// The file is read at most once successfully per cache object; afterwards the list
// in memory is the cache and every update rewrites the whole file from it (through a
// temporary file and a rename, so a crash never leaves half a file).
//
// Threads: the resolver uses it on the main thread (immediate lookup) and on its
// worker (fallback and update); one mutex guards the list, the path and the flag.
#pragma once

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "StaticSingleton.h"
#include "Types.h"

struct DNS_CACHE_ENTRY {
    std::string Id; // GUID, 36 upper-case characters without braces
    std::string Name;
    std::string ServerIP;
    int ServerPort = 0;
    int UpdateDate = 0; // year*10000 + month*100 + day
};

class CDNSManager : public StaticSingleton<CDNSManager> {
public:
    // Expiry from the settings store, path <install folder>/DNSCache.xml.
    CDNSManager();
    CDNSManager(int expiryDays, const std::string& path);

    // The two steps of DNSModule: load once, then look up or add and save.
    HRESULT Lookup(const std::string& domain, std::string& serverIp, int& serverPort);
    HRESULT Update(const std::string& domain, const std::string& serverIp, int serverPort);

    // First entry named exactly name (case-sensitive): S_OK and both outputs set;
    // E_FAIL when none (outputs untouched).
    HRESULT Find(const std::string& name, std::string& serverIp, int& serverPort);
    // Updates the first entry of that name (Id and Name stay) or appends a new one;
    // UpdateDate becomes today. S_OK.
    HRESULT AddOrUpdate(const std::string& name, const std::string& serverIp, int serverPort);
    // A given path replaces the stored one. TRUE when the file was read or does not
    // exist (entries then unchanged); FALSE when it is not well-formed XML (entries
    // unchanged). Entries without UpdateDate, or as old as the expiry, are dropped.
    BOOL Load(const char* path = nullptr);
    // A given path replaces the stored one. TRUE when the file was written whole;
    // FALSE when it could not be (the old file, if any, stays as it was).
    BOOL Save(const char* path = nullptr);

    // For tests: the clock that gives "now" (local dates are taken from it).
    void SetClock(time_t (*now)());
    std::vector<DNS_CACHE_ENTRY> GetEntries();
    BOOL IsLoaded();

    // Local date of t as year*10000 + month*100 + day.
    static int DateOf(time_t t);
    // Whole calendar days from the date `date` (year*10000 + month*100 + day) to the
    // local date of now; negative for a date in the future.
    static long DaysSince(int date, time_t now);

private:
    BOOL LoadLocked(const char* path);
    BOOL SaveLocked(const char* path);
    BOOL EnsureLoadedLocked();

    std::recursive_mutex m_lock; // guards every field below
    int m_expiry;
    std::string m_path;
    std::vector<DNS_CACHE_ENTRY> m_entries;
    BOOL m_loaded = FALSE; // the file has been read once successfully
    time_t (*m_now)();
};

namespace DNSModule {
// S_OK and the cached address and port of domain; E_FAIL when it is not cached or
// the file cannot be read (outputs untouched).
HRESULT Lookup(const std::string& domain, std::string& serverIp, int& serverPort);
// Adds or updates domain and rewrites DNSCache.xml. S_OK, or E_FAIL when the file
// cannot be read (nothing changes) or written.
HRESULT Update(const std::string& domain, const std::string& serverIp, int serverPort);
} // namespace DNSModule
