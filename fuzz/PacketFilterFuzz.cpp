// Drives the packet-filter document reader with arbitrary text, then judges a
// few frames by the policy read: nothing may crash, and a document that does
// not switch the filter on lets every frame but plain unicast IPv4 through.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "PFManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    CPFManager pf;
    pf.SetPacketFilter(text);
    BYTE frame[60] = {0};
    frame[12] = 0x86, frame[13] = 0xDD;
    BOOL ipv6 = pf.FilterPacket(frame, sizeof frame);
    for (int i = 0; i < 6; i++) frame[i] = 0xFF;
    frame[12] = 0x08, frame[13] = 0x00;
    BOOL broadcast = pf.FilterPacket(frame, sizeof frame);
    if (!pf.IsEnabled() && (!ipv6 || !broadcast)) abort();
    return 0;
}
