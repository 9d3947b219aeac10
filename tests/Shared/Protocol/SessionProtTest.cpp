/*
 * Checks the session messages against byte layouts written by hand with WireBytes. It covers the
 * field order that CNetData::Pack stores and what LoadMessage reads back, including short,
 * oversized and damaged input. The connect response has the longest layout, so one helper writes
 * its common prefix. Tests then add the trailing texts or vary the ACL list, and the sign-in
 * response reuses the same prefix after its own four fields.
 */
#include "SessionProt.h"

#include <array>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "NetData.h"
#include "Result.h"
#include "MessageLoad.h"
#include "WireBytes.h"

namespace {

const char* kUser1 = "{11111111-2222-3333-4444-555555555555}";
const char* kUser2 = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
const char* kComputer = "{12345678-9ABC-DEF0-0123-456789ABCDEF}";

std::vector<uint8_t> Payload(CNetData& p) { return PayloadOf(p); }

// Fixes the protocol type to PT_SESSION so each test only gives the payload and the message.
template <class T>
bool Load(const std::vector<uint8_t>& payload, T& msg)
{
    return LoadMessage(PT_SESSION, payload, msg);
}

// The connect answer up to and including ClientMessage, with the given ACL
// elements (each: user GUID text, middle text, plain ACL text).
WireBytes ResponseUpToClientMessage(uint32_t aclCount, const std::vector<std::array<std::string, 3>>& acl)
{
    WireBytes w;
    // In order: version text, protocol byte 3, status word 0, the computer GUID as text, two
    // texts, virtual IP, netmask, and the u32 that loads as CarriedValue9.
    w.str("5.1.0.77").u8(3).u16(0).str(kComputer).str("t5").str("t6").str("10.1.2.3").str("255.0.0.0").u32(99);
    w.u32(aclCount);
    // The byte 0 selects the plain ACL text; a later test shows byte 1 starting the packed form.
    for (const auto& e : acl) w.str(e[0]).str(e[1]).u8(0).str(e[2]);
    // Then the two server values, one more text, and the client message id, type and text.
    w.u32(0xA1A2A3A4).u32(0xB1B2B3B4).str("t14").str("mid-7").str("info").str("Hello");
    return w;
}

} // namespace

TEST(SessionProt, UserSignInIsItsOwnFieldsThenTheConnectFields)
{
    CUserSignIn msg;
    msg.UserName = "alice";
    msg.Password = "s3cret";
    msg.SetServiceValues("HW-0042", "box");
    CNetData p;
    ASSERT_EQ(S_OK, p.Pack(PT_SESSION, MT_USER_SIGN_IN, &msg));
    WireBytes expected;
    // The test sets only the name, password and service values. The version text, the byte 1, the
    // u32 0 and "LIN" therefore come from the message itself, after the sign-in's own two strings.
    expected.str("alice").str("s3cret").str("0.9.3.725").u8(1).str("HW-0042").str("box").u32(0);
    expected.str(CComputerConnect::CLIENT_KIND).str("LIN");
    EXPECT_EQ(expected.b, Payload(p));
    // Pinning the length keeps the expected payload size fixed.
    EXPECT_EQ(36u, std::string(CComputerConnect::CLIENT_KIND).size());

    CUserSignIn back;
    ASSERT_TRUE(p.Unpack(&back));
    EXPECT_EQ("s3cret", back.Password);
    EXPECT_EQ("LIN", back.PlatformCode);
}

TEST(SessionProt, UserSignOutIsAnEmptyPacket)
{
    CUserSignOut msg;
    CNetData p;
    ASSERT_EQ(S_OK, p.Pack(PT_SESSION, MT_USER_SIGN_OUT, &msg));
    // With no body, the body sum is 0 and the header still balances to a zero sum.
    EXPECT_EQ(0u, p.Length);
    EXPECT_EQ(0, p.BodySum);
    EXPECT_EQ(0, p.CalcHeaderSum());
}

TEST(SessionProt, SimpleStatusResponseIsOneWord)
{
    CSimpleStatusResponse msg;
    // Little-endian: bytes 07 01 give the word 0x0107.
    ASSERT_TRUE(Load({0x07, 0x01}, msg));
    EXPECT_EQ(0x0107, msg.Status);
}

TEST(SessionProt, ConnectResponseLoadsTheServerFieldOrder)
{
    WireBytes w = ResponseUpToClientMessage(2, {{kUser1, "x1", "<acl1/>"}, {kUser2, "x2", "<acl2/>"}});
    // The two trailing texts come after ClientMessage.
    w.str("2024-06-01").str("<filter/>");
    CComputerConnectResponse msg;
    ASSERT_TRUE(Load(w.b, msg));
    EXPECT_EQ("5.1.0.77", msg.ServerSoftwareVersion);
    EXPECT_EQ(3, msg.ServerProtocolVersion);
    EXPECT_EQ(0, msg.Status);
    // The GUID text is parsed, so Data1 is its first group, 0x12345678.
    EXPECT_EQ(0x12345678u, msg.LocalComputerId.Data1);
    EXPECT_EQ("10.1.2.3", msg.VirtualIP);
    EXPECT_EQ("255.0.0.0", msg.Netmask);
    EXPECT_EQ(99u, msg.CarriedValue9);
    ASSERT_EQ(2u, msg.ACLList.GetCount());
    EXPECT_EQ(0x11111111u, msg.ACLList.GetHead()->UserId.Data1);
    EXPECT_EQ("x1", msg.ACLList.GetHead()->Text);
    EXPECT_EQ("<acl1/>", msg.ACLList.GetHead()->ACL.Text());
    EXPECT_EQ(0xAAAAAAAAu, msg.ACLList.GetTail()->UserId.Data1);
    EXPECT_EQ("<acl2/>", msg.ACLList.GetTail()->ACL.Text());
    EXPECT_EQ(0xA1A2A3A4u, msg.ServerValue1);
    EXPECT_EQ(0xB1B2B3B4u, msg.ServerValue2);
    EXPECT_EQ("mid-7", msg.ClientMessageId);
    EXPECT_EQ("info", msg.ClientMessageType);
    EXPECT_EQ("Hello", msg.ClientMessage);
    EXPECT_EQ("2024-06-01", msg.CustomTimestamp);
    EXPECT_EQ("<filter/>", msg.PacketFilter);

    // Storing gives the same bytes back (the ACLs go out packed, so compare
    // through a second load).
    CNetData p;
    ASSERT_EQ(S_OK, p.Pack(PT_SESSION, MT_COMPUTER_CONNECT_RESPONSE, &msg));
    CComputerConnectResponse again;
    ASSERT_TRUE(p.Unpack(&again));
    // The ACL that was packed on storing unpacks to the same text on the second load.
    EXPECT_EQ("<acl2/>", again.ACLList.GetTail()->ACL.Text());
    EXPECT_EQ("<filter/>", again.PacketFilter);
}

TEST(SessionProt, ConnectResponseEdgeCases)
{
    CComputerConnectResponse noAcl;
    ASSERT_TRUE(Load(ResponseUpToClientMessage(0, {}).b, noAcl));
    EXPECT_EQ(0u, noAcl.ACLList.GetCount());
    // Ending after ClientMessage: the two trailing texts load empty.
    EXPECT_EQ("Hello", noAcl.ClientMessage);
    // Texts missing at the end load as empty instead of failing the load.
    EXPECT_EQ("", noAcl.CustomTimestamp);
    EXPECT_EQ("", noAcl.PacketFilter);

    // More ACL elements stated than present: the load fails as a whole.
    CComputerConnectResponse tooMany;
    WireBytes cut;
    cut.str("v").u8(1).u16(0).str(kComputer).str("").str("").str("ip").str("mask").u32(0);
    cut.u32(3).str(kUser1).str("").u8(0).str("<a/>");
    // The count says 3 but one element follows, so the whole load is refused.
    EXPECT_FALSE(Load(cut.b, tooMany));

    // An unreadable computer GUID fails the load too.
    CComputerConnectResponse badGuid;
    // The load stops at the unreadable GUID, even though nothing after it is required.
    EXPECT_FALSE(Load(WireBytes().str("v").u8(1).u16(0).str("not a guid").b, badGuid));

    // A refusal status arrives as it is.
    CComputerConnectResponse refused;
    // The payload ends right after the computer GUID and still loads, keeping the status as sent.
    ASSERT_TRUE(Load(WireBytes().str("v").u8(1).u16(0x0102).str(kComputer).b, refused));
    EXPECT_EQ(0x0102, refused.Status);
}

TEST(SessionProt, DamagedPackedAclKeepsTheElementWithAnEmptyText)
{
    WireBytes w;
    w.str("v").u8(1).u16(0).str(kComputer).str("").str("").str("ip").str("mask").u32(0);
    w.u32(2);
    // Flag 1 selects the packed form: two u32 values followed by three bytes that fail to
    // decompress.
    w.str(kUser1).str("m").u8(1).u32(9).u32(3).raw({0x01, 0x02, 0x03}); // does not decompress
    w.str(kUser2).str("m").u8(0).str("<ok/>");
    CComputerConnectResponse msg;
    // The damaged element is kept with empty text. The next element still loads, so reading stayed
    // aligned past it.
    ASSERT_TRUE(Load(w.b, msg));
    ASSERT_EQ(2u, msg.ACLList.GetCount());
    EXPECT_EQ("", msg.ACLList.GetHead()->ACL.Text());
    EXPECT_EQ("<ok/>", msg.ACLList.GetTail()->ACL.Text());
}

TEST(SessionProt, OversizedTrailingTextsLoadEmpty)
{
    // The count that can never be allocated leaves CustomTimestamp empty and
    // the load succeeds; PlatformCode of a connect request likewise.
    WireBytes w = ResponseUpToClientMessage(0, {});
    // A length of 0xFFFFFFFF with no bytes after it.
    w.u32(0xFFFFFFFF);
    CComputerConnectResponse msg;
    ASSERT_TRUE(Load(w.b, msg));
    EXPECT_EQ("", msg.CustomTimestamp);

    WireBytes c;
    // A connect request laid out as version, byte, two texts, u32 0, client kind, then the huge
    // count in place of PlatformCode.
    c.str("0.9.3.725").u8(1).str("hw").str("name").u32(0).str("kind").u32(0xFFFFFFFF);
    CComputerConnect connect;
    ASSERT_TRUE(Load(c.b, connect));
    EXPECT_EQ("kind", connect.ClientKind);
    EXPECT_EQ("", connect.PlatformCode);
}

TEST(SessionProt, SignInResponseIsFourFieldsThenAConnectResponse)
{
    WireBytes w;
    // The sign-in's own part is the status word 5, the user GUID text and two texts.
    w.u16(5).str(kUser2).str("a").str("b");
    WireBytes rest = ResponseUpToClientMessage(1, {{kUser1, "m", "<x/>"}});
    rest.str("ts").str("pf");
    // The connect-response layout follows inline, with no length of its own.
    w.raw(rest.b);
    CUserSignInResponse msg;
    ASSERT_TRUE(Load(w.b, msg));
    EXPECT_EQ(5, msg.SignInStatus);
    EXPECT_EQ(0xAAAAAAAAu, msg.UserId.Data1);
    EXPECT_EQ("a", msg.CarriedText3);
    EXPECT_EQ("b", msg.CarriedText4);
    EXPECT_EQ("5.1.0.77", msg.ServerSoftwareVersion);
    EXPECT_EQ(1u, msg.ACLList.GetCount());
    EXPECT_EQ("pf", msg.PacketFilter);

    // Stored: the first bytes are the WORD status and the user GUID string.
    CNetData p;
    ASSERT_EQ(S_OK, p.Pack(PT_SESSION, MT_USER_SIGN_IN_RESPONSE, &msg));
    std::vector<uint8_t> head = WireBytes().u16(5).str(kUser2).str("a").str("b").str("5.1.0.77").b;
    std::vector<uint8_t> payload = Payload(p);
    // Only the prefix is compared; the rest is the connect-response layout checked above.
    EXPECT_EQ(head, std::vector<uint8_t>(payload.begin(), payload.begin() + head.size()));
}
