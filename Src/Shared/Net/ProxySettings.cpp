// Proxy.xml: the client proxy both programs share (see ProxySettings.h).
//
//   <?xml version="1.0" encoding="UTF-8" ?>
//   <ProxySetting Version="1.0">
//       <Proxy>
//           <Id VALUE="..." /> <Name VALUE="ProxyClient" /> <Protocol VALUE="3" />
//           <ServerName VALUE="..." /> <ServerPort VALUE="1080" />
//           <Authentication VALUE="TRUE" /> <UserName VALUE="<scrambled>" />
//           <Password VALUE="<scrambled>" />
//       </Proxy>
//   </ProxySetting>
//
// Each field is a child element whose VALUE attribute holds it; a field whose
// element or VALUE is missing keeps its default. The user name and password
// are stored only through CryptoModule::EncryptString, and never traced.
#include "ProxySettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <tinyxml.h>

#include "CryptoModule.h"
#include "FeatureSettings.h"
#include "Folders.h"
#include "Result.h"
#include "StringFormat.h"
#include "TraceLog.h"
#include "XmlValue.h"

namespace {

constexpr DWORD TRACE_PROXY = TRACE_INFO | TRACE_CAT_ALL;

// The whole text to path through a temporary file in the same folder (mode
// 0600: it holds credentials) and a rename, so a reader never sees half a file
// and a failed write leaves the old file as it was.
// Proxy.xml holds (scrambled) credentials: 0600, replaced whole.
bool WriteWholeFile(const std::string& path, const std::string& text)
{
    if (WriteFileAtomically(path, text.data(), text.size(), S_IRUSR | S_IWUSR)) return true;
    g_TraceLog.TraceE(TRACE_ERROR | TRACE_CAT_ALL, "Proxy.xml: cannot write %s (errno %d)", path.c_str(), errno);
    return false;
}

} // namespace

// ---- CProxyManager --------------------------------------------------------------------

CProxyManager::Record::~Record()
{
    WipeText(Setting.UserName);
    WipeText(Setting.Password);
}

CProxyManager::CProxyManager() : m_path(GetInstallFolder() + "/" + "Proxy.xml") {}

CProxyManager::~CProxyManager() = default;

BOOL CProxyManager::Load(const char* path)
{
    if (path != nullptr) m_path = path;
    struct stat st;
    if (stat(m_path.c_str(), &st) != 0 && errno == ENOENT) return TRUE; // nothing saved yet

    TiXmlDocument doc;
    HRESULT hr = XmlLoadDocument(doc, m_path);
    if (FAILED(hr)) {
        g_TraceLog.TraceE(TRACE_ERROR | TRACE_CAT_ALL, "Proxy.xml: cannot read %s: hr=0x%x %s (line %d)",
                          m_path.c_str(), hr, hr == E_FAIL ? doc.ErrorDesc() : "", doc.ErrorRow());
        return FALSE;
    }
    std::vector<Record> records;
    const TiXmlElement* root = doc.FirstChildElement("ProxySetting");
    for (const TiXmlElement* p = root ? root->FirstChildElement("Proxy") : nullptr; p != nullptr;
         p = p->NextSiblingElement("Proxy")) {
        Record& r = records.emplace_back();
        XmlGetValueString(p, "Id", r.Id);
        XmlGetValueString(p, "Name", r.Name);
        XmlGetValueInt(p, "Protocol", r.Setting.Protocol);
        XmlGetValueString(p, "ServerName", r.Setting.ServerName);
        XmlGetValueInt(p, "ServerPort", r.Setting.ServerPort);
        XmlGetValueBool(p, "Authentication", r.Setting.Authentication);
        std::string scrambled;
        if (XmlGetValueString(p, "UserName", scrambled))
            r.Setting.UserName = CryptoModule::DecryptString(scrambled.c_str());
        scrambled.clear();
        if (XmlGetValueString(p, "Password", scrambled))
            r.Setting.Password = CryptoModule::DecryptString(scrambled.c_str());
    }
    m_records.swap(records);
    return TRUE;
}

BOOL CProxyManager::Save(const char* path)
{
    if (!UseInstallFolderFiles()) return FALSE;
    if (path != nullptr) m_path = path;

    TiXmlDocument doc;
    doc.InsertEndChild(TiXmlDeclaration("1.0", "UTF-8", ""));
    TiXmlElement root("ProxySetting");
    root.SetAttribute("Version", "1.0");
    for (const Record& r : m_records) {
        TiXmlElement proxy("Proxy");
        XmlSetValueString(&proxy, "Id", r.Id);
        XmlSetValueString(&proxy, "Name", r.Name);
        XmlSetValueInt(&proxy, "Protocol", r.Setting.Protocol);
        XmlSetValueString(&proxy, "ServerName", r.Setting.ServerName);
        XmlSetValueInt(&proxy, "ServerPort", r.Setting.ServerPort);
        XmlSetValueBool(&proxy, "Authentication", r.Setting.Authentication);
        std::string user = CryptoModule::EncryptString(r.Setting.UserName.c_str());
        std::string password = CryptoModule::EncryptString(r.Setting.Password.c_str());
        // A credential the scrambler refuses (too long) must not be saved as
        // an empty one while the save reports success.
        if ((user.empty() && !r.Setting.UserName.empty()) || (password.empty() && !r.Setting.Password.empty())) {
            g_TraceLog.TraceE(TRACE_ERROR | TRACE_CAT_ALL, "Proxy.xml: a proxy credential cannot be stored (too long)");
            return FALSE;
        }
        XmlSetValueString(&proxy, "UserName", user);
        XmlSetValueString(&proxy, "Password", password);
        root.InsertEndChild(proxy);
    }
    doc.InsertEndChild(root);
    TiXmlPrinter printer;
    doc.Accept(&printer);
    return WriteWholeFile(m_path, printer.Str()) ? TRUE : FALSE;
}

HRESULT CProxyManager::GetClientProxy(PROXY_SETTING* setting) const
{
    for (const Record& r : m_records) {
        if (r.Id != CLIENT_RECORD_ID) continue;
        *setting = r.Setting;
        // A port no connection can use means no proxy at all, rather than a
        // connect attempt to port 0 or a truncated port number.
        if (setting->Protocol != PROXY_PROTOCOL_NONE && (setting->ServerPort < 1 || setting->ServerPort > 65535)) {
            g_TraceLog.TraceW(TRACE_WARNING | TRACE_CAT_ALL,
                              "Proxy.xml: proxy port %d is outside 1..65535; no proxy is used", setting->ServerPort);
            setting->Protocol = PROXY_PROTOCOL_NONE;
        }
        return S_OK;
    }
    return E_FAIL;
}

HRESULT CProxyManager::SetClientProxy(const PROXY_SETTING& setting)
{
    for (Record& r : m_records) {
        if (r.Id == CLIENT_RECORD_ID) {
            r.Setting = setting;
            return S_OK;
        }
    }
    Record& r = m_records.emplace_back();
    r.Id = CLIENT_RECORD_ID;
    r.Name = CLIENT_RECORD_NAME;
    r.Setting = setting;
    return S_OK;
}

// ---- ProxyModule ------------------------------------------------------------------------

namespace ProxyModule {

namespace {

// The load rule of GetClientProxy and SetClientProxy: read the file the first
// time and whenever a path is given; fail only while nothing was ever read.
CProxyManager* LoadedManager(const char* path)
{
    CProxyManager* m = CProxyManager::GetInstance();
    if (!m->IsLoaded() || path != nullptr) {
        if (m->Load(path)) m->SetLoaded();
        else if (!m->IsLoaded()) return nullptr;
    }
    return m;
}

} // namespace

HRESULT GetClientProxy(PROXY_SETTING* setting, const char* path)
{
    if (setting == nullptr) return E_INVALIDARG;
    try {
        CProxyManager* m = LoadedManager(path);
        return m ? m->GetClientProxy(setting) : E_FAIL;
    } catch (HRESULT hr) {
        return hr;
    }
}

HRESULT SetClientProxy(const PROXY_SETTING* setting, const char* path)
{
    if (setting == nullptr) return E_INVALIDARG;
    try {
        CProxyManager* m = LoadedManager(path);
        if (m == nullptr) return E_FAIL;
        m->SetClientProxy(*setting);
        if (!m->Save(path)) return E_FAIL;
        g_TraceLog.TraceI(TRACE_PROXY, "Proxy.xml: client proxy saved (protocol %d)", setting->Protocol);
        return S_OK;
    } catch (HRESULT hr) {
        return hr;
    }
}

BOOL LoadProxySetting(const char* path)
{
    try {
        CProxyManager* m = CProxyManager::GetInstance();
        BOOL ok = m->Load(path);
        if (ok) m->SetLoaded();
        return ok;
    } catch (HRESULT) {
        return FALSE;
    }
}

} // namespace ProxyModule
