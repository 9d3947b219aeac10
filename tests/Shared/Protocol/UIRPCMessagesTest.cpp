/*
 * Checks the UI RPC messages byte for byte against WireBytes layouts and round-trips them through
 * CNetData Pack and Unpack. Most tests concern CProxiedNetData, which wraps a whole inner packet
 * behind a result word and a size. They show which sizes keep the inner buffer and which drop it
 * while the outer load still succeeds. They also show that IsInnerSound checks the inner header
 * and body sums, and what an empty wrapper stores.
 */
#include "UIRPCMessages.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "EmptyRequest.h"
#include "GuidText.h"
#include "NetData.h"
#include "Result.h"
#include "MessageLoad.h"
#include "WireBytes.h"

namespace {

const char* kComputer = "{12345678-9ABC-DEF0-0123-456789ABCDEF}";

std::vector<uint8_t> Payload(CNetData& p) { return PayloadOf(p); }

template <class T>
bool Load(const std::vector<uint8_t>& payload, T& msg)
{
    // Fixes the protocol type to PT_UIRPC.
    return LoadMessage(PT_UIRPC, payload, msg);
}

} // namespace

TEST(UIRPCMessages, SignInIsUserPasswordDomain)
{
    CUIRPCSignIn msg;
    msg.UserName = "alice";
    msg.Password = "pw";
    msg.Domain = "example.test";
    CNetData p;
    ASSERT_EQ(S_OK, p.Pack(PT_UIRPC, MT_UIRPC_SIGN_IN, &msg));
    // Three count-prefixed strings, with nothing before or after them.
    EXPECT_EQ(WireBytes().str("alice").str("pw").str("example.test").b, Payload(p));

    CUIRPCSignIn back;
    ASSERT_TRUE(p.Unpack(&back));
    EXPECT_EQ("alice", back.UserName);
    EXPECT_EQ("pw", back.Password);
    EXPECT_EQ("example.test", back.Domain);
}

TEST(UIRPCMessages, StatusChangeFieldOrder)
{
    CUIRPCSignInStatusChange msg;
    msg.SignedIn = TRUE;
    msg.Result = 0x80820105;
    msg.ServerProtocolVersion = 3;
    msg.ServerSoftwareVersion = "5.1";
    msg.ServerValue1 = 0x01020304;
    msg.ServerValue2 = 0xA0B0C0D0;
    msg.ClientMessageId = "id";
    msg.ClientMessageType = "ty";
    msg.ClientMessage = "hello";
    ASSERT_EQ(S_OK, StringToGuid(kComputer, &msg.LocalComputerId));
    msg.CustomTimestamp = "ts";
    CNetData p;
    ASSERT_EQ(S_OK, p.Pack(PT_UIRPC, MT_UIRPC_SIGN_IN_STATUS_CHANGE, &msg));
    WireBytes w;
    // SignedIn goes out as the character '1', not the value 1. The empty text is the field that
    // this test leaves unset, between ServerValue2 and ClientMessageId. The computer GUID is
    // written as text.
    w.u8('1').u32(0x80820105).u8(3).str("5.1").u32(0x01020304).u32(0xA0B0C0D0).str("");
    w.str("id").str("ty").str("hello").str(kComputer).str("ts");
    EXPECT_EQ(w.b, Payload(p));

    CUIRPCSignInStatusChange back;
    ASSERT_TRUE(p.Unpack(&back));
    EXPECT_TRUE(back.SignedIn);
    EXPECT_EQ(0x80820105u, back.Result);
    EXPECT_EQ(3, back.ServerProtocolVersion);
    EXPECT_EQ(0xA0B0C0D0u, back.ServerValue2);
    EXPECT_EQ("hello", back.ClientMessage);
    // The GUID survives the text round trip in the same form.
    EXPECT_EQ(kComputer, GuidToStdString(back.LocalComputerId));
    EXPECT_EQ("ts", back.CustomTimestamp);
}

TEST(UIRPCMessages, StatusChangeWithoutTimestampOrWithAnUnreadableOneLoads)
{
    WireBytes w;
    // '0' stands for signed out, and the payload ends right after the computer GUID.
    w.u8('0').u32(0).u8(1).str("v").u32(0).u32(0).str("").str("").str("").str("").str(kComputer);
    CUIRPCSignInStatusChange shortOne;
    shortOne.CustomTimestamp = "old";
    // The preset "old" is cleared, so a missing timestamp never keeps an earlier value.
    ASSERT_TRUE(Load(w.b, shortOne));
    EXPECT_EQ("", shortOne.CustomTimestamp);

    // A count that cannot be allocated: the timestamp is left empty, the rest stands.
    w.u32(0xFFFFFFFF);
    CUIRPCSignInStatusChange huge;
    ASSERT_TRUE(Load(w.b, huge));
    EXPECT_EQ("", huge.CustomTimestamp);
    EXPECT_EQ(kComputer, GuidToStdString(huge.LocalComputerId));
}

TEST(UIRPCMessages, ProxiedNetDataCarriesTheWholeInnerPacket)
{
    // The 40-byte header plus 12 payload bytes give 52. The 5 and 6 fill the sequence and ack
    // words, and 77 is the cookie.
    std::vector<uint8_t> inner = MakeWirePacket(PT_USER, 64, Bytes("0123456789AB"), 5, 6, 77); // 52 bytes
    ASSERT_EQ(52u, inner.size());
    WireBytes w;
    // Result word, inner size 52, then the inner packet itself.
    w.u32(0x80810005).u32(52).raw(inner);

    CProxiedNetData msg;
    ASSERT_TRUE(Load(w.b, msg));
    EXPECT_EQ(0x80810005u, msg.Result);
    ASSERT_NE(nullptr, msg.NetData.GetBuffer());
    EXPECT_EQ(PT_USER, msg.NetData.Pt);
    EXPECT_EQ(64, msg.NetData.Mt);
    EXPECT_EQ(77, msg.NetData.Cookie);
    EXPECT_EQ(12u, msg.NetData.Length);
    // Both inner sums agree, as MakeWirePacket wrote them.
    EXPECT_TRUE(msg.IsInnerSound());
    // The inner buffer holds the packet exactly as received, header included.
    EXPECT_EQ(inner, std::vector<uint8_t>(msg.NetData.GetBuffer(), msg.NetData.GetBuffer() + 52));

    // And it stores back to the same bytes.
    CNetData p;
    ASSERT_EQ(S_OK, p.Pack(PT_UIRPC, MT_UIRPC_SERVER_RESPONSE, &msg));
    // Storing writes the result, the size and the same 52 inner bytes.
    EXPECT_EQ(w.b, Payload(p));
}

TEST(UIRPCMessages, ProxiedNetDataWithABadSizeLoadsEmpty)
{
    std::vector<uint8_t> inner = MakeWirePacket(PT_USER, 64, Bytes("0123456789AB"));
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
    } cases[] = {
        {"size 10", WireBytes().u32(0).u32(10).raw(std::vector<uint8_t>(inner.begin(), inner.begin() + 10)).b},
        {"size 0", WireBytes().u32(0).u32(0).b},
        {"size beyond the bytes", WireBytes().u32(0).u32(60).raw(inner).b},
        {"size short of the header's length", WireBytes().u32(0).u32(48).raw(
                                                  std::vector<uint8_t>(inner.begin(), inner.begin() + 48)).b},
        {"huge size", WireBytes().u32(0).u32(0xFFFFFFF0).raw(inner).b},
        {"no size at all", WireBytes().u32(0).b},
    };
    // Each case still loads the outer message, but keeps no inner buffer.
    for (auto& c : cases) {
        CProxiedNetData msg;
        ASSERT_TRUE(Load(c.payload, msg)) << c.name;
        EXPECT_EQ(nullptr, msg.NetData.GetBuffer()) << c.name;
        EXPECT_FALSE(msg.IsInnerSound()) << c.name;
    }
}

TEST(UIRPCMessages, ProxiedNetDataSoundnessChecksTheInnerSums)
{
    // The inner packet is 40 + 60 = 100 bytes, matching the size given below.
    std::vector<uint8_t> inner = MakeWirePacket(PT_USER, 64, std::vector<uint8_t>(60, 7));
    std::vector<uint8_t> badHeader = inner;
    // Byte 2 lies inside the header, so the header sum no longer balances.
    badHeader[2] ^= 1;
    std::vector<uint8_t> badBody = inner;
    // Byte 45 is body byte 5, so only the body sum is affected.
    badBody[45] ^= 1;
    for (auto* bytes : {&badHeader, &badBody}) {
        CProxiedNetData msg;
        ASSERT_TRUE(Load(WireBytes().u32(0).u32(100).raw(*bytes).b, msg));
        // The size alone decides whether the buffer is kept; the sums are checked only by
        // IsInnerSound.
        ASSERT_NE(nullptr, msg.NetData.GetBuffer()); // kept: the size fits
        EXPECT_FALSE(msg.IsInnerSound());
    }
}

TEST(UIRPCMessages, ProxiedNetDataWithoutBufferStoresAnEmptyInnerPacket)
{
    CProxiedNetData msg;
    // E_REQUEST_RESET is stored as its value 0x80810006.
    msg.Result = E_REQUEST_RESET;
    CNetData p;
    ASSERT_EQ(S_OK, p.Pack(PT_UIRPC, MT_UIRPC_SERVER_RESPONSE, &msg));
    // With no buffer, the size is 0 and no inner bytes follow.
    EXPECT_EQ(WireBytes().u32(0x80810006).u32(0).b, Payload(p));

    // The answer without a server packet: a packed empty request, Pt 7 Mt 0, 40 bytes.
    CEmptyRequest empty;
    // An empty request packs to a bare 40-byte header.
    ASSERT_EQ(S_OK, msg.NetData.Pack(PT_UIRPC, 0, &empty));
    ASSERT_EQ(S_OK, p.Pack(PT_UIRPC, MT_UIRPC_SERVER_RESPONSE, &msg));
    std::vector<uint8_t> payload = Payload(p);
    // 4 result bytes plus 4 size bytes plus 40 header bytes give 48.
    ASSERT_EQ(48u, payload.size());
    // Byte 4 is the low byte of the little-endian size, 40.
    EXPECT_EQ(40u, payload[4]);
    // The stored inner header matches one built independently, sums included.
    EXPECT_EQ(std::vector<uint8_t>(payload.begin() + 8, payload.end()), MakeWirePacket(PT_UIRPC, 0, {}));
}
