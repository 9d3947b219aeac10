/*
 * Keeps a cache, loaded from an XML file, of per-domain branding values (two logos, a link, a
 * timestamp), reads and updates entries in memory, and writes the whole list back by replacing the
 * file. `Load` or `LoadText` fill `m_entries` through `_ReadEntries`, which drops entries that are
 * undated or older than `m_expiry` days. `Get` and `Set` work on that list, and `Save` rewrites
 * the file from it. The `CustomModule` functions share one loaded-once flag, load before their
 * first use, and save after every call.
 */
#include "CustomManager.h"

#include <stdio.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "FeatureSettings.h"
#include "Folders.h"
#include "Result.h"
#include "StringFormat.h"
#include "TraceLog.h"
#include "XmlValue.h"

namespace {

// One flag for the process, not for each manager. It is set only after a successful `Load`, so a
// failed read is tried again on the next call.
bool g_loaded = false;

// A new entry Id: uuid_generate's 16 bytes laid out as a GUID, without braces.
std::string NewId()
{
    // The first three groups are assembled with the lower-numbered byte as the low part, so bytes
    // 0-3, 4-5 and 6-7 print in reverse order; the last eight bytes print in their own order.
    uuid_t u;
    uuid_generate(u);
    uint32_t d1 = static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 | static_cast<uint32_t>(u[2]) << 16 |
                  static_cast<uint32_t>(u[3]) << 24;
    unsigned d2 = u[4] | u[5] << 8;
    unsigned d3 = u[6] | u[7] << 8;
    return StringPrintf("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", d1, d2, d3, u[8], u[9], u[10], u[11],
                        u[12], u[13], u[14], u[15]);
}

DWORD Today()
{
    time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    // `tm_year` counts from 1900 and `tm_mon` from 0, hence the corrections; the result packs the
    // year, month and day as YYYYMMDD decimal digits.
    return static_cast<DWORD>((local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday);
}

// Whole days from the date (at the current local time of day) to now; the
// daylight-saving flag stays as localtime gave it for today.
long AgeInDays(DWORD date)
{
    time_t now = time(nullptr);
    struct tm then = {};
    localtime_r(&now, &then);
    // Only the date fields are replaced, so `mktime` yields the stored day at the current local
    // time of day.
    then.tm_year = static_cast<int>(date / 10000) - 1900;
    then.tm_mon = static_cast<int>((date % 10000) / 100) - 1;
    then.tm_mday = static_cast<int>(date % 100);
    time_t t = mktime(&then);
    // Integer division truncates: 36 hours ago gives 1 day. A date in the future gives a negative
    // age, so its entry never expires on read.
    return static_cast<long>((now - t) / 3600 / 24);
}

} // namespace

CCustomManager::CCustomManager()
    : m_path(GetInstallFolder() + "/" + "CustomProperty.xml"), m_expiry(GetFeatureCustomPropertyExpireTime())
{
}

HRESULT CCustomManager::Load()
{
    if (!FileExists(m_path.c_str())) return S_OK;
    TiXmlDocument document;
    HRESULT hr = XmlLoadDocument(document, m_path);
    if (FAILED(hr)) {
        g_TraceLog.TraceW(TRACE_CAT_ALL, "CustomProperty.xml cannot be read: hr=0x%x %s", hr,
                          hr == E_FAIL ? document.ErrorDesc() : "");
        return E_FAIL;
    }
    _ReadEntries(document);
    return S_OK;
}

HRESULT CCustomManager::LoadText(const std::string& text)
{
    TiXmlDocument document;
    if (!XmlParseText(document, text)) return E_FAIL;
    _ReadEntries(document);
    return S_OK;
}

void CCustomManager::_ReadEntries(const TiXmlDocument& document)
{
    // Cleared before the root is checked, so a parsed document without a `CustomProperty` root
    // leaves the list empty.
    m_entries.clear();
    const TiXmlElement* root = document.FirstChildElement("CustomProperty");
    if (!root) return;
    for (const TiXmlElement* domain = root->FirstChildElement("Domain"); domain;
         domain = domain->NextSiblingElement()) {
        Entry entry;
        int32_t date = 0;
        XmlGetValueString(domain, "Id", entry.Id);
        XmlGetValueString(domain, "Name", entry.Name);
        XmlGetValueInt(domain, "UpdateDate", date);
        XmlGetValueString(domain, "CustomLogo1", entry.CustomLogo1);
        XmlGetValueString(domain, "CustomLogo2", entry.CustomLogo2);
        XmlGetValueString(domain, "CustomLink1", entry.CustomLink1);
        XmlGetValueString(domain, "CustomTimestamp", entry.CustomTimestamp);
        entry.UpdateDate = static_cast<DWORD>(date);
        // A missing or non-positive `UpdateDate` stays 0 and is dropped. With an expiry of 15, an
        // age of 14 days is kept and 15 is dropped.
        if (date <= 0 || AgeInDays(entry.UpdateDate) >= m_expiry) continue;
        m_entries.push_back(entry);
    }
}

HRESULT CCustomManager::Save() const
{
    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
    TiXmlElement* root = new TiXmlElement("CustomProperty");
    root->SetAttribute("Version", "1.0");
    document.LinkEndChild(root);
    for (const Entry& entry : m_entries) {
        TiXmlElement* domain = new TiXmlElement("Domain");
        root->LinkEndChild(domain);
        XmlSetValueString(domain, "Id", entry.Id);
        XmlSetValueString(domain, "Name", entry.Name);
        XmlSetValueInt(domain, "UpdateDate", static_cast<int32_t>(entry.UpdateDate));
        XmlSetValueString(domain, "CustomLogo1", entry.CustomLogo1);
        XmlSetValueString(domain, "CustomLogo2", entry.CustomLogo2);
        XmlSetValueString(domain, "CustomLink1", entry.CustomLink1);
        XmlSetValueString(domain, "CustomTimestamp", entry.CustomTimestamp);
    }
    // Written beside the file and renamed over it, so a reader never sees half a file.
    std::string temp = m_path + ".XXXXXX";
    // `mkstemp` replaces the six X characters in place and creates the file with mode 0600, which
    // the `fchmod` below widens to 0644.
    int fd = mkstemp(&temp[0]);
    if (fd < 0) {
        g_TraceLog.TraceW(TRACE_CAT_ALL, "CustomProperty.xml: no temporary file (errno %d)", errno);
        return E_FAIL;
    }
    fchmod(fd, 0644);
    FILE* file = fdopen(fd, "w");
    if (!file) {
        close(fd);
        unlink(temp.c_str());
        return E_FAIL;
    }
    bool written = document.SaveFile(file);
    // Each step runs even when an earlier one failed, so the stream is always closed; any failure
    // clears `written`.
    written = fflush(file) == 0 && written;
    written = fclose(file) == 0 && written;
    // `rename` replaces the old file in one step only within one filesystem, which is why the
    // temporary file sits beside it. On any failure the temporary file is removed and the old file
    // stays.
    if (!written || rename(temp.c_str(), m_path.c_str()) != 0) {
        g_TraceLog.TraceW(TRACE_CAT_ALL, "CustomProperty.xml cannot be written (errno %d)", errno);
        unlink(temp.c_str());
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CCustomManager::Get(const std::string& domain, std::string& logo1, std::string& logo2, std::string& link1,
                            std::string& timestamp) const
{
    // The first entry with an exactly equal name wins. On E_FAIL the output strings are left as
    // they were.
    for (const Entry& entry : m_entries) {
        if (entry.Name != domain) continue;
        logo1 = entry.CustomLogo1;
        logo2 = entry.CustomLogo2;
        link1 = entry.CustomLink1;
        timestamp = entry.CustomTimestamp;
        return S_OK;
    }
    return E_FAIL;
}

HRESULT CCustomManager::Set(const std::string& domain, const std::string& logo1, const std::string& logo2,
                            const std::string& link1, const std::string& timestamp)
{
    Entry* target = nullptr;
    for (Entry& entry : m_entries) {
        if (entry.Name == domain) {
            target = &entry;
            break;
        }
    }
    if (!target) {
        m_entries.push_back(Entry());
        // The pointer is taken after `push_back`, so a vector reallocation cannot leave it
        // dangling. A new Id is made only for a new entry; an existing entry keeps its Id and
        // position.
        target = &m_entries.back();
        target->Id = NewId();
        target->Name = domain;
    }
    target->CustomLogo1 = logo1;
    target->CustomLogo2 = logo2;
    target->CustomLink1 = link1;
    target->CustomTimestamp = timestamp;
    target->UpdateDate = Today();
    return S_OK;
}

namespace CustomModule {

static HRESULT LoadOnce(CCustomManager* manager)
{
    if (g_loaded) return S_OK;
    if (FAILED(manager->Load())) return E_FAIL;
    g_loaded = true;
    return S_OK;
}

HRESULT GetCustomProperty(const std::string& domain, std::string& logo1, std::string& logo2, std::string& link1,
                          std::string& timestamp)
{
    CCustomManager* manager = CCustomManager::GetInstance();
    if (FAILED(LoadOnce(manager))) return E_FAIL;
    HRESULT hr = manager->Get(domain, logo1, logo2, link1, timestamp);
    // The result of the save is ignored. Saving after a read still rewrites the file without the
    // entries dropped as expired at load.
    manager->Save();
    return hr;
}

HRESULT SetCustomProperty(const std::string& domain, const std::string& logo1, const std::string& logo2,
                          const std::string& link1, const std::string& timestamp)
{
    CCustomManager* manager = CCustomManager::GetInstance();
    if (FAILED(LoadOnce(manager))) return E_FAIL;
    HRESULT hr = manager->Set(domain, logo1, logo2, link1, timestamp);
    if (SUCCEEDED(hr)) hr = manager->Save();
    return hr;
}

void ResetLoaded() { g_loaded = false; }

} // namespace CustomModule
