// Fuzz entry for the peer endpoints a NAT-traversing bridge is given: hostile
// address and port texts through the punch-target reader and, resolved as the
// connector resolves them (numeric only), through the usable-address check.
// Nothing may crash; a target accepted must be IPv4 with a port 1..65535 and
// pass the address check itself.
//
// Input: byte 0 the flags (bit 0 external, bit 1 IPv6), then the address text,
// a NUL, and the port text.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzInput.h"
#include "P2PNatTraversal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CFuzzInput input(data, size);
    uint8_t flags = input.Byte();
    std::string rest = input.RestString();
    size_t cut = rest.find('\0');
    P2PENDPOINT endpoint;
    endpoint.fExternal = flags & 1;
    endpoint.fIPv6 = (flags >> 1) & 1;
    endpoint.address = rest.substr(0, cut);
    endpoint.port = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
    if (endpoint.address.find('\0') != std::string::npos || endpoint.port.find('\0') != std::string::npos)
        return 0;

    sockaddr_in target;
    memset(&target, 0, sizeof target);
    if (GetPunchTarget(endpoint, &target)) {
        if (!endpoint.fExternal || endpoint.fIPv6 || target.sin_family != AF_INET || target.sin_port == 0) abort();
        if (!IsUsablePeerAddress(reinterpret_cast<const sockaddr*>(&target), sizeof target)) abort();
    }

    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(endpoint.address.c_str(), endpoint.port.c_str(), &hints, &list) == 0) {
        for (const addrinfo* ai = list; ai; ai = ai->ai_next) IsUsablePeerAddress(ai->ai_addr, ai->ai_addrlen);
        freeaddrinfo(list);
    }
    return 0;
}
