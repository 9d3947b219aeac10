/*
 * Keeps every Feature.ini setting in one process-wide Store whose fields, defaults, read steps and
 * getters are all expanded from the four key tables, so a key added to a table gets each of these.
 * ReadFeatureSettings reads the file once, keeps the first record of each key of the chosen
 * section in a map, and overwrites only the keys whose value is not empty. The setters change the
 * store first and then write one key into section Default through CIniFile, creating the file when
 * it is absent. ParseAltServer and ParseLanSegment split text values into address parts, checking
 * each address with inet_pton.
 */
#include "FeatureSettings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unordered_map>
#include <vector>

#include "Folders.h"
#include "IniFile.h"
#include "Result.h"
#include "StringFormat.h"
#include "TraceLog.h"

// The key tables, in the order LoadFeatureSettings reads them.
#define CV_FEATURE_BOOLS(X)                                                                             \
    X(SSL, 1) X(P2P, 1) X(Encrypt, 1) X(Compress, 0) X(CompressEncrypt, 0) X(UdpOnly, 1) X(StaticVIP, 1) \
    X(Debugger, 0) X(TcpHeartBeat, 1) X(UdpHeartBeat, 1) X(VirtualGW, 0) X(AutoRun, 1) X(RestartTap, 1) \
    X(AutoUpdate, 0) X(AutoUpdateDomain, 1) X(KeepAlive, 1) X(NetworkBridge, 0) X(ForceKeepSetting, 1)   \
    X(WinTap32, 0) X(DNSCache, 0) X(CustomProperty, 1) X(PrivateNetworkLocation, 1) X(CVDomain, 1)      \
    X(AutoDisconnectTunnel, 1) X(Auditing, 0)

// Numbers are kept as int32_t; a value read from the file replaces the default even when it is 0
// or negative.
#define CV_FEATURE_NUMBERS(X)                                                                            \
    X(TunnelAliveTime, 600) X(TcpHeartBeatMode, 1) X(UdpHeartBeatMode, 1) X(KeepAliveIntvl, 15)          \
    X(KeepAliveTime, 15) X(KeepAliveProbes, 3) X(SoSendBuf, 2097152) X(SoRecvBuf, 2097152)               \
    X(TunnelP2PTimerInterval, 600000) X(DNSCacheExpireTime, 15) X(CustomPropertyExpireTime, 15)          \
    X(VIPMetric, 9000) X(MaxInstanceThreads, 5) X(P2PPacketSizeMin, 0) X(MaxSignInRetryTimes, -1)        \
    X(LangId, 1033) X(ServiceWaitTime, 5) X(MaxNumOfLinesPerLog, 0)

// Texts kept to FEATURE_TEXT_MAX characters.
#define CV_FEATURE_TEXTS(X)                                                                              \
    X(AuditLogFileLocation, "") X(SkinName, "Office2007.styles") X(SkinStyle, "NormalBlue.ini")          \
    X(AltServer, "") X(NicInterfaceName, "eth") X(HardwareId, "") X(SSLCAFile, "") X(UIRPCGroup, "")      \
    X(ProxyKey, FEATURE_PROXY_KEY_DEFAULT) X(DomainServiceId, "C7E1B0A3-9F2D-4B6C-8E5A-3D1F0C9B7A62")      \
    X(EchoServer, "")

// Shell commands of the TAP device: kept whole, since a command cut at 260
// characters would run as some other command.
#define CV_FEATURE_COMMANDS(X) X(CmdOnTapInit) X(CmdOnTapActive) X(CmdOnTapUninit)

namespace {

// A text setting: a fixed buffer, so the pointer a getter returned stays valid
// whatever the setters do later.
struct TextSetting {
    // One byte beyond FEATURE_TEXT_MAX, so the longest kept text still ends with a zero.
    char text[FEATURE_TEXT_MAX + 1];
};

// A null text is stored as empty; a longer text is cut at FEATURE_TEXT_MAX characters, so 300
// characters keep the first 260 and a zero.
void StoreText(TextSetting& s, const char* text)
{
    if (text == nullptr) text = "";
    size_t n = strnlen(text, FEATURE_TEXT_MAX);
    // Clearing the whole buffer first gives the terminator and leaves no tail of a longer earlier
    // text.
    memset(s.text, 0, sizeof s.text);
    memcpy(s.text, text, n);
}

// A command setting: its text is replaced only by LoadFeatureSettings, which
// runs before other threads read it.
struct CommandSetting {
    // No length cap here; the pointer its getter returns comes from c_str and may move when the
    // text is replaced.
    std::string text;
};

struct Store {
// Each table entry becomes one field initialised to its default; text fields get theirs from
// ResetTexts in the constructor instead.
#define CV_DECLARE_BOOL(name, def) uint8_t name = def;
#define CV_DECLARE_NUMBER(name, def) int32_t name = def;
#define CV_DECLARE_TEXT(name, def) TextSetting name;
#define CV_DECLARE_COMMAND(name) CommandSetting name;
    CV_FEATURE_BOOLS(CV_DECLARE_BOOL)
    CV_FEATURE_NUMBERS(CV_DECLARE_NUMBER)
    CV_FEATURE_TEXTS(CV_DECLARE_TEXT)
    CV_FEATURE_COMMANDS(CV_DECLARE_COMMAND)

    Store() { ResetTexts(); }
    void ResetTexts()
    {
#define CV_RESET_TEXT(name, def) StoreText(name, def);
        CV_FEATURE_TEXTS(CV_RESET_TEXT)
    }
};

// The single store read by every getter; no lock guards it.
Store g_store;

// The leading decimal integer of text, as atoi reads it (leading whitespace, an
// optional sign, digits), clamped to 32 bits instead of overflowing.
int32_t ReadInteger(const std::string& text)
{
    errno = 0;
    // Read as 64 bits so an out-of-range value reaches the clamp: "3000000000" gives INT32_MAX,
    // "-3000000000" gives INT32_MIN.
    long long v = strtoll(text.c_str(), nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

uint8_t ReadBoolean(const std::string& text)
{
    static const char kSpace[] = " \t\f\v\r\n";
    size_t b = text.find_first_not_of(kSpace);
    size_t e = text.find_last_not_of(kSpace);
    // Surrounding whitespace is trimmed before the words are compared without regard to letter
    // case.
    std::string word = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    for (const char* on : {"true", "yes", "on"})
        if (strcasecmp(word.c_str(), on) == 0) return 1;
    for (const char* off : {"false", "no", "off"})
        if (strcasecmp(word.c_str(), off) == 0) return 0;
    // Not one of the words: the integer reading of the text decides, so " 2 " is 1 and "maybe" is
    // 0.
    return ReadInteger(text) != 0 ? 1 : 0;
}

// The flag changes in memory even when the file write fails; the return value reports only the
// write.
bool WriteBool(const char* key, uint8_t& flag, BOOL on)
{
    flag = static_cast<uint8_t>(on & 0xFF);
    return WriteFeatureSetting(key, on != 0 ? "1" : "0");
}

void WriteText(const char* key, TextSetting& s, const char* text)
{
    StoreText(s, text);
    // The file receives the whole text while memory keeps the cut one.
    WriteFeatureSetting(key, text ? text : "");
}

// Splits text into the tokens between runs of separator characters.
std::vector<std::string> Tokens(const std::string& text, const char* separators)
{
    // Leading, trailing and repeated separators yield no empty tokens: "a, ,b" with " ," gives "a"
    // and "b"; an empty text gives no tokens.
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t b = text.find_first_not_of(separators, pos);
        if (b == std::string::npos) break;
        size_t e = text.find_first_of(separators, b);
        if (e == std::string::npos) e = text.size();
        out.push_back(text.substr(b, e - b));
        pos = e;
    }
    return out;
}

// Dotted IPv4 text to an address in network byte order. inet_pton takes exactly
// four decimal parts, so 255.255.255.255 is a valid address or mask and the
// shorthand and octal forms of inet_addr are refused.
bool ParseIPv4(const std::string& text, DWORD* address)
{
    in_addr a;
    if (text.empty() || inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    *address = a.s_addr;
    return true;
}

} // namespace

void ResetFeatureSettings()
{
    // A freshly built Store empties the commands and resets texts, numbers and booleans to their
    // defaults.
    g_store = Store();
}

void ReadFeatureSettings(const std::string& folder, const std::string& section)
{
    const std::string path = folder + "/" + "Feature.ini";
    // Read and parsed once per load: a lookup per key would parse the whole
    // file some sixty times, so that a large file would cost that much more.
    std::string data;
    HRESULT hr = ReadRegularFile(path, CONFIG_FILE_MAX, data);
    if (FAILED(hr)) {
        // A missing file is silent; any other failure is traced. Either way the store is left as
        // it was.
        if (hr != HRESULT_FROM_ERRNO(ENOENT))
            g_TraceLog.TraceW(TRACE_CAT_ALL, "Feature.ini: %s not read (hr=0x%x); the defaults stay", path.c_str(),
                              hr);
        return;
    }
    std::vector<IniRecord> records;
    CIniFile::Parse(data, records);
    // The first record of a key counts, as for CIniFile::GetValue.
    std::unordered_map<std::string, std::string> table;
    for (const IniRecord& r : records)
        if (!r.Key.empty() && r.Section == section) table.emplace(r.Key, r.Value);
    // An absent key gives an empty string, the same as an empty value, so both leave the current
    // value.
    auto value = [&](const char* key) {
        auto it = table.find(key);
        return it == table.end() ? std::string() : it->second;
    };
    std::string v;
// Each table is read in its listed order; a key with an empty value keeps whatever the store
// holds, which after an earlier load need not be the default.
#define CV_READ_BOOL(name, def)                              \
    v = value(#name);                                        \
    if (!v.empty()) g_store.name = ReadBoolean(v);
#define CV_READ_NUMBER(name, def)                            \
    v = value(#name);                                        \
    if (!v.empty()) g_store.name = ReadInteger(v);
#define CV_READ_TEXT(name, def)                              \
    v = value(#name);                                        \
    if (!v.empty()) StoreText(g_store.name, v.c_str());
#define CV_READ_COMMAND(name)                                \
    v = value(#name);                                        \
    if (!v.empty()) g_store.name.text = v;
    CV_FEATURE_BOOLS(CV_READ_BOOL)
    CV_FEATURE_NUMBERS(CV_READ_NUMBER)
    CV_FEATURE_TEXTS(CV_READ_TEXT)
    CV_FEATURE_COMMANDS(CV_READ_COMMAND)
}

// The install folder and section Default are the fixed inputs of the start-up load.
void LoadFeatureSettings() { ReadFeatureSettings(GetInstallFolder(), "Default"); }

std::string GetFeatureIniPath()
{
    std::string folder = GetInstallFolder();
    if (folder.empty()) return std::string();
    std::string path = folder + "/" + "Feature.ini";
    // An empty install folder gives an empty path, which ParseLanSegment turns into E_FAIL.
    if (!CIniFile::Exists(path)) CIniFile::Create(path);
    return path;
}

bool WriteFeatureSetting(const std::string& key, const std::string& value)
{
    // The path is looked up on every write, so each write may create Feature.ini if it has gone.
    bool ok = CIniFile::SetValue(key, value, "Default", GetFeatureIniPath());
    if (!ok) g_TraceLog.TraceW(TRACE_CAT_ALL, "Feature.ini: cannot write key %s", key.c_str());
    return ok;
}

// ---- getters and setters -------------------------------------------------------

#define CV_BOOL_GETTER(name, def) \
    BOOL GetFeature##name() { return g_store.name; }
#define CV_NUMBER_GETTER(name, def) \
    int32_t GetFeature##name() { return g_store.name; }
#define CV_TEXT_GETTER(name, def) \
    const char* GetFeature##name() { return g_store.name.text; }
#define CV_COMMAND_GETTER(name) \
    const char* GetFeature##name() { return g_store.name.text.c_str(); }

CV_FEATURE_NUMBERS(CV_NUMBER_GETTER)
CV_FEATURE_TEXTS(CV_TEXT_GETTER)
CV_FEATURE_COMMANDS(CV_COMMAND_GETTER)

// ForceKeepSetting has no getter; every other key has one.
CV_BOOL_GETTER(SSL, 1)
CV_BOOL_GETTER(P2P, 1)
CV_BOOL_GETTER(Encrypt, 1)
CV_BOOL_GETTER(Compress, 0)
CV_BOOL_GETTER(CompressEncrypt, 0)
CV_BOOL_GETTER(UdpOnly, 1)
CV_BOOL_GETTER(StaticVIP, 1)
CV_BOOL_GETTER(Debugger, 0)
CV_BOOL_GETTER(TcpHeartBeat, 1)
CV_BOOL_GETTER(UdpHeartBeat, 1)
CV_BOOL_GETTER(VirtualGW, 0)
CV_BOOL_GETTER(AutoRun, 1)
CV_BOOL_GETTER(RestartTap, 1)
CV_BOOL_GETTER(AutoUpdate, 0)
CV_BOOL_GETTER(AutoUpdateDomain, 1)
CV_BOOL_GETTER(KeepAlive, 1)
CV_BOOL_GETTER(NetworkBridge, 0)
CV_BOOL_GETTER(WinTap32, 0)
CV_BOOL_GETTER(DNSCache, 0)
CV_BOOL_GETTER(CustomProperty, 1)
CV_BOOL_GETTER(PrivateNetworkLocation, 1)
CV_BOOL_GETTER(CVDomain, 1)
CV_BOOL_GETTER(AutoDisconnectTunnel, 1)
CV_BOOL_GETTER(Auditing, 0)

bool SetFeatureP2P(BOOL on) { return WriteBool("P2P", g_store.P2P, on); }
// Returns the write result; the in-memory flag is already changed.
bool SetFeatureUdpOnly(BOOL on) { return WriteBool("UdpOnly", g_store.UdpOnly, on); }
void SetFeatureForceKeepSetting(BOOL on) { WriteBool("ForceKeepSetting", g_store.ForceKeepSetting, on); }

// The store changes first; the result of the file write is not returned.
void SetFeatureLangId(int value)
{
    g_store.LangId = value;
    WriteFeatureSetting("LangId", StringPrintf("%d", value));
}

void SetFeatureAltServer(const char* text) { WriteText("AltServer", g_store.AltServer, text); }
void SetFeatureHardwareId(const char* text) { WriteText("HardwareId", g_store.HardwareId, text); }
void SetFeatureSkinName(const char* text) { WriteText("SkinName", g_store.SkinName, text); }
void SetFeatureSkinStyle(const char* text) { WriteText("SkinStyle", g_store.SkinStyle, text); }
void SetFeatureSSLCAFile(const char* text) { WriteText("SSLCAFile", g_store.SSLCAFile, text); }
void SetFeatureProxyKey(const char* text) { WriteText("ProxyKey", g_store.ProxyKey, text); }
void SetFeatureDomainServiceId(const char* text) { WriteText("DomainServiceId", g_store.DomainServiceId, text); }

// Fixed answers that no key of Feature.ini changes.
BOOL UseTapDevice() { return TRUE; }
BOOL UseInstallFolderFiles() { return TRUE; }
BOOL SkipServiceStartup() { return FALSE; }
BOOL GetConnectFlag() { return FALSE; }

DWORD GetStreamMethod()
{
    // Trace: Compress 1 and Encrypt 1 give COMPRESS_ENCRYPT; Compress 1 and Encrypt 0 give
    // COMPRESS; the defaults, Encrypt 1 and the others 0, give ENCRYPT.
    if (g_store.CompressEncrypt || (g_store.Compress && g_store.Encrypt)) return STREAM_METHOD_COMPRESS_ENCRYPT;
    if (g_store.Compress) return STREAM_METHOD_COMPRESS;
    if (g_store.Encrypt) return STREAM_METHOD_ENCRYPT;
    return STREAM_METHOD_PLAIN;
}

// ---- structured values -----------------------------------------------------------

HRESULT ParseAltServer(const char* text, std::string* name, std::string* address, int32_t* port)
{
    // Results are built in locals and copied out only at the end, so a refused text leaves the
    // caller's variables untouched.
    if (text == nullptr || text[0] == 0) return E_INVALIDARG;
    std::string value(text);
    std::string outName, addressPart;
    if (value.find(',') != std::string::npos) {
        std::vector<std::string> t = Tokens(value, " ,");
        if (t.size() > 0) outName = t[0];
        if (t.size() > 1) addressPart = t[1];
    } else {
        addressPart = value;
    }

    std::string outAddress;
    int32_t outPort = 0;
    DWORD ignored;
    // Without a colon the whole part must be one IPv4 address, or be empty, which gives an empty
    // address and port 0.
    if (addressPart.find(':') == std::string::npos) {
        if (!addressPart.empty()) {
            if (!ParseIPv4(addressPart, &ignored)) {
                g_TraceLog.TraceW(TRACE_CAT_ALL, "AltServer: refused address in '%s'", text);
                return E_INVALIDARG;
            }
            outAddress = addressPart;
        }
    } else {
        std::vector<std::string> t = Tokens(addressPart, " :");
        if (t.empty() || !ParseIPv4(t[0], &ignored)) {
            g_TraceLog.TraceW(TRACE_CAT_ALL, "AltServer: refused address in '%s'", text);
            return E_INVALIDARG;
        }
        outAddress = t[0];
        if (t.size() > 1) {
            int32_t p = ReadInteger(t[1]);
            if (p < 0 || p > 65535) {
                g_TraceLog.TraceW(TRACE_CAT_ALL, "AltServer: refused port in '%s'", text);
                return E_INVALIDARG;
            }
            outPort = p;
        }
    }
    if (name) *name = outName;
    if (address) *address = outAddress;
    if (port) *port = outPort;
    return S_OK;
}

HRESULT ParseLanSegment(int index, DWORD* kind, DWORD* address, DWORD* maskOrCount, DWORD* gateway)
{
    // Read straight from the file on each call through CIniFile, not from the store, so a key
    // added after the load is seen.
    std::string path = GetFeatureIniPath();
    if (path.empty()) return E_FAIL;
    std::string key = StringPrintf("%s%d", "LANSegment", index);
    std::string value = CIniFile::GetValue(key, "Default", path);
    if (value.empty()) return E_INVALIDARG;

    std::vector<std::string> t = Tokens(value, " ,");
    if (t.empty()) return E_INVALIDARG;
    const std::string& segment = t[0];

    DWORD outKind, outAddress, outMaskOrCount, outGateway;
    if (segment.find('/') != std::string::npos) {
        std::vector<std::string> p = Tokens(segment, " /");
        if (p.size() < 2 || !ParseIPv4(p[0], &outAddress) || !ParseIPv4(p[1], &outMaskOrCount)) {
            g_TraceLog.TraceW(TRACE_CAT_ALL, "%s: refused subnet '%s'", key.c_str(), segment.c_str());
            return E_INVALIDARG;
        }
        outKind = LAN_SEGMENT_SUBNET;
    } else if (segment.find('-') != std::string::npos) {
        std::vector<std::string> p = Tokens(segment, " -");
        DWORD first, last;
        if (p.size() < 2 || !ParseIPv4(p[0], &first) || !ParseIPv4(p[1], &last)) {
            g_TraceLog.TraceW(TRACE_CAT_ALL, "%s: refused range '%s'", key.c_str(), segment.c_str());
            return E_INVALIDARG;
        }
        outKind = LAN_SEGMENT_RANGE;
        uint32_t a = ntohl(first), b = ntohl(last);
        if (a <= b) {
            // "a-a" is the one address a. The whole address space would count
            // 2^32 addresses; it is kept at the largest count a DWORD holds.
            uint64_t count = static_cast<uint64_t>(b) - a + 1;
            outAddress = first;
            outMaskOrCount = count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(count);
        } else {
            g_TraceLog.TraceW(TRACE_CAT_ALL, "%s: reversed range '%s' holds no address", key.c_str(),
                              segment.c_str());
            outAddress = 0;
            outMaskOrCount = 0;
        }
    } else {
        // A lone address is a range of one, so both single and range forms report
        // LAN_SEGMENT_RANGE.
        if (!ParseIPv4(segment, &outAddress)) {
            g_TraceLog.TraceW(TRACE_CAT_ALL, "%s: refused address '%s'", key.c_str(), segment.c_str());
            return E_INVALIDARG;
        }
        outKind = LAN_SEGMENT_RANGE;
        outMaskOrCount = 1;
    }

    // Every form needs a gateway as the second token; any tokens after it are ignored.
    if (t.size() < 2 || !ParseIPv4(t[1], &outGateway)) {
        g_TraceLog.TraceW(TRACE_CAT_ALL, "%s: missing or refused gateway", key.c_str());
        return E_INVALIDARG;
    }
    if (kind) *kind = outKind;
    if (address) *address = outAddress;
    if (maskOrCount) *maskOrCount = outMaskOrCount;
    if (gateway) *gateway = outGateway;
    return S_OK;
}
