// Fuzz entry for the direct-connect bodies a peer sends: hostile bytes through
// the endpoint-list reader, the direct-connect response reader (whose endpoint
// lists pair addresses with ports) and the request reader. None may crash,
// hang or read past the body; every endpoint kept must be well formed, at most
// 20 are kept, and an endpoint list written from what was read reads back the
// same.
//
// Seeds: corpus/EndpointList (bodies of every kind); dictionary: EndpointList.dict.
// Build with clang's libFuzzer, for example:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
//     -ISrc/Shared/Runtime -ISrc/Service/P2P/Transport -ISrc/Service/P2P/Session
//     fuzz/EndpointListFuzz.cpp Src/Service/P2P/Session/*.cpp Src/Service/P2P/Transport/*.cpp
//     Src/Shared/Runtime/*.cpp -luuid -lpthread -o /tmp/endpoint_list_fuzz
// then run /tmp/endpoint_list_fuzz -dict=fuzz/EndpointList.dict fuzz/corpus/EndpointList
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "P2PMasterSession.h"

namespace {

void CheckEndpoints(const std::vector<P2PENDPOINT>& endpoints)
{
    if (endpoints.size() > CP2PMasterSession::kMaxEndpoints) abort();
    for (const P2PENDPOINT& e : endpoints) {
        unsigned char bytes[sizeof(in6_addr)];
        if (inet_pton(e.fIPv6 ? AF_INET6 : AF_INET, e.address.c_str(), bytes) != 1) abort();
        if (e.port.empty() || e.port.find_first_not_of("0123456789") != std::string::npos)
            abort();
        const unsigned long port = std::strtoul(e.port.c_str(), nullptr, 10);
        if (port < 1 || port > 65535) abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The body as received: exactly these bytes, no NUL added, so a reader
    // that looks past them is caught.
    std::vector<uint8_t> body(data, data + size);

    std::vector<P2PENDPOINT> endpoints;
    WORD range = 0;
    if (SUCCEEDED(CP2PMasterSession::ParseEndpointList(body.data(), body.size(), &endpoints, &range))) {
        CheckEndpoints(endpoints);
        for (const P2PENDPOINT& e : endpoints)
            if (e.fIPv6) abort();
        P2PBODY written;
        if (FAILED(CP2PMasterSession::CreateEndpointListBody(&written, 1, endpoints, range))) abort();
        std::vector<P2PENDPOINT> again;
        WORD rangeAgain = 0;
        if (FAILED(CP2PMasterSession::ParseEndpointList(written.data.get(), written.size, &again, &rangeAgain)))
            abort();
        if (rangeAgain != range || again.size() != endpoints.size()) abort();
        // Written external first, then internal: the order read.
        for (size_t i = 0; i < again.size(); ++i)
            if (again[i].fExternal != endpoints[i].fExternal || again[i].address != endpoints[i].address ||
                again[i].port != endpoints[i].port)
                abort();
    }

    std::string bridge;
    BOOL fEndpoints = FALSE;
    GUID token = {};
    EConnectionType udp = eUnknown, tcp = eUnknown;
    endpoints.clear();
    if (SUCCEEDED(CP2PMasterSession::ParseP2PResponse(body.data(), body.size(), &bridge, &endpoints, &fEndpoints,
                                                      &token, &udp, &tcp))) {
        if (bridge.empty() || udp > eISALike || tcp > eISALike) abort();
        CheckEndpoints(endpoints);
    }

    std::string ipv6, bridges, netId;
    DWORD capabilities = 0;
    if (SUCCEEDED(CP2PMasterSession::ParseDirectConnectRequestBody(body.data(), body.size(), &udp, &tcp, &ipv6,
                                                                   &bridges, &netId, capabilities))) {
        if (bridges.empty() || netId.empty() || udp > eISALike || tcp > eISALike) abort();
    }
    return 0;
}
