/*
 * Converts an RUDP segment header to and from its little-endian wire layout (seq at 0, ack 4,
 * flags 8, version 10, time 12, echo time 16), so both ends of a connection read the same bytes.
 */
#include "RudpSegment.h"

#include "TlpHeader.h"

namespace {

void Put16(BYTE* p, WORD v)
{
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}

WORD Get16(const BYTE* p) { return static_cast<WORD>(p[0] | p[1] << 8); }

} // namespace

void PackRudpHeader(const RUDPHeader& header, BYTE out[RUDP_HEADER_SIZE])
{
    StoreLe32(out, header.seq);
    StoreLe32(out + 4, header.ack);
    Put16(out + 8, header.flags);
    Put16(out + 10, header.version);
    StoreLe32(out + 12, header.time);
    StoreLe32(out + 16, header.echoTime);
}

// The payload pointer points into data itself, so it stays valid only as long as data does.
bool ParseRudpSegment(const BYTE* data, size_t length, RUDPHeader* header, const BYTE** payload,
                      size_t* payloadLength)
{
    // Short, null or wrong-version input returns false and leaves every output untouched.
    if (data == nullptr || length < RUDP_HEADER_SIZE) return false;
    WORD version = Get16(data + 10);
    if (version != RUDP_VERSION) return false;
    header->seq = LoadLe32(data);
    header->ack = LoadLe32(data + 4);
    header->flags = Get16(data + 8);
    header->version = version;
    header->time = LoadLe32(data + 12);
    header->echoTime = LoadLe32(data + 16);
    *payload = data + RUDP_HEADER_SIZE;
    *payloadLength = length - RUDP_HEADER_SIZE;
    return true;
}
