#include "HardwareId.h"

#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include "FeatureSettings.h"
#include "GuidText.h"
#include "StringFormat.h"
#include "TraceLog.h"

namespace {

// The hardware address of the first interface prefix0..prefix49 that answers,
// or "" when none does.
std::string FindInterfaceAddress(int sock, const char* prefix)
{
    for (int n = 0; n < 50; n++) {
        std::string name = StringPrintf("%s%d", prefix, n);
        // An interface name has at most IFNAMSIZ - 1 characters: a longer one
        // names no interface and would not fit the request, so it is skipped.
        if (name.empty() || name.size() >= IFNAMSIZ) continue;
        ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        memcpy(ifr.ifr_name, name.data(), name.size());
        if (ioctl(sock, SIOCGIFHWADDR, &ifr) != 0) continue;
        const unsigned char* a = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
        return StringPrintf("%2.2X:%2.2X:%2.2X:%2.2X:%2.2X:%2.2X", a[0], a[1], a[2], a[3], a[4], a[5]);
    }
    return std::string();
}

} // namespace

namespace HDInfoModule {

std::string GetHardwareId()
{
    std::string result;
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock >= 0) {
        // The NicInterfaceName text is copied: the settings store may change it.
        const std::string nic = GetFeatureNicInterfaceName();
        for (const char* prefix : {"eth", "seth", nic.c_str()}) {
            std::string found = FindInterfaceAddress(sock, prefix);
            if (!found.empty()) result = found;
        }
        close(sock);
    }

    if (result.empty()) result = GetFeatureHardwareId();

    if (result.empty()) {
        uuid_t bytes;
        uuid_generate(bytes);
        GUID guid;
        static_assert(sizeof guid == sizeof bytes, "a GUID is 16 bytes");
        memcpy(&guid, bytes, sizeof guid);
        result = GuidToStdString(guid);
        SetFeatureHardwareId(result.c_str());
    }

    if (!result.empty()) g_TraceLog.Trace("HDInfoModule::GetHardwareId %s", result.c_str());
    else g_TraceLog.Trace("HDInfoModule::GetHardwareId failed");
    return result;
}

} // namespace HDInfoModule
