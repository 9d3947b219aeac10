// The direct bridge over fake inner bridges: forwarding both ways, the 450 s
// connection timer on the virtual clock, the one UDP switch, and the
// registration of "r302" and "r303" under the UdpOnly setting.
#include "DirectTransportBridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FeatureScope.h"
#include "TCPConnectivity.h"
#include "VirtualP2PClock.h"
#include "Window.h"

namespace {

// An inner bridge that records what it is asked and answers as told.
class CFakeInner : public CP2PTransportBridge {
public:
    // The base class keeps the id and the sink. fTCP decides which type, coolness and socket type
    // the fake reports.
    CFakeInner(DWORD id, CP2PTransportBridgeEventSink* sink, BOOL fTCP) : CP2PTransportBridge(id, sink), tcp(fTCP) {}

    // Every forwarding override returns its own number, from 11 to 19, so a test can tell that the
    // direct bridge hands back the inner result unchanged. Each call is also recorded as a string
    // with its arguments.
    HRESULT PunctureHolesToUpdatedConnectingEndPoints(const P2PEndpointList& c, WORD end) override
    {
        calls.push_back("puncture " + std::to_string(c.size()) + " " + std::to_string(end));
        return 11;
    }
    HRESULT ConnectToUpdatedListeningEndpoints(const P2PEndpointList& l) override
    {
        calls.push_back("updated " + std::to_string(l.size()));
        return 12;
    }
    HRESULT InitiateListenerConnectorSwitch() override
    {
        calls.push_back("switch");
        return 13;
    }
    HRESULT OnBridgePeerUDPSwitch(const P2PEndpointList& l) override
    {
        calls.push_back("peer-udp " + std::to_string(l.size()));
        return 14;
    }
    // Listening marks the fake as a listener, so a later failure is a listener's. It returns
    // listenResult, which one case sets to a failure.
    HRESULT P2PListen(DWORD lo, DWORD hi, BOOL udp) override
    {
        calls.push_back("listen " + std::to_string(lo) + " " + std::to_string(hi) + " " + std::to_string(udp));
        listener = TRUE;
        return listenResult;
    }
    HRESULT Connect(const P2PEndpointList& l, P2PEndpointList* out) override
    {
        calls.push_back("connect " + std::to_string(l.size()));
        // One endpoint is added to out, so a caller can see the output list filled through the
        // direct bridge.
        out->push_back(P2PENDPOINT{0, 0, "192.0.2.1", "5000"});
        return 16;
    }
    HRESULT Construct() override { return S_OK; }
    HRESULT Start() override
    {
        calls.push_back("start");
        return 17;
    }
    // Clearing the sink means no event can be raised through this fake after it is closed.
    void Close() override
    {
        calls.push_back("close");
        closed = true;
        m_pSink = nullptr;
    }
    HRESULT Send(const BYTE*, size_t length, DWORD blobId) override
    {
        calls.push_back("send " + std::to_string(length) + " " + std::to_string(blobId));
        return 18;
    }
    HRESULT GetBridgeInfo(P2PBRIDGEINFO* info) override
    {
        if (!info) return E_POINTER;
        info->bridgeId = m_bridgeId;
        info->kind = P2P_BRIDGE_KIND_DIRECT;
        info->type = tcp ? P2P_BRIDGE_TYPE_TCP : P2P_BRIDGE_TYPE_UDP;
        info->baseCoolness = tcp ? 75 : 20;
        return S_OK;
    }
    BOOL IsReadyToSend() override { return 19; }
    BOOL IsListener() override { return listener; }
    // Counts detaches on a fake that is already closed, which the race test checks. It returns 42
    // as its socket, with type 1 for TCP and 2 for UDP.
    int DetachSocket(int* type) override
    {
        if (closed) ++detachedAfterClose;
        *type = tcp ? 1 : 2;
        return 42;
    }

    // Raises an event as the real inner bridge would.
    CP2PTransportBridgeEventSink* Sink() const { return m_pSink; }

    BOOL tcp;
    BOOL listener = FALSE;
    HRESULT listenResult = 15;
    // This is atomic because the tunnel thread reads it inside DetachSocket while the main thread
    // closes the fake.
    std::atomic<bool> closed{false};
    std::vector<std::string> calls;
    // The counter is shared by every fake and never reset, so one late detach in any round shows
    // up in every later check.
    static std::atomic<int> detachedAfterClose;
};
std::atomic<int> CFakeInner::detachedAfterClose{0};

// Every fake made, kept until the test ends (a closed inner bridge would
// delete itself later; the fakes stay readable instead).
std::vector<std::unique_ptr<CFakeInner>> g_inners;
// When this is set to a failure, FakeUdp returns it without making a fake.
HRESULT g_udpFactoryResult = S_OK;

// g_inners owns the fake; the caller only gets a raw pointer to it.
HRESULT MakeFake(CP2PTransportBridge** pp, DWORD id, CP2PTransportBridgeEventSink* sink, BOOL tcp)
{
    g_inners.push_back(std::make_unique<CFakeInner>(id, sink, tcp));
    *pp = g_inners.back().get();
    return S_OK;
}
// Connection types, peer info and GUID are ignored; only the kind matters.
HRESULT FakeTcp(CP2PTransportBridge** pp, DWORD id, CP2PTransportBridgeEventSink* sink, EConnectionType,
                EConnectionType, IPeerInfo*, const GUID*)
{
    return MakeFake(pp, id, sink, TRUE);
}
HRESULT FakeUdp(CP2PTransportBridge** pp, DWORD id, CP2PTransportBridgeEventSink* sink, EConnectionType,
                EConnectionType, IPeerInfo*, const GUID*)
{
    if (FAILED(g_udpFactoryResult)) return g_udpFactoryResult;
    return MakeFake(pp, id, sink, FALSE);
}

// The transport's side: what the direct bridge reports.
class CRecordingSink : public CP2PTransportBridgeEventSink {
public:
    // Equality compares all four fields, so whole vectors of reports can be checked in one
    // EXPECT_EQ.
    struct State {
        DWORD id;
        EBridgeState state;
        HRESULT hr;
        DWORD flags;
        bool operator==(const State& o) const
        {
            return id == o.id && state == o.state && hr == o.hr && flags == o.flags;
        }
    };
    // The results 21, 22 and 23 let the forwarding test see that the sink's answer is passed back
    // down to the inner bridge.
    HRESULT OnReceived(HRESULT, DWORD, const BYTE*, size_t length, DWORD) override
    {
        events.push_back("received " + std::to_string(length));
        return 21;
    }
    HRESULT OnSent(HRESULT hr, DWORD, const BYTE*, size_t length, DWORD blobId) override
    {
        events.push_back("sent " + std::to_string(hr) + " " + std::to_string(length) + " " + std::to_string(blobId));
        return 22;
    }
    HRESULT OnTransportBridgeStateChange(DWORD id, EBridgeState state, HRESULT hr, DWORD flags) override
    {
        states.push_back({id, state, hr, flags});
        return S_OK;
    }
    HRESULT OnBridgeReserved() override { return 23; }
    void OnListening(const P2PEndpointList& l, DWORD lo, DWORD hi) override
    {
        events.push_back("listening " + std::to_string(l.size()) + " " + std::to_string(lo) + " " +
                         std::to_string(hi));
    }
    void OnConnectingEndpoints(const P2PEndpointList& c, WORD end) override
    {
        events.push_back("connecting " + std::to_string(c.size()) + " " + std::to_string(end));
    }
    void OnUpdatedListeningEndpoints(const P2PEndpointList& l) override
    {
        events.push_back("updated " + std::to_string(l.size()));
    }
    void OnListenerConnectorSwitch() override { events.push_back("switch"); }
    void OnUDPSwitchListeningEndpoints(const P2PEndpointList& l) override
    {
        events.push_back("udp-switch " + std::to_string(l.size()));
    }
    std::vector<std::string> events;
    std::vector<State> states;
};

const GUID kGuid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
// Two endpoints, so the recorded strings show "2" wherever a list was passed along.
const P2PEndpointList kTwo = {P2PENDPOINT{0, 1, "198.51.100.10", "4000"}, P2PENDPOINT{0, 0, "192.0.2.5", "4000"}};

class DirectBridgeTest : public ::testing::Test {
protected:
    // The fake factories have to be in place before any bridge is made, because every bridge makes
    // its inner bridge through them.
    void SetUp() override
    {
        SetDirectInnerBridgeFactories(FakeTcp, FakeUdp);
        g_udpFactoryResult = S_OK;
    }
    // Bridges are closed and their posted deletions run before the registrar is released and the
    // factories are cleared. The fakes go last.
    void TearDown() override
    {
        for (CP2PTransportBridge* b : made) b->Close();
        PumpPendingMessages();
        CP2PBridgeRegistrar::ReleaseInstance();
        SetDirectInnerBridgeFactories(nullptr, nullptr);
        g_inners.clear();
    }

    // Every bridge gets id 300, port-restricted and symmetric types, and kGuid.
    CDirectTransportBridge* Make(BOOL fTCP, CP2PTransportBridgeEventSink* pSink)
    {
        CP2PTransportBridge* p = nullptr;
        HRESULT hr = fTCP ? CreateDirectTCPBridge(&p, 300, pSink, ePortRestricted, eSymmetric, nullptr, &kGuid)
                          : CreateDirectUDPBridge(&p, 300, pSink, ePortRestricted, eSymmetric, nullptr, &kGuid);
        EXPECT_EQ(hr, S_OK);
        if (!p) return nullptr;
        made.push_back(p);
        return static_cast<CDirectTransportBridge*>(p);
    }
    // The cast holds only because SetUp installed the fake factories.
    CFakeInner* Inner(CDirectTransportBridge* b) { return static_cast<CFakeInner*>(b->GetInnerBridge()); }

    CVirtualP2PClock clock;
    CRecordingSink sink;
    std::vector<CP2PTransportBridge*> made;
};

// With UdpOnly "1" only "r303" is listed, and with "0" both kinds are. In both cases "r303" keeps
// coolness 20, its factory and its predicate.
TEST_F(DirectBridgeTest, RegistersTheKindsTheUdpOnlySettingAllows)
{
    struct {
        const char* udpOnly;
        const char* list;
    } cases[] = {{"1", "r303"}, {"0", "r302 r303"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.udpOnly);
        FeatureScope features({{"UdpOnly", c.udpOnly}});
        EXPECT_EQ(RegisterTransportBridges(), S_OK);
        CP2PBridgeRegistrar* r = CP2PBridgeRegistrar::GetInstance();
        EXPECT_EQ(r->GetBridgeList(), c.list);
        EXPECT_EQ(r->GetBaseCoolness("r303"), 20);
        EXPECT_EQ(r->GetBridgeFactory("r303"), &CreateDirectUDPBridge);
        EXPECT_EQ(r->GetScenarioPredicate("r303"), &CDirectTransportBridge::SupportsConnectivityScenarioUDP);
        // Releasing the registrar lets each case register into an empty one.
        CP2PBridgeRegistrar::ReleaseInstance();
    }
    // The default is UdpOnly.
    EXPECT_EQ(RegisterTransportBridges(), S_OK);
    EXPECT_EQ(CP2PBridgeRegistrar::GetInstance()->GetBridgeList(), "r303");
    CP2PBridgeRegistrar::ReleaseInstance();

    // Registering directly with FALSE adds "r302" with coolness 75, whatever the setting.
    ASSERT_EQ(RegisterDirectBridges(FALSE), S_OK);
    CP2PBridgeRegistrar* r = CP2PBridgeRegistrar::GetInstance();
    EXPECT_EQ(r->GetBaseCoolness("r302"), 75);
    EXPECT_EQ(r->GetBridgeFactory("r302"), &CreateDirectTCPBridge);
    EXPECT_EQ(r->GetScenarioPredicate("r302"), &CDirectTransportBridge::SupportsConnectivityScenarioTCP);
    // A second registration drops the kind, and says so.
    EXPECT_EQ(RegisterDirectBridges(FALSE), E_FAIL);
    // Both kinds were registered a second time, yet the list still holds "r303".
    EXPECT_EQ(r->GetBridgeList(), "r303");
}

TEST_F(DirectBridgeTest, KindNotRegisteredIsNotImplemented)
{
    // TRUE leaves "r302" unregistered, so the TCP factory answers E_NOTIMPL.
    ASSERT_EQ(RegisterDirectBridges(TRUE), S_OK);
    // The out pointer is preset to a sentinel, which shows that a failed creation leaves it
    // untouched.
    CP2PTransportBridge* p = reinterpret_cast<CP2PTransportBridge*>(0x1);
    EXPECT_EQ(CreateDirectTCPBridge(&p, 300, &sink, ePortRestricted, ePortRestricted, nullptr, &kGuid), E_NOTIMPL);
    EXPECT_EQ(p, reinterpret_cast<CP2PTransportBridge*>(0x1));
    // No inner bridge is made for a kind that is not implemented.
    EXPECT_TRUE(g_inners.empty());

    // An inner bridge that cannot be made fails the whole bridge.
    g_udpFactoryResult = E_OUTOFMEMORY;
    // The inner factory's error comes out unchanged.
    EXPECT_EQ(CreateDirectUDPBridge(&p, 300, &sink, ePortRestricted, ePortRestricted, nullptr, &kGuid),
              E_OUTOFMEMORY);
    EXPECT_EQ(p, reinterpret_cast<CP2PTransportBridge*>(0x1));
}

TEST_F(DirectBridgeTest, ForwardsCallsDownAndEventsUp)
{
    ASSERT_EQ(RegisterDirectBridges(FALSE), S_OK);
    CDirectTransportBridge* b = Make(TRUE, &sink);
    ASSERT_TRUE(b);
    CFakeInner* inner = Inner(b);
    ASSERT_TRUE(inner && inner->tcp);

    P2PEndpointList out;
    const BYTE chunk[48] = {};
    // Each result equals the fake's number, so the direct bridge returns what the inner bridge
    // returned.
    EXPECT_EQ(b->PunctureHolesToUpdatedConnectingEndPoints(kTwo, 4009), 11);
    EXPECT_EQ(b->ConnectToUpdatedListeningEndpoints(kTwo), 12);
    EXPECT_EQ(b->InitiateListenerConnectorSwitch(), 13);
    EXPECT_EQ(b->P2PListen(7, 8, FALSE), 15);
    EXPECT_EQ(b->Connect(kTwo, &out), 16);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(b->Start(), 17);
    EXPECT_EQ(b->Send(chunk, sizeof chunk, 9), 18);
    EXPECT_EQ(b->IsReadyToSend(), 19);
    // The calls arrive in the order made, with their arguments unchanged, for example ports 7 and
    // 8 with the UDP flag 0.
    EXPECT_EQ(inner->calls, (std::vector<std::string>{"puncture 2 4009", "updated 2", "switch", "listen 7 8 0",
                                                      "connect 2", "start", "send 48 9"}));
    // The role is the inner bridge's; the direct bridge never claims it.
    EXPECT_TRUE(inner->IsListener());
    EXPECT_FALSE(b->IsListener());

    P2PBRIDGEINFO info{};
    // The fake never writes fIPv6, so its preset value of 1 coming back shows the caller's
    // structure reaches the inner bridge as it was.
    info.fIPv6 = 1;
    ASSERT_EQ(b->GetBridgeInfo(&info), S_OK);
    EXPECT_EQ(info.type, P2P_BRIDGE_TYPE_TCP);
    EXPECT_EQ(info.baseCoolness, 75u);
    EXPECT_EQ(info.fIPv6, 1u);
    int type = 0;
    EXPECT_EQ(b->DetachSocket(&type), 42);
    EXPECT_EQ(type, 1);

    // The inner bridge was made with the direct bridge itself as its sink; that is how events
    // climb up.
    CP2PTransportBridgeEventSink* up = inner->Sink();
    ASSERT_EQ(up, static_cast<CP2PTransportBridgeEventSink*>(b));
    // The recording sink's results, 21, 22 and 23, come back through the direct bridge.
    EXPECT_EQ(up->OnReceived(S_OK, 300, chunk, 48, 0), 21);
    EXPECT_EQ(up->OnSent(S_OK, 300, chunk, 48, 9), 22);
    EXPECT_EQ(up->OnBridgeReserved(), 23);
    // The void events reach the transport's sink in the order raised, with their counts and ports.
    up->OnListening(kTwo, 5, 6);
    up->OnConnectingEndpoints(kTwo, 4010);
    up->OnUpdatedListeningEndpoints(kTwo);
    up->OnListenerConnectorSwitch();
    up->OnUDPSwitchListeningEndpoints(kTwo);
    EXPECT_EQ(sink.events, (std::vector<std::string>{"received 48", "sent 0 48 9", "listening 2 5 6",
                                                     "connecting 2 4010", "updated 2", "switch", "udp-switch 2"}));
    // A state change passes up with its id, result and flags unchanged.
    up->OnTransportBridgeStateChange(300, eBridgeDisconnected, CV_HR(0x8007006C), 1);
    EXPECT_EQ(sink.states, (std::vector<CRecordingSink::State>{{300, eBridgeDisconnected, CV_HR(0x8007006C), 1}}));
}

// Without a sink, the events that return a result answer E_FAIL.
TEST_F(DirectBridgeTest, WithoutInnerOrSinkNothingGoesThrough)
{
    ASSERT_EQ(RegisterDirectBridges(TRUE), S_OK);
    // No sink of its own: the inner bridge's events end here.
    CDirectTransportBridge* quiet = Make(FALSE, nullptr);
    ASSERT_TRUE(quiet);
    CP2PTransportBridgeEventSink* up = Inner(quiet)->Sink();
    const BYTE chunk[4] = {};
    EXPECT_EQ(up->OnReceived(S_OK, 300, chunk, 4, 0), E_FAIL);
    EXPECT_EQ(up->OnSent(S_OK, 300, chunk, 4, 0), E_FAIL);
    EXPECT_EQ(up->OnBridgeReserved(), E_FAIL);
    up->OnListening(kTwo, 0, 0);
    up->OnTransportBridgeStateChange(300, eBridgeConnecting, S_OK, 0);
    // A connecting report starts no connection timer on a bridge without a sink.
    EXPECT_FALSE(clock.HasTimer(quiet, DIRECT_BRIDGE_TIMER_CONNECT, 0));

    // After Close the inner bridge is gone: every call answers as without one,
    // and the deletion is still posted.
    CDirectTransportBridge* b = Make(FALSE, &sink);
    ASSERT_TRUE(b);
    CFakeInner* inner = Inner(b);
    // The window is taken before Close so its destruction can be checked after pumping.
    HWND hwnd = b->GetHwnd();
    b->Close();
    // Taken off the list, so TearDown does not close it again.
    made.pop_back();
    EXPECT_TRUE(inner->closed);
    P2PEndpointList out;
    // With no inner bridge, every call that returns a result answers E_FAIL. Start and
    // IsReadyToSend return 0, and DetachSocket returns -1.
    EXPECT_EQ(b->PunctureHolesToUpdatedConnectingEndPoints(kTwo, 0), E_FAIL);
    EXPECT_EQ(b->ConnectToUpdatedListeningEndpoints(kTwo), E_FAIL);
    EXPECT_EQ(b->InitiateListenerConnectorSwitch(), E_FAIL);
    EXPECT_EQ(b->P2PListen(0, 0, FALSE), E_FAIL);
    EXPECT_EQ(b->Connect(kTwo, &out), E_FAIL);
    EXPECT_EQ(b->Send(chunk, 4, 1), E_FAIL);
    P2PBRIDGEINFO info{};
    EXPECT_EQ(b->GetBridgeInfo(&info), E_FAIL);
    EXPECT_EQ(b->Start(), 0);
    EXPECT_EQ(b->IsReadyToSend(), 0);
    int type = 0;
    EXPECT_EQ(b->DetachSocket(&type), -1);
    // Closing twice posts a second deletion, which finds the window gone.
    b->Close();
    // Deletion is posted, so the window outlives both Close calls until the loop runs.
    EXPECT_TRUE(IsWindow(hwnd));
    PumpPendingMessages();
    EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(DirectBridgeTest, ConnectionTimerRunsFromConnectingToConnected)
{
    ASSERT_EQ(RegisterDirectBridges(TRUE), S_OK);
    CDirectTransportBridge* b = Make(FALSE, &sink);
    ASSERT_TRUE(b);
    CP2PTransportBridgeEventSink* up = Inner(b)->Sink();

    up->OnTransportBridgeStateChange(300, eBridgeConnecting, S_OK, 0);
    uint64_t in = 0;
    // The timer is read with its time remaining: 450000 ms, that is 450 s.
    ASSERT_TRUE(clock.HasTimer(b, DIRECT_BRIDGE_TIMER_CONNECT, 0, &in));
    EXPECT_EQ(in, 450000u);
    // At 449999 ms nothing has fired; only the sink's connecting report is there. One more
    // millisecond adds the failure.
    clock.Advance(449999);
    EXPECT_EQ(sink.states.size(), 1u);
    clock.Advance(1);
    ASSERT_EQ(sink.states.size(), 2u);
    // The timeout is reported as a connect failure with P2P_E_TIMEOUT and no flags.
    EXPECT_EQ(sink.states[1], (CRecordingSink::State{300, eBridgeConnectFailed, P2P_E_TIMEOUT, 0}));
    // Once: the timer stopped itself.
    EXPECT_FALSE(clock.HasTimer(b, DIRECT_BRIDGE_TIMER_CONNECT, 0));

    // A connected report stops a running timer.
    up->OnTransportBridgeStateChange(300, eBridgeConnecting, S_OK, 0);
    clock.Advance(1000);
    // The connected report keeps its IPv6 flag as it passes up.
    up->OnTransportBridgeStateChange(300, eBridgeConnected, S_OK, P2P_BRIDGE_FLAG_IPV6);
    EXPECT_FALSE(clock.HasTimer(b, DIRECT_BRIDGE_TIMER_CONNECT, 0));
    clock.Advance(500000);
    // The reports so far are connecting, timeout, connecting and connected. Another 500 s adds
    // nothing, because the timer was stopped.
    ASSERT_EQ(sink.states.size(), 4u);
    EXPECT_EQ(sink.states[3], (CRecordingSink::State{300, eBridgeConnected, S_OK, P2P_BRIDGE_FLAG_IPV6}));

    // Close stops it too.
    up->OnTransportBridgeStateChange(300, eBridgeConnecting, S_OK, 0);
    b->Close();
    // Already closed, so TearDown has nothing left to close.
    made.clear();
    EXPECT_FALSE(clock.HasTimer(b, DIRECT_BRIDGE_TIMER_CONNECT, 0));
    PumpPendingMessages();
}

TEST_F(DirectBridgeTest, TcpListenerSwitchesToUdpOnce)
{
    ASSERT_EQ(RegisterDirectBridges(FALSE), S_OK);
    CDirectTransportBridge* b = Make(TRUE, &sink);
    ASSERT_TRUE(b);
    CFakeInner* tcp = Inner(b);
    // The fake's listen result, 15, shows the first listen went to the TCP inner bridge.
    ASSERT_EQ(b->P2PListen(1, 2, FALSE), 15);
    // This connecting report starts the 450 s timer that the switch keeps.
    tcp->Sink()->OnTransportBridgeStateChange(300, eBridgeConnecting, S_OK, 0);

    // The TCP listener fails: the peer is told nothing of it, the bridge
    // listens again on reliable UDP.
    tcp->Sink()->OnTransportBridgeStateChange(300, eBridgeConnectFailed, CV_HR(0x8007006F), 0);
    // The TCP fake is closed and replaced. The new one is started, then listens on ports 0 and 0
    // with the UDP flag, not on the first call's 1 and 2.
    EXPECT_TRUE(tcp->closed);
    CFakeInner* udp = Inner(b);
    ASSERT_TRUE(udp && udp != tcp);
    EXPECT_FALSE(udp->tcp);
    EXPECT_EQ(udp->calls, (std::vector<std::string>{"start", "listen 0 0 1"}));
    // Only the connecting report reached the sink; the TCP failure was held back.
    EXPECT_EQ(sink.states.size(), 1u);
    EXPECT_FALSE(b->IsUdpSwitchAllowed());
    // The switch keeps the 450 s timer of the attempt.
    EXPECT_TRUE(clock.HasTimer(b, DIRECT_BRIDGE_TIMER_CONNECT, 0));

    // A failure of the reliable-UDP bridge is the attempt's end.
    udp->Sink()->OnTransportBridgeStateChange(300, eBridgeConnectFailed, CV_HR(0x8007006F), 0);
    ASSERT_EQ(sink.states.size(), 2u);
    EXPECT_EQ(sink.states[1], (CRecordingSink::State{300, eBridgeConnectFailed, CV_HR(0x8007006F), 0}));
    // No further inner bridge is made: two fakes in all.
    EXPECT_EQ(Inner(b), udp);
    // The peer's switch comes too late for a second one.
    EXPECT_EQ(b->OnBridgePeerUDPSwitch(kTwo), S_OK);
    EXPECT_EQ(Inner(b), udp);
    EXPECT_EQ(g_inners.size(), 2u);
}

TEST_F(DirectBridgeTest, TcpConnectorWaitsForThePeersSwitch)
{
    ASSERT_EQ(RegisterDirectBridges(FALSE), S_OK);
    CDirectTransportBridge* b = Make(TRUE, &sink);
    ASSERT_TRUE(b);
    CFakeInner* tcp = Inner(b);
    P2PEndpointList out;
    // The fake is not marked as a listener here, so its failure is treated as a connector's.
    b->Connect(kTwo, &out);
    tcp->Sink()->OnTransportBridgeStateChange(300, eBridgeConnectFailed, CV_HR(0x8007006F), 0);
    // A connector's TCP failure is held back as well: nothing is reported, and the TCP inner
    // bridge stays in place.
    EXPECT_TRUE(sink.states.empty());
    EXPECT_EQ(Inner(b), tcp);

    // The peer's switch makes and starts a UDP inner bridge, passes the endpoints to it, and
    // returns that bridge's result, 14.
    EXPECT_EQ(b->OnBridgePeerUDPSwitch(kTwo), 14);
    CFakeInner* udp = Inner(b);
    ASSERT_NE(udp, tcp);
    EXPECT_TRUE(tcp->closed);
    EXPECT_EQ(udp->calls, (std::vector<std::string>{"start", "peer-udp 2"}));
    // A second switch answers S_OK without reaching the inner bridge.
    EXPECT_EQ(b->OnBridgePeerUDPSwitch(kTwo), S_OK);
    EXPECT_EQ(udp->calls.size(), 2u);
}

TEST_F(DirectBridgeTest, FailedSwitchReportsTheListenersFailure)
{
    struct {
        const char* name;
        BOOL udpOnly;          // "r303" left unregistered: the switch is not implemented
        HRESULT udpFactory;    // the reliable-UDP bridge cannot be made
        HRESULT listenResult;  // or cannot listen
    } cases[] = {
        {"no reliable-UDP kind", TRUE, S_OK, 15},
        {"reliable-UDP bridge not made", FALSE, E_OUTOFMEMORY, 15},
        {"reliable-UDP bridge cannot listen", FALSE, S_OK, E_FAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case registers into a fresh registrar. A second registration into the same one
        // would answer E_FAIL.
        ASSERT_EQ(RegisterDirectBridges(FALSE), S_OK);
        CDirectTransportBridge* b = Make(TRUE, &sink);
        ASSERT_TRUE(b);
        if (c.udpOnly) {
            // Registering "r303" again drops it.
            ASSERT_EQ(CP2PBridgeRegistrar::GetInstance()->RegisterBridge("r303", nullptr, nullptr, 0), E_FAIL);
        }
        CFakeInner* tcp = Inner(b);
        // Set directly, since no listen call is made in this test.
        tcp->listener = TRUE;
        g_udpFactoryResult = c.udpFactory;
        if (FAILED(c.listenResult)) {
            // The new inner bridge is made inside the switch; make its listen fail.
            SetDirectInnerBridgeFactories(FakeTcp, [](CP2PTransportBridge** pp, DWORD id,
                                                      CP2PTransportBridgeEventSink* s, EConnectionType,
                                                      EConnectionType, IPeerInfo*, const GUID*) {
                HRESULT hr = MakeFake(pp, id, s, FALSE);
                g_inners.back()->listenResult = E_FAIL;
                return hr;
            });
        }
        sink.states.clear();
        tcp->Sink()->OnTransportBridgeStateChange(300, eBridgeConnectFailed, CV_HR(0x8007006F), 0);
        // Whichever way the switch fails, the TCP failure is reported once with its own result.
        EXPECT_EQ(sink.states, (std::vector<CRecordingSink::State>{
                                   {300, eBridgeConnectFailed, CV_HR(0x8007006F), 0}}));
        EXPECT_TRUE(tcp->closed);
        // The switch counts as used even though it failed.
        EXPECT_FALSE(b->IsUdpSwitchAllowed());
        // The normal factories and the registrar are restored so the next case starts as the first
        // one did.
        SetDirectInnerBridgeFactories(FakeTcp, FakeUdp);
        g_udpFactoryResult = S_OK;
        for (CP2PTransportBridge* m : made) m->Close();
        made.clear();
        PumpPendingMessages();
        CP2PBridgeRegistrar::ReleaseInstance();
    }
}

TEST_F(DirectBridgeTest, UdpBridgeNeverSwitches)
{
    ASSERT_EQ(RegisterDirectBridges(FALSE), S_OK);
    CDirectTransportBridge* b = Make(FALSE, &sink);
    ASSERT_TRUE(b);
    CFakeInner* udp = Inner(b);
    udp->listener = TRUE;
    // A UDP bridge's failure goes straight to the sink, and no replacement is made.
    udp->Sink()->OnTransportBridgeStateChange(300, eBridgeConnectFailed, P2P_E_TIMEOUT, 0);
    EXPECT_EQ(sink.states.size(), 1u);
    EXPECT_EQ(Inner(b), udp);
    // A peer's switch is answered with S_OK and leaves the inner bridge in place.
    EXPECT_EQ(b->OnBridgePeerUDPSwitch(kTwo), S_OK);
    EXPECT_EQ(Inner(b), udp);
    EXPECT_EQ(g_inners.size(), 1u);
}

// The tunnel detaches on its own thread while the main thread replaces the
// inner bridge: the detach reaches a live inner bridge or none, never one
// that was closed.
TEST_F(DirectBridgeTest, DetachRacesTheSwitchSafely)
{
    ASSERT_EQ(RegisterDirectBridges(FALSE), S_OK);
    // Twenty rounds of a TCP and a UDP fake make 40 fakes, below the 64 reserved.
    g_inners.reserve(64);
    for (int round = 0; round < 20; ++round) {
        CDirectTransportBridge* b = Make(TRUE, &sink);
        ASSERT_TRUE(b);
        Inner(b)->listener = TRUE;
        std::atomic<bool> go{false};
        std::atomic<int> bad{0};
        // The tunnel thread spins on go, so its detaches begin while the main thread is switching.
        std::thread tunnel([&] {
            while (!go) {
            }
            for (int i = 0; i < 200; ++i) {
                int type = 0;
                int s = b->DetachSocket(&type);
                // Only -1 (no inner bridge) or 42 (a fake's socket) are acceptable results.
                if (s != -1 && s != 42) ++bad;
            }
        });
        go = true;
        // A listener's failure replaces the TCP inner bridge while the thread keeps detaching, and
        // Close then removes the UDP one.
        Inner(b)->Sink()->OnTransportBridgeStateChange(300, eBridgeConnectFailed, E_FAIL, 0);
        b->Close();
        tunnel.join();
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(CFakeInner::detachedAfterClose, 0);
        // Already closed in this round.
        made.clear();
        PumpPendingMessages();
    }
}

// The cases show the scoring. A v1 listener loses more the more restricted its NAT: direct 0,
// IP-restricted -15, port-restricted -17, symmetric -19, ISA-like -21, full cone -25. In v0, ICF
// costs 15 (direct -15, IPv6 -12 becomes -27), UPnP gives -10 with or without ICF, and anything
// else gets -70.
TEST(TcpConnectivityRules, ScoresAsTheListenerSits)
{
    struct {
        const char* name;
        BOOL v1;
        EConnectionType listener;
        BOOL upnpL, icfL;
        EConnectionType connector;
        BOOL upnpC, same, ipv6;
        int modifier;
    } cases[] = {
        {"v1 direct listener", TRUE, eDirect, TRUE, FALSE, eSymmetric, FALSE, FALSE, FALSE, 0},
        {"v1 UPnP listener, plain connector", TRUE, ePortRestricted, TRUE, FALSE, eDirect, FALSE, FALSE, FALSE, -10},
        {"v1 both UPnP", TRUE, ePortRestricted, TRUE, FALSE, eDirect, TRUE, FALSE, FALSE, -17},
        {"v1 IP-restricted", TRUE, eIPRestricted, FALSE, FALSE, eDirect, FALSE, FALSE, FALSE, -15},
        {"v1 port-restricted", TRUE, ePortRestricted, FALSE, FALSE, eDirect, FALSE, FALSE, FALSE, -17},
        {"v1 symmetric", TRUE, eSymmetric, FALSE, FALSE, eDirect, FALSE, FALSE, FALSE, -19},
        {"v1 ISA-like", TRUE, eISALike, FALSE, FALSE, eDirect, FALSE, FALSE, FALSE, -21},
        {"v1 full cone", TRUE, eFullCone, FALSE, FALSE, eDirect, FALSE, FALSE, FALSE, -25},
        {"v0 direct listener", FALSE, eDirect, FALSE, FALSE, eSymmetric, FALSE, FALSE, FALSE, 0},
        {"v0 direct listener behind ICF", FALSE, eDirect, FALSE, TRUE, eSymmetric, FALSE, FALSE, FALSE, -15},
        {"v0 both ISA-like", FALSE, eISALike, FALSE, FALSE, eISALike, FALSE, FALSE, FALSE, 0},
        {"v0 same network", FALSE, eSymmetric, FALSE, FALSE, eSymmetric, FALSE, TRUE, FALSE, 0},
        {"v0 UPnP listener", FALSE, ePortRestricted, TRUE, FALSE, eDirect, FALSE, FALSE, FALSE, -10},
        {"v0 UPnP and ICF listener", FALSE, ePortRestricted, TRUE, TRUE, eDirect, FALSE, FALSE, FALSE, -10},
        {"v0 IPv6", FALSE, ePortRestricted, FALSE, FALSE, eDirect, FALSE, FALSE, TRUE, -12},
        {"v0 IPv6 behind ICF", FALSE, ePortRestricted, FALSE, TRUE, eDirect, FALSE, FALSE, TRUE, -27},
        {"v0 anything else", FALSE, ePortRestricted, FALSE, TRUE, eDirect, FALSE, FALSE, FALSE, -70},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Preset to 99, so a path that never writes the modifier would show.
        int modifier = 99;
        EXPECT_TRUE(CDirectTransportBridge::SupportsConnectivityScenarioTCP(
            c.v1, c.listener, c.upnpL, c.icfL, c.connector, c.upnpC, FALSE, c.same, c.ipv6, &modifier));
        EXPECT_EQ(modifier, c.modifier);
    }
}

} // namespace
