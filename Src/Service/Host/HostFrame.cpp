// Classification of a frame the virtual device delivered (TAP reader thread,
// called by CHost::OnReadData). Reads nothing past length.
#include "HostFrame.h"

#include <cstring>

namespace {

constexpr DWORD kIPv4DstOffset = 30;
constexpr DWORD kIPv4UnicastMin = 35; // an IPv4 frame of 34 bytes or less goes the filter's way

bool IsBroadcastMac(const BYTE* frame)
{
    static const BYTE kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return std::memcmp(frame, kBroadcast, sizeof kBroadcast) == 0;
}

} // namespace

HOST_FRAME_ROUTE HostClassifyFrame(const BYTE* frame, DWORD length, DWORD* dstVip)
{
    if (!frame || length < HOST_FRAME_MIN) return HOST_FRAME_DROP;
    WORD etherType = static_cast<WORD>((frame[12] << 8) | frame[13]);
    if (etherType == HOST_ETHERTYPE_ARP) return HOST_FRAME_BROADCAST_ARP;
    if (etherType != HOST_ETHERTYPE_IPV4 || length < kIPv4UnicastMin) return HOST_FRAME_BROADCAST;
    // Multicast destinations 224.0.0.0-239.255.255.255 reach every computer.
    BYTE first = frame[kIPv4DstOffset];
    if (IsBroadcastMac(frame) || (first >= 0xE0 && first <= 0xEF)) return HOST_FRAME_BROADCAST;
    if (dstVip) std::memcpy(dstVip, frame + kIPv4DstOffset, sizeof *dstVip);
    return HOST_FRAME_UNICAST;
}
