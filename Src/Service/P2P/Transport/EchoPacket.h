// The 20-byte echo packet that NAT detection and the port mappers exchange with
// the echo servers, the same in UDP datagrams and on TCP connections:
//
//   0  version, always 2          8  discard port of the test server (network order)
//   1  service code               10 test server's port (network order)
//   2  client port (network order) 12 test server's address (network order)
//   4  client address (network)   16 transaction id (little-endian, never masked)
//
// Bytes 2 to 15 travel masked: each 16-bit word at offsets 2, 4, ..., 14, read
// little-endian, is XORed with ECHO_PACKET_MASK, a constant the echo servers
// share. Masking and unmasking are one operation.
//
// Packed and read byte by byte; addresses and ports stay in network byte order
// as a socket address holds them.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>

#include "Types.h"

constexpr size_t ECHO_PACKET_SIZE = 20;
constexpr BYTE ECHO_PACKET_VERSION = 2;
constexpr BYTE ECHO_CODE_REQUEST = 1;       // echo request: the server answers with what it saw
constexpr BYTE ECHO_CODE_ADDRESS_PROBE = 4; // never answered
constexpr WORD ECHO_PACKET_MASK = 0xABCD;   // the echo servers' mask of bytes 2 to 15
constexpr WORD ECHO_SERVER_PORT = 7001;     // UDP and TCP port of both echo servers

// The fields of an answer, unmasked. Addresses and ports in network byte order.
struct ECHOANSWER {
    DWORD clientAddress = 0;
    WORD clientPort = 0;
    WORD discardPort = 0;
    DWORD testAddress = 0;
    WORD testPort = 0;
    DWORD transactionId = 0;
};

// XORs the seven 16-bit words at offsets 2..14 with mask.
void MaskEchoPacket(BYTE packet[ECHO_PACKET_SIZE], WORD mask = ECHO_PACKET_MASK);
// Echo request: version 2, code 1, masked zero client port and address, zero
// bytes 8 to 15 (not masked), the transaction id.
void BuildEchoRequest(BYTE packet[ECHO_PACKET_SIZE], DWORD transactionId, WORD mask = ECHO_PACKET_MASK);
// Address probe: version 2, code 4, every other byte zero, nothing masked.
void BuildAddressProbe(BYTE packet[ECHO_PACKET_SIZE]);
// True for an answer this system takes: exactly 20 bytes with byte 0 = 2 (the
// service code is not looked at).
bool IsEchoAnswer(const BYTE* data, size_t length);
// Unmasks and reads an answer that IsEchoAnswer took.
ECHOANSWER ReadEchoAnswer(const BYTE packet[ECHO_PACKET_SIZE], WORD mask = ECHO_PACKET_MASK);
// True when the answer's mapped endpoint (client address and port) can be
// ours: a unicast host address (not in 0.0.0.0/8, multicast or class E, and
// not 255.255.255.255) and a port other than 0. Any other answer
// is no endpoint to hand a peer and is dropped like a stranger's.
bool IsMappedEndpoint(const ECHOANSWER& answer);

// Reads one datagram from the UDP socket s without waiting, with its source:
// its real length (a longer datagram is cut to the 20 bytes of packet), or
// -errno; -EAGAIN when nothing waits.
ssize_t ReceiveEchoDatagram(int s, BYTE packet[ECHO_PACKET_SIZE], sockaddr_in* from);
// True when from is the IPv4 address and port of server.
bool IsSameEndpoint(const sockaddr_in& from, const sockaddr_in& server);
