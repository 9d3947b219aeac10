// CP2PMasterSession: the signalling side of one peer-to-peer device. Its
// negotiation travels in the bodies of KSIP messages: name-and-value lines
// (CMimeParser) keyed "r1NN:". The builders and parsers of those bodies are
// static and keep no state; the one piece of session state they touch, the
// peer's capabilities, is passed in by reference.
//
// Body text is the parser's serialised lines, a closing empty line and a NUL;
// a body's size counts the NUL. The endpoint keys r116..r122 travel reversed:
// key and value written back to front ("r118:" as "811r:"); readers take the
// plain key first and the reversed one when the plain value is empty.
//
// Endpoints read from a peer are kept only when well formed: an address that
// inet_pton reads (IPv4, or IPv6 for r123) and a decimal port 1..65535. Other
// items are skipped and do not count towards the limit of 20.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "NatTypes.h"
#include "Result.h"
#include "TransportBridge.h"
#include "Types.h"

class CMimeParser;

// A body ready for CSipMessage::SetBody: the text with its NUL, size counting it.
struct P2PBODY {
    std::unique_ptr<char[]> data;
    DWORD size = 0;
};

class CP2PMasterSession {
public:
    // Endpoints a body carries at most.
    static constexpr size_t kMaxEndpoints = 20;
    // What this side supports (r127): bit 0, the newer scenario rules.
    static constexpr DWORD kLocalCapabilities = 1;

    // "application/k-r131": r106 (registered bridges), r107 (Net ID, "0" while
    // unknown), r108, r109 (local NAT types), r112 (IPv6, when there is one),
    // r125 (token), r101, r127. No bridge registered: P2P_E_NO_BRIDGE.
    static HRESULT CreateDirectConnectRequestBody(DWORD sessionId, const GUID* token, P2PBODY* body);

    // "application/k-r132": r114, r115, r108, r109, r125 and, with fEndpoints,
    // the listening endpoints (r118/r119 external, r121/r122 internal, r123/r124
    // IPv6); then r101, r127. An empty bridge name: E_INVALIDARG.
    static HRESULT CreateDirectConnectResponseBody(P2PBODY* body, DWORD sessionId, const std::string& bridgeName,
                                                   const std::vector<P2PENDPOINT>& endpoints, BOOL fEndpoints,
                                                   const GUID* token);

    // "application/k-r133" and its kin: r116 ("addr:port" external), r117
    // (internal), r120 (end of the port range, when not 0), r101, r127. IPv6
    // endpoints are left out.
    static HRESULT CreateEndpointListBody(P2PBODY* body, DWORD sessionId, const std::vector<P2PENDPOINT>& endpoints,
                                          WORD usEndPortRange);

    // "application/k-r141" (and the switch acknowledgement "application/k-r135"):
    // r101 and r127 only.
    static HRESULT CreateErrorBody(P2PBODY* body, DWORD sessionId);

    // The parsers take a received body: empty, not ending in a NUL, or holding
    // no line gives E_INVALIDARG. Outputs are written only on success.

    // Reads a direct-connect request. No Net ID: E_INVALIDARG; no bridge list:
    // E_FAIL. remoteCapabilities, while 0, takes r127 (0 when absent or too big).
    static HRESULT ParseDirectConnectRequestBody(const void* body, size_t size, EConnectionType* remoteUdpNatType,
                                                 EConnectionType* remoteTcpNatType, std::string* ipv6,
                                                 std::string* bridgeList, std::string* netId,
                                                 DWORD& remoteCapabilities);

    // Reads a direct-connect response: bridge name (none: E_INVALIDARG), r115
    // (none: E_INVALIDARG; "true" sets fEndpoints and reads the token), the NAT
    // types and up to 20 endpoints, IPv6 first, then internal, then external.
    // The token is left as it was unless r115 is "true".
    static HRESULT ParseP2PResponse(const void* body, size_t size, std::string* bridgeName,
                                    std::vector<P2PENDPOINT>* endpoints, BOOL* fEndpoints, GUID* token,
                                    EConnectionType* remoteUdpNatType, EConnectionType* remoteTcpNatType);

    // Reads an endpoint list: up to 20 endpoints, external (r116) before
    // internal (r117), and the end of the port range (r120; 0 when absent or
    // above 65535).
    static HRESULT ParseEndpointList(const void* body, size_t size, std::vector<P2PENDPOINT>* endpoints,
                                     WORD* usEndPortRange);

    // The value of key; when empty, the reversed key's value turned back.
    static std::string GetBodyField(const CMimeParser& parser, const char* key);
    // Adds one line of key and value, both reversed. -1 when memory runs out.
    static int AddReversedBodyField(CMimeParser& parser, const char* key, const std::string& value);
};
