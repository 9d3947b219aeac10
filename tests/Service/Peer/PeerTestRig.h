// A peer manager brought up with recording send-to-server and write-to-host
// functions, and hand-written readers and builders of the relayed packets, so
// that the tests check the bytes without the code under test.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "ComputerACLEntry.h"
#include "ComputerProtEntries.h"
#include "FeatureScope.h"
#include "NetData.h"
#include "PeerData.h"
#include "PeerMgr.h"
#include "PeerModule.h"
#include "RoutedNotification.h"

namespace peertest {

typedef std::vector<BYTE> Bytes;

inline const DWORD kHost = inet_addr("10.0.0.1");
inline const DWORD kPeer = inet_addr("10.0.0.2");
inline const DWORD kOther = inet_addr("10.0.0.3");
// How long a test waits for an ACL list to be read on its own thread.
constexpr DWORD kListReadMs = 30000;

// What the fake functions saw.
struct Recorder {
    std::mutex lock;
    std::vector<Bytes> sent;    // wire bytes handed to the server
    std::vector<Bytes> written; // frames handed to the host

    static Recorder& Get()
    {
        static Recorder r;
        return r;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(lock);
        sent.clear();
        written.clear();
    }
    size_t Sent()
    {
        std::lock_guard<std::mutex> g(lock);
        return sent.size();
    }
    size_t Written()
    {
        std::lock_guard<std::mutex> g(lock);
        return written.size();
    }
};

inline HRESULT FakeSend(CNetData* packet)
{
    BYTE* wire = packet->GetBuffer();
    std::lock_guard<std::mutex> g(Recorder::Get().lock);
    Recorder::Get().sent.emplace_back(wire, wire + NETDATA_HEADER_SIZE + packet->Length);
    return S_OK;
}

inline HRESULT FakeWrite(BYTE* frame, DWORD length)
{
    std::lock_guard<std::mutex> g(Recorder::Get().lock);
    Recorder::Get().written.emplace_back(frame, frame + length);
    return S_OK;
}

inline DWORD Le32(const BYTE* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<DWORD>(p[3]) << 24);
}

// One sent routed notification taken apart by hand.
struct Routed {
    BYTE pt = 0, mt = 0;
    DWORD source = 0, destination = 0;
    BYTE type = 0;
    Bytes data;
};

inline Routed ReadRouted(const Bytes& wire)
{
    Routed r;
    EXPECT_GE(wire.size(), 51u);
    if (wire.size() < 51) return r;
    r.pt = wire[12];
    r.mt = wire[13];
    const BYTE* p = wire.data() + 40;
    r.source = Le32(p);
    r.destination = Le32(p + 4);
    r.type = p[8];
    DWORD n = p[9] | (p[10] << 8);
    EXPECT_EQ(wire.size(), 51u + n);
    r.data.assign(p + 11, p + 11 + std::min<size_t>(n, wire.size() - 51));
    return r;
}

// The CPeerData packet nested in a routed notification: kind and data.
inline bool ReadNestedPeerData(const Bytes& nested, BYTE* kind, Bytes* data)
{
    if (nested.size() < 43 || nested[12] != 3 || nested[13] != 96) return false;
    DWORD length = Le32(nested.data() + 8);
    if (length + 40 != nested.size()) return false;
    DWORD n = nested[41] | (nested[42] << 8);
    if (n + 3 != length) return false;
    *kind = nested[40];
    data->assign(nested.begin() + 43, nested.end());
    return true;
}

// Wire bytes of a whole packet of these fields and payload (checksums sound).
inline Bytes Packet(BYTE pt, BYTE mt, const Bytes& payload)
{
    CNetData p;
    EXPECT_EQ(S_OK, p.Init(pt, mt, payload.data(), static_cast<DWORD>(payload.size())));
    BYTE* wire = p.GetBuffer();
    return Bytes(wire, wire + 40 + payload.size());
}

// A CPeerData packet's wire bytes.
inline Bytes PeerDataPacket(BYTE kind, const Bytes& data)
{
    Bytes payload = {kind, static_cast<BYTE>(data.size()), static_cast<BYTE>(data.size() >> 8)};
    payload.insert(payload.end(), data.begin(), data.end());
    return Packet(3, 96, payload);
}

// A routed notification from a peer as the server delivers it.
inline CNetData RoutedFrom(DWORD source, DWORD destination, BYTE type, const Bytes& data)
{
    CRoutedNotificationHeader h;
    h.SourceAddress = source;
    h.DestinationAddress = destination;
    h.RoutedType = type;
    CNetData p;
    EXPECT_EQ(S_OK, CRoutedNotification::PackData(&p, h, data.data(), static_cast<DWORD>(data.size())));
    return p;
}

// An Ethernet frame carrying IPv4 from the peer to dst; the rest
// compressible or random.
inline Bytes Ipv4Frame(DWORD length, DWORD dst, bool random, unsigned seed = 1)
{
    Bytes f(length, 0);
    std::mt19937 gen(seed);
    for (DWORD i = 0; i < length; i++) f[i] = random ? static_cast<BYTE>(gen()) : static_cast<BYTE>(i % 7);
    if (length >= 34) {
        f[12] = 0x08;
        f[13] = 0x00;
        f[23] = 17;
        memcpy(&f[26], &kPeer, 4);
        memcpy(&f[30], &dst, 4);
    }
    return f;
}

// An ARP frame for IPv4 over Ethernet (42 bytes): operation 1 request or 2
// reply, the sender's and the target's protocol addresses.
inline Bytes ArpFrame(WORD operation, DWORD sender, DWORD target)
{
    Bytes f(42, 0);
    const BYTE senderMac[6] = {0x00, 0xEF, 1, 2, 3, 4};
    for (int i = 0; i < 6; i++) f[i] = operation == 1 ? 0xFF : 0x00; // a request goes to everyone
    f[5] = operation == 1 ? 0xFF : 0x01;
    memcpy(&f[6], senderMac, 6);
    f[12] = 0x08, f[13] = 0x06;                     // ARP
    f[14] = 0x00, f[15] = 0x01, f[16] = 0x08, f[17] = 0x00; // Ethernet, IPv4
    f[18] = 6, f[19] = 4;
    f[20] = static_cast<BYTE>(operation >> 8), f[21] = static_cast<BYTE>(operation);
    memcpy(&f[22], senderMac, 6);
    memcpy(&f[28], &sender, 4);
    memcpy(&f[38], &target, 4);
    return f;
}

// An ACL list of the connect answer: one entry per (user, document).
inline void AddAcl(CProtList<COMPUTERPROT_ACLENTRY>& list, const GUID& user, const std::string& document)
{
    auto* e = new COMPUTERPROT_ACLENTRY();
    e->UserId = user;
    e->ACL = document;
    list.PushBack(e);
}

inline const char kAllowAllDocument[] = "<ACLEntry><Entry type=\"firewall\" status=\"off\"/></ACLEntry>";

// The manager up as host 10.0.0.1 (subnet 10.0.0.0/24) with the fake
// functions, for one test; everyone may reach every port unless the test
// loads other rules.
class PeerRig : public ::testing::Test {
protected:
    explicit PeerRig(const char* compress = "0") : m_features({{"P2P", "0"}, {"Encrypt", "0"}, {"Compress", compress}})
    {
    }
    void SetUp() override
    {
        Recorder::Get().Clear();
        CProtList<COMPUTERPROT_ACLENTRY> acl;
        AddAcl(acl, ACL_USER_EVERYONE, kAllowAllDocument);
        PeerModule::SetVirtualNetmask(inet_addr("255.255.255.0"));
        ASSERT_EQ(S_OK, PeerModule::Initialize(kHost, &acl, FakeSend, FakeWrite));
        mgr = CPeerMgr::PeekInstance();
        ASSERT_TRUE(mgr->WaitAclListsRead(kListReadMs)); // the list is read on its own thread
    }
    void TearDown() override
    {
        PeerModule::Uninitialize();
        CPeerMgr::ReleaseInstance();
    }

    CPeerMgr* mgr = nullptr;

private:
    FeatureScope m_features;
};

class LzoPeerRig : public PeerRig {
protected:
    LzoPeerRig() : PeerRig("1") {}
};

} // namespace peertest
