// Chunks and their frame, blobs and the two queues: parsing slack, in-order
// append, rewind, session refusal, growth with what arrived, and the
// hold-back after a move.
#include <gtest/gtest.h>

#include "IncomingMessageQueue.h"
#include "OutgoingMessageQueue.h"
#include "TransportTestKit.h"

namespace {

// Returns a reference to one static chunk, so each call overwrites what the previous call
// returned; every caller passes the result straight into Append or AppendToQueue before calling
// again. A parse failure is only recorded through EXPECT_EQ, and the chunk is still returned.
const CMessageChunk& ChunkOf(const TLPHEADER& h, const std::vector<BYTE>& payload)
{
    static CMessageChunk c;
    std::vector<BYTE> bytes = MakeChunk(h, payload);
    EXPECT_EQ(c.Parse(bytes.data(), bytes.size()), S_OK);
    return c;
}

// Only the size word of the header is set, so the blob has session 0 and no flags. It is filled
// with 0x5A, and its blob id is set after the data.
std::unique_ptr<CMessageBlob> DataBlob(DWORD id, size_t size)
{
    TLPHEADER h{};
    h.size = size;
    auto blob = std::make_unique<CMessageBlob>(h);
    std::vector<BYTE> data(size, 0x5A);
    EXPECT_EQ(blob->SetData(data.data(), size), S_OK);
    blob->SetBlobId(id);
    return blob;
}

// The payload-length word may differ from the bytes present only when the chunk claims to be the
// whole blob (size equals the claimed length), and only by up to 8: 104 and 108 against 100 pass,
// 109 fails. An accepted chunk is rewritten to what arrived, so a 96 claim over 100 bytes ends
// with length and size both 100.
TEST(MessageChunkTest, ParseAcceptsOnlyConsistentLengthsOrOneChunkSlack)
{
    struct Case {
        const char* name;
        size_t bytesPresent;   // payload bytes after the header
        DWORD claimedLength;   // header's payload-length word
        uint64_t claimedSize;  // header's size word
        bool accepted;
    } cases[] = {
        {"exact", 100, 100, 1000, true},
        {"claims 4 more, one chunk", 100, 104, 104, true},
        {"claims 8 more, one chunk", 100, 108, 108, true},
        {"claims 9 more", 100, 109, 109, false},
        {"claims 4 fewer, one chunk", 100, 96, 96, true},
        {"claims 4 more, part of a larger blob", 100, 104, 1000, false},
        {"size of 4 GiB", 100, 104, 0x100000000ull, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The third argument is the header's size word and the fourth its payload-length word, as
        // in the Case fields above.
        TLPHEADER h = DataHeader(7, 0, c.claimedSize, c.claimedLength);
        std::vector<BYTE> bytes = MakeChunk(h, std::vector<BYTE>(c.bytesPresent, 1));
        auto chunk = CMessageChunk::ParseFlattenedBuffer(bytes.data(), bytes.size());
        ASSERT_EQ(chunk != nullptr, c.accepted);
        if (!chunk) continue;
        EXPECT_EQ(chunk->PayloadLength(), c.bytesPresent);
        EXPECT_EQ(chunk->Header().payloadLength, c.bytesPresent);
        if (c.claimedLength != c.bytesPresent) {
            EXPECT_EQ(chunk->Header().size, c.bytesPresent);
            // Unpacking the first 48 bytes of Data() checks that the corrected length was written
            // into the wire bytes too, not just into the parsed header.
            EXPECT_EQ(HeaderOf(std::vector<BYTE>(chunk->Data(), chunk->Data() + 48)).payloadLength, c.bytesPresent);
        }
    }
    // One byte short of the 48-byte wire header, or a null buffer, yields no chunk.
    std::vector<BYTE> short47(47, 0);
    EXPECT_EQ(CMessageChunk::ParseFlattenedBuffer(short47.data(), short47.size()), nullptr);
    EXPECT_EQ(CMessageChunk::ParseFlattenedBuffer(nullptr, 48), nullptr);
}

// Every field is packed least significant byte first. The token set with SetNonceToken sits at
// bytes 32..47 and survives a pack and unpack round trip.
TEST(MessageChunkTest, HeaderPacksLittleEndianAndNonceCarriesTheTokenLayout)
{
    TLPHEADER h{};
    h.sessionId = 0x01020304;
    h.offset = 0x1122334455667788ull;
    h.flags = TLP_NONCE;
    GUID token = {0xA1B2C3D4, 0xE5F6, 0x0718, {0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90}};
    SetNonceToken(&h, token);
    BYTE b[48];
    PackTlpHeader(h, b);
    const BYTE expectStart[] = {0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(memcmp(b, expectStart, sizeof expectStart), 0);
    EXPECT_EQ(b[28], 0x00);
    // The flags word starts at byte 28, so TLP_NONCE (0x100) shows as 0x00 then 0x01.
    EXPECT_EQ(b[29], 0x01); // flags 0x100
    const BYTE expectToken[] = {0xD4, 0xC3, 0xB2, 0xA1, 0xF6, 0xE5, 0x18, 0x07,
                                0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90};
    EXPECT_EQ(memcmp(b + 32, expectToken, 16), 0);
    TLPHEADER back;
    UnpackTlpHeader(b, &back);
    EXPECT_EQ(GetNonceToken(back), token);
}

// The frame under the chunk, with a header of another size: it starts as a
// zeroed header alone, and growing for a larger payload keeps the header
// bytes already written; a smaller payload reuses the array.
struct SmallHeader {
    // A 20-byte header, unlike the 48-byte TLP one, checks that the frame takes its header size
    // from kWireSize alone.
    static constexpr size_t kWireSize = 20;
};

// Capacity counts header plus reserved payload: 20 + 1000 = 1020. A later Reserve(10) needs no
// more room, so the same array and capacity are kept.
TEST(HeaderFramedBufferTest, GrowsKeepingItsHeaderBytes)
{
    HeaderFramedBuffer<SmallHeader> f;
    EXPECT_EQ(f.Capacity(), 20u);
    EXPECT_EQ(f.Length(), 20u);
    EXPECT_EQ(std::vector<BYTE>(f.Data(), f.Data() + 20), std::vector<BYTE>(20, 0));
    memset(f.HeaderBytes(), 0xA5, 20);
    ASSERT_EQ(f.Reserve(1000), S_OK);
    EXPECT_EQ(f.Capacity(), 1020u);
    EXPECT_EQ(std::vector<BYTE>(f.Data(), f.Data() + 20), std::vector<BYTE>(20, 0xA5));
    memset(f.Payload(), 0x3C, 1000);
    f.SetPayloadLength(1000);
    EXPECT_EQ(f.Length(), 1020u);
    const BYTE* before = f.Data();
    ASSERT_EQ(f.Reserve(10), S_OK);
    EXPECT_EQ(f.Data(), before);
    EXPECT_EQ(f.Capacity(), 1020u);
}

TEST(MessageBlobTest, AppendTakesChunksInOrderOnly)
{
    std::vector<BYTE> payload(1352, 3);
    // Both chunks belong to blob 9 with size 2704: the first at offset 0, the second at 1352.
    TLPHEADER first = DataHeader(9, 0, 2704, 1352);
    TLPHEADER second = DataHeader(9, 1352, 2704, 1352);
    CMessageBlob blob(first);
    // The blob takes offset 0 first, so the chunk at 1352 is refused and nothing of it is stored.
    EXPECT_EQ(blob.Append(ChunkOf(second, payload)), CHUNK_OUT_OF_ORDER);
    EXPECT_EQ(blob.GetCurrentSize(), 0u);
    EXPECT_EQ(blob.Append(ChunkOf(first, payload)), S_OK);
    EXPECT_EQ(blob.Append(ChunkOf(second, payload)), S_OK);
    EXPECT_TRUE(blob.IsComplete());
    // The first chunk again: nothing copied.
    EXPECT_EQ(blob.Append(ChunkOf(first, std::vector<BYTE>(1352, 9))), S_OK);
    EXPECT_EQ(blob.GetCurrentSize(), 2704u);
    EXPECT_EQ(blob.GetData()[0], 3);

    // An overlapping chunk contributes only its new bytes.
    CMessageBlob overlap(DataHeader(10, 0, 10, 6));
    // The second chunk starts at offset 4, so bytes 4 and 5 overlap and only 6..9 are new; the
    // result is 0..9 exactly.
    std::vector<BYTE> a = {0, 1, 2, 3, 4, 5}, b = {4, 5, 6, 7, 8, 9};
    EXPECT_EQ(overlap.Append(ChunkOf(DataHeader(10, 0, 10, 6), a)), S_OK);
    EXPECT_EQ(overlap.Append(ChunkOf(DataHeader(10, 4, 10, 6), b)), S_OK);
    ASSERT_TRUE(overlap.IsComplete());
    for (int i = 0; i < 10; ++i) EXPECT_EQ(overlap.GetData()[i], i);

    // A chunk whose size disagrees with the blob's, or which runs past it.
    CMessageBlob sized(DataHeader(11, 0, 100, 10));
    EXPECT_EQ(sized.Append(ChunkOf(DataHeader(11, 0, 100, 10), std::vector<BYTE>(10))), S_OK);
    // A size word of 200 against the blob's 100 is refused. So is offset 10 plus 95 bytes, which
    // would end at 105, past 100.
    EXPECT_EQ(sized.Append(ChunkOf(DataHeader(11, 10, 200, 10), std::vector<BYTE>(10))), E_INVALIDARG);
    EXPECT_EQ(sized.Append(ChunkOf(DataHeader(11, 10, 100, 95), std::vector<BYTE>(95))), E_INVALIDARG);
}

TEST(MessageBlobTest, BufferGrowsWithWhatArrivedNotWithTheClaimedSize)
{
    // The header claims 1,000,000 bytes, yet capacity stays at most twice what has arrived: no
    // more than 20 after 10 bytes and no more than 2020 after 1010.
    CMessageBlob blob(DataHeader(12, 0, 1000000, 10));
    ASSERT_EQ(blob.Append(ChunkOf(DataHeader(12, 0, 1000000, 10), std::vector<BYTE>(10, 1))), S_OK);
    EXPECT_LE(blob.GetCapacity(), 20u);
    ASSERT_EQ(blob.Append(ChunkOf(DataHeader(12, 10, 1000000, 1000), std::vector<BYTE>(1000, 2))), S_OK);
    EXPECT_LE(blob.GetCapacity(), 2020u);
    EXPECT_EQ(blob.GetData()[9], 1);
    EXPECT_EQ(blob.GetData()[10], 2);
}

TEST(MessageBlobTest, SetReadPosBoundsAndControlPacketReuse)
{
    auto data = DataBlob(20, 100);
    // The read position may sit exactly at the end (100 of 100), but not one past it.
    EXPECT_EQ(data->SetReadPos(100), S_OK);
    EXPECT_EQ(data->SetReadPos(101), P2P_E_BAD_OFFSET);

    TLPHEADER h{};
    h.flags = TLP_ACK;
    CMessageBlob control(h);
    CMessageChunk chunk;
    // A control blob has no payload, so its chunk is the bare 48-byte header and the blob is then
    // used up. Only position 0 is a valid rewind, which lets the same control packet be handed out
    // again.
    ASSERT_EQ(control.GetChunk(&chunk, 1352, 0, TRUE), S_OK);
    EXPECT_EQ(chunk.Length(), 48u);
    EXPECT_FALSE(control.HasDataLeft());
    EXPECT_EQ(control.SetReadPos(1), E_UNEXPECTED);
    EXPECT_EQ(control.SetReadPos(0), S_OK);
    EXPECT_TRUE(control.HasDataLeft());
    // A chunk limit of 0 is refused.
    EXPECT_EQ(control.GetChunk(&chunk, 0, 0, TRUE), E_INVALIDARG);
}

TEST(IncomingQueueTest, RefusesOversizedAndTooManyPartialBlobs)
{
    CIncomingMessageQueue q;
    // 1024 * 1024 + 1 bytes is one over the largest accepted size, so the chunk is refused and no
    // blob is created.
    EXPECT_EQ(q.AppendToQueue(ChunkOf(DataHeader(1, 0, 1024 * 1024 + 1, 10), std::vector<BYTE>(10))), E_INVALIDARG);
    EXPECT_EQ(q.GetCount(), 0u);
    for (DWORD id = 1; id <= 32; ++id)
        ASSERT_EQ(q.AppendToQueue(ChunkOf(DataHeader(100 + id, 0, 1024 * 1024, 10), std::vector<BYTE>(10))), S_OK);
    // After 32 unfinished blobs, a chunk starting a 33rd is refused.
    EXPECT_EQ(q.AppendToQueue(ChunkOf(DataHeader(200, 0, 100, 10), std::vector<BYTE>(10))), E_INVALIDARG);
    // Chunks of blobs already there still go in.
    EXPECT_EQ(q.AppendToQueue(ChunkOf(DataHeader(101, 10, 1024 * 1024, 10), std::vector<BYTE>(10))), S_OK);
    // Blob 101 holds 10 + 10 bytes, so the next offset it expects is 20. An unknown blob id
    // reports 0.
    EXPECT_EQ(q.GetExpectedOffset(0, 101), 20u);
    EXPECT_EQ(q.GetExpectedOffset(0, 999), 0u);
}

TEST(OutgoingQueueTest, QueueingOrderSessionsAndRemoval)
{
    COutgoingMessageQueue q;
    auto other = DataBlob(1, 10);
    TLPHEADER h7{};
    h7.sessionId = 7;
    h7.size = 10;
    auto s7 = std::make_unique<CMessageBlob>(h7);
    // On this fresh queue a blob for session 7 is turned away with S_FALSE and not queued, while
    // the session-0 blobs below are taken.
    EXPECT_EQ(q.QueueBlob(std::move(s7), 300, FALSE), S_FALSE);
    EXPECT_EQ(q.GetCount(), 0u);
    EXPECT_EQ(q.QueueBlob(nullptr, 300, FALSE), E_INVALIDARG);

    ASSERT_EQ(q.QueueBlob(DataBlob(1, 10), 300, FALSE), S_OK);
    ASSERT_EQ(q.QueueBlob(DataBlob(2, 10), 301, FALSE), S_OK);
    TLPHEADER ack{};
    ack.flags = TLP_ACK;
    auto control = std::make_unique<CMessageBlob>(ack);
    control->SetBlobId(3);
    // The control blob is queued last but marked with TRUE.
    ASSERT_EQ(q.QueueBlob(std::move(control), 300, TRUE), S_OK);
    CMessageChunk chunk;
    DWORD appId, blobId;
    BOOL retry = FALSE;
    CMessageBlob* giveUp;
    ASSERT_EQ(q.GetNextChunk(300, 0, 1352, &appId, &blobId, &retry, &chunk, &giveUp), S_OK);
    EXPECT_EQ(blobId, 3u); // control packets go first
    EXPECT_EQ(q.FreeBlob(999, 0, 2), S_OK); // any bridge's list
    // Blob 2 was already freed by the call above, so a second free fails, and a rewind or removal
    // then cannot find it.
    EXPECT_EQ(q.FreeBlob(300, 0, 2), E_INVALIDARG);
    EXPECT_EQ(q.RewindBlob(0, 2, 0), P2P_E_BLOB_NOT_FOUND);
    // Removing hands the blob back once; a second removal of the same id returns nothing.
    EXPECT_NE(q.RemoveAndReturnBlob(0, 1), nullptr);
    EXPECT_EQ(q.RemoveAndReturnBlob(0, 1), nullptr);
}

// After a move, a short remainder queued behind an older blob that went out on
// the old bridge waits for it; 120 s after the move the older one is given up.
TEST(OutgoingQueueTest, HoldBackAfterABridgeMove)
{
    // Both blobs are queued on bridge 256, and the older blob 10 is always 2000 bytes. A 3000-byte
    // follower is held back after the move; a 6000-byte one is not.
    struct Case {
        size_t size;
        bool waits;
    } cases[] = {{3000, true}, {6000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        CVirtualP2PClock clock;
        COutgoingMessageQueue q;
        ASSERT_EQ(q.QueueBlob(DataBlob(10, 2000), 256, FALSE), S_OK);
        ASSERT_EQ(q.QueueBlob(DataBlob(11, c.size), 256, FALSE), S_OK);
        CMessageChunk chunk;
        DWORD appId, blobId;
        BOOL retry = FALSE;
        CMessageBlob* giveUp = nullptr;
        // The older blob goes out whole on bridge 256, then the bridge goes away.
        ASSERT_EQ(q.GetNextChunk(256, 0, 2000, &appId, &blobId, &retry, &chunk, &giveUp), S_OK);
        ASSERT_EQ(blobId, 10u);
        q.MoveBlobsBetweenBridges(256, 257);
        EXPECT_EQ(q.HasDataForBridge(257, &retry), !c.waits);
        EXPECT_EQ(retry, c.waits);
        if (!c.waits) continue;
        // The queue's hold-back follows this clock: 119999 ms is still inside the 120 s wait, and
        // 2 ms more passes it.
        clock.Advance(119999);
        EXPECT_FALSE(q.HasDataForBridge(257, &retry));
        clock.Advance(2);
        ASSERT_TRUE(q.HasDataForBridge(257, &retry));
        retry = FALSE;
        ASSERT_EQ(q.GetNextChunk(257, 0, 1352, &appId, &blobId, &retry, &chunk, &giveUp), S_OK);
        EXPECT_EQ(blobId, 11u);
        ASSERT_NE(giveUp, nullptr);
        EXPECT_EQ(giveUp->GetBlobId(), 10u);
        // Given up once: the next chunk hands out nothing to give up.
        ASSERT_EQ(q.GetNextChunk(257, 0, 1352, &appId, &blobId, &retry, &chunk, &giveUp), S_OK);
        EXPECT_EQ(giveUp, nullptr);
    }
}

} // namespace
