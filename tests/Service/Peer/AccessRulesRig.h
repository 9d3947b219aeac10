// A peer manager up as host 10.0.0.1 (subnet 10.0.0.0/24) whose rules the
// test loads, and a builder of Ethernet frames with IPv4 headers of any
// length, fragments and transport headers, written byte by byte.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "PeerObj.h"
#include "PeerTestRig.h"

namespace peertest {

inline const GUID kAlice = {0xA11CE, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
inline const GUID kBob = {0xB0B, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

inline std::string AclDocument(const char* status, const std::string& ports = "")
{
    return std::string("<ACLEntry><Entry type=\"firewall\" status=\"") + status +
           "\"><ExceptionList><Service name=\"s\" type=\"custom\">" + ports +
           "</Service></ExceptionList></Entry></ACLEntry>";
}
inline std::string TcpPort(int port)
{
    return "<Port number=\"" + std::to_string(port) + "\" protocol=\"TCP\" flag=\"0\"/>";
}
inline const char kBlockAll[] = "blockall{8191E726-88C2-4c99-9F1C-19C982240477}";

struct FrameSpec {
    DWORD source = kPeer;
    DWORD destination = kHost;
    BYTE protocol = 6;
    BYTE ihl = 5;
    WORD fragment = 0;         // flags and offset field, host order
    WORD sourcePort = 40000;   // or ICMP type in the high byte
    WORD destinationPort = 8080;
    DWORD length = 0;          // 0: header + 20 bytes
    WORD etherType = 0x0800;
    BYTE mac = 0x02;           // every byte of the Ethernet destination (0xFF broadcast, 0x01 a group)
};

inline Bytes MakeFrame(const FrameSpec& s)
{
    DWORD transport = 14 + 4u * s.ihl;
    DWORD length = s.length ? s.length : transport + 20;
    Bytes f(length, 0);
    auto put = [&](DWORD at, BYTE v) {
        if (at < length) f[at] = v;
    };
    for (int i = 0; i < 6; i++) put(i, s.mac);
    put(12, static_cast<BYTE>(s.etherType >> 8));
    put(13, static_cast<BYTE>(s.etherType));
    put(14, static_cast<BYTE>(0x40 | s.ihl));
    put(20, static_cast<BYTE>(s.fragment >> 8));
    put(21, static_cast<BYTE>(s.fragment));
    put(23, s.protocol);
    for (int i = 0; i < 4; i++) {
        put(26 + i, reinterpret_cast<const BYTE*>(&s.source)[i]);
        put(30 + i, reinterpret_cast<const BYTE*>(&s.destination)[i]);
    }
    // IP options: bytes that would read as ports 22 → 22 and ICMP type 0 behind a 20-byte header.
    for (DWORD at = 34; at < transport; at += 4) {
        put(at, 0), put(at + 1, 22), put(at + 2, 0), put(at + 3, 22);
    }
    if (s.protocol == 1) {
        put(transport, static_cast<BYTE>(s.sourcePort >> 8));
    } else {
        put(transport, static_cast<BYTE>(s.sourcePort >> 8));
        put(transport + 1, static_cast<BYTE>(s.sourcePort));
        put(transport + 2, static_cast<BYTE>(s.destinationPort >> 8));
        put(transport + 3, static_cast<BYTE>(s.destinationPort));
    }
    return f;
}

class AccessRulesRig : public ::testing::Test {
protected:
    explicit AccessRulesRig(std::initializer_list<std::pair<const char*, const char*>> features = {{"P2P", "0"}})
        : m_features(features)
    {
    }
    void SetUp() override
    {
        Recorder::Get().Clear();
        PeerModule::SetVirtualNetmask(inet_addr("255.255.255.0"));
        ASSERT_EQ(S_OK, PeerModule::Initialize(kHost, nullptr, FakeSend, FakeWrite));
        mgr = CPeerMgr::PeekInstance();
    }
    void TearDown() override
    {
        m_held.clear();
        PeerModule::Uninitialize();
        CPeerMgr::ReleaseInstance();
    }
    // The server's ACL list: (user, document) pairs.
    void LoadAcl(std::initializer_list<std::pair<GUID, std::string>> entries)
    {
        CProtList<COMPUTERPROT_ACLENTRY> acl;
        for (auto& [user, doc] : entries) AddAcl(acl, user, doc);
        mgr->UpdateComputerACL(&acl);
        ASSERT_TRUE(mgr->WaitAclListsRead(kListReadMs)); // read on its own thread
    }
    CPeerObj* Peer(DWORD vip = kPeer)
    {
        CPeerObj* p = nullptr;
        EXPECT_EQ(S_OK, mgr->GetPeer(vip, &p));
        if (p) m_held.emplace_back(p);
        return p;
    }
    // The inbound road: whether the frame reached the host.
    bool Inbound(const Bytes& frame, DWORD from = kPeer)
    {
        size_t before = Recorder::Get().Written();
        HRESULT hr = Peer(from)->OnPeerMessage(const_cast<BYTE*>(frame.data()), static_cast<DWORD>(frame.size()));
        bool written = Recorder::Get().Written() == before + 1;
        EXPECT_EQ(written, hr == S_OK);
        if (!written) {
            EXPECT_EQ(E_FAIL, hr);
        }
        return written;
    }
    // The broadcast road (Mt 100 from the server): whether the frame reached the host.
    bool Broadcast(const Bytes& frame)
    {
        Bytes payload = {0, static_cast<BYTE>(frame.size()), static_cast<BYTE>(frame.size() >> 8)};
        payload.insert(payload.end(), frame.begin(), frame.end());
        CNetData p;
        EXPECT_EQ(S_OK, p.Init(3, 100, payload.data(), static_cast<DWORD>(payload.size())));
        size_t before = Recorder::Get().Written();
        EXPECT_EQ(S_OK, mgr->HandleProtNetData(&p));
        return Recorder::Get().Written() == before + 1;
    }
    // The outbound road: whether the frame was sent.
    bool Outbound(const Bytes& frame, DWORD to = kPeer)
    {
        size_t before = Recorder::Get().Sent();
        EXPECT_EQ(S_OK, mgr->SendHostMessage(to, const_cast<BYTE*>(frame.data()), static_cast<DWORD>(frame.size())));
        return Recorder::Get().Sent() == before + 1;
    }

    CPeerMgr* mgr = nullptr;

private:
    struct Releaser {
        void operator()(CPeerObj* p) const { p->Release(); }
    };
    FeatureScope m_features;
    std::vector<std::unique_ptr<CPeerObj, Releaser>> m_held;
};

} // namespace peertest
