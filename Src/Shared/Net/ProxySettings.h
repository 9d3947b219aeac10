// The client's outbound proxy as both programs keep it in Proxy.xml (install
// folder), and the ProxyModule facade through which the rest of the system reads
// and writes it. The console client saves the proxy the user chose; the service
// reads it before connecting to the server and before each web-service call.
//
// Proxy.xml holds the user name and password only in scrambled form
// (CryptoModule::EncryptString); a PROXY_SETTING carries them in plain text, so
// callers never trace a PROXY_SETTING's UserName or Password.
#pragma once

#include <string>
#include <vector>

#include "StaticSingleton.h"
#include "Types.h"

// PROXY_SETTING::Protocol values. The outbound proxy client also takes 1 as
// SOCKS v4 (an older numbering still found in saved files).
constexpr int PROXY_PROTOCOL_NONE = 0;
constexpr int PROXY_PROTOCOL_SOCKS4_OLD = 1;
constexpr int PROXY_PROTOCOL_SOCKS4 = 2;
constexpr int PROXY_PROTOCOL_SOCKS5 = 3;
constexpr int PROXY_PROTOCOL_HTTP = 4; // HTTP CONNECT

// The record handed across the system. ServerPort is usable only in 1..65535: a
// file with any other port reads as "no proxy" (Protocol 0).
struct PROXY_SETTING {
    int Protocol = PROXY_PROTOCOL_NONE;
    std::string ServerName;  // host name or dotted address
    int ServerPort = 0;
    BOOL Authentication = FALSE; // the proxy wants UserName and Password
    std::string UserName;    // plain text: never traced
    std::string Password;    // plain text: never traced
};

// Every function takes an optional Proxy.xml path; NULL means the current one
// (GetInstallFolder() + "/Proxy.xml" until a path is given, then the last path
// given). Calls come from one thread at a time in each program (the service's
// main thread, the console client's command thread).
namespace ProxyModule {

// Copies the client proxy into *setting. The file is read at the first call and
// again whenever a path is given. E_INVALIDARG for a NULL setting; E_FAIL when
// no load has ever succeeded or the file holds no client proxy.
HRESULT GetClientProxy(PROXY_SETTING* setting, const char* path = nullptr);

// Stores the client proxy (creating its record when there is none; the other
// records of the file are kept) and writes Proxy.xml, mode 0600, through a
// temporary file and a rename. E_INVALIDARG for a NULL setting; E_FAIL when no
// load has ever succeeded or the file cannot be written.
HRESULT SetClientProxy(const PROXY_SETTING* setting, const char* path = nullptr);

// Reads Proxy.xml into memory: TRUE when it was read or does not exist, FALSE
// when it cannot be parsed (the records in memory are then kept).
BOOL LoadProxySetting(const char* path = nullptr);

} // namespace ProxyModule

// Behind ProxyModule: the records of Proxy.xml in memory, read and written with
// TinyXML. Every Proxy element of the file is kept (the client record is the
// one whose Id is PROXY_CLIENT_RECORD_ID), so a save never loses a record it
// read. No lock: each program calls it from one thread (see above).
class CProxyManager : public StaticSingleton<CProxyManager> {
public:
    // The client record's Id, the same in both programs.
    static constexpr const char* CLIENT_RECORD_ID = "5E0B7A3C-91D4-4F2A-B8C6-2D7E1F9A4C03";
    static constexpr const char* CLIENT_RECORD_NAME = "ProxyClient";

    struct Record {
        std::string Id, Name;
        PROXY_SETTING Setting;
        ~Record();
    };

    CProxyManager();
    ~CProxyManager() override;

    // A given path replaces the file path for this and later loads and saves.
    // No file: TRUE, records unchanged. A file that cannot be read or parsed:
    // FALSE, records unchanged. Otherwise the records are replaced: TRUE.
    BOOL Load(const char* path);
    // Writes every record (mode 0600, temporary file and rename): TRUE when the
    // file was written.
    BOOL Save(const char* path);
    // E_FAIL when there is no client record.
    HRESULT GetClientProxy(PROXY_SETTING* setting) const;
    // Replaces the client record's six values, or appends a client record.
    HRESULT SetClientProxy(const PROXY_SETTING& setting);

    BOOL IsLoaded() const { return m_loaded; }
    void SetLoaded() { m_loaded = TRUE; }
    const std::string& Path() const { return m_path; }
    const std::vector<Record>& Records() const { return m_records; }

private:
    std::string m_path;            // Proxy.xml
    std::vector<Record> m_records; // in file order
    BOOL m_loaded = FALSE;         // a load has succeeded
};
