/*
 * Answers questions about the local network for the P2P layer. The NAT type, its name, whether it
 * can be traversed and the public address come from the echo client singleton, and each call takes
 * and releases a reference to it. The other functions list local addresses through getsockname,
 * getnameinfo, SIOCGIFCONF and getifaddrs. A registered reader supplies the tap address that IPv4
 * lists leave out.
 */
#include "NatTypes.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "EchoClient.h"
#include "P2PTrace.h"
#include "StringFormat.h"
#include "VAsyncSelect.h"

namespace {

const char* const kNatTypeNames[] = {"r400", "r401", "r402", "r403", "r404", "r405", "r406", "r407", "r408"};
constexpr size_t kNatTypeCount = sizeof kNatTypeNames / sizeof kNatTypeNames[0];

// Entries read from SIOCGIFCONF at most.
constexpr size_t kMaxInterfaceEntries = 32;

// Set by SetLocalTapAddressReader; while it is null the tap address reads as 0xFFFFFFFF.
LocalTapAddressReader g_tapAddressReader = nullptr;

// The echo client, or null when it cannot be made.
CEchoClient* TakeEchoClient()
{
    // GetInstance reports failure by throwing an HRESULT, which is turned into null here. A
    // non-null result must be released by the caller.
    try {
        return CEchoClient::GetInstance();
    } catch (HRESULT) {
        return nullptr;
    }
}

// The echo client's type for one protocol; 0 when it cannot be had.
EConnectionType LocalNatType(bool tcp)
{
    CEchoClient* echo = TakeEchoClient();
    if (!echo) return eUnknown;
    // The type is read before Release, so the reference is held while the client is asked.
    EConnectionType type = tcp ? echo->GetTCPNatType() : echo->GetUDPNatType();
    echo->Release();
    return type;
}

std::string TypeString(bool tcp)
{
    if (!CEchoClient::PeekInstance() && !TakeEchoClient()) return "Unknown-Connect";
    const char* name = GetNatTypeName(LocalNatType(tcp));
    return name ? name : "Unknown-Connect";
}

} // namespace

const char* GetNatTypeName(EConnectionType type)
{
    // Values below the table's nine entries index it; anything else, after the cast to size_t,
    // gives null.
    return static_cast<size_t>(type) < kNatTypeCount ? kNatTypeNames[type] : nullptr;
}

EConnectionType GetLocalTCPNatType() { return LocalNatType(true); }
EConnectionType GetLocalUDPNatType() { return LocalNatType(false); }

BOOL IsNatTraversable(BOOL fTCP)
{
    EConnectionType t = fTCP ? GetLocalTCPNatType() : GetLocalUDPNatType();
    // Only these four types count as traversable; any other, unknown included, gives FALSE.
    return t == eIPRestricted || t == ePortRestricted || t == eSymmetric || t == eISALike;
}

BOOL IsNatDetectionRunning()
{
    CEchoClient* echo = CEchoClient::PeekInstance();
    if (!echo) return FALSE;
    DWORD state = ECHO_STATE_IDLE;
    // A failed GetState counts as not running.
    return SUCCEEDED(echo->GetState(&state)) && state == ECHO_STATE_RUNNING;
}

std::string GetLocalTCPNatTypeString() { return TypeString(true); }
std::string GetLocalUDPNatTypeString() { return TypeString(false); }

EConnectionType GetNatTypeFromName(const char* name)
{
    if (!name) return eUnknown;
    for (size_t i = 0; i < kNatTypeCount; ++i)
        if (strcmp(name, kNatTypeNames[i]) == 0) return static_cast<EConnectionType>(i);
    return eUnknown;
}

std::string GetLocalNetId()
{
    CEchoClient* echo = TakeEchoClient();
    if (!echo) return std::string();
    DWORD address = echo->GetPublicAddress();
    echo->Release();
    // The cast to int32_t prints addresses with the top bit set as negative numbers, for example
    // 0x80000000 as -2147483648.
    return StringPrintf("%d", static_cast<int32_t>(address));
}

HRESULT GetSockNameHelper(SOCKET s, std::string* host, std::string* port)
{
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    memset(&ss, 0, sizeof ss);
    if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return HRESULT_FROM_ERRNO(errno);
    char hostBuf[1025] = {};
    char portBuf[32] = {};
    // errno is cleared so that the HRESULT on failure reflects only what getnameinfo set. host and
    // port are written even then, from the zeroed buffers if nothing was filled.
    errno = 0;
    int rc = getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, hostBuf, sizeof hostBuf, portBuf, sizeof portBuf,
                         NI_NUMERICHOST | NI_NUMERICSERV);
    if (host) *host = hostBuf;
    if (port) *port = portBuf;
    return rc == 0 ? S_OK : HRESULT_FROM_ERRNO(errno);
}

std::string GetIPv4AddrStringFromDWORD(DWORD address)
{
    sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(address);
    char host[1025] = {};
    if (getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return std::string();
    return host;
}

void SetLocalTapAddressReader(LocalTapAddressReader reader) { g_tapAddressReader = reader; }

// 0xFFFFFFFF when no reader is registered; GetInterfaceListForSocket compares the value with
// s_addr as stored.
DWORD GetLocalTapIpAddress() { return g_tapAddressReader ? g_tapAddressReader() : 0xFFFFFFFFu; }

HRESULT GetInterfaceListForSocket(SOCKET s, std::vector<std::string>* out)
{
    if (!out) return E_INVALIDARG;
    DWORD tap = GetLocalTapIpAddress();
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    memset(&ss, 0, sizeof ss);
    if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return HRESULT_FROM_ERRNO(errno);

    // The socket's family picks the method. For IPv6, getifaddrs is walked over every interface,
    // keeping addresses that are not loopback, link-local or site-local.
    if (ss.ss_family == AF_INET6) {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return HRESULT_FROM_ERRNO(errno);
        for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
            if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET6) continue;
            const in6_addr& a = reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
            if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_SITELOCAL(&a)) continue;
            char text[INET6_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET6, &a, text, sizeof text)) out->push_back(text);
        }
        freeifaddrs(list);
        return S_OK;
    }

    // The kernel's list, in entries of sizeof(struct ifreq) (40 bytes here).
    ifreq entries[kMaxInterfaceEntries];
    memset(entries, 0, sizeof entries);
    ifconf conf;
    conf.ifc_len = sizeof entries;
    conf.ifc_req = entries;
    if (ioctl(s, SIOCGIFCONF, &conf) != 0) return HRESULT_FROM_ERRNO(errno);
    // The kernel lowers ifc_len to the bytes it filled, which gives the entry count; the clamp
    // keeps the loop inside the array.
    size_t count = static_cast<size_t>(conf.ifc_len) / sizeof(ifreq);
    if (count > kMaxInterfaceEntries) count = kMaxInterfaceEntries;
    for (size_t i = 0; i < count; ++i) {
        const sockaddr& sa = entries[i].ifr_addr;
        if (sa.sa_family != AF_INET) continue;
        in_addr a = reinterpret_cast<const sockaddr_in&>(sa).sin_addr;
        if (a.s_addr == tap) continue;
        if ((ntohl(a.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &a, text, sizeof text)) out->push_back(text);
    }
    return S_OK;
}

std::string GetIPv6GlobalAddress()
{
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // With no host and AI_PASSIVE, getaddrinfo returns wildcard addresses. Only an AF_INET6 one is
    // used, so the socket's family leads GetInterfaceListForSocket into its IPv6 branch.
    if (getaddrinfo(nullptr, "0", &hints, &list) != 0) return std::string();
    std::string result;
    for (addrinfo* ai = list; ai && result.empty(); ai = ai->ai_next) {
        if (ai->ai_family != AF_INET6) continue;
        SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s < 0) continue;
        std::vector<std::string> addresses;
        HRESULT hr = GetInterfaceListForSocket(s, &addresses);
        CVAsyncSelect(s, 0, 0, 0);
        close(s);
        // The first address found wins, and the loop stops once result is set.
        if (SUCCEEDED(hr) && !addresses.empty()) result = addresses.front();
    }
    freeaddrinfo(list);
    return result;
}
