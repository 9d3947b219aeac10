// Drives the firewall's frame reader with arbitrary frames from peers: nothing
// may be read past the frame, and ports or an ICMP type are only reported
// when the transport header behind the IPv4 header (options included) holds them.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FirewallFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the input's size, so that the sanitizer sees any read past it.
    std::vector<BYTE> frame(data, data + size);
    FW_FRAME info;
    FW_FRAME_KIND kind = FirewallParseFrame(frame.data(), static_cast<DWORD>(size), &info);
    if (kind == FW_FRAME_PORTS || kind == FW_FRAME_ICMP) {
        size_t transport = 14 + 4 * (frame[14] & 0x0F);
        if (size < transport + (kind == FW_FRAME_PORTS ? 4 : 1)) abort();
    }
    if (kind != FW_FRAME_NOT_IPV4 && kind != FW_FRAME_MALFORMED && !info.HasAddresses) abort();
    return 0;
}
