// The peer manager's roads. Outbound (TAP reader thread): find or create the
// destination's peer, record the conversation for the firewall, hand the
// frame to the peer. Inbound (server link's receive thread): routed
// notifications are read in place and handed to the source's peer, broadcast
// frames go straight to the host.
#include "PeerMgr.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <new>

#include "BroadcastData.h"
#include "ComputerACLEntry.h"
#include "ComputerCloseNotification.h"
#include "ComputerOpenNotification.h"
#include "ComputerOpenNotificationNew.h"
#include "ComputerProt_SetComputerACL.h"
#include "FirewallFrame.h"
#include "GuidText.h"
#include "P2PModule.h"
#include "PeerObj.h"
#include "ProtArchive.h"
#include "RoutedNotification.h"
#include "StringFormat.h"
#include "TimerQueue.h"
#include "TraceLog.h"
#include "TunnelP2P.h"
#include "UserACLUpdate.h"

namespace {

std::string DottedText(DWORD address)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

} // namespace

// ---- facade -----------------------------------------------------------------------

namespace PeerModule {

HRESULT Initialize(DWORD hostVip, CMiniVector<COMPUTERPROT_ACLENTRY>* acl, PFN_SEND_TO_SERVER sendToServer,
                   PFN_WRITE_TO_HOST writeToHost, PFN_SEND_TO_SERVER sendControlToServer)
{
    HRESULT hr = CPeerMgr::GetInstance()->Initialize(hostVip, acl, sendToServer, writeToHost, sendControlToServer);
    if (SUCCEEDED(hr) && GetFeatureP2P()) hr = P2PModule::Initialize(hostVip);
    return hr;
}

void Uninitialize()
{
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    if (!mgr) return;
    if (GetFeatureP2P()) P2PModule::Uninitialize();
    mgr->Uninitialize();
}

BOOL IsPromisc()
{
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    return mgr ? mgr->IsPromisc() : FALSE;
}

void HandleProtNetData(CNetData* packet)
{
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    if (mgr && packet) mgr->HandleProtNetData(packet);
}

void HandleComputerLink(DWORD virtualIP, DWORD netmask, CMiniVector<COMPUTERPROT_ACLENTRY>* acl)
{
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    if (!mgr) return;
    if (acl)
        mgr->LinkUp(virtualIP, netmask, acl);
    else
        mgr->LinkDown();
}

HRESULT SendHostMessage(DWORD dstVip, BYTE* frame, DWORD length)
{
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    return mgr ? mgr->SendHostMessage(dstVip, frame, length) : E_UNEXPECTED;
}

HRESULT SendHostMessagePromisc(DWORD dstIp, BYTE* frame, DWORD length)
{
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    return mgr ? mgr->SendHostMessagePromisc(dstIp, frame, length) : E_UNEXPECTED;
}

HRESULT SendBroadcastMessage(BYTE* frame, DWORD length)
{
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    return mgr ? mgr->SendBroadcastMessage(frame, length) : E_UNEXPECTED;
}

void OnHostBatchEnd()
{
    CTunnelP2P::SendHeldFrames();
}

HRESULT GetPeer(DWORD vip, CPeerObj** out)
{
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    return mgr ? mgr->GetPeer(vip, out) : E_UNEXPECTED;
}

void SetVirtualNetmask(DWORD netmask)
{
    CPeerMgr::GetInstance()->SetVirtualNetmask(netmask);
}

void SetUserIdFunction(PFN_GET_USER_ID getUserId)
{
    CPeerMgr::GetInstance()->SetUserIdFunction(getUserId);
}

} // namespace PeerModule

// ---- life (main thread) ---------------------------------------------------------------

HRESULT CPeerMgr::Initialize(DWORD hostVip, CMiniVector<COMPUTERPROT_ACLENTRY>* acl, PFN_SEND_TO_SERVER sendToServer,
                             PFN_WRITE_TO_HOST writeToHost, PFN_SEND_TO_SERVER sendControlToServer)
{
    if (hostVip == 0xFFFFFFFFu || !sendToServer || !writeToHost) return E_INVALIDARG;
    ClearLanSegment();
    if (GetFeatureNetworkBridge()) LoadLanSegment(); // no LAN routes is no error
    if (!m_hWnd) {
        HRESULT hr = CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE);
        if (FAILED(hr)) return hr;
    }
    if (!m_timerQueue) m_timerQueue = CreateTimerQueue();
    m_sendToServer = sendToServer;
    m_sendControlToServer = sendControlToServer ? sendControlToServer : sendToServer;
    m_writeToHost = writeToHost;
    // A server link brought the manager up already, and may have ended since,
    // or brought up the next connection: what it did stands.
    if (!m_linkDriven) _GoUp(hostVip);
    UpdateComputerACL(acl);
    return S_OK;
}

void CPeerMgr::Uninitialize()
{
    // The link took the manager down at its end, in order with what it read
    // (LinkDown), not here: by now the next link may have brought it up.
    if (!m_linkDriven) _GoDown();
    ClearLanSegment();
}

void CPeerMgr::LinkUp(DWORD hostVip, DWORD netmask, CMiniVector<COMPUTERPROT_ACLENTRY>* acl)
{
    m_linkDriven = true;
    if (hostVip != 0xFFFFFFFFu) {
        m_netmask = netmask;
        _GoUp(hostVip);
    } else {
        g_TraceLog.TraceW(TRACE_CAT_ALL, "Peer manager stays down: the connect gave no address");
    }
    UpdateComputerACL(acl);
}

void CPeerMgr::LinkDown()
{
    _GoDown();
    DropComputerACL();
}

void CPeerMgr::_GoUp(DWORD hostVip)
{
    m_promisc = GetFeatureNetworkBridge() != FALSE;
    m_hostVip = hostVip;
    m_streamMethod = GetStreamMethod();
    m_firewall.Initialize();
    {
        std::lock_guard<std::mutex> named(m_namedLock); // none of a link before: one kept as it went down
        m_namedUsers.clear();
    }
    {
        std::lock_guard<std::mutex> backOff(m_backOffLock);
        m_backOffs.clear();
    }
    {
        std::lock_guard<std::recursive_mutex> g(m_mapLock);
        m_up = true;
    }
    g_TraceLog.TraceI(TRACE_CAT_ALL, "Peer manager up as %s: stream method 0x%x, %s network", DottedText(hostVip).c_str(),
                      m_streamMethod.load(), m_promisc ? "promiscuous" : "secure");
}

void CPeerMgr::_GoDown()
{
    {
        std::lock_guard<std::recursive_mutex> g(m_mapLock);
        m_up = false; // from here on no peer is created
    }
    // The lists stay: a link's end drops its own, in order with its reading
    // (LinkDown).
    RemoveAllPeers();
    {
        std::lock_guard<std::mutex> g(m_backOffLock); // the next link's attempts start afresh
        m_backOffs.clear();
    }
    std::lock_guard<std::mutex> g(m_namedLock); // the next link's server names them anew
    m_namedUsers.clear();
}

CPeerMgr::~CPeerMgr()
{
    m_aclReader.Stop(); // its thread reaches the peers and the firewall
    DestroyMsgrWindow();
    _GoDown(); // peers still held by the map are closed, not leaked
    ClearLanSegment();
    if (m_timerQueue) DeleteTimerQueueEx(m_timerQueue, INVALID_HANDLE_VALUE);
}

int64_t CPeerMgr::NowMs() const
{
    if (PFN_PEER_CLOCK clock = m_clock.load()) return clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- the peer map -------------------------------------------------------------------------

HRESULT CPeerMgr::GetPeer(DWORD vip, CPeerObj** out)
{
    if (!out) return E_INVALIDARG;
    CPeerObj* evicted = nullptr;
    HRESULT hr;
    {
        std::lock_guard<std::recursive_mutex> g(m_mapLock);
        auto it = m_peers.find(vip);
        if (it != m_peers.end()) {
            it->second->LastUse = ++m_useClock;
            it->second->AddRef();
            *out = it->second;
            return S_OK;
        }
        hr = AddPeer(vip, out, &evicted);
    }
    if (evicted) {
        // Closed after the map lock, as every close: the peer's own lock comes first.
        evicted->Close(E_PEER_CLOSED);
        evicted->Release();
    }
    return hr;
}

HRESULT CPeerMgr::AddPeer(DWORD vip, CPeerObj** out, CPeerObj** evicted)
{
    if (!out) return E_INVALIDARG;
    if (!m_up) return E_UNEXPECTED; // down: a peer made now would outlive its connection
    if (!IsPeerAddress(vip)) {
        TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "No peer for %s: not a member's address", DottedText(vip).c_str());
        return E_INVALIDARG;
    }
    if (m_peers.size() >= m_peerLimit) {
        CPeerObj* victim = _FindEvictable();
        if (!victim) {
            TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "No peer for %s: %zu peers, none on the relayed tunnel alone",
                          DottedText(vip).c_str(), m_peers.size());
            return E_OUTOFMEMORY;
        }
        TRACE_LIMITED(TraceI, TRACE_CAT_ALL, "Peer %s makes room for %s: %zu peers",
                      DottedText(victim->GetPeerVip()).c_str(), DottedText(vip).c_str(), m_peers.size());
        m_peers.erase(victim->GetPeerVip());
        *evicted = victim; // the map's reference
    }
    CPeerObj* peer = nullptr;
    HRESULT hr = CPeerObj::Create(m_streamMethod, m_hostVip, vip, &peer);
    if (FAILED(hr)) {
        TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "No peer object for 0x%x (hr=0x%x)", vip, static_cast<unsigned>(hr));
        return hr;
    }
    // Where the server named a user (for a peer that made room for others
    // and comes back, or that the server's own message makes), the peer runs
    // under that user from the start.
    GUID named = GUID_NULL;
    if (GetNamedUser(vip, &named)) peer->SetServerUserId(named);
    // A member that signed out and in: its attempts back off where they were
    // (not another member's given the address).
    CDirectAttempts::Kept kept;
    if (GetBackOff(vip, named, &kept)) peer->ResumeBackOff(kept);
    try {
        m_peers.emplace(vip, peer); // the creation reference
    } catch (...) {
        peer->Close(E_PEER_CLOSED);
        peer->Release();
        return E_OUTOFMEMORY;
    }
    peer->LastUse = ++m_useClock;
    peer->AddRef();
    *out = peer;
    return S_OK;
}

CPeerObj* CPeerMgr::_FindEvictable()
{
    CPeerObj* oldest = nullptr;
    for (auto& entry : m_peers) {
        CPeerObj* peer = entry.second;
        if ((!oldest || peer->LastUse < oldest->LastUse) && peer->IsEvictable()) oldest = peer;
    }
    return oldest;
}

bool CPeerMgr::GetNamedUser(DWORD vip, GUID* user)
{
    std::lock_guard<std::mutex> g(m_namedLock);
    auto it = m_namedUsers.find(vip);
    if (it == m_namedUsers.end()) return false;
    *user = it->second;
    return true;
}

void CPeerMgr::_KeepNamedUser(DWORD vip, const GUID& user, bool named)
{
    if (!m_up || !IsPeerAddress(vip)) return;
    std::lock_guard<std::mutex> g(m_namedLock);
    auto it = m_namedUsers.find(vip);
    if (it != m_namedUsers.end()) {
        it->second = user;
        return;
    }
    if (!named) return;
    if (m_namedUsers.size() >= m_namedUserLimit) {
        TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "User named at %s kept by its peer only: users of %zu addresses kept",
                      DottedText(vip).c_str(), m_namedUsers.size());
        return;
    }
    try {
        m_namedUsers.emplace(vip, user);
    } catch (const std::bad_alloc&) {
        TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "User named at %s kept by its peer only: no memory",
                      DottedText(vip).c_str());
    }
}

void CPeerMgr::KeepBackOff(DWORD vip, const CDirectAttempts::Kept& kept)
{
    if (!m_up || !IsPeerAddress(vip)) return;
    std::lock_guard<std::mutex> g(m_backOffLock);
    if (kept.IsFresh()) { // nothing a new peer object would not start with
        m_backOffs.erase(vip);
        return;
    }
    auto it = m_backOffs.find(vip);
    if (it != m_backOffs.end()) {
        it->second = kept;
        return;
    }
    if (m_backOffs.size() >= m_backOffLimit) {
        TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "Back-off of %s kept by its peer only: back-offs of %zu addresses kept",
                      DottedText(vip).c_str(), m_backOffs.size());
        return;
    }
    try {
        m_backOffs.emplace(vip, kept);
    } catch (const std::bad_alloc&) {
        TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "Back-off of %s kept by its peer only: no memory",
                      DottedText(vip).c_str());
    }
}

bool CPeerMgr::GetBackOff(DWORD vip, const GUID& named, CDirectAttempts::Kept* kept)
{
    std::lock_guard<std::mutex> g(m_backOffLock);
    auto it = m_backOffs.find(vip);
    if (it == m_backOffs.end() || !CDirectAttempts::SameMember(it->second.member, named)) return false;
    *kept = it->second;
    return true;
}

void CPeerMgr::_ForgetNamedUser(DWORD vip)
{
    std::lock_guard<std::mutex> g(m_namedLock);
    m_namedUsers.erase(vip);
}

bool CPeerMgr::IsGroupDestination(DWORD destination) const
{
    const BYTE* d = reinterpret_cast<const BYTE*>(&destination);
    if (destination == 0xFFFFFFFFu || (d[0] & 0xF0) == 0xE0) return true;
    const DWORD mask = m_netmask;
    return mask != 0 && destination == ((m_hostVip.load() & mask) | ~mask);
}

bool CPeerMgr::IsPeerAddress(DWORD vip) const
{
    if (m_promisc) return vip != 0xFFFFFFFFu;
    const DWORD host = m_hostVip;
    const DWORD mask = m_netmask; // 0 until the service sets it: every address is in the subnet
    const BYTE first = static_cast<BYTE>(ntohl(vip) >> 24);
    if (vip == host || first == 0 || first == 127 || first >= 224) return false;
    if ((vip & mask) != (host & mask)) return false; // outside our virtual subnet
    DWORD hostPart = vip & ~mask;
    return hostPart != 0 && hostPart != ~mask; // neither the network nor the broadcast address
}

DWORD CPeerMgr::PeerAddressFromText(const std::string& text)
{
    DWORD vip;
    if (ParseDottedQuad(text, &vip) && vip != 0xFFFFFFFFu) return vip;
    TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "Address \"%s\" refused: not a dotted quad", TraceableText(text).c_str());
    return 0xFFFFFFFFu;
}

HRESULT CPeerMgr::RemovePeer(DWORD vip, const CPeerObj* only, CPeerObj** out)
{
    CPeerObj* peer = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(m_mapLock);
        auto it = m_peers.find(vip);
        if (it != m_peers.end() && (!only || it->second == only)) {
            peer = it->second;
            m_peers.erase(it);
        }
    }
    if (out)
        *out = peer;
    else if (peer)
        peer->Release();
    return S_OK;
}

HRESULT CPeerMgr::RemoveAllPeers()
{
    // One peer at a time, by address, each closed outside the map's lock:
    // the walk needs no memory, so a link's end closes every peer also when
    // none is left.
    size_t count;
    {
        std::lock_guard<std::recursive_mutex> g(m_mapLock);
        count = m_peers.size();
    }
    DWORD held;
    const bool bulk = count > PEER_DETAILED_LIST_MAX;
    {
        CTraceDetailHold hold(bulk);
        bool first = true;
        DWORD last = 0;
        for (;;) {
            CPeerObj* peer;
            {
                std::lock_guard<std::recursive_mutex> g(m_mapLock);
                auto it = first ? m_peers.begin() : m_peers.upper_bound(last);
                if (it == m_peers.end()) break;
                first = false;
                last = it->first;
                peer = it->second;
                peer->AddRef();
            }
            peer->Close(E_PEER_CLOSED);
            peer->Release();
        }
        held = hold.Held();
    }
    if (bulk) g_TraceLog.Trace("%zu peers closed (%u detail lines left out)", count, held);
    return S_OK;
}

DWORD CPeerMgr::GetPeerCount()
{
    std::lock_guard<std::recursive_mutex> g(m_mapLock);
    return static_cast<DWORD>(m_peers.size());
}

// ---- outbound roads: TAP reader thread -------------------------------------------------------

HRESULT CPeerMgr::SendHostMessage(DWORD vip, BYTE* frame, DWORD length)
{
    if (!frame || length == 0) return E_INVALIDARG;
    CPeerObj* peer = nullptr;
    HRESULT hr = GetPeer(vip, &peer);
    if (FAILED(hr)) return hr;
    BYTE mode = peer->GetAclMode();
    FW_FRAME info;
    FW_FRAME_KIND kind = FirewallParseFrame(frame, length, &info);
    // Block-all: this computer answers no echo request, so it sends no echo reply.
    if (mode == ACL_MODE_BLOCK_ALL && kind == FW_FRAME_ICMP && info.IcmpType == 0) {
        peer->Release();
        return hr;
    }
    if (mode != ACL_MODE_ALLOW_ALL && kind == FW_FRAME_PORTS) _RecordConnection(info);
    peer->OnHostMessage(frame, length);
    peer->Release();
    return hr;
}

// An outbound conversation: (destination, protocol, source port), read with
// the same parser as the inbound road, so IP options move the ports for both.
HRESULT CPeerMgr::_RecordConnection(const FW_FRAME& info)
{
    if (!m_firewall.IsOutboundConnection(info.Destination, info.Protocol, info.SourcePort) &&
        !m_firewall.IsPreviousInboundConnection(info.Destination, info.Protocol, info.SourcePort))
        m_firewall.AddOutboundConnection(info.Destination, info.Protocol, info.SourcePort);
    return S_OK;
}

HRESULT CPeerMgr::SendHostMessagePromisc(DWORD ip, BYTE* frame, DWORD length)
{
    if (!frame || length == 0) return E_INVALIDARG;
    DWORD gateway = FindLanSegment(ip);
    CPeerObj* peer = nullptr;
    HRESULT hr = GetPeer(gateway ? gateway : ip, &peer);
    if (FAILED(hr)) return hr;
    peer->OnHostMessagePromisc(frame, length);
    peer->Release();
    return hr;
}

namespace {

// A broadcast frame stored straight from the caller's bytes.
class CBroadcastFrame : public CProtObject {
public:
    CBroadcastFrame(const BYTE* frame, DWORD length) : m_frame(frame), m_length(length) {}
    void Serialize(CProtArchive& archive) override
    {
        if (archive.IsLoading()) throw E_NOTIMPL;
        archive.WriteByte(static_cast<BYTE>(0));
        CProtDataArea::StoreData(archive, m_frame, m_length);
    }

private:
    const BYTE* m_frame;
    DWORD m_length;
};

} // namespace

HRESULT CPeerMgr::SendBroadcastMessage(BYTE* frame, DWORD length)
{
    if (!frame || length == 0) return E_INVALIDARG;
    if (!m_up) return E_UNEXPECTED;
    _NoteArpRequest(frame, length);
    if (length > PROT_MAX_DATA_LENGTH) {
        g_TraceLog.TraceD(TRACE_FLOW_VERBOSE, "Broadcast frame of %u bytes not sent: over %u", length,
                          PROT_MAX_DATA_LENGTH);
        return E_INVALIDARG;
    }
    CBroadcastFrame broadcast(frame, length);
    CNetData packet;
    HRESULT hr = packet.Pack(PT_COMPUTER, MT_BROADCAST_DATA, &broadcast);
    if (FAILED(hr)) return hr;
    return SendToServer(&packet);
}

void CPeerMgr::_NoteArpRequest(const BYTE* frame, DWORD length)
{
    FW_ARP arp;
    if (m_promisc || FirewallParseArp(frame, length, &arp) != FW_ARP_IPV4 || arp.Operation != FW_ARP_REQUEST) return;
    const int64_t now = NowMs();
    std::lock_guard<std::mutex> g(m_arpLock);
    for (CArpQuestion& q : m_arpQuestions)
        if (q.Address == arp.Target) { // asked again: the window starts anew
            q.AskedAt = now;
            return;
        }
    m_arpQuestions[m_arpNext] = CArpQuestion{arp.Target, now};
    m_arpNext = (m_arpNext + 1) % PEER_ARP_QUESTIONS;
}

bool CPeerMgr::_IsArpAnswerExpected(DWORD sender, DWORD target)
{
    if (target != m_hostVip.load() || !IsPeerAddress(sender)) return false;
    const int64_t now = NowMs();
    std::lock_guard<std::mutex> g(m_arpLock);
    for (const CArpQuestion& q : m_arpQuestions)
        if (q.Address == sender && now - q.AskedAt <= PEER_ARP_ANSWER_WINDOW_MS) return true;
    return false;
}

HRESULT CPeerMgr::SendRoutedMessage(DWORD vip, BYTE type, const BYTE* data, DWORD length)
{
    if (length > PROT_MAX_DATA_LENGTH) {
        g_TraceLog.TraceD(TRACE_FLOW_VERBOSE, "Routed data of %u bytes for 0x%x not sent: over %u", length, vip,
                          PROT_MAX_DATA_LENGTH);
        return E_INVALIDARG;
    }
    CRoutedNotificationHeader header;
    header.SourceAddress = m_hostVip;
    header.DestinationAddress = vip;
    header.RoutedType = type;
    CNetData packet;
    HRESULT hr = CRoutedNotification::PackData(&packet, header, data, length);
    if (FAILED(hr)) return hr;
    // Never a relayed frame (those are packed by the relayed tunnel): the
    // set-up of a direct tunnel, its key exchange and switch, a notification.
    PFN_SEND_TO_SERVER send = m_sendControlToServer.load(std::memory_order_acquire);
    return send ? send(&packet) : S_OK;
}

HRESULT CPeerMgr::SendToServer(CNetData* packet)
{
    PFN_SEND_TO_SERVER send = m_sendToServer.load(std::memory_order_acquire);
    return send ? send(packet) : S_OK;
}

HRESULT CPeerMgr::WriteHostData(BYTE* frame, DWORD length)
{
    PFN_WRITE_TO_HOST write = m_writeToHost.load(std::memory_order_acquire);
    return write ? write(frame, length) : S_OK;
}

// ---- LAN routes -----------------------------------------------------------------------------

HRESULT CPeerMgr::LoadLanSegment()
{
    std::lock_guard<std::mutex> g(m_lanLock);
    for (int n = 1;; n++) {
        DWORD kind = 0, address = 0, maskOrCount = 0, gateway = 0;
        if (FAILED(ParseLanSegment(n, &kind, &address, &maskOrCount, &gateway))) return n > 1 ? S_OK : E_INVALIDARG;
        if (kind == LAN_SEGMENT_SUBNET) {
            m_subnets.push_back({address, maskOrCount, gateway, address & maskOrCount});
        } else if (maskOrCount > 0) {
            // One row per range, however wide: the addresses from the first on,
            // counted in host byte order and kept within the address space.
            DWORD first = ntohl(address);
            DWORD last = maskOrCount - 1 > 0xFFFFFFFFu - first ? 0xFFFFFFFFu : first + (maskOrCount - 1);
            m_ranges.push_back({first, last, gateway});
        }
    }
}

DWORD CPeerMgr::FindLanSegment(DWORD ip)
{
    std::lock_guard<std::mutex> g(m_lanLock);
    DWORD host = ntohl(ip);
    for (auto it = m_ranges.rbegin(); it != m_ranges.rend(); ++it)
        if (host >= it->First && host <= it->Last) return it->Gateway;
    for (const CSubnet& row : m_subnets)
        if ((ip & row.Mask) == row.Network) return row.Gateway;
    return 0;
}

void CPeerMgr::ClearLanSegment()
{
    std::lock_guard<std::mutex> g(m_lanLock);
    m_subnets.clear();
    m_ranges.clear();
}

// ---- server packets: server link's receive thread ---------------------------------------------

HRESULT CPeerMgr::HandleProtNetData(CNetData* packet)
{
    if (!packet) return E_INVALIDARG;
    switch (packet->Mt) {
    case MT_ROUTED_NOTIFICATION:
        return _OnRoutedMessage(packet);
    case MT_BROADCAST_DATA:
        return _OnBroadcastMessage(packet);
    case MT_USER_ACL_UPDATE:
        return _OnUserACLUpdate(packet);
    case MT_SET_COMPUTER_ACL:
        return _OnComputerACLUpdate(packet);
    case MT_COMPUTER_CLOSE_NOTIFICATION:
        return _OnComputerCloseNotification(packet);
    case MT_COMPUTER_OPEN_NOTIFICATION:
        return _OnComputerOpenNotification(packet);
    case MT_COMPUTER_OPEN_NOTIFICATION_NEW:
        return _OnComputerOpenNotificationNew(packet);
    default:
        return E_UNEXPECTED;
    }
}

HRESULT CPeerMgr::_OnRoutedMessage(CNetData* packet)
{
    BYTE* wire = packet->GetBuffer();
    CRoutedNotificationHeader header;
    const BYTE* data = nullptr;
    DWORD length = 0;
    if (!wire || !CRoutedNotification::ReadData(wire + NETDATA_HEADER_SIZE, packet->Length, &header, &data, &length)) {
        g_TraceLog.TraceD(TRACE_FLOW_VERBOSE, "Routed notification of %u bytes dropped: short", packet->Length);
        return E_UNEXPECTED;
    }
    CPeerObj* peer = nullptr;
    HRESULT hr = GetPeer(header.SourceAddress, &peer);
    if (FAILED(hr)) return hr;
    peer->OnRoutedMessage(header.RoutedType, data, length);
    peer->Release();
    return hr;
}

HRESULT CPeerMgr::_OnBroadcastMessage(CNetData* packet)
{
    BYTE* wire = packet->GetBuffer();
    const BYTE* data = nullptr;
    DWORD length = 0;
    if (!wire || !CProtDataArea::ReadDataInPlace(wire + NETDATA_HEADER_SIZE, packet->Length, 1, &data, &length))
        return S_OK;
    if (!_IsBroadcastFrameAllowed(data, length)) {
        TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE,
                      "Broadcast data of %u bytes dropped: unicast IPv4 or an ARP answer not asked for", length);
        return S_OK;
    }
    return WriteHostData(const_cast<BYTE*>(data), length);
}

bool CPeerMgr::_IsBroadcastFrameAllowed(const BYTE* frame, DWORD length)
{
    // ARP here has no known sender: an answer could claim any member's
    // address, so requests pass and answers only to a question of ours.
    FW_ARP arp;
    FW_ARP_KIND arpKind = FirewallParseArp(frame, length, &arp);
    if (arpKind != FW_ARP_NONE && !m_promisc) {
        if (arpKind != FW_ARP_IPV4) return false;
        if (arp.Operation == FW_ARP_REQUEST) return true;
        return arp.Operation == FW_ARP_REPLY && _IsArpAnswerExpected(arp.Sender, arp.Target);
    }
    // An IPv4 header that holds its destination is judged by it, however
    // short the frame: the device would hand it to any local address.
    if (length < FW_IPV4_MIN_FRAME || frame[12] != 0x08 || frame[13] != 0x00) return true;
    DWORD destination, source;
    memcpy(&destination, frame + 30, 4);
    memcpy(&source, frame + 26, 4);
    if (IsGroupDestination(destination)) return true;
    if (!m_promisc) return false;
    // NetworkBridge: the broadcast address of a LAN segment behind the sender.
    DWORD sender = FindLanSegment(source);
    if (!sender) sender = source;
    std::lock_guard<std::mutex> g(m_lanLock);
    for (const CSubnet& row : m_subnets)
        if (row.Gateway == sender && destination == (row.Network | ~row.Mask)) return true;
    return false;
}

// ---- access rules: server link's receive thread ---------------------------------------------

HRESULT CPeerMgr::_OnUserACLUpdate(CNetData* packet)
{
    CUserACLUpdate update;
    if (!packet->Unpack(&update)) return S_OK;
    const DWORD vip = PeerAddressFromText(update.PeerAddress);
    // Kept before the peer is looked up: a peer made meanwhile, or once this
    // one has made room for another, takes it too.
    switch (update.Action) {
    case CUserACLUpdate::ACTION_LOGGED_ON:
        _KeepNamedUser(vip, update.UserId, true);
        break;
    case CUserACLUpdate::ACTION_LOGGED_OFF:
        _KeepNamedUser(vip, GUID_NULL, true);
        break;
    case CUserACLUpdate::ACTION_SET_ACL:
        _KeepNamedUser(vip, update.UserId, false);
        break;
    default:
        break;
    }
    CPeerObj* peer = nullptr;
    HRESULT hr = GetPeer(vip, &peer);
    if (FAILED(hr)) return hr;
    std::string user = GuidToStdString(update.UserId);
    std::string address = TraceableText(update.PeerAddress);
    switch (update.Action) {
    case CUserACLUpdate::ACTION_LOGGED_ON:
        peer->SetServerUserId(update.UserId);
        m_firewall.ClearNatTable();
        g_TraceLog.Trace("User %s logon to %s and update ACL", user.c_str(), address.c_str());
        break;
    case CUserACLUpdate::ACTION_LOGGED_OFF:
        peer->SetServerUserId(GUID_NULL);
        m_firewall.ClearNatTable();
        g_TraceLog.Trace("User %s logoff from %s and update ACL", user.c_str(), address.c_str());
        break;
    case CUserACLUpdate::ACTION_SET_ACL:
        peer->SetPeerUserId(update.UserId);
        g_TraceLog.Trace("Set ACL for User %s@%s", user.c_str(), address.c_str());
        break;
    default:
        break;
    }
    peer->Release();
    return hr;
}

HRESULT CPeerMgr::HandlePeerNetData(CPeerObj* peer, CNetData* packet)
{
    DWORD vip = peer->GetPeerVip();
    CUserACLUpdate update;
    if (packet->Pt != PT_COMPUTER || packet->Mt != MT_USER_ACL_UPDATE || !packet->Unpack(&update) ||
        update.Action != CUserACLUpdate::ACTION_SET_ACL) {
        TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE, "Packet Pt %u Mt %u from peer 0x%x dropped: not its user ACL update",
                      packet->Pt, packet->Mt, vip);
        return S_FALSE;
    }
    std::string address = DottedText(vip);
    if (update.PeerAddress != address) {
        TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "User ACL update from %s dropped: it names %s", address.c_str(),
                      TraceableText(update.PeerAddress).c_str());
        return S_FALSE;
    }
    std::string user = GuidToStdString(update.UserId);
    if (!peer->ClaimPeerUserId(update.UserId)) {
        TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Peer %s claims user %s, but the server named another: ignored",
                      address.c_str(), user.c_str());
        return S_FALSE;
    }
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Set ACL for User %s@%s", user.c_str(), address.c_str());
    return S_OK;
}

HRESULT CPeerMgr::_OnComputerACLUpdate(CNetData* packet)
{
    CComputerProt_SetComputerACL message;
    if (!packet->Unpack(&message)) return S_OK;
    // Read on the lists' thread: this thread carries the relayed frames and
    // the answers to forwarded requests, which must not wait for documents.
    m_aclReader.Submit(std::move(message.ACLList));
    return S_OK;
}

void CPeerMgr::UpdateComputerACL(CMiniVector<COMPUTERPROT_ACLENTRY>* acl)
{
    if (!acl) return;
    // The caller keeps its list: a copy of its elements, whose documents share
    // their packed bytes.
    CAclListReader::CList list;
    for (COMPUTERPROT_ACLENTRY* item = acl->GetHead(); item; item = CMiniVector<COMPUTERPROT_ACLENTRY>::Next(item)) {
        COMPUTERPROT_ACLENTRY* copy = new (std::nothrow) COMPUTERPROT_ACLENTRY();
        if (!copy) {
            g_TraceLog.TraceW(TRACE_CAT_ALL, "ACL list not read: no memory; the rules in force stay");
            return;
        }
        copy->UserId = item->UserId;
        copy->ACL = item->ACL;
        list.PushBack(copy);
    }
    m_aclReader.Submit(std::move(list));
}

void CPeerMgr::DropComputerACL()
{
    // The read under way and a list waiting are of the link that ended; an
    // empty list read after them leaves every user to the default rules,
    // which admit nothing.
    m_aclReader.Cancel();
    m_aclReader.Submit(CAclListReader::CList());
    g_TraceLog.Trace("ACL lists of the ended link dropped: nothing is admitted until the next connect's list is read");
}

void CPeerMgr::_ApplyAclList(CAclListRead& read)
{
    std::vector<CPeerObj*> peers;
    {
        // Swapped first, then the peers taken: a peer made meanwhile either
        // read the new sets when it was made or is among those renewed.
        m_firewall.ReplaceUserACLs(read.Sets);
        std::lock_guard<std::recursive_mutex> g(m_mapLock);
        peers.reserve(m_peers.size());
        for (auto& entry : m_peers) {
            entry.second->AddRef();
            peers.push_back(entry.second);
        }
    }
    const bool bulk = peers.size() > PEER_DETAILED_LIST_MAX;
    DWORD held;
    {
        CTraceDetailHold hold(bulk);
        // Each peer in one step under its own lock: a logon for its address
        // that comes meanwhile is neither undone nor given the old rules.
        for (CPeerObj* peer : peers) {
            peer->RenewRules();
            peer->Release();
        }
        m_firewall.ClearNatTable();
        held = hold.Held();
    }
    if (bulk) g_TraceLog.Trace("Rules of %zu peers renewed (%u detail lines left out)", peers.size(), held);
}

HRESULT CPeerMgr::_OnComputerCloseNotification(CNetData* packet)
{
    CComputerCloseNotification notification;
    if (!packet->Unpack(&notification)) return S_OK;
    g_TraceLog.Trace("%s closed", TraceableText(notification.ComputerAddress).c_str());
    const DWORD vip = PeerAddressFromText(notification.ComputerAddress);
    _ForgetNamedUser(vip); // whoever comes there next is named anew
    CPeerObj* peer = nullptr;
    HRESULT hr = GetPeer(vip, &peer);
    if (FAILED(hr)) return hr;
    peer->Close(E_PEER_CLOSED);
    peer->Release();
    return hr;
}

HRESULT CPeerMgr::_OnComputerOpenNotification(CNetData* packet)
{
    CComputerOpenNotification notification;
    if (!packet->Unpack(&notification)) return S_OK;
    g_TraceLog.Trace("%s opened", TraceableText(notification.ComputerAddress).c_str());
    DWORD vip = PeerAddressFromText(notification.ComputerAddress);
    if (!IsPeerAddress(vip)) {
        TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "Open notification for %s ignored: not a member's address",
                      DottedText(vip).c_str());
        return E_INVALIDARG;
    }
    return SetPeerACL(vip);
}

HRESULT CPeerMgr::SetPeerACL(DWORD peerVip)
{
    PFN_GET_USER_ID getUserId = m_getUserId;
    GUID user = getUserId ? getUserId() : GUID_NULL;
    DWORD host = m_hostVip;
    g_TraceLog.Trace("UserId=%s, HostIP=0x%x, PeerIP=0x%x", GuidToStdString(user).c_str(), host, peerVip);
    if (user == GUID_NULL) return S_OK;
    CUserACLUpdate update;
    update.UserId = user;
    update.PeerAddress = DottedText(host);
    update.Action = CUserACLUpdate::ACTION_SET_ACL;
    CNetData message;
    HRESULT hr = message.Pack(PT_COMPUTER, MT_USER_ACL_UPDATE, &update);
    if (FAILED(hr)) return hr;
    g_TraceLog.Trace("Send msg notify peer update ACL for the user");
    return SendRoutedMessage(peerVip, 2, message.GetBuffer(), NETDATA_HEADER_SIZE + message.Length);
}

HRESULT CPeerMgr::_OnComputerOpenNotificationNew(CNetData* packet)
{
    CComputerOpenNotificationNew notification;
    if (!packet->Unpack(&notification)) return S_OK;
    HRESULT hr = S_OK;
    DWORD host = m_hostVip;
    DWORD entries = 0, named = 0;
    DWORD held;
    // A long list traces one summary line, not a few lines per computer.
    const bool bulk = notification.OpenList.GetCount() > PEER_DETAILED_LIST_MAX;
    {
        CTraceDetailHold hold(bulk);
        for (COMPUTERPROT_OPENENTRY* item = notification.OpenList.GetHead(); item;
             item = CMiniVector<COMPUTERPROT_OPENENTRY>::Next(item)) {
            entries++;
            DWORD vip = PeerAddressFromText(item->ComputerAddress);
            if (vip == host) continue;
            _KeepNamedUser(vip, item->UserId, true);
            CPeerObj* peer = nullptr;
            hr = GetPeer(vip, &peer);
            if (FAILED(hr)) continue;
            peer->SetServerUserId(item->UserId);
            g_TraceLog.Trace("Set ACL for User %s@%s", GuidToStdString(item->UserId).c_str(), DottedText(vip).c_str());
            peer->Release();
            named++;
        }
        held = hold.Held();
    }
    if (bulk)
        g_TraceLog.Trace("Open list of %u computers: users set for %u (%u detail lines left out)", entries, named,
                         held);
    return hr;
}

// ---- direct tunnels: main thread -------------------------------------------------------------

HRESULT CPeerMgr::PostCreateTunnelP2P(DWORD vip, uint32_t ticket)
{
    return PostMessage(m_hWnd, WM_PEER_CREATE_TUNNEL_P2P, vip, static_cast<LPARAM>(ticket)) ? S_OK : E_FAIL;
}

CPeerObj* CPeerMgr::FindPeer(DWORD vip)
{
    std::lock_guard<std::recursive_mutex> g(m_mapLock);
    auto it = m_peers.find(vip);
    if (it == m_peers.end()) return nullptr;
    it->second->AddRef();
    return it->second;
}

LRESULT CPeerMgr::OnMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != WM_PEER_CREATE_TUNNEL_P2P) return 0;
    // The peer object that posted it, found and never made: a peer object
    // made since for the address (the first closed meanwhile) has other
    // attempts, and the ticket matches none of them.
    const uint32_t ticket = static_cast<uint32_t>(lParam);
    if (ticket == 0) return 0;
    if (CPeerObj* peer = FindPeer(static_cast<DWORD>(wParam))) {
        peer->CreateTunnelP2P(ticket);
        peer->Release();
    }
    return 0;
}
