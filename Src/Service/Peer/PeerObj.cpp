// One peer's roads. Outbound (TAP reader thread): pick the tunnel, start a
// direct one on the first IPv4 frame to the peer, hand the frame over.
// Inbound (the tunnel's receive thread): the firewall, then the peer
// manager's write-to-host function. Routed notifications (server link's
// receive thread) are read in place from the server's packet.
#include "PeerObj.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "FeatureSettings.h"
#include "FirewallFrame.h"
#include "GuidText.h"
#include "NetData.h"
#include "PeerMgr.h"
#include "SwitchChannel.h"
#include "TraceLog.h"
#include "TunnelControl.h"
#include "TunnelP2P.h"
#include "TunnelSB.h"

namespace {

constexpr DWORD ETH_TYPE = 12;
constexpr DWORD IP_DESTINATION = 30;

int64_t NowMs()
{
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    return mgr ? mgr->NowMs() : 0;
}

bool IsIPv4(const BYTE* frame, DWORD length)
{
    return length > ETH_TYPE + 1 && frame[ETH_TYPE] == 0x08 && frame[ETH_TYPE + 1] == 0x00;
}

DWORD ReadAddress(const BYTE* frame, DWORD offset)
{
    DWORD address;
    memcpy(&address, frame + offset, sizeof address); // network order, as inet_addr gives it
    return address;
}

// A packet nested in a routed notification, checked as a link checks the
// packets it receives (magic, header sum, its Length within the data, body
// sum): a relay that damages it must not get its bytes delivered. Its header
// fields into packet; false (traced) when it fails.
bool ReadNestedPacket(const BYTE* data, DWORD length, CNetData* packet, BYTE type, DWORD peerVip)
{
    HRESULT hr = CNetData::CheckWire(data, length, nullptr);
    if (FAILED(hr)) {
        TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "Routed packet (type %u, %u bytes) from 0x%x dropped: %s", type, length,
                      peerVip, hr == E_FAIL ? "body sum" : "header or length");
        return false;
    }
    packet->SetHeader(data, NETDATA_HEADER_SIZE);
    return true;
}

} // namespace

// ---- life ---------------------------------------------------------------------------

CPeerObj::CPeerObj(DWORD peerVip) : m_peerVip(peerVip)
{
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "CPeerObj::CPeerObj VIP:0x%x", peerVip);
}

CPeerObj::~CPeerObj()
{
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "CPeerObj::~CPeerObj");
    if (m_direct) m_direct->Release();
    if (m_relayed) m_relayed->Release();
}

HRESULT CPeerObj::Create(DWORD flags, DWORD hostVip, DWORD peerVip, CPeerObj** out)
{
    if (!out || peerVip == 0xFFFFFFFFu) return E_INVALIDARG;
    CPeerObj* peer = new (std::nothrow) CPeerObj(peerVip);
    if (!peer) return E_OUTOFMEMORY;
    peer->AddRef();
    peer->SetPeerUserId(GUID_NULL); // the rules for an unknown user apply from the start
    HRESULT hr = peer->Initialize(flags, hostVip);
    if (FAILED(hr)) {
        peer->Release();
        return hr;
    }
    *out = peer;
    return S_OK;
}

HRESULT CPeerObj::Initialize(DWORD flags, DWORD hostVip)
{
    m_flags = flags;
    m_hostVip = hostVip;
    // The relayed tunnel never encrypts: compress when the stream method does.
    DWORD tunnelFlags = (flags & (TUNNEL_FLAG_COMPRESS | TUNNEL_FLAG_COMPRESS_ENCRYPT)) ? TUNNEL_FLAG_COMPRESS : 0;
    CTunnelSB* relayed = nullptr;
    HRESULT hr = CTunnelSB::Create(tunnelFlags, hostVip, m_peerVip, this, &relayed);
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_state = STATE_NONE;
    m_attempts.Start(GetFeatureP2P() != FALSE);
    if (SUCCEEDED(hr)) {
        m_relayed = relayed;
        m_state = STATE_RELAYED;
    }
    return hr;
}

ULONG CPeerObj::AddRef()
{
    return m_refs.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG CPeerObj::Release()
{
    ULONG refs = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (refs == 0) delete this;
    return refs;
}

DWORD CPeerObj::GetState()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_state;
}

BOOL CPeerObj::IsP2PAttempted()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_attempts.GetState() != CDirectAttempts::STATE_IDLE ? TRUE : FALSE;
}

BOOL CPeerObj::HasDirectTunnel()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_direct ? TRUE : FALSE;
}

BOOL CPeerObj::IsClosed()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_closed;
}

GUID CPeerObj::GetPeerUserId()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_userId;
}

bool CPeerObj::IsEvictable()
{
    std::unique_lock<std::recursive_mutex> g(m_lock, std::try_to_lock);
    return g.owns_lock() && !m_closed && !m_direct && m_state == STATE_RELAYED;
}

// ---- outbound: TAP reader thread -----------------------------------------------------

ITunnel* CPeerObj::_PickTunnel(ITunnel** fallback)
{
    *fallback = nullptr;
    ITunnel* tunnel = static_cast<ITunnel*>(m_relayed);
    if (m_state != STATE_RELAYED && m_direct && m_relayed) {
        tunnel = m_direct;
        *fallback = m_relayed; // a frame the direct tunnel cannot send goes this way
        (*fallback)->AddRef();
    }
    if (tunnel) tunnel->AddRef(); // NULL once closed: the frame is dropped
    return tunnel;
}

void CPeerObj::_SendFrame(ITunnel* tunnel, ITunnel* fallback, BYTE* frame, DWORD length)
{
    if (!tunnel) return;
    HRESULT hr = tunnel->OnHostMessage(frame, length);
    if (FAILED(hr) && fallback) {
        TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE, "Frame of %u bytes to 0x%x relayed: direct send failed (hr=0x%x)",
                      length, m_peerVip, static_cast<unsigned>(hr));
        fallback->OnHostMessage(frame, length);
    }
    tunnel->Release();
    if (fallback) fallback->Release();
}

HRESULT CPeerObj::_CreateDirect(DWORD answerWaitMs, DWORD rank, CTunnelP2P** out)
{
    // The manager's current address and stream method: this object's copy may
    // predate the manager's first Initialize.
    DWORD flags = m_flags;
    DWORD hostVip = m_hostVip;
    if (CPeerMgr* mgr = CPeerMgr::PeekInstance()) {
        flags = mgr->GetPeerStreamMethod();
        hostVip = mgr->GetHostVip();
    }
    return CTunnelP2P::Create(flags & 0xFF, hostVip, m_peerVip, this, out, false, answerWaitMs, rank);
}

void CPeerObj::OnHostMessage(BYTE* frame, DWORD length)
{
    ITunnel* tunnel;
    ITunnel* fallback;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (_MayAttempt() && length >= IP_DESTINATION + 4 && IsIPv4(frame, length) &&
            ReadAddress(frame, IP_DESTINATION) == m_peerVip) {
            if (uint32_t ticket = m_attempts.OnOwnFrame(NowMs())) {
                TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "OnHostMessage Activated");
                _PostAttemptLocked(ticket);
            }
        }
        tunnel = _PickTunnel(&fallback);
    }
    _KeepIfFailed();
    _SendFrame(tunnel, fallback, frame, length); // this frame still goes the way picked above
}

void CPeerObj::OnHostMessagePromisc(BYTE* frame, DWORD length)
{
    ITunnel* tunnel;
    ITunnel* fallback;
    uint32_t start = 0;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (_MayAttempt() && (start = m_attempts.OnOwnFrame(NowMs())) != 0)
            TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "OnHostMessagePromisc Activated");
        tunnel = _PickTunnel(&fallback);
    }
    // Made on this thread, but after the peer lock: the tunnel's lock comes
    // before the peer lock, never after it.
    if (start) _StartDirect(start);
    _SendFrame(tunnel, fallback, frame, length);
}

bool CPeerObj::_MayAttempt()
{
    // The clock is read only when the policy may start one.
    return !m_closed && m_attempts.GetState() == CDirectAttempts::STATE_IDLE;
}

void CPeerObj::_PostAttemptLocked(uint32_t ticket)
{
    // Posted under the lock: whoever sees the attempt being made finds the
    // message on its way. The ticket makes it reach this attempt of this
    // object, or nothing. A post that fails is an attempt that ended.
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    HRESULT hr = mgr ? mgr->PostCreateTunnelP2P(m_peerVip, ticket) : E_UNEXPECTED;
    if (SUCCEEDED(hr)) return;
    TRACE_LIMITED(TraceW, TRACE_FLOW, "Direct attempt to 0x%x not posted (hr=0x%x): tried again after the wait",
                  m_peerVip, static_cast<unsigned>(hr));
    m_attempts.OnPostFailed(NowMs(), ticket);
    m_keepPending = true;
}

void CPeerObj::_KeepIfFailed()
{
    CDirectAttempts::Kept kept;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (!m_keepPending) return;
        m_keepPending = false;
        kept = m_attempts.GetKept();
    }
    _KeepBackOff(kept);
}

void CPeerObj::_KeepBackOff(const CDirectAttempts::Kept& kept)
{
    if (CPeerMgr* mgr = CPeerMgr::PeekInstance()) mgr->KeepBackOff(m_peerVip, kept);
}

void CPeerObj::ResumeBackOff(const CDirectAttempts::Kept& kept)
{
    m_attempts.Resume(kept);
}

CDirectAttempts CPeerObj::GetAttempts()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_attempts;
}

HRESULT CPeerObj::CreateTunnelP2P(DWORD ticket)
{
    return _StartDirect(ticket);
}

HRESULT CPeerObj::_StartDirect(uint32_t ticket)
{
    // Made without the lock (key generation takes a while) and activated only
    // once stored: the peer's answer to its scNetActivate must find it here.
    uint32_t making = 0;
    bool joined = false;
    DWORD answerWait;
    DWORD rank;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        // A post for an attempt that is over (ended, or of an object that
        // went before this one) makes nothing.
        if (m_closed || !m_attempts.OnMake(ticket, &making, &joined)) return S_FALSE;
        answerWait = m_attempts.AnswerWaitMs();
        rank = m_attempts.Rank();
    }
    CTunnelP2P* direct = nullptr;
    HRESULT hr = _CreateDirect(answerWait, rank, &direct);
    const int64_t nextPlace = hr == E_P2P_BUSY ? CTunnelP2P::NextPlaceMs(rank) : 0;
    CDirectAttempts::Kept kept;
    bool keep = true;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (SUCCEEDED(hr) && m_closed) hr = E_PEER_CLOSED; // closed meanwhile: not started
        if (hr == E_P2P_BUSY) {
            // Other peers' attempts, ranked as well, fill the places (or no
            // key pair is left for a join): our own comes later, without
            // counting as a failure of this peer's, no later than a place may
            // be free; a join paces the member's next.
            m_attempts.OnBusy(NowMs(), making, nextPlace);
        } else if (FAILED(hr)) {
            m_attempts.OnMakeFailed(NowMs(), making);
        } else {
            m_direct = direct; // Create's reference
            m_directTicket = making;
            direct->AddRef(); // ours for Activate
            keep = false;
        }
        kept = m_attempts.GetKept();
    }
    if (keep) _KeepBackOff(kept);
    if (FAILED(hr)) {
        if (direct) {
            direct->Close(hr);
            direct->Release();
        }
        return hr;
    }
    hr = direct->Activate();
    bool dropped = false;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (m_direct == direct) {
            if (SUCCEEDED(hr)) {
                m_attempts.OnStarted(NowMs(), making);
            } else {
                // scNetActivate not sent (the control queue full, the link not
                // up): an attempt that ended. It waits its back-off and the
                // next frame tries again; the tunnel, closed without a word to
                // us, goes.
                m_direct = nullptr;
                m_directTicket = 0;
                m_attempts.OnMakeFailed(NowMs(), making);
                kept = m_attempts.GetKept();
                dropped = true;
            }
        }
    }
    if (dropped) {
        TRACE_LIMITED(TraceW, TRACE_FLOW, "scNetActivate to 0x%x not sent (hr=0x%x): tried again after the wait",
                      m_peerVip, static_cast<unsigned>(hr));
        _KeepBackOff(kept);
        direct->Release(); // the field's
    }
    direct->Release();
    return hr;
}

// ---- routed notifications: server link's receive thread ----------------------------------

void CPeerObj::OnRoutedMessage(BYTE type, const BYTE* data, DWORD length)
{
    switch (type) {
    case 0: { // KSIP text for the direct tunnel's P2P device
        CTunnelP2P* direct;
        {
            std::lock_guard<std::recursive_mutex> g(m_lock);
            direct = m_direct;
            if (direct) direct->AddRef();
        }
        if (!direct) return;
        direct->OnUUNMsgSip(data, length);
        direct->Release();
        return;
    }
    case 1: { // a tunnel packet
        CNetData packet;
        if (!ReadNestedPacket(data, length, &packet, type, m_peerVip)) return;
        if (packet.Mt == MT_PEER_DATA) {
            CTunnelSB* relayed;
            {
                std::lock_guard<std::recursive_mutex> g(m_lock);
                relayed = m_relayed;
                if (relayed) relayed->AddRef();
            }
            if (!relayed) return; // closed
            relayed->OnPeerPayload(data + NETDATA_HEADER_SIZE, packet.Length);
            relayed->Release();
            return;
        }
        CTunnelP2P* direct;
        {
            std::lock_guard<std::recursive_mutex> g(m_lock);
            direct = m_direct;
            if (direct) direct->AddRef();
        }
        // The packet borrows the notification's bytes for the call.
        packet.AttachBuffer(const_cast<BYTE*>(data));
        if (direct) {
            direct->OnUUNMsgData(&packet);
            direct->Release();
        } else {
            _OnSetUpWithoutTunnel(&packet);
        }
        packet.DetachBuffer();
        return;
    }
    case 2: { // a packet for the peer manager: only the peer's claim of its user is taken
        CNetData packet;
        if (!ReadNestedPacket(data, length, &packet, type, m_peerVip)) return;
        CPeerMgr* mgr = CPeerMgr::PeekInstance();
        if (!mgr) return;
        packet.AttachBuffer(const_cast<BYTE*>(data));
        mgr->HandlePeerNetData(this, &packet);
        packet.DetachBuffer();
        return;
    }
    default:
        return;
    }
}

void CPeerObj::_OnSetUpWithoutTunnel(CNetData* packet)
{
    const DWORD step = packet->Mt == MT_SWITCH_CHANNEL ? PeekControlStep(packet) : 0xFFFFFFFFu;
    bool setUp = step == SC_NET_ACTIVATE || step == SC_NET_ACTIVATE_ANSWER;
    CDirectAttempts::Join join = CDirectAttempts::DROP_NOT_SET_UP;
    CDirectAttempts::State state;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (setUp && !m_closed && !m_direct) {
            CSwitchChannel message;
            setUp = SUCCEEDED(ReadSwitchChannel(packet, m_peerVip, &message));
            uint32_t ticket = 0;
            join = m_attempts.OnPeerSetUp(NowMs(), setUp, step == SC_NET_ACTIVATE_ANSWER, &ticket);
            if (join == CDirectAttempts::JOIN) _PostAttemptLocked(ticket);
        }
        state = m_attempts.GetState();
    }
    _KeepIfFailed();
    if (join != CDirectAttempts::JOIN) {
        TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE, "Ignore handshake packet, ActivateP2P: %d",
                      state != CDirectAttempts::STATE_IDLE);
        TRACE_LIMITED(TraceW, TRACE_FLOW_VERBOSE, "Ignore handshake packet, ActivateP2P: %d",
                      state != CDirectAttempts::STATE_IDLE);
        if (join == CDirectAttempts::DROP_PACED)
            TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE, "0x%x starts a direct tunnel again: its last went unanswered, "
                                                      "joined after its pacing", m_peerVip);
        return;
    }
    TRACE_LIMITED(TraceI, TRACE_FLOW, "0x%x starts a direct tunnel (step %u): ours joins it", m_peerVip, step);
}

// ---- inbound frames: the tunnel's receive thread --------------------------------------------

HRESULT CPeerObj::OnPeerMessage(BYTE* frame, DWORD length)
{
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    if (!mgr) return S_OK;
    FW_FRAME info;
    FW_FRAME_KIND kind = FirewallParseFrame(frame, length, &info);
    const bool promisc = mgr->IsPromisc() != FALSE;
    if (kind == FW_FRAME_NOT_IPV4 && !promisc) {
        // The peer may speak ARP for its own address only: a claim to another
        // member's address would take that member's traffic.
        FW_ARP arp;
        FW_ARP_KIND arpKind = FirewallParseArp(frame, length, &arp);
        if (arpKind != FW_ARP_NONE && (arpKind != FW_ARP_IPV4 || arp.Sender != m_peerVip)) {
            TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE, "ARP frame of %u bytes from peer 0x%x dropped: sender 0x%x",
                          length, m_peerVip, arp.Sender);
            return E_FAIL;
        }
    }
    if (kind != FW_FRAME_NOT_IPV4) {
        // Only the peer's own address (or, bridged, an address behind it) may
        // send from this peer: otherwise it could step into others' conversations.
        if (!info.HasAddresses ||
            (info.Source != m_peerVip && !(promisc && mgr->FindLanSegment(info.Source) == m_peerVip))) {
            TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE, "Frame of %u bytes from peer 0x%x dropped: source 0x%x", length,
                          m_peerVip, info.Source);
            return E_FAIL;
        }
        // A peer's IPv4 is for this computer, the whole subnet or a group
        // alone, whatever its Ethernet destination: the device would hand a
        // broadcast frame for another host to any local address.
        if (!promisc && info.Destination != mgr->GetHostVip() && !mgr->IsGroupDestination(info.Destination)) {
            TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE, "Frame of %u bytes from peer 0x%x dropped: destination 0x%x",
                          length, m_peerVip, info.Destination);
            return E_FAIL;
        }
        BYTE mode = m_acl.GetMode();
        bool strict = mode != ACL_MODE_ALLOW_ALL;
        switch (kind) {
        case FW_FRAME_MALFORMED:
            if (strict) {
                TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE,
                              "Frame of %u bytes from peer 0x%x dropped: IPv4 header unread", length, m_peerVip);
                return E_FAIL;
            }
            break;
        case FW_FRAME_PORTS: {
            CFirewall& firewall = mgr->GetFirewall();
            if (!firewall.IsOutboundConnection(info.Source, info.Protocol, info.DestinationPort)) {
                if (strict && !m_acl.IsAllowed(info.Source, info.Protocol, info.DestinationPort)) return E_FAIL;
                if (!firewall.IsInboundConnection(info.Source, info.Protocol, info.DestinationPort))
                    firewall.AddInboundConnection(info.Source, info.Protocol, info.DestinationPort);
            }
            break;
        }
        case FW_FRAME_ICMP:
            if (mode == ACL_MODE_BLOCK_ALL && info.IcmpType == 8) return E_FAIL; // no echo request in block-all
            break;
        default: // fragments after the first, other protocols
            break;
        }
    }
    return mgr->WriteHostData(frame, length);
}

void CPeerObj::OnSwitchToP2P()
{
    TRACE_LIMITED(TraceI, TRACE_FLOW, "Switch to P2P");
    CDirectAttempts::Kept kept;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        m_state = STATE_DIRECT;
        // A success: the next end waits the first wait again.
        m_attempts.OnSwitched(m_direct ? m_directTicket : m_attempts.Ticket(), _EndOf(m_direct));
        kept = m_attempts.GetKept();
    }
    _KeepBackOff(kept);
}

void CPeerObj::OnUnsentFrame(BYTE* frame, DWORD length)
{
    ITunnel* relayed;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        relayed = m_relayed;
        if (relayed) relayed->AddRef();
    }
    if (!relayed) return; // closed: dropped like every frame after the close
    TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE, "Frame of %u bytes to 0x%x relayed: direct send failed", length,
                  m_peerVip);
    relayed->OnHostMessage(frame, length);
    relayed->Release();
}

CDirectAttempts::End CPeerObj::_EndOf(CTunnelP2P* direct)
{
    CDirectAttempts::End end;
    if (direct) {
        end.answered = direct->WasAnswered();
        end.answerTookMs = direct->AnswerTookMs();
        end.stepped = direct->TookSteps();
        end.madeAtMs = direct->PlaceAtMs();
    }
    return end;
}

void CPeerObj::OnError(HRESULT hr)
{
    _OnDirectEnded(nullptr, hr);
}

void CPeerObj::OnTunnelEnded(ITunnel* tunnel, HRESULT hr)
{
    _OnDirectEnded(tunnel, hr);
}

void CPeerObj::_OnDirectEnded(ITunnel* tunnel, HRESULT hr)
{
    TRACE_LIMITED(TraceW, TRACE_FLOW, "CPeerObj::OnError %d on 0x%x", static_cast<int>(hr), m_peerVip);
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "CPeerObj::OnError %d on 0x%x", static_cast<int>(hr), m_peerVip);
    CTunnelP2P* direct;
    CTunnelSB* relayed = nullptr;
    BOOL closed;
    CDirectAttempts::Kept kept;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        // A tunnel this object no longer holds (one let go for another)
        // ended: not the running attempt, whose place and wait stay as they are.
        if (tunnel && tunnel != static_cast<ITunnel*>(m_direct)) {
            TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE, "End of a direct tunnel to 0x%x that is not ours any more (hr=0x%x)",
                          m_peerVip, static_cast<unsigned>(hr));
            return;
        }
        direct = m_direct;
        m_direct = nullptr;
        // Without a tunnel named (a direct call), the attempt being made or run ends.
        const uint32_t ticket = direct ? m_directTicket : m_attempts.Ticket();
        m_directTicket = 0;
        m_state = STATE_RELAYED;
        // A failed connection may go another time (held candidates, a loss on
        // the path, the set-up timer): tried again after the wait. A peer that
        // sends without encryption would only fail the same way again.
        if (hr == E_P2P_CONNECT_FAILED && direct && direct->EndedForUnencryptedPeer()) {
            if (m_attempts.GetState() != CDirectAttempts::STATE_NO_MORE)
                TRACE_LIMITED(TraceW, TRACE_FLOW, "0x%x sends without encryption: no more direct attempts", m_peerVip);
            m_attempts.OnUnencryptedPeer();
        } else {
            m_attempts.OnEnded(NowMs(), ticket, _EndOf(direct));
        }
        kept = m_attempts.GetKept();
        closed = m_closed;
        if (closed) {
            relayed = m_relayed;
            m_relayed = nullptr;
        }
    }
    // Kept for the address: the member may sign out and in before the wait
    // has passed, and its next peer object waits on.
    _KeepBackOff(kept);
    if (direct) direct->Release();
    if (closed) {
        CPeerObj* mapRef = nullptr;
        if (CPeerMgr* mgr = CPeerMgr::PeekInstance()) mgr->RemovePeer(m_peerVip, this, &mapRef);
        if (relayed) relayed->Release();
        if (mapRef) mapRef->Release(); // may be the last reference: nothing of this object after it
    } else if (relayed) {
        relayed->Release();
    }
}

// ---- close and access rules -----------------------------------------------------------

void CPeerObj::Close(HRESULT hr)
{
    CTunnelP2P* direct;
    CTunnelSB* relayed;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (m_closed) return;
        m_closed = TRUE;
        direct = m_direct;
        if (direct) direct->AddRef();
        relayed = m_relayed;
        m_relayed = nullptr;
        // An attempt posted or being made ends here (its post then makes
        // nothing): a member that signs out before it is made still has it
        // counted against its joins, and its next peer object resumes that.
        if (m_attempts.OnClose(NowMs(), direct != nullptr)) m_keepPending = true;
    }
    _KeepIfFailed();
    AddRef(); // the map's reference may go below; this call finishes first
    if (relayed) {
        relayed->OnClose(hr);
        relayed->Release();
    }
    if (direct) {
        direct->Close(hr); // ends in OnError, which takes the peer out of the map
        direct->Release();
    }
    // Out of the map here as well: a direct tunnel that was already ending
    // (a failed activation lets go of its callback without a word) never
    // calls back, and a closed peer left in the map would drop every frame to
    // its address for good. Only this object's entry goes; a second removal
    // finds nothing.
    CPeerObj* mapRef = nullptr;
    if (CPeerMgr* mgr = CPeerMgr::PeekInstance()) mgr->RemovePeer(m_peerVip, this, &mapRef);
    if (mapRef) mapRef->Release();
    Release();
}

HRESULT CPeerObj::SetServerUserId(const GUID& user)
{
    HRESULT hr;
    bool renamed;
    CDirectAttempts::Kept kept;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        // A wait earned by another member at this address is not this one's.
        renamed = m_attempts.OnMemberNamed(user);
        kept = m_attempts.GetKept();
        // Named so already (the peer was made with it): its rules are that
        // user's, and every ACL list renews them.
        if (m_userFromServer && m_userId == user) {
            hr = S_OK;
        } else {
            m_userFromServer = TRUE;
            hr = _SetUserLocked(user);
        }
    }
    if (renamed) {
        TRACE_LIMITED(TraceI, TRACE_FLOW, "Another member at 0x%x: its direct attempts start afresh", m_peerVip);
        _KeepBackOff(kept);
    }
    return hr;
}

bool CPeerObj::ClaimPeerUserId(const GUID& user)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (m_userFromServer && m_userId != user) return false;
    _SetUserLocked(user);
    return true;
}

HRESULT CPeerObj::SetPeerUserId(const GUID& user)
{
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "CPeerObj::SetPeerUserId()");
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return _SetUserLocked(user);
}

HRESULT CPeerObj::RenewRules()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return _SetUserLocked(m_userId);
}

HRESULT CPeerObj::_SetUserLocked(const GUID& user)
{
    m_userId = user;
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    if (!mgr) return S_OK;
    std::shared_ptr<const CAclRuleSet> rules; // the user's, shared with the user's other peers
    HRESULT hr = mgr->GetFirewall().GetUserACL(user, rules);
    if (FAILED(hr)) return hr;
    return m_acl.SetRuleSet(user, m_peerVip, std::move(rules));
}
