/*
 * Keeps the service's configuration record in step with Client.xml. Load takes the defaults first,
 * then the file's GlobalSettings. Save prints the whole record as a fresh XML document and writes
 * it atomically. The file path is set only inside _LoadFile, and only when UseInstallFolderFiles
 * allows the file, so Save can write only after such a Load; a missing file is then created by the
 * first Save. The password field goes through WipeText whenever it is replaced or the record is
 * destroyed, and the printed text is wiped after the write.
 */
#include "ClientConfig.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <tinyxml.h>

#include "FeatureSettings.h"
#include "Folders.h"
#include "HardwareId.h"
#include "Result.h"
#include "StringFormat.h"
#include "TraceLog.h"
#include "XmlValue.h"

namespace {

constexpr const char* kFileName = "Client.xml";
constexpr const char* kDefaultServerIP = "127.0.0.1";
constexpr int32_t kDefaultServerPort = 32976;

// The fields of the file, in the order Save writes them.
constexpr const char* kInstanceType = "InstanceType";
constexpr const char* kRegistered = "Registered";
constexpr const char* kServerIP = "ServerIP";
constexpr const char* kServerPort = "ServerPort";
constexpr const char* kVirtualIP = "VirtualIP";
constexpr const char* kNetmask = "Netmask";
constexpr const char* kHardwareID = "HardwareID";
constexpr const char* kComputerID = "ComputerID";
constexpr const char* kUserName = "UserName";
constexpr const char* kPassword = "Password";
constexpr const char* kComputerName = "ComputerName";
constexpr const char* kDomain = "Domain";


// The whole text to path through a temporary file beside it (mode 0600: the
// file may hold a password) and a rename: a reader sees the old or the new
// file, never a part, and a failed write leaves the old one as it was.
bool ReplaceFile(const std::string& path, const std::string& text)
{
    if (WriteFileAtomically(path, text.data(), text.size(), S_IRUSR | S_IWUSR)) return true;
    g_TraceLog.TraceE(TRACE_CAT_ALL, "Client.xml: cannot write %s (errno %d)", path.c_str(), errno);
    return false;
}

// The element's VALUE; an element without one reads as empty text.
std::string ElementText(const TiXmlElement* e)
{
    // Attribute gives null for a missing attribute, so an element present without VALUE empties
    // its string field instead of leaving it as it was.
    const char* v = e->Attribute("VALUE");
    return v ? std::string(v) : std::string();
}

} // namespace

// The password's text goes through WipeText before the string's memory is released.
CClientConfig::~CClientConfig() { WipeText(m_password); }

void CClientConfig::SetPassword(const std::string& v)
{
    // Wiping first means the old password is not left in the buffer that the assignment may reuse
    // or free.
    WipeText(m_password);
    m_password = v;
}

HRESULT CClientConfig::Load()
{
    // A missing hardware identifier stops Load before the file is opened; the fields SetDefaults
    // reset stay at their defaults.
    if (!SetDefaults()) return E_NO_HARDWARE_ID;
    // A missing or rejected file still gives S_OK, and the record runs on its defaults. When
    // UseInstallFolderFiles is false, m_filePath stays empty and every later Save fails.
    if (UseInstallFolderFiles() && !_LoadFile()) g_TraceLog.TraceI(TRACE_CAT_ALL, "Load config file failed");
    return S_OK;
}

BOOL CClientConfig::SetDefaults()
{
    m_registered = FALSE;
    // The instance type follows the stream method as an integer; a file's InstanceType element
    // replaces it.
    m_instanceType = static_cast<int32_t>(GetStreamMethod());
    m_serverIP = kDefaultServerIP;
    m_serverPort = kDefaultServerPort;
    m_virtualIP.clear();
    m_netmask.clear();
    m_computerID.clear();
    m_userName.clear();
    WipeText(m_password);
    // Read from the machine on each call, so a file without a HardwareID element keeps the
    // machine's value.
    m_hardwareID = HDInfoModule::GetHardwareId();
    return m_hardwareID.empty() ? FALSE : TRUE;
}

BOOL CClientConfig::_LoadFile()
{
    // Set before the read, so Save has a path even when the file does not exist yet.
    m_filePath = StringPrintf("%s/%s", GetInstallFolder().c_str(), kFileName);
    TiXmlDocument doc;
    HRESULT hr = XmlLoadDocument(doc, m_filePath);
    if (FAILED(hr)) {
        // A missing file is the normal first start and is not traced. E_FAIL is taken as a parse
        // failure, so only then does TinyXML's error text go into the trace.
        if (hr != HRESULT_FROM_ERRNO(ENOENT))
            g_TraceLog.TraceW(TRACE_CAT_ALL, "Client.xml: cannot read %s: hr=0x%x %s", m_filePath.c_str(), hr,
                              hr == E_FAIL ? doc.ErrorDesc() : "");
        return FALSE;
    }
    const TiXmlElement* root = doc.FirstChildElement();
    // The root must be named exactly Client and carry Version exactly 1.0; any other file is
    // ignored as a whole and the defaults stand.
    if (!root || strcmp(root->Value(), "Client") != 0) return FALSE;
    const char* version = root->Attribute("Version");
    if (!version || strcmp(version, "1.0") != 0) return FALSE;
    const TiXmlElement* settings = root->FirstChildElement("GlobalSettings");
    if (!settings) return FALSE;
    return _ReadSettings(settings);
}

BOOL CClientConfig::_ReadSettings(const TiXmlElement* settings)
{
    // An absent element leaves its field as it is; a present one wins over the
    // default, HardwareID included.
    if (const TiXmlElement* e = settings->FirstChildElement(kInstanceType)) m_instanceType = XmlParseInt(e->Attribute("VALUE"));
    if (const TiXmlElement* e = settings->FirstChildElement(kRegistered)) m_registered = XmlParseBool(e->Attribute("VALUE"));
    if (const TiXmlElement* e = settings->FirstChildElement(kServerIP)) m_serverIP = ElementText(e);
    if (const TiXmlElement* e = settings->FirstChildElement(kServerPort)) m_serverPort = XmlParseInt(e->Attribute("VALUE"));
    if (const TiXmlElement* e = settings->FirstChildElement(kVirtualIP)) m_virtualIP = ElementText(e);
    if (const TiXmlElement* e = settings->FirstChildElement(kNetmask)) m_netmask = ElementText(e);
    // A HardwareID element without VALUE empties the identifier here, replacing the machine's
    // value.
    if (const TiXmlElement* e = settings->FirstChildElement(kHardwareID)) m_hardwareID = ElementText(e);
    if (const TiXmlElement* e = settings->FirstChildElement(kComputerID)) m_computerID = ElementText(e);
    if (const TiXmlElement* e = settings->FirstChildElement(kUserName)) m_userName = ElementText(e);
    // Goes through SetPassword, so the password left by the defaults or an earlier load is wiped
    // before the file's value replaces it.
    if (const TiXmlElement* e = settings->FirstChildElement(kPassword)) SetPassword(ElementText(e));
    if (const TiXmlElement* e = settings->FirstChildElement(kComputerName)) m_computerName = ElementText(e);
    if (const TiXmlElement* e = settings->FirstChildElement(kDomain)) m_domain = ElementText(e);
    // Always TRUE: neither a missing element nor its content fails the load.
    return TRUE;
}

BOOL CClientConfig::_WriteSettings(TiXmlElement* settings) const
{
    // Every field is written on each save, empty strings included, so a saved file always holds
    // all twelve elements.
    XmlSetValueInt(settings, kInstanceType, m_instanceType);
    XmlSetValueBool(settings, kRegistered, m_registered);
    XmlSetValueString(settings, kServerIP, m_serverIP);
    XmlSetValueInt(settings, kServerPort, m_serverPort);
    XmlSetValueString(settings, kVirtualIP, m_virtualIP);
    XmlSetValueString(settings, kNetmask, m_netmask);
    XmlSetValueString(settings, kHardwareID, m_hardwareID);
    XmlSetValueString(settings, kComputerID, m_computerID);
    XmlSetValueString(settings, kUserName, m_userName);
    XmlSetValueString(settings, kPassword, m_password);
    XmlSetValueString(settings, kComputerName, m_computerName);
    XmlSetValueString(settings, kDomain, m_domain);
    return TRUE;
}

BOOL CClientConfig::Save()
{
    // An empty path means Load never looked for the file, so there is nowhere to write.
    if (!UseInstallFolderFiles() || m_filePath.empty()) {
        g_TraceLog.TraceI(TRACE_CAT_ALL, "Save config file failed");
        return FALSE;
    }
    TiXmlDocument doc;
    // The document is built from the record alone, so anything else a hand-edited file held is
    // dropped on the next save.
    TiXmlElement root("Client");
    root.SetAttribute("Version", "1.0");
    TiXmlElement settings("GlobalSettings");
    _WriteSettings(&settings);
    root.InsertEndChild(settings);
    doc.InsertEndChild(root);

    TiXmlPrinter printer;
    doc.Accept(&printer);
    std::string text = printer.Str();
    bool ok = ReplaceFile(m_filePath, text);
    // The printed document holds the password: do not leave it in freed memory.
    WipeText(text);
    // A failed write leaves the record's values in memory and the file on disk as it was.
    if (!ok) {
        g_TraceLog.TraceI(TRACE_CAT_ALL, "Save config file failed");
        return FALSE;
    }
    return TRUE;
}

std::string CClientConfig::UpdateComputerName()
{
    // The buffer is zeroed and filled to at most one byte short of its size, so the name stays
    // terminated even when gethostname truncates it.
    char name[1024] = {};
    // On failure m_computerName keeps its earlier value, and that value is what the method
    // returns.
    if (gethostname(name, sizeof name - 1) == 0) m_computerName = name;
    return m_computerName;
}
