// NAT types and the network helpers of the P2P engine: the classification
// shared by signalling, port mappers and bridges (EConnectionType, with the
// wire names "r400".."r408" of the direct-connect bodies), readers of the
// echo client's detection results, and the local socket and interface
// addresses. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "Result.h"
#include "Types.h"

enum EConnectionType : DWORD {
    eUnknown = 0,
    eDirect = 1,
    eFullCone = 2,
    eUnknownNAT = 3,
    eIPRestricted = 4,
    ePortRestricted = 5,
    eSymmetric = 6,
    eFirewall = 7,
    eISALike = 8,
};

typedef int SOCKET;

EConnectionType GetLocalTCPNatType();
EConnectionType GetLocalUDPNatType();
// TRUE for types 4, 5, 6 and 8 of that protocol's local NAT.
BOOL IsNatTraversable(BOOL fTCP);
// TRUE while NAT detection still runs: the local types read now may be 0 or
// 3 on their way to the final one.
BOOL IsNatDetectionRunning();
std::string GetLocalTCPNatTypeString();
std::string GetLocalUDPNatTypeString();
// "r400".."r408" exactly give 0..8; anything else 0.
EConnectionType GetNatTypeFromName(const char* name);
// The wire name of a type; null outside 0..8.
const char* GetNatTypeName(EConnectionType type);
// The public IPv4 address as one signed decimal of its four bytes read
// little-endian; "0" while unknown.
std::string GetLocalNetId();
// A global IPv6 address of this host, or empty.
std::string GetIPv6GlobalAddress();
HRESULT GetSockNameHelper(SOCKET s, std::string* host, std::string* port);
// Dotted quad of an address in host byte order; empty on failure.
std::string GetIPv4AddrStringFromDWORD(DWORD address);
// The virtual adapter's address (network byte order), 0xFFFFFFFF when unknown.
DWORD GetLocalTapIpAddress();
// Appends the usable local addresses of the socket's family: not loopback,
// not the virtual adapter's, and for IPv6 neither link- nor site-local.
HRESULT GetInterfaceListForSocket(SOCKET s, std::vector<std::string>* out);

// Where GetLocalTapIpAddress reads the local identity: the P2P instance
// installs its reader when it starts (null: none, 0xFFFFFFFF).
typedef DWORD (*LocalTapAddressReader)();
void SetLocalTapAddressReader(LocalTapAddressReader reader);
