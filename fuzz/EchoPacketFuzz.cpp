// Fuzz target: echo-server answers as NAT detection and the port mappers read
// them. The input is one datagram (or the bytes of one TCP answer); whatever
// passes the size and version check is unmasked and read, and masking twice
// must give the bytes back; an answer whose endpoint is taken names a port and
// a unicast host address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "EchoPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!IsEchoAnswer(data, size)) return 0;
    BYTE packet[ECHO_PACKET_SIZE];
    memcpy(packet, data, sizeof packet);
    ECHOANSWER answer = ReadEchoAnswer(packet);
    // The transaction id is never masked.
    DWORD txid = static_cast<DWORD>(data[16]) | static_cast<DWORD>(data[17]) << 8 |
                 static_cast<DWORD>(data[18]) << 16 | static_cast<DWORD>(data[19]) << 24;
    if (answer.transactionId != txid) abort();
    MaskEchoPacket(packet);
    MaskEchoPacket(packet);
    if (memcmp(packet, data, sizeof packet) != 0) abort();
    // An endpoint taken as ours has a port and a unicast host address.
    const BYTE* address = reinterpret_cast<const BYTE*>(&answer.clientAddress);
    if (IsMappedEndpoint(answer) && (answer.clientPort == 0 || address[0] == 0 || address[0] >= 224)) abort();
    return 0;
}
