// The facades the service instance calls at each connection: argument checks,
// the promiscuous flag, and that calls after the end never re-create a module.
#include <gtest/gtest.h>

#include <cstring>

#include "FeatureSettings.h"
#include "PFModule.h"
#include "PeerMgr.h"
#include "PeerModule.h"
#include "PrivateInstallRoot.h"
#include "Result.h"

namespace {

HRESULT Send(CNetData*) { return S_OK; }
HRESULT Write(BYTE*, DWORD) { return S_OK; }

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
