// Frames × modes through the peers' inbound road and the manager's outbound
// road: TCP and UDP ports, ICMP echo, IP options, fragments, short frames and
// spoofed sources; replies to conversations this computer started.
#include <fstream>

#include "AccessRulesRig.h"
#include "PrivateInstallRoot.h"

using namespace peertest;

namespace {

struct ModeDoc {
    const char* name;
    std::string doc;
};

// Mode 1 opening TCP 8080, allow all, block all, and a mode-0 entry (status
// in capitals) that must act as mode 1.
const ModeDoc kModes[] = {
    {"mode 1", AclDocument("on", TcpPort(8080))},
    {"mode 2", AclDocument("off", TcpPort(8080))},
    {"mode 3", AclDocument(kBlockAll, TcpPort(8080))},
    {"mode 0", AclDocument("ON", TcpPort(8080))},
};


} // namespace

TEST_F(AccessRulesRig, InboundFramesByMode)
{
    struct Case {
        const char* what;
        Bytes frame;
        bool delivered[4]; // modes 1, 2, 3, 0
    };
    FrameSpec tcp8080;
    FrameSpec tcp22;
    tcp22.destinationPort = 22;
    FrameSpec udp8080;
    udp8080.protocol = 17;
    FrameSpec options8080; // ports behind 8 bytes of options; the bytes at 34 read 22 → 22
    options8080.ihl = 7;
    FrameSpec options22 = options8080;
    options22.destinationPort = 22;
    FrameSpec ihl4;
    ihl4.ihl = 4;
    ihl4.sourcePort = 0x0A00; // the "ports" at byte 30 are the destination: 10.0.0.1
    ihl4.destinationPort = 0x0001;
    FrameSpec shortPorts; // the header whole, the ports cut
    shortPorts.length = 36;
    FrameSpec later; // a later fragment: no ports in it
    later.destinationPort = 22;
    later.fragment = 185;
    FrameSpec first; // the first fragment carries the ports and is checked
    first.destinationPort = 22;
    first.fragment = 0x2000;
    FrameSpec echoRequest;
    echoRequest.protocol = 1;
    echoRequest.sourcePort = 8 << 8;
    FrameSpec echoReply = echoRequest;
    echoReply.sourcePort = 0;
    FrameSpec echoRequestOptions = echoRequest; // byte 34 reads type 0
    echoRequestOptions.ihl = 6;
    FrameSpec icmpCut = echoRequest;
    icmpCut.length = 34;
    FrameSpec gre;
    gre.protocol = 47;
    FrameSpec spoofed;
    spoofed.source = kOther;
    FrameSpec spoofedIcmp = echoReply;
    spoofedIcmp.source = kOther;
    FrameSpec noSource;
    noSource.length = 28;
    FrameSpec broadcastMac = tcp8080; // judged by its IP destination, whatever its Ethernet one
    broadcastMac.mac = 0xFF;
    FrameSpec broadcastMacElsewhere = broadcastMac;
    broadcastMacElsewhere.destination = kOther;
    FrameSpec multicastMacElsewhere = tcp8080;
    multicastMacElsewhere.mac = 0x01;
    multicastMacElsewhere.destination = inet_addr("192.168.99.1");
    FrameSpec ipv6;
    ipv6.etherType = 0x86DD;
    ipv6.source = kOther;
    Bytes arpCut = ArpFrame(2, kPeer, kHost);
    arpCut.resize(41);

    const Case cases[] = {
        {"TCP to an open port", MakeFrame(tcp8080), {true, true, false, true}},
        {"TCP to a closed port", MakeFrame(tcp22), {false, true, false, false}},
        {"UDP to a port open for TCP", MakeFrame(udp8080), {false, true, false, false}},
        {"IP options: the open port behind them", MakeFrame(options8080), {true, true, false, true}},
        {"IP options: the closed port behind them", MakeFrame(options22), {false, true, false, false}},
        {"IHL 4", MakeFrame(ihl4), {false, true, false, false}},
        {"too short for the ports", MakeFrame(shortPorts), {false, true, false, false}},
        {"later fragment", MakeFrame(later), {true, true, true, true}},
        {"first fragment to a closed port", MakeFrame(first), {false, true, false, false}},
        {"echo request", MakeFrame(echoRequest), {true, true, false, true}},
        {"echo reply", MakeFrame(echoReply), {true, true, true, true}},
        {"echo request behind IP options", MakeFrame(echoRequestOptions), {true, true, false, true}},
        {"ICMP without its type", MakeFrame(icmpCut), {false, true, false, false}},
        {"another IP protocol", MakeFrame(gre), {true, true, true, true}},
        {"broadcast MAC, TCP to an open port", MakeFrame(broadcastMac), {true, true, false, true}},
        {"broadcast MAC, for another member", MakeFrame(broadcastMacElsewhere), {false, false, false, false}},
        {"multicast MAC, for a host outside", MakeFrame(multicastMacElsewhere), {false, false, false, false}},
        {"spoofed source, open port", MakeFrame(spoofed), {false, false, false, false}},
        {"spoofed source, echo reply", MakeFrame(spoofedIcmp), {false, false, false, false}},
        {"IPv4 too short for its source", MakeFrame(noSource), {false, false, false, false}},
        {"IPv6", MakeFrame(ipv6), {true, true, true, true}},
        {"ARP for the peer's own address", ArpFrame(2, kPeer, kHost), {true, true, true, true}},
        {"ARP claiming another member's address", ArpFrame(2, kOther, kHost), {false, false, false, false}},
        {"ARP request claiming another address", ArpFrame(1, kOther, kHost), {false, false, false, false}},
        {"ARP cut short", arpCut, {false, false, false, false}},
        {"10 bytes", Bytes(10, 0x08), {true, true, true, true}},
    };
    for (int m = 0; m < 4; m++) {
        SCOPED_TRACE(kModes[m].name);
        LoadAcl({{ACL_USER_EVERYONE, kModes[m].doc}});
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(c.delivered[m], Inbound(c.frame));
        }
    }
}

TEST_F(AccessRulesRig, RepliesToOwnConversationsPass)
{
    for (const char* status : {"on", kBlockAll}) {
        SCOPED_TRACE(status);
        LoadAcl({{ACL_USER_EVERYONE, AclDocument(status, TcpPort(8080))}}); // clears the tables too
        // This computer opens a connection from local port 22 (IP options in front).
        FrameSpec out;
        out.source = kHost;
        out.destination = kPeer;
        out.sourcePort = 22;
        out.destinationPort = 443;
        out.ihl = 6;
        EXPECT_TRUE(Outbound(MakeFrame(out)));
        EXPECT_TRUE(mgr->GetFirewall().IsOutboundConnection(kPeer, 6, 22));
        // The peer's answer to port 22 passes; port 23 does not; the same port over UDP does not.
        FrameSpec reply;
        reply.sourcePort = 443;
        reply.destinationPort = 22;
        EXPECT_TRUE(Inbound(MakeFrame(reply)));
        reply.destinationPort = 23;
        EXPECT_FALSE(Inbound(MakeFrame(reply)));
        reply.destinationPort = 22;
        reply.protocol = 17;
        EXPECT_FALSE(Inbound(MakeFrame(reply)));
        // Another peer cannot use the conversation, not even with the right source.
        reply.protocol = 6;
        EXPECT_FALSE(Inbound(MakeFrame(reply), kOther));
    }
    // Admitted conversations are recorded in the inbound table; allow-all records no outbound ones.
    LoadAcl({{ACL_USER_EVERYONE, AclDocument("on", TcpPort(8080))}});
    EXPECT_TRUE(Inbound(MakeFrame(FrameSpec())));
    EXPECT_TRUE(mgr->GetFirewall().IsInboundConnection(kPeer, 6, 8080));
    LoadAcl({{ACL_USER_EVERYONE, AclDocument("off")}});
    FrameSpec out;
    out.source = kHost;
    out.destination = kPeer;
    EXPECT_TRUE(Outbound(MakeFrame(out)));
    EXPECT_FALSE(mgr->GetFirewall().IsOutboundConnection(kPeer, 6, 40000));
}

TEST_F(AccessRulesRig, OutboundEchoRepliesInBlockAll)
{
    FrameSpec reply;
    reply.source = kHost;
    reply.destination = kPeer;
    reply.protocol = 1;
    reply.sourcePort = 0;
    FrameSpec request = reply;
    request.sourcePort = 8 << 8;
    FrameSpec replyOptions = reply; // byte 34 holds 0 in the options either way; the type behind is 0
    replyOptions.ihl = 6;
    FrameSpec requestOptions = request; // byte 34 reads 0, the real type is 8
    requestOptions.ihl = 6;
    Bytes arp(60, 0);
    arp[12] = 0x08, arp[13] = 0x06, arp[23] = 1, arp[34] = 0; // what the old byte test took for an echo reply

    struct Case {
        const char* what;
        Bytes frame;
        bool sent[4]; // modes 1, 2, 3, 0
    } cases[] = {
        {"echo reply", MakeFrame(reply), {true, true, false, true}},
        {"echo request", MakeFrame(request), {true, true, true, true}},
        {"echo reply behind IP options", MakeFrame(replyOptions), {true, true, false, true}},
        {"echo request behind IP options", MakeFrame(requestOptions), {true, true, true, true}},
        {"ARP", arp, {true, true, true, true}},
    };
    for (int m = 0; m < 4; m++) {
        SCOPED_TRACE(kModes[m].name);
        LoadAcl({{ACL_USER_EVERYONE, kModes[m].doc}});
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(c.sent[m], Outbound(c.frame));
        }
    }
}

// Outside NetworkBridge mode a peer's frames are for this computer, the whole
// subnet or a group alone, judged by their IP destination whatever their
// Ethernet one: the device is handed no traffic for other hosts, whatever the
// rules (with a group MAC the kernel would deliver it to any local address).
TEST_F(AccessRulesRig, UnicastFromAPeerOnlyForThisComputer)
{
    auto frame = [](const char* destination, BYTE mac = 0x02, BYTE protocol = 6, WORD fragment = 0) {
        FrameSpec s;
        s.destination = inet_addr(destination);
        s.protocol = protocol;
        s.fragment = fragment;
        s.mac = mac;
        return MakeFrame(s);
    };
    struct Case {
        const char* what;
        Bytes frame;
        bool delivered;
    } cases[] = {
        {"to this computer", frame("10.0.0.1"), true},
        {"to another member", frame("10.0.0.3"), false},
        {"to a host outside the network", frame("8.8.8.8"), false},
        {"ICMP to another member", frame("10.0.0.3", 0x02, 1), false},
        {"a later fragment to another member", frame("10.0.0.3", 0x02, 6, 0x0010), false},
        {"to the subnet's broadcast address, broadcast MAC", frame("10.0.0.255", 0xFF), true},
        {"to the subnet's broadcast address, unicast MAC", frame("10.0.0.255"), true},
        {"to everyone, broadcast MAC", frame("255.255.255.255", 0xFF), true},
        {"to a group, multicast MAC", frame("224.0.0.251", 0x01), true},
        {"to a group, unicast MAC", frame("224.0.0.251"), true},
        {"to this computer, broadcast MAC", frame("10.0.0.1", 0xFF), true},
        {"to another member, broadcast MAC", frame("10.0.0.3", 0xFF), false},
        {"to another member, multicast MAC", frame("10.0.0.3", 0x01), false},
        {"to a host outside the network, broadcast MAC", frame("192.168.99.1", 0xFF), false},
        {"to another subnet's broadcast address, broadcast MAC", frame("10.0.1.255", 0xFF), false},
        {"to class E, broadcast MAC", frame("240.0.0.1", 0xFF), false},
    };
    LoadAcl({{ACL_USER_EVERYONE, kAllowAllDocument}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.delivered, Inbound(c.frame));
    }
}

// NetworkBridge: sources and broadcast addresses of the LAN segments behind a
// peer (Feature.ini in the install folder, hence the private root).
TEST(BridgedAccessRules, LanSegmentsBehindThePeer)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    {
        std::ofstream ini(std::string(cvtest::kInstallFolder) + "/Feature.ini");
        ini << "[Default]\nP2P=0\nNetworkBridge=1\nLANSegment1=10.1.0.0/255.255.0.0,10.0.0.2\n";
    }
    ReadFeatureSettings(cvtest::kInstallFolder, "Default");
    Recorder::Get().Clear();
    CProtList<COMPUTERPROT_ACLENTRY> acl;
    AddAcl(acl, ACL_USER_EVERYONE, kAllowAllDocument);
    ASSERT_EQ(S_OK, PeerModule::Initialize(kHost, &acl, FakeSend, FakeWrite));
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    ASSERT_TRUE(mgr->WaitAclListsRead(kListReadMs));
    ASSERT_TRUE(mgr->IsPromisc());

    auto inbound = [&](DWORD peerVip, const char* source) {
        FrameSpec s;
        s.source = inet_addr(source);
        Bytes f = MakeFrame(s);
        CPeerObj* peer = nullptr;
        EXPECT_EQ(S_OK, mgr->GetPeer(peerVip, &peer));
        HRESULT hr = peer->OnPeerMessage(f.data(), static_cast<DWORD>(f.size()));
        peer->Release();
        return hr == S_OK;
    };
    EXPECT_TRUE(inbound(kPeer, "10.0.0.2"));
    EXPECT_TRUE(inbound(kPeer, "10.1.3.4"));
    EXPECT_FALSE(inbound(kPeer, "10.2.0.1")); // behind no peer
    EXPECT_FALSE(inbound(kOther, "10.1.3.4")); // behind 10.0.0.2, not 10.0.0.3

    // Whether broadcast data (Mt 100) of the frame reaches the host.
    auto written = [&](const Bytes& frame) {
        Bytes payload = {0, static_cast<BYTE>(frame.size()), 0};
        payload.insert(payload.end(), frame.begin(), frame.end());
        CNetData p;
        EXPECT_EQ(S_OK, p.Init(3, 100, payload.data(), static_cast<DWORD>(payload.size())));
        size_t before = Recorder::Get().Written();
        mgr->HandleProtNetData(&p);
        return Recorder::Get().Written() == before + 1;
    };
    auto broadcast = [&](const char* source, const char* destination) {
        FrameSpec s;
        s.protocol = 17;
        s.source = inet_addr(source);
        s.destination = inet_addr(destination);
        return written(MakeFrame(s));
    };
    EXPECT_TRUE(broadcast("10.1.3.4", "10.1.255.255"));
    EXPECT_TRUE(broadcast("10.0.0.2", "10.1.255.255"));
    EXPECT_FALSE(broadcast("10.0.0.3", "10.1.255.255")); // not the sender's segment
    EXPECT_FALSE(broadcast("10.1.3.4", "10.1.3.5"));

    // A bridged peer stands for its LAN: frames for hosts behind this
    // computer, ARP for its LAN's addresses and ARP answers on the broadcast
    // road all pass, and LAN hosts outside the virtual subnet are peers too.
    FrameSpec lan;
    lan.destination = inet_addr("192.168.5.5");
    Bytes toLan = MakeFrame(lan);
    CPeerObj* peer = nullptr;
    ASSERT_EQ(S_OK, mgr->GetPeer(kPeer, &peer));
    EXPECT_EQ(S_OK, peer->OnPeerMessage(toLan.data(), static_cast<DWORD>(toLan.size())));
    Bytes arp = ArpFrame(2, inet_addr("10.1.3.4"), kHost);
    EXPECT_EQ(S_OK, peer->OnPeerMessage(arp.data(), static_cast<DWORD>(arp.size())));
    peer->Release();
    EXPECT_TRUE(written(arp));
    ASSERT_EQ(S_OK, mgr->GetPeer(inet_addr("192.168.9.9"), &peer));
    peer->Release();
    // This computer's ARP answers keep the broadcast road.
    size_t before = Recorder::Get().Sent();
    Bytes reply = ArpFrame(2, kHost, kPeer);
    EXPECT_EQ(S_OK, mgr->SendBroadcastMessage(reply.data(), static_cast<DWORD>(reply.size())));
    ASSERT_EQ(before + 1, Recorder::Get().Sent());
    EXPECT_EQ(100, Recorder::Get().sent.back()[13]);

    PeerModule::Uninitialize();
    CPeerMgr::ReleaseInstance();
    ResetFeatureSettings();
}
