// The scheduler over a hand-made bridge map: round robin, busy bridges, one
// run per burst of signals, and the 10 s retry of a held-back blob.
#include <gtest/gtest.h>

#include "TransportTestKit.h"

namespace {

// The map and the reports the scheduler sees.
class CSchedulerRig : public CP2PTransportPacketSchedulerSink, public CP2PTransportBridgeEventSink {
public:
    CSchedulerRig() : scheduler(this, this, &queue) {}
    ~CSchedulerRig() { map.clear(); }

    CMemoryBridge* AddBridge(DWORD id)
    {
        bridges.push_back(std::make_unique<CMemoryBridge>(id, this));
        CMemoryBridge* b = bridges.back().get();
        b->completeSends = false;
        b->onSend = [this, id](const std::vector<BYTE>&) { log.push_back(id); };
        auto props = std::make_unique<BridgeProps>();
        b->GetBridgeInfo(&props->info);
        props->fActive = true;
        props->bridge = b;
        map[id] = std::move(props);
        return b;
    }
    void Queue(DWORD bridgeId, DWORD blobId, size_t size)
    {
        TLPHEADER h{};
        h.size = size;
        auto blob = std::make_unique<CMessageBlob>(h);
        std::vector<BYTE> data(size, 1);
        blob->SetData(data.data(), size);
        blob->SetBlobId(blobId);
        ASSERT_EQ(queue.QueueBlob(std::move(blob), bridgeId, FALSE), S_OK);
    }

    BridgeMap& GetBridgeMap() override
    {
        ++mapReads;
        return map;
    }
    void OnListening(const P2PEndpointList&, DWORD, DWORD) override {}
    void OnConnectingEndpoints(const P2PEndpointList&, WORD) override {}
    void OnUpdatedListeningEndpoints(const P2PEndpointList&) override {}
    void OnListenerConnectorSwitch() override {}
    void OnUDPSwitchListeningEndpoints(const P2PEndpointList&) override {}
    HRESULT OnReceived(HRESULT, DWORD, const BYTE*, size_t, DWORD) override { return S_OK; }
    HRESULT OnSent(HRESULT hr, DWORD, const BYTE*, size_t, DWORD blobId) override
    {
        reports.push_back({hr, blobId, 0, 0});
        return S_OK;
    }
    HRESULT OnTransportBridgeStateChange(DWORD, EBridgeState, HRESULT, DWORD) override { return S_OK; }

    CVirtualP2PClock clock;
    COutgoingMessageQueue queue;
    std::vector<std::unique_ptr<CMemoryBridge>> bridges;
    BridgeMap map;
    CPacketScheduler scheduler;
    std::vector<DWORD> log; // bridge id of every chunk sent, in order
    std::vector<SendEvent> reports;
    int mapReads = 0;
};

TEST(PacketSchedulerTest, BridgesTakeTurnsOneChunkEachPerPass)
{
    CSchedulerRig rig;
    rig.AddBridge(300);
    rig.AddBridge(301);
    rig.Queue(300, 1, 3 * 1352);
    rig.Queue(301, 2, 2 * 1352);
    rig.scheduler.SignalDataToSend();
    rig.clock.RunDue();
    EXPECT_EQ(rig.log, (std::vector<DWORD>{300, 301, 300, 301, 300}));
    for (auto& b : rig.bridges)
        for (auto& c : b->sent) {
            EXPECT_LE(c.size(), 1400u);
            EXPECT_EQ(HeaderOf(c).wordA, rig.clock.Now()); // data chunks carry their send time
        }
}

TEST(PacketSchedulerTest, ABusyBridgeIsSkipped)
{
    CSchedulerRig rig;
    rig.AddBridge(300)->ready = false;
    rig.AddBridge(301);
    rig.Queue(300, 1, 1352);
    rig.Queue(301, 2, 1352);
    rig.scheduler.SignalDataToSend();
    rig.clock.RunDue();
    EXPECT_EQ(rig.log, (std::vector<DWORD>{301}));
    EXPECT_FALSE(rig.scheduler.IsTimerArmed());
    EXPECT_EQ(rig.clock.PendingCount(), 0u); // nothing retried: the pass simply ended
}

TEST(PacketSchedulerTest, TenSignalsOneRun)
{
    CSchedulerRig rig;
    rig.AddBridge(300);
    rig.Queue(300, 1, 100);
    for (int i = 0; i < 10; ++i) rig.scheduler.SignalDataToSend();
    EXPECT_EQ(rig.clock.PendingCount(), 1u);
    rig.clock.RunDue();
    EXPECT_EQ(rig.log.size(), 1u);
    EXPECT_EQ(rig.mapReads, 2); // one run: the pass that sent, and the pass that found nothing
}

TEST(PacketSchedulerTest, HeldBackBlobRetriesAfterTenSeconds)
{
    CSchedulerRig rig;
    rig.AddBridge(301);
    rig.Queue(300, 1, 2000);
    rig.Queue(300, 2, 3000);
    CMessageChunk chunk;
    DWORD appId, blobId;
    BOOL retry = FALSE;
    CMessageBlob* giveUp;
    ASSERT_EQ(rig.queue.GetNextChunk(300, 0, 2000, &appId, &blobId, &retry, &chunk, &giveUp), S_OK);
    rig.queue.MoveBlobsBetweenBridges(300, 301);
    rig.scheduler.SignalDataToSend();
    rig.clock.RunDue();
    EXPECT_TRUE(rig.log.empty());
    uint64_t in = 0;
    ASSERT_TRUE(rig.clock.HasTimer(&rig.scheduler, P2P_SCHEDULER_TIMER, 0, &in));
    EXPECT_EQ(in, 10000u);
    // Still held when the retry runs; 120 s after the move the older blob is
    // given up (reported as failed from bridge 0) and the younger one goes.
    rig.clock.Advance(10000);
    EXPECT_TRUE(rig.log.empty());
    rig.clock.Advance(110000);
    ASSERT_FALSE(rig.log.empty());
    ASSERT_EQ(rig.reports.size(), 1u);
    EXPECT_EQ(rig.reports[0].blobId, 1u);
    EXPECT_EQ(rig.reports[0].hr, E_FAIL);
}

} // namespace
