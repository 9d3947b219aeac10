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

// An ARP frame (EtherType 0x0806) for IPv4 over Ethernet, as a host reads it.
struct FW_ARP {
    WORD Operation = 0;   // FW_ARP_REQUEST, FW_ARP_REPLY or another value
    DWORD Sender = 0;     // sender protocol address, network byte order
    DWORD Target = 0;     // target protocol address, network byte order
};

constexpr WORD FW_ARP_REQUEST = 1;
constexpr WORD FW_ARP_REPLY = 2;
constexpr DWORD FW_ARP_MIN_FRAME = FW_ETH_HEADER + 28;

enum FW_ARP_KIND : BYTE {
    FW_ARP_NONE = 0,       // not an ARP frame
    FW_ARP_UNREADABLE = 1, // ARP, but cut short or not IPv4 over Ethernet
    FW_ARP_IPV4 = 2,       // *out holds its operation and addresses
};

FW_ARP_KIND FirewallParseArp(const BYTE* frame, DWORD length, FW_ARP* out);
