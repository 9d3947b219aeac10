// The settings store: process-wide switches, numbers and texts read from
// Feature.ini (section "Default", always in the install folder) once at start-up
// by LoadFeatureSettings, then read everywhere through one getter per key.
//
// Threads: LoadFeatureSettings runs before the worker threads start; afterwards
// only the setters change values (console client, first hardware identifier).
// Getters are plain reads without a lock. Text getters return a pointer into the
// store that stays valid for the life of the process (its text may change when a
// setter or a later LoadFeatureSettings runs).
//
// Values as read from the file: an absent or empty key keeps the built-in
// default. Booleans: "true", "yes", "on" are 1 and "false", "no", "off" are 0 in
// any letter case; otherwise the value is read as a decimal integer and any
// value other than 0 is on. Numbers: the leading decimal integer ("12abc" is 12,
// "abc" is 0). Texts: at most FEATURE_TEXT_MAX characters, except the CmdOnTap*
// commands, which keep their whole text. Setters write booleans as "1"/"0".
#pragma once

#include <string>

#include "Types.h"

constexpr size_t FEATURE_TEXT_MAX = 260;

// Reads every key from section "Default" of <install folder>/Feature.ini.
void LoadFeatureSettings();
// Reads every key from section of <folder>/Feature.ini.
void ReadFeatureSettings(const std::string& folder, const std::string& section);
// Puts every setting back to its built-in default (start-up state; for tests).
void ResetFeatureSettings();

// <install folder>/Feature.ini, created empty (mode 0644) when it cannot be read.
std::string GetFeatureIniPath();
// Writes one key into section "Default" of Feature.ini; false when the write failed.
bool WriteFeatureSetting(const std::string& key, const std::string& value);

// ---- boolean settings (key, default) ------------------------------------------
BOOL GetFeatureSSL();                    // SSL, 1
BOOL GetFeatureP2P();                    // P2P, 1
BOOL GetFeatureEncrypt();                // Encrypt, 1
BOOL GetFeatureCompress();               // Compress, 0
BOOL GetFeatureCompressEncrypt();        // CompressEncrypt, 0
BOOL GetFeatureUdpOnly();                // UdpOnly, 1
BOOL GetFeatureStaticVIP();              // StaticVIP, 1
BOOL GetFeatureDebugger();               // Debugger, 0
BOOL GetFeatureTcpHeartBeat();           // TcpHeartBeat, 1
BOOL GetFeatureUdpHeartBeat();           // UdpHeartBeat, 1
BOOL GetFeatureVirtualGW();              // VirtualGW, 0
BOOL GetFeatureAutoRun();                // AutoRun, 1
BOOL GetFeatureRestartTap();             // RestartTap, 1
BOOL GetFeatureAutoUpdate();             // AutoUpdate, 0
BOOL GetFeatureAutoUpdateDomain();       // AutoUpdateDomain, 1
BOOL GetFeatureKeepAlive();              // KeepAlive, 1
BOOL GetFeatureNetworkBridge();          // NetworkBridge, 0
// ForceKeepSetting, 1: setter only, no getter.
BOOL GetFeatureWinTap32();               // WinTap32, 0
BOOL GetFeatureDNSCache();               // DNSCache, 0
BOOL GetFeatureCustomProperty();         // CustomProperty, 1
BOOL GetFeaturePrivateNetworkLocation(); // PrivateNetworkLocation, 1
BOOL GetFeatureCVDomain();               // CVDomain, 1
BOOL GetFeatureAutoDisconnectTunnel();   // AutoDisconnectTunnel, 1
BOOL GetFeatureAuditing();               // Auditing, 0

// These two return false when Feature.ini could not be written.
bool SetFeatureP2P(BOOL on);
bool SetFeatureUdpOnly(BOOL on);
void SetFeatureForceKeepSetting(BOOL on);

// ---- number settings (key, default) -------------------------------------------
int32_t GetFeatureTunnelAliveTime();          // TunnelAliveTime, 600
int32_t GetFeatureTcpHeartBeatMode();         // TcpHeartBeatMode, 1
int32_t GetFeatureUdpHeartBeatMode();         // UdpHeartBeatMode, 1
int32_t GetFeatureKeepAliveIntvl();           // KeepAliveIntvl, 15
int32_t GetFeatureKeepAliveTime();            // KeepAliveTime, 15
int32_t GetFeatureKeepAliveProbes();          // KeepAliveProbes, 3
int32_t GetFeatureSoSendBuf();                // SoSendBuf, 2097152
int32_t GetFeatureSoRecvBuf();                // SoRecvBuf, 2097152
int32_t GetFeatureTunnelP2PTimerInterval();   // TunnelP2PTimerInterval, 600000
int32_t GetFeatureDNSCacheExpireTime();       // DNSCacheExpireTime, 15
int32_t GetFeatureCustomPropertyExpireTime(); // CustomPropertyExpireTime, 15
int32_t GetFeatureVIPMetric();                // VIPMetric, 9000
int32_t GetFeatureMaxInstanceThreads();       // MaxInstanceThreads, 5
int32_t GetFeatureP2PPacketSizeMin();         // P2PPacketSizeMin, 0
int32_t GetFeatureMaxSignInRetryTimes();      // MaxSignInRetryTimes, -1
int32_t GetFeatureLangId();                   // LangId, 1033
int32_t GetFeatureServiceWaitTime();          // ServiceWaitTime, 5
int32_t GetFeatureMaxNumOfLinesPerLog();      // MaxNumOfLinesPerLog, 0

void SetFeatureLangId(int value);

// ---- text settings (key, default) ---------------------------------------------
const char* GetFeatureAuditLogFileLocation(); // AuditLogFileLocation, ""
const char* GetFeatureSkinName();             // SkinName, "Office2007.styles"
const char* GetFeatureSkinStyle();            // SkinStyle, "NormalBlue.ini"
const char* GetFeatureCmdOnTapInit();         // CmdOnTapInit, "" (whole text kept)
const char* GetFeatureCmdOnTapActive();       // CmdOnTapActive, "" (whole text kept)
const char* GetFeatureCmdOnTapUninit();       // CmdOnTapUninit, "" (whole text kept)
const char* GetFeatureAltServer();            // AltServer, "" (see ParseAltServer)
const char* GetFeatureNicInterfaceName();     // NicInterfaceName, "eth"
const char* GetFeatureHardwareId();           // HardwareId, "" (the stored identifier)
// SSLCAFile, "": a PEM file of extra TLS trust anchors for the server link and the
// domain web service, used beside the system trust store; empty: the store only.
const char* GetFeatureSSLCAFile();
// UIRPCGroup, "": the group whose members may use the service's local request
// channel besides root (a console client run with sudo); empty: root only.
const char* GetFeatureUIRPCGroup();
// ProxyKey: the key string of the proxy-credential scrambler, a braced GUID text.
// Its default must never change: scrambled entries of stored Proxy.xml files
// depend on it. Secret-like: never trace it.
const char* GetFeatureProxyKey();
constexpr const char FEATURE_PROXY_KEY_DEFAULT[] = "{5B2E9C71-3A84-4F0D-B6E2-91C7A4D83F05}";
// DomainServiceId, "C7E1B0A3-9F2D-4B6C-8E5A-3D1F0C9B7A62": the domain web service's identifier.
const char* GetFeatureDomainServiceId();
// EchoServer, "": host name of the primary echo server of NAT detection; empty:
// detection is not started and the NAT types stay 0.
const char* GetFeatureEchoServer();

// Each stores the text in memory (cut to FEATURE_TEXT_MAX) and writes the whole
// text passed in to Feature.ini.
void SetFeatureAltServer(const char* text);
void SetFeatureHardwareId(const char* text);
void SetFeatureSkinName(const char* text);
void SetFeatureSkinStyle(const char* text);
void SetFeatureSSLCAFile(const char* text);
void SetFeatureProxyKey(const char* text);
void SetFeatureDomainServiceId(const char* text);

// ---- build constants ---------------------------------------------------------
BOOL UseTapDevice();          // TRUE: the host side uses the TAP device
BOOL UseInstallFolderFiles(); // TRUE: the XML files live in the install folder
BOOL SkipServiceStartup();    // FALSE
BOOL GetConnectFlag();        // FALSE: the flag of the computer-connect and sign-in requests

// ---- tunnel stream method ----------------------------------------------------
constexpr DWORD STREAM_METHOD_PLAIN = 0x100;
constexpr DWORD STREAM_METHOD_COMPRESS = 0x101;
constexpr DWORD STREAM_METHOD_ENCRYPT = 0x102;
constexpr DWORD STREAM_METHOD_COMPRESS_ENCRYPT = 0x104;

// CompressEncrypt on, or Compress and Encrypt both on: compress and encrypt
// (turning compression on never drops encryption); Compress alone: compress;
// Encrypt alone: encrypt; none: plain. Defaults: STREAM_METHOD_ENCRYPT.
DWORD GetStreamMethod();

// ---- structured values ---------------------------------------------------------
// AltServer: "address[:port]" or "name, address[:port]" (an empty address part
// is allowed after the comma). The address must be dotted IPv4 text; the port
// 0-65535 (absent: 0, which the caller replaces). Outputs written only on
// success; E_INVALIDARG otherwise.
HRESULT ParseAltServer(const char* text, std::string* name, std::string* address, int32_t* port);

// LAN segment kinds.
constexpr DWORD LAN_SEGMENT_RANGE = 0;  // address and count of consecutive addresses
constexpr DWORD LAN_SEGMENT_SUBNET = 1; // address and mask

// Reads key "LANSegment<index>" of section Default: "segment, gateway" where the
// segment is "a.b.c.d/mask" (subnet), "first-last" (range; "a-a" is one
// address; a reversed range gives address 0 and count 0 with a warning) or one
// address (count 1). Addresses, masks and the gateway are in network byte order,
// the count in host order. Outputs written only on success; E_INVALIDARG for a
// missing or malformed value, E_FAIL when Feature.ini has no path.
HRESULT ParseLanSegment(int index, DWORD* kind, DWORD* address, DWORD* maskOrCount, DWORD* gateway);
