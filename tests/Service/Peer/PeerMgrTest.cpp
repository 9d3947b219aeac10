// The peer manager's roads with a fake server and host: the relayed tunnel's
// bytes both ways, the length rule of routed packets, peers made, found and
// closed, the manager down outside its connection, and close racing traffic.
#include <cstdio>
#include <thread>

#include "ComputerCloseNotification.h"
#include "ComputerOpenNotificationNew.h"
#include "FakeP2PDevice.h"
#include "SwitchChannel.h"
#include "TunnelControl.h"
#include "UserACLUpdate.h"
#include "PeerObj.h"
#include "PeerTestRig.h"
#include "TunnelP2P.h"

using namespace peertest;

namespace {

// The notification a peer's computer closing gets from the server.
CNetData CloseNotification(const char* address)
{
    CComputerCloseNotification n;
    n.ComputerAddress = address;
    CNetData p;
    EXPECT_EQ(S_OK, p.Pack(3, 103, &n));
    return p;
}

// The sent notification turned into the one the peer receives: the same
// bytes with source and destination swapped (the server relays them as sent).
CNetData TurnAround(const Bytes& wire)
{
    Bytes copy = wire;
    std::swap_ranges(copy.begin() + 40, copy.begin() + 44, copy.begin() + 44);
    CNetData p;
    EXPECT_EQ(S_OK, p.SetHeader(copy.data(), 40));
    BYTE* buffer = static_cast<BYTE*>(malloc(copy.size()));
    memcpy(buffer, copy.data(), copy.size());
    EXPECT_EQ(S_OK, p.AttachBuffer(buffer));
    return p;
}

struct FrameCase {
    DWORD length;
    bool lzo;
    bool random;
    bool sent;        // relayed at all (a plain frame holds at most 1457 bytes)
    BYTE kind;        // CPeerData type on the wire
};

void CheckRelayedFrames(CPeerMgr* mgr, bool lzo, const std::vector<FrameCase>& cases)
{
    for (const FrameCase& c : cases) {
        if (c.lzo != lzo) continue;
        SCOPED_TRACE(::testing::Message() << c.length << (c.random ? " random" : " compressible"));
        Recorder::Get().Clear();
        Bytes frame = Ipv4Frame(c.length, kHost, c.random); // to this computer, for the way back
        EXPECT_EQ(S_OK, mgr->SendHostMessage(kPeer, frame.data(), c.length)); // the peer's result, not the send's
        ASSERT_EQ(c.sent ? 1u : 0u, Recorder::Get().Sent());
        if (!c.sent) continue;
        Bytes wire = Recorder::Get().sent[0];
        Routed r = ReadRouted(wire);
        EXPECT_EQ(3, r.pt);
        EXPECT_EQ(99, r.mt);
        EXPECT_EQ(kHost, r.source);
        EXPECT_EQ(kPeer, r.destination);
        EXPECT_EQ(1, r.type);
        BYTE kind = 0xFF;
        Bytes data;
        ASSERT_TRUE(ReadNestedPeerData(r.data, &kind, &data));
        EXPECT_EQ(c.kind, kind);
        if (kind == 0) {
            EXPECT_EQ(frame, data);
        } else {
            EXPECT_LT(data.size(), frame.size());
        }

        // The peer's side: the same notification from it comes out as the frame.
        CNetData back = TurnAround(wire);
        EXPECT_EQ(S_OK, mgr->HandleProtNetData(&back));
        ASSERT_EQ(1u, Recorder::Get().Written());
        EXPECT_EQ(frame, Recorder::Get().written[0]);
    }
}

const std::vector<FrameCase> kFrames = {
    {64, false, false, true, 0},    {576, false, true, true, 0},     {1314, false, false, true, 0},
    {1457, false, true, true, 0},   {1458, false, true, false, 0},   {2048, false, false, false, 0},
    {64, true, false, true, 2},     {64, true, true, true, 0},       {576, true, false, true, 2},
    {576, true, true, true, 0},     {1314, true, false, true, 2},    {1314, true, true, true, 0},
    {1458, true, false, true, 2},   {1458, true, true, false, 0},    {2048, true, false, true, 2},
};

} // namespace

TEST_F(PeerRig, PlainFramesAreRelayedAndComeBackAsSent)
{
    CheckRelayedFrames(mgr, false, kFrames);
}

TEST_F(LzoPeerRig, CompressedWhenSmallerElsePlainAndComeBackAsSent)
{
    CheckRelayedFrames(mgr, true, kFrames);
}

TEST_F(PeerRig, RoutedPacketsByTypeAndLengthRule)
{
    Bytes frame = Ipv4Frame(100, kHost, true);
    Bytes good = PeerDataPacket(0, frame);
    auto withLength = [](Bytes wire, DWORD length) {
        for (int i = 0; i < 4; i++) wire[8 + i] = static_cast<BYTE>(length >> (8 * i));
        return wire;
    };
    Bytes trailing = good;
    trailing.insert(trailing.end(), {1, 2, 3});
    // One byte changed, the header sum made good again or left as it is.
    auto withByte = [](Bytes wire, size_t at, BYTE value, bool reseal) {
        if (reseal) wire[1] = static_cast<BYTE>(wire[1] + wire[at] - value);
        wire[at] = value;
        return wire;
    };
    // A sound packet whose CPeerData states 5 bytes more than it carries.
    Bytes statesMore = {0, static_cast<BYTE>(frame.size() + 5), 0};
    statesMore.insert(statesMore.end(), frame.begin(), frame.end());
    statesMore = Packet(3, 96, statesMore);
    Bytes closeWire;
    {
        CNetData close = CloseNotification("10.0.0.3");
        BYTE* w = close.GetBuffer();
        closeWire.assign(w, w + 40 + close.Length);
    }
    Bytes broadcastWire = Packet(3, 100, {0, 4, 0, 1, 2, 3, 4});
    Bytes handshake = Packet(3, 97, Bytes(20, 1));

    struct Case {
        const char* what;
        BYTE type;
        Bytes data;
        bool delivered; // the frame reached the host
    } cases[] = {
        {"exact length", 1, good, true},
        {"bytes behind the packet", 1, trailing, true},
        {"Length one past the data", 1, withLength(good, static_cast<DWORD>(good.size()) - 39), false},
        {"Length 0xFFFFFFF0", 1, withLength(good, 0xFFFFFFF0u), false},
        {"Length 0xFFFFFFFF", 1, withLength(good, 0xFFFFFFFFu), false},
        {"39 bytes", 1, Bytes(good.begin(), good.begin() + 39), false},
        {"magic 0xFD", 1, withByte(good, 0, 0xFD, true), false},
        {"header sum off", 1, withByte(good, 1, static_cast<BYTE>(good[1] + 1), false), false},
        {"frame byte changed", 1, withByte(good, 40 + 3 + 40, static_cast<BYTE>(good[83] ^ 0x10), false), false},
        {"body sum changed", 1, withByte(good, 16, static_cast<BYTE>(good[16] + 1), true), false},
        {"peer data states more than it carries", 1, statesMore, false},
        {"nothing", 1, {}, false},
        {"handshake without a direct tunnel", 1, handshake, false},
        {"KSIP text without a direct tunnel", 0, Bytes(50, 'x'), false},
        {"type 2 broadcast", 2, broadcastWire, false},
        {"type 2 peer data", 2, good, false},
        {"unknown type 3", 3, good, false},
        {"unknown type 255", 255, good, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder::Get().Clear();
        CNetData p = RoutedFrom(kPeer, kHost, c.type, c.data);
        EXPECT_EQ(S_OK, mgr->HandleProtNetData(&p));
        EXPECT_EQ(c.delivered ? 1u : 0u, Recorder::Get().Written());
        if (c.delivered && Recorder::Get().Written() == 1) {
            EXPECT_EQ(frame, Recorder::Get().written[0]);
        }
        EXPECT_EQ(0u, Recorder::Get().Sent());
    }

    // Type 2 carries only a user ACL update: a close notification inside one
    // from a peer closes nothing.
    CPeerObj* other = nullptr;
    ASSERT_EQ(S_OK, mgr->GetPeer(kOther, &other));
    CNetData p = RoutedFrom(kPeer, kHost, 2, closeWire);
    EXPECT_EQ(S_OK, mgr->HandleProtNetData(&p));
    EXPECT_FALSE(other->IsClosed());
    // The same from the server closes the peer.
    CNetData direct = CloseNotification("10.0.0.3");
    EXPECT_EQ(S_OK, mgr->HandleProtNetData(&direct));
    EXPECT_TRUE(other->IsClosed());
    other->Release();
}

TEST_F(PeerRig, ServerPacketsByMessageType)
{
    Bytes frame = Ipv4Frame(60, inet_addr("255.255.255.255"), false);
    Bytes broadcastPayload = {0, static_cast<BYTE>(frame.size()), 0};
    broadcastPayload.insert(broadcastPayload.end(), frame.begin(), frame.end());
    CNetData broadcast;
    ASSERT_EQ(S_OK, broadcast.Init(3, 100, broadcastPayload.data(), static_cast<DWORD>(broadcastPayload.size())));
    EXPECT_EQ(S_OK, mgr->HandleProtNetData(&broadcast));
    ASSERT_EQ(1u, Recorder::Get().Written());
    EXPECT_EQ(frame, Recorder::Get().written[0]);
    EXPECT_EQ(0u, mgr->GetPeerCount()); // broadcasts make no peer

    // A routed notification too short to read; types handled elsewhere or not at all.
    CNetData shortRouted;
    ASSERT_EQ(S_OK, shortRouted.Init(3, 99, "\1\2\3", 3));
    EXPECT_EQ(E_UNEXPECTED, mgr->HandleProtNetData(&shortRouted));
    for (BYTE mt : {96, 97, 98, 104, 105, 0, 255}) {
        CNetData p;
        ASSERT_EQ(S_OK, p.Init(3, mt, "\0\0\0\0", 4));
        EXPECT_EQ(E_UNEXPECTED, mgr->HandleProtNetData(&p)) << int(mt);
    }
    // A close notification whose address is not dotted text fails the peer creation.
    CNetData bad = CloseNotification("not an address");
    EXPECT_EQ(E_INVALIDARG, mgr->HandleProtNetData(&bad));
    EXPECT_EQ(0u, mgr->GetPeerCount());
}

TEST_F(PeerRig, PeersAreMadeFoundAndClosed)
{
    CPeerObj* a = nullptr;
    CPeerObj* b = nullptr;
    EXPECT_EQ(E_INVALIDARG, mgr->GetPeer(kPeer, nullptr));
    EXPECT_EQ(E_INVALIDARG, mgr->GetPeer(0xFFFFFFFFu, &a));
    ASSERT_EQ(S_OK, mgr->GetPeer(kPeer, &a));
    ASSERT_EQ(S_OK, PeerModule::GetPeer(kPeer, &b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(1u, mgr->GetPeerCount());
    EXPECT_EQ(CPeerObj::STATE_RELAYED, a->GetState());
    b->Release();

    // The server reports the computer closed: out of the map, tunnel gone.
    CNetData close = CloseNotification("10.0.0.2");
    EXPECT_EQ(S_OK, mgr->HandleProtNetData(&close));
    EXPECT_TRUE(a->IsClosed());
    EXPECT_EQ(0u, mgr->GetPeerCount());
    a->Close(E_PEER_CLOSED); // twice: nothing
    // A closed peer still held sends and delivers nothing.
    Recorder::Get().Clear();
    Bytes frame = Ipv4Frame(80, kPeer, false);
    a->OnHostMessage(frame.data(), 80);
    Bytes nested = PeerDataPacket(0, frame);
    a->OnRoutedMessage(1, nested.data(), static_cast<DWORD>(nested.size()));
    EXPECT_EQ(0u, Recorder::Get().Sent());
    EXPECT_EQ(0u, Recorder::Get().Written());

    // The next frame for the address makes a new peer.
    EXPECT_EQ(S_OK, mgr->SendHostMessage(kPeer, frame.data(), 80));
    EXPECT_EQ(1u, Recorder::Get().Sent());
    ASSERT_EQ(S_OK, mgr->GetPeer(kPeer, &b));
    EXPECT_NE(a, b);
    b->Release();
    a->Release();

    // With P2P on, no direct tunnel can be made here: the peer stays relayed.
    ASSERT_EQ(S_OK, mgr->GetPeer(kOther, &a));
    EXPECT_EQ(0, mgr->OnMessage(WM_PEER_CREATE_TUNNEL_P2P, kOther, 0));
    EXPECT_EQ(CPeerObj::STATE_RELAYED, a->GetState());
    EXPECT_NE(S_OK, a->CreateTunnelP2P(0));
    a->Release();

    // Down: every peer closed, none made by frames, routed packets or message 1124.
    EXPECT_EQ(2u, mgr->GetPeerCount());
    PeerModule::Uninitialize();
    EXPECT_EQ(0u, mgr->GetPeerCount());
    EXPECT_EQ(E_UNEXPECTED, mgr->SendHostMessage(kPeer, frame.data(), 80));
    EXPECT_EQ(E_UNEXPECTED, mgr->SendBroadcastMessage(frame.data(), 80));
    CNetData routed = RoutedFrom(kPeer, kHost, 1, nested);
    EXPECT_EQ(E_UNEXPECTED, mgr->HandleProtNetData(&routed));
    mgr->OnMessage(WM_PEER_CREATE_TUNNEL_P2P, kPeer, 0);
    EXPECT_EQ(0u, mgr->GetPeerCount());
    EXPECT_EQ(1u, Recorder::Get().Sent());
}

TEST_F(PeerRig, SizesAreRefusedNotCut)
{
    Bytes big(1501, 0x55);
    EXPECT_EQ(E_INVALIDARG, mgr->SendRoutedMessage(kPeer, 0, big.data(), 1501));
    EXPECT_EQ(E_INVALIDARG, mgr->SendBroadcastMessage(big.data(), 1501));
    EXPECT_EQ(0u, Recorder::Get().Sent());
    EXPECT_EQ(S_OK, mgr->SendRoutedMessage(kPeer, 0, big.data(), 1500));
    EXPECT_EQ(S_OK, mgr->SendBroadcastMessage(big.data(), 1500));
    ASSERT_EQ(2u, Recorder::Get().Sent());
    Routed r = ReadRouted(Recorder::Get().sent[0]);
    EXPECT_EQ(1500u, r.data.size());
    EXPECT_EQ(0, r.type);
    const Bytes& b = Recorder::Get().sent[1];
    ASSERT_EQ(40u + 3 + 1500, b.size());
    EXPECT_EQ(100, b[13]);
    EXPECT_EQ(0, b[40]);
    EXPECT_EQ(1500, b[41] | (b[42] << 8));
    EXPECT_EQ(E_INVALIDARG, mgr->SendHostMessage(kPeer, nullptr, 10));
    EXPECT_EQ(E_INVALIDARG, mgr->SendBroadcastMessage(big.data(), 0));
}

TEST(PeerMgrLifetime, DownBeforeInitializeAndArgumentsChecked)
{
    FeatureScope features({{"P2P", "0"}});
    CPeerMgr* mgr = CPeerMgr::GetInstance();
    CPeerObj* peer = nullptr;
    EXPECT_EQ(E_UNEXPECTED, mgr->GetPeer(kPeer, &peer));
    EXPECT_EQ(E_INVALIDARG, mgr->Initialize(0xFFFFFFFFu, nullptr, FakeSend, FakeWrite));
    EXPECT_EQ(E_INVALIDARG, mgr->Initialize(kHost, nullptr, nullptr, FakeWrite));
    EXPECT_EQ(E_INVALIDARG, mgr->Initialize(kHost, nullptr, FakeSend, nullptr));
    EXPECT_FALSE(mgr->IsInitialized());
    // Window and timer queue are made once, however often it reconnects.
    ASSERT_EQ(S_OK, mgr->Initialize(kHost, nullptr, FakeSend, FakeWrite));
    HWND window = mgr->GetHwnd();
    HANDLE queue = mgr->GetTimerQueue();
    EXPECT_NE(HWND(0), window);
    mgr->Uninitialize();
    ASSERT_EQ(S_OK, mgr->Initialize(kHost, nullptr, FakeSend, FakeWrite));
    EXPECT_EQ(window, mgr->GetHwnd());
    EXPECT_EQ(queue, mgr->GetTimerQueue());
    // Released with a peer still in the map: the peer is closed, not leaked.
    ASSERT_EQ(S_OK, mgr->GetPeer(kPeer, &peer));
    CPeerMgr::ReleaseInstance();
    EXPECT_TRUE(peer->IsClosed());
    peer->Release();
}

TEST_F(PeerRig, CloseRacingRoutedPackets)
{
    Bytes frame = Ipv4Frame(300, kPeer, true);
    Bytes nested = PeerDataPacket(0, frame);
    CNetData close = CloseNotification("10.0.0.2");
    std::atomic<bool> stop{false};
    std::thread traffic([&] {
        for (int i = 0; i < 3000 && !stop; i++) {
            CNetData routed = RoutedFrom(kPeer, kHost, 1, nested);
            mgr->HandleProtNetData(&routed);
            mgr->SendHostMessage(kPeer, frame.data(), static_cast<DWORD>(frame.size()));
        }
    });
    std::thread closer([&] {
        for (int i = 0; i < 3000; i++) {
            CNetData c = close;
            mgr->HandleProtNetData(&c);
        }
    });
    closer.join();
    stop = true;
    traffic.join();
    for (const Bytes& w : Recorder::Get().written) EXPECT_EQ(frame, w);
    PeerModule::Uninitialize();
    EXPECT_EQ(0u, mgr->GetPeerCount());
}

namespace {

std::atomic<int> g_posts{0};
void CountPost(void*)
{
    g_posts++;
}

// The manager's clock in these tests: moved by hand.
std::atomic<int64_t> g_nowMs{1000000};
int64_t TestNow()
{
    return g_nowMs.load();
}

// The engine made the device's request and has not answered yet: the tunnel
// stays in set-up.
HRESULT PendingDevice(DWORD, IP2PDeviceCallback*)
{
    return S_OK;
}

HRESULT NoDevice(DWORD, IP2PDeviceCallback*)
{
    return E_NOTIMPL;
}

class P2PPeerRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        Recorder::Get().Clear();
        ASSERT_EQ(S_OK, PeerModule::Initialize(kHost, nullptr, FakeSend, FakeWrite));
        mgr = CPeerMgr::PeekInstance();
        mgr->SetClock(TestNow);
        CTunnelP2P::RefillJoinKeyPairs(); // spent by earlier tests on their own clocks
        SetPostMessageHook(CountPost, nullptr);
        g_posts = 0;
        // The engine runs but can never make a device here.
        CTunnelP2P::SetCreateDeviceFunction(NoDevice);
    }
    void TearDown() override
    {
        CTunnelP2P::SetCreateDeviceFunction(nullptr);
        SetPostMessageHook(nullptr, nullptr);
        PeerModule::Uninitialize();
        CPeerMgr::ReleaseInstance();
    }
    CPeerMgr* mgr = nullptr;
    FeatureScope features{{"P2P", "1"}, {"Encrypt", "0"}};
};

} // namespace

TEST_F(P2PPeerRig, FirstIPv4FrameToThePeerAsksOnceForADirectTunnel)
{
    Bytes toLan = Ipv4Frame(100, inet_addr("192.168.7.7"), false);
    Bytes toPeer = Ipv4Frame(100, kPeer, false);
    Bytes arp = toPeer;
    arp[12] = 0x08;
    arp[13] = 0x06;
    mgr->SendHostMessage(kPeer, toLan.data(), 100); // a LAN address behind the peer
    mgr->SendHostMessage(kPeer, arp.data(), 100);
    EXPECT_EQ(0, g_posts.load());
    for (int i = 0; i < 3; i++) mgr->SendHostMessage(kPeer, toPeer.data(), 100);
    EXPECT_EQ(1, g_posts.load());
    EXPECT_EQ(5u, Recorder::Get().Sent()); // every frame went relayed, the first included

    // No direct tunnel can be made here: the failed attempt ended, and the
    // next frame waits its back-off. A message 1124 without a ticket makes
    // nothing.
    mgr->OnMessage(WM_PEER_CREATE_TUNNEL_P2P, kPeer, 0);
    ASSERT_EQ(S_OK, PumpPendingMessages());
    CPeerObj* peer = nullptr;
    ASSERT_EQ(S_OK, mgr->GetPeer(kPeer, &peer));
    EXPECT_EQ(CPeerObj::STATE_RELAYED, peer->GetState());
    mgr->SendHostMessage(kPeer, toPeer.data(), 100);
    EXPECT_EQ(1, g_posts.load());

    // A direct tunnel's end lets a frame try again after a wait, also after
    // E_P2P_CONNECT_FAILED (no bridge connected this time).
    peer->OnError(E_P2P_SETUP_TIMEOUT);
    g_nowMs += PEER_P2P_RETRY_FIRST_MS;
    mgr->SendHostMessage(kPeer, toPeer.data(), 100);
    EXPECT_EQ(2, g_posts.load());
    peer->OnError(E_P2P_CONNECT_FAILED);
    mgr->SendHostMessage(kPeer, toPeer.data(), 100);
    EXPECT_EQ(2, g_posts.load());
    EXPECT_EQ(CPeerObj::STATE_RELAYED, peer->GetState());
    g_nowMs += 2 * PEER_P2P_RETRY_FIRST_MS;
    mgr->SendHostMessage(kPeer, toPeer.data(), 100);
    EXPECT_EQ(3, g_posts.load());
    peer->Release();
}

// Outside NetworkBridge mode a peer is a host of the virtual subnet other
// than this computer, whichever road names it: a routed packet's source, a
// frame's destination, or a server notification's address text.
TEST_F(PeerRig, PeersOnlyAtHostAddressesOfTheVirtualSubnet)
{
    struct Case {
        const char* address;
        bool peer;
    } cases[] = {
        {"10.0.0.2", true},   {"10.0.0.254", true}, {"10.0.0.1", false},   {"10.0.0.0", false},
        {"10.0.0.255", false}, {"10.0.1.2", false},  {"8.8.8.8", false},    {"0.0.0.0", false},
        {"127.0.0.1", false},  {"224.0.0.1", false}, {"255.255.255.255", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const DWORD vip = inet_addr(c.address);
        Recorder::Get().Clear();
        // A routed frame "from" the address, to this computer.
        Bytes frame = Ipv4Frame(100, kHost, false);
        memcpy(&frame[26], &vip, 4);
        CNetData routed = RoutedFrom(vip, kHost, 1, PeerDataPacket(0, frame));
        EXPECT_EQ(c.peer ? S_OK : E_INVALIDARG, mgr->HandleProtNetData(&routed));
        EXPECT_EQ(c.peer ? 1u : 0u, Recorder::Get().Written());
        // A frame of this computer to the address.
        EXPECT_EQ(c.peer ? S_OK : E_INVALIDARG, mgr->SendHostMessage(vip, frame.data(), 100));
        EXPECT_EQ(c.peer ? 1u : 0u, Recorder::Get().Sent());
        // The server's close notification.
        CNetData close = CloseNotification(c.address);
        EXPECT_EQ(c.peer ? S_OK : E_INVALIDARG, mgr->HandleProtNetData(&close));
        EXPECT_EQ(0u, mgr->GetPeerCount());
    }
    // Address texts are strict dotted quads: inet_addr would read all of these as 10.0.0.2.
    for (const char* text : {"012.0.0.2", "10.2", "167772162", "0x0a.0.0.2", "10.0.0.2 ", "10.0.0.2\nforged"}) {
        CNetData close = CloseNotification(text);
        EXPECT_EQ(E_INVALIDARG, mgr->HandleProtNetData(&close)) << text;
    }
    EXPECT_EQ(0u, mgr->GetPeerCount());
}

// Peers have a bound: a new peer beyond it takes the place of the least
// recently used peer on the relayed tunnel alone; peers on a direct tunnel
// stay, and when only they are left no new peer is made.
TEST_F(PeerRig, PeerBoundEvictsTheLeastRecentlyUsedRelayedPeer)
{
    auto vip = [](int host) { return htonl(0x0A000000u + host); }; // 10.0.0.host
    mgr->SetPeerLimit(3);
    std::vector<CPeerObj*> held;
    for (int host : {2, 3, 4}) {
        CPeerObj* p = nullptr;
        ASSERT_EQ(S_OK, mgr->GetPeer(vip(host), &p));
        held.push_back(p);
    }
    Bytes frame = Ipv4Frame(80, vip(2), false);
    EXPECT_EQ(S_OK, mgr->SendHostMessage(vip(2), frame.data(), 80)); // 10.0.0.2 used again: 10.0.0.3 is oldest
    CPeerObj* fifth = nullptr;
    ASSERT_EQ(S_OK, mgr->GetPeer(vip(5), &fifth));
    EXPECT_EQ(3u, mgr->GetPeerCount());
    EXPECT_FALSE(held[0]->IsClosed());
    EXPECT_TRUE(held[1]->IsClosed()); // 10.0.0.3 made room
    EXPECT_FALSE(held[2]->IsClosed());

    // Peers on a direct tunnel are never the ones to go.
    held[0]->OnSwitchToP2P();
    held[2]->OnSwitchToP2P();
    CPeerObj* sixth = nullptr;
    ASSERT_EQ(S_OK, mgr->GetPeer(vip(6), &sixth));
    EXPECT_TRUE(fifth->IsClosed());
    EXPECT_FALSE(held[0]->IsClosed());
    EXPECT_FALSE(held[2]->IsClosed());
    sixth->OnSwitchToP2P();
    CPeerObj* none = nullptr;
    EXPECT_EQ(E_OUTOFMEMORY, mgr->GetPeer(vip(7), &none));
    EXPECT_EQ(3u, mgr->GetPeerCount());

    // A flood of routed packets from ever new members keeps to the bound.
    sixth->OnError(E_PEER_CLOSED); // back on the relayed tunnel
    for (int host = 10; host < 200; host++) {
        CNetData routed = RoutedFrom(vip(host), kHost, 1, PeerDataPacket(0, Ipv4Frame(60, kHost, false)));
        mgr->HandleProtNetData(&routed);
    }
    EXPECT_EQ(3u, mgr->GetPeerCount());
    EXPECT_FALSE(held[0]->IsClosed());
    for (CPeerObj* p : held) p->Release();
    fifth->Release();
    sixth->Release();
}

namespace {

// The peer a device's close (the tunnel letting it go) closes: a close that
// lands while a failing activation takes the tunnel down.
CPeerObj* g_peerToClose = nullptr;

HRESULT ClosingDeviceNow(DWORD, IP2PDeviceCallback* callback)
{
    auto* device = new FakeP2PDevice(
        callback, [](int&) { return INVALID_SOCKET; }, nullptr,
        [] {
            if (g_peerToClose) g_peerToClose->Close(E_PEER_CLOSED);
        });
    callback->OnDeviceCreated(device);
    device->Release();
    return S_OK;
}

// The link drops as the direct tunnel announces itself.
HRESULT LinkDown(CNetData*)
{
    return HRESULT_FROM_ERRNO(ENOTCONN);
}

} // namespace

// The scNetActivate cannot be sent (the link drops) and the server's close of
// the peer lands while the tunnel is being let go: the peer still leaves the
// map, and the address gets a new peer object.
TEST_F(P2PPeerRig, CloseDuringAFailingActivationLeavesTheMap)
{
    PeerModule::Uninitialize();
    ASSERT_EQ(S_OK, PeerModule::Initialize(kHost, nullptr, LinkDown, FakeWrite));
    CTunnelP2P::SetCreateDeviceFunction(ClosingDeviceNow);
    CPeerObj* peer = nullptr;
    ASSERT_EQ(S_OK, mgr->GetPeer(kPeer, &peer));
    g_peerToClose = peer;
    EXPECT_NE(S_OK, peer->CreateTunnelP2P(0));
    g_peerToClose = nullptr;
    EXPECT_TRUE(peer->IsClosed());
    EXPECT_FALSE(peer->HasDirectTunnel());
    EXPECT_EQ(0u, mgr->GetPeerCount());
    CPeerObj* next = nullptr;
    ASSERT_EQ(S_OK, mgr->GetPeer(kPeer, &next));
    EXPECT_NE(peer, next);
    EXPECT_FALSE(next->IsClosed());
    next->Release();
    peer->Release();
    PeerModule::Uninitialize();
    EXPECT_EQ(0u, mgr->GetPeerCount());
}

// Each end of an attempt makes the next one wait, twice as long each time up
// to the longest wait; a switch brings the wait back to the first. Frames in
// the wait go relayed and start nothing.
TEST_F(P2PPeerRig, AttemptsBackOffAfterEachEndAndASwitchResetsTheWait)
{
    Bytes toPeer = Ipv4Frame(100, kPeer, false);
    CPeerObj* peer = nullptr;
    ASSERT_EQ(S_OK, mgr->GetPeer(kPeer, &peer));
    mgr->SendHostMessage(kPeer, toPeer.data(), 100);
    ASSERT_EQ(1, g_posts.load());
    struct Round {
        HRESULT end;
        DWORD wait;
    } rounds[] = {
        {E_P2P_SETUP_TIMEOUT, 5000}, {E_FAIL, 10000},     {E_TUNNEL_IDLE, 20000},   {E_FAIL, 40000},
        {E_FAIL, 80000},             {E_FAIL, 160000},    {E_FAIL, 300000},         {E_FAIL, 300000},
    };
    int posts = 1;
    for (const Round& r : rounds) {
        SCOPED_TRACE(r.wait);
        peer->OnError(r.end);
        g_nowMs += r.wait - 1;
        mgr->SendHostMessage(kPeer, toPeer.data(), 100);
        EXPECT_EQ(posts, g_posts.load());
        g_nowMs += 1;
        mgr->SendHostMessage(kPeer, toPeer.data(), 100);
        mgr->SendHostMessage(kPeer, toPeer.data(), 100);
        EXPECT_EQ(++posts, g_posts.load());
    }
    peer->OnSwitchToP2P();
    peer->OnError(E_TUNNEL_IDLE);
    g_nowMs += PEER_P2P_RETRY_FIRST_MS - 1;
    mgr->SendHostMessage(kPeer, toPeer.data(), 100);
    EXPECT_EQ(posts, g_posts.load());
    g_nowMs += 1;
    mgr->SendHostMessage(kPeer, toPeer.data(), 100);
    EXPECT_EQ(posts + 1, g_posts.load());
    EXPECT_EQ(1u + 8 * 3 + 2, Recorder::Get().Sent()) << "every frame relayed";
    peer->Release();
}

// At most TUNNEL_P2P_MAX_ATTEMPTS direct tunnels are in set-up at once: the
// next peer's attempt is refused before its keys are made and tried again
// after the first wait, without a doubled wait of its own.
TEST_F(P2PPeerRig, AttemptsInSetUpAreBounded)
{
    CTunnelP2P::SetCreateDeviceFunction(PendingDevice);
    std::vector<CPeerObj*> peers;
    for (LONG i = 0; i <= TUNNEL_P2P_MAX_ATTEMPTS; i++) {
        CPeerObj* p = nullptr;
        ASSERT_EQ(S_OK, mgr->GetPeer(htonl(0x0A000010 + i), &p));
        peers.push_back(p);
    }
    for (LONG i = 0; i < TUNNEL_P2P_MAX_ATTEMPTS; i++) EXPECT_EQ(S_OK, peers[i]->CreateTunnelP2P(0)) << i;
    EXPECT_EQ(TUNNEL_P2P_MAX_ATTEMPTS, CTunnelP2P::GetAttemptCount());
    CPeerObj* last = peers.back();
    EXPECT_EQ(E_P2P_BUSY, last->CreateTunnelP2P(0));
    EXPECT_FALSE(last->HasDirectTunnel());
    EXPECT_FALSE(last->IsP2PAttempted());
    Bytes toLast = Ipv4Frame(100, last->GetPeerVip(), false);
    g_posts = 0;
    g_nowMs += PEER_P2P_RETRY_FIRST_MS - 1;
    mgr->SendHostMessage(last->GetPeerVip(), toLast.data(), 100);
    EXPECT_EQ(0, g_posts.load());
    g_nowMs += 1;
    mgr->SendHostMessage(last->GetPeerVip(), toLast.data(), 100);
    EXPECT_EQ(1, g_posts.load());

    // One attempt ends: a place is free.
    peers[0]->Close(E_PEER_CLOSED);
    EXPECT_EQ(TUNNEL_P2P_MAX_ATTEMPTS - 1, CTunnelP2P::GetAttemptCount());
    EXPECT_EQ(S_OK, last->CreateTunnelP2P(0));
    EXPECT_TRUE(last->HasDirectTunnel());
    for (CPeerObj* p : peers) p->Release();
    PeerModule::Uninitialize();
    EXPECT_EQ(0, CTunnelP2P::GetAttemptCount());
}

namespace {

const GUID kMemberX = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kMemberY = {0x99aabbcc, 0xddee, 0xff00, {8, 7, 6, 5, 4, 3, 2, 1}};

// The server's open list naming one computer (Mt 107) and its user.
CNetData OpenNotification(const char* address, const GUID& user = kMemberX)
{
    CComputerOpenNotificationNew n;
    auto* e = new COMPUTERPROT_OPENENTRY();
    e->ComputerAddress = address;
    e->UserId = user;
    n.OpenList.PushBack(e);
    CNetData p;
    EXPECT_EQ(S_OK, p.Pack(3, 107, &n));
    return p;
}

// The member signs out and in: the server reports it closed, then open; its
// peer object goes and a new one is made.
void SignOutAndIn(CPeerMgr* mgr, const char* address, const GUID& user = kMemberX)
{
    CNetData close = CloseNotification(address);
    EXPECT_EQ(S_OK, mgr->HandleProtNetData(&close));
    CNetData open = OpenNotification(address, user);
    EXPECT_EQ(S_OK, mgr->HandleProtNetData(&open));
}

// One frame a second to the member for this long; each attempt it asks for
// fails at once and the member signs out and in before the next. The
// attempts made.
int AttemptsWhileSigningOutAndIn(CPeerMgr* mgr, DWORD vip, const char* address, int seconds)
{
    Bytes toPeer = Ipv4Frame(100, vip, false);
    int attempts = 0;
    for (int second = 0; second < seconds; second++, g_nowMs += 1000) {
        int posts = g_posts.load();
        mgr->SendHostMessage(vip, toPeer.data(), 100);
        if (g_posts.load() == posts) continue;
        attempts++;
        CPeerObj* peer = nullptr;
        EXPECT_EQ(S_OK, mgr->GetPeer(vip, &peer));
        if (!peer) break;
        peer->OnError(E_P2P_CONNECT_FAILED); // no bridge connected
        peer->Release();
        SignOutAndIn(mgr, address);
    }
    return attempts;
}

} // namespace

// A member that signs out and in between attempts backs off as one that
// stays signed in (attempts at 0, 5, 15, 35, 75 and 155 s): the wait is kept
// for its address, not in the peer object that goes. Kept for a bounded
// number of addresses, and forgotten when the link goes down.
TEST_F(P2PPeerRig, SigningOutAndInKeepsTheBackOff)
{
    int attempts = AttemptsWhileSigningOutAndIn(mgr, kPeer, "10.0.0.2", 239);
    std::printf("[ figures  ] %d attempts in 239 s, signing out and in before each\n", attempts);
    EXPECT_EQ(6, attempts);

    // Beyond the bound a member's wait lives in its peer object alone.
    mgr->SetBackOffLimit(1);
    EXPECT_EQ(40, AttemptsWhileSigningOutAndIn(mgr, kOther, "10.0.0.3", 40)) << "each new peer object at once";

    // A new link starts every member afresh.
    PeerModule::Uninitialize();
    ASSERT_EQ(S_OK, PeerModule::Initialize(kHost, nullptr, FakeSend, FakeWrite));
    mgr->SetBackOffLimit(PEER_BACK_OFFS_MAX);
    int posts = g_posts.load();
    Bytes toPeer = Ipv4Frame(100, kPeer, false);
    mgr->SendHostMessage(kPeer, toPeer.data(), 100);
    EXPECT_EQ(posts + 1, g_posts.load());
}

// X failed for 420 s (its wait at the longest) and signed out; the server
// gives X's address to Y: Y's first frame starts an attempt at once. X's
// own wait is its: the same member back at the address waits it out. A
// member named at an address whose peer object lives drops the wait of the
// member before it there too.
TEST_F(P2PPeerRig, AnotherMemberAtAReassignedAddressStartsAfresh)
{
    CNetData open = OpenNotification("10.0.0.2", kMemberX);
    ASSERT_EQ(S_OK, mgr->HandleProtNetData(&open));
    EXPECT_EQ(7, AttemptsWhileSigningOutAndIn(mgr, kPeer, "10.0.0.2", 420)); // 0, 5, 15, 35, 75, 155, 315 s
    Bytes toPeer = Ipv4Frame(100, kPeer, false);
    int posts = g_posts.load();
    mgr->SendHostMessage(kPeer, toPeer.data(), 100);
    EXPECT_EQ(posts, g_posts.load()) << "X waits";

    SignOutAndIn(mgr, "10.0.0.2", kMemberY);
    mgr->SendHostMessage(kPeer, toPeer.data(), 100);
    EXPECT_EQ(posts + 1, g_posts.load()) << "Y does not wait X's wait";
    CPeerObj* peer = nullptr;
    ASSERT_EQ(S_OK, mgr->GetPeer(kPeer, &peer));
    peer->OnError(E_P2P_SETUP_TIMEOUT);
    EXPECT_EQ(2 * PEER_P2P_RETRY_FIRST_MS, peer->GetAttempts().WaitMs()) << "Y's own first wait";
    peer->Release();

    // X's wait, kept while X was away, is not Y's to pass back to X either:
    // Y's is kept now. X signing in at a live peer object (a logon of X named
    // there) drops Y's.
    CUserACLUpdate logon;
    logon.UserId = kMemberX;
    logon.PeerAddress = "10.0.0.2";
    logon.Action = CUserACLUpdate::ACTION_LOGGED_ON;
    CNetData packet;
    ASSERT_EQ(S_OK, packet.Pack(3, MT_USER_ACL_UPDATE, &logon));
    ASSERT_EQ(S_OK, mgr->HandleProtNetData(&packet));
    posts = g_posts.load();
    mgr->SendHostMessage(kPeer, toPeer.data(), 100);
    EXPECT_EQ(posts + 1, g_posts.load()) << "X after Y starts afresh";
}

namespace {

// The peer's switch-channel message (Mt 98) of this step as the server
// relays it (routed type 1 from the peer), naming the peer or another.
Bytes SwitchChannelPacket(DWORD step, DWORD named = kPeer)
{
    CSwitchChannel message;
    message.Type = step;
    message.VirtualAddress = named;
    CNetData packet;
    EXPECT_EQ(S_OK, packet.Pack(3, 98, &message));
    const BYTE* wire = packet.GetBuffer();
    return Bytes(wire, wire + 40 + packet.Length);
}

CNetData SwitchChannelFrom(DWORD step, DWORD named = kPeer)
{
    return RoutedFrom(kPeer, kHost, 1, SwitchChannelPacket(step, named));
}

// Where the test's device function hands the tunnel's device callback.
std::atomic<IP2PDeviceCallback*> g_deviceCallback{nullptr};
HRESULT KeptDevice(DWORD, IP2PDeviceCallback* callback)
{
    callback->AddRef();
    g_deviceCallback = callback;
    return S_OK;
}

} // namespace

// Our wait paces our own attempts only: the peer's scNetActivate, or its late
// answer to an attempt of ours that ended, starts ours at once while we wait
// out our back-off, and not while an attempt of ours is being made. Other
// steps, and a message naming another address, start nothing.
TEST_F(P2PPeerRig, PeersSetUpIsJoinedWhileOurWaitRuns)
{
    CPeerObj* peer = nullptr;
    ASSERT_EQ(S_OK, mgr->GetPeer(kPeer, &peer));
    Bytes toPeer = Ipv4Frame(100, kPeer, false);
    struct Case {
        const char* what;
        DWORD step;
        DWORD named; // the address the message names
        bool joins;
    } cases[] = {
        {"scNetActivate", 0, kPeer, true},       {"late scNetActivateAnswer", 1, kPeer, true},
        {"NET_CONNECT_REQ", 2, kPeer, false},    {"VOTE", 4, kPeer, false},
        {"names another address", 0, kOther, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An attempt ended: our wait runs (it grows with each round).
        mgr->SendHostMessage(kPeer, toPeer.data(), 100);
        peer->OnError(E_P2P_SETUP_TIMEOUT);
        int posts = g_posts.load();
        mgr->SendHostMessage(kPeer, toPeer.data(), 100);
        ASSERT_EQ(posts, g_posts.load()) << "our wait runs";
        CNetData m = SwitchChannelFrom(c.step, c.named);
        EXPECT_EQ(S_OK, mgr->HandleProtNetData(&m));
        EXPECT_EQ(posts + (c.joins ? 1 : 0), g_posts.load());
        EXPECT_EQ(c.joins ? TRUE : FALSE, peer->IsP2PAttempted());
        if (!c.joins) {
            g_nowMs += PEER_P2P_RETRY_MAX_MS; // the wait passes: our frame starts the next round
            continue;
        }
        // Joined and being made: the peer's next scNetActivate is dropped.
        CNetData again = SwitchChannelFrom(0);
        EXPECT_EQ(S_OK, mgr->HandleProtNetData(&again));
        EXPECT_EQ(posts + 1, g_posts.load()) << "one attempt at a time";
        // The joined attempt ends unconnected: the member's next join waits
        // its pacing (below), so the next round starts after it.
        peer->OnError(E_P2P_SETUP_TIMEOUT);
        g_nowMs += PEER_P2P_RETRY_MAX_MS;
    }
    // A closed peer joins nothing.
    peer->OnError(E_P2P_SETUP_TIMEOUT);
    peer->Close(E_PEER_CLOSED);
    int posts = g_posts.load();
    Bytes late = SwitchChannelPacket(0);
    peer->OnRoutedMessage(1, late.data(), static_cast<DWORD>(late.size()));
    EXPECT_EQ(posts, g_posts.load());
    EXPECT_FALSE(peer->HasDirectTunnel());
    peer->Release();
}

// The peer's late answer to an attempt of ours that had given up shows the
// relay's round trip: the attempt that joins it waits three times that for the
// peer, up to the longest answer wait; each answer replaces the last lesson,
// so a fast relay brings the wait back down. The peer's own scNetActivate,
// however late, teaches nothing, nor does a word that never comes.
TEST_F(P2PPeerRig, ALateAnswerOfThePeerSetsTheAnswerWait)
{
    CTunnelP2P::SetCreateDeviceFunction(KeptDevice);
    CPeerObj* peer = nullptr;
    ASSERT_EQ(S_OK, mgr->GetPeer(kPeer, &peer));
    EXPECT_EQ(TUNNEL_ANSWER_WAIT_MS, peer->GetAttempts().AnswerWaitMs());
    struct Round {
        int64_t lateMs; // 0: no word
        DWORD step;     // the word: scNetActivateAnswer (1) or scNetActivate (0)
        DWORD wait;     // the answer wait of the next attempt
    } rounds[] = {{0, 1, TUNNEL_ANSWER_WAIT_MS},
                  {12000, 1, 36000},
                  {9000, 1, 27000}, // the last lesson, not the longest
                  {60000, 0, 27000}, // the peer's own scNetActivate, past twice the wait
                  {15000, 0, 45000}, // a join's, a little past the wait
                  {9000, 1, 27000},
                  {45000, 1, TUNNEL_ANSWER_WAIT_MAX_MS},
                  {TUNNEL_ANSWER_WAIT_MAX_MS + 1, 1, TUNNEL_ANSWER_WAIT_MAX_MS},
                  {6000, 1, 18000}};
    for (const Round& r : rounds) {
        SCOPED_TRACE(::testing::Message() << r.lateMs << " ms, step " << r.step);
        g_nowMs += PEER_P2P_RETRY_MAX_MS;
        ASSERT_EQ(S_OK, peer->CreateTunnelP2P(0)); // scNetActivate sent
        ASSERT_TRUE(peer->HasDirectTunnel());
        IP2PDeviceCallback* device = g_deviceCallback.exchange(nullptr);
        ASSERT_NE(nullptr, device);
        g_nowMs += std::min<int64_t>(r.lateMs, TUNNEL_ANSWER_WAIT_MS);
        device->OnError(E_FAIL); // the attempt ends before the peer spoke
        device->Release();
        EXPECT_FALSE(peer->HasDirectTunnel());
        if (r.lateMs != 0) {
            g_nowMs += r.lateMs - std::min<int64_t>(r.lateMs, TUNNEL_ANSWER_WAIT_MS);
            CNetData m = SwitchChannelFrom(r.step);
            ASSERT_EQ(S_OK, mgr->HandleProtNetData(&m));
            EXPECT_TRUE(peer->IsP2PAttempted()) << "joined";
            peer->OnError(E_P2P_SETUP_TIMEOUT); // the join, never made, ends
        }
        EXPECT_EQ(r.wait, peer->GetAttempts().AnswerWaitMs());
    }
    // An answer to the running attempt, 200 ms after its scNetActivate: the
    // relay is fast again.
    g_nowMs += PEER_P2P_RETRY_MAX_MS;
    ASSERT_EQ(S_OK, peer->CreateTunnelP2P(0));
    IP2PDeviceCallback* device = g_deviceCallback.exchange(nullptr);
    ASSERT_NE(nullptr, device);
    g_nowMs += 200;
    CNetData answer = SwitchChannelFrom(1);
    ASSERT_EQ(S_OK, mgr->HandleProtNetData(&answer));
    device->OnError(E_FAIL);
    device->Release();
    EXPECT_EQ(TUNNEL_ANSWER_WAIT_MS, peer->GetAttempts().AnswerWaitMs());
    peer->Release();
}

namespace {

// The link's control queue: refuses everything while full.
std::atomic<bool> g_controlQueueFull{false};
HRESULT ControlSend(CNetData* packet)
{
    return g_controlQueueFull ? E_SOCKET_NOBUFS : FakeSend(packet);
}

} // namespace

// A refused scNetActivate (the link's control queue full) ends the attempt:
// nothing stays set. The frames before the wait start nothing, the first
// after it tries again; the peer's scNetActivate meanwhile is joined, as for
// any peer without an attempt.
TEST_F(P2PPeerRig, RefusedScNetActivateIsAnEndAndIsTriedAgain)
{
    mgr->Uninitialize();
    ASSERT_EQ(S_OK, mgr->Initialize(kHost, nullptr, FakeSend, FakeWrite, ControlSend));
    CTunnelP2P::SetCreateDeviceFunction(KeptDevice);
    const LONG base = CTunnelP2P::GetAttemptCount();
    CPeerObj* peer = nullptr;
    ASSERT_EQ(S_OK, mgr->GetPeer(kPeer, &peer));
    Bytes toPeer = Ipv4Frame(100, kPeer, false);
    g_controlQueueFull = true;
    mgr->SendHostMessage(kPeer, toPeer.data(), 100);
    ASSERT_EQ(1, g_posts.load());
    ASSERT_EQ(S_OK, PumpPendingMessages()); // message 1124: made, its scNetActivate refused
    EXPECT_FALSE(peer->HasDirectTunnel());
    EXPECT_FALSE(peer->IsP2PAttempted()) << "no lasting flag";
    EXPECT_EQ(base, CTunnelP2P::GetAttemptCount());
    if (IP2PDeviceCallback* d = g_deviceCallback.exchange(nullptr)) d->Release(); // closed already
    g_controlQueueFull = false;
    g_nowMs += PEER_P2P_RETRY_FIRST_MS - 1;
    mgr->SendHostMessage(kPeer, toPeer.data(), 100);
    EXPECT_EQ(1, g_posts.load()) << "not before its wait";

    // The peer asks: joined at once.
    CNetData activate = RoutedFrom(kPeer, kHost, 1, SwitchChannelPacket(0));
    ASSERT_EQ(S_OK, mgr->HandleProtNetData(&activate));
    EXPECT_EQ(2, g_posts.load());
    ASSERT_EQ(S_OK, PumpPendingMessages());
    EXPECT_TRUE(peer->HasDirectTunnel());
    EXPECT_EQ(base + 1, CTunnelP2P::GetAttemptCount());
    IP2PDeviceCallback* device = g_deviceCallback.exchange(nullptr);
    ASSERT_NE(nullptr, device);
    device->OnError(E_P2P_SETUP_TIMEOUT); // the joined attempt ends
    device->Release();

    // Refused again, an hour on: the wait grew, and the next frame after it
    // tries again.
    g_nowMs += 3600000;
    g_controlQueueFull = true;
    mgr->SendHostMessage(kPeer, toPeer.data(), 100);
    ASSERT_EQ(S_OK, PumpPendingMessages());
    EXPECT_FALSE(peer->HasDirectTunnel());
    if (IP2PDeviceCallback* d = g_deviceCallback.exchange(nullptr)) d->Release();
    g_controlQueueFull = false;
    g_nowMs += peer->GetAttempts().RetryAtMs() - g_nowMs;
    mgr->SendHostMessage(kPeer, toPeer.data(), 100);
    EXPECT_EQ(4, g_posts.load());
    ASSERT_EQ(S_OK, PumpPendingMessages());
    EXPECT_TRUE(peer->HasDirectTunnel());
    device = g_deviceCallback.exchange(nullptr);
    ASSERT_NE(nullptr, device);
    device->OnError(E_P2P_SETUP_TIMEOUT);
    device->Release();
    peer->Release();
}

// A join posted before the peer's close reaches that peer object or nothing:
// the peer object made for the address after the close (the member signed in
// again) gets no tunnel from it, so its own first frame starts the one
// attempt there is.
TEST_F(P2PPeerRig, JoinPostedBeforeACloseLandsOnNoLaterPeerObject)
{
    CTunnelP2P::SetCreateDeviceFunction(KeptDevice);
    const LONG base = CTunnelP2P::GetAttemptCount();
    CPeerObj* first = nullptr;
    ASSERT_EQ(S_OK, mgr->GetPeer(kPeer, &first));
    CNetData activate = RoutedFrom(kPeer, kHost, 1, SwitchChannelPacket(0));
    ASSERT_EQ(S_OK, mgr->HandleProtNetData(&activate));
    ASSERT_EQ(1, g_posts.load()); // joined: message 1124 on its way
    first->Close(E_PEER_CLOSED);
    first->Release();
    CPeerObj* next = nullptr;
    ASSERT_EQ(S_OK, mgr->GetPeer(kPeer, &next));
    ASSERT_EQ(S_OK, PumpPendingMessages()); // the join's message runs now
    EXPECT_FALSE(next->HasDirectTunnel());
    EXPECT_EQ(base, CTunnelP2P::GetAttemptCount());
    EXPECT_FALSE(next->IsP2PAttempted());
    // The close ended the join, an unswitched end kept for the member: the
    // next peer object paces its next join.
    ASSERT_EQ(S_OK, mgr->HandleProtNetData(&activate));
    EXPECT_EQ(1, g_posts.load()) << "the join the close ended paces the member's next";
    EXPECT_TRUE(next->GetAttempts().HasRecord());
    // Its own attempt after the first wait.
    g_nowMs += PEER_P2P_RETRY_FIRST_MS;
    Bytes toPeer = Ipv4Frame(100, kPeer, false);
    mgr->SendHostMessage(kPeer, toPeer.data(), 100);
    ASSERT_EQ(S_OK, PumpPendingMessages());
    EXPECT_TRUE(next->HasDirectTunnel());
    EXPECT_EQ(base + 1, CTunnelP2P::GetAttemptCount());
    mgr->SendHostMessage(kPeer, toPeer.data(), 100);
    ASSERT_EQ(S_OK, PumpPendingMessages());
    EXPECT_EQ(base + 1, CTunnelP2P::GetAttemptCount()) << "one attempt for the peer";
    IP2PDeviceCallback* device = g_deviceCallback.exchange(nullptr);
    ASSERT_NE(nullptr, device);
    device->OnError(E_P2P_SETUP_TIMEOUT);
    device->Release();
    next->Release();
}

// A member that asks (scNetActivate) once a second and never goes on: each
// join ends at its answer wait, unconnected; the member's next joins are
// paced (5 s, 10 s, 20 s, ... after each end, up to a minute), and signing
// out and in does not reset the pacing: its next peer object resumes it.
TEST_F(P2PPeerRig, JoinsOfAMemberThatNeverGoesOnArePaced)
{
    CTunnelP2P::SetCreateDeviceFunction(KeptDevice);
    CNetData open = OpenNotification("10.0.0.2", kMemberX);
    ASSERT_EQ(S_OK, mgr->HandleProtNetData(&open));
    std::vector<int64_t> joins;
    const int64_t start = g_nowMs.load();
    for (int second = 0; second < 240; second++) {
        CPeerObj* peer = nullptr;
        ASSERT_EQ(S_OK, mgr->GetPeer(kPeer, &peer));
        CNetData activate = RoutedFrom(kPeer, kHost, 1, SwitchChannelPacket(0));
        ASSERT_EQ(S_OK, mgr->HandleProtNetData(&activate));
        bool had = peer->HasDirectTunnel();
        ASSERT_EQ(S_OK, PumpPendingMessages());
        if (!had && peer->HasDirectTunnel()) joins.push_back(g_nowMs.load() - start);
        // Its answer wait passes without a step of the peer's: it ends.
        if (!joins.empty() && peer->HasDirectTunnel() &&
            g_nowMs.load() - start - joins.back() >= TUNNEL_ANSWER_WAIT_MS) {
            IP2PDeviceCallback* device = g_deviceCallback.exchange(nullptr);
            ASSERT_NE(nullptr, device);
            device->OnError(E_P2P_SETUP_TIMEOUT);
            device->Release();
        }
        peer->Release();
        if (second == 50) SignOutAndIn(mgr, "10.0.0.2", kMemberX);
        g_nowMs += 1000;
    }
    std::string at;
    for (int64_t t : joins) at += std::to_string(t / 1000) + " ";
    std::printf("[ figures  ] a member asking once a second for 240 s: joins at %ss\n", at.c_str());
    // 0, 15, 35, 65 (its sign-out at 50 s ended nothing: none ran), 115, 185 s.
    ASSERT_GE(joins.size(), 2u);
    int firstMinute = 0;
    for (int64_t t : joins) firstMinute += t < 60000;
    EXPECT_LE(firstMinute, 3);
    EXPECT_LE(joins.size(), 6u);
    for (size_t i = 1; i < joins.size(); i++)
        EXPECT_GE(joins[i] - joins[i - 1], TUNNEL_ANSWER_WAIT_MS + PEER_P2P_JOIN_FIRST_MS) << i;
}

// The member's own scNetActivate, however often it comes, is no step of the
// set-up it asked for: its join holds its place one answer wait and no
// longer. Eight members' joins fill every place and each repeats its
// scNetActivate to its join's tunnel; at the answer wait a ninth member's
// join, ranked as theirs, takes a place.
TEST_F(P2PPeerRig, AMembersRepeatedScNetActivateRenewsNoPlace)
{
    CTunnelP2P::SetCreateDeviceFunction(PendingDevice);
    auto member = [](LONG i) { return htonl(0x0A000020u + static_cast<DWORD>(i)); };
    auto ask = [this](DWORD vip) {
        CNetData m = RoutedFrom(vip, kHost, 1, SwitchChannelPacket(0, vip));
        EXPECT_EQ(S_OK, mgr->HandleProtNetData(&m));
        EXPECT_EQ(S_OK, PumpPendingMessages());
    };
    auto hasTunnel = [this](DWORD vip) {
        CPeerObj* p = mgr->FindPeer(vip);
        bool has = p && p->HasDirectTunnel();
        if (p) p->Release();
        return has;
    };
    const int64_t start = g_nowMs.load();
    for (LONG i = 0; i < TUNNEL_P2P_MAX_ATTEMPTS; i++) ask(member(i));
    ASSERT_EQ(TUNNEL_P2P_MAX_ATTEMPTS, CTunnelP2P::GetAttemptCount());
    for (int64_t after : {int64_t(1000), int64_t(5000), int64_t(TUNNEL_ANSWER_WAIT_MS - 1)}) {
        g_nowMs = start + after;
        for (LONG i = 0; i < TUNNEL_P2P_MAX_ATTEMPTS; i++) {
            ask(member(i)); // answered by its join's tunnel
            EXPECT_TRUE(hasTunnel(member(i)));
        }
    }
    g_nowMs = start + TUNNEL_ANSWER_WAIT_MS; // the joins' answer wait has passed
    ask(member(TUNNEL_P2P_MAX_ATTEMPTS));
    EXPECT_TRUE(hasTunnel(member(TUNNEL_P2P_MAX_ATTEMPTS))) << "a join still held its place past its answer wait";
    EXPECT_EQ(1, CTunnelP2P::GetAttemptCount()) << "the joins past their answer wait ended";
}

namespace {

// A member's switch-channel message of this type, relayed to us.
void FromMember(CPeerMgr* mgr, DWORD vip, DWORD type)
{
    CNetData m = RoutedFrom(vip, kHost, 1, SwitchChannelPacket(type, vip));
    EXPECT_EQ(S_OK, mgr->HandleProtNetData(&m));
    EXPECT_EQ(S_OK, PumpPendingMessages());
}

// The member's peer object (found, never made) has a direct tunnel.
bool HasTunnel(CPeerMgr* mgr, DWORD vip)
{
    CPeerObj* p = mgr->FindPeer(vip);
    bool has = p && p->HasDirectTunnel();
    if (p) p->Release();
    return has;
}

DWORD Member(DWORD i)
{
    return htonl(0x0A000040u + i);
}

} // namespace

// Only a completed set-up proves a member: a joined attempt that ends after
// any of the steps a member can take without keying (its answer, KSIP text,
// a bridge connected, switch-channel messages) is an unswitched end on its
// record and paces its next join; after a switch its tunnel's end paces
// nothing.
TEST_F(P2PPeerRig, OnlyASwitchClearsAMembersRecord)
{
    CTunnelP2P::SetCreateDeviceFunction(KeptDevice);
    enum Steps { NONE, ANSWER, SIP, CONNECTED, SWITCH_TYPES, SWITCHED };
    const char* names[] = {"no step", "its answer", "answer and KSIP text", "a connected bridge",
                           "switch-channel types once connected", "switched"};
    for (DWORD c = NONE; c <= SWITCHED; c++) {
        SCOPED_TRACE(names[c]);
        const DWORD vip = Member(c);
        int posts = g_posts.load();
        FromMember(mgr, vip, 0);
        ASSERT_EQ(posts + 1, g_posts.load());
        ASSERT_TRUE(HasTunnel(mgr, vip));
        IP2PDeviceCallback* device = g_deviceCallback.exchange(nullptr);
        ASSERT_NE(nullptr, device);
        if (c >= ANSWER) FromMember(mgr, vip, 1);
        if (c >= SIP) {
            const char text[] = "INVITE KESTA:10.0.0.1 KSIP/1.0";
            CNetData sip = RoutedFrom(vip, kHost, 0, Bytes(text, text + sizeof text));
            EXPECT_EQ(S_OK, mgr->HandleProtNetData(&sip));
        }
        if (c >= CONNECTED) device->OnConnect();
        if (c >= SWITCH_TYPES)
            for (DWORD type : {2, 3, 4, 6}) FromMember(mgr, vip, type);
        CPeerObj* peer = mgr->FindPeer(vip);
        ASSERT_NE(nullptr, peer);
        if (c == SWITCHED) peer->OnSwitchToP2P();
        device->OnError(E_P2P_SETUP_TIMEOUT); // the tunnel ends
        device->Release();
        EXPECT_FALSE(peer->HasDirectTunnel());
        EXPECT_EQ(c != SWITCHED, peer->GetAttempts().HasRecord());
        g_nowMs += 1000;
        posts = g_posts.load();
        FromMember(mgr, vip, 0);
        EXPECT_EQ(posts + (c == SWITCHED ? 1 : 0), g_posts.load()) << "the next join paced";
        if (IP2PDeviceCallback* d = g_deviceCallback.exchange(nullptr)) {
            d->OnError(E_P2P_SETUP_TIMEOUT);
            d->Release();
        }
        peer->Release();
    }
}

// A join refused for want of a place paces the member's next as an end does,
// and leaves our own attempts free: places full of our own frames' attempts
// never give way to a join, and the member asking once a second is joined
// no sooner than its pacing allows.
TEST_F(P2PPeerRig, AJoinRefusedAPlaceIsPaced)
{
    CTunnelP2P::SetCreateDeviceFunction(PendingDevice);
    std::vector<CPeerObj*> own;
    for (LONG i = 0; i < TUNNEL_P2P_MAX_ATTEMPTS; i++) {
        CPeerObj* p = nullptr;
        ASSERT_EQ(S_OK, mgr->GetPeer(htonl(0x0A000010u + static_cast<DWORD>(i)), &p));
        ASSERT_EQ(S_OK, p->CreateTunnelP2P(0));
        own.push_back(p);
    }
    const DWORD vip = Member(0);
    int posts = g_posts.load();
    FromMember(mgr, vip, 0);
    EXPECT_EQ(posts + 1, g_posts.load());
    EXPECT_FALSE(HasTunnel(mgr, vip)) << "our own attempts keep their places";
    for (int64_t second = 1; second < PEER_P2P_JOIN_FIRST_MS / 1000; second++) {
        g_nowMs += 1000;
        FromMember(mgr, vip, 0);
    }
    EXPECT_EQ(posts + 1, g_posts.load()) << "asked again before its pacing";
    g_nowMs += 1000;
    FromMember(mgr, vip, 0);
    EXPECT_EQ(posts + 2, g_posts.load());
    CPeerObj* peer = mgr->FindPeer(vip);
    ASSERT_NE(nullptr, peer);
    EXPECT_FALSE(peer->GetAttempts().HasRecord()) << "a refusal is not the member's doing";
    peer->Release();
    for (CPeerObj* p : own) p->Release();
}

// The key pairs of joins are bounded across members: past the burst a join
// waits for the budget even with places free, the last of the budget kept
// for members without an unswitched end on record, while our own frame's
// attempt never waits for it. And places go by proof, not by arrival: a
// member with such an end gives its place to a join of a member without
// one, and to our own attempt; no join takes the place of one ranked as well.
TEST_F(P2PPeerRig, PlacesGoByProofAndJoinsKeyPairsAreBounded)
{
    CTunnelP2P::SetCreateDeviceFunction(KeptDevice);
    std::vector<IP2PDeviceCallback*> devices;
    auto join = [&](DWORD vip) {
        FromMember(mgr, vip, 0);
        if (IP2PDeviceCallback* d = g_deviceCallback.exchange(nullptr)) devices.push_back(d);
        return HasTunnel(mgr, vip);
    };
    auto endAll = [&] {
        for (IP2PDeviceCallback* d : devices) {
            d->OnError(E_P2P_SETUP_TIMEOUT);
            d->Release();
        }
        devices.clear();
    };
    auto ownAttempt = [&](DWORD vip, CPeerObj** peer) {
        EXPECT_EQ(S_OK, mgr->GetPeer(vip, peer));
        HRESULT hr = (*peer)->CreateTunnelP2P(0);
        if (IP2PDeviceCallback* d = g_deviceCallback.exchange(nullptr)) devices.push_back(d);
        return hr;
    };
    const DWORD burst = TUNNEL_JOIN_KEY_PAIRS_BURST;

    // The burst, each join ending at once (places free): members 0-7 have an
    // unswitched end each. A ninth join now finds no key pair; our own
    // attempt needs none.
    for (DWORD i = 0; i < burst; i++) {
        ASSERT_TRUE(join(Member(i))) << i;
        endAll();
    }
    EXPECT_FALSE(join(Member(burst))) << "a key pair past the burst";
    CPeerObj* own = nullptr;
    EXPECT_EQ(S_OK, ownAttempt(htonl(0x0A000010u), &own));
    EXPECT_TRUE(own->HasDirectTunnel());
    endAll();
    // The members' pacing over, the budget has three key pairs again: once
    // one is taken, the rest are kept for members without a record.
    static_assert(PEER_P2P_JOIN_FIRST_MS / TUNNEL_JOIN_KEY_PAIR_MS == TUNNEL_JOIN_KEY_PAIRS_KEPT + 1, "the counts below");
    g_nowMs += PEER_P2P_JOIN_FIRST_MS;
    EXPECT_TRUE(join(Member(burst + 1)));
    EXPECT_FALSE(join(Member(0))) << "a member with a record took a key pair kept for others";
    EXPECT_TRUE(join(Member(burst + 2)));
    endAll();

    // The budget whole again: six members with a record and two without
    // hold the places.
    g_nowMs += 120000;
    for (DWORD i = 1; i <= 6; i++) ASSERT_TRUE(join(Member(i))) << i;
    ASSERT_TRUE(join(Member(burst + 3)));
    ASSERT_TRUE(join(Member(burst + 4)));
    ASSERT_EQ(TUNNEL_P2P_MAX_ATTEMPTS, CTunnelP2P::GetAttemptCount());
    auto recordHolders = [&] {
        int n = 0;
        for (DWORD i = 1; i <= 6; i++) n += HasTunnel(mgr, Member(i));
        return n;
    };
    // A member without a record takes the place of one with; one with a
    // record takes none (two a key pair's time apart: the budget).
    g_nowMs += TUNNEL_JOIN_KEY_PAIR_MS;
    EXPECT_TRUE(join(Member(burst + 5)));
    EXPECT_EQ(5, recordHolders());
    g_nowMs += TUNNEL_JOIN_KEY_PAIR_MS;
    EXPECT_FALSE(join(Member(7))) << "a join took the place of one ranked as well or better";
    EXPECT_EQ(5, recordHolders());
    // Our own attempt takes a place from a member with a record first.
    CPeerObj* second = nullptr;
    EXPECT_EQ(S_OK, ownAttempt(htonl(0x0A000011u), &second));
    EXPECT_TRUE(second->HasDirectTunnel());
    EXPECT_EQ(4, recordHolders());
    for (DWORD i : {burst + 3, burst + 4, burst + 5}) EXPECT_TRUE(HasTunnel(mgr, Member(i))) << i;
    EXPECT_EQ(TUNNEL_P2P_MAX_ATTEMPTS, CTunnelP2P::GetAttemptCount());
    endAll();
    own->Release();
    second->Release();
}

namespace {

// A member's join, its device callback taken (KeptDevice); NULL when no join
// was made.
IP2PDeviceCallback* Join(CPeerMgr* mgr, DWORD vip)
{
    FromMember(mgr, vip, 0);
    return g_deviceCallback.exchange(nullptr);
}

// The tunnel of this device ends, unswitched unless the peer switched.
void EndTunnel(IP2PDeviceCallback* device)
{
    device->OnError(E_P2P_SETUP_TIMEOUT);
    device->Release();
}

CDirectAttempts AttemptsOf(CPeerMgr* mgr, DWORD vip)
{
    CPeerObj* p = mgr->FindPeer(vip);
    EXPECT_NE(nullptr, p);
    if (!p) return CDirectAttempts();
    CDirectAttempts a = p->GetAttempts();
    p->Release();
    return a;
}

// The member joined once and its join ended unswitched: on record.
void PutOnRecord(CPeerMgr* mgr, DWORD vip)
{
    CTunnelP2P::SetCreateDeviceFunction(KeptDevice);
    IP2PDeviceCallback* d = Join(mgr, vip);
    ASSERT_NE(nullptr, d);
    EndTunnel(d);
    ASSERT_TRUE(AttemptsOf(mgr, vip).HasRecord());
}

// Our own attempt for this peer, made now (message 1124 without a ticket);
// its device callback kept in `devices`.
HRESULT OwnAttempt(CPeerMgr* mgr, DWORD vip, std::vector<IP2PDeviceCallback*>& devices)
{
    CPeerObj* p = nullptr;
    EXPECT_EQ(S_OK, mgr->GetPeer(vip, &p));
    HRESULT hr = p->CreateTunnelP2P(0);
    p->Release();
    if (IP2PDeviceCallback* d = g_deviceCallback.exchange(nullptr)) devices.push_back(d);
    return hr;
}

} // namespace

// A member's scNetActivate is no step of the set-up, also once our device is
// connected: the member's repeated asking never renews the lease. Eight
// joins fill the places; one of them answers and its bridge connects, then
// its member asks again just before the lease runs out: at the lease's end
// a newcomer finds every place overdue, that one's included.
TEST_F(P2PPeerRig, AMembersScNetActivateIsNoStepOnceConnected)
{
    CTunnelP2P::SetCreateDeviceFunction(KeptDevice);
    std::vector<IP2PDeviceCallback*> devices;
    for (LONG i = 0; i < TUNNEL_P2P_MAX_ATTEMPTS; i++) {
        IP2PDeviceCallback* d = Join(mgr, Member(static_cast<DWORD>(i)));
        ASSERT_NE(nullptr, d) << i;
        devices.push_back(d);
    }
    ASSERT_EQ(TUNNEL_P2P_MAX_ATTEMPTS, CTunnelP2P::GetAttemptCount());
    const DWORD moving = Member(0);
    FromMember(mgr, moving, SC_NET_ACTIVATE_ANSWER); // a step: the lease runs one wait from now
    devices[0]->OnConnect();                         // a step
    g_nowMs += TUNNEL_ANSWER_WAIT_MS - 1000;
    FromMember(mgr, moving, SC_NET_ACTIVATE); // answered by its join's tunnel; no step
    EXPECT_TRUE(HasTunnel(mgr, moving));
    g_nowMs += 1000;
    IP2PDeviceCallback* newcomer = Join(mgr, Member(100));
    ASSERT_NE(nullptr, newcomer) << "every lease ran out: a place for the newcomer";
    EXPECT_FALSE(HasTunnel(mgr, moving)) << "the member's scNetActivate renewed its lease";
    EXPECT_EQ(1, CTunnelP2P::GetAttemptCount());
    EndTunnel(newcomer);
    for (IP2PDeviceCallback* d : devices) d->Release();
}

// A switch proves the member: it clears the record that earlier unswitched
// ends left and its join pacing, so the next unswitched end paces the
// member's next join by the first pacing again.
TEST_F(P2PPeerRig, ASwitchClearsTheRecordAndTheJoinPacing)
{
    CTunnelP2P::SetCreateDeviceFunction(KeptDevice);
    const DWORD vip = Member(0);
    // Two unswitched ends: on record, the pacing doubled twice.
    for (int i = 0; i < 2; i++) {
        IP2PDeviceCallback* d = Join(mgr, vip);
        ASSERT_NE(nullptr, d) << i;
        EndTunnel(d);
        g_nowMs += PEER_P2P_JOIN_MAX_MS;
    }
    ASSERT_TRUE(AttemptsOf(mgr, vip).HasRecord());
    // The third join switches; its tunnel ends later (the path goes).
    IP2PDeviceCallback* d = Join(mgr, vip);
    ASSERT_NE(nullptr, d);
    CPeerObj* peer = mgr->FindPeer(vip);
    ASSERT_NE(nullptr, peer);
    peer->OnSwitchToP2P();
    EndTunnel(d);
    peer->Release();
    CDirectAttempts after = AttemptsOf(mgr, vip);
    EXPECT_FALSE(after.HasRecord()) << "a switch clears the record";
    EXPECT_EQ(0, after.JoinAtMs()) << "a switch clears the join pacing";
    // The next join ends unswitched: paced by the first pacing again.
    g_nowMs += 1000;
    d = Join(mgr, vip);
    ASSERT_NE(nullptr, d) << "joined at once after the switch";
    const int64_t endedAt = g_nowMs.load();
    EndTunnel(d);
    EXPECT_EQ(endedAt + PEER_P2P_JOIN_FIRST_MS, AttemptsOf(mgr, vip).JoinAtMs());
}

// A join refused for want of a place is not the member's doing, and not its
// proof either: a member on record keeps its record. Our own attempts for
// members without a record hold every place; the member on record takes
// none, not even of those that stood still.
TEST_F(P2PPeerRig, AJoinRefusedAPlaceKeepsTheRecord)
{
    const DWORD vip = Member(0);
    ASSERT_NO_FATAL_FAILURE(PutOnRecord(mgr, vip));
    std::vector<IP2PDeviceCallback*> devices;
    for (LONG i = 0; i < TUNNEL_P2P_MAX_ATTEMPTS; i++)
        ASSERT_EQ(S_OK, OwnAttempt(mgr, htonl(0x0A000010u + static_cast<DWORD>(i)), devices)) << i;
    g_nowMs += std::max<DWORD>(PEER_P2P_JOIN_FIRST_MS, TUNNEL_STILL_MS);
    int posts = g_posts.load();
    EXPECT_EQ(nullptr, Join(mgr, vip)) << "a member on record took a place of one without";
    EXPECT_EQ(posts + 1, g_posts.load()) << "its join was asked for, and refused";
    EXPECT_TRUE(AttemptsOf(mgr, vip).HasRecord()) << "a refused join cleared the record";
    for (IP2PDeviceCallback* x : devices) EndTunnel(x);
}

// Our own attempt ranks by the member's record as a join does: an attempt
// of ours for a member on record gives its place to an attempt for a member
// without one, whatever steps it took, however fresh it is; and its key pair
// comes from the budget.
TEST_F(P2PPeerRig, OurOwnAttemptForAMemberOnRecordRanksBelow)
{
    const DWORD vip = Member(0);
    ASSERT_NO_FATAL_FAILURE(PutOnRecord(mgr, vip));
    g_nowMs += PEER_P2P_RETRY_MAX_MS;
    std::vector<IP2PDeviceCallback*> devices;
    for (LONG i = 0; i + 1 < TUNNEL_P2P_MAX_ATTEMPTS; i++)
        ASSERT_EQ(S_OK, OwnAttempt(mgr, htonl(0x0A000010u + static_cast<DWORD>(i)), devices)) << i;
    ASSERT_EQ(S_OK, OwnAttempt(mgr, vip, devices));
    FromMember(mgr, vip, SC_NET_ACTIVATE_ANSWER); // it moves
    ASSERT_EQ(TUNNEL_P2P_MAX_ATTEMPTS, CTunnelP2P::GetAttemptCount());
    EXPECT_EQ(static_cast<DWORD>(ATTEMPT_RANK_OWN_RECORD), AttemptsOf(mgr, vip).Rank());
    // A newcomer without a record, at once: ours for the member on record
    // gives way; the others, ranked as the newcomer and not still, keep theirs.
    g_nowMs += 1000;
    EXPECT_EQ(S_OK, OwnAttempt(mgr, htonl(0x0A000030u), devices));
    EXPECT_FALSE(HasTunnel(mgr, vip)) << "ranked as an attempt for a member without a record";
    for (LONG i = 0; i + 1 < TUNNEL_P2P_MAX_ATTEMPTS; i++)
        EXPECT_TRUE(HasTunnel(mgr, htonl(0x0A000010u + static_cast<DWORD>(i)))) << i;
    for (IP2PDeviceCallback* x : devices) x->Release();
}

// Our own attempt for a member on record makes its key pair from the budget
// as a join does; one for a member without a record never waits for it. The
// burst spent by joins that end at once (places free), the member on record
// gets no attempt of ours, an honest one does.
TEST_F(P2PPeerRig, OurOwnAttemptForAMemberOnRecordDrawsOnTheBudget)
{
    CTunnelP2P::SetCreateDeviceFunction(KeptDevice);
    const DWORD vip = Member(0);
    for (DWORD i = 0; i < TUNNEL_JOIN_KEY_PAIRS_BURST; i++) {
        IP2PDeviceCallback* d = Join(mgr, Member(i));
        ASSERT_NE(nullptr, d) << i;
        EndTunnel(d);
    }
    ASSERT_TRUE(AttemptsOf(mgr, vip).HasRecord());
    std::vector<IP2PDeviceCallback*> devices;
    EXPECT_EQ(E_P2P_BUSY, OwnAttempt(mgr, vip, devices)) << "a key pair past the budget";
    EXPECT_EQ(0, CTunnelP2P::GetAttemptCount());
    EXPECT_EQ(S_OK, OwnAttempt(mgr, htonl(0x0A000010u), devices));
    EXPECT_EQ(1, CTunnelP2P::GetAttemptCount());
    for (IP2PDeviceCallback* x : devices) EndTunnel(x);
}
