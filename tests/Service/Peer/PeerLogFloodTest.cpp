// What one peer's messages can make the trace write: every line they can
// trigger goes through its own rate limit, so a flood of relayed packets
// (each dropped for a reason of its own) writes a burst and then about a line
// a second per kind, not a line per packet.
#include <gtest/gtest.h>

#include <chrono>

#include "GuidText.h"
#include "PeerObj.h"
#include "PeerTestRig.h"
#include "PrivateInstallRoot.h"
#include "TraceFiles.h"
#include "SwitchChannel.h"
#include "TraceLog.h"
#include "TunnelControl.h"
#include "TunnelP2P.h"
#include "UserACLUpdate.h"

using namespace peertest;

namespace {

Bytes UserAclUpdate(const char* address)
{
    CUserACLUpdate u;
    u.UserId = GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    u.PeerAddress = address;
    u.Action = CUserACLUpdate::ACTION_SET_ACL;
    CNetData p;
    EXPECT_EQ(S_OK, p.Pack(3, 101, &u));
    return Bytes(p.GetBuffer(), p.GetBuffer() + 40 + p.Length);
}

// The engine took the device's request and has not answered: the direct
// tunnel stays in set-up.
HRESULT PendingDevice(DWORD, IP2PDeviceCallback*)
{
    return S_OK;
}

// The trace log writing every line into a scratch folder while it lives.
class TraceToFolder {
public:
    TraceToFolder()
    {
        const std::string noIni = m_dir.Path() + "/nothing";
        EXPECT_EQ(S_OK, g_TraceLog.Start(m_dir.Path().c_str(), TRACE_TYPE_FILE, 0xFF, 0xFFFFFF, "flood", noIni.c_str()));
    }
    ~TraceToFolder() { g_TraceLog.Stop(); }
    // Everything written so far, once the log has stopped.
    std::string Stop()
    {
        g_TraceLog.Stop();
        return cvtest::TraceFolderText(m_dir.Path());
    }

private:
    cvtest::TempFolder m_dir;
};

} // namespace

TEST_F(PeerRig, LinesAPeerCanTriggerAreRateLimited)
{
    TraceToFolder trace;
    Bytes fromOther = Ipv4Frame(100, kHost, false);
    memcpy(&fromOther[26], &kOther, 4); // a source that is not the peer's
    Bytes damaged = PeerDataPacket(0, Ipv4Frame(100, kHost, false));
    damaged[60] ^= 1;
    Bytes statesMore = Ipv4Frame(100, kHost, false);
    statesMore.insert(statesMore.begin(), {0, 105, 0});
    struct Kind {
        const char* line; // a piece of the line the packet triggers
        BYTE type;        // routed type
        Bytes data;
    } kinds[] = {
        {"Ignore handshake packet", 1, Packet(3, 97, Bytes(20, 1))},
        {"not its user ACL update", 2, PeerDataPacket(0, fromOther)},
        {"User ACL update from", 2, UserAclUpdate("10.0.0.77")},
        {"Compressed frame of", 1, PeerDataPacket(2, Bytes(64, 0xEE))},
        {"dropped: source", 1, PeerDataPacket(0, fromOther)},
        {"shorter than it states", 1, Packet(3, 96, statesMore)},
        {"Routed packet (type 1", 1, damaged},
    };
    auto start = std::chrono::steady_clock::now();
    for (const Kind& k : kinds)
        for (int i = 0; i < 300; i++) {
            CNetData p = RoutedFrom(kPeer, kHost, k.type, k.data);
            mgr->HandleProtNetData(&p);
        }
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    std::string text = trace.Stop();
    EXPECT_EQ(0u, Recorder::Get().Written());
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.line);
        size_t n = cvtest::CountOf(text, k.line);
        EXPECT_GE(n, 1u);
        EXPECT_LE(n, 2 * (12 + static_cast<size_t>(seconds))); // a line may come at two levels
    }
}

// Every peer the server's packets bring takes its user's rules: a flood of
// packets from new members writes a burst of those lines and then about a line
// a second, not a few lines per peer.
TEST_F(PeerRig, LinesEachNewPeerWritesAreRateLimited)
{
    TraceToFolder trace;
    Bytes frame = Ipv4Frame(100, kHost, false);
    auto start = std::chrono::steady_clock::now();
    for (DWORD host = 2; host < 255; host++) {
        DWORD source = htonl(0x0A000000u | host);
        memcpy(&frame[26], &source, 4);
        CNetData p = RoutedFrom(source, kHost, 1, PeerDataPacket(0, frame));
        mgr->HandleProtNetData(&p);
    }
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(253u, mgr->GetPeerCount());
    std::string text = trace.Stop();
    const std::string noUser = GuidToStdString(GUID_NULL);
    for (const std::string& line : {"UserId=" + noUser, std::string("found ACL for Everyone"), noUser + ", 0x",
                                    std::string("CUserACL::")}) {
        SCOPED_TRACE(line);
        EXPECT_LE(cvtest::CountOf(text, line), 12 + static_cast<size_t>(seconds));
    }
}

// A direct tunnel in set-up answers every vote of a peer whose address is
// higher: a flood of them is answered, but its lines are held back.
TEST(PeerLogFlood, VotesToATunnelInSetUp)
{
    FeatureScope features{{"P2P", "1"}, {"Encrypt", "1"}};
    Recorder::Get().Clear();
    ASSERT_EQ(S_OK, PeerModule::Initialize(kHost, nullptr, FakeSend, FakeWrite));
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    CTunnelP2P::SetCreateDeviceFunction(PendingDevice);
    CPeerObj* peer = nullptr;
    ASSERT_EQ(S_OK, mgr->GetPeer(kPeer, &peer));
    ASSERT_EQ(S_OK, peer->CreateTunnelP2P(0));
    CSwitchChannel vote;
    vote.Type = SC_VOTE;
    vote.VirtualAddress = kPeer;
    CNetData packet;
    ASSERT_EQ(S_OK, packet.Pack(3, 98, &vote));
    Bytes wire(packet.GetBuffer(), packet.GetBuffer() + 40 + packet.Length);
    std::string text;
    {
        TraceToFolder trace;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 300; i++) {
            CNetData p = RoutedFrom(kPeer, kHost, 1, wire);
            mgr->HandleProtNetData(&p);
        }
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        text = trace.Stop();
        for (const char* line : {"Step=0x4", "SC:R:VOTE", "SC:S:VOTEANSWER", "Flags:"}) {
            SCOPED_TRACE(line);
            size_t n = cvtest::CountOf(text, line);
            EXPECT_GE(n, 1u);
            EXPECT_LE(n, 12 + static_cast<size_t>(seconds));
        }
    }
    EXPECT_TRUE(peer->HasDirectTunnel());
    EXPECT_EQ(301u, Recorder::Get().Sent()) << "scNetActivate, the answers, and nothing else";
    peer->Release();
    CTunnelP2P::SetCreateDeviceFunction(nullptr);
    PeerModule::Uninitialize();
    CPeerMgr::ReleaseInstance();
}
