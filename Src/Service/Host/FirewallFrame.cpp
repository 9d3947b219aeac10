#include "FirewallFrame.h"

#include <cstring>

FW_FRAME_KIND FirewallParseFrame(const BYTE* frame, DWORD length, FW_FRAME* out)
{
    if (length < FW_ETH_HEADER || frame[12] != 0x08 || frame[13] != 0x00) return FW_FRAME_NOT_IPV4;
    if (length < FW_IPV4_MIN_FRAME) return FW_FRAME_MALFORMED;
    out->Protocol = frame[23];
    memcpy(&out->Source, frame + 26, 4);
    memcpy(&out->Destination, frame + 30, 4);
    out->HasAddresses = true;
    DWORD ihl = frame[14] & 0x0F;
    if (ihl < 5) return FW_FRAME_MALFORMED;
    DWORD transport = FW_ETH_HEADER + 4 * ihl;
    if (length < transport) return FW_FRAME_MALFORMED;
    // The kernel cannot deliver a later fragment without its first one, which
    // carries the ports and is checked.
    if (((frame[20] & 0x1F) << 8 | frame[21]) != 0) return FW_FRAME_FRAGMENT;
    switch (out->Protocol) {
    case 6:
    case 17:
        if (length < transport + 4) return FW_FRAME_MALFORMED;
        out->SourcePort = static_cast<WORD>(frame[transport] << 8 | frame[transport + 1]);
        out->DestinationPort = static_cast<WORD>(frame[transport + 2] << 8 | frame[transport + 3]);
        return FW_FRAME_PORTS;
    case 1:
        if (length < transport + 1) return FW_FRAME_MALFORMED;
        out->IcmpType = frame[transport];
        return FW_FRAME_ICMP;
    default:
        return FW_FRAME_OTHER;
    }
}
