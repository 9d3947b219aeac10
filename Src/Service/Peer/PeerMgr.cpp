// The peer manager's roads. Outbound (TAP reader thread): find or create the
// destination's peer, record the conversation for the firewall, hand the
// frame to the peer. Inbound (server link's receive thread): routed
// notifications are read in place and handed to the source's peer, broadcast
// frames go straight to the host.
#include "PeerMgr.h"

#include <arpa/inet.h>

#include <cstring>

#include "BroadcastData.h"
#include "ComputerCloseNotification.h"
#include "P2PModule.h"
#include "PeerObj.h"
#include "ProtArchive.h"
#include "RoutedNotification.h"
#include "TimerQueue.h"
#include "TraceLog.h"

// ---- facade -----------------------------------------------------------------------

namespace PeerModule {

HRESULT Initialize(DWORD hostVip, CMiniVector<COMPUTERPROT_ACLENTRY>* acl, PFN_SEND_TO_SERVER sendToServer,
                   PFN_WRITE_TO_HOST writeToHost)
{
    HRESULT hr = CPeerMgr::GetInstance()->Initialize(hostVip, acl, sendToServer, writeToHost);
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

HRESULT GetPeer(DWORD vip, CPeerObj** out)
{
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    return mgr ? mgr->GetPeer(vip, out) : E_UNEXPECTED;
}

} // namespace PeerModule

// ---- life (main thread) ---------------------------------------------------------------

HRESULT CPeerMgr::Initialize(DWORD hostVip, CMiniVector<COMPUTERPROT_ACLENTRY>* acl, PFN_SEND_TO_SERVER sendToServer,
                             PFN_WRITE_TO_HOST writeToHost)
{
    if (hostVip == 0xFFFFFFFFu || !sendToServer || !writeToHost) return E_INVALIDARG;
    m_promisc = GetFeatureNetworkBridge() != FALSE;
    ClearLanSegment();
    if (m_promisc) LoadLanSegment(); // no LAN routes is no error
    if (!m_hWnd) {
        HRESULT hr = CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE);
        if (FAILED(hr)) return hr;
    }
    if (!m_timerQueue) m_timerQueue = CreateTimerQueue();
    m_hostVip = hostVip;
    m_sendToServer = sendToServer;
    m_writeToHost = writeToHost;
    m_streamMethod = GetStreamMethod();
    m_firewall.Initialize();
    {
        std::lock_guard<std::recursive_mutex> g(m_mapLock);
        m_up = true;
    }
    UpdateComputerACL(acl);
    g_TraceLog.TraceI(TRACE_CAT_ALL, "Peer manager up: stream method 0x%x, %s network", m_streamMethod.load(),
                      m_promisc ? "promiscuous" : "secure");
    return S_OK;
}

void CPeerMgr::Uninitialize()
{
    {
        std::lock_guard<std::recursive_mutex> g(m_mapLock);
        m_up = false; // from here on no peer is created
    }
    RemoveAllPeers();
    ClearLanSegment();
}

CPeerMgr::~CPeerMgr()
{
    DestroyMsgrWindow();
    Uninitialize(); // peers still held by the map are closed, not leaked
    if (m_timerQueue) DeleteTimerQueueEx(m_timerQueue, INVALID_HANDLE_VALUE);
}

// ---- the peer map -------------------------------------------------------------------------

HRESULT CPeerMgr::GetPeer(DWORD vip, CPeerObj** out)
{
    if (!out) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> g(m_mapLock);
    auto it = m_peers.find(vip);
    if (it != m_peers.end()) {
        it->second->AddRef();
        *out = it->second;
        return S_OK;
    }
    return AddPeer(vip, out);
}

HRESULT CPeerMgr::AddPeer(DWORD vip, CPeerObj** out)
{
    if (!out) return E_INVALIDARG;
    if (!m_up) return E_UNEXPECTED; // down: a peer made now would outlive its connection
    CPeerObj* peer = nullptr;
    HRESULT hr = CPeerObj::Create(m_streamMethod, m_hostVip, vip, &peer);
    if (FAILED(hr)) {
        g_TraceLog.Trace("No peer object for 0x%x (hr=0x%x)", vip, static_cast<unsigned>(hr));
        return hr;
    }
    try {
        m_peers.emplace(vip, peer); // the creation reference
    } catch (...) {
        peer->Close(E_PEER_CLOSED);
        peer->Release();
        return E_OUTOFMEMORY;
    }
    peer->AddRef();
    *out = peer;
    return S_OK;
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
    std::vector<CPeerObj*> peers;
    {
        std::lock_guard<std::recursive_mutex> g(m_mapLock);
        peers.reserve(m_peers.size());
        for (auto& entry : m_peers) {
            entry.second->AddRef();
            peers.push_back(entry.second);
        }
    }
    for (CPeerObj* peer : peers) peer->Close(E_PEER_CLOSED);
    for (CPeerObj* peer : peers) peer->Release();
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
    // Block-all: this computer answers no echo request, so it sends no echo reply.
    bool echoReply = length >= 36 && frame[23] == 1 && frame[34] == 0;
    if (mode == ACL_MODE_BLOCK_ALL && echoReply) {
        peer->Release();
        return hr;
    }
    if (mode == ACL_MODE_RULES || mode == ACL_MODE_BLOCK_ALL) _RecordConnection(frame, length);
    peer->OnHostMessage(frame, length);
    peer->Release();
    return hr;
}

HRESULT CPeerMgr::_RecordConnection(const BYTE* frame, DWORD length)
{
    if (length <= 38 || frame[12] != 0x08 || frame[13] != 0x00) return S_OK;
    BYTE protocol = frame[23];
    if (protocol != 6 && protocol != 17) return S_OK;
    DWORD destination;
    memcpy(&destination, frame + 30, sizeof destination);
    WORD port = static_cast<WORD>((frame[34] << 8) | frame[35]);
    if (!m_firewall.IsOutboundConnection(destination, protocol, port) &&
        !m_firewall.IsPreviousInboundConnection(destination, protocol, port))
        m_firewall.AddOutboundConnection(destination, protocol, port);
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
    return SendToServer(&packet);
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
    case MT_COMPUTER_CLOSE_NOTIFICATION:
        return _OnComputerCloseNotification(packet);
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
    return WriteHostData(const_cast<BYTE*>(data), length);
}

HRESULT CPeerMgr::_OnComputerCloseNotification(CNetData* packet)
{
    CComputerCloseNotification notification;
    if (!packet->Unpack(&notification)) return S_OK;
    g_TraceLog.Trace("%s closed", notification.ComputerAddress.c_str());
    CPeerObj* peer = nullptr;
    HRESULT hr = GetPeer(inet_addr(notification.ComputerAddress.c_str()), &peer);
    if (FAILED(hr)) return hr;
    peer->Close(E_PEER_CLOSED);
    peer->Release();
    return hr;
}

void CPeerMgr::UpdateComputerACL(CMiniVector<COMPUTERPROT_ACLENTRY>* acl)
{
    if (!acl) return;
    m_firewall.RemoveAll();
    {
        std::lock_guard<std::recursive_mutex> g(m_mapLock);
        for (auto& entry : m_peers) {
            CPeerObj* peer = entry.second;
            peer->AddRef();
            peer->SetPeerUserId(peer->GetPeerUserId());
            peer->Release();
        }
    }
    m_firewall.ClearNatTable();
}

// ---- direct tunnels: main thread -------------------------------------------------------------

HRESULT CPeerMgr::PostCreateTunnelP2P(DWORD vip)
{
    return PostMessage(m_hWnd, WM_PEER_CREATE_TUNNEL_P2P, vip, 0) ? S_OK : E_FAIL;
}

LRESULT CPeerMgr::OnMessage(UINT message, WPARAM wParam, LPARAM)
{
    if (message != WM_PEER_CREATE_TUNNEL_P2P) return 0;
    CPeerObj* peer = nullptr;
    if (SUCCEEDED(GetPeer(static_cast<DWORD>(wParam), &peer))) { // while down, no peer is made
        peer->CreateTunnelP2P(0);
        peer->Release();
    }
    return 0;
}
