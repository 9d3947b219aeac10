// The bodies of the master session's KSIP messages: direct-connect request and
// response, endpoint lists, and the bare bodies (error, role switch). Static
// and stateless; the bodies come from any member of the network, so every
// reader checks the NUL, the numbers' range and each endpoint's form.
#include "P2PMasterSession.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "BridgeRegistrar.h"
#include "GetNextToken.h"
#include "GuidText.h"
#include "LocalIPv6.h"
#include "MimeParser.h"
#include "P2PTrace.h"
#include "StringFormat.h"
#include "TraceLog.h"

namespace {

// The blank set used for trimming, matching the characters isspace accepts in the C locale.
const char kBlanks[] = " \t\f\v\n\r";

// Longest NAT type name from a peer that is written to the trace.
constexpr size_t kMaxTracedName = 16;

// Trims in place. An empty or all-blank text becomes empty, because find_last_not_of then returns
// npos and erase(0) clears the whole string.
void TrimTrailingBlanks(std::string* text)
{
    const size_t last = text->find_last_not_of(kBlanks);
    text->erase(last == std::string::npos ? 0 : last + 1);
}

std::string Reversed(const std::string& text) { return std::string(text.rbegin(), text.rend()); }

// "r118:" as "811r:": the characters before the colon back to front.
std::string ReversedKey(const char* key)
{
    std::string name(key);
    // The colon is dropped before reversing and put back after it, so "r118:" becomes "811r:"
    // rather than ":811r".
    if (!name.empty() && name.back() == ':') name.pop_back();
    return Reversed(name) + ':';
}

// The leading decimal digits of text; 0 when there are none or their value
// passes max (a peer's number never wraps into a small one).
uint64_t LeadingDecimal(const std::string& text, uint64_t max)
{
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so the value never grows past max*10+9 before returning. With
        // max 65535, "65535" passes while "65536" returns 0 at its fifth digit.
        if (value > max) return 0;
    }
    // An empty text, or one that starts with a non-digit, yields 0.
    return value;
}

// A port as it must travel: decimal digits only, 1..65535.
bool IsPort(const std::string& text)
{
    // Signs, blanks and empty text are refused before converting, so "+80" or "80 " is not a port
    // even though LeadingDecimal would read a number from it.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const uint64_t value = LeadingDecimal(text, 65535);
    // A value of 0 comes from "0", from "00" or from an overflow such as "70000"; each of these is
    // refused.
    return value >= 1;
}

bool IsEndpoint(int family, const std::string& address, const std::string& port)
{
    if (!IsPort(port)) return false;
    // Sized for the larger IPv6 form, so either family fits.
    unsigned char bytes[sizeof(in6_addr)];
    // inet_pton returns 1 only for a well-formed address of the given family. For AF_INET that
    // means dotted decimal, so a host name or IPv6 text fails.
    return inet_pton(family, address.c_str(), bytes) == 1;
}

// Collects lines; the first failure sticks and the rest are not added.
class CBodyWriter {
public:
    void Add(const char* key, const std::string& value)
    {
        // Once m_hr holds a failure, later lines are skipped, so Finish reports the first failure.
        if (SUCCEEDED(m_hr)) Check(m_parser.AddHeaderA(key, value.c_str(), static_cast<int>(value.size())));
    }
    void AddReversed(const char* key, const std::string& value)
    {
        if (SUCCEEDED(m_hr)) Check(CP2PMasterSession::AddReversedBodyField(m_parser, key, value));
    }
    // Every body built in this file ends with these two decimal lines.
    void AddSessionTail(DWORD sessionId)
    {
        Add("r101:", StringPrintf("%u", sessionId));
        Add("r127:", StringPrintf("%u", CP2PMasterSession::kLocalCapabilities));
    }

    // The serialised text with its NUL, handed over whole or not at all.
    HRESULT Finish(P2PBODY* body)
    {
        if (FAILED(m_hr)) return m_hr;
        std::unique_ptr<char[]> text;
        size_t length = 0;
        // Serialize returning zero or less counts as a failure.
        if (m_parser.Serialize(&text, &length) <= 0) return E_FAIL;
        // The NUL must sit at text[length]; counting it in the size lets a receiver's LoadBody
        // find it as the last byte.
        if (text[length] != '\0') return E_INVALIDARG;
        // The caller's body is only written after every check, so on failure it stays untouched.
        body->data = std::move(text);
        body->size = static_cast<DWORD>(length + 1);
        return S_OK;
    }

private:
    // AddHeaderA's result is mapped: negative to E_OUTOFMEMORY, zero to E_FAIL, positive to S_OK.
    void Check(int added) { m_hr = added < 0 ? E_OUTOFMEMORY : added == 0 ? E_FAIL : S_OK; }

    CMimeParser m_parser;
    HRESULT m_hr = S_OK;
};

// Loads a received body: it must end in its NUL and hold a line.
HRESULT LoadBody(const void* body, size_t size, CMimeParser* parser)
{
    if (!body || size == 0) return E_INVALIDARG;
    const char* text = static_cast<const char*>(body);
    // Requiring the last byte to be NUL keeps LoadA inside the buffer. A one-byte "\0" passes
    // here, but it still needs LoadA to find a line.
    if (text[size - 1] != '\0') return E_INVALIDARG;
    if (parser->LoadA(text) < 1) return E_INVALIDARG;
    return S_OK;
}

// r108 and r109: the TCP type falls back to the UDP name when r109 is empty.
void ReadNatTypes(const CMimeParser& parser, std::string* udpName, std::string* tcpName, EConnectionType* udp,
                  EConnectionType* tcp)
{
    *udpName = parser.GetValue("r108:");
    *tcpName = parser.GetValue("r109:");
    // Example: r108 "X" with r109 missing gives "X" for both names and both types.
    if (tcpName->empty()) *tcpName = *udpName;
    *udp = GetNatTypeFromName(udpName->c_str());
    *tcp = GetNatTypeFromName(tcpName->c_str());
}

// One pass of a response's endpoints: addresses paired with ports in order;
// when the ports run out the last one serves the remaining addresses.
void AppendPairedEndpoints(const std::string& addresses, const std::string& ports, int family, BYTE fIPv6,
                           BYTE fExternal, std::vector<P2PENDPOINT>* out)
{
    P2PTrace("%s: %s:%s ", "ParseP2PResponse", addresses.c_str(), ports.c_str());
    int addressPos = 0;
    int portPos = 0;
    std::string address = GetNextToken(addresses, " ", &addressPos);
    std::string port = GetNextToken(ports, " ", &portPos);
    P2PTrace("%s: token %s:%s ", "ParseP2PResponse", address.c_str(), port.c_str());
    // out accumulates over all passes, so the cap counts endpoints added by earlier calls too.
    while (!address.empty() && !port.empty() && out->size() < CP2PMasterSession::kMaxEndpoints) {
        // A malformed pair is skipped, but it still consumes its address and port position.
        if (IsEndpoint(family, address, port)) {
            P2PTrace("%s: endpoint %s:%s ", "ParseP2PResponse", address.c_str(), port.c_str());
            out->push_back(P2PENDPOINT{fIPv6, fExternal, address, port});
        }
        address = GetNextToken(addresses, " ", &addressPos);
        // Example: addresses "a b c" and ports "p q" give a:p, b:q and c:q, because an empty next
        // port keeps q. Ports that are empty from the start add nothing.
        std::string next = GetNextToken(ports, " ", &portPos);
        if (!next.empty()) port = next;
    }
}

// One list of "addr:port" items (r116 or r117).
void AppendItemEndpoints(const std::string& items, BYTE fExternal, std::vector<P2PENDPOINT>* out)
{
    int pos = 0;
    // The loop ends on an empty token from GetNextToken or when the cap is reached.
    for (std::string item = GetNextToken(items, " ", &pos);
         !item.empty() && out->size() < CP2PMasterSession::kMaxEndpoints; item = GetNextToken(items, " ", &pos)) {
        const size_t colon = item.find(':');
        if (colon == std::string::npos) continue;
        std::string address = item.substr(0, colon);
        std::string port = item.substr(colon + 1);
        if (IsEndpoint(AF_INET, address, port)) out->push_back(P2PENDPOINT{0, fExternal, address, port});
    }
}

} // namespace

std::string CP2PMasterSession::GetBodyField(const CMimeParser& parser, const char* key)
{
    std::string value = parser.GetValue(key);
    if (!value.empty()) return value;
    return Reversed(parser.GetValue(ReversedKey(key).c_str()));
}

// Both key and value are written reversed, which GetBodyField undoes. The result is AddHeaderA's,
// as read by CBodyWriter::Check.
int CP2PMasterSession::AddReversedBodyField(CMimeParser& parser, const char* key, const std::string& value)
{
    const std::string reversed = Reversed(value);
    return parser.AddHeaderA(ReversedKey(key).c_str(), reversed.c_str(), static_cast<int>(reversed.size()));
}

HRESULT CP2PMasterSession::CreateDirectConnectRequestBody(DWORD sessionId, const GUID* token, P2PBODY* body)
{
    if (!token || !body) return E_POINTER;
    const std::string bridges = CP2PBridgeRegistrar::GetInstance()->GetBridgeList();
    // With no registered bridge kinds there is nothing to offer, so no body is built.
    if (bridges.empty()) return P2P_E_NO_BRIDGE;

    std::string netId = GetLocalNetId();
    if (netId.empty()) netId.push_back('0'); // a peer refuses an empty Net ID
    const std::string ipv6 = ReadLocalIPv6Address();

    CBodyWriter writer;
    writer.Add("r106:", bridges);
    writer.Add("r107:", netId);
    writer.Add("r108:", GetLocalUDPNatTypeString());
    writer.Add("r109:", GetLocalTCPNatTypeString());
    // r112 is written only when a local IPv6 address was read.
    if (!ipv6.empty()) writer.Add("r112:", ipv6);
    writer.Add("r125:", GuidToStdString(*token));
    writer.AddSessionTail(sessionId);
    return writer.Finish(body);
}

HRESULT CP2PMasterSession::CreateDirectConnectResponseBody(P2PBODY* body, DWORD sessionId,
                                                           const std::string& bridgeName,
                                                           const std::vector<P2PENDPOINT>& endpoints,
                                                           BOOL fEndpoints, const GUID* token)
{
    if (!token || !body) return E_POINTER;
    // An empty name is refused because ParseP2PResponse rejects a body without r114.
    if (bridgeName.empty()) return E_INVALIDARG;

    CBodyWriter writer;
    writer.Add("r114:", bridgeName);
    // The reader treats only the exact text "true" as true.
    writer.Add("r115:", fEndpoints ? "true" : "false");
    writer.Add("r108:", GetLocalUDPNatTypeString());
    writer.Add("r109:", GetLocalTCPNatTypeString());
    writer.Add("r125:", GuidToStdString(*token));
    if (fEndpoints) {
        std::string externalAddresses, externalPorts, internalAddresses, internalPort, ipv6Addresses, ipv6Port;
        for (const P2PENDPOINT& endpoint : endpoints) {
            if (endpoint.fIPv6) {
                ipv6Addresses += endpoint.address + ' ';
                // Only the first IPv6 port is kept, and the reader pairs that one port with every
                // address. For example, a:p1 and b:p2 are sent as "a b" with "p1" and read back as
                // a:p1 and b:p1. Internal endpoints go the same way; external ones keep a port
                // each.
                if (ipv6Port.empty()) ipv6Port = endpoint.port;
            } else if (endpoint.fExternal) {
                externalAddresses += endpoint.address + ' ';
                externalPorts += endpoint.port + ' ';
            } else {
                internalAddresses += endpoint.address + ' ';
                if (internalPort.empty()) internalPort = endpoint.port;
            }
        }
        // Each list is built with a blank after every item; the last blank is trimmed here.
        for (std::string* list :
             {&externalAddresses, &externalPorts, &internalAddresses, &internalPort, &ipv6Addresses, &ipv6Port})
            TrimTrailingBlanks(list);
        if (!externalAddresses.empty()) {
            // External and internal lists go reversed. The IPv6 pair below stays plain, since
            // ParseP2PResponse reads r123 and r124 with GetValue only.
            writer.AddReversed("r118:", externalAddresses);
            writer.AddReversed("r119:", externalPorts);
        }
        if (!internalAddresses.empty()) {
            writer.AddReversed("r121:", internalAddresses);
            writer.AddReversed("r122:", internalPort);
        }
        if (!ipv6Addresses.empty()) {
            writer.Add("r123:", ipv6Addresses);
            writer.Add("r124:", ipv6Port);
        }
    }
    writer.AddSessionTail(sessionId);
    return writer.Finish(body);
}

HRESULT CP2PMasterSession::CreateEndpointListBody(P2PBODY* body, DWORD sessionId,
                                                  const std::vector<P2PENDPOINT>& endpoints, WORD usEndPortRange)
{
    if (!body) return E_POINTER;
    std::string external, internal;
    for (const P2PENDPOINT& endpoint : endpoints) {
        if (endpoint.fIPv6) continue;
        (endpoint.fExternal ? external : internal) += endpoint.address + ':' + endpoint.port + ' ';
    }
    TrimTrailingBlanks(&external);
    TrimTrailingBlanks(&internal);

    CBodyWriter writer;
    if (!external.empty()) writer.AddReversed("r116:", external);
    if (!internal.empty()) writer.AddReversed("r117:", internal);
    // A zero end is left out; ParseEndpointList then reads 0 from the absent field.
    if (usEndPortRange != 0) writer.AddReversed("r120:", StringPrintf("%u", static_cast<unsigned>(usEndPortRange)));
    writer.AddSessionTail(sessionId);
    return writer.Finish(body);
}

HRESULT CP2PMasterSession::CreateErrorBody(P2PBODY* body, DWORD sessionId)
{
    if (!body) return E_POINTER;
    CBodyWriter writer;
    // An error body carries only the session tail.
    writer.AddSessionTail(sessionId);
    return writer.Finish(body);
}

HRESULT CP2PMasterSession::ParseDirectConnectRequestBody(const void* body, size_t size,
                                                         EConnectionType* remoteUdpNatType,
                                                         EConnectionType* remoteTcpNatType, std::string* ipv6,
                                                         std::string* bridgeList, std::string* netId,
                                                         DWORD& remoteCapabilities)
{
    // remoteCapabilities is a reference, so it needs no null check.
    if (!remoteUdpNatType || !remoteTcpNatType || !ipv6 || !bridgeList || !netId) return E_POINTER;
    CMimeParser parser;
    HRESULT hr = LoadBody(body, size, &parser);
    if (FAILED(hr)) return hr;

    std::string id = parser.GetValue("r107:");
    // r107 and r106 are both required, and each missing one gives a different error. Nothing is
    // written to the outputs until both have passed.
    if (id.empty()) return E_INVALIDARG;
    std::string udpName, tcpName;
    EConnectionType udp, tcp;
    ReadNatTypes(parser, &udpName, &tcpName, &udp, &tcp);
    std::string address = parser.GetValue("r112:");
    std::string bridges = parser.GetValue("r106:");
    if (bridges.empty()) return E_FAIL;

    *netId = std::move(id);
    *remoteUdpNatType = udp;
    *remoteTcpNatType = tcp;
    *ipv6 = std::move(address);
    *bridgeList = std::move(bridges);
    // The value is read only while the caller's copy is zero, so the first non-zero value received
    // is kept. An absent or unreadable r127 leaves 0, so a later body can still set it.
    if (remoteCapabilities == 0)
        remoteCapabilities = static_cast<DWORD>(LeadingDecimal(parser.GetValue("r127:"), UINT32_MAX));
    return S_OK;
}

HRESULT CP2PMasterSession::ParseP2PResponse(const void* body, size_t size, std::string* bridgeName,
                                            std::vector<P2PENDPOINT>* endpoints, BOOL* fEndpoints, GUID* token,
                                            EConnectionType* remoteUdpNatType, EConnectionType* remoteTcpNatType)
{
    if (!bridgeName || !endpoints || !fEndpoints || !token || !remoteUdpNatType || !remoteTcpNatType)
        return E_POINTER;
    CMimeParser parser;
    HRESULT hr = LoadBody(body, size, &parser);
    if (FAILED(hr)) return hr;

    std::string name = parser.GetValue("r114:");
    if (name.empty()) return E_INVALIDARG;

    std::string udpName, tcpName;
    EConnectionType udp, tcp;
    ReadNatTypes(parser, &udpName, &tcpName, &udp, &tcp);
    g_TraceLog.Trace("ParseP2PResponse: >> got remote UDP connection type: %s (%u)",
                     TraceableText(udpName, kMaxTracedName).c_str(), static_cast<unsigned>(udp));
    g_TraceLog.Trace("ParseP2PResponse: >> got remote TCP connection type: %s (%u)",
                     TraceableText(tcpName, kMaxTracedName).c_str(), static_cast<unsigned>(tcp));

    const std::string listening = parser.GetValue("r115:");
    // r115 must be present; any value other than "true" means the peer sent no endpoints.
    if (listening.empty()) return E_INVALIDARG;
    const BOOL fTrue = listening == "true";
    // The caller's token is kept unless r115 is "true", and in that case r125 must parse as a GUID
    // or the whole parse fails.
    GUID received = *token;
    if (fTrue) {
        hr = StringToGuid(parser.GetValue("r125:").c_str(), &received);
        if (FAILED(hr)) return hr;
    }

    std::vector<P2PENDPOINT> found;
    // The passes run IPv6, then internal, then external, and share one cap, so external endpoints
    // are the first dropped. IPv6 endpoints are marked external.
    AppendPairedEndpoints(parser.GetValue("r123:"), parser.GetValue("r124:"), AF_INET6, 1, 1, &found);
    AppendPairedEndpoints(GetBodyField(parser, "r121:"), GetBodyField(parser, "r122:"), AF_INET, 0, 0, &found);
    AppendPairedEndpoints(GetBodyField(parser, "r118:"), GetBodyField(parser, "r119:"), AF_INET, 0, 1, &found);

    *bridgeName = std::move(name);
    *endpoints = std::move(found);
    *fEndpoints = fTrue;
    *token = received;
    *remoteUdpNatType = udp;
    *remoteTcpNatType = tcp;
    return S_OK;
}

HRESULT CP2PMasterSession::ParseEndpointList(const void* body, size_t size, std::vector<P2PENDPOINT>* endpoints,
                                             WORD* usEndPortRange)
{
    if (!endpoints || !usEndPortRange) return E_POINTER;
    CMimeParser parser;
    HRESULT hr = LoadBody(body, size, &parser);
    if (FAILED(hr)) return hr;

    std::vector<P2PENDPOINT> found;
    // The external list is read first, so the internal list is the one cut short by the cap.
    AppendItemEndpoints(GetBodyField(parser, "r116:"), 1, &found);
    AppendItemEndpoints(GetBodyField(parser, "r117:"), 0, &found);

    *endpoints = std::move(found);
    *usEndPortRange = static_cast<WORD>(LeadingDecimal(GetBodyField(parser, "r120:"), 65535));
    return S_OK;
}
