// The facades the service instance calls at each connection: argument checks,
// the promiscuous flag, and that calls after the end never re-create a module.
#include <gtest/gtest.h>

#include <cstring>

#include "FeatureSettings.h"
#include "Host.h"
#include "PFModule.h"
#include "PeerMgr.h"
#include "PeerModule.h"
#include "PrivateInstallRoot.h"
#include "Result.h"

namespace {

HRESULT Send(CNetData*) { return S_OK; }
HRESULT Write(BYTE*, DWORD) { return S_OK; }
HRESULT Unicast(DWORD, BYTE*, DWORD) { return S_OK; }
HRESULT Broadcast(BYTE*, DWORD) { return S_OK; }
BOOL Filter(BYTE*, DWORD) { return TRUE; }

} // namespace

TEST(PeerModule, InitializeChecksItsArgumentsAndTakesTheBridgeSetting)
{
    EXPECT_EQ(E_INVALIDARG, PeerModule::Initialize(0xFFFFFFFF, nullptr, Send, Write));
    EXPECT_EQ(E_INVALIDARG, PeerModule::Initialize(0x0100000A, nullptr, nullptr, Write));
    EXPECT_EQ(E_INVALIDARG, PeerModule::Initialize(0x0100000A, nullptr, Send, nullptr));

    cvtest::TempFolder folder;
    cvtest::WriteFileText(folder.File("Feature.ini"), "[Default]\nNetworkBridge=1\n");
    ResetFeatureSettings();
    ReadFeatureSettings(folder.Path(), "Default");
    EXPECT_FALSE(PeerModule::IsPromisc());
    ASSERT_EQ(S_OK, PeerModule::Initialize(0x0100000A, nullptr, Send, Write));
    EXPECT_TRUE(PeerModule::IsPromisc());
    BYTE frame[60] = {};
    EXPECT_EQ(S_OK, PeerModule::SendHostMessage(0x0200000A, frame, sizeof frame));
    PeerModule::Uninitialize();
    EXPECT_EQ(E_UNEXPECTED, PeerModule::SendBroadcastMessage(frame, sizeof frame));
    ResetFeatureSettings();
    ASSERT_EQ(S_OK, PeerModule::Initialize(0x0100000A, nullptr, Send, Write));
    EXPECT_FALSE(PeerModule::IsPromisc());
    PeerModule::Uninitialize();
    PeerModule::Uninitialize(); // twice is harmless

    // Once released, late calls from other threads do not bring it back.
    CPeerMgr::ReleaseInstance();
    CNetData packet;
    PeerModule::HandleProtNetData(&packet);
    PeerModule::Uninitialize();
    EXPECT_EQ(E_UNEXPECTED, PeerModule::SendHostMessage(1, frame, sizeof frame));
    EXPECT_EQ(nullptr, CPeerMgr::PeekInstance());
}

TEST(HostModule, OneDeviceAtATimeAndNoDeviceAfterRelease)
{
    BYTE frame[60] = {};
    EXPECT_EQ(S_OK, HostModule::WriteData(frame, sizeof frame)); // nothing open: dropped quietly
    EXPECT_EQ(E_INVALIDARG, HostModule::Initialize(1, 2, HOST_DEVICE_TAP, nullptr, Broadcast, Filter));
    EXPECT_EQ(E_INVALIDARG, HostModule::Initialize(1, 2, HOST_DEVICE_TAP, Unicast, nullptr, Filter));
    EXPECT_EQ(E_UNEXPECTED, HostModule::Initialize(1, 2, HOST_DEVICE_USERMODE, Unicast, Broadcast, Filter));
    ASSERT_EQ(S_OK, HostModule::Initialize(0x0100000A, 0x00FFFFFF, HOST_DEVICE_TAP, Unicast, Broadcast, Filter));
    EXPECT_TRUE(HostModule::IsOpen());
    EXPECT_EQ(E_INVALIDARG, HostModule::Initialize(1, 2, HOST_DEVICE_TAP, Unicast, Broadcast, Filter));
    EXPECT_EQ(E_INVALIDARG, HostModule::WriteData(frame, 0));
    EXPECT_EQ(S_OK, HostModule::WriteData(frame, sizeof frame));

    HostModule::Uninitialize(FALSE); // a disconnection: the object stays
    EXPECT_FALSE(HostModule::IsOpen());
    EXPECT_NE(nullptr, CHost::PeekInstance());
    ASSERT_EQ(S_OK, HostModule::Initialize(0x0100000A, 0x00FFFFFF, HOST_DEVICE_TAP, Unicast, Broadcast, nullptr));
    HostModule::Uninitialize(TRUE); // the stop
    EXPECT_EQ(nullptr, CHost::PeekInstance());
    EXPECT_EQ(S_OK, HostModule::WriteData(frame, sizeof frame));
    HostModule::Uninitialize(TRUE);
    EXPECT_EQ(nullptr, CHost::PeekInstance());
}

TEST(PFModule, TheBuiltInPolicyLetsEveryFrameThrough)
{
    ASSERT_EQ(S_OK, PFModule::GlobalInitialize());
    std::string builtIn = PFModule::GetPacketFilter();
    EXPECT_NE(std::string::npos, builtIn.find("<PacketFilter enabled=\"0\""));
    BYTE broadcast[64];
    memset(broadcast, 0xFF, sizeof broadcast);
    EXPECT_TRUE(PFModule::FilterPacket(broadcast, sizeof broadcast));
    ASSERT_EQ(S_OK, PFModule::SetPacketFilter("<PacketFilter enabled=\"1\" />"));
    EXPECT_EQ("<PacketFilter enabled=\"1\" />", PFModule::GetPacketFilter());
    ASSERT_EQ(S_OK, PFModule::SetPacketFilter(""));
    EXPECT_EQ(builtIn, PFModule::GetPacketFilter());
}
