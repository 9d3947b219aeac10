// One transport against hand-made chunks on an in-memory bridge: round-trip
// measurement, nonce checks, bridge loss, duplicates, NAKs, the RAK rounds,
// receive time-outs and the refusals.
#include <gtest/gtest.h>

#include "TransportTestKit.h"

namespace {

const GUID kToken = {0x1234ABCD, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

std::vector<BYTE> NonceChunk(const GUID& token)
{
    TLPHEADER h{};
    h.blobId = 77;
    h.flags = TLP_NONCE;
    SetNonceToken(&h, token);
    return MakeChunk(h);
}

// A control packet of the peer, with its own packet id, about blob wordA.
std::vector<BYTE> ControlChunk(DWORD packetId, DWORD flags, DWORD wordA = 0)
{
    TLPHEADER h{};
    h.blobId = packetId;
    h.flags = flags;
    h.wordA = wordA;
    return MakeChunk(h);
}

// A transport whose bridge has connected and whose peer's nonce matched.
struct CConnected {
    explicit CConnected(bool matchNonce = true) : bridge(GenerateBridgeId(), &t)
    {
        bridge.clock = &clock;
        EXPECT_EQ(t.AddBridge(&bridge, &kToken), S_OK);
        bridge.ReportState(eBridgeConnected);
        clock.RunDue();
        if (matchNonce) {
            bridge.Deliver(NonceChunk(kToken));
            clock.RunDue();
        }
        bridge.sent.clear();
    }
    // The chunks the bridge sent with any of these flags.
    std::vector<TLPHEADER> SentWith(DWORD flags) const
    {
        std::vector<TLPHEADER> out;
        for (auto& c : bridge.sent)
            if (HeaderOf(c).flags & flags) out.push_back(HeaderOf(c));
        return out;
    }
    // The data chunks the bridge sent.
    std::vector<TLPHEADER> DataSent() const
    {
        std::vector<TLPHEADER> out;
        for (auto& c : bridge.sent)
            if (!IsControlChunk(HeaderOf(c))) out.push_back(HeaderOf(c));
        return out;
    }
    DWORD SendBlob(size_t size)
    {
        std::vector<BYTE> data(size, 0x42);
        DWORD id = 0;
        EXPECT_EQ(t.Send(0, 0, data.data(), size, &id, 0, 1), S_OK);
        clock.RunDue();
        return id;
    }
    std::vector<BYTE> Ack(DWORD blobId, DWORD echoed, uint64_t size, DWORD flags = TLP_ACK)
    {
        TLPHEADER h{};
        h.blobId = 5000 + blobId % 1000;
        h.flags = flags;
        h.wordA = blobId;
        h.wordB = echoed;
        h.wordC = size;
        return MakeChunk(h);
    }

    CVirtualP2PClock clock;
    CMemoryBridge bridge;
    CTestSession t;
};

TEST(P2PTransportTest, RoundTripTimeAndAckTimeOut)
{
    CConnected c;
    EXPECT_EQ(c.t.GetSrtt(), 0u);
    struct Step {
        int64_t sampleMs; // now - echoed time
        DWORD srtt;
        DWORD ackTimeout;
    } steps[] = {
        {3000, 3000, 30000},   // 4 x 3000 is below the 30 s start
        {30000, 6375, 30000},  // 3000 + 27000 / 8
        {-5, 6375, 30000},     // a time from the future: no sample
        {90001, 6375, 30000},  // beyond the cap: no sample
        {90000, 16828, 67312}, // 6375 + 83625 / 8
        {90000, 25974, 90000}, // 4 x SRTT passes 90000: capped
        {0, 22727, 90000},     // 25974 - 25974 / 8 (arithmetic shift); the time-out never shrinks
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.sampleMs);
        DWORD id = c.SendBlob(10);
        c.bridge.Deliver(c.Ack(id, static_cast<DWORD>(c.clock.Now() - s.sampleMs), 10));
        EXPECT_EQ(c.t.GetSrtt(), s.srtt);
        EXPECT_EQ(c.t.GetAckTimeout(), s.ackTimeout);
        ASSERT_FALSE(c.t.recorder.sends.empty());
        EXPECT_EQ(c.t.recorder.sends.back().blobId, id);
        EXPECT_EQ(c.t.recorder.sends.back().hr, S_OK);
    }
    P2PTRANSPORTINFO info;
    ASSERT_EQ(c.t.GetTransportInfo(0, &info), S_OK);
    EXPECT_EQ(info.rtt, 22727u);
    EXPECT_EQ(info.maxChunkSize, 1400u);
}

TEST(P2PTransportTest, BridgeFailsOnWrongNonceOrDataBeforeIt)
{
    GUID other = kToken;
    other.Data4[7] ^= 1;
    struct Case {
        const char* name;
        std::vector<BYTE> first;
        HRESULT expected;
    } cases[] = {
        {"nonce with another token", NonceChunk(other), P2P_E_NONCE_MISMATCH},
        {"data before the nonce", MakeChunk(DataHeader(9, 0, 4, 4), {1, 2, 3, 4}), P2P_E_CONNECTION_RESET},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CConnected c(false);
        // The bridge sent its own nonce when it connected.
        ASSERT_EQ(c.bridge.closed, false);
        c.bridge.Deliver(k.first);
        ASSERT_EQ(c.t.recorder.connectFailed.size(), 1u);
        EXPECT_EQ(c.t.recorder.connectFailed[0].hr, k.expected);
        EXPECT_EQ(c.t.recorder.connectFailed[0].kind, P2P_BRIDGE_KIND_DIRECT);
        EXPECT_EQ(c.t.recorder.connectFailed[0].defaultKind, 0u);
        EXPECT_TRUE(c.bridge.closed);
        EXPECT_EQ(c.t.GetBridgeProps(c.bridge.GetBridgeId()), nullptr);
        EXPECT_TRUE(c.t.recorder.received.empty());
    }
}

// A listening bridge asks before it chooses among its candidate connections:
// the same check as a received nonce, with no effect on the bridge.
TEST(P2PTransportTest, CandidateProofIsTheNonceCheck)
{
    GUID other = kToken;
    other.Data4[0] ^= 0x80;
    const std::vector<BYTE> right = NonceChunk(kToken);
    struct Case {
        const char* name;
        const GUID* token; // the bridge's set-up token
        std::vector<BYTE> chunk;
        bool nullChunk;
        HRESULT expected;
    } cases[] = {
        {"the nonce with the token", &kToken, right, false, S_OK},
        {"a nonce with another token", &kToken, NonceChunk(other), false, P2P_E_NONCE_MISMATCH},
        {"data instead of the nonce", &kToken, MakeChunk(DataHeader(9, 0, 4, 4), {1, 2, 3, 4}), false,
         P2P_E_NONCE_MISMATCH},
        {"the nonce cut short", &kToken, std::vector<BYTE>(right.begin(), right.begin() + 40), false,
         P2P_E_NONCE_MISMATCH},
        {"is a proof needed", &kToken, {}, true, P2P_E_NONCE_MISMATCH},
        {"no token to prove", nullptr, NonceChunk(other), false, S_FALSE},
    };
    struct CPair { // the session goes first: it closes the bridge it still holds
        CMemoryBridge bridge{GenerateBridgeId(), &t};
        CTestSession t;
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CPair p;
        ASSERT_EQ(p.t.AddBridge(&p.bridge, k.token), S_OK);
        EXPECT_EQ(p.t.CheckSetupNonce(p.bridge.GetBridgeId(), k.nullChunk ? nullptr : k.chunk.data(), k.chunk.size()),
                  k.expected);
        EXPECT_FALSE(p.bridge.closed);
        EXPECT_TRUE(p.t.recorder.connectFailed.empty());
    }
    CTestSession t;
    EXPECT_EQ(t.CheckSetupNonce(GenerateBridgeId(), right.data(), right.size()), P2P_E_NO_BRIDGE);
}

TEST(P2PTransportTest, LosingTheDefaultBridgeMovesQueuedBlobs)
{
    for (bool another : {true, false}) {
        SCOPED_TRACE(another ? "another active bridge" : "no other bridge");
        CVirtualP2PClock clock;
        CMemoryBridge fast(GenerateBridgeId(), nullptr, 75), slow(GenerateBridgeId(), nullptr, 20);
        CTestSession t;
        fast.SetEventSink(&t);
        slow.SetEventSink(&t);
        fast.clock = slow.clock = &clock;
        t.AddBridge(&fast, &kToken);
        fast.ReportState(eBridgeConnected);
        fast.Deliver(NonceChunk(kToken));
        if (another) {
            t.AddBridge(&slow, &kToken);
            slow.ReportState(eBridgeConnected);
            slow.Deliver(NonceChunk(kToken));
        }
        clock.RunDue();
        ASSERT_EQ(t.GetDefaultBridgeId(), fast.GetBridgeId());
        fast.ready = false; // blobs stay queued
        std::vector<BYTE> data(3000, 1);
        DWORD id;
        ASSERT_EQ(t.Send(0, 0, data.data(), data.size(), &id, 0, 1), S_OK);
        clock.RunDue();
        t.recorder.changes.clear();
        fast.ReportState(eBridgeDisconnected);
        clock.RunDue();
        EXPECT_TRUE(fast.closed);
        ASSERT_EQ(t.recorder.changes.size(), 1u);
        EXPECT_EQ(t.GetOutgoingCount(), 1u);
        if (another) {
            EXPECT_EQ(t.GetDefaultBridgeId(), slow.GetBridgeId());
            EXPECT_EQ(t.recorder.changes[0].kind, P2P_BRIDGE_KIND_DIRECT);
            EXPECT_EQ(t.recorder.changes[0].type, P2P_BRIDGE_TYPE_TCP);
            size_t dataChunks = 0;
            for (auto& s : slow.sent)
                if (!IsControlChunk(HeaderOf(s))) ++dataChunks;
            EXPECT_EQ(dataChunks, 3u); // the moved blob went out on the other bridge
        } else {
            EXPECT_EQ(t.GetDefaultBridgeId(), 0u);
            EXPECT_EQ(t.recorder.changes[0].kind, 0u);
            EXPECT_EQ(t.recorder.changes[0].type, 0u);
            EXPECT_EQ(t.recorder.changes[0].flags, 0u);
        }
    }
}

// The default bridge itself fails to connect (a real bridge does when a
// later endpoint message of the peer names nothing usable): the session hears
// the failure with the default bridge's kind, then that there is a new
// default bridge or none.
TEST(P2PTransportTest, DefaultBridgeThatFailsIsReportedWithItsKind)
{
    for (bool another : {false, true}) {
        SCOPED_TRACE(another ? "another active bridge" : "no other bridge");
        CMemoryBridge slow(GenerateBridgeId(), nullptr, 20);
        CConnected c;
        const GUID otherToken = {0x99, 0x11, 0x22, {9, 8, 7, 6, 5, 4, 3, 2}};
        slow.SetEventSink(&c.t);
        slow.clock = &c.clock;
        if (another) {
            ASSERT_EQ(c.t.AddBridge(&slow, &otherToken), S_OK);
            slow.ReportState(eBridgeConnected);
            slow.Deliver(NonceChunk(otherToken));
            c.clock.RunDue();
        }
        ASSERT_EQ(c.t.GetDefaultBridgeId(), c.bridge.GetBridgeId());
        c.t.recorder.changes.clear();
        c.bridge.ReportState(eBridgeConnectFailed, E_FAIL);
        ASSERT_EQ(c.t.recorder.connectFailed.size(), 1u);
        EXPECT_EQ(c.t.recorder.connectFailed[0].kind, P2P_BRIDGE_KIND_DIRECT);
        EXPECT_EQ(c.t.recorder.connectFailed[0].type, P2P_BRIDGE_TYPE_TCP);
        EXPECT_EQ(c.t.recorder.connectFailed[0].defaultKind, P2P_BRIDGE_KIND_DIRECT);
        EXPECT_EQ(c.t.recorder.connectFailed[0].hr, E_FAIL);
        EXPECT_TRUE(c.bridge.closed);
        ASSERT_EQ(c.t.recorder.changes.size(), 1u);
        EXPECT_EQ(c.t.recorder.changes[0].kind, another ? P2P_BRIDGE_KIND_DIRECT : 0u);
        EXPECT_EQ(c.t.GetDefaultBridgeId(), another ? slow.GetBridgeId() : 0u);
    }
}

// A new bridge that fails before its NONCE went out takes the NONCE along:
// sent on the default bridge, its token would be checked against the peer's
// default bridge and fail that one.
TEST(P2PTransportTest, FailedBridgeTakesItsQueuedNonceAlong)
{
    CConnected c;
    const GUID otherToken = {0x99, 0x11, 0x22, {9, 8, 7, 6, 5, 4, 3, 2}};
    CMemoryBridge late(GenerateBridgeId(), &c.t);
    late.clock = &c.clock;
    late.ready = false; // its NONCE stays queued
    ASSERT_EQ(c.t.AddBridge(&late, &otherToken), S_OK);
    late.ReportState(eBridgeConnected);
    c.clock.RunDue();
    ASSERT_EQ(c.t.GetOutgoingCount(), 1u);
    late.ReportState(eBridgeConnectFailed, P2P_E_TIMEOUT);
    c.clock.RunUntilIdle(1000);
    EXPECT_TRUE(c.SentWith(TLP_NONCE).empty());
    EXPECT_EQ(c.t.GetOutgoingCount(), 0u);
    ASSERT_EQ(c.t.recorder.connectFailed.size(), 1u);
    EXPECT_EQ(c.t.recorder.connectFailed[0].defaultKind, P2P_BRIDGE_KIND_DIRECT);
    // The default bridge carries on.
    DWORD id = c.SendBlob(100);
    EXPECT_EQ(c.DataSent().size(), 1u);
    EXPECT_EQ(c.DataSent()[0].blobId, id);
}

TEST(P2PTransportTest, CancelSendOfAnUnknownBlobSendsNothing)
{
    CConnected c;
    EXPECT_EQ(c.t.CancelSend(0, 123456), E_INVALIDARG);
    c.clock.RunDue();
    EXPECT_TRUE(c.bridge.sent.empty());
    // A queued one is cancelled with a CAN.
    c.bridge.ready = false;
    DWORD id = c.SendBlob(100);
    EXPECT_EQ(c.t.CancelSend(0, id), S_OK);
    c.bridge.ready = true;
    c.clock.Advance(10000);
    auto cans = c.SentWith(TLP_CAN);
    ASSERT_EQ(cans.size(), 1u);
    EXPECT_EQ(cans[0].wordA, id);
    EXPECT_EQ(c.t.GetOutgoingCount(), 0u);
}

TEST(P2PTransportTest, ADeliveredBlobIsAcknowledgedAgainNotDeliveredAgain)
{
    CConnected c;
    std::vector<BYTE> first(1352, 1), last(648, 2);
    auto chunk0 = MakeChunk(DataHeader(4000, 0, 2000, 1352), first);
    auto chunk1 = MakeChunk(DataHeader(4000, 1352, 2000, 648), last);
    c.bridge.Deliver(chunk0);
    c.bridge.Deliver(chunk1);
    c.clock.RunDue();
    ASSERT_EQ(c.t.recorder.received.size(), 1u);
    EXPECT_TRUE(c.t.IsInReceivedRing(4000));
    for (auto& again : {chunk0, chunk1, MakeChunk(DataHeader(4000, 1500, 2000, 500), std::vector<BYTE>(500))}) {
        c.bridge.Deliver(again);
    }
    // A middle chunk of it is dropped without an answer.
    c.bridge.Deliver(MakeChunk(DataHeader(4000, 500, 2000, 100), std::vector<BYTE>(100)));
    c.clock.RunDue();
    EXPECT_EQ(c.t.recorder.received.size(), 1u);
    auto acks = c.SentWith(TLP_ACK);
    ASSERT_EQ(acks.size(), 4u); // completion, first chunk again, last chunk again, the RAK round's tail
    for (auto& a : acks) {
        EXPECT_EQ(a.wordA, 4000u);
        EXPECT_EQ(a.wordC, 2000u);
    }
    EXPECT_EQ(c.t.GetIncomingCount(), 0u);
}

TEST(P2PTransportTest, OutOfOrderChunksGetOneNakPerSecond)
{
    CConnected c;
    c.bridge.Deliver(MakeChunk(DataHeader(4100, 1352, 5000, 1352), std::vector<BYTE>(1352)));
    c.clock.Advance(500);
    c.bridge.Deliver(MakeChunk(DataHeader(4100, 2704, 5000, 1352), std::vector<BYTE>(1352)));
    c.clock.RunDue();
    auto naks = c.SentWith(TLP_NAK);
    ASSERT_EQ(naks.size(), 1u);
    EXPECT_EQ(naks[0].wordA, 4100u);
    EXPECT_EQ(naks[0].wordC, 0u);
    c.clock.Advance(600);
    c.bridge.Deliver(MakeChunk(DataHeader(4100, 2704, 5000, 1352), std::vector<BYTE>(1352)));
    c.clock.RunDue();
    EXPECT_EQ(c.SentWith(TLP_NAK).size(), 2u);
}

// ACKs had been flowing, then the peer falls silent: a RAK after the ACK
// time-out, a second after another, repeated every 10 s, and 60 s after the
// second every waiting blob fails.
TEST(P2PTransportTest, SilentPeerFailsBlobsAfterTheRakRounds)
{
    CConnected c;
    DWORD first = c.SendBlob(100);
    c.bridge.Deliver(c.Ack(first, c.clock.Now(), 100));
    ASSERT_EQ(c.t.recorder.sends.size(), 1u);
    c.t.recorder.sends.clear();
    DWORD id = c.SendBlob(100);
    DWORD id2 = c.SendBlob(3000);
    struct Step {
        uint64_t advance;
        size_t raks;
        size_t failed;
    } steps[] = {
        {29999, 0, 0}, {1, 1, 0}, {29999, 1, 0}, {1, 2, 0}, // RAK, RAK
        {9999, 2, 0},  {1, 3, 0}, {39999, 6, 0}, {1, 7, 0}, // asked again every 10 s
        {9999, 7, 0},  {1, 7, 2},                           // 60 s after the second
    };
    for (const Step& s : steps) {
        c.clock.Advance(s.advance);
        SCOPED_TRACE(c.clock.Elapsed());
        EXPECT_EQ(c.SentWith(TLP_RAK).size(), s.raks);
        EXPECT_EQ(c.t.recorder.sends.size(), s.failed);
    }
    for (const SendEvent& e : c.t.recorder.sends) {
        EXPECT_EQ(e.hr, P2P_E_TRANSPORT_FAILURE);
        EXPECT_TRUE(e.blobId == id || e.blobId == id2);
    }
    EXPECT_TRUE(c.t.errors.empty()); // session 0's cookie is 0: no transport error
    EXPECT_EQ(c.t.GetOutgoingCount(), 0u);
    EXPECT_EQ(c.t.GetUnackedCount(), 0u);
    EXPECT_TRUE(c.clock.RunUntilIdle(600000));
}

// The two RAKs of a round and their answers lost, a repeat in the last
// chance is answered: the blob's tail goes out again and completes it.
TEST(P2PTransportTest, RakRepeatedInTheLastChanceSavesTheBlob)
{
    CConnected c;
    DWORD first = c.SendBlob(100);
    c.bridge.Deliver(c.Ack(first, c.clock.Now(), 100));
    c.t.recorder.sends.clear();
    DWORD id = c.SendBlob(3000);
    c.clock.Advance(60000 + 10000); // RAK, RAK, and the first repeat
    auto raks = c.SentWith(TLP_RAK);
    ASSERT_EQ(raks.size(), 3u);
    c.bridge.sent.clear();
    c.bridge.Deliver(c.Ack(raks[2].blobId, raks[2].wordA, 0, TLP_ACK | TLP_RAK));
    c.clock.RunDue();
    std::vector<TLPHEADER> data = c.DataSent();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].blobId, id);
    EXPECT_EQ(data[0].offset, 2500u);
    c.bridge.Deliver(c.Ack(id, data[0].wordA, 3000));
    c.clock.Advance(120000); // long past the last chance: nothing fails, no RAK more
    ASSERT_EQ(c.t.recorder.sends.size(), 1u);
    EXPECT_EQ(c.t.recorder.sends[0].hr, S_OK);
    EXPECT_TRUE(c.SentWith(TLP_RAK).empty());
    EXPECT_TRUE(c.clock.RunUntilIdle(600000));
}

// The answer to a RAK sends the last 500 bytes of every old blob again; the
// peer, which had delivered it, acknowledges that tail.
TEST(P2PTransportTest, RakAnswerResendsTheTailOfOldBlobs)
{
    CConnected c;
    DWORD id = c.SendBlob(3000);
    c.bridge.sent.clear();
    c.clock.Advance(30000);
    auto raks = c.SentWith(TLP_RAK);
    ASSERT_EQ(raks.size(), 1u);
    c.bridge.Deliver(c.Ack(raks[0].blobId, raks[0].wordA, 0, TLP_ACK | TLP_RAK));
    c.clock.RunDue();
    EXPECT_TRUE(c.t.recorder.sends.empty()); // the ACK of a control packet completes nothing
    std::vector<TLPHEADER> data = c.DataSent();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].blobId, id);
    EXPECT_EQ(data[0].offset, 2500u);
    EXPECT_EQ(data[0].payloadLength, 500u);
    c.bridge.Deliver(c.Ack(id, data[0].wordA, 3000));
    ASSERT_EQ(c.t.recorder.sends.size(), 1u);
    EXPECT_EQ(c.t.recorder.sends[0].hr, S_OK);
    EXPECT_EQ(c.t.recorder.sends[0].sent, 3000u);
    c.bridge.Deliver(c.Ack(id, data[0].wordA, 3000)); // a repeated ACK raises nothing
    EXPECT_EQ(c.t.recorder.sends.size(), 1u);
    EXPECT_TRUE(c.clock.RunUntilIdle(600000));
}

TEST(P2PTransportTest, RefusedBlobsAreAnsweredWithAnErr)
{
    CConnected c;
    c.bridge.Deliver(MakeChunk(DataHeader(4200, 0, 2 * 1024 * 1024, 100), std::vector<BYTE>(100)));
    c.clock.RunDue();
    auto errs = c.SentWith(TLP_ERR);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].wordA, 4200u);
    EXPECT_EQ(static_cast<HRESULT>(errs[0].wordB), E_INVALIDARG);
    EXPECT_EQ(c.t.GetIncomingCount(), 0u);
    // Its later chunks are dropped, its first chunk again answered with the ERR.
    c.bridge.Deliver(MakeChunk(DataHeader(4200, 0, 2 * 1024 * 1024, 100), std::vector<BYTE>(100)));
    c.clock.RunDue();
    EXPECT_EQ(c.SentWith(TLP_ERR).size(), 2u);
    EXPECT_EQ(c.SentWith(TLP_ACK).size(), 0u);

    // Blobs of another session are never queued.
    std::vector<BYTE> data(10, 1);
    DWORD id = 0;
    EXPECT_EQ(c.t.Send(7, 0, data.data(), data.size(), &id, 0, 1), E_INVALIDARG);
    EXPECT_EQ(c.t.GetOutgoingCount(), 0u);
    EXPECT_EQ(c.t.Send(0, 0, nullptr, 10, &id, 0, 1), E_INVALIDARG);
    EXPECT_EQ(c.t.Send(0, 0, data.data(), 0, &id, 0, 1), E_INVALIDARG);
}

TEST(P2PTransportTest, StalledReceiveTimesOut)
{
    CConnected c;
    c.bridge.Deliver(MakeChunk(DataHeader(4300, 0, 5000, 1352), std::vector<BYTE>(1352)));
    // A first chunk out of order makes a blob that times out as well.
    c.bridge.Deliver(MakeChunk(DataHeader(4301, 1352, 5000, 1352), std::vector<BYTE>(1352)));
    c.clock.Advance(119999);
    EXPECT_TRUE(c.t.recorder.received.empty());
    c.clock.Advance(2);
    ASSERT_EQ(c.t.recorder.received.size(), 2u);
    EXPECT_EQ(c.t.recorder.received[0].hr, P2P_E_TIMEOUT);
    EXPECT_EQ(c.t.recorder.received[0].present, 1352u);
    auto errs = c.SentWith(TLP_ERR);
    ASSERT_EQ(errs.size(), 2u);
    EXPECT_EQ(static_cast<HRESULT>(errs[0].wordB), P2P_E_TIMEOUT);
    EXPECT_EQ(c.t.GetIncomingCount(), 0u);
    EXPECT_TRUE(c.t.IsInReceivedRing(4300));
    EXPECT_TRUE(c.t.IsInReceivedRing(4301));
}

// A blob stuck behind lost chunks while the peer still talks is asked for
// again at the time-out instead of failed; the peer's answer completes it,
// or its CAN (it no longer has the blob) drops it.
TEST(P2PTransportTest, StalledReceiveIsAskedForAgainWhileThePeerTalks)
{
    for (bool peerHasIt : {true, false}) {
        SCOPED_TRACE(peerHasIt ? "peer resends" : "peer cancels");
        CConnected c;
        std::vector<BYTE> first(1352, 1), rest(3648, 2);
        c.bridge.Deliver(MakeChunk(DataHeader(4310, 0, 5000, 1352), first));
        // The peer goes on with other traffic: a RAK every 50 s.
        for (int i = 1; i <= 2; ++i) {
            c.clock.Advance(50000);
            c.bridge.Deliver(ControlChunk(4320 + i, TLP_RAK));
        }
        c.clock.Advance(20001); // 120 s after the last progress
        EXPECT_TRUE(c.t.recorder.received.empty());
        EXPECT_TRUE(c.SentWith(TLP_ERR).empty());
        auto naks = c.SentWith(TLP_NAK);
        ASSERT_EQ(naks.size(), 1u);
        EXPECT_EQ(naks[0].wordA, 4310u);
        EXPECT_EQ(naks[0].wordC, 1352u);
        if (peerHasIt) {
            c.bridge.Deliver(MakeChunk(DataHeader(4310, 1352, 5000, 3648), rest));
            ASSERT_EQ(c.t.recorder.received.size(), 1u);
            EXPECT_EQ(c.t.recorder.received[0].hr, S_OK);
            EXPECT_EQ(c.t.recorder.received[0].present, 5000u);
        } else {
            c.bridge.Deliver(ControlChunk(4330, TLP_CAN, 4310));
            ASSERT_EQ(c.t.recorder.received.size(), 1u);
            EXPECT_EQ(c.t.recorder.received[0].hr, P2P_E_RECEIVE_CANCELLED);
        }
        EXPECT_EQ(c.t.GetIncomingCount(), 0u);
        EXPECT_TRUE(c.clock.RunUntilIdle(600000));
        EXPECT_TRUE(c.SentWith(TLP_ERR).empty());
    }
}

TEST(P2PTransportTest, CancelAndCloseFromThePeer)
{
    CConnected c;
    c.bridge.Deliver(MakeChunk(DataHeader(4400, 0, 5000, 1352), std::vector<BYTE>(1352, 3)));
    c.bridge.Deliver(ControlChunk(4401, TLP_CAN, 4400));
    ASSERT_EQ(c.t.recorder.received.size(), 1u);
    EXPECT_EQ(c.t.recorder.received[0].hr, P2P_E_RECEIVE_CANCELLED);
    EXPECT_EQ(c.t.recorder.received[0].present, 1352u);
    EXPECT_EQ(c.t.GetIncomingCount(), 0u);

    c.bridge.ready = false;
    DWORD id = c.SendBlob(2000);
    c.bridge.Deliver(ControlChunk(4402, TLP_CLOSE));
    ASSERT_EQ(c.t.recorder.closed.size(), 1u);
    ASSERT_EQ(c.t.recorder.sends.size(), 1u);
    EXPECT_EQ(c.t.recorder.sends[0].blobId, id);
    EXPECT_EQ(c.t.recorder.sends[0].hr, P2P_E_CONNECTION_RESET);
}

TEST(P2PTransportTest, BridgeEventsAndDefaults)
{
    CConnected c;
    P2PEndpointList endpoints(3);
    c.t.OnListening(endpoints, 11, 22); // as a bridge raises it
    ASSERT_EQ(c.t.recorder.listening.size(), 1u);
    EXPECT_EQ(std::get<0>(c.t.recorder.listening[0]), 11u);
    EXPECT_EQ(std::get<1>(c.t.recorder.listening[0]), 22u);
    EXPECT_EQ(std::get<2>(c.t.recorder.listening[0]), 3u);
    // The memory bridge overrides none of the NAT-traversal operations.
    CP2PTransportBridge& b = c.bridge;
    P2PEndpointList out;
    EXPECT_EQ(b.PunctureHolesToUpdatedConnectingEndPoints(endpoints, 0), E_NOTIMPL);
    EXPECT_EQ(b.ConnectToUpdatedListeningEndpoints(endpoints), E_NOTIMPL);
    EXPECT_EQ(b.InitiateListenerConnectorSwitch(), E_NOTIMPL);
    EXPECT_EQ(b.OnBridgePeerUDPSwitch(endpoints), E_NOTIMPL);
    EXPECT_EQ(b.P2PListen(0, 0, FALSE), E_NOTIMPL);
    EXPECT_EQ(b.Connect(endpoints, &out), E_NOTIMPL);
    EXPECT_EQ(b.IsListener(), FALSE);
    int type = 0;
    EXPECT_EQ(b.DetachSocket(&type), -1);
    EXPECT_EQ(c.t.OnTransportBridgeStateChange(999999, eBridgeConnected, S_OK, 0), P2P_E_NO_BRIDGE);
    EXPECT_EQ(c.t.AddBridge(&c.bridge, &kToken), E_UNEXPECTED);
    EXPECT_EQ(c.t.SelectBridgeByKind(0, 3), P2P_E_NO_BRIDGE);
    EXPECT_EQ(c.t.SelectBridgeByKind(0, P2P_BRIDGE_KIND_DIRECT), S_OK);
}

// A bridge asked to act on what the peer names; one that cannot reports
// state 3 from inside the call, as a real bridge does when no endpoint named
// is usable, and its record goes at once.
class CNatBridge : public CMemoryBridge {
public:
    explicit CNatBridge(bool fails) : CMemoryBridge(GenerateBridgeId(), nullptr), fails(fails) {}
    HRESULT PunctureHolesToUpdatedConnectingEndPoints(const P2PEndpointList&, WORD) override { return Act(); }
    HRESULT ConnectToUpdatedListeningEndpoints(const P2PEndpointList&) override { return Act(); }
    HRESULT InitiateListenerConnectorSwitch() override { return Act(); }
    HRESULT OnBridgePeerUDPSwitch(const P2PEndpointList&) override { return Act(); }

    const bool fails;
    int calls = 0;

private:
    HRESULT Act()
    {
        ++calls;
        if (!fails) return S_OK;
        ReportState(eBridgeConnectFailed, E_FAIL);
        return E_FAIL;
    }
};

// Each of the peer's endpoint messages reaches every bridge once, though
// bridges fail and go inside the calls: the first one by itself, the second
// closed by the session when it hears of the first failure, the third by
// itself again.
TEST(P2PTransportTest, PeerEndpointsReachEveryBridgeThoughBridgesFailInsideTheCall)
{
    const P2PEndpointList endpoints = {P2PENDPOINT{0, 0, "198.51.100.7", "4000"}};
    struct Road {
        const char* name;
        std::function<void(CP2PTransport&)> call;
    } roads[] = {
        {"connecting endpoints", [&](CP2PTransport& t) { t.OnPeerConnectingEndpoints(endpoints, 4010); }},
        {"UDP switch", [&](CP2PTransport& t) { t.OnPeerUDPSwitch(endpoints); }},
        {"updated listening endpoints", [&](CP2PTransport& t) { t.OnPeerUpdatedListeningEndpoints(endpoints); }},
        {"listener-connector switch", [](CP2PTransport& t) { t.OnPeerListenerConnectorSwitch(); }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        CVirtualP2PClock clock;
        CNatBridge first(true), closedBySession(false), last(true), healthy(false);
        CTestSession t; // closes the bridges left when it goes
        for (CNatBridge* b : {&first, &closedBySession, &last, &healthy}) {
            b->SetEventSink(&t);
            ASSERT_EQ(t.AddBridge(b, &kToken), S_OK);
        }
        t.recorder.onConnectFailed = [&] {
            if (t.recorder.connectFailed.size() == 1) t.RemoveBridge(closedBySession.GetBridgeId());
        };
        road.call(t);
        EXPECT_EQ(first.calls, 1);
        EXPECT_EQ(closedBySession.calls, 0);
        EXPECT_EQ(last.calls, 1);
        EXPECT_EQ(healthy.calls, 1);
        EXPECT_EQ(t.recorder.connectFailed.size(), 2u);
        for (CNatBridge* b : {&first, &closedBySession, &last}) {
            EXPECT_TRUE(b->closed);
            EXPECT_EQ(t.GetBridgeProps(b->GetBridgeId()), nullptr);
        }
        EXPECT_FALSE(healthy.closed);
        ASSERT_NE(t.GetBridgeProps(healthy.GetBridgeId()), nullptr);
    }
}

TEST(P2PTransportTest, BridgeIdsStartAt256AndStayDynamic)
{
    DWORD a = GenerateBridgeId(), b = GenerateBridgeId();
    EXPECT_GE(a, 256u);
    EXPECT_EQ(b, a + 1);
}

} // namespace

namespace {

// A blob fails once: by a failed send on the default bridge or by the peer's
// ERR; the session hears OnSend once, and a transport error only for a blob
// that carries a cookie of its own.
TEST(P2PTransportTest, FailedBlobsAreReportedOnce)
{
    struct Case {
        const char* name;
        bool peerErr; // else the bridge fails the send
        DWORD cookie;
        HRESULT expected;
    } cases[] = {
        {"send failed, no cookie", false, 0, CV_HR(0x80070068)},
        {"send failed, cookie", false, 5, CV_HR(0x80070068)},
        {"peer's ERR, no cookie", true, 0, P2P_E_TIMEOUT},
        {"peer's ERR, cookie", true, 9, P2P_E_TIMEOUT},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CConnected c;
        if (!k.peerErr) c.bridge.sendResult = k.expected;
        std::vector<BYTE> data(2000, 7);
        DWORD id = 0;
        ASSERT_EQ(c.t.SendEx(0, k.cookie, 0, data.data(), data.size(), &id, 0, 1), S_OK);
        c.clock.RunDue();
        if (k.peerErr) {
            TLPHEADER err{};
            err.blobId = 6000;
            err.flags = TLP_ERR;
            err.wordA = id;
            err.wordB = static_cast<DWORD>(k.expected);
            err.wordC = 2000;
            c.bridge.Deliver(MakeChunk(err));
            c.bridge.Deliver(MakeChunk(err)); // repeated: nothing more
        }
        c.clock.RunUntilIdle(600000);
        ASSERT_EQ(c.t.recorder.sends.size(), 1u);
        EXPECT_EQ(c.t.recorder.sends[0].hr, k.expected);
        EXPECT_EQ(c.t.recorder.sends[0].blobId, id);
        EXPECT_EQ(c.t.recorder.sends[0].total, 2000u);
        if (k.peerErr) {
            ASSERT_EQ(c.t.errors.size(), k.cookie ? 1u : 0u);
            if (k.cookie) {
                EXPECT_EQ(c.t.errors[0].total, k.cookie);
            }
        }
        EXPECT_EQ(c.t.GetOutgoingCount(), 0u);
        EXPECT_EQ(c.t.GetUnackedCount(), 0u);
    }
}

// A send that fails on a bridge other than the default one rewinds the blob,
// which goes out again on the default bridge.
TEST(P2PTransportTest, FailedSendOnAnotherBridgeIsResent)
{
    CConnected c;
    c.bridge.ready = false;
    DWORD id = c.SendBlob(100);
    // The chunk as a lost bridge would report it.
    TLPHEADER h = DataHeader(id, 0, 100, 100);
    std::vector<BYTE> bytes = MakeChunk(h, std::vector<BYTE>(100));
    EXPECT_EQ(c.t.OnSent(CV_HR(0x80070068), 999, bytes.data(), bytes.size(), id), S_OK);
    EXPECT_TRUE(c.t.recorder.sends.empty());
    EXPECT_EQ(c.t.GetOutgoingCount(), 1u);
    c.bridge.ready = true;
    c.clock.Advance(10000);
    size_t dataChunks = 0;
    for (auto& s : c.bridge.sent)
        if (HeaderOf(s).blobId == id) ++dataChunks;
    EXPECT_EQ(dataChunks, 1u);
    EXPECT_EQ(c.t.OnSent(S_OK, 0, bytes.data(), 47, id), E_INVALIDARG);
}

} // namespace
