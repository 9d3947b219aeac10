// The reliable-UDP bridge's segment: one UDP datagram, a 20-byte header and
// at most one transport chunk behind it. All fields little-endian:
//
//   0  sequence number            10 version, always 1
//   4  ack value (flag ACK)       12 sender's time (bridge clock, ms)
//   8  flags: 0x80 ACK, 0x40 RST,  16 the last time value the sender received
//      0x20 SYN                       from this side (an echo; never read)
//   20 payload: 0 to 1400 bytes (one flattened chunk)
//
// Packed and read byte by byte. A datagram shorter than the header or of
// another version is no segment.
#pragma once

#include <cstddef>

#include "Types.h"

constexpr size_t RUDP_HEADER_SIZE = 20;
constexpr WORD RUDP_VERSION = 1;
constexpr WORD RUDP_FLAG_ACK = 0x80;
constexpr WORD RUDP_FLAG_RST = 0x40;
constexpr WORD RUDP_FLAG_SYN = 0x20;

struct RUDPHeader {
    DWORD seq = 0;
    DWORD ack = 0;
    WORD flags = 0;
    WORD version = RUDP_VERSION;
    DWORD time = 0;
    DWORD echoTime = 0;
};

// Writes the 20 header bytes.
void PackRudpHeader(const RUDPHeader& header, BYTE out[RUDP_HEADER_SIZE]);

// Reads one datagram: false when it is shorter than the header or not of
// version 1. On success the payload is what follows the header (length 0 for a
// bare header).
bool ParseRudpSegment(const BYTE* data, size_t length, RUDPHeader* header, const BYTE** payload,
                      size_t* payloadLength);
