#include "PacketBlock.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <malloc.h>
#include <thread>
#include <vector>

#include "HeapRunOut.h"
#include "MsgQueue.h"
#include "NetData.h"
#include "PeerData.h"
#include "Result.h"

namespace {

// A frame packet as the tunnels build it.
CNetData FramePacket(DWORD frameBytes, BYTE fill)
{
    std::vector<BYTE> frame(frameBytes, fill);
    CNetData p;
    EXPECT_EQ(S_OK, CPeerData::PackFrame(&p, CPeerData::KIND_PLAIN, frame.data(), frameBytes));
    return p;
}

// Whatever the released block was, the next frame-sized block holds a whole
// frame-sized block (a smaller one attached by a caller must never come back
// out of the stock).
TEST(PacketBlockTest, ReleasedBlocksOfAnotherSizeAreNotReused)
{
    for (size_t size : {size_t{1100}, size_t{1400}, size_t{PACKET_BLOCK_SIZE} - 1, size_t{PACKET_BLOCK_SIZE} * 2}) {
        SCOPED_TRACE(size);
        ReleasePacketBlock(malloc(size));
        BYTE* b = AllocPacketBlock(PACKET_BLOCK_SIZE);
        ASSERT_NE(nullptr, b);
        EXPECT_GE(malloc_usable_size(b), PACKET_BLOCK_SIZE);
        memset(b, 0xA5, PACKET_BLOCK_SIZE);
        ReleasePacketBlock(b);
    }
    ReleasePacketBlock(nullptr);
}

// The contract of the packet buffer: a detached buffer is the caller's, who
// frees or resizes it with the C heap; an attached one is the packet's.
TEST(PacketBlockTest, DetachedBuffersBelongToTheCHeap)
{
    for (int round = 0; round < 3; round++) {
        CNetData p = FramePacket(1314, 0x11);
        BYTE* b = p.DetachBuffer();
        ASSERT_NE(nullptr, b);
        if (round == 0) free(b);
        if (round == 1) free(realloc(b, 64));
        if (round == 2) {
            // A caller's own block of exactly Length + 40 bytes, attached and
            // released by the packet, then a frame packed again on this thread.
            CNetData q;
            q.SetHeader(b, NETDATA_HEADER_SIZE);
            BYTE* own = static_cast<BYTE*>(malloc(q.Length + NETDATA_HEADER_SIZE));
            memcpy(own, b, q.Length + NETDATA_HEADER_SIZE);
            free(b);
            ASSERT_EQ(S_OK, q.AttachBuffer(own));
        }
    }
    CNetData again = FramePacket(1500, 0x22);
    EXPECT_EQ(0, again.CheckBodySum(again.GetBuffer()));
}

// The normal road across threads: packets reassembled on one thread, released
// on another, whose next packets reuse the blocks; each thread's blocks stay
// sound and go back to the heap when it ends.
TEST(PacketBlockTest, BlocksMoveBetweenThreads)
{
    constexpr int kPackets = 200;
    std::vector<BYTE> stream;
    for (int i = 0; i < kPackets; i++) {
        CNetData p = FramePacket(1000 + i, static_cast<BYTE>(i));
        p.SetSeq(static_cast<WORD>(i + 1));
        stream.insert(stream.end(), p.GetBuffer(), p.GetBuffer() + p.Length + NETDATA_HEADER_SIZE);
    }
    std::vector<CNetData> received(kPackets);
    std::thread receiver([&] {
        CMsgQueue queue(CMsgQueue::MAX_CHUNKS);
        queue.Append(stream.data(), static_cast<DWORD>(stream.size()));
        for (auto& p : received) ASSERT_EQ(S_OK, queue.GetNextPacket(&p));
    });
    receiver.join();
    std::thread consumer([&] {
        for (int i = 0; i < kPackets; i++) {
            ASSERT_EQ(0, received[i].CheckBodySum(received[i].GetBuffer()));
            received[i] = CNetData(); // released here, into this thread's stock
            CNetData next = FramePacket(1400, static_cast<BYTE>(i));
            const BYTE* b = next.GetBuffer();
            EXPECT_EQ(static_cast<BYTE>(i), b[NETDATA_HEADER_SIZE + 3 + 1399]);
        }
    });
    consumer.join();
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) // their own heaps
// The blocks a thread keeps go back to the heap when it ends.
TEST(PacketBlockTest, AThreadsStockIsGivenBackAtItsEnd)
{
    const size_t before = mallinfo2().uordblks;
    std::thread([&] {
        BYTE* blocks[32];
        for (BYTE*& b : blocks) b = AllocPacketBlock(PACKET_BLOCK_SIZE);
        for (BYTE* b : blocks) ReleasePacketBlock(b);
        EXPECT_GE(mallinfo2().uordblks, before + 32 * PACKET_BLOCK_SIZE); // kept by the thread
    }).join();
    EXPECT_LT(mallinfo2().uordblks, before + 4 * PACKET_BLOCK_SIZE);
}

// A thread's first released block, when no memory is left, still goes to its
// stock and comes out again: the stock costs the thread no allocation (a
// thread_local with a destructor would have ended the process on its first
// use).
TEST(PacketBlockDeathTest, AThreadsStockNeedsNoMemory)
{
    EXPECT_EXIT(
        {
            BYTE* block = AllocPacketBlock(PACKET_BLOCK_SIZE);
            BYTE* again = nullptr;
            const bool ran = cvtest::OnAThreadWithoutMemory([&] {
                ReleasePacketBlock(block);
                again = AllocPacketBlock(PACKET_BLOCK_SIZE);
                ReleasePacketBlock(again);
            });
            _exit(ran && block && again == block ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

} // namespace
