// The outbound frame classification: which of the host's three roads an
// Ethernet frame read from the virtual device takes. A pure function of the
// frame's bytes, so that the TAP reader thread, the tests and the fuzzer run
// the same code.
//
// The EtherType is bytes 12-13 of the frame; the IPv4 header starts at byte 14,
// its destination address is bytes 30-33.
#pragma once

#include "Types.h"

enum HOST_FRAME_ROUTE {
    HOST_FRAME_DROP = 0,          // too short to carry an EtherType and a byte
    HOST_FRAME_UNICAST = 1,       // IPv4 to one computer: the unicast function
    HOST_FRAME_BROADCAST = 2,     // the broadcast function, when the filter answers 1
    HOST_FRAME_BROADCAST_ARP = 3, // ARP: the broadcast function, without the filter
};

constexpr DWORD HOST_FRAME_MIN = 15;      // 14 bytes or less are dropped
constexpr WORD HOST_ETHERTYPE_IPV4 = 0x0800;
constexpr WORD HOST_ETHERTYPE_ARP = 0x0806;

// Classifies frame[0..length). For HOST_FRAME_UNICAST, *dstVip receives the
// destination IPv4 address as it stands in the frame (network byte order);
// otherwise it is left alone. dstVip may be null.
HOST_FRAME_ROUTE HostClassifyFrame(const BYTE* frame, DWORD length, DWORD* dstVip);
