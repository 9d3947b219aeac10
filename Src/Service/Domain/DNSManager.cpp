/*
 * Caches a server address and port for each domain name, in memory and in DNSCache.xml. The file
 * is read on the first Lookup or Update, or by an explicit Load, and entries whose UpdateDate is
 * at least the expiry number of days old are dropped then. Each Update changes or adds one entry
 * and rewrites the whole file atomically. One recursive mutex guards the entries, the path, the
 * loaded flag and the clock; being recursive lets the public calls reach Find and AddOrUpdate,
 * which lock it again. SetClock can replace the clock.
 */
#include "DNSManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdio>
#include <cstdlib>

#include <tinyxml.h>

#include "FeatureSettings.h"
#include "Folders.h"
#include "Result.h"
#include "StringFormat.h"
#include "TraceLog.h"
#include "XmlValue.h"

namespace {

time_t SystemNow() { return time(nullptr); }

// A new entry Id: the 16 bytes of a fresh UUID read as a little-endian GUID, in
// the 36-character form without braces.
std::string NewEntryId()
{
    uuid_t u;
    uuid_generate(u);
    // Bytes 0 to 3 are read as a little-endian number, so bytes 01 02 03 04 print as 04030201. The
    // next two groups swap their byte pairs the same way, and the last eight bytes print in order.
    uint32_t d1 = u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
    unsigned d2 = u[4] | (u[5] << 8);
    unsigned d3 = u[6] | (u[7] << 8);
    return StringPrintf("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", d1, d2, d3, u[8], u[9], u[10], u[11],
                        u[12], u[13], u[14], u[15]);
}

// Days from 1970-01-01 of a (proleptic Gregorian) civil date; out-of-range months
// and days are carried over as mktime would.
long DayNumber(long year, long month, long day)
{
    struct tm t = {};
    t.tm_year = static_cast<int>(year - 1900);
    t.tm_mon = static_cast<int>(month - 1);
    t.tm_mday = static_cast<int>(day);
    // timegm counts UTC seconds with no daylight-saving shift; noon keeps the value in mid-day
    // before the division by 86400 gives the day count.
    t.tm_hour = 12;
    return static_cast<long>(timegm(&t) / 86400);
}

} // namespace

CDNSManager::CDNSManager()
    : CDNSManager(GetFeatureDNSCacheExpireTime(), GetInstallFolder() + "/" + "DNSCache.xml")
{
}

// The expiry is a number of days, compared with DaysSince when the file loads.
CDNSManager::CDNSManager(int expiryDays, const std::string& path) : m_expiry(expiryDays), m_path(path), m_now(&SystemNow)
{
}

void CDNSManager::SetClock(time_t (*now)())
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // A null clock restores the system clock.
    m_now = now ? now : &SystemNow;
}

std::vector<DNS_CACHE_ENTRY> CDNSManager::GetEntries()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // A copy taken under the lock, so the caller can read it while other threads change the cache.
    return m_entries;
}

BOOL CDNSManager::IsLoaded()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_loaded;
}

int CDNSManager::DateOf(time_t t)
{
    struct tm lt = {};
    localtime_r(&t, &lt);
    // The local calendar date, packed as year*10000 + month*100 + day.
    return (lt.tm_year + 1900) * 10000 + (lt.tm_mon + 1) * 100 + lt.tm_mday;
}

long CDNSManager::DaysSince(int date, time_t now)
{
    // Calendar days, so that the answer does not depend on the time of day or on a
    // daylight-saving change between the two dates.
    const unsigned d = static_cast<unsigned>(date);
    const int today = DateOf(now);
    // Both dates are unpacked the same way, so the difference is in whole days; an entry stored
    // yesterday gives 1.
    return DayNumber(today / 10000, (today % 10000) / 100, today % 100) -
           DayNumber(d / 10000, (d % 10000) / 100, d % 100);
}

HRESULT CDNSManager::Lookup(const std::string& domain, std::string& serverIp, int& serverPort)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // When the file exists but cannot be parsed, each Lookup and Update fails and tries the load
    // again.
    if (!EnsureLoadedLocked())
        return E_FAIL;
    // Expired entries were dropped at load time; an entry that ages past the expiry while loaded
    // is still returned.
    return Find(domain, serverIp, serverPort);
}

HRESULT CDNSManager::Update(const std::string& domain, const std::string& serverIp, int serverPort)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!EnsureLoadedLocked())
        return E_FAIL;
    AddOrUpdate(domain, serverIp, serverPort);
    // The entry stays changed in memory even when the write fails and E_FAIL is returned.
    return SaveLocked(nullptr) ? S_OK : E_FAIL;
}

BOOL CDNSManager::EnsureLoadedLocked()
{
    if (m_loaded)
        return TRUE;
    // A failed load leaves the flag down, so the next call tries again.
    if (!LoadLocked(nullptr))
        return FALSE;
    m_loaded = TRUE;
    return TRUE;
}

HRESULT CDNSManager::Find(const std::string& name, std::string& serverIp, int& serverPort)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (const DNS_CACHE_ENTRY& e : m_entries) {
        // The comparison is exact and case-sensitive; the first matching entry wins.
        if (e.Name == name) {
            serverIp = e.ServerIP;
            serverPort = e.ServerPort;
            return S_OK;
        }
    }
    return E_FAIL;
}

HRESULT CDNSManager::AddOrUpdate(const std::string& name, const std::string& serverIp, int serverPort)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // The date comes from the replaceable clock, so a test can fix it.
    const int today = DateOf(m_now());
    for (DNS_CACHE_ENTRY& e : m_entries) {
        // An existing entry keeps its Id and takes the new address, port and date.
        if (e.Name == name) {
            e.ServerIP = serverIp;
            e.ServerPort = serverPort;
            e.UpdateDate = today;
            return S_OK;
        }
    }
    DNS_CACHE_ENTRY e;
    e.Id = NewEntryId();
    e.Name = name;
    e.ServerIP = serverIp;
    e.ServerPort = serverPort;
    e.UpdateDate = today;
    m_entries.push_back(std::move(e));
    return S_OK;
}

BOOL CDNSManager::Load(const char* path)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // A path given here also becomes the path that later saves write to.
    BOOL ok = LoadLocked(path);
    if (ok)
        m_loaded = TRUE;
    return ok;
}

BOOL CDNSManager::LoadLocked(const char* path)
{
    if (path)
        m_path = path;
    // A missing file leaves the entries as they are and still counts as loaded.
    if (!FileExists(m_path.c_str()))
        return TRUE; // no file yet: an empty cache
    TiXmlDocument doc;
    if (!XmlLoadFile(doc, m_path.c_str())) {
        g_TraceLog.TraceW(TRACE_CAT_ALL, "DNSCache.xml: cannot parse %s (%s, line %d)", m_path.c_str(),
                          doc.ErrorDesc(), doc.ErrorRow());
        return FALSE;
    }
    // Cleared only after a successful parse, so an unreadable file leaves the entries in memory
    // untouched.
    m_entries.clear();
    const TiXmlElement* root = doc.FirstChildElement("DNSCache");
    // A document without a DNSCache root loads as an empty cache.
    if (!root)
        return TRUE;
    const time_t now = m_now();
    // From the first Domain element on, every following sibling element is an entry,
    // whatever its name.
    for (const TiXmlElement* d = root->FirstChildElement("Domain"); d; d = d->NextSiblingElement()) {
        DNS_CACHE_ENTRY e;
        const char* v;
        if ((v = XmlValue(d, "Id")))
            e.Id = v;
        if ((v = XmlValue(d, "Name")))
            e.Name = v;
        if ((v = XmlValue(d, "ServerIP")))
            e.ServerIP = v;
        if ((v = XmlValue(d, "ServerPort")))
            e.ServerPort = XmlParseInt(v);
        // An entry without a date cannot be aged: it counts as expired.
        v = XmlValue(d, "UpdateDate");
        if (!v)
            continue;
        e.UpdateDate = XmlParseInt(v);
        // With an expiry of 7, an entry 6 days old is kept and one 7 days old is dropped; an
        // expiry of 0 or less keeps none. Dropped entries disappear from the file at the next
        // save.
        if (DaysSince(e.UpdateDate, now) < m_expiry)
            m_entries.push_back(std::move(e));
    }
    return TRUE;
}

BOOL CDNSManager::Save(const char* path)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return SaveLocked(path);
}

BOOL CDNSManager::SaveLocked(const char* path)
{
    if (path)
        m_path = path;
    TiXmlDocument doc;
    // Unlike Client.xml, this file starts with an XML declaration.
    doc.InsertEndChild(TiXmlDeclaration("1.0", "UTF-8", ""));
    TiXmlElement root("DNSCache");
    root.SetAttribute("Version", "1.0");
    for (const DNS_CACHE_ENTRY& e : m_entries) {
        TiXmlElement d("Domain");
        XmlSetValueString(&d, "Id", e.Id);
        XmlSetValueString(&d, "Name", e.Name);
        XmlSetValueString(&d, "ServerIP", e.ServerIP);
        // Port and date are written as decimal text, which XmlParseInt reads back at load.
        XmlSetValueString(&d, "ServerPort", std::to_string(e.ServerPort));
        XmlSetValueString(&d, "UpdateDate", std::to_string(e.UpdateDate));
        root.InsertEndChild(d);
    }
    doc.InsertEndChild(root);

    // Written beside the file and renamed over it, so readers see the old or the
    // new file, never a part.
    TiXmlPrinter printer;
    doc.Accept(&printer);
    // Written with mode 0644, where Client.xml uses 0600; a failed write leaves the previous file
    // in place.
    if (!WriteFileAtomically(m_path, printer.CStr(), printer.Size(), 0644)) {
        g_TraceLog.TraceE(TRACE_CAT_ALL, "DNSCache.xml: cannot write %s (errno %d)", m_path.c_str(), errno);
        return FALSE;
    }
    return TRUE;
}

namespace DNSModule {

HRESULT Lookup(const std::string& domain, std::string& serverIp, int& serverPort)
{
    return CDNSManager::GetInstance()->Lookup(domain, serverIp, serverPort);
}

HRESULT Update(const std::string& domain, const std::string& serverIp, int serverPort)
{
    return CDNSManager::GetInstance()->Update(domain, serverIp, serverPort);
}

} // namespace DNSModule
