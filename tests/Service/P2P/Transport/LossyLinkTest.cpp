// Two transports joined by an in-memory bridge pair with seeded faults: while
// the link carries, however lossy, every blob arrives exactly once and intact
// and its sender hears so once; a cut link fails the blobs it strands with
// P2P_E_TRANSPORT_FAILURE; nothing is reported twice or after the session is
// torn down.
#include <gtest/gtest.h>

#include <map>

#include "TransportTestKit.h"

namespace {

const GUID kToken = {0x8A11CE55, 0x0B0B, 0x4C4C, {0x9D, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};

// Blob i of a run: its index in the first (up to) four bytes, then a pattern.
std::vector<BYTE> BlobContent(uint32_t index, size_t size)
{
    std::vector<BYTE> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = static_cast<BYTE>(index * 131u + i * 7u + (i >> 8));
    for (size_t i = 0; i < size && i < 4; ++i) v[i] = static_cast<BYTE>(index >> (8 * i));
    return v;
}

uint32_t BlobIndex(const std::vector<BYTE>& data)
{
    uint32_t index = 0;
    for (size_t i = 0; i < data.size() && i < 4; ++i) index |= static_cast<uint32_t>(data[i]) << (8 * i);
    return index;
}

// Two sessions, one bridge each, joined by a link; the nonces are exchanged
// on a clean link, so both sides have their default bridge.
struct CLinkedPair {
    explicit CLinkedPair(uint32_t seed)
        : ba(GenerateBridgeId(), &a), bb(GenerateBridgeId(), &b), link(&clock, &ba, &bb, seed)
    {
        a.AddBridge(&ba, &kToken);
        b.AddBridge(&bb, &kToken);
        ba.ReportState(eBridgeConnected);
        bb.ReportState(eBridgeConnected);
        clock.RunUntilIdle(10000);
    }

    CVirtualP2PClock clock;
    CMemoryBridge ba, bb;
    CMemoryLink link;
    CTestSession a, b;
};

struct FaultRow {
    const char* name;
    LinkFaults faults;
    bool cut;      // the link is cut while the blobs travel
    bool lossless; // no chunk is lost: blobs also arrive in sending order
};

const FaultRow kRows[] = {
    {"clean", {}, false, true},
    {"duplicate", {0, 0.10, 0, 0, false}, false, false},
    {"reorder", {0, 0, 0.10, 0, false}, false, false},
    {"delay", {0, 0, 0, 0.10, false}, false, false},
    {"drop", {0.03, 0, 0, 0, false}, false, false},
    {"mixed", {0.02, 0.05, 0.05, 0.05, false}, false, false},
    {"heavy", {0.10, 0.05, 0.05, 0.05, false}, false, false},
    {"ack lost once", {0, 0, 0, 0, true}, false, false},
    {"cut", {}, true, false},
};

struct SizeRow {
    size_t size;
    uint32_t blobs; // per direction
};
const SizeRow kSizes[] = {{1, 40}, {1352, 20}, {1353, 20}, {64 * 1024, 6}, {200 * 1024, 3}};

// More with CV_LOSSY_SEEDS=n.
const uint32_t kSeeds = getenv("CV_LOSSY_SEEDS") ? static_cast<uint32_t>(atoi(getenv("CV_LOSSY_SEEDS"))) : 16;

// One run: both sides queue their blobs at once, the link carries them, and
// the clock runs until nothing is left to do.
void RunOne(const FaultRow& row, const SizeRow& sz, uint32_t seed)
{
    CLinkedPair p(seed);
    ASSERT_NE(p.a.GetDefaultBridgeId(), 0u);
    ASSERT_NE(p.b.GetDefaultBridgeId(), 0u);
    if (row.cut)
        p.clock.Post(30 + seed % 200, [&] { p.link.Cut(); });
    else
        p.link.EnableFaults(row.faults);

    CTestSession* sides[2] = {&p.a, &p.b};
    std::map<DWORD, uint32_t> blobIndex[2]; // sender's blob id -> index
    for (int s = 0; s < 2; ++s)
        for (uint32_t i = 0; i < sz.blobs; ++i) {
            std::vector<BYTE> content = BlobContent(i + (s ? 1000 : 0), sz.size);
            DWORD id = 0;
            ASSERT_EQ(sides[s]->Send(0, 0, content.data(), content.size(), &id, 0, 1), S_OK);
            blobIndex[s][id] = i;
        }
    bool idle = p.clock.RunUntilIdle(4ull * 3600 * 1000);
    EXPECT_TRUE(idle) << "timers still running after four virtual hours";

    for (int s = 0; s < 2; ++s) {
        CTestSession& sender = *sides[s];
        CTestSession& receiver = *sides[1 - s];
        // The sender hears of every blob once: acknowledged whole while the
        // link carries, failed only once it is cut.
        std::map<DWORD, HRESULT> outcome;
        for (const SendEvent& e : sender.recorder.sends) {
            ASSERT_TRUE(blobIndex[s].count(e.blobId)) << "OnSend for unknown blob " << e.blobId;
            ASSERT_FALSE(outcome.count(e.blobId)) << "second OnSend for blob " << e.blobId;
            outcome[e.blobId] = e.hr;
            if (e.hr == S_OK) {
                EXPECT_EQ(e.sent, sz.size);
                EXPECT_EQ(e.total, sz.size);
            } else if (row.cut) {
                EXPECT_EQ(e.hr, P2P_E_TRANSPORT_FAILURE) << "blob " << e.blobId;
            } else {
                ADD_FAILURE() << "blob " << e.blobId << " failed with 0x" << std::hex << e.hr
                              << " on a link that carries";
            }
        }
        EXPECT_EQ(outcome.size(), blobIndex[s].size()) << "blobs without an OnSend";
        // The receiver delivers each blob at most once and intact; every
        // blob while the link carries, and every blob its sender saw
        // acknowledged.
        std::map<uint32_t, int> delivered;
        std::vector<uint32_t> order;
        for (const ReceiveEvent& e : receiver.recorder.received) {
            if (e.hr != S_OK) {
                EXPECT_TRUE(row.cut) << "receive failure 0x" << std::hex << e.hr;
                continue;
            }
            ASSERT_EQ(e.data.size(), sz.size);
            uint32_t index = BlobIndex(e.data) - (s ? 1000 : 0);
            if (sz.size == 1) index = e.data[0] - (s ? (1000 & 0xFF) : 0);
            index &= sz.size == 1 ? 0xFF : 0xFFFFFFFF;
            ASSERT_LT(index, sz.blobs);
            EXPECT_EQ(e.data, BlobContent(index + (s ? 1000 : 0), sz.size)) << "blob " << index << " corrupted";
            EXPECT_EQ(++delivered[index], 1) << "blob " << index << " delivered twice";
            order.push_back(index);
        }
        for (auto& [id, index] : blobIndex[s]) {
            auto o = outcome.find(id);
            if (o != outcome.end() && o->second == S_OK) {
                EXPECT_EQ(delivered[index], 1) << "blob " << index << " acknowledged but never delivered";
            }
        }
        if (!row.cut) {
            EXPECT_EQ(delivered.size(), sz.blobs) << "blobs never delivered";
        }
        if (row.lossless) {
            std::vector<uint32_t> sorted(order);
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(order, sorted) << "clean link: blobs out of sending order";
        }
        EXPECT_EQ(sender.GetOutgoingCount(), 0u);
        EXPECT_EQ(sender.GetUnackedCount(), 0u);
        EXPECT_EQ(receiver.GetIncomingCount(), 0u);
    }
}

// One test per row of faults, so that the rows can run side by side.
class LossyLinkRowTest : public testing::TestWithParam<size_t> {};

TEST_P(LossyLinkRowTest, EveryBlobOnceIntactFailedOnlyWhenCut)
{
    const FaultRow& row = kRows[GetParam()];
    for (const SizeRow& sz : kSizes)
        for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
            SCOPED_TRACE(testing::Message() << "row \"" << row.name << "\", size " << sz.size << ", seed " << seed);
            RunOne(row, sz, seed);
            if (HasFailure()) {
                ADD_FAILURE() << "first failing run: row \"" << row.name << "\", size " << sz.size << ", seed "
                              << seed;
                return;
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Rows, LossyLinkRowTest, testing::Range<size_t>(0, sizeof kRows / sizeof kRows[0]),
                         [](const testing::TestParamInfo<size_t>& info) {
                             std::string name = kRows[info.param].name;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// Torn down in the middle of the traffic: no OnSend or OnReceive follows.
TEST(LossyLinkTest, NothingAfterFailAllSendsAndReceives)
{
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        CLinkedPair p(seed);
        p.link.EnableFaults({0.02, 0.05, 0.05, 0.05, false});
        for (uint32_t i = 0; i < 6; ++i) {
            std::vector<BYTE> content = BlobContent(i, 20000);
            DWORD id;
            ASSERT_EQ(p.a.Send(0, 0, content.data(), content.size(), &id, 0, 1), S_OK);
            ASSERT_EQ(p.b.Send(0, 0, content.data(), content.size(), &id, 0, 1), S_OK);
        }
        p.clock.Advance(50 + seed * 37);
        p.a.FailAllSendsAndReceives(0);
        p.b.FailAllSendsAndReceives(0);
        size_t events[4] = {p.a.recorder.sends.size(), p.a.recorder.received.size(), p.b.recorder.sends.size(),
                            p.b.recorder.received.size()};
        p.clock.RunUntilIdle(3600 * 1000);
        EXPECT_EQ(p.a.recorder.sends.size(), events[0]);
        EXPECT_EQ(p.a.recorder.received.size(), events[1]);
        EXPECT_EQ(p.b.recorder.sends.size(), events[2]);
        EXPECT_EQ(p.b.recorder.received.size(), events[3]);
        EXPECT_EQ(p.a.GetOutgoingCount() + p.a.GetIncomingCount(), 0u);
    }
}

} // namespace
