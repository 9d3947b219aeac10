// The XML files, each through the load its program calls: Client.xml (from the
// install folder, as the service reads it), Proxy.xml (with the stored password
// decrypted) and DNSCache.xml. The first byte chooses the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ClientConfig.h"
#include "DNSManager.h"
#include "FeatureSettings.h"
#include "FuzzInput.h"
#include "Result.h"
#include "ProxySettings.h"

namespace {

time_t FixedNow() { return 1765584000; } // 2025-12-13: dates before and after it occur

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const bool installFolder = EnterPrivateInstallRoot();
    CFuzzInput in(data, size);
    const BYTE which = in.Byte();
    switch (which % 3) {
    case 0: {
        if (!installFolder) break;
        WriteWholeFile(std::string(kFuzzInstallFolder) + "/Client.xml", in.Rest(), in.RestSize());
        // Without a hardware identifier of the machine the file is not read.
        SetFeatureHardwareId("00-11-22-33-44-55");
        CClientConfig config;
        config.Load();
        break;
    }
    case 1: {
        const std::string path = WriteScratchFile("Proxy.xml", in.Rest(), in.RestSize());
        CProxyManager proxies;
        if (proxies.Load(path.c_str())) {
            PROXY_SETTING setting;
            proxies.GetClientProxy(&setting);
        }
        break;
    }
    case 2: {
        const std::string path = WriteScratchFile("DNSCache.xml", in.Rest(), in.RestSize());
        CDNSManager cache(7, path);
        cache.SetClock(FixedNow);
        if (cache.Load()) {
            std::string ip;
            int port = 0;
            cache.Find("office", ip, port);
        }
        break;
    }
    }
    return 0;
}
