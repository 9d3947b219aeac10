// Drives the TcpMapping.xml reader with arbitrary text: nothing may crash, and
// every mapping read has both ports non-zero and a remote address.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "LwipDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    TCPMAPPINGITEMLIST list;
    HRESULT hr = ParseTcpMappingText(text, list);
    if (hr != S_OK && !list.empty()) abort();
    for (const TCPMAPPINGITEM& item : list)
        if (item.localPort == 0 || item.remotePort == 0 || item.remoteAddress.empty()) abort();
    return 0;
}
