// The facades the service instance calls at each connection: argument checks,
// the promiscuous flag, and that calls after the end never re-create a module.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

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

namespace {
std::vector<std::pair<BYTE, BYTE>> g_frames, g_control; // (Mt, routed type or 0xFF)
std::pair<BYTE, BYTE> Seen(CNetData* p)
{
    const BYTE* payload = p->GetBuffer() + NETDATA_HEADER_SIZE;
    return {p->Mt, p->Mt == MT_ROUTED_NOTIFICATION && p->Length > 8 ? payload[8] : BYTE{0xFF}};
}
HRESULT SendFrame(CNetData* p)
{
    g_frames.push_back(Seen(p));
    return S_OK;
}
HRESULT SendControl(CNetData* p)
{
    g_control.push_back(Seen(p));
    return S_OK;
}
} // namespace

// Relayed frames and broadcasts take the frames' road; every routed message
// (a direct set-up's KSIP, its switch and key exchange, a notification to a
// peer) takes the control road, which a relayed flood does not fill.
TEST(PeerModule, ControlMessagesTakeTheirOwnRoad)
{
    ResetFeatureSettings();
    g_frames.clear();
    g_control.clear();
    ASSERT_EQ(S_OK, PeerModule::Initialize(0x0100000A, nullptr, SendFrame, Write, SendControl));
    BYTE frame[60] = {};
    memset(frame, 0xFF, 6); // a broadcast
    frame[12] = 0x08;
    frame[13] = 0x06;
    EXPECT_EQ(S_OK, PeerModule::SendBroadcastMessage(frame, sizeof frame));
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    ASSERT_NE(mgr, nullptr);
    for (BYTE type : {0, 1, 2}) EXPECT_EQ(S_OK, mgr->SendRoutedMessage(0x0200000A, type, frame, sizeof frame));
    PeerModule::Uninitialize();
    EXPECT_EQ(g_frames, (std::vector<std::pair<BYTE, BYTE>>{{MT_BROADCAST_DATA, 0xFF}}));
    EXPECT_EQ(g_control, (std::vector<std::pair<BYTE, BYTE>>{
                             {MT_ROUTED_NOTIFICATION, 0}, {MT_ROUTED_NOTIFICATION, 1}, {MT_ROUTED_NOTIFICATION, 2}}));

    // Without a control road, everything goes by the one function given.
    g_frames.clear();
    g_control.clear();
    ASSERT_EQ(S_OK, PeerModule::Initialize(0x0100000A, nullptr, SendFrame, Write));
    EXPECT_EQ(S_OK, CPeerMgr::PeekInstance()->SendRoutedMessage(0x0200000A, 0, frame, sizeof frame));
    PeerModule::Uninitialize();
    EXPECT_EQ(g_frames.size(), 1u);
    EXPECT_TRUE(g_control.empty());
}
