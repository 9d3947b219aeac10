/*
 * Tests CNetData packets, which keep a 40-byte header and the payload in one buffer. Packets are
 * built by Pack from a serializable object or by Init from raw bytes, then compared byte for byte
 * through Wire and MakeWirePacket. The checks trace how HeaderSum keeps CalcHeaderSum at zero, how
 * BodySum covers only packet offsets 40 up to Length, and how SetSeq and SetAck restamp both the
 * fields and the buffer. They also pin what Pack, Unpack, SetWire, SetHeader and AttachBuffer
 * leave behind on failure, and who owns the buffer after a copy, move, detach or attach.
 */
#include "NetData.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "EmptyRequest.h"
#include "ProtArchive.h"
#include "ProtObject.h"
#include "Result.h"
#include "WireBytes.h"

namespace {

// Returns the header plus payload, Length + 40 bytes, so whole packets can be compared; a packet
// without a buffer gives an empty vector.
std::vector<uint8_t> Wire(CNetData& p)
{
    const BYTE* b = p.GetBuffer();
    return b ? std::vector<uint8_t>(b, b + p.Length + 40) : std::vector<uint8_t>();
}

// Writes the given raw bytes as its payload; counts loads.
class RawObject : public CProtObject {
public:
    explicit RawObject(std::vector<uint8_t> bytes = {}) : m_bytes(std::move(bytes)) {}
    // Only writes on store and reads nothing on load, so Unpack into it succeeds for any payload
    // and only serializeCalls shows that it ran.
    void Serialize(CProtArchive& a) override
    {
        serializeCalls++;
        if (!a.IsLoading()) a.WriteBytes(m_bytes.data(), static_cast<DWORD>(m_bytes.size()));
    }
    int serializeCalls = 0;

private:
    std::vector<uint8_t> m_bytes;
};

class ThrowingObject : public CProtObject {
public:
    // Throws in both directions; on store it first writes four bytes, so Pack already holds a
    // partial payload when the throw arrives.
    void Serialize(CProtArchive& a) override
    {
        if (!a.IsLoading()) a.WriteDword(DWORD{1});
        throw E_FAIL;
    }
};

// Byte i is i modulo 256, which keeps the hand sums simple: bytes 0..59 add up to 1770.
std::vector<uint8_t> Counting(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i);
    return v;
}

} // namespace

TEST(NetData, PingStampedWithSeq5MatchesWireBytes)
{
    CNetData p;
    CEmptyRequest ping;
    ASSERT_EQ(S_OK, p.Pack(PT_COMPUTER, MT_PING, &ping));
    p.SetSeq(5);
    p.SetAck(0);
    std::vector<uint8_t> expected = {0xFE, 0x92, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x03, 0x68, 0x00, 0x00};
    expected.resize(40, 0);
    EXPECT_EQ(expected, Wire(p));
    // Zero here shows that stamping Seq and Ack left the header sum consistent.
    EXPECT_EQ(0, p.CalcHeaderSum());
}

// Hand-computed headers: BodySum covers packet offsets 40 up to Length only.
TEST(NetData, BodySumCoversOffsetsFortyToLength)
{
    // HeaderSum falls by one for each unit of Length and by BodySum: 0xE0 with no payload, 0xE0 -
    // 40 = 0xB8, then 0xB7 at 41, and 0xE0 - 100 - 0x16 = 0x66 at 100.
    struct Case {
        size_t payload;
        BYTE bodySum;
        BYTE headerSum;
    } cases[] = {
        {0, 0x00, 0xE0},   // nothing covered
        {40, 0x00, 0xB8},  // 40 payload bytes, still nothing covered
        {41, 0x00, 0xB7},  // covers payload byte 0 (which is 0)
        {100, 0x16, 0x66}, // covers payload bytes 0..59: sum 1770, negated 0x16
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        CNetData p;
        RawObject obj(Counting(c.payload));
        ASSERT_EQ(S_OK, p.Pack(PT_SESSION, MT_COMPUTER_CONNECT, &obj));
        // Length counts only the payload, not the 40-byte header.
        EXPECT_EQ(c.payload, p.Length);
        EXPECT_EQ(c.bodySum, p.BodySum);
        EXPECT_EQ(c.headerSum, p.HeaderSum);
        EXPECT_EQ(MakeWirePacket(PT_SESSION, MT_COMPUTER_CONNECT, Counting(c.payload)), Wire(p));
        // CheckBodySum returns 0 when the body matches its BodySum.
        EXPECT_EQ(0, p.CheckBodySum(p.GetBuffer()));
    }
}

TEST(NetData, InitHundredBytesHeaderIsHandComputed)
{
    CNetData p;
    std::vector<uint8_t> payload = Counting(100);
    ASSERT_EQ(S_OK, p.Init(PT_SESSION, MT_COMPUTER_CONNECT, payload.data(), 100));
    // Init on raw bytes must give the header that Pack gave for the same 100 bytes: 0x66 and 0x16
    // from that case appear at offsets 1 and 16, and Length 0x64 at offset 8.
    std::vector<uint8_t> expected = {0xFE, 0x66, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00,
                                     0x01, 0x21, 0x00, 0x00, 0x16};
    expected.resize(40, 0);
    std::vector<uint8_t> wire = Wire(p);
    EXPECT_EQ(expected, std::vector<uint8_t>(wire.begin(), wire.begin() + 40));
}

TEST(NetData, FortyOnePayloadBytesSumOnlyTheFirst)
{
    std::vector<uint8_t> payload(41, 0x11);
    payload[0] = 0x05;
    CNetData p;
    ASSERT_EQ(S_OK, p.Init(PT_COMPUTER, MT_PEER_DATA, payload.data(), 41));
    // Only payload byte 0 is covered, so BodySum is 256 - 5 = 0xFB; the forty 0x11 bytes count for
    // nothing.
    EXPECT_EQ(0xFB, p.BodySum);
}

TEST(NetData, LastFortyPayloadBytesAreNotCovered)
{
    std::vector<uint8_t> payload = Counting(100);
    CNetData p;
    ASSERT_EQ(S_OK, p.Init(PT_COMPUTER, MT_PEER_DATA, payload.data(), 100));
    BYTE* wire = p.GetBuffer();
    // Payload bytes 60..99 sit at packet offsets 100..139, at or past Length 100, so flipping them
    // goes unnoticed.
    for (int i = 60; i < 100; i++) wire[40 + i] ^= 0x5A;
    EXPECT_EQ(0, p.CheckBodySum(wire));
    // Payload byte 59 sits at packet offset 99, the last covered byte.
    wire[40 + 59] ^= 1;
    EXPECT_NE(0, p.CheckBodySum(wire));
}

TEST(NetData, StampingKeepsTheHeaderSumAndTheBufferInStep)
{
    CNetData p;
    std::vector<uint8_t> payload = Counting(10);
    ASSERT_EQ(S_OK, p.Init(PT_COMPUTER, MT_PEER_DATA, payload.data(), 10));
    // Cookie is set directly, without a stamp; the SetSeq that follows must fold it into the
    // header sum.
    p.Cookie = 0x1234;
    p.SetSeq(0xABCD);
    p.SetAck(0x0102);
    EXPECT_EQ(0, p.CalcHeaderSum());
    EXPECT_EQ(0xABCD, p.GetSeq());
    BYTE expected[40];
    p.GetHeader(expected);
    // Stamping writes through to the buffer, so the header rebuilt from the fields matches the
    // buffer's first 40 bytes.
    EXPECT_EQ(0, memcmp(expected, p.GetBuffer(), 40));
    EXPECT_EQ(MakeWirePacket(PT_COMPUTER, MT_PEER_DATA, payload, 0xABCD, 0x0102, 0x1234), Wire(p));
}

TEST(NetData, PackKeepsReservedTailAndClearsTheRest)
{
    CNetData p;
    p.Reserved17[0] = 0x77;
    p.Reserved6 = 9;
    p.Seq = 3;
    p.Cookie = 4;
    CEmptyRequest empty;
    ASSERT_EQ(S_OK, p.Pack(PT_COMPUTER, MT_PONG, &empty));
    // Pack keeps buffer offset 17 but clears Reserved6, Seq and Cookie.
    EXPECT_EQ(0x77, p.GetBuffer()[17]);
    EXPECT_EQ(0, p.Reserved6);
    EXPECT_EQ(0, p.Seq);
    EXPECT_EQ(0, p.Cookie);
    EXPECT_EQ(0, p.CalcHeaderSum());
}

TEST(NetData, PackFailuresLeaveTheRightState)
{
    CNetData p;
    RawObject obj(Counting(5));
    ASSERT_EQ(S_OK, p.Pack(PT_COMPUTER, MT_PEER_DATA, &obj));
    EXPECT_EQ(E_INVALIDARG, p.Pack(PT_COMPUTER, MT_PEER_DATA, nullptr));
    EXPECT_NE(nullptr, p.GetBuffer()); // null object: packet as it was

    ThrowingObject bad;
    // A throw inside Serialize becomes E_UNEXPECTED; the buffer is dropped, but the header fields
    // keep the values from the previous Pack.
    EXPECT_EQ(E_UNEXPECTED, p.Pack(PT_SESSION, MT_USER_SIGN_IN, &bad));
    EXPECT_EQ(nullptr, p.GetBuffer());
    EXPECT_EQ(PT_COMPUTER, p.Pt); // header unchanged
    EXPECT_EQ(MT_PEER_DATA, p.Mt);
    EXPECT_EQ(5u, p.Length);
}

TEST(NetData, UnpackWithoutBufferDoesNotSerialize)
{
    CNetData p;
    RawObject obj;
    EXPECT_FALSE(p.Unpack(&obj));
    EXPECT_EQ(0, obj.serializeCalls);
}

TEST(NetData, UnpackReportsAThrowingLoad)
{
    CNetData p;
    RawObject obj(Counting(3));
    ASSERT_EQ(S_OK, p.Pack(PT_COMPUTER, MT_PEER_DATA, &obj));
    ThrowingObject bad;
    // A throwing load returns false and leaves the buffer usable for the next Unpack.
    EXPECT_FALSE(p.Unpack(&bad));
    EXPECT_TRUE(p.Unpack(&obj));
}

TEST(NetData, CopiesAreDeepAndHeaderOnlyCopiesHaveNoBuffer)
{
    CNetData empty;
    empty.Pt = 3;
    empty.Mt = 104;
    empty.Length = 12; // a header without a buffer
    CNetData c1;
    c1 = empty;
    EXPECT_EQ(nullptr, c1.GetBuffer());
    EXPECT_EQ(3, c1.Pt);
    EXPECT_EQ(12u, c1.Length);

    CNetData full;
    std::vector<uint8_t> payload = Counting(50);
    ASSERT_EQ(S_OK, full.Init(PT_COMPUTER, MT_PEER_DATA, payload.data(), 50));
    CNetData c2(full);
    ASSERT_NE(nullptr, c2.GetBuffer());
    // The copy owns a separate buffer with the same bytes.
    EXPECT_NE(full.GetBuffer(), c2.GetBuffer());
    EXPECT_EQ(Wire(full), Wire(c2));
    c2 = c2; // self-assignment keeps the packet
    EXPECT_EQ(Wire(full), Wire(c2));

    CNetData moved(std::move(c2));
    EXPECT_EQ(Wire(full), Wire(moved));
    // The move takes the buffer and leaves the source without one.
    EXPECT_EQ(nullptr, c2.GetBuffer());
}

TEST(NetData, HeaderAndBufferHandOver)
{
    CNetData p;
    BYTE header[40] = {};
    EXPECT_EQ(E_FAIL, p.SetHeader(header, 39));
    EXPECT_EQ(E_FAIL, p.SetHeader(nullptr, 40));
    EXPECT_EQ(E_FAIL, p.AttachBuffer(nullptr));

    std::vector<uint8_t> payload = Counting(7);
    ASSERT_EQ(S_OK, p.Init(PT_COMPUTER, MT_PEER_DATA, payload.data(), 7));
    std::vector<uint8_t> wire = Wire(p);
    // DetachBuffer gives the block to the caller; q then reads its header from those bytes and
    // adopts the same block.
    BYTE* detached = p.DetachBuffer();
    EXPECT_EQ(nullptr, p.GetBuffer());

    CNetData q;
    ASSERT_EQ(S_OK, q.SetHeader(detached, 40));
    ASSERT_EQ(S_OK, q.AttachBuffer(detached));
    EXPECT_EQ(wire, Wire(q));
    // A null attach fails without dropping the buffer already held.
    EXPECT_EQ(E_FAIL, q.AttachBuffer(nullptr));
    EXPECT_EQ(wire, Wire(q)); // the old buffer stays
}

TEST(NetData, InitRefusesBadArguments)
{
    CNetData p;
    BYTE b = 1;
    EXPECT_EQ(E_INVALIDARG, p.Init(PT_COMPUTER, MT_PEER_DATA, nullptr, 4));
    EXPECT_EQ(E_INVALIDARG, p.Init(PT_COMPUTER, MT_PEER_DATA, &b, 0));
    EXPECT_EQ(E_INVALIDARG, p.Init(PT_COMPUTER, MT_PEER_DATA, &b, NETDATA_MAX_LENGTH + 1));
}

TEST(NetData, SetWireTakesOneSoundPacket)
{
    std::vector<uint8_t> payload = Counting(90);
    std::vector<uint8_t> wire = MakeWirePacket(PT_COMPUTER, MT_PEER_DATA, payload, 9, 8, 7);
    std::vector<uint8_t> padded = wire;
    padded.push_back(0xEE); // bytes behind the packet are ignored

    DWORD length = 0;
    // CheckWire reports the payload length of the packet at the front; the trailing 0xEE lies past
    // Length + 40.
    EXPECT_EQ(S_OK, CNetData::CheckWire(padded.data(), static_cast<DWORD>(padded.size()), &length));
    EXPECT_EQ(90u, length);
    CNetData p;
    ASSERT_EQ(S_OK, p.SetWire(padded.data(), static_cast<DWORD>(padded.size())));
    EXPECT_EQ(wire, Wire(p));
    EXPECT_EQ(9, p.Seq);
    EXPECT_EQ(7, p.Cookie);

    EXPECT_EQ(E_INVALIDARG, p.SetWire(wire.data(), static_cast<DWORD>(wire.size() - 1))); // cut short
    EXPECT_EQ(E_INVALIDARG, p.SetWire(wire.data(), 39));
    std::vector<uint8_t> badHeader = wire;
    // A flipped header byte is refused as E_INVALIDARG, as short input is.
    badHeader[3] ^= 1;
    EXPECT_EQ(E_INVALIDARG, p.SetWire(badHeader.data(), static_cast<DWORD>(badHeader.size())));
    std::vector<uint8_t> badBody = wire;
    // Offset 41 is payload byte 1, inside the covered bytes 0..49 of a 90-byte payload, so only
    // the body check fails, with E_FAIL.
    badBody[41] ^= 1;
    EXPECT_EQ(E_FAIL, p.SetWire(badBody.data(), static_cast<DWORD>(badBody.size())));
    EXPECT_EQ(wire, Wire(p)); // failures leave the packet as it was
}

TEST(NetData, ByteSumMatchesAPlainLoopAtEveryAlignment)
{
    std::vector<uint8_t> data(1600);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 37 + 11);
    // Starts 0..32 cover every offset up to 32 bytes, and the lengths straddle 16-, 32-, 64- and
    // 128-byte steps; the largest read, 32 + 1500, fits within the 1600 bytes.
    for (size_t start = 0; start < 33; start++) {
        for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 127, 128, 255, 1357, 1500}) {
            unsigned sum = 0;
            for (size_t i = 0; i < n; i++) sum += data[start + i];
            EXPECT_EQ(static_cast<BYTE>(sum), NetByteSum(data.data() + start, n)) << start << " " << n;
            EXPECT_EQ(static_cast<BYTE>(sum), NetByteSumBaseline(data.data() + start, n)) << start << " " << n;
        }
    }
}
