// The server's notifications and the peers' own messages → peer state,
// firewall rules and tables, and packets sent: ACL lists with malformed
// documents, user logon/logoff/set, computers opened (alone and in lists),
// the peers' user claims, and what broadcast data may reach the device.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "AccessRulesRig.h"
#include "ComputerOpenNotification.h"
#include "ComputerOpenNotificationNew.h"
#include "ComputerProt_SetComputerACL.h"
#include "ComputerCloseNotification.h"
#include "GuidText.h"
#include "TraceToFile.h"
#include "UserACLUpdate.h"

using namespace peertest;

namespace {

GUID g_localUser = GUID_NULL;
GUID LocalUser()
{
    return g_localUser;
}

template <class T>
CNetData Pack(BYTE mt, T& message)
{
    CNetData p;
    EXPECT_EQ(S_OK, p.Pack(3, mt, &message));
    return p;
}

CNetData UserAclUpdate(const GUID& user, const char* address, DWORD action)
{
    CUserACLUpdate u;
    u.UserId = user;
    u.PeerAddress = address;
    u.Action = action;
    return Pack(101, u);
}

Bytes Wire(CNetData& p)
{
    return Bytes(p.GetBuffer(), p.GetBuffer() + 40 + p.Length);
}

// Whether TCP to the port from the peer reaches the host.
bool Reaches(CPeerObj* peer, WORD port)
{
    FrameSpec s;
    s.source = peer->GetPeerVip();
    s.destinationPort = port;
    Bytes f = MakeFrame(s);
    return peer->OnPeerMessage(f.data(), static_cast<DWORD>(f.size())) == S_OK;
}

class NotificationRig : public AccessRulesRig {
protected:
    void SetUp() override
    {
        g_localUser = GUID_NULL;
        PeerModule::SetUserIdFunction(LocalUser);
        AccessRulesRig::SetUp();
        LoadAcl({{kAlice, AclDocument("on", TcpPort(80))}, {kBob, AclDocument("on", TcpPort(22))}});
    }
};

} // namespace

TEST_F(NotificationRig, AclListReplacesRulesAndMalformedDocumentsAdmitNothing)
{
    CPeerObj* alice = Peer(kPeer);
    CPeerObj* bob = Peer(kOther);
    CNetData logon = UserAclUpdate(kAlice, "10.0.0.2", 1);
    CNetData logonBob = UserAclUpdate(kBob, "10.0.0.3", 1);
    ASSERT_EQ(S_OK, mgr->HandleProtNetData(&logon));
    ASSERT_EQ(S_OK, mgr->HandleProtNetData(&logonBob));
    EXPECT_TRUE(Reaches(alice, 80));
    EXPECT_FALSE(Reaches(alice, 22));
    EXPECT_TRUE(Reaches(bob, 22));
    mgr->GetFirewall().AddOutboundConnection(kPeer, 6, 5000);

    // Mt 102: Alice's entry changes, Bob's document is malformed → Bob's
    // entry admits nothing.
    CComputerProt_SetComputerACL list;
    AddAcl(list.ACLList, kAlice, AclDocument("on", TcpPort(8080)));
    AddAcl(list.ACLList, kBob, "<ACLEntry><Entry type=\"firewall\" status=\"off\">");
    CNetData update = Pack(102, list);
    EXPECT_EQ(S_OK, mgr->HandleProtNetData(&update));
    ASSERT_TRUE(mgr->WaitAclListsRead(kListReadMs));
    EXPECT_EQ(2u, mgr->GetFirewall().GetEntryCount());
    EXPECT_FALSE(Reaches(alice, 80));
    EXPECT_TRUE(Reaches(alice, 8080));
    EXPECT_FALSE(Reaches(bob, 22));
    EXPECT_EQ(1, bob->GetAclMode());
    EXPECT_FALSE(mgr->GetFirewall().IsOutboundConnection(kPeer, 6, 5000)); // tables cleared

    // Nor does the malformed user fall back to Everyone's entry, which may
    // admit more than the document did.
    CComputerProt_SetComputerACL withEveryone;
    AddAcl(withEveryone.ACLList, kBob, "not xml");
    AddAcl(withEveryone.ACLList, ACL_USER_EVERYONE, AclDocument("off"));
    CNetData update2 = Pack(102, withEveryone);
    EXPECT_EQ(S_OK, mgr->HandleProtNetData(&update2));
    ASSERT_TRUE(mgr->WaitAclListsRead(kListReadMs));
    EXPECT_EQ(1, bob->GetAclMode());
    EXPECT_FALSE(Reaches(bob, 22));

    // An Mt 102 that does not unpack changes nothing.
    CNetData bad;
    ASSERT_EQ(S_OK, bad.Init(3, 102, "\1\2", 2));
    EXPECT_EQ(S_OK, mgr->HandleProtNetData(&bad));
    ASSERT_TRUE(mgr->WaitAclListsRead(kListReadMs));
    EXPECT_EQ(1, bob->GetAclMode());
}

const DWORD kMask = inet_addr("255.255.255.0");

// The server link hands the lists over in the order it reads them: the
// connect answer's, then an Mt 102 that revokes a port, the revocation holds.
// When the link ends, its rules go with it: until the next connect's list is
// read, no user's rules admit anything.
TEST_F(NotificationRig, ALinksListsLandInOrderAndEndWithIt)
{
    CNetData logon = UserAclUpdate(kAlice, "10.0.0.2", 1);
    ASSERT_EQ(S_OK, mgr->HandleProtNetData(&logon));
    ASSERT_TRUE(Reaches(Peer(kPeer), 80));

    PeerModule::HandleComputerLink(0xFFFFFFFFu, 0, nullptr); // the link ended
    ASSERT_TRUE(mgr->WaitAclListsRead(kListReadMs));
    EXPECT_EQ(0u, mgr->GetFirewall().GetEntryCount());

    for (int link = 0; link < 3; link++) {
        SCOPED_TRACE(link);
        CProtList<COMPUTERPROT_ACLENTRY> connect; // Alice may reach 22 and 80
        AddAcl(connect, kAlice, AclDocument("on", TcpPort(22) + TcpPort(80)));
        PeerModule::HandleComputerLink(kHost, kMask, &connect);
        ASSERT_EQ(S_OK, mgr->HandleProtNetData(&logon));
        CComputerProt_SetComputerACL revoke; // right behind it: 80 only
        AddAcl(revoke.ACLList, kAlice, AclDocument("on", TcpPort(80)));
        CNetData update = Pack(102, revoke);
        ASSERT_EQ(S_OK, mgr->HandleProtNetData(&update));
        ASSERT_TRUE(mgr->WaitAclListsRead(kListReadMs));
        CPeerObj* alice = Peer(kPeer);
        EXPECT_TRUE(Reaches(alice, 80));
        EXPECT_FALSE(Reaches(alice, 22));
        PeerModule::HandleComputerLink(0xFFFFFFFFu, 0, nullptr);
        ASSERT_TRUE(mgr->WaitAclListsRead(kListReadMs));
        EXPECT_EQ(0u, mgr->GetFirewall().GetEntryCount());
        CPeerObj* none = nullptr;
        EXPECT_EQ(E_UNEXPECTED, mgr->GetPeer(kPeer, &none)); // down with its link
    }
    // The peer manager's own down and up leave the lists to the link.
    CProtList<COMPUTERPROT_ACLENTRY> connect;
    AddAcl(connect, kAlice, AclDocument("on", TcpPort(80)));
    PeerModule::HandleComputerLink(kHost, kMask, &connect);
    PeerModule::Uninitialize(); // its main thread's report of the end comes after the next list
    ASSERT_EQ(S_OK, PeerModule::Initialize(kHost, nullptr, FakeSend, FakeWrite));
    ASSERT_TRUE(mgr->WaitAclListsRead(kListReadMs));
    EXPECT_EQ(1u, mgr->GetFirewall().GetEntryCount());
}

// Whatever the server sends right behind the connect answer takes effect in
// the order sent, though the main thread brings the rest of the connection up
// later, and takes the last connection down only after the next one is up: a
// logon or an open list naming Alice's address behind each answer gives the
// peer there Alice's rules (port 80), not everyone's (port 22).
TEST_F(NotificationRig, ALogonOrAnOpenListRightBehindTheConnectAnswerHolds)
{
    CComputerOpenNotificationNew open;
    auto* entry = new COMPUTERPROT_OPENENTRY();
    entry->ComputerAddress = "10.0.0.2";
    entry->UserId = kAlice;
    open.OpenList.PushBack(entry);
    struct Case {
        const char* what;
        CNetData behind;
    } cases[] = {{"Mt 101 logon", UserAclUpdate(kAlice, "10.0.0.2", 1)}, {"Mt 107 open list", Pack(107, open)}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        PeerModule::Uninitialize(); // a service starts with the manager down
        for (int link = 0; link < 4; link++) {
            SCOPED_TRACE(link);
            CProtList<COMPUTERPROT_ACLENTRY> connect;
            AddAcl(connect, kAlice, AclDocument("on", TcpPort(80)));
            AddAcl(connect, ACL_USER_EVERYONE, AclDocument("on", TcpPort(22)));
            PeerModule::HandleComputerLink(kHost, kMask, &connect); // the link's receive thread
            EXPECT_EQ(S_OK, mgr->HandleProtNetData(&c.behind));
            // The main thread: the last link's end, then this connect.
            if (link > 0) PeerModule::Uninitialize();
            ASSERT_EQ(S_OK, PeerModule::Initialize(kHost, nullptr, FakeSend, FakeWrite));
            ASSERT_TRUE(mgr->WaitAclListsRead(kListReadMs));
            CPeerObj* alice = Peer(kPeer);
            EXPECT_EQ(kAlice, alice->GetPeerUserId());
            EXPECT_TRUE(Reaches(alice, 80));
            EXPECT_FALSE(Reaches(alice, 22));
            PeerModule::HandleComputerLink(0xFFFFFFFFu, 0, nullptr);
        }
        PeerModule::Uninitialize();
    }
}

// A document may list as many ports as its 64 KiB hold (1,400 here), and the
// peers of one user share the one set of rules it gives: an update renews
// thousands of peers without a copy of the rules each.
TEST_F(NotificationRig, LargeDocumentsReachEveryPeerOfTheirUserAsOneRuleSet)
{
    std::string ports;
    for (int port = 20001; port <= 21400; port++) ports += TcpPort(port);
    std::string document = AclDocument("on", ports);
    ASSERT_LT(document.size(), 65536u);
    LoadAcl({{kAlice, document}, {kBob, AclDocument("on", TcpPort(22))}});
    CPeerObj* first = Peer(kPeer);
    CPeerObj* second = Peer(kOther);
    CPeerObj* bob = Peer(inet_addr("10.0.0.4"));
    first->SetServerUserId(kAlice);
    second->SetServerUserId(kAlice);
    bob->SetServerUserId(kBob);
    for (CPeerObj* peer : {first, second}) {
        EXPECT_TRUE(Reaches(peer, 20001));
        EXPECT_TRUE(Reaches(peer, 21400));
        EXPECT_FALSE(Reaches(peer, 22));
    }
    EXPECT_TRUE(Reaches(bob, 22));
    EXPECT_FALSE(Reaches(bob, 20001));
    ASSERT_TRUE(first->GetAclRules());
    EXPECT_EQ(1400u, first->GetAclRules()->Keys().size());
    EXPECT_EQ(first->GetAclRules(), second->GetAclRules());
    EXPECT_NE(first->GetAclRules(), bob->GetAclRules());
}

TEST_F(NotificationRig, UserLogonLogoffAndSetAcl)
{
    struct Case {
        const char* what;
        GUID user;
        const char* address;
        DWORD action;
        HRESULT hr;
        GUID userAfter;
        bool tablesCleared;
    } cases[] = {
        {"logon", kAlice, "10.0.0.5", 1, S_OK, kAlice, true},
        {"set ACL", kBob, "10.0.0.5", 2, S_OK, kBob, false},
        {"logoff", kBob, "10.0.0.5", 0, S_OK, GUID_NULL, true},
        {"unknown action", kAlice, "10.0.0.5", 7, S_OK, GUID_NULL, false},
        {"not an address", kAlice, "no address", 1, E_INVALIDARG, GUID_NULL, false},
        {"octal text of a member", kAlice, "012.0.0.5", 1, E_INVALIDARG, GUID_NULL, false},
        {"the subnet's broadcast address", kAlice, "10.0.0.255", 1, E_INVALIDARG, GUID_NULL, false},
        {"this computer", kAlice, "10.0.0.1", 1, E_INVALIDARG, GUID_NULL, false},
    };
    const DWORD vip = inet_addr("10.0.0.5");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CFirewall& fw = mgr->GetFirewall();
        fw.ClearNatTable();
        fw.ClearNatTable();
        fw.AddOutboundConnection(vip, 6, 1000);
        fw.AddInboundConnection(vip, 6, 2000);
        DWORD peers = mgr->GetPeerCount();
        CNetData p = UserAclUpdate(c.user, c.address, c.action);
        EXPECT_EQ(c.hr, mgr->HandleProtNetData(&p));
        if (FAILED(c.hr)) {
            EXPECT_EQ(peers, mgr->GetPeerCount());
            continue;
        }
        EXPECT_EQ(c.userAfter, Peer(vip)->GetPeerUserId());
        EXPECT_EQ(!c.tablesCleared, fw.IsOutboundConnection(vip, 6, 1000) == TRUE);
        EXPECT_EQ(!c.tablesCleared, fw.IsInboundConnection(vip, 6, 2000) == TRUE);
        EXPECT_EQ(c.tablesCleared, fw.IsPreviousInboundConnection(vip, 6, 2000) == TRUE);
    }
    // The user's rules apply to the peer made by the logon.
    CNetData logon = UserAclUpdate(kBob, "10.0.0.5", 1);
    mgr->HandleProtNetData(&logon);
    EXPECT_TRUE(Reaches(Peer(vip), 22));
    EXPECT_FALSE(Reaches(Peer(vip), 80));
    CNetData unpackable;
    ASSERT_EQ(S_OK, unpackable.Init(3, 101, "\1", 1));
    EXPECT_EQ(S_OK, mgr->HandleProtNetData(&unpackable));
}

TEST_F(NotificationRig, ComputerOpenedTellsItTheLocalUser)
{
    CComputerOpenNotification open;
    open.ComputerAddress = "10.0.0.7";
    CNetData p = Pack(106, open);
    EXPECT_EQ(S_OK, mgr->HandleProtNetData(&p)); // no user signed in here: nothing sent
    EXPECT_EQ(0u, Recorder::Get().Sent());
    EXPECT_EQ(0u, mgr->GetPeerCount()); // and no peer made

    g_localUser = kAlice;
    CNetData again = Pack(106, open);
    EXPECT_EQ(S_OK, mgr->HandleProtNetData(&again));
    ASSERT_EQ(1u, Recorder::Get().Sent());
    Routed r = ReadRouted(Recorder::Get().sent[0]);
    EXPECT_EQ(99, r.mt);
    EXPECT_EQ(2, r.type);
    EXPECT_EQ(kHost, r.source);
    EXPECT_EQ(inet_addr("10.0.0.7"), r.destination);
    ASSERT_GE(r.data.size(), 40u + 42 + 4);
    EXPECT_EQ(3, r.data[12]);
    EXPECT_EQ(101, r.data[13]);
    EXPECT_EQ(r.data.size(), 40u + Le32(r.data.data() + 8));
    // The payload: the user's GUID (as 38 characters of text), this
    // computer's address text, action 2.
    EXPECT_EQ(38u, Le32(r.data.data() + 40));
    EXPECT_EQ(GuidToStdString(kAlice), std::string(r.data.begin() + 44, r.data.begin() + 82));
    std::string text(r.data.begin() + 82, r.data.end() - 4);
    EXPECT_NE(std::string::npos, text.find("10.0.0.1"));
    EXPECT_EQ(2u, Le32(r.data.data() + r.data.size() - 4));
}

TEST_F(NotificationRig, OpenListSetsUsersButNotOurOwnAddress)
{
    CComputerOpenNotificationNew list;
    auto add = [&](const char* address, const GUID& user) {
        auto* e = new COMPUTERPROT_OPENENTRY();
        e->ComputerAddress = address;
        e->UserId = user;
        list.OpenList.PushBack(e);
    };
    add("10.0.0.1", kAlice); // this computer
    add("10.0.0.2", kAlice);
    add("10.0.0.3", kBob);
    CNetData p = Pack(107, list);
    EXPECT_EQ(S_OK, mgr->HandleProtNetData(&p));
    EXPECT_EQ(2u, mgr->GetPeerCount());
    EXPECT_EQ(kAlice, Peer(kPeer)->GetPeerUserId());
    EXPECT_EQ(kBob, Peer(kOther)->GetPeerUserId());
    EXPECT_TRUE(Reaches(Peer(kPeer), 80));
    EXPECT_EQ(0u, Recorder::Get().Sent());
}

TEST_F(NotificationRig, PeerMessagesOnlyClaimTheirOwnUser)
{
    CPeerObj* peer = Peer(kPeer);
    struct Case {
        const char* what;
        Bytes packet;
        GUID userAfter;
    };
    CNetData claimBob = UserAclUpdate(kBob, "10.0.0.2", 2);
    CNetData claimForOther = UserAclUpdate(kBob, "10.0.0.3", 2);
    CNetData logonFromPeer = UserAclUpdate(kBob, "10.0.0.2", 1);
    CNetData logoffFromPeer = UserAclUpdate(kBob, "10.0.0.2", 0);
    CNetData textPadded = UserAclUpdate(kBob, "10.0.0.02", 2);
    CComputerProt_SetComputerACL acl;
    AddAcl(acl.ACLList, ACL_USER_EVERYONE, AclDocument("off"));
    CNetData aclFromPeer = Pack(102, acl);
    CComputerOpenNotification open;
    open.ComputerAddress = "10.0.0.9";
    CNetData openFromPeer = Pack(106, open);
    Case cases[] = {
        {"logon from a peer", Wire(logonFromPeer), GUID_NULL},
        {"a claim naming another address", Wire(claimForOther), GUID_NULL},
        {"an address written otherwise", Wire(textPadded), GUID_NULL},
        {"an ACL list from a peer", Wire(aclFromPeer), GUID_NULL},
        {"an open notification from a peer", Wire(openFromPeer), GUID_NULL},
        {"its own claim", Wire(claimBob), kBob},
        {"logoff from a peer", Wire(logoffFromPeer), kBob},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CNetData routed = RoutedFrom(kPeer, kHost, 2, c.packet);
        EXPECT_EQ(S_OK, mgr->HandleProtNetData(&routed));
        EXPECT_EQ(c.userAfter, peer->GetPeerUserId());
        EXPECT_EQ(2u, mgr->GetFirewall().GetEntryCount()); // Alice's and Bob's entries untouched
        EXPECT_EQ(0u, Recorder::Get().Sent());
        EXPECT_EQ(1u, mgr->GetPeerCount());
    }
    EXPECT_TRUE(Reaches(peer, 22)); // Bob's rules

    // Once the server named Alice there, the peer cannot claim Bob.
    CNetData logon = UserAclUpdate(kAlice, "10.0.0.2", 1);
    ASSERT_EQ(S_OK, mgr->HandleProtNetData(&logon));
    CNetData claim = RoutedFrom(kPeer, kHost, 2, Wire(claimBob));
    EXPECT_EQ(S_OK, mgr->HandleProtNetData(&claim));
    EXPECT_EQ(kAlice, peer->GetPeerUserId());
    EXPECT_FALSE(Reaches(peer, 22));
    CNetData claimAlice = UserAclUpdate(kAlice, "10.0.0.2", 2);
    CNetData same = RoutedFrom(kPeer, kHost, 2, Wire(claimAlice));
    EXPECT_EQ(S_OK, mgr->HandleProtNetData(&same));
    EXPECT_EQ(kAlice, peer->GetPeerUserId());
    EXPECT_TRUE(Reaches(peer, 80));
}

// A peer's claim of Bob, or the renewal of its rules after a list, is held
// in the firewall's lookup of Bob's rules while the server's logon of Alice
// for the same address comes on another thread. Whatever the order, the
// server's user ends in force with its own rules: the check and the set are
// one step, and the user and its rules change together.
TEST_F(NotificationRig, TheServersLogonLandsWholeBesideAClaimOrARenewal)
{
    struct Stop {
        std::mutex lock;
        std::condition_variable cv;
        bool fired = false, logonDone = false;
        std::thread logon;
        CPeerMgr* mgr = nullptr;
    };
    struct Case {
        const char* what;
        std::function<void(CPeerObj*)> act;
    } cases[] = {
        {"a peer's claim of Bob", [](CPeerObj* p) { p->ClaimPeerUserId(kBob); }},
        {"the rules renewed for Bob", [](CPeerObj* p) { p->RenewRules(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CPeerObj* peer = Peer(kPeer);
        ASSERT_TRUE(peer->ClaimPeerUserId(kBob)); // no user named there yet
        Stop stop;
        stop.mgr = mgr;
        // Bob's lookup, once: the logon runs meanwhile, given up to a second
        // to finish (it cannot while the peer is held, and need not).
        mgr->GetFirewall().SetLookupHook(
            [](const GUID& user, void* context) {
                Stop* s = static_cast<Stop*>(context);
                std::unique_lock<std::mutex> g(s->lock);
                if (user != kBob || s->fired) return;
                s->fired = true;
                s->logon = std::thread([s] {
                    CNetData logon = UserAclUpdate(kAlice, "10.0.0.2", 1);
                    s->mgr->HandleProtNetData(&logon);
                    std::lock_guard<std::mutex> done(s->lock);
                    s->logonDone = true;
                    s->cv.notify_all();
                });
                s->cv.wait_for(g, std::chrono::seconds(1), [s] { return s->logonDone; });
            },
            &stop);
        c.act(peer);
        mgr->GetFirewall().SetLookupHook(nullptr, nullptr);
        ASSERT_TRUE(stop.fired);
        stop.logon.join();

        EXPECT_EQ(kAlice, peer->GetPeerUserId());
        std::shared_ptr<const CAclRuleSet> alices;
        ASSERT_EQ(S_OK, mgr->GetFirewall().GetUserACL(kAlice, alices));
        EXPECT_EQ(alices, peer->GetAclRules());
        EXPECT_TRUE(Reaches(peer, 80));
        EXPECT_FALSE(Reaches(peer, 22));
        // The computer closes: the next case starts with a new peer and no user named.
        CComputerCloseNotification closed;
        closed.ComputerAddress = "10.0.0.2";
        CNetData close = Pack(103, closed);
        ASSERT_EQ(S_OK, mgr->HandleProtNetData(&close));
    }
}

TEST_F(NotificationRig, BroadcastDataOnlyBroadcastAndMulticast)
{
    auto udpTo = [](const char* destination, DWORD length = 0, BYTE mac = 0xFF) {
        FrameSpec s;
        s.protocol = 17;
        s.destination = inet_addr(destination);
        s.length = length;
        s.mac = mac;
        return MakeFrame(s);
    };
    Bytes arpCut = ArpFrame(1, kOther, kHost);
    arpCut.resize(41);
    struct Case {
        const char* what;
        Bytes frame;
        bool written;
    } cases[] = {
        {"limited broadcast", udpTo("255.255.255.255"), true},
        {"subnet broadcast", udpTo("10.0.0.255"), true},
        {"multicast 224.0.0.251", udpTo("224.0.0.251"), true},
        {"multicast 239.255.255.250", udpTo("239.255.255.250"), true},
        {"unicast to this computer", udpTo("10.0.0.1"), false},
        {"unicast elsewhere", udpTo("192.168.1.1"), false},
        {"class E", udpTo("240.0.0.1"), false},
        {"another subnet's broadcast", udpTo("10.0.1.255"), false},
        {"unicast elsewhere, multicast MAC", udpTo("192.168.99.1", 0, 0x01), false},
        {"subnet broadcast, unicast MAC", udpTo("10.0.0.255", 0, 0x02), true},
        // A whole IPv4 header is judged by its destination, whatever follows.
        {"IPv4 of 34 bytes to the subnet", udpTo("10.0.0.255", 34), true},
        {"IPv4 of 34 bytes to this computer", udpTo("10.0.0.1", 34), false},
        {"IPv4 of 34 bytes elsewhere", udpTo("192.168.99.1", 34), false},
        {"IPv4 of 33 bytes", udpTo("192.168.99.1", 33), true}, // no whole header: the device drops it
        // No sender is known here: a reply nobody asked for could claim any
        // member's address.
        {"ARP request", ArpFrame(1, kOther, kHost), true},
        {"ARP reply not asked for", ArpFrame(2, kOther, kHost), false},
        {"ARP cut short", arpCut, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.written, Broadcast(c.frame));
    }
    EXPECT_EQ(0u, mgr->GetPeerCount());
}

namespace {
int64_t g_arpNow = 0;
int64_t ArpNow()
{
    return g_arpNow;
}
} // namespace

// ARP keeps the broadcast road both ways; an answer coming in there is taken
// only when this computer asked for that address, lately, and the answer is
// addressed to it: a member cannot claim another's address unasked.
TEST_F(NotificationRig, ArpAnswersOnTheBroadcastRoadOnlyToOurQuestions)
{
    g_arpNow = 1000;
    mgr->SetClock(ArpNow);
    auto sendsBroadcast = [&](const Bytes& frame) {
        size_t before = Recorder::Get().Sent();
        EXPECT_EQ(S_OK, mgr->SendBroadcastMessage(const_cast<BYTE*>(frame.data()), static_cast<DWORD>(frame.size())));
        return Recorder::Get().Sent() == before + 1 && Recorder::Get().sent.back()[13] == 100;
    };
    EXPECT_TRUE(sendsBroadcast(ArpFrame(2, kHost, kPeer))); // our answers go to everyone, as ever
    EXPECT_FALSE(Broadcast(ArpFrame(2, kPeer, kHost)));     // not asked yet
    EXPECT_TRUE(sendsBroadcast(ArpFrame(1, kHost, kPeer))); // who has 10.0.0.2?
    struct Case {
        const char* what;
        Bytes frame;
        bool written;
    } cases[] = {
        {"the answer", ArpFrame(2, kPeer, kHost), true},
        {"an answer for another address", ArpFrame(2, kOther, kHost), false},
        {"the answer, addressed to another computer", ArpFrame(2, kPeer, kOther), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.written, Broadcast(c.frame));
    }
    g_arpNow += PEER_ARP_ANSWER_WINDOW_MS + 1;
    EXPECT_FALSE(Broadcast(ArpFrame(2, kPeer, kHost))); // too late
    EXPECT_TRUE(sendsBroadcast(ArpFrame(1, kHost, kPeer)));
    EXPECT_TRUE(Broadcast(ArpFrame(2, kPeer, kHost))); // asked again
    // Many questions since: the oldest is forgotten.
    for (DWORD host = 10; host < 10 + PEER_ARP_QUESTIONS; host++)
        EXPECT_TRUE(sendsBroadcast(ArpFrame(1, kHost, htonl(0x0A000000u + host))));
    EXPECT_FALSE(Broadcast(ArpFrame(2, kPeer, kHost)));
    EXPECT_TRUE(Broadcast(ArpFrame(2, htonl(0x0A000000u + 10), kHost)));
    mgr->SetClock(nullptr);
}

// Addresses the server names for peers are members' addresses or nothing: a
// computer opened at a non-member address gets no message, and an open list
// makes no peer there.
TEST_F(NotificationRig, OpenNotificationsOnlyForMembersAddresses)
{
    g_localUser = kAlice;
    CComputerOpenNotificationNew list;
    for (const char* address : {"0.0.0.0", "10.0.0.0", "10.0.0.255", "127.0.0.1", "224.0.0.1", "8.8.8.8", "012.0.0.2",
                                "10.0.0.2"}) {
        CComputerOpenNotification open;
        open.ComputerAddress = address;
        CNetData p = Pack(106, open);
        EXPECT_EQ(strcmp(address, "10.0.0.2") == 0 ? S_OK : E_INVALIDARG, mgr->HandleProtNetData(&p)) << address;
        auto* e = new COMPUTERPROT_OPENENTRY();
        e->ComputerAddress = address;
        e->UserId = kBob;
        list.OpenList.PushBack(e);
    }
    EXPECT_EQ(1u, Recorder::Get().Sent());
    CNetData p = Pack(107, list);
    mgr->HandleProtNetData(&p);
    EXPECT_EQ(1u, mgr->GetPeerCount());
    EXPECT_EQ(kBob, Peer(kPeer)->GetPeerUserId());
}

// The server's address texts reach the trace with their control bytes shown
// as '?': no forged lines, no terminal controls in the file.
TEST_F(NotificationRig, ServerTextsAreTracedPrintable)
{
    TraceToFile trace;
    const char* forged = "10.0.0.2\r\nMon Jan  1 00:00:00 2026|00001|00001|E|forged\x1b[2J";
    CComputerCloseNotification closed;
    closed.ComputerAddress = forged;
    CNetData close = Pack(103, closed);
    mgr->HandleProtNetData(&close);
    CNetData logon = UserAclUpdate(kAlice, forged, 1);
    mgr->HandleProtNetData(&logon);
    LoadAcl({{kAlice, AclDocument("on", "<Port number=\"8\x1b[0\" protocol=\"TCP\" flag=\"0\"/>")}});
    std::string text = trace.Text();
    EXPECT_NE(std::string::npos, text.find("10.0.0.2??Mon Jan  1 00:00:00 2026|00001|00001|E|forged?[2J"));
    EXPECT_EQ(std::string::npos, text.find("\r\nMon Jan  1 00:00:00 2026|00001|00001|E|forged"));
    EXPECT_EQ(std::string::npos, text.find('\x1b'));
    EXPECT_NE(std::string::npos, text.find("ACL port \"8?[0\""));
}

// A long open list traces one summary line, not a few lines per computer.
TEST_F(NotificationRig, LongOpenListTracesASummary)
{
    CComputerOpenNotificationNew list;
    for (int i = 0; i < 2000; i++) {
        auto* e = new COMPUTERPROT_OPENENTRY();
        e->ComputerAddress = "10.0.0." + std::to_string(2 + i % 253);
        e->UserId = i % 2 ? kAlice : kBob;
        list.OpenList.PushBack(e);
    }
    CNetData p = Pack(107, list);
    TraceToFile trace;
    size_t before = trace.Text().size();
    mgr->HandleProtNetData(&p);
    std::string text = trace.Text().substr(before);
    EXPECT_EQ(253u, mgr->GetPeerCount());
    EXPECT_NE(std::string::npos, text.find("Open list of 2000 computers: users set for 2000"));
    EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 5);
}

namespace {

const GUID kAdmin = {0xAD1, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

CNetData OpenList(const char* address, const GUID& user)
{
    CComputerOpenNotificationNew list;
    auto* e = new COMPUTERPROT_OPENENTRY();
    e->ComputerAddress = address;
    e->UserId = user;
    list.OpenList.PushBack(e);
    return Pack(107, list);
}

CNetData Closed(const char* address)
{
    CComputerCloseNotification closed;
    closed.ComputerAddress = address;
    return Pack(103, closed);
}

} // namespace

// What the server said of an address outlives the peer there: on a network
// of more members than peers kept, a member that made room for others and
// comes back runs under the user the server named for it, and its own claim
// of another user (the admin, who may reach everything) is still ignored.
TEST_F(NotificationRig, NamedUsersOutliveTheirPeers)
{
    LoadAcl({{ACL_USER_EVERYONE, AclDocument(kBlockAll)},
             {kAdmin, AclDocument("off")},
             {kAlice, AclDocument("on", TcpPort(80))},
             {kBob, AclDocument("on", TcpPort(8080))}});
    mgr->SetPeerLimit(4);
    const DWORD member = inet_addr("10.0.0.9");
    struct Case {
        const char* what;
        std::vector<CNetData> server; // what the server sends before the member makes room
        GUID userAfter;               // the user of the member's next peer, after its claim of the admin
        bool reaches22, reaches80;
    };
    auto messages = [](std::initializer_list<CNetData*> list) {
        std::vector<CNetData> v;
        for (CNetData* p : list) v.push_back(std::move(*p));
        return v;
    };
    CNetData open = OpenList("10.0.0.9", kAlice), logon = UserAclUpdate(kAlice, "10.0.0.9", 1),
             logonBob = UserAclUpdate(kBob, "10.0.0.9", 1), setAlice = UserAclUpdate(kAlice, "10.0.0.9", 2),
             logonAgain = UserAclUpdate(kAlice, "10.0.0.9", 1), logoff = UserAclUpdate(kAlice, "10.0.0.9", 0),
             logonThenClosed = UserAclUpdate(kAlice, "10.0.0.9", 1), closed = Closed("10.0.0.9"),
             setOnly = UserAclUpdate(kAlice, "10.0.0.9", 2);
    Case cases[] = {
        {"named in an open list", messages({&open}), kAlice, false, true},
        {"logged on", messages({&logon}), kAlice, false, true},
        {"set by the server after a logon", messages({&logonBob, &setAlice}), kAlice, false, true},
        {"logged off", messages({&logonAgain, &logoff}), GUID_NULL, false, false},
        // The computer closed: whoever comes there next is named anew.
        {"closed after a logon", messages({&logonThenClosed, &closed}), kAdmin, true, true},
        {"set by the server, never named", messages({&setOnly}), kAdmin, true, true},
        {"never named", {}, kAdmin, true, true},
    };
    DWORD next = 20;
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        CNetData forget = Closed("10.0.0.9");
        ASSERT_EQ(S_OK, mgr->HandleProtNetData(&forget));
        for (CNetData& p : c.server) ASSERT_EQ(S_OK, mgr->HandleProtNetData(&p));
        CPeerObj* before = nullptr;
        ASSERT_EQ(S_OK, mgr->GetPeer(member, &before));
        // As many other members as peers are kept send a frame each.
        for (DWORD i = 0; i < 4; i++) {
            DWORD other = htonl(0x0A000000u + next++);
            CNetData routed = RoutedFrom(other, kHost, 1, PeerDataPacket(0, Ipv4Frame(60, kHost, false)));
            mgr->HandleProtNetData(&routed);
        }
        EXPECT_TRUE(before->IsClosed());
        before->Release();
        // The member comes back claiming the admin user.
        CNetData claim = UserAclUpdate(kAdmin, "10.0.0.9", 2);
        CNetData routed = RoutedFrom(member, kHost, 2, Wire(claim));
        ASSERT_EQ(S_OK, mgr->HandleProtNetData(&routed));
        CPeerObj* after = Peer(member);
        EXPECT_EQ(c.userAfter, after->GetPeerUserId());
        for (int syn = 0; syn < 3; syn++) EXPECT_EQ(c.reaches22, Reaches(after, 22));
        EXPECT_EQ(c.reaches80, Reaches(after, 80));
    }
}

// The users named are kept for members' addresses only, up to a bound, and
// whether or not a peer can stand there; a new link starts without them.
TEST_F(NotificationRig, NamedUsersAreBoundedAndKeptApartFromThePeers)
{
    mgr->SetNamedUserLimit(2);
    for (const char* address : {"10.0.0.7", "10.0.0.8", "10.0.0.1", "10.0.0.255", "10.0.1.7", "10.0.0.9"}) {
        CNetData p = OpenList(address, kAlice);
        mgr->HandleProtNetData(&p);
    }
    GUID user = GUID_NULL;
    EXPECT_TRUE(mgr->GetNamedUser(inet_addr("10.0.0.7"), &user));
    EXPECT_EQ(kAlice, user);
    EXPECT_TRUE(mgr->GetNamedUser(inet_addr("10.0.0.8"), &user));
    for (const char* address : {"10.0.0.1", "10.0.0.255", "10.0.1.7", "10.0.0.9"})
        EXPECT_FALSE(mgr->GetNamedUser(inet_addr(address), &user)) << address;
    EXPECT_EQ(kAlice, Peer(inet_addr("10.0.0.9"))->GetPeerUserId()); // past the bound: its peer still takes it
    // A user named again takes no more room.
    CNetData bob = UserAclUpdate(kBob, "10.0.0.8", 1);
    ASSERT_EQ(S_OK, mgr->HandleProtNetData(&bob));
    EXPECT_TRUE(mgr->GetNamedUser(inet_addr("10.0.0.8"), &user));
    EXPECT_EQ(kBob, user);

    // No peer can be made (every one kept is on a direct tunnel): the user
    // named is kept all the same, for the peer made there later.
    mgr->SetNamedUserLimit(PEER_NAMED_USERS_MAX);
    mgr->SetPeerLimit(1);
    mgr->RemoveAllPeers();
    CPeerObj* direct = Peer(kOther);
    direct->OnSwitchToP2P();
    CNetData logon = UserAclUpdate(kBob, "10.0.0.2", 1);
    EXPECT_EQ(E_OUTOFMEMORY, mgr->HandleProtNetData(&logon));
    direct->OnError(E_PEER_CLOSED); // back on the relayed tunnel: it may make room
    CNetData claim = UserAclUpdate(kAlice, "10.0.0.2", 2);
    CNetData routed = RoutedFrom(kPeer, kHost, 2, Wire(claim));
    EXPECT_EQ(S_OK, mgr->HandleProtNetData(&routed));
    EXPECT_EQ(kBob, Peer(kPeer)->GetPeerUserId());

    PeerModule::Uninitialize();
    ASSERT_EQ(S_OK, PeerModule::Initialize(kHost, nullptr, FakeSend, FakeWrite));
    EXPECT_FALSE(mgr->GetNamedUser(kPeer, &user));
}
