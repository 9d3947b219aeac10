// The branding cache: per network (domain) the four values the server hands
// out as settings (two logos, a link and a timestamp), kept in
// CustomProperty.xml in the install folder. Entries not refreshed for
// CustomPropertyExpireTime days (Feature.ini, 15 by default) are dropped when
// the file is read, which happens once per process; every call then rewrites
// the file (temporary file, then rename over the old one).
//
// Threads: the main thread only.
#pragma once

#include <string>
#include <vector>

#include "StaticSingleton.h"
#include "Types.h"

class TiXmlDocument;

class CCustomManager : public StaticSingleton<CCustomManager> {
public:
    struct Entry {
        std::string Id; // 36 upper-case hexadecimal characters and dashes
        std::string Name; // the domain; compared exactly
        DWORD UpdateDate = 0; // local date of the last store, YYYYMMDD
        std::string CustomLogo1;
        std::string CustomLogo2;
        std::string CustomLink1;
        std::string CustomTimestamp;
    };

    CCustomManager();

    // Missing file: S_OK, list unchanged. Unparsable file: E_FAIL, list
    // unchanged. Otherwise the unexpired entries in file order.
    HRESULT Load();
    // The same from the file's text (E_FAIL when it does not parse).
    HRESULT LoadText(const std::string& text);
    // E_FAIL when the file cannot be written and put in place.
    HRESULT Save() const;
    // E_FAIL when no entry has the domain.
    HRESULT Get(const std::string& domain, std::string& logo1, std::string& logo2, std::string& link1,
                std::string& timestamp) const;
    // Replaces the domain's values (Id and Name kept) or appends a new entry.
    HRESULT Set(const std::string& domain, const std::string& logo1, const std::string& logo2,
                const std::string& link1, const std::string& timestamp);

    const std::vector<Entry>& GetEntries() const { return m_entries; }
    const std::string& GetPath() const { return m_path; }

private:
    void _ReadEntries(const TiXmlDocument& document);

    std::string m_path;
    int m_expiry;
    std::vector<Entry> m_entries;
};

namespace CustomModule {

// Load once (E_FAIL and nothing else while the file cannot be read), look up,
// save; the look-up's result.
HRESULT GetCustomProperty(const std::string& domain, std::string& logo1, std::string& logo2, std::string& link1,
                          std::string& timestamp);
// Load once, store, save; E_FAIL when the save fails.
HRESULT SetCustomProperty(const std::string& domain, const std::string& logo1, const std::string& logo2,
                          const std::string& link1, const std::string& timestamp);
// Forgets that the file was read (the next call reads it again).
void ResetLoaded();

} // namespace CustomModule
