/*
 * Reads what the firewall needs from an Ethernet frame. FirewallParseFrame checks the EtherType,
 * takes the protocol and addresses from the fixed IPv4 header, then finds the transport header
 * through IHL for the ports or the ICMP type. FirewallParseArp takes the operation and addresses
 * of an IPv4-over-Ethernet ARP frame. Each read is preceded by a length check.
 */
#include "FirewallFrame.h"

#include <cstring>

FW_FRAME_KIND FirewallParseFrame(const BYTE* frame, DWORD length, FW_FRAME* out)
{
    if (length < FW_ETH_HEADER || frame[12] != 0x08 || frame[13] != 0x00) return FW_FRAME_NOT_IPV4;
    if (length < FW_IPV4_MIN_FRAME) return FW_FRAME_MALFORMED;
    // The addresses are filled before IHL is checked, so a later FW_FRAME_MALFORMED still leaves
    // HasAddresses true.
    out->Protocol = frame[23];
    memcpy(&out->Source, frame + 26, 4);
    memcpy(&out->Destination, frame + 30, 4);
    out->HasAddresses = true;
    DWORD ihl = frame[14] & 0x0F;
    if (ihl < 5) return FW_FRAME_MALFORMED;
    // IHL counts 32-bit words: IHL 5 puts the ports at byte 34, IHL 15 at byte 74.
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

FW_ARP_KIND FirewallParseArp(const BYTE* frame, DWORD length, FW_ARP* out)
{
    if (length < FW_ETH_HEADER || frame[12] != 0x08 || frame[13] != 0x06) return FW_ARP_NONE;
    // Hardware type 1 (Ethernet), protocol 0x0800, address lengths 6 and 4.
    const BYTE* arp = frame + FW_ETH_HEADER;
    if (length < FW_ARP_MIN_FRAME || arp[0] != 0 || arp[1] != 1 || arp[2] != 0x08 || arp[3] != 0x00 || arp[4] != 6 ||
        arp[5] != 4)
        return FW_ARP_UNREADABLE;
    out->Operation = static_cast<WORD>(arp[6] << 8 | arp[7]);
    // The sender address follows the 8 fixed bytes and the 6-byte sender MAC; the target address
    // follows the 6-byte target MAC at 18.
    memcpy(&out->Sender, arp + 14, 4);
    memcpy(&out->Target, arp + 24, 4);
    return FW_ARP_IPV4;
}
