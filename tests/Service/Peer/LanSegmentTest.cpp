// LAN routes of NetworkBridge mode read from Feature.ini: subnets in load
// order, ranges kept as one row each (the last loaded wins on overlap), and
// the frames of NetworkBridge mode sent to the gateway peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <fstream>

#include "FeatureSettings.h"
#include "PeerObj.h"
#include "PeerTestRig.h"
#include "PrivateInstallRoot.h"

using namespace peertest;

namespace {

// Writes the case's lines under a [Default] header into the private install folder. The temporary
// stream is closed at the end of that statement, so the file is complete before the settings are
// reset and loaded again.
void WriteFeatureIni(const std::string& lines)
{
    std::ofstream(std::string(cvtest::kInstallFolder) + "/Feature.ini") << "[Default]\n" << lines;
    ResetFeatureSettings();
    LoadFeatureSettings();
}

DWORD Ip(const char* text)
{
    return inet_addr(text);
}

} // namespace

TEST(LanSegment, RoutesByTheRowsLoaded)
{
    // Feature.ini is written under this private root rather than the real install folder.
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    struct Case {
        const char* what;
        const char* ini;
        HRESULT loaded;
        std::vector<std::pair<const char*, const char*>> lookups; // address, gateway ("0.0.0.0": none)
    } cases[] = {
        {"subnet, range, reversed range, address",
         "LANSegment1=10.1.0.0/255.255.0.0, 10.0.0.7\n"
         "LANSegment2=10.2.0.5-10.2.0.7, 10.0.0.8\n"
         "LANSegment3=10.4.0.7-10.4.0.5, 10.0.0.9\n"
         "LANSegment4=10.5.0.1, 10.0.0.10\n",
         S_OK,
         {{"10.1.3.4", "10.0.0.7"}, {"10.1.255.255", "10.0.0.7"}, {"10.2.0.4", "0.0.0.0"}, {"10.2.0.5", "10.0.0.8"},
          {"10.2.0.6", "10.0.0.8"}, {"10.2.0.7", "10.0.0.8"}, {"10.2.0.8", "0.0.0.0"}, {"10.4.0.6", "0.0.0.0"},
          {"10.5.0.1", "10.0.0.10"}, {"10.3.0.1", "0.0.0.0"}}},
        {"the first matching subnet wins; a range over a subnet wins, the later range over the earlier",
         "LANSegment1=10.0.0.0/255.0.0.0, 10.0.0.7\n"
         "LANSegment2=10.9.0.0/255.255.0.0, 10.0.0.8\n"
         "LANSegment3=10.9.1.0-10.9.1.255, 10.0.0.9\n"
         "LANSegment4=10.9.1.10-10.9.1.20, 10.0.0.10\n",
         S_OK,
         {{"10.9.0.1", "10.0.0.7"}, {"10.9.1.0", "10.0.0.9"}, {"10.9.1.15", "10.0.0.10"}, {"10.9.1.21", "10.0.0.9"}}},
        {"one range over most of the address space",
         "LANSegment1=1.0.0.0-223.255.255.255, 10.0.0.7\n", S_OK,
         {{"1.0.0.0", "10.0.0.7"}, {"200.1.2.3", "10.0.0.7"}, {"223.255.255.255", "10.0.0.7"},
          {"224.0.0.1", "0.0.0.0"}, {"0.255.255.255", "0.0.0.0"}}},
        {"the whole address space", "LANSegment1=0.0.0.0-255.255.255.255, 10.0.0.7\n", S_OK,
         {{"0.0.0.0", "10.0.0.7"}, {"255.255.255.254", "10.0.0.7"}}},
        {"the first failure ends the loading", "LANSegment1=10.1.0.0/255.255.0.0, 10.0.0.7\nLANSegment3=10.2.0.1, 10.0.0.8\n",
         S_OK, {{"10.1.0.1", "10.0.0.7"}, {"10.2.0.1", "0.0.0.0"}}},
        {"no LANSegment1", "LANSegment2=10.2.0.1, 10.0.0.8\n", E_INVALIDARG, {{"10.2.0.1", "0.0.0.0"}}},
        {"malformed LANSegment1", "LANSegment1=10.1.0.0/255.255.0.0\n", E_INVALIDARG, {{"10.1.0.1", "0.0.0.0"}}},
    };
    CPeerMgr* mgr = CPeerMgr::GetInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFeatureIni(c.ini);
        // Each case starts from an empty table, so rows left by an earlier case cannot answer its
        // lookups.
        mgr->ClearLanSegment();
        EXPECT_EQ(c.loaded, mgr->LoadLanSegment());
        for (auto& [address, gateway] : c.lookups) EXPECT_EQ(Ip(gateway), mgr->FindLanSegment(Ip(address))) << address;
    }
    mgr->ClearLanSegment();
    // After clearing, any address finds no gateway.
    EXPECT_EQ(0u, mgr->FindLanSegment(Ip("1.2.3.4")));
    CPeerMgr::ReleaseInstance();
}

TEST(LanSegment, NetworkBridgeFramesGoToTheGatewayPeer)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    WriteFeatureIni("NetworkBridge=1\nP2P=0\nEncrypt=0\n"
                    "LANSegment1=10.1.0.0/255.255.0.0, 10.0.0.7\n"
                    "LANSegment2=10.2.0.5-10.2.0.7, 10.0.0.8\n");
    Recorder::Get().Clear();
    ASSERT_EQ(S_OK, PeerModule::Initialize(kHost, nullptr, FakeSend, FakeWrite));
    // NetworkBridge=1 in the file puts the module in promiscuous mode.
    EXPECT_TRUE(PeerModule::IsPromisc());
    struct {
        const char* address;
        const char* peer;
    } cases[] = {{"10.1.3.4", "10.0.0.7"}, {"10.2.0.5", "10.0.0.8"}, {"10.2.0.7", "10.0.0.8"}, {"10.3.0.1", "10.3.0.1"}};
    for (auto& c : cases) {
        Recorder::Get().Clear();
        // The frame is 100 bytes, the length passed below.
        Bytes frame = Ipv4Frame(100, Ip(c.address), false);
        EXPECT_EQ(S_OK, PeerModule::SendHostMessagePromisc(Ip(c.address), frame.data(), 100));
        ASSERT_EQ(1u, Recorder::Get().Sent()) << c.address;
        // An address in no segment is sent straight to itself as the peer.
        EXPECT_EQ(Ip(c.peer), ReadRouted(Recorder::Get().sent[0]).destination) << c.address;
    }
    EXPECT_EQ(3u, CPeerMgr::GetInstance()->GetPeerCount());
    PeerModule::Uninitialize();
    // Uninitialize empties the segment table too.
    EXPECT_EQ(0u, CPeerMgr::GetInstance()->FindLanSegment(Ip("10.1.3.4")));
    CPeerMgr::ReleaseInstance();
    // Later tests do not inherit this file's NetworkBridge settings.
    ResetFeatureSettings();
}
