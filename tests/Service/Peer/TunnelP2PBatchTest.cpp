// Frames the TAP reader hands over in one batch: the direct tunnel holds them
// in its send buffer and sends them in one call at the batch's end (a full
// buffer goes earlier), in order, none relayed; frames held by a tunnel that
// ends before the batch's end go relayed, each once, ahead of later frames.
#include <gtest/gtest.h>

#include <thread>

#include "DirectTunnelRig.h"
#include "Host.h"
#include "HostModule.h"

using namespace dtest;

namespace {

const DWORD kLow = Ip("10.0.0.2");
const DWORD kHigh = Ip("10.0.0.9");

// The rig connected, a frame each way through, and the batch-end function set.
class DirectTunnelBatches : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        RigOptions o;
        o.socketType = GetParam();
        o.compress = "1";
        rig.reset(new DirectTunnelRig(kLow, kHigh, o));
        rig->MakeTheirs();
        rig->MakeOurs();
        ASSERT_TRUE(rig->WaitFor(
            [&] { return rig->peer->GetState() == CPeerObj::STATE_DIRECT && rig->them.switched.load(); }));
        // A TCP peer socket sends once its thread has seen the connection:
        // until then frames go relayed. Probe first.
        ASSERT_TRUE(rig->WaitFor([&] {
            size_t got = rig->them.Frames();
            int relayed = rig->relayedToThem.load();
            Bytes p = DirectTunnelRig::Frame(rig->host, rig->other, 999, 64);
            rig->peer->OnHostMessage(p.data(), 64);
            rig->router.Drain();
            return rig->WaitFor([&] { return rig->them.Frames() > got; }, 2000) &&
                   rig->relayedToThem.load() == relayed;
        }));
        HostModule::SetBatchEnd(PeerModule::OnHostBatchEnd);
    }
    void TearDown() override
    {
        HostModule::SetBatchEnd(nullptr);
        rig.reset();
    }

    // Frames numbered first.. of varied sizes, compressible and random, handed
    // over as the reader does, without the batch's end.
    std::vector<Bytes> Hand(DWORD first, DWORD count)
    {
        std::vector<Bytes> frames;
        for (DWORD i = first; i < first + count; i++) {
            DWORD size = 64 + (i * 397) % 1251;
            frames.push_back(DirectTunnelRig::Frame(rig->host, rig->other, i, size, i % 2 == 0));
            CHost::RouteFrame(frames.back().data(), size, PeerModule::SendHostMessage, PeerModule::SendBroadcastMessage,
                              nullptr);
        }
        return frames;
    }
    // The frames the other side got from `from` on.
    std::vector<Bytes> Got(size_t from)
    {
        std::lock_guard<std::mutex> g(rig->them.lock);
        return std::vector<Bytes>(rig->them.frames.begin() + static_cast<long>(from), rig->them.frames.end());
    }

    // Their sequence numbers, for a readable failure.
    static std::vector<DWORD> Seqs(const std::vector<Bytes>& frames)
    {
        std::vector<DWORD> seqs;
        for (const Bytes& f : frames) seqs.push_back(DirectTunnelRig::Seq(f));
        return seqs;
    }

    std::unique_ptr<DirectTunnelRig> rig;
};

// TCP only: a UDP peer socket does not see the other end go.
class DirectTunnelBatchEnds : public DirectTunnelBatches {};

} // namespace

TEST_P(DirectTunnelBatches, SentAtTheBatchEndInOrderAndAFullBufferEarlier)
{
    const size_t before = rig->them.Frames();
    const int relayed = rig->relayedToThem.load();
    // 32 frames fill the buffer: the 33rd sends them and waits itself.
    std::vector<Bytes> sent = Hand(1, 40);
    ASSERT_TRUE(rig->WaitFor([&] { return rig->them.Frames() == before + 32; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(before + 32, rig->them.Frames()) << "held until the batch's end";
    CHost::OnReadBatchEnd();
    ASSERT_TRUE(rig->WaitFor([&] { return rig->them.Frames() == before + 40; }));
    EXPECT_EQ(sent, Got(before));
    EXPECT_EQ(relayed, rig->relayedToThem.load()) << "none relayed";

    // The next batch, after the end: only its own frames, sent at its end.
    sent = Hand(41, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(before + 40, rig->them.Frames());
    CHost::OnReadBatchEnd();
    ASSERT_TRUE(rig->WaitFor([&] { return rig->them.Frames() == before + 43; }));
    EXPECT_EQ(sent, Got(before + 40));

    // Outside a batch a frame leaves at once, as before.
    Bytes alone = DirectTunnelRig::Frame(rig->host, rig->other, 44, 500);
    rig->peer->OnHostMessage(alone.data(), 500);
    ASSERT_TRUE(rig->WaitFor([&] { return rig->them.Frames() == before + 44; }));
    EXPECT_EQ(relayed, rig->relayedToThem.load());
}

// The direct tunnel ends while it holds part of a batch: the held frames go
// relayed (decrypted again) at that moment, so the same batch's later frames,
// relayed at once, and the next batch's follow them: each once, in order.
TEST_P(DirectTunnelBatchEnds, HeldFramesOfAnEndedTunnelGoRelayedBeforeLaterOnes)
{
    const size_t before = rig->them.Frames();
    const int relayed = rig->relayedToThem.load();
    std::vector<Bytes> sent = Hand(1, 20);
    rig->theirs->Close(E_PEER_CLOSED);
    ASSERT_TRUE(rig->OursEnded());
    std::vector<Bytes> later = Hand(21, 5);
    CHost::OnReadBatchEnd();
    std::vector<Bytes> next = Hand(26, 5);
    CHost::OnReadBatchEnd();
    sent.insert(sent.end(), later.begin(), later.end());
    sent.insert(sent.end(), next.begin(), next.end());
    ASSERT_TRUE(rig->WaitFor([&] { return rig->them.Frames() == before + 30; }));
    EXPECT_EQ(Seqs(sent), Seqs(Got(before)));
    EXPECT_TRUE(sent == Got(before)) << "the frames' bytes";
    EXPECT_EQ(relayed + 30, rig->relayedToThem.load());
}

INSTANTIATE_TEST_SUITE_P(Sockets, DirectTunnelBatches, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 1 ? "Tcp" : "Udp"; });
INSTANTIATE_TEST_SUITE_P(Sockets, DirectTunnelBatchEnds, ::testing::Values(1),
                         [](const ::testing::TestParamInfo<int>&) { return "Tcp"; });
