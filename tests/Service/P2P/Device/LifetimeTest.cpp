// The engine stops in the middle of negotiations while tunnel threads keep
// connecting, closing, handing in KSIP text and asking for sockets: nothing
// may crash, hang, leak or stay referenced (run under ASan/LSan and TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "BridgeRegistrar.h"
#include "FakeTunnel.h"
#include "P2PMasterSession.h"
#include "P2PDevice.h"
#include "P2PInstance.h"
#include "P2PModule.h"
#include "Window.h"

namespace {

constexpr DWORD kLocalVip = 0x0500000A; // 10.0.0.5

// A direct-connect request of the peer on the master dialog, which the
// session answers (its one bridge kind cannot be built here: 500).
std::string PeerRequest(const std::string& peer)
{
    std::string body = "r106: r302\r\nr107: 67305985\r\nr108: r403\r\nr109: r403\r\n"
                       "r125: {12345678-9ABC-DEF0-1234-56789ABCDEF0}\r\nr101: 0\r\nr127: 1\r\n\r\n";
    body.push_back('\0');
    return "INVITE KESTA:10.0.0.5 KSIP/1.0\r\nTo: <k:10.0.0.5>\r\nFrom: <k:" + peer +
           ">\r\nVia: KSIP/1.0;r201={0A0B0C0D-0000-1111-2222-333344445555}\r\nCSeq: 1 INVITE\r\nCall-ID: " +
           CP2PMasterSession::MasterDialogCallId() +
           "\r\nMax-Forwards: 0\r\nContent-Type: application/k-r131\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}
const char kNoise[] = "\x01\x02garbage\r\n\r\n";

HRESULT NoBridge(CP2PTransportBridge**, DWORD, CP2PTransportBridgeEventSink*, EConnectionType, EConnectionType,
                 IPeerInfo*, const GUID*)
{
    return E_FAIL;
}

BOOL AnyScenario(BOOL, EConnectionType, BOOL, BOOL, EConnectionType, BOOL, BOOL, BOOL, BOOL, int* modifier)
{
    *modifier = 0;
    return TRUE;
}

TEST(P2PEngineLifetimeTest, StopMidNegotiationWhileTunnelThreadsCallIn)
{
    ASSERT_EQ(S_OK, P2PModule::Initialize(kLocalVip));
    // A kind to offer: Connect sends a request and the set-up stays pending.
    ASSERT_EQ(S_OK, CP2PBridgeRegistrar::GetInstance()->RegisterBridge("r302", NoBridge, AnyScenario, 75));

    constexpr int kTunnels = 6;
    std::vector<CFakeTunnel*> tunnels;
    std::vector<std::string> requests;
    for (int i = 0; i < kTunnels; ++i) {
        requests.push_back(PeerRequest("10.0.0." + std::to_string(7 + i)));
        tunnels.push_back(new CFakeTunnel());
        tunnels.back()->AddRef();
        ASSERT_EQ(S_OK, P2PModule::CreateDevice(0x0700000A + (static_cast<DWORD>(i) << 24), tunnels.back()));
    }
    PumpPendingMessages();
    for (CFakeTunnel* t : tunnels) {
        IP2PDevice* device = t->Device();
        ASSERT_NE(nullptr, device);
        device->Connect();
        device->Release();
    }
    // Every device has sent its request and waits for the answer.
    PumpPendingMessages();
    for (CFakeTunnel* t : tunnels) EXPECT_EQ("created send", t->Names());

    // Each thread makes a fixed number of calls, so that the main thread's
    // pumping ends however slowly it runs; the engine stops when every thread
    // is half way through.
    constexpr int kThreads = 4;
    constexpr int kCalls = 1500;
    std::atomic<int> halfWay{0}, finished{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n) {
        threads.emplace_back([&, n] {
            std::mt19937 random(1234 + n);
            for (int call = 0; call < kCalls; ++call) {
                if (call == kCalls / 2) ++halfWay;
                size_t index = random() % kTunnels;
                CFakeTunnel* t = tunnels[index];
                switch (random() % 6) {
                case 0:
                    // A tunnel that failed and tries again: a new device.
                    if (random() % 4 == 0) {
                        t->DropDevice();
                        P2PModule::CreateDevice(0x0700000A + (static_cast<DWORD>(index) << 24), t);
                    }
                    break;
                default: {
                    IP2PDevice* device = t->Device();
                    if (!device) break;
                    int type = 0;
                    switch (random() % 5) {
                    case 0: device->Connect(); break;
                    case 1: {
                        std::string text = requests[index];
                        device->OnUUNMessage(reinterpret_cast<BYTE*>(text.data()), static_cast<DWORD>(text.size()));
                        break;
                    }
                    case 2: device->OnUUNMessage(reinterpret_cast<BYTE*>(const_cast<char*>(kNoise)), sizeof kNoise); break;
                    case 3: device->GetSocketHandle(type); break;
                    case 4: device->Close(); break;
                    }
                    device->Release();
                    break;
                }
                }
                std::this_thread::yield();
            }
            ++finished;
        });
    }

    // The main thread runs the engine meanwhile, stops it with work in
    // flight, and keeps its loop running while the threads go on.
    while (halfWay.load() < kThreads) {
        PumpPendingMessages();
        std::this_thread::yield();
    }
    P2PModule::Uninitialize();
    while (finished.load() < kThreads) {
        PumpPendingMessages();
        std::this_thread::yield();
    }
    for (auto& t : threads) t.join();
    PumpPendingMessages();
    EXPECT_EQ(nullptr, CP2PInstance::PeekInstance()) << "a late call re-created the engine";

    for (CFakeTunnel* t : tunnels) {
        IP2PDevice* device = t->Device();
        if (device) {
            EXPECT_FALSE(static_cast<CP2PDevice*>(device)->HasSession());
            device->Release();
        }
        t->DropDevice();
        EXPECT_EQ(1u, t->refs.load()) << "a reference to a tunnel was kept or lost";
        t->Release();
    }
}

} // namespace
