/*
 * Checks the wire form of the computer-protocol messages: each message object is packed into a
 * CNetData and its payload compared with bytes built by WireBytes, and raw payloads are loaded
 * back through CNetData::Init and Unpack. The frame helpers of CPeerData and CRoutedNotification
 * are checked against the bytes and values that the message objects give. Further cases pin down
 * several rules: data lengths are capped at the 1500-byte area, ACL documents over the limit load
 * empty, lists longer than PROT_LIST_MAX_KEPT are cut while the stream stays in step, and packed
 * ACL documents are stored again byte for byte.
 */
#include "ComputerProt.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "ComputerConnectResponse.h"
#include "NetData.h"
#include "ProtArchive.h"
#include "Result.h"
#include "WireBytes.h"

namespace {

// Braced GUID texts as carried by str fields; their Data1 parts appear in the asserts, so kG3
// loads as 0x12345678 and kG2 as 0xAAAAAAAA.
const char* kG1 = "{11111111-2222-3333-4444-555555555555}";
const char* kG2 = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
const char* kG3 = "{12345678-9ABC-DEF0-0123-456789ABCDEF}";

// Packs msg under PT_COMPUTER with message type mt and returns only the payload, the Length bytes
// after the 40-byte header. A failed pack leaves no buffer and yields an empty vector, so a
// comparison fails instead of reading through null.
std::vector<uint8_t> Payload(CProtObject& msg, BYTE mt)
{
    CNetData p;
    EXPECT_EQ(S_OK, p.Pack(PT_COMPUTER, mt, &msg));
    const BYTE* b = p.GetBuffer();
    return b ? std::vector<uint8_t>(b + 40, b + 40 + p.Length) : std::vector<uint8_t>();
}

// Wraps raw payload bytes as a PT_COMPUTER packet of message type 0 and unpacks them into msg.
// Returns false if Init refuses the bytes or the message does not load. The loads below succeed
// with type 0, so msg, not the type byte, decides how the bytes are read.
bool Load(const std::vector<uint8_t>& payload, CProtObject& msg)
{
    CNetData p;
    if (p.Init(PT_COMPUTER, 0, payload.data(), static_cast<DWORD>(payload.size())) != S_OK) return false;
    return p.Unpack(&msg);
}

// Bytes 1, 2, 3, … wrapping at 256, so any copied prefix matches a fresh Counting(k). For example,
// Counting(1600)[1499] is 1500 mod 256 = 220.
std::vector<uint8_t> Counting(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i + 1);
    return v;
}

} // namespace

TEST(ComputerProt, FrameMessagesStoreTheirFieldsThenTheData)
{
    std::vector<uint8_t> data = Counting(60);
    CPeerData peer;
    peer.Kind = CPeerData::KIND_COMPRESSED;
    ASSERT_EQ(S_OK, peer.SetData(data.data(), 60));
    // Kind 2 (KIND_COMPRESSED) as one byte, the length 60 as a little-endian u16, then the data: 1
    // + 2 + 60 = 63 payload bytes.
    EXPECT_EQ(WireBytes().u8(2).u16(60).raw(data).b, Payload(peer, MT_PEER_DATA));
    EXPECT_EQ(63u, Payload(peer, MT_PEER_DATA).size());

    CHandShake hs;
    hs.Step = 3;
    hs.VirtualAddress = inet_addr("10.0.0.1");
    ASSERT_EQ(S_OK, hs.SetData("key", 3));
    // inet_addr gives network order, so the address shows up as the bytes 10, 0, 0, 1, while Step
    // and the length are little-endian.
    EXPECT_EQ(WireBytes().u32(3).raw({0x0A, 0x00, 0x00, 0x01}).u16(3).raw("key").b, Payload(hs, MT_HANDSHAKE));

    CRoutedNotification rn;
    rn.SourceAddress = inet_addr("10.0.0.1");
    rn.DestinationAddress = inet_addr("10.0.0.2");
    rn.RoutedType = CRoutedNotification::ROUTED_TUNNEL_PACKET;
    ASSERT_EQ(S_OK, rn.SetData("xyz", 3));
    // Source, destination, the routed type 1 as one byte, the length 3 as a little-endian u16,
    // then "xyz". That makes 14 bytes, the Length seen in the hand-computed header below.
    EXPECT_EQ((std::vector<uint8_t>{0x0A, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x02, 0x01, 0x03, 0x00, 0x78, 0x79,
                                    0x7A}),
              Payload(rn, MT_ROUTED_NOTIFICATION));

    CBroadcastData bc;
    ASSERT_EQ(S_OK, bc.SetData(data.data(), 5));
    // Only 5 of the 60 counting bytes are sent; the unset leading field packs as 0.
    EXPECT_EQ(WireBytes().u8(0).u16(5).raw({1, 2, 3, 4, 5}).b, Payload(bc, MT_BROADCAST_DATA));
}

TEST(ComputerProt, RoutedNotificationPacketIsHandComputed)
{
    CRoutedNotification rn;
    rn.SourceAddress = inet_addr("10.0.0.1");
    rn.DestinationAddress = inet_addr("10.0.0.2");
    rn.RoutedType = 1;
    ASSERT_EQ(S_OK, rn.SetData("xyz", 3));
    CNetData p;
    ASSERT_EQ(S_OK, p.Pack(PT_COMPUTER, MT_ROUTED_NOTIFICATION, &rn));
    // Cookie, seq and ack are changed after Pack, and the expected header holds all three, so the
    // buffer read below reflects fields set after packing.
    p.Cookie = 7;
    p.SetSeq(0x1234);
    p.SetAck(0xBEEF);
    // 0xFE, a sum byte, seq 0x1234 and ack 0xBEEF little-endian, Length 14 as four bytes at offset
    // 8, packet type 3 at 12, message type 0x63 at 13, cookie 7 at 14, and zeros to byte 40. The
    // header adds up to 0 mod 256: 0xFE+0x94+0x34+0x12+0xEF+0xBE+0x0E+0x03+0x63+0x07 = 1024.
    std::vector<uint8_t> expected = {0xFE, 0x94, 0x34, 0x12, 0xEF, 0xBE, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00,
                                     0x03, 0x63, 0x07, 0x00, 0x00};
    expected.resize(40, 0);
    expected.insert(expected.end(), {0x0A, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x02, 0x01, 0x03, 0x00, 0x78, 0x79,
                                     0x7A});
    const BYTE* b = p.GetBuffer();
    EXPECT_EQ(expected, std::vector<uint8_t>(b, b + 40 + p.Length));
}

TEST(ComputerProt, PeerDataPacketHeaderIsHandComputed)
{
    CPeerData peer;
    peer.Kind = 2;
    std::vector<uint8_t> data(60);
    for (int i = 0; i < 60; i++) data[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(S_OK, peer.SetData(data.data(), 60));
    CNetData p;
    ASSERT_EQ(S_OK, p.Pack(PT_COMPUTER, MT_PEER_DATA, &peer));
    // Length is 0x3F = 63 = 1 + 2 + 60, message type is 0x60, and a 0x04 sits at offset 16. The
    // sum byte 0x5C again zeroes the header: 0xFE+0x5C+0x3F+0x03+0x60+0x04 = 512.
    std::vector<uint8_t> expected = {0xFE, 0x5C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00,
                                     0x03, 0x60, 0x00, 0x00, 0x04};
    expected.resize(40, 0);
    const BYTE* b = p.GetBuffer();
    // Only the 40 header bytes are compared; the payload form is covered by the first test.
    EXPECT_EQ(expected, std::vector<uint8_t>(b, b + 40));
}

TEST(ComputerProt, DataLoadUsesOnlyTheBytesPresent)
{
    // States 30 data bytes, carries 20.
    CHandShake hs;
    // The 0xEE fill makes any write past the 20 bytes that arrived visible at Data[20].
    memset(hs.Data, 0xEE, sizeof hs.Data);
    ASSERT_TRUE(Load(WireBytes().u32(1).u32(2).u16(30).raw(Counting(20)).b, hs));
    // DataLength keeps the stated 30 while GetDataSize gives the 20 actually present, so readers
    // must go by GetDataSize.
    EXPECT_EQ(30, hs.DataLength);
    EXPECT_EQ(20u, hs.GetDataSize());
    EXPECT_EQ(0, memcmp(hs.Data, Counting(20).data(), 20));
    EXPECT_EQ(0xEE, hs.Data[20]); // beyond what arrived: untouched

    // States 10, carries 1600: the area takes 1500, the reader uses 10.
    CPeerData peer;
    ASSERT_TRUE(Load(WireBytes().u8(0).u16(10).raw(Counting(1600)).b, peer));
    EXPECT_EQ(10u, peer.GetDataSize());
    // All 1600 bytes are offered but only the 1500-byte area is filled, its last byte being 220,
    // while GetDataSize stays at the stated 10.
    EXPECT_EQ(static_cast<uint8_t>(1500), peer.Data[1499]);

    // States 60000 with 1600 present: never more than the area.
    CBroadcastData bc;
    ASSERT_TRUE(Load(WireBytes().u8(0).u16(60000).raw(Counting(1600)).b, bc));
    // In these three cases GetDataSize is the smallest of stated, present and 1500: min(60000,
    // 1600, 1500) = 1500.
    EXPECT_EQ(1500u, bc.GetDataSize());
}

TEST(ComputerProt, BuildersRefuseMoreThanTheArea)
{
    std::vector<uint8_t> big(1501, 1);
    CPeerData peer;
    ASSERT_EQ(S_OK, peer.SetData(big.data(), 1500));
    EXPECT_EQ(E_INVALIDARG, peer.SetData(big.data(), 1501));
    // A rejected SetData leaves the earlier data and length in place.
    EXPECT_EQ(1500, peer.DataLength); // unchanged
    peer.DataLength = 1501;           // set by hand: the message does not pack
    CNetData p;
    // Pack checks DataLength itself, so a length forced past the area fails with E_UNEXPECTED and
    // leaves no buffer.
    EXPECT_EQ(E_UNEXPECTED, p.Pack(PT_COMPUTER, MT_PEER_DATA, &peer));
    EXPECT_EQ(nullptr, p.GetBuffer());
}

TEST(ComputerProt, FixedFieldMessages)
{
    CSwitchChannel sc;
    sc.Type = 1;
    sc.VirtualAddress = inet_addr("10.0.0.1");
    sc.Status = 0x80000008;
    // Type and status are little-endian u32s around the address in network order.
    EXPECT_EQ(WireBytes().u32(1).raw({0x0A, 0, 0, 1}).u32(0x80000008).b, Payload(sc, MT_SWITCH_CHANNEL));

    CUserACLUpdate upd;
    // GUIDs travel as braced text, parsed into UserId; action 2 loads as ACTION_SET_ACL, and
    // packing the loaded object gives back the same bytes.
    ASSERT_TRUE(Load(WireBytes().str(kG3).str("10.0.0.9").u32(2).b, upd));
    EXPECT_EQ(0x12345678u, upd.UserId.Data1);
    EXPECT_EQ("10.0.0.9", upd.PeerAddress);
    EXPECT_EQ(CUserACLUpdate::ACTION_SET_ACL, upd.Action);
    EXPECT_EQ(WireBytes().str(kG3).str("10.0.0.9").u32(2).b, Payload(upd, MT_USER_ACL_UPDATE));

    // Open and close notifications share one layout, two GUID texts then an address, so one
    // payload loads into both; the close message exposes the second GUID as CarriedId2.
    std::vector<uint8_t> notice = WireBytes().str(kG1).str(kG2).str("10.0.0.3").b;
    CComputerOpenNotification open;
    ASSERT_TRUE(Load(notice, open));
    EXPECT_EQ("10.0.0.3", open.ComputerAddress);
    EXPECT_EQ(notice, Payload(open, MT_COMPUTER_OPEN_NOTIFICATION));
    CComputerCloseNotification close;
    ASSERT_TRUE(Load(notice, close));
    EXPECT_EQ(0xAAAAAAAAu, close.CarriedId2.Data1);
    EXPECT_EQ(notice, Payload(close, MT_COMPUTER_CLOSE_NOTIFICATION));

    CComputerCloseNotification noGuid;
    // A GUID field that does not parse fails the whole load.
    EXPECT_FALSE(Load(WireBytes().str(kG1).str("bad").str("10.0.0.3").b, noGuid));

    CEmptyRequest ping;
    // Ping and pong carry no payload bytes at all.
    EXPECT_TRUE(Payload(ping, MT_PING).empty());
    EXPECT_TRUE(Payload(ping, MT_PONG).empty());
}

TEST(ComputerProt, SetComputerAclCarriesUserIdAndPackedAclOnly)
{
    CComputerProt_SetComputerACL msg;
    // The layout is the computer's GUID and a u32 element count, then per element a GUID and an
    // ACL whose first byte gives its form. The form byte is 1 for packed, followed by two u32
    // fields, the second (6) matching the bytes that follow. It is 0 for plain text.
    std::vector<uint8_t> wire = WireBytes()
                                    .str(kG3)
                                    .u32(2)
                                    .str(kG1)
                                    .u8(1).u32(2).u32(6).raw({0x13, 0x61, 0x00, 0x11, 0x00, 0x00}) // "a" packed
                                    .str(kG2)
                                    .u8(0).str("<b/>")
                                    .b;
    ASSERT_TRUE(Load(wire, msg));
    ASSERT_EQ(2u, msg.ACLList.GetCount());
    EXPECT_EQ(0x11111111u, msg.ACLList.GetHead()->UserId.Data1);
    // Text() yields the document whether it arrived packed or plain.
    EXPECT_EQ("a", msg.ACLList.GetHead()->ACL.Text());
    EXPECT_EQ("<b/>", msg.ACLList.GetTail()->ACL.Text());

    // Stored: each element is the GUID then the packed ACL (no middle text).
    std::vector<uint8_t> stored = Payload(msg, MT_SET_COMPUTER_ACL);
    // Only the prefix up to the first element's packed header is compared; it shows the packed
    // form and its two u32 fields are written back as read.
    std::vector<uint8_t> head = WireBytes().str(kG3).u32(2).str(kG1).u8(1).u32(2).u32(6).b;
    EXPECT_EQ(head, std::vector<uint8_t>(stored.begin(), stored.begin() + head.size()));
}

TEST(ComputerProt, OpenNotificationListLoadsInStreamOrder)
{
    // Each element is an address, then two GUIDs; the head's UserId Data1 of 0xAAAAAAAA comes from
    // kG2, so the second GUID is the UserId.
    WireBytes w;
    w.u32(3);
    w.str("10.0.0.1").str(kG1).str(kG2);
    w.str("10.0.0.2").str(kG2).str(kG3);
    w.str("10.0.0.3").str(kG3).str(kG1);
    CComputerOpenNotificationNew msg;
    ASSERT_TRUE(Load(w.b, msg));
    ASSERT_EQ(3u, msg.OpenList.GetCount());
    const char* expected[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    int i = 0;
    // Walking from the head with Next yields the elements in the order they were read.
    for (auto* e = msg.OpenList.GetHead(); e; e = CMiniVector<COMPUTERPROT_OPENENTRY>::Next(e), i++)
        EXPECT_EQ(expected[i], e->ComputerAddress);
    EXPECT_EQ(0xAAAAAAAAu, msg.OpenList.GetHead()->UserId.Data1);
    // Packing the loaded list reproduces the stream exactly.
    EXPECT_EQ(w.b, Payload(msg, MT_COMPUTER_OPEN_NOTIFICATION_NEW));

    // A count of 0 leaves the earlier list; a later count replaces it.
    ASSERT_TRUE(Load(WireBytes().u32(0).b, msg));
    EXPECT_EQ(3u, msg.OpenList.GetCount());
    ASSERT_TRUE(Load(WireBytes().u32(1).str("10.0.0.9").str(kG1).str(kG1).b, msg));
    ASSERT_EQ(1u, msg.OpenList.GetCount());
    EXPECT_EQ("10.0.0.9", msg.OpenList.GetHead()->ComputerAddress);

    // A count beyond the elements present fails the load.
    CComputerOpenNotificationNew cut;
    // Only one element follows a count of 0xFFFFFFFF, and the load returns false.
    EXPECT_FALSE(Load(WireBytes().u32(0xFFFFFFFF).str("10.0.0.1").str(kG1).str(kG2).b, cut));
}

namespace {

// The whole packet, header and payload, Length + 40 bytes; empty when nothing was packed.
std::vector<uint8_t> Wire(CNetData& p)
{
    const BYTE* b = p.GetBuffer();
    return b ? std::vector<uint8_t>(b, b + 40 + p.Length) : std::vector<uint8_t>();
}

} // namespace

// The frame road builds the same bytes as the message objects and reads the
// same values, without the 1500-byte areas.
TEST(ComputerProt, FrameRoadMatchesTheMessageObjects)
{
    // Sizes from empty to the full 1500-byte area.
    for (DWORD n : {0u, 1u, 60u, 1314u, 1500u}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> data = Counting(n);
        CPeerData peer;
        peer.Kind = 4;
        ASSERT_EQ(S_OK, peer.SetData(data.data(), n));
        CNetData viaObject, viaRoad;
        ASSERT_EQ(S_OK, viaObject.Pack(PT_COMPUTER, MT_PEER_DATA, &peer));
        ASSERT_EQ(S_OK, CPeerData::PackFrame(&viaRoad, 4, data.data(), n));
        EXPECT_EQ(Wire(viaObject), Wire(viaRoad));

        // Built in place (a batch's send buffer), then stamped there as a link
        // stamps a packet's fields: the same bytes.
        std::vector<uint8_t> inPlace(CPeerData::FRAME_OVERHEAD + n, 0xEE);
        // The buffer of FRAME_OVERHEAD + n bytes must equal the 40 + 3 + n bytes of a packed
        // frame, so FRAME_OVERHEAD is 43: the header, the kind byte and the u16 length.
        std::copy(data.begin(), data.end(), inPlace.begin() + CPeerData::FRAME_OVERHEAD);
        // Every 0xEE byte in front of the data must be overwritten for the comparison to hold.
        ASSERT_EQ(S_OK, CPeerData::SealFrameInPlace(inPlace.data(), 4, n));
        EXPECT_EQ(Wire(viaRoad), inPlace);
        viaRoad.SetSeq(0xBEEF);
        viaRoad.SetAck(0x0102);
        // StampInPlace on raw bytes must give the same header, sum byte included, as SetSeq and
        // SetAck on a CNetData.
        CNetData::StampInPlace(inPlace.data(), 0xBEEF, 0x0102);
        EXPECT_EQ(Wire(viaRoad), inPlace);

        CRoutedNotification routed;
        routed.SourceAddress = inet_addr("10.0.0.1");
        routed.DestinationAddress = inet_addr("10.0.0.2");
        routed.RoutedType = 2;
        ASSERT_EQ(S_OK, routed.SetData(data.data(), n));
        // viaObject is packed a second time; the comparison shows the routed frame replaces the
        // peer frame.
        ASSERT_EQ(S_OK, viaObject.Pack(PT_COMPUTER, MT_ROUTED_NOTIFICATION, &routed));
        ASSERT_EQ(S_OK, CRoutedNotification::PackData(&viaRoad, routed, data.data(), n));
        EXPECT_EQ(Wire(viaObject), Wire(viaRoad));
    }
    std::vector<uint8_t> big(1501);
    CNetData p;
    // Each builder refuses 1501 bytes, one past the area, with E_INVALIDARG.
    EXPECT_EQ(E_INVALIDARG, CPeerData::PackFrame(&p, 0, big.data(), 1501));
    std::vector<uint8_t> room(CPeerData::FRAME_OVERHEAD + 1501);
    EXPECT_EQ(E_INVALIDARG, CPeerData::SealFrameInPlace(room.data(), 0, 1501));
    CRoutedNotificationHeader h;
    EXPECT_EQ(E_INVALIDARG, CRoutedNotification::PackData(&p, h, big.data(), 1501));
}

// The relayed frame in one step builds the bytes of the two steps, around
// every edge of the nested packet's body checksum range.
TEST(ComputerProt, RelayedFrameInOneStepMatchesTwoSteps)
{
    CRoutedNotificationHeader h;
    h.SourceAddress = inet_addr("10.0.0.1");
    h.DestinationAddress = inet_addr("10.0.0.2");
    h.RoutedType = CRoutedNotification::ROUTED_TUNNEL_PACKET;
    // The sizes also include 1457, the largest accepted: the inner packet is then 40 + 3 + 1457 =
    // 1500 bytes, exactly the routed data area.
    for (DWORD n : {0u, 1u, 36u, 37u, 38u, 39u, 40u, 41u, 42u, 43u, 44u, 100u, 1314u, 1457u}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> data = Counting(n);
        CNetData inner, twoSteps, oneStep;
        ASSERT_EQ(S_OK, CPeerData::PackFrame(&inner, 3, data.data(), n));
        // In two steps, the whole inner packet, header included (Length + 40 bytes), becomes the
        // routed data.
        ASSERT_EQ(S_OK, CRoutedNotification::PackData(&twoSteps, h, inner.GetBuffer(), inner.Length + 40));
        ASSERT_EQ(S_OK, CRoutedNotification::PackPeerFrame(&oneStep, h, 3, data.data(), n));
        EXPECT_EQ(Wire(twoSteps), Wire(oneStep));
    }
    std::vector<uint8_t> big(1458);
    CNetData p;
    // 1458 would make a 1501-byte inner packet.
    EXPECT_EQ(E_INVALIDARG, CRoutedNotification::PackPeerFrame(&p, h, 0, big.data(), 1458));
    // A null data pointer with a non-zero length is refused too, and neither failure leaves a
    // buffer in p.
    EXPECT_EQ(E_INVALIDARG, CRoutedNotification::PackPeerFrame(&p, h, 0, nullptr, 1));
    EXPECT_EQ(nullptr, p.GetBuffer());
}

// The routed notification's reader reads what the object loads; the frame's
// reader too, except that it takes no frame cut short (a DataLength past the
// bytes present or past 1500), which the object would load in part.
TEST(ComputerProt, FrameRoadReadsWhatTheObjectsRead)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> peer;   // a CPeerData payload
        std::vector<uint8_t> routed; // a routed notification payload
        bool frameTaken;             // the frame's reader takes it
    } cases[] = {
        {"exact", WireBytes().u8(2).u16(5).raw(Counting(5)).b,
         WireBytes().u32(1).u32(2).u8(1).u16(5).raw(Counting(5)).b, true},
        {"carries more than it states", WireBytes().u8(2).u16(5).raw(Counting(9)).b,
         WireBytes().u32(1).u32(2).u8(1).u16(5).raw(Counting(9)).b, true},
        {"states more than present", WireBytes().u8(2).u16(50).raw(Counting(5)).b,
         WireBytes().u32(1).u32(2).u8(1).u16(50).raw(Counting(5)).b, false},
        {"states one more than present", WireBytes().u8(2).u16(6).raw(Counting(5)).b,
         WireBytes().u32(1).u32(2).u8(1).u16(6).raw(Counting(5)).b, false},
        {"carries more than the area", WireBytes().u8(1).u16(0xFFFF).raw(Counting(1600)).b,
         WireBytes().u32(1).u32(2).u8(0).u16(0xFFFF).raw(Counting(1600)).b, false},
        {"states 1501, carries them", WireBytes().u8(1).u16(1501).raw(Counting(1501)).b,
         WireBytes().u32(1).u32(2).u8(0).u16(1501).raw(Counting(1501)).b, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPeerData peer;
        // The object loads every case, in part where the stated length exceeds what is present or
        // 1500.
        ASSERT_TRUE(Load(c.peer, peer));
        BYTE kind = 0;
        const BYTE* data = nullptr;
        DWORD length = 0;
        // ReadFrame sets the kind, a pointer to the data and its length, and returns false for
        // frames cut short.
        bool taken = CPeerData::ReadFrame(c.peer.data(), static_cast<DWORD>(c.peer.size()), &kind, &data, &length);
        EXPECT_EQ(c.frameTaken, taken);
        // Values are compared only when the frame is taken.
        if (c.frameTaken && taken) {
            EXPECT_EQ(peer.Kind, kind);
            ASSERT_EQ(peer.GetDataSize(), length);
            EXPECT_EQ(0, memcmp(peer.GetData(), data, length));
        }

        CRoutedNotification routed;
        ASSERT_TRUE(Load(c.routed, routed));
        CRoutedNotificationHeader header;
        // ReadData takes every case, with a length equal to the object's GetDataSize, so it caps
        // as the object does instead of refusing.
        ASSERT_TRUE(CRoutedNotification::ReadData(c.routed.data(), static_cast<DWORD>(c.routed.size()), &header,
                                                  &data, &length));
        EXPECT_EQ(routed.SourceAddress, header.SourceAddress);
        EXPECT_EQ(routed.DestinationAddress, header.DestinationAddress);
        EXPECT_EQ(routed.RoutedType, header.RoutedType);
        ASSERT_EQ(routed.GetDataSize(), length);
        EXPECT_EQ(0, memcmp(routed.GetData(), data, length));
    }
    // Too short to hold DataLength.
    BYTE kind;
    const BYTE* data;
    DWORD length;
    std::vector<uint8_t> shortPeer = {2, 5};
    // Two bytes cannot hold the kind byte and the u16 length, 3 bytes in all.
    EXPECT_FALSE(CPeerData::ReadFrame(shortPeer.data(), 2, &kind, &data, &length));
    CRoutedNotificationHeader header;
    std::vector<uint8_t> shortRouted(10);
    // The routed header needs 4 + 4 + 1 + 2 = 11 bytes, so 10 fails.
    EXPECT_FALSE(CRoutedNotification::ReadData(shortRouted.data(), 10, &header, &data, &length));
}

namespace {

// An ACL element of Mt 102: the user's GUID and a packed document of `length`
// characters (packed by the archive's writer: the reader is what is tested).
std::vector<uint8_t> AclElement(const char* user, size_t length)
{
    CProtArchive a(FALSE);
    a.WritePackedString(std::string(length, 'x'));
    std::string packed;
    a.GetBuffer(packed);
    // The packed bytes follow the GUID text as WritePackedString wrote them, with nothing added.
    return WireBytes().str(user).raw(packed).b;
}

} // namespace

// A document over the 64 KiB the firewall reads is refused before it is
// inflated and leaves its element empty; the next element loads.
TEST(ComputerProt, AclDocumentOverTheLimitLoadsEmpty)
{
    WireBytes w;
    // The message GUID and a count of 3 elements: one document exactly at ACL_DOCUMENT_MAX_BYTES,
    // one a byte over in packed form, and one a byte over in plain form.
    w.str(kG3).u32(3);
    w.raw(AclElement(kG1, ACL_DOCUMENT_MAX_BYTES));
    w.raw(AclElement(kG2, ACL_DOCUMENT_MAX_BYTES + 1));
    w.str(kG3).u8(0).str(std::string(ACL_DOCUMENT_MAX_BYTES + 1, 'p')); // plain form too
    CComputerProt_SetComputerACL msg;
    // The whole load still succeeds and keeps all three elements; only the over-limit documents
    // are empty.
    ASSERT_TRUE(Load(w.b, msg));
    ASSERT_EQ(3u, msg.ACLList.GetCount());
    auto* e = msg.ACLList.GetHead();
    EXPECT_EQ(ACL_DOCUMENT_MAX_BYTES, e->ACL.Text().size());
    e = CMiniVector<COMPUTERPROT_ACLENTRY>::Next(e);
    // The GUID of an element whose document was refused still loads.
    EXPECT_EQ(0xAAAAAAAAu, e->UserId.Data1);
    EXPECT_TRUE(e->ACL.IsEmpty());
    EXPECT_TRUE(msg.ACLList.GetTail()->ACL.IsEmpty());
}

// A network's whole access list loads however large its documents add up to:
// each is kept packed as it came (never more bytes than the message holds) and
// reads back on its own. Documents of 2.1 KB for 4,096 users (8.7 MB of text)
// and of 64 KiB for 200 users (12.8 MiB) once refused the
// whole answer, and the computer never joined.
TEST(ComputerProt, WholeNetworksAclListLoadsKeptPacked)
{
    struct Case {
        const char* what;
        size_t documentSize;
        DWORD users;
    } cases[] = {
        {"4,096 users of 2.1 KB", 2100, PROT_LIST_MAX_KEPT},
        {"documents of 64 KiB", ACL_DOCUMENT_MAX_BYTES, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CComputerConnectResponse answer;
        for (DWORD i = 0; i < c.users; i++) {
            // Each document begins with a tag naming its index and is padded with spaces to the
            // case's size, so both order and length can be checked after the round trip.
            std::string document = "<ACLEntry user=\"" + std::to_string(i) + "\">";
            document.resize(c.documentSize, ' ');
            auto* e = new COMPUTERPROT_ACLENTRY();
            e->UserId.Data1 = i;
            e->ACL = document;
            answer.ACLList.PushBack(e);
        }
        // PacketFilter lies after the list in the stream and must load as sent.
        answer.PacketFilter = "<PacketFilter/>";
        CNetData p;
        ASSERT_EQ(S_OK, p.Pack(PT_SESSION, 34, &answer));
        CComputerConnectResponse back;
        ASSERT_TRUE(p.Unpack(&back));
        ASSERT_EQ(c.users, back.ACLList.GetCount());
        EXPECT_EQ("<PacketFilter/>", back.PacketFilter);
        size_t kept = 0;
        DWORD i = 0;
        for (auto* e = back.ACLList.GetHead(); e; e = CMiniVector<COMPUTERPROT_ACLENTRY>::Next(e), i++) {
            // KeptSize is the stored packed size; Unpack inflates a single document into text on
            // demand.
            kept += e->ACL.KeptSize();
            std::string text;
            ASSERT_EQ(S_OK, e->ACL.Unpack(text)) << i;
            ASSERT_EQ(c.documentSize, text.size()) << i;
            ASSERT_EQ(0u, text.find("<ACLEntry user=\"" + std::to_string(i) + "\">")) << i;
        }
        // The kept sizes add up to less than the payload while the text exceeds
        // MESSAGE_TEXT_BUDGET; for the first case, 4096 × 2100 = 8,601,600 bytes.
        EXPECT_LT(kept, p.Length);
        EXPECT_GT(static_cast<size_t>(c.users) * c.documentSize, CProtArchive::MESSAGE_TEXT_BUDGET);

        // Stored again, every packed document goes out byte for byte as it came.
        CNetData again;
        ASSERT_EQ(S_OK, again.Pack(PT_SESSION, 34, &back));
        ASSERT_EQ(p.Length, again.Length);
        // Payloads are compared from offset 40, past the header.
        EXPECT_EQ(0, memcmp(p.GetBuffer() + 40, again.GetBuffer() + 40, p.Length));
    }
}

// Lists keep their first PROT_LIST_MAX_KEPT elements; the rest is read past
// (packed texts uninflated), so the fields behind the list load as sent.
TEST(ComputerProt, LongListsKeepTheirFirstElementsAndStayInStep)
{
    // Two more than are kept, so the last two elements are read past.
    const DWORD count = PROT_LIST_MAX_KEPT + 2;
    CComputerConnectResponse answer;
    for (DWORD i = 0; i < count; i++) {
        auto* e = new COMPUTERPROT_ACLENTRY();
        e->UserId.Data1 = i;
        e->ACL = "<ACLEntry/>";
        answer.ACLList.PushBack(e);
    }
    // ServerValue1 and PacketFilter follow the list; loading them as sent shows the extra elements
    // were skipped exactly.
    answer.ServerValue1 = 0x12345678;
    answer.PacketFilter = "<PacketFilter/>";
    CNetData p;
    ASSERT_EQ(S_OK, p.Pack(PT_SESSION, 34, &answer));
    CComputerConnectResponse back;
    ASSERT_TRUE(p.Unpack(&back));
    ASSERT_EQ(PROT_LIST_MAX_KEPT, back.ACLList.GetCount());
    // UserIds start at 0, so the last kept one is PROT_LIST_MAX_KEPT - 1.
    EXPECT_EQ(PROT_LIST_MAX_KEPT - 1, back.ACLList.GetTail()->UserId.Data1);
    EXPECT_EQ("<ACLEntry/>", back.ACLList.GetTail()->ACL.Text());
    EXPECT_EQ(0x12345678u, back.ServerValue1);
    EXPECT_EQ("<PacketFilter/>", back.PacketFilter);

    WireBytes w;
    w.u32(count);
    for (DWORD i = 0; i < count; i++) w.str("10.0.0.2").str(kG1).str(kG2);
    CComputerOpenNotificationNew open;
    ASSERT_TRUE(Load(w.b, open));
    EXPECT_EQ(PROT_LIST_MAX_KEPT, open.OpenList.GetCount());
    // A missing GUID among the elements read past still fails the load.
    w.b.resize(w.b.size() - 10);
    CComputerOpenNotificationNew cut;
    EXPECT_FALSE(Load(w.b, cut));
}
