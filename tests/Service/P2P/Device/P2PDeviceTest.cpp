// The P2P engine's front door: device creation through the instance's window,
// the tunnel's calls, the session's calls forwarded to the tunnel, and the
// engine's stop with work still queued. The session's side is driven through
// the device's IP2PMasterSessionCallback face, as a master session calls it.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <thread>

#include "BridgeRegistrar.h"
#include "FakeTunnel.h"
#include "NatTypes.h"
#include "P2PDevice.h"
#include "P2PInstance.h"
#include "P2PModule.h"
#include "PeerInfo.h"
#include "Window.h"

namespace {

constexpr DWORD kLocalVip = 0x0500000A; // 10.0.0.5 in network byte order
constexpr DWORD kPeerVip = 0x0700000A;  // 10.0.0.7

// Reads the current count without changing it: AddRef raises it by one and Release returns the
// count after undoing that, so an object held three times gives AddRef 4, then Release 3, and 3 is
// returned.
template <class T>
ULONG Refs(T* object)
{
    object->AddRef();
    return object->Release();
}

// A bridge factory that always fails, so a registered kind can be offered in a request but never
// built.
HRESULT NoBridge(CP2PTransportBridge**, DWORD, CP2PTransportBridgeEventSink*, EConnectionType, EConnectionType,
                 IPeerInfo*, const GUID*)
{
    return E_FAIL;
}

// Accepts every NAT combination with a zero modifier, so the registered kind is offered whatever
// the two sides detected.
BOOL AnyScenario(BOOL, EConnectionType, BOOL, BOOL, EConnectionType, BOOL, BOOL, BOOL, BOOL, int* modifier)
{
    *modifier = 0;
    return TRUE;
}

// Each test owns exactly one tunnel reference, taken in SetUp. TearDown closes any held device,
// stops the engine, and pumps after each step so posted messages give back what they hold before
// it checks that only the test's reference is left.
class P2PDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tunnel = new CFakeTunnel();
        tunnel->AddRef();
    }
    void TearDown() override
    {
        tunnel->DropDevice();
        PumpPendingMessages();
        P2PModule::Uninitialize();
        PumpPendingMessages();
        EXPECT_EQ(1u, tunnel->refs.load()) << "a reference to the tunnel was kept or lost";
        tunnel->Release();
    }

    // ASSERT inside a void helper only leaves the helper, so a failed start does not stop the
    // calling test.
    void Start() { ASSERT_EQ(S_OK, P2PModule::Initialize(kLocalVip)); }
    // A device for the peer, created through the engine; held by the tunnel.
    CP2PDevice* CreateDevice()
    {
        // The request is posted, and the device reaches the tunnel through OnDeviceCreated only
        // when the main thread pumps, hence the pump before asking for it.
        EXPECT_EQ(S_OK, P2PModule::CreateDevice(kPeerVip, tunnel));
        PumpPendingMessages();
        IP2PDevice* device = tunnel->Device();
        if (!device) return nullptr;
        // The returned pointer is borrowed from the tunnel's reference and stays valid only while
        // the tunnel holds the device.
        device->Release(); // the tunnel keeps its own
        return static_cast<CP2PDevice*>(device);
    }
    CP2PInstance* Engine() { return CP2PInstance::PeekInstance(); }

    CFakeTunnel* tunnel = nullptr;
};

// The cases show the name is read in memory byte order: 0x0100007F is stored as 7F 00 00 01 on a
// little-endian machine and named 127.0.0.1. Create leaves the count at 1, so AddRef gives 2 and
// the second Release frees the object.
TEST(PeerInfoTest, NameIsTheDottedAddressAndTheCountOwnsTheObject)
{
    const struct {
        DWORD vip; // network byte order
        const char* name;
    } cases[] = {
        {0x0100007F, "127.0.0.1"},
        {0x0700000A, "10.0.0.7"},
        {0x00000000, "0.0.0.0"},
        {0xFFFFFFFF, "255.255.255.255"},
    };
    for (const auto& c : cases) {
        IPeerInfo* info = nullptr;
        ASSERT_EQ(S_OK, CPeerInfo::Create(c.vip, &info));
        EXPECT_EQ(c.name, info->GetName());
        // Preset to a non-null sentinel so the test sees QueryInterface clear it.
        void* out = &out;
        EXPECT_EQ(E_NOINTERFACE, info->QueryInterface(GUID_NULL, &out));
        EXPECT_EQ(nullptr, out);
        EXPECT_EQ(2u, info->AddRef());
        EXPECT_EQ(1u, info->Release());
        EXPECT_EQ(0u, info->Release());
    }
}

TEST_F(P2PDeviceTest, CreateDeviceWithoutARunningEngineTakesNothingAndCreatesNothing)
{
    // Refused before any reference is taken, so the tunnel stays at the test's one, and no engine
    // instance is made as a side effect.
    EXPECT_EQ(E_UNEXPECTED, P2PModule::CreateDevice(kPeerVip, tunnel));
    EXPECT_EQ(1u, tunnel->refs.load());
    EXPECT_EQ(nullptr, Engine());

    // The same after the engine ran and stopped: no new instance either.
    Start();
    P2PModule::Uninitialize();
    EXPECT_EQ(nullptr, Engine());
    EXPECT_EQ(E_UNEXPECTED, P2PModule::CreateDevice(kPeerVip, tunnel));
    EXPECT_EQ(nullptr, Engine());
    PumpPendingMessages();
    // Pumping shows nothing was queued that could still reach the tunnel.
    EXPECT_EQ("", tunnel->Names());
}

TEST_F(P2PDeviceTest, ADeviceWhoseSessionCannotStartHoldsNothing)
{
    // Without a running engine there is no local identity for the session.
    IP2PDevice* out = reinterpret_cast<IP2PDevice*>(&out);
    EXPECT_TRUE(FAILED(CP2PDevice::Create(kPeerVip, tunnel, &out)));
    EXPECT_EQ(reinterpret_cast<IP2PDevice*>(&out), out);
    EXPECT_EQ(1u, tunnel->refs.load());
}

TEST_F(P2PDeviceTest, ConnectAsksTheSessionOnTheMainThread)
{
    Start();
    // One bridge kind to offer, so that the session has a request to send.
    ASSERT_EQ(S_OK, CP2PBridgeRegistrar::GetInstance()->RegisterBridge("r302", NoBridge, AnyScenario, 75));
    CP2PDevice* device = CreateDevice();
    ASSERT_NE(nullptr, device);

    HRESULT hr = E_FAIL;
    // Connect on another thread returns S_OK at once, but the INVITE goes out only when the main
    // thread pumps, and the send event records that thread.
    std::thread other([&] { hr = device->Connect(); });
    other.join();
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ("created", tunnel->Names());
    PumpPendingMessages();
    ASSERT_EQ("created send", tunnel->Names());
    TunnelEvent sent = tunnel->Events()[1];
    EXPECT_EQ(std::this_thread::get_id(), sent.thread);
    EXPECT_EQ(0u, sent.text.rfind("INVITE ", 0)) << sent.text;
    // For the text "INVITE ..." of size n, the recorded length is n + 1.
    EXPECT_EQ(sent.text.size() + 1, sent.length) << "the length counts the NUL";
}

TEST_F(P2PDeviceTest, CreateDeviceRefusesANullCallback)
{
    Start();
    EXPECT_EQ(E_INVALIDARG, P2PModule::CreateDevice(kPeerVip, nullptr));
    // A refused null callback leaves no queued message holding a reference.
    EXPECT_EQ(0u, Engine()->GetQueuedReferenceCount());
}

TEST_F(P2PDeviceTest, LocalIdentityIsTheVirtualAddressWhileTheEngineRuns)
{
    // 0xFFFFFFFF stands for no engine running, both before Start and after Uninitialize.
    EXPECT_EQ(0xFFFFFFFFu, GetLocalTapIpAddress());
    Start();
    EXPECT_EQ(kLocalVip, GetLocalTapIpAddress());
    IPeerInfo* identity = Engine()->GetLocalIdentity();
    ASSERT_NE(nullptr, identity);
    EXPECT_EQ("10.0.0.5", identity->GetName());
    identity->Release();

    // A second start with another address replaces the identity, same window.
    HWND window = Engine()->GetCommandWindow();
    // htonl(0xC0A80102) is 192.168.1.2. A second Initialize keeps the command window and swaps
    // only the identity.
    ASSERT_EQ(S_OK, P2PModule::Initialize(htonl(0xC0A80102)));
    EXPECT_EQ(window, Engine()->GetCommandWindow());
    identity = Engine()->GetLocalIdentity();
    EXPECT_EQ("192.168.1.2", identity->GetName());
    identity->Release();

    P2PModule::Uninitialize();
    EXPECT_EQ(0xFFFFFFFFu, GetLocalTapIpAddress());
}

TEST_F(P2PDeviceTest, DeviceArrivesOnTheMainThreadAfterCreateDeviceReturned)
{
    Start();
    HRESULT hr = E_FAIL;
    std::thread other([&] { hr = P2PModule::CreateDevice(kPeerVip, tunnel); });
    other.join();
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ("", tunnel->Names()) << "created before the main thread ran";
    // The test's reference plus the one the posted request holds until the main thread handles it.
    EXPECT_EQ(2u, tunnel->refs.load()) << "the posted request holds the tunnel";

    PumpPendingMessages();
    ASSERT_EQ("created", tunnel->Names());
    EXPECT_EQ(std::this_thread::get_id(), tunnel->Events()[0].thread);
    IP2PDevice* device = tunnel->Device();
    ASSERT_NE(nullptr, device);
    // The tunnel's reference, the engine's table's, and ours just taken.
    EXPECT_EQ(3u, Refs(device));
    EXPECT_TRUE(static_cast<CP2PDevice*>(device)->HasSession());
    EXPECT_EQ(1u, Engine()->GetLiveDeviceCount());
    EXPECT_EQ(2u, tunnel->refs.load()) << "the device holds its callback";

    tunnel->DropDevice();
    // Close gives back the callback at once, while the session and the live-device entry go only
    // on the next pump.
    EXPECT_EQ(1u, tunnel->refs.load()) << "Close lets go of the callback at once";
    PumpPendingMessages();
    EXPECT_FALSE(static_cast<CP2PDevice*>(device)->HasSession());
    EXPECT_EQ(0u, Engine()->GetLiveDeviceCount());
    EXPECT_EQ(1u, Refs(device));
    device->Release();
}

TEST_F(P2PDeviceTest, SessionCallsReachTheTunnelOnlyUntilClose)
{
    Start();
    CP2PDevice* device = CreateDevice();
    ASSERT_NE(nullptr, device);
    IP2PMasterSessionCallback* session = device;
    BYTE text[] = "INFO x";

    tunnel->sendResult = E_FAIL;
    // SendUUNMessage passes on the tunnel's sendResult unchanged.
    EXPECT_EQ(E_FAIL, session->SendUUNMessage(text, sizeof text)) << "the tunnel's answer is the result";
    session->OnConnect();
    session->OnConnectFailure();
    ASSERT_EQ("created send connect disconnect error", tunnel->Names());
    auto events = tunnel->Events();
    EXPECT_EQ("INFO x", events[1].text);
    EXPECT_EQ(sizeof text, events[1].length);
    // OnConnect and OnConnectFailure together leave connect, disconnect and error, the error
    // carrying E_P2P_CONNECT_FAILED.
    EXPECT_EQ(E_P2P_CONNECT_FAILED, events[4].hr);

    // The extra reference keeps the device alive after DropDevice releases the tunnel's one.
    device->AddRef();
    tunnel->DropDevice();
    // Closed, its message not handled yet: nothing reaches the tunnel any more.
    EXPECT_EQ(E_UNEXPECTED, session->SendUUNMessage(text, sizeof text));
    session->OnConnect();
    session->OnConnectFailure();
    EXPECT_EQ(5u, tunnel->Events().size());
    PumpPendingMessages();
    EXPECT_EQ(5u, tunnel->Events().size());
    device->Release();
}

TEST_F(P2PDeviceTest, CallsOnAClosedDeviceFindNoSessionAndGiveBackTheirReferences)
{
    Start();
    CP2PDevice* device = CreateDevice();
    ASSERT_NE(nullptr, device);
    device->AddRef();
    tunnel->DropDevice();
    PumpPendingMessages();
    ASSERT_FALSE(device->HasSession());
    EXPECT_EQ(1u, Refs(device));

    // A sentinel, since a device without a session answers INVALID_SOCKET.
    int type = 77;
    EXPECT_EQ(INVALID_SOCKET, device->GetSocketHandle(type));
    BYTE text[] = "INVITE sip:x KSIP/2.0\r\n\r\n";
    device->OnUUNMessage(text, sizeof text);
    EXPECT_EQ(S_OK, device->Connect()) << "posted; the main thread finds no session";
    device->Close();
    // Ours plus one for each of two messages still queued.
    EXPECT_EQ(3u, Refs(device)) << "each posted message holds the device";
    PumpPendingMessages();
    EXPECT_EQ(1u, Refs(device));
    // Called directly, without a session it returns E_UNEXPECTED rather than posting.
    EXPECT_EQ(E_UNEXPECTED, device->ConnectInternal());
    device->Release();
}

TEST_F(P2PDeviceTest, ADeviceTheTunnelRefusesIsClosed)
{
    Start();
    // The tunnel refuses the device, which then is not live and keeps no tunnel reference.
    tunnel->createdResult = E_FAIL;
    EXPECT_EQ(S_OK, P2PModule::CreateDevice(kPeerVip, tunnel));
    PumpPendingMessages();
    EXPECT_EQ("created", tunnel->Names());
    EXPECT_EQ(0u, Engine()->GetLiveDeviceCount());
    EXPECT_EQ(1u, tunnel->refs.load());
}

TEST_F(P2PDeviceTest, StopClosesEverySessionAndGivesBackWhatQueuedMessagesHold)
{
    Start();
    CP2PDevice* device = CreateDevice();
    ASSERT_NE(nullptr, device);
    device->AddRef();

    // Queued and never handled: two requests for devices and a connect.
    EXPECT_EQ(S_OK, P2PModule::CreateDevice(kPeerVip, tunnel));
    EXPECT_EQ(S_OK, P2PModule::CreateDevice(kPeerVip, tunnel));
    EXPECT_EQ(S_OK, device->Connect());
    // The test's, the device's, and one for each of the two queued create requests.
    EXPECT_EQ(4u, tunnel->refs.load());
    // Two creates and the connect, each holding a reference.
    EXPECT_EQ(3u, Engine()->GetQueuedReferenceCount());

    P2PModule::Uninitialize();
    EXPECT_FALSE(device->HasSession());
    // Uninitialize gives back the queued references right away, without waiting for the messages
    // to be pumped.
    EXPECT_EQ(2u, tunnel->refs.load()) << "the test's and the device's";
    EXPECT_EQ(2u, Refs(device)) << "the tunnel's and ours";
    PumpPendingMessages(); // the dropped messages touch nothing
    EXPECT_EQ("created", tunnel->Names());

    // Late calls re-create nothing and hold nothing.
    EXPECT_EQ(E_UNEXPECTED, device->Connect());
    tunnel->DropDevice();
    EXPECT_EQ(nullptr, Engine());
    EXPECT_EQ(1u, Refs(device));
    EXPECT_EQ(1u, tunnel->refs.load());
    device->Release();
}

} // namespace
