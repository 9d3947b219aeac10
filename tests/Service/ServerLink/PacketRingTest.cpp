#include "PacketRing.h"

#include <gtest/gtest.h>

#include <vector>

#include "NetData.h"
#include "Result.h"

namespace {

// The wire bytes of a packet of `payload` bytes whose payload is `tag` over
// and over.
std::vector<BYTE> Packet(DWORD payload, BYTE tag)
{
    std::vector<BYTE> body(payload, tag);
    CNetData p;
    EXPECT_EQ(p.Init(3, 99, body.data(), payload), S_OK);
    const BYTE* wire = p.GetBuffer();
    return std::vector<BYTE>(wire, wire + NETDATA_HEADER_SIZE + payload);
}

// Takes the oldest run (at most max packets) and gives it back; the tags of
// its packets in order.
std::vector<BYTE> Drain(CPacketRing& ring, unsigned max)
{
    DWORD size = 0;
    unsigned count = 0;
    BYTE* run = ring.Peek(max, &size, &count);
    std::vector<BYTE> tags;
    for (DWORD at = 0; run && at < size; at += NETDATA_HEADER_SIZE + CNetData::WireLength(run + at))
        tags.push_back(run[at + NETDATA_HEADER_SIZE]);
    EXPECT_EQ(tags.size(), count);
    ring.Pop(size);
    return tags;
}

TEST(PacketRingTest, RunsAreWholePacketsInOrderAndAFullRingRefuses)
{
    // 140 bytes a packet: seven fill 980 of 1000 bytes, the eighth is refused.
    CPacketRing ring(1000);
    EXPECT_TRUE(ring.Empty());
    std::vector<BYTE> tags;
    for (BYTE t = 1; t <= 7; t++) ASSERT_TRUE(ring.Put(Packet(100, t).data(), 140)) << int(t);
    EXPECT_FALSE(ring.Put(Packet(100, 8).data(), 140));
    EXPECT_EQ(ring.Used(), 980u);
    EXPECT_EQ(Drain(ring, 3), (std::vector<BYTE>{1, 2, 3}));

    // Behind the newest there are 20 bytes: the next packet starts the block
    // again, in the room the run sent has left, and comes out after the rest.
    ASSERT_TRUE(ring.Put(Packet(100, 8).data(), 140));
    ASSERT_TRUE(ring.Put(Packet(100, 9).data(), 140));
    ASSERT_TRUE(ring.Put(Packet(100, 10).data(), 140));
    EXPECT_FALSE(ring.Put(Packet(100, 11).data(), 140)); // 420 bytes there, all taken
    EXPECT_FALSE(ring.Put(Packet(1, 0).data(), 41));    // the wrapped part may not reach the oldest
    EXPECT_EQ(Drain(ring, 64), (std::vector<BYTE>{4, 5, 6, 7}));
    EXPECT_EQ(Drain(ring, 64), (std::vector<BYTE>{8, 9, 10}));
    EXPECT_TRUE(ring.Empty());

    // Empty again, the whole block is free; Clear forgets what is held.
    ASSERT_TRUE(ring.Put(Packet(960, 12).data(), 1000));
    EXPECT_EQ(Drain(ring, 64), std::vector<BYTE>{12});
    ASSERT_TRUE(ring.Put(Packet(10, 13).data(), 50));
    ring.Clear();
    EXPECT_TRUE(ring.Empty());
    DWORD size = 7;
    unsigned count = 7;
    EXPECT_EQ(ring.Peek(64, &size, &count), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(count, 0u);
}

TEST(PacketRingTest, RefusesWhatIsNoWholePacket)
{
    CPacketRing ring(4096);
    std::vector<BYTE> p = Packet(100, 1);
    EXPECT_FALSE(ring.Put(nullptr, 140));
    EXPECT_FALSE(ring.Put(p.data(), 139)); // shorter than its header says
    EXPECT_FALSE(ring.Put(p.data(), 39));
    EXPECT_FALSE(CPacketRing(100).Put(p.data(), 140)); // larger than the ring
    EXPECT_TRUE(ring.Empty());
}

} // namespace
