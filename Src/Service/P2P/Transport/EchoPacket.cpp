/*
 * Builds, masks, receives and reads the 20-byte echo packets laid out in EchoPacket.h, keeping no
 * state between calls. A request or probe is built into the caller's array. An answer comes in
 * through ReceiveEchoDatagram and is screened by IsEchoAnswer and IsSameEndpoint. ReadEchoAnswer
 * then unmasks it into an ECHOANSWER, and IsMappedEndpoint screens the endpoint it reports.
 */
#include "EchoPacket.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

// Network-order fields are copied as their bytes stand, so the DWORD or WORD
// keeps the in-memory layout of a socket address.
DWORD ReadNetworkDword(const BYTE* p)
{
    DWORD v;
    memcpy(&v, p, sizeof v);
    return v;
}

WORD ReadNetworkWord(const BYTE* p)
{
    WORD v;
    memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

void MaskEchoPacket(BYTE packet[ECHO_PACKET_SIZE], WORD mask)
{
    // The mask's low byte goes to the even offset, so each word is XORed as read little-endian.
    // Running this twice gives back the input.
    for (size_t offset = 2; offset < 16; offset += 2) {
        packet[offset] ^= static_cast<BYTE>(mask & 0xFF);
        packet[offset + 1] ^= static_cast<BYTE>(mask >> 8);
    }
}

void BuildEchoRequest(BYTE packet[ECHO_PACKET_SIZE], DWORD transactionId, WORD mask)
{
    memset(packet, 0, ECHO_PACKET_SIZE);
    packet[0] = ECHO_PACKET_VERSION;
    packet[1] = ECHO_CODE_REQUEST;
    // Client port and address: masked zeros. Bytes 8 to 15 stay plain zeros.
    for (size_t offset = 2; offset < 8; offset += 2) {
        packet[offset] = static_cast<BYTE>(mask & 0xFF);
        packet[offset + 1] = static_cast<BYTE>(mask >> 8);
    }
    // The transaction id is written little-endian and left unmasked: 0x12345678 becomes bytes 78
    // 56 34 12 at offsets 16 to 19.
    packet[16] = static_cast<BYTE>(transactionId);
    packet[17] = static_cast<BYTE>(transactionId >> 8);
    packet[18] = static_cast<BYTE>(transactionId >> 16);
    packet[19] = static_cast<BYTE>(transactionId >> 24);
}

void BuildAddressProbe(BYTE packet[ECHO_PACKET_SIZE])
{
    memset(packet, 0, ECHO_PACKET_SIZE);
    packet[0] = ECHO_PACKET_VERSION;
    packet[1] = ECHO_CODE_ADDRESS_PROBE;
}

bool IsEchoAnswer(const BYTE* data, size_t length)
{
    return data && length == ECHO_PACKET_SIZE && data[0] == ECHO_PACKET_VERSION;
}

ECHOANSWER ReadEchoAnswer(const BYTE packet[ECHO_PACKET_SIZE], WORD mask)
{
    BYTE plain[ECHO_PACKET_SIZE];
    // Only a copy is unmasked, so the caller's packet stays as it was received.
    memcpy(plain, packet, sizeof plain);
    MaskEchoPacket(plain, mask);
    ECHOANSWER a;
    a.clientPort = ReadNetworkWord(plain + 2);
    a.clientAddress = ReadNetworkDword(plain + 4);
    a.discardPort = ReadNetworkWord(plain + 8);
    a.testPort = ReadNetworkWord(plain + 10);
    a.testAddress = ReadNetworkDword(plain + 12);
    a.transactionId = static_cast<DWORD>(plain[16]) | static_cast<DWORD>(plain[17]) << 8 |
                      static_cast<DWORD>(plain[18]) << 16 | static_cast<DWORD>(plain[19]) << 24;
    return a;
}

bool IsMappedEndpoint(const ECHOANSWER& answer)
{
    const BYTE first = reinterpret_cast<const BYTE*>(&answer.clientAddress)[0]; // network order
    return answer.clientPort != 0 && first != 0 && first < 224;
}

ssize_t ReceiveEchoDatagram(int s, BYTE packet[ECHO_PACKET_SIZE], sockaddr_in* from)
{
    for (;;) {
        // recvfrom overwrites len and from, so both are reset before each retry after EINTR.
        socklen_t len = sizeof *from;
        memset(from, 0, sizeof *from);
        // MSG_TRUNC: the datagram's real length, so a longer one is not taken for 20 bytes.
        ssize_t n = recvfrom(s, packet, ECHO_PACKET_SIZE, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(from),
                             &len);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        // EWOULDBLOCK is folded into -EAGAIN, so callers test one value when nothing waits.
        return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    }
}

bool IsSameEndpoint(const sockaddr_in& from, const sockaddr_in& server)
{
    return from.sin_family == AF_INET && server.sin_family == AF_INET &&
           from.sin_addr.s_addr == server.sin_addr.s_addr && from.sin_port == server.sin_port;
}
