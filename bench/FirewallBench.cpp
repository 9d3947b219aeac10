// The firewall on the packet path: a peer's inbound road (source check, frame
// reading, connection tables, the user's rules) in rule-list mode and in
// allow-all mode, with connection tables of 10, 10 000 and 65 536 keys; and
// the packet filter's decision with the outbound classification for a mix of
// frames. Every benchmark reports heap allocations per frame (one thread: the
// roads run on the caller's).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "AllocCount.h"
#include "ComputerProtEntries.h"
#include "FeatureScope.h"
#include "HostFrame.h"
#include "PFModule.h"
#include "PeerMgr.h"
#include "PeerModule.h"
#include "PeerObj.h"

namespace {

const DWORD kHost = inet_addr("10.0.0.1");
const DWORD kPeer = inet_addr("10.0.0.2");

HRESULT NoSend(CNetData*)
{
    return S_OK;
}
HRESULT NoWrite(BYTE*, DWORD)
{
    return S_OK;
}

// A TCP frame from the peer to local port 8080.
std::vector<BYTE> TcpFrame(WORD sourcePort)
{
    std::vector<BYTE> f(1314, 0);
    f[12] = 0x08, f[13] = 0x00, f[14] = 0x45, f[23] = 6;
    memcpy(&f[26], &kPeer, 4);
    memcpy(&f[30], &kHost, 4);
    f[34] = static_cast<BYTE>(sourcePort >> 8), f[35] = static_cast<BYTE>(sourcePort);
    f[36] = 8080 >> 8, f[37] = 8080 & 0xFF;
    return f;
}

// Mode 1 (TCP 8080 open) or mode 2; the outbound and inbound tables hold
// `keys` keys each, over as many addresses as 256 ports per address need.
void Inbound(benchmark::State& state, const char* status)
{
    FeatureScope features({{"P2P", "0"}});
    CProtList<COMPUTERPROT_ACLENTRY> acl;
    auto* e = new COMPUTERPROT_ACLENTRY();
    e->UserId = GUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    e->ACL = std::string("<ACLEntry><Entry type=\"firewall\" status=\"") + status +
             "\"><ExceptionList><Service name=\"w\" type=\"custom\"><Port number=\"8080\" protocol=\"TCP\" "
             "flag=\"0\"/></Service></ExceptionList></Entry></ACLEntry>";
    acl.PushBack(e);
    PeerModule::Initialize(kHost, &acl, NoSend, NoWrite);
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    mgr->WaitAclListsRead(60000); // the list is read on its own thread
    CFirewall& fw = mgr->GetFirewall();
    DWORD keys = static_cast<DWORD>(state.range(0));
    for (DWORD i = 0; i + 1 < keys; i++) { // one key left for the frames' own conversation
        DWORD address = htonl(0x0A010000 + i / 256);
        fw.AddOutboundConnection(address, 6, static_cast<WORD>(i % 256 + 1));
        fw.AddInboundConnection(address, 6, static_cast<WORD>(i % 256 + 1));
    }
    CPeerObj* peer = nullptr;
    PeerModule::GetPeer(kPeer, &peer);
    std::vector<BYTE> frame = TcpFrame(40000);
    AllocCounter allocs;
    for (auto _ : state) {
        HRESULT hr = peer->OnPeerMessage(frame.data(), static_cast<DWORD>(frame.size()));
        benchmark::DoNotOptimize(hr);
    }
    allocs.Report(state, 1);
    state.counters["table_keys"] = fw.InboundTable().GetCount();
    state.SetItemsProcessed(state.iterations());
    peer->Release();
    PeerModule::Uninitialize();
    CPeerMgr::ReleaseInstance();
}

void BM_InboundRules(benchmark::State& state)
{
    Inbound(state, "on");
}
void BM_InboundAllowAll(benchmark::State& state)
{
    Inbound(state, "off");
}
BENCHMARK(BM_InboundRules)->Arg(10)->Arg(10000)->Arg(65536);
BENCHMARK(BM_InboundAllowAll)->Arg(10)->Arg(10000)->Arg(65536);

// Broadcast, multicast, IPv6, another EtherType and unicast IPv4, each
// classified and, when the road needs it, judged by the filter (switched on).
void BM_ClassifyAndFilter(benchmark::State& state)
{
    PFModule::SetPacketFilter(
        "<PacketFilter enabled=\"1\" check_ipv4=\"1\" check_nonipv4=\"1\"><Ethernet ethertype=\"2048\" "
        "description=\"IPv4\"><Filter type=\"Broadcast\" accept=\"1\"/><Filter type=\"Multicast\" accept=\"0\"/>"
        "</Ethernet><Ethernet ethertype=\"34525\" description=\"IPv6\"/></PacketFilter>");
    std::vector<std::vector<BYTE>> frames;
    auto make = [&](bool bcast, WORD type, BYTE octet) {
        std::vector<BYTE> f(60, 0x02);
        if (bcast) memset(f.data(), 0xFF, 6);
        f[12] = static_cast<BYTE>(type >> 8), f[13] = static_cast<BYTE>(type), f[14] = 0x45, f[30] = octet;
        frames.push_back(f);
    };
    make(true, 0x0800, 10);
    make(false, 0x0800, 224);
    make(false, 0x86DD, 0);
    make(false, 0x88B5, 0);
    make(false, 0x0800, 10);
    AllocCounter allocs;
    uint64_t passed = 0;
    for (auto _ : state) {
        for (auto& f : frames) {
            DWORD vip = 0;
            HOST_FRAME_ROUTE route = HostClassifyFrame(f.data(), static_cast<DWORD>(f.size()), &vip);
            if (route == HOST_FRAME_BROADCAST) passed += PFModule::FilterPacket(f.data(), static_cast<DWORD>(f.size()));
        }
    }
    benchmark::DoNotOptimize(passed);
    allocs.Report(state, static_cast<double>(frames.size()));
    state.SetItemsProcessed(state.iterations() * frames.size());
}
BENCHMARK(BM_ClassifyAndFilter);

} // namespace
