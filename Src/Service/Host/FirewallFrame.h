// What the firewall reads of an Ethernet frame, for the outbound and inbound
// roads alike: the IPv4 addresses, the protocol, and the transport header,
// which starts at 14 + 4·IHL (IP options included) for the ports and the
// ICMP type. A pure function of the frame's bytes; nothing is read past the
// frame.
#pragma once

#include "Types.h"

enum FW_FRAME_KIND : BYTE {
    FW_FRAME_NOT_IPV4 = 0,  // another EtherType, or no EtherType at all
    FW_FRAME_MALFORMED = 1, // IPv4 with IHL < 5, or too short for its header, ports or ICMP type
    FW_FRAME_FRAGMENT = 2,  // a non-first fragment: no transport header to read
    FW_FRAME_PORTS = 3,     // TCP or UDP with both ports
    FW_FRAME_ICMP = 4,      // ICMP with its type
    FW_FRAME_OTHER = 5,     // another IP protocol
};

struct FW_FRAME {
    BYTE Protocol = 0;
    DWORD Source = 0;      // network byte order, as the header holds it
    DWORD Destination = 0; // network byte order
    WORD SourcePort = 0;   // host byte order
    WORD DestinationPort = 0;
    BYTE IcmpType = 0;
    bool HasAddresses = false; // Source and Destination were read
};

constexpr DWORD FW_ETH_HEADER = 14;
constexpr DWORD FW_IPV4_MIN_FRAME = FW_ETH_HEADER + 20;

FW_FRAME_KIND FirewallParseFrame(const BYTE* frame, DWORD length, FW_FRAME* out);
