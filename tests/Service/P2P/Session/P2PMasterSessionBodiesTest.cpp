// Direct-connect bodies and endpoint lists: written byte for byte against texts
// written by hand from the key rules (reversed keys and values included), read
// back to the same fields, and peers' lists held to 20 well-formed endpoints.
#include "P2PMasterSession.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BridgeRegistrar.h"
#include "EchoClient.h"
#include "LocalIPv6.h"
#include "Result.h"

namespace {

using namespace std::string_literals;

// The token every writer is given; its text form is the r125 value the expected bodies hold.
const GUID kToken = {0xA1B2C3D4, 0xE5F6, 0x0718, {0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90}};
// A preset a parser must not touch: a test that still finds kOther afterwards knows no token was
// written, as when r115 is false or the parse fails.
const GUID kOther = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// Registered with every bridge so the registrar has a predicate to hold; it accepts every
// scenario.
BOOL AnyScenario(BOOL, EConnectionType, BOOL, BOOL, EConnectionType, BOOL, BOOL, BOOL, BOOL, int*) { return TRUE; }

// This host as the bodies see it: detected NAT types and public address 1.2.3.4
// (Net ID "67305985"), a fixed IPv6 answer, and the bridges it registers.
class CLocalHost {
public:
    // Sets the detected UDP and TCP NAT types, the public address and the IPv6 answer the body
    // writers read. It then rebuilds the registrar so only these bridges are registered. No
    // factory is given, because these tests only write and read bodies.
    CLocalHost(EConnectionType udp, EConnectionType tcp, DWORD publicAddress, const char* ipv6,
               std::vector<std::string> bridges = {"r302", "r303"})
    {
        CEchoClient::GetInstance()->SetResultsForTest(udp, tcp, publicAddress);
        SetLocalIPv6AddressForTest(ipv6);
        CP2PBridgeRegistrar::ReleaseInstance();
        for (const std::string& name : bridges)
            CP2PBridgeRegistrar::GetInstance()->RegisterBridge(name, nullptr, AnyScenario, 10);
    }
    // Undoes the constructor so the next case starts from released singletons; each case builds
    // its own host.
    ~CLocalHost()
    {
        CP2PBridgeRegistrar::ReleaseInstance();
        SetLocalIPv6AddressForTest(nullptr);
        CEchoClient::ReleaseInstance();
    }
};

// As a DWORD read from bytes 01 02 03 04, 0x04030201 is 67305985 in decimal, the Net ID the
// request writes.
constexpr DWORD kAddress1234 = 0x04030201; // 1.2.3.4 in network byte order

// Takes size bytes, so the expected texts must end in the NUL the writer counts; a missing or
// extra NUL fails the comparison.
std::string Text(const P2PBODY& body) { return std::string(body.data.get(), body.size); }

// Arguments in field order: IPv6 flag, external flag, address, port.
P2PENDPOINT Ep(BYTE ipv6, BYTE external, const char* address, const char* port)
{
    return P2PENDPOINT{ipv6, external, address, port};
}

// One "4x addr|port" or "6i ..." line per endpoint, so a mismatch prints readably and the order of
// endpoints is compared too.
std::string Show(const std::vector<P2PENDPOINT>& endpoints)
{
    std::string text;
    for (const P2PENDPOINT& e : endpoints)
        text += (e.fIPv6 ? "6" : "4") + std::string(e.fExternal ? "x " : "i ") + e.address + "|" + e.port + "\n";
    return text;
}

// Everything ParseP2PResponse gives, with the token and flag preset.
struct CResponse {
    // Every field starts at a value a parser would not write, so each check tells whether it was
    // set: fEndpoints 7 is neither TRUE nor FALSE, and eFirewall is not what r405 gives.
    HRESULT hr = E_FAIL;
    std::string bridge = "untouched";
    std::vector<P2PENDPOINT> endpoints;
    BOOL fEndpoints = 7;
    GUID token = kOther;
    EConnectionType udp = eFirewall, tcp = eFirewall;
};

CResponse ParseResponse(const std::string& body)
{
    CResponse r;
    r.hr = CP2PMasterSession::ParseP2PResponse(body.data(), body.size(), &r.bridge, &r.endpoints, &r.fEndpoints,
                                               &r.token, &r.udp, &r.tcp);
    return r;
}

// The listening endpoints of a response: one IPv6, two external, two internal
// on one port, given in a mixed order.
const std::vector<P2PENDPOINT> kListening = {
    Ep(1, 1, "2001:db8::7", "5000"),     Ep(0, 1, "198.51.100.7", "40001"), Ep(0, 0, "192.168.1.7", "5000"),
    Ep(0, 1, "198.51.100.8", "40002"),  Ep(0, 0, "10.0.0.7", "5000"),
};

const std::string kResponseTrue =
    "r114: r302\r\n"
    "r115: true\r\n"
    "r108: r405\r\n"
    "r109: r406\r\n"
    "r125: {A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90}\r\n"
    "811r: 8.001.15.891 7.001.15.891\r\n"
    "911r: 20004 10004\r\n"
    "121r: 7.0.0.01 7.1.861.291\r\n"
    "221r: 0005\r\n"
    "r123: 2001:db8::7\r\n"
    "r124: 5000\r\n"
    "r101: 42\r\n"
    "r127: 1\r\n"
    "\r\n\0"s;

// Writes the body and compares it byte for byte, then parses the same text and checks that each
// field comes back, with the endpoints regrouped by kind.
TEST(DirectConnectBodiesTest, ResponseWithEndpointsByteForByteAndBack)
{
    CLocalHost host(ePortRestricted, eSymmetric, kAddress1234, "");
    P2PBODY body;
    ASSERT_EQ(CP2PMasterSession::CreateDirectConnectResponseBody(&body, 42, "r302", kListening, TRUE, &kToken), S_OK);
    EXPECT_EQ(Text(body), kResponseTrue);

    const CResponse r = ParseResponse(kResponseTrue);
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.bridge, "r302");
    EXPECT_TRUE(r.fEndpoints);
    EXPECT_EQ(r.token, kToken);
    EXPECT_EQ(r.udp, ePortRestricted);
    EXPECT_EQ(r.tcp, eSymmetric);
    // IPv6 first, then internal, then external, each in the order written.
    EXPECT_EQ(Show(r.endpoints), Show({Ep(1, 1, "2001:db8::7", "5000"), Ep(0, 0, "192.168.1.7", "5000"),
                                     Ep(0, 0, "10.0.0.7", "5000"), Ep(0, 1, "198.51.100.7", "40001"),
                                     Ep(0, 1, "198.51.100.8", "40002")}));
}

// With fEndpoints FALSE no list lines are written and r115 reads false. The parser then leaves the
// token at kOther even though r125 is present.
TEST(DirectConnectBodiesTest, ResponseWithoutEndpointsKeepsTheToken)
{
    CLocalHost host(eDirect, eDirect, kAddress1234, "");
    const std::string expected = "r114: r303\r\n"
                                 "r115: false\r\n"
                                 "r108: r401\r\n"
                                 "r109: r401\r\n"
                                 "r125: {A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90}\r\n"
                                 "r101: 3\r\n"
                                 "r127: 1\r\n"
                                 "\r\n\0"s;
    P2PBODY body;
    ASSERT_EQ(CP2PMasterSession::CreateDirectConnectResponseBody(&body, 3, "r303", kListening, FALSE, &kToken), S_OK);
    EXPECT_EQ(Text(body), expected);

    const CResponse r = ParseResponse(expected);
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_FALSE(r.fEndpoints);
    EXPECT_EQ(r.token, kOther);
    EXPECT_TRUE(r.endpoints.empty());

    // An empty bridge name is refused before anything is written.
    EXPECT_EQ(CP2PMasterSession::CreateDirectConnectResponseBody(&body, 3, "", kListening, TRUE, &kToken),
              E_INVALIDARG);
}

// Three externals on three ports: both lists are reversed as whole strings, and no internal or
// IPv6 key appears when there are none.
TEST(DirectConnectBodiesTest, ThreeExternalEndpointsTravelReversed)
{
    CLocalHost host(eSymmetric, eSymmetric, kAddress1234, "");
    P2PBODY body;
    ASSERT_EQ(CP2PMasterSession::CreateDirectConnectResponseBody(
                  &body, 1, "r303",
                  {Ep(0, 1, "10.0.0.1", "5000"), Ep(0, 1, "10.0.0.2", "5001"), Ep(0, 1, "10.0.0.3", "5002")}, TRUE,
                  &kToken),
              S_OK);
    const std::string text = Text(body);
    EXPECT_NE(text.find("\r\n811r: 3.0.0.01 2.0.0.01 1.0.0.01\r\n911r: 2005 1005 0005\r\n"), std::string::npos);
    EXPECT_EQ(text.find("121r:"), std::string::npos);
    EXPECT_EQ(text.find("r123:"), std::string::npos);

    const CResponse r = ParseResponse(text);
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(Show(r.endpoints), Show({Ep(0, 1, "10.0.0.1", "5000"), Ep(0, 1, "10.0.0.2", "5001"),
                                     Ep(0, 1, "10.0.0.3", "5002")}));
}

// The Net ID is the public address as a signed 32-bit decimal. For example, 0xC80101C8 is
// 3355509192, and minus 2^32 that is -939458104. r112 appears only with a non-empty IPv6 answer.
TEST(DirectConnectBodiesTest, RequestByteForByteAndBack)
{
    struct Case {
        const char* name;
        DWORD publicAddress;
        const char* ipv6;
        const char* netId;
        std::string expected;
    };
    const std::string kTypes = "r108: r405\r\nr109: r405\r\n";
    const std::string kTail = "r125: {A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90}\r\nr101: 7\r\nr127: 1\r\n\r\n\0"s;
    const Case cases[] = {
        {"known Net ID and IPv6", kAddress1234, "2001:db8::5", "67305985",
         "r106: r302 r303\r\n"
         "r107: 67305985\r\n" + kTypes +
         "r112: 2001:db8::5\r\n" + kTail},
        {"Net ID unknown, no IPv6", 0, "", "0",
         "r106: r302 r303\r\n"
         "r107: 0\r\n" + kTypes + kTail},
        {"negative Net ID", 0xC80101C8 /* 200.1.1.200 */, "", "-939458104",
         "r106: r302 r303\r\n"
         "r107: -939458104\r\n" + kTypes + kTail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Registered as r303 then r302, yet the expected r106 line reads "r302 r303".
        CLocalHost host(ePortRestricted, ePortRestricted, c.publicAddress, c.ipv6, {"r303", "r302"});
        P2PBODY body;
        ASSERT_EQ(CP2PMasterSession::CreateDirectConnectRequestBody(7, &kToken, &body), S_OK);
        EXPECT_EQ(Text(body), c.expected);

        EConnectionType udp = eUnknown, tcp = eUnknown;
        std::string ipv6 = "x", bridges, netId;
        DWORD capabilities = 0;
        ASSERT_EQ(CP2PMasterSession::ParseDirectConnectRequestBody(c.expected.data(), c.expected.size(), &udp, &tcp,
                                                                   &ipv6, &bridges, &netId, capabilities),
                  S_OK);
        EXPECT_EQ(udp, ePortRestricted);
        EXPECT_EQ(tcp, ePortRestricted);
        EXPECT_EQ(ipv6, c.ipv6);
        EXPECT_EQ(bridges, "r302 r303");
        EXPECT_EQ(netId, c.netId);
        // The r127 value 1 is stored because capabilities starts at 0.
        EXPECT_EQ(capabilities, 1u);
    }
}

// With no bridge registered the writer fails with P2P_E_NO_BRIDGE and leaves the body empty, with
// a null pointer and size 0.
TEST(DirectConnectBodiesTest, RequestNeedsARegisteredBridge)
{
    CLocalHost host(eDirect, eDirect, kAddress1234, "", {});
    P2PBODY body;
    EXPECT_EQ(CP2PMasterSession::CreateDirectConnectRequestBody(7, &kToken, &body), P2P_E_NO_BRIDGE);
    EXPECT_FALSE(body.data);
    EXPECT_EQ(body.size, 0u);
}

// Each case starts capabilities at capabilitiesBefore. A failing case must leave netId "untouched"
// and capabilities unchanged.
TEST(DirectConnectBodiesTest, RequestParserCases)
{
    struct Case {
        const char* name;
        std::string body;
        DWORD capabilitiesBefore;
        HRESULT hr;
        EConnectionType udp = eUnknown, tcp = eUnknown;
        const char* netId = "";
        DWORD capabilitiesAfter = 0;
    };
    // The r108 and r109 names used here map as r401 eDirect, r402 eFullCone, r405 ePortRestricted
    // and r406 eSymmetric. An unknown or differently cased name gives eUnknown, and an empty r109
    // copies the UDP type. When capabilities already holds 6, r127 leaves it at 6. A value above
    // 4294967295 reads 0.
    const Case cases[] = {
        {"r109 empty: TCP as UDP", "r106: r303\r\nr107: 5\r\nr108: r406\r\nr109: \r\nr127: 1\r\n\r\n\0"s, 0, S_OK,
         eSymmetric, eSymmetric, "5", 1},
        {"unknown names give 0", "r106: r303\r\nr107: 5\r\nr108: R406\r\nr109: r4060\r\n\r\n\0"s, 0, S_OK, eUnknown,
         eUnknown, "5", 0},
        {"Net ID 0 parses", "r106: r303\r\nr107: 0\r\nr108: r401\r\nr109: r402\r\n\r\n\0"s, 0, S_OK, eDirect,
         eFullCone, "0", 0},
        {"capabilities set once", "r106: r303\r\nr107: 5\r\nr127: 1\r\n\r\n\0"s, 6, S_OK, eUnknown, eUnknown, "5", 6},
        {"capabilities past 32 bits read 0", "r106: r303\r\nr107: 5\r\nr127: 4294967297\r\n\r\n\0"s, 0, S_OK,
         eUnknown, eUnknown, "5", 0},
        {"capabilities of 32 bits", "r106: r303\r\nr107: 5\r\nr127: 4294967295\r\n\r\n\0"s, 0, S_OK, eUnknown,
         eUnknown, "5", 0xFFFFFFFF},
        {"empty Net ID", "r106: r303\r\nr107: \r\nr108: r401\r\n\r\n\0"s, 0, E_INVALIDARG},
        {"no Net ID", "r106: r303\r\nr108: r401\r\n\r\n\0"s, 0, E_INVALIDARG},
        {"no bridge list", "r107: 5\r\nr108: r401\r\n\r\n\0"s, 0, E_FAIL},
        {"no NUL at the end", "r106: r303\r\nr107: 5\r\n\r\n"s, 0, E_INVALIDARG},
        {"no line", "\r\n\0"s, 0, E_INVALIDARG},
        {"empty", ""s, 0, E_INVALIDARG},
        {"NUL inside hides the rest", "r106: r303\0r107: 5\r\n\r\n\0"s, 0, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EConnectionType udp = eFirewall, tcp = eFirewall;
        std::string ipv6, bridges, netId = "untouched";
        DWORD capabilities = c.capabilitiesBefore;
        EXPECT_EQ(CP2PMasterSession::ParseDirectConnectRequestBody(c.body.data(), c.body.size(), &udp, &tcp, &ipv6,
                                                                   &bridges, &netId, capabilities),
                  c.hr);
        if (c.hr != S_OK) {
            EXPECT_EQ(netId, "untouched");
            EXPECT_EQ(capabilities, c.capabilitiesBefore);
            continue;
        }
        EXPECT_EQ(udp, c.udp);
        EXPECT_EQ(tcp, c.tcp);
        EXPECT_EQ(netId, c.netId);
        EXPECT_EQ(capabilities, c.capabilitiesAfter);
    }
    // Null data with a non-zero size is rejected rather than read.
    EConnectionType udp, tcp;
    std::string ipv6, bridges, netId;
    DWORD capabilities = 0;
    EXPECT_EQ(CP2PMasterSession::ParseDirectConnectRequestBody(nullptr, 5, &udp, &tcp, &ipv6, &bridges, &netId,
                                                               capabilities),
              E_INVALIDARG);
}

// Every case starts from head, so a successful parse must give ePortRestricted for both types (no
// r109) and fEndpoints FALSE. A failing case must leave the bridge "untouched". Endpoints are
// checked even on failure, where they must stay empty.
TEST(DirectConnectBodiesTest, ResponseParserCases)
{
    struct Case {
        const char* name;
        std::string body;
        HRESULT hr;
        std::vector<P2PENDPOINT> endpoints;
    };
    const std::string head = "r114: r303\r\nr115: false\r\nr108: r405\r\n";
    const Case cases[] = {
        {"one port serves every address", head + "811r: 3.0.0.01 2.0.0.01 1.0.0.01\r\n911r: 0004\r\n\r\n\0"s, S_OK,
         {Ep(0, 1, "10.0.0.1", "4000"), Ep(0, 1, "10.0.0.2", "4000"), Ep(0, 1, "10.0.0.3", "4000")}},
        {"the last port serves the rest",
         head + "811r: 3.0.0.01 2.0.0.01 1.0.0.01\r\n911r: 2004 1004\r\n\r\n\0"s, S_OK,
         {Ep(0, 1, "10.0.0.1", "4001"), Ep(0, 1, "10.0.0.2", "4002"), Ep(0, 1, "10.0.0.3", "4002")}},
        {"IPv6, internal, external", head + "r118: 1.1.1.1\r\nr119: 1\r\nr121: 10.0.0.1\r\nr122: 2\r\n"
                                            "r123: ::ffff:1.2.3.4 2001:db8::1\r\nr124: 3\r\n\r\n\0"s,
         S_OK,
         {Ep(1, 1, "::ffff:1.2.3.4", "3"), Ep(1, 1, "2001:db8::1", "3"), Ep(0, 0, "10.0.0.1", "2"),
          Ep(0, 1, "1.1.1.1", "1")}},
        {"plain key wins over reversed", head + "r118: 1.1.1.1\r\n811r: 2.2.2.2\r\nr119: 7\r\n\r\n\0"s, S_OK,
         {Ep(0, 1, "1.1.1.1", "7")}},
        {"reversed key read when plain is empty", head + "r118: \r\n811r: 2.2.2.2\r\nr119: 7\r\n\r\n\0"s, S_OK,
         {Ep(0, 1, "2.2.2.2", "7")}},
        {"reversed r123 is not read", head + "321r: 1::2002\r\nr124: 3\r\n\r\n\0"s, S_OK, {}},
        {"malformed pairs skipped, pairing kept",
         head + "r118: 1.1.1.1 ::1 1.2.3 1.1.1.4 1.1.1.5 1.1.1.6\r\nr119: 1 2 3 0 65536 65535\r\n\r\n\0"s, S_OK,
         {Ep(0, 1, "1.1.1.1", "1"), Ep(0, 1, "1.1.1.6", "65535")}},
        {"an IPv4 address in the IPv6 list", head + "r123: 1.2.3.4 ::2\r\nr124: 9\r\n\r\n\0"s, S_OK,
         {Ep(1, 1, "::2", "9")}},
        {"a malformed last port leaves the rest out", head + "r118: 1.1.1.1 1.1.1.2\r\nr119: x\r\n\r\n\0"s, S_OK, {}},
        {"a port with a sign", head + "r118: 1.1.1.1\r\nr119: +80\r\n\r\n\0"s, S_OK, {}},
        {"addresses without ports", head + "r118: 1.1.1.1\r\n\r\n\0"s, S_OK, {}},
        {"no bridge name", "r115: true\r\nr108: r405\r\n\r\n\0"s, E_INVALIDARG, {}},
        {"no r115", "r114: r303\r\nr108: r405\r\n\r\n\0"s, E_INVALIDARG, {}},
        {"true with a bad token", "r114: r303\r\nr115: true\r\nr125: {A1B2}\r\n\r\n\0"s, CO_E_CLASSSTRING, {}},
        {"true without a token", "r114: r303\r\nr115: true\r\n\r\n\0"s, CO_E_CLASSSTRING, {}},
        {"no NUL", "r114: r303\r\nr115: false\r\n"s, E_INVALIDARG, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CResponse r = ParseResponse(c.body);
        EXPECT_EQ(r.hr, c.hr);
        EXPECT_EQ(Show(r.endpoints), Show(c.endpoints));
        EXPECT_EQ(r.token, kOther);
        if (c.hr != S_OK) {
            EXPECT_EQ(r.bridge, "untouched");
            continue;
        }
        EXPECT_FALSE(r.fEndpoints);
        EXPECT_EQ(r.udp, ePortRestricted);
        EXPECT_EQ(r.tcp, ePortRestricted);
    }
}

// n addresses a.b.c.1 .. a.b.c.n separated by blanks.
std::string Addresses(const char* prefix, int n)
{
    std::string list;
    // No blank after the last address, so the list ends exactly at the final digit.
    for (int i = 1; i <= n; ++i) list += prefix + std::to_string(i) + (i < n ? " " : "");
    return list;
}

// At most 20 endpoints are kept, filled IPv6 first, then internal, then external. For example,
// 15/10/3 keeps 15 IPv6, 5 internal and no external, and 0/12/12 keeps 12 internal and 8 external.
TEST(DirectConnectBodiesTest, ResponseHoldsTwentyEndpointsIPv6First)
{
    struct Case {
        int ipv6, internal, external;
        size_t ipv6Kept, internalKept, externalKept;
    };
    const Case cases[] = {
        {15, 10, 3, 15, 5, 0},
        {0, 12, 12, 0, 12, 8},
        {20, 1, 1, 20, 0, 0},
        {0, 0, 30, 0, 0, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ipv6) + "/" + std::to_string(c.internal) + "/" + std::to_string(c.external));
        std::string body = "r114: r303\r\nr115: false\r\n";
        if (c.ipv6) body += "r123: " + Addresses("2001:db8::", c.ipv6) + "\r\nr124: 6\r\n";
        if (c.internal) body += "r121: " + Addresses("10.0.0.", c.internal) + "\r\nr122: 4\r\n";
        if (c.external) body += "r118: " + Addresses("1.0.0.", c.external) + "\r\nr119: 5\r\n";
        // Closes the body with its empty line and the NUL the parser requires.
        body += "\r\n"s + '\0';

        const CResponse r = ParseResponse(body);
        ASSERT_EQ(r.hr, S_OK);
        size_t ipv6 = 0, internal = 0, external = 0;
        for (const P2PENDPOINT& e : r.endpoints) ++(e.fIPv6 ? ipv6 : e.fExternal ? external : internal);
        EXPECT_EQ(ipv6, c.ipv6Kept);
        EXPECT_EQ(internal, c.internalKept);
        EXPECT_EQ(external, c.externalKept);
    }
}

const std::string kEndpointList =
    "611r: 20004:7.001.15.891 10004:7.001.15.891\r\n"
    "711r: 0005:7.1.861.291\r\n"
    "021r: 01004\r\n"
    "r101: 9\r\n"
    "r127: 1\r\n"
    "\r\n\0"s;

// The IPv6 endpoint is not written into this body. Parsing gives externals first, then internals,
// and returns the range.
TEST(EndpointListBodyTest, ByteForByteAndBack)
{
    P2PBODY body;
    ASSERT_EQ(CP2PMasterSession::CreateEndpointListBody(&body, 9,
                                                        {Ep(0, 1, "198.51.100.7", "40001"),
                                                         Ep(0, 0, "192.168.1.7", "5000"),
                                                         Ep(1, 1, "2001:db8::7", "5000"),
                                                         Ep(0, 1, "198.51.100.7", "40002")},
                                                        40010),
              S_OK);
    EXPECT_EQ(Text(body), kEndpointList);

    std::vector<P2PENDPOINT> endpoints;
    WORD range = 0;
    ASSERT_EQ(CP2PMasterSession::ParseEndpointList(kEndpointList.data(), kEndpointList.size(), &endpoints, &range),
              S_OK);
    EXPECT_EQ(range, 40010);
    EXPECT_EQ(Show(endpoints), Show({Ep(0, 1, "198.51.100.7", "40001"), Ep(0, 1, "198.51.100.7", "40002"),
                                     Ep(0, 0, "192.168.1.7", "5000")}));
}

// An IPv6-only list with range 0 writes no list line. That matches the error body, which is 9 + 9
// bytes for the two lines, 2 for the empty line and 1 for the NUL, making 21.
TEST(EndpointListBodyTest, BareBodies)
{
    // No endpoints and no range: the session id and capabilities alone, as in
    // the error body and the listener and connector switch.
    const std::string bare = "r101: 7\r\nr127: 1\r\n\r\n\0"s;
    P2PBODY body;
    ASSERT_EQ(CP2PMasterSession::CreateEndpointListBody(&body, 7, {Ep(1, 0, "::1", "1")}, 0), S_OK);
    EXPECT_EQ(Text(body), bare);
    ASSERT_EQ(CP2PMasterSession::CreateErrorBody(&body, 7), S_OK);
    EXPECT_EQ(Text(body), bare);
    EXPECT_EQ(body.size, 21u);
}

TEST(EndpointListBodyTest, ParserCases)
{
    struct Case {
        const char* name;
        std::string lines;
        size_t external, internal;
        WORD range;
    };
    std::string items25, items18, items5, malformed3;
    // Each item is address:port followed by a blank.
    for (int i = 1; i <= 25; ++i) items25 += "1.0.0." + std::to_string(i) + ":" + std::to_string(1000 + i) + " ";
    for (int i = 1; i <= 18; ++i) items18 += "1.0.0." + std::to_string(i) + ":80 ";
    for (int i = 1; i <= 5; ++i) items5 += "10.0.0." + std::to_string(i) + ":80 ";
    malformed3 = "1.0.0.1 1.0.0.2:0 1.0.0.3:ab ";
    const Case cases[] = {
        {"25 external: 20 kept, internal ignored", "r116: " + items25 + "\r\nr117: " + items5 + "\r\n", 20, 0, 0},
        {"the 20 count both lists", "r116: " + items18 + "\r\nr117: " + items5 + "\r\n", 18, 2, 0},
        {"malformed items do not count", "r116: " + malformed3 + items18 + "\r\nr117: " + items5 + "\r\n", 18, 2, 0},
        {"reversed key when plain is empty", "r116: \r\n611r: 08:1.0.0.1\r\n", 1, 0, 0},
        {"plain key wins", "r116: 1.0.0.1:80\r\n611r: 08:2.0.0.1 08:3.0.0.1\r\n", 1, 0, 0},
        {"bad items only", "r116: 1.0.0.1: :80 1.0.0.1:80x 1.0.0.1:-1 1.0.0.1::80 ::1:80 1.0.0.256:80\r\n", 0, 0, 0},
        {"port bounds", "r117: 1.0.0.1:1 1.0.0.2:65535 1.0.0.3:65536 1.0.0.4:99999999999999999999\r\n", 0, 2, 0},
        {"range end", "021r: 53556\r\n", 0, 0, 65535},
        {"range end plain", "r120: 7\r\n", 0, 0, 7},
        {"range past 16 bits", "021r: 63556\r\n", 0, 0, 0},
        {"range too long for 64 bits", "r120: 99999999999999999999999\r\n", 0, 0, 0},
        {"no lists", "r101: 1\r\n", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = c.lines + "\r\n"s + '\0';
        std::vector<P2PENDPOINT> endpoints;
        // Starts at 1 so each case proves the parser wrote the range, 0 included.
        WORD range = 1;
        ASSERT_EQ(CP2PMasterSession::ParseEndpointList(body.data(), body.size(), &endpoints, &range), S_OK);
        size_t external = 0, internal = 0;
        for (const P2PENDPOINT& e : endpoints) {
            EXPECT_FALSE(e.fIPv6);
            ++(e.fExternal ? external : internal);
        }
        EXPECT_EQ(external, c.external);
        EXPECT_EQ(internal, c.internal);
        EXPECT_EQ(range, c.range);
    }

    // Each bad input (empty, no closing NUL, no line at all) fails with E_INVALIDARG and must
    // leave the caller's endpoints and range as they were.
    std::vector<P2PENDPOINT> endpoints = {Ep(0, 0, "1.1.1.1", "1")};
    WORD range = 3;
    for (const std::string& bad : {""s, "r116: 1.0.0.1:80\r\n\r\n"s, "\r\n\r\n\0"s}) {
        EXPECT_EQ(CP2PMasterSession::ParseEndpointList(bad.data(), bad.size(), &endpoints, &range), E_INVALIDARG);
        EXPECT_EQ(endpoints.size(), 1u);
        EXPECT_EQ(range, 3);
    }
}

} // namespace
