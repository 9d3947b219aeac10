/*
 * Sits between one session (the sink) and a set of bridges keyed by id, carrying the session's
 * blobs out through a scheduler-drained outgoing queue and rebuilding the peer's blobs in an
 * incoming queue. Delivery is confirmed by control packets in the TLP header: ACK, RAK, NAK, CAN,
 * ERR, CLOSE, plus a NONCE that a newly connected dynamic bridge must send before its data counts.
 * A few timers keyed by blob id drive retries, RAK rounds and failure. The main shared state is
 * the default bridge id, the unacked list with its index, the receive-timer map and a ring of
 * recent receive outcomes. Initialize creates and starts the scheduler; OnSent reports E_FAIL
 * while there is none.
 */
#include "P2PTransport.h"

#include <atomic>
#include <new>

#include "P2PClock.h"
#include "P2PTrace.h"

namespace {

// Blob ids: one process-wide counter seeded once from the clock, incremented
// before use, never 0.
DWORD NextBlobId()
{
    // Seeded from the tick count on the first call only. The atomic increment wraps from
    // 0xFFFFFFFF to 0, and the loop then takes the next value, 1, so 0 is never handed out.
    static std::atomic<DWORD> s_counter{P2PGetTickCount()};
    DWORD id;
    do {
        id = ++s_counter;
    } while (id == 0);
    return id;
}

// Setup tokens are secrets of the bridge: compared without an early exit.
bool TokensEqual(const GUID& a, const GUID& b)
{
    // Each GUID is laid out as 16 bytes: Data1 little-endian in 0..3, Data2 and Data3 packed into
    // 4..7, Data4 in 8..15. The comparison therefore covers every field without touching struct
    // padding.
    BYTE pa[16], pb[16];
    StoreLe32(pa, a.Data1);
    StoreLe32(pa + 4, static_cast<DWORD>(a.Data2) | static_cast<DWORD>(a.Data3) << 16);
    __builtin_memcpy(pa + 8, a.Data4, 8);
    StoreLe32(pb, b.Data1);
    StoreLe32(pb + 4, static_cast<DWORD>(b.Data2) | static_cast<DWORD>(b.Data3) << 16);
    __builtin_memcpy(pb + 8, b.Data4, 8);
    // The OR of all 16 byte XORs is zero only when every byte matches. The volatile accumulator
    // keeps the loop from being turned into an early exit.
    volatile BYTE diff = 0;
    for (int i = 0; i < 16; ++i) diff = diff | static_cast<BYTE>(pa[i] ^ pb[i]);
    return diff == 0;
}

} // namespace

// Ids run upward from P2P_FIRST_DYNAMIC_BRIDGE_ID and wrap back to it once 0x7FFFFFFF is reached.
// For example, prev 0x7FFFFFFF gives P2P_FIRST_DYNAMIC_BRIDGE_ID. The compare-exchange retries
// with the fresh value whenever another caller moved s_last first, so two concurrent callers never
// take the same step.
DWORD GenerateBridgeId()
{
    static std::atomic<DWORD> s_last{P2P_FIRST_DYNAMIC_BRIDGE_ID - 1};
    DWORD prev = s_last.load();
    DWORD next;
    do {
        next = prev >= 0x7FFFFFFF ? P2P_FIRST_DYNAMIC_BRIDGE_ID : prev + 1;
    } while (!s_last.compare_exchange_weak(prev, next));
    return next;
}

CP2PTransport::CP2PTransport() = default;

// Timers are killed first so none fires into a half-destroyed object. The sink is cleared before
// the bridges close, so any callback made during Close reaches no session. Because the map is
// swapped out, a lookup made during Close finds no record.
CP2PTransport::~CP2PTransport()
{
    P2PKillAllTimers(this);
    m_pSink = nullptr;
    m_pScheduler.reset();
    BridgeMap bridges;
    bridges.swap(m_bridges);
    for (auto& [id, props] : bridges)
        if (props && props->bridge) props->bridge->Close();
}

// ---- the session's calls ----------------------------------------------------------

HRESULT CP2PTransport::Initialize(CP2PTransportEventSink* sink, const GUID* sessionGuid, IPeerInfo* peerInfo)
{
    // Sink and peer info are stored even when scheduler allocation then fails with E_FAIL. The
    // GUID is optional and is left untouched when null. The session bridge starts out equal to the
    // default bridge id as it stands at this point.
    m_pPeerInfo = peerInfo;
    m_pSink = sink;
    if (sessionGuid) m_sessionGuid = *sessionGuid;
    m_pScheduler.reset(new (std::nothrow) CPacketScheduler(this, this, &m_outgoing));
    if (!m_pScheduler) return E_FAIL;
    m_sessionBridgeId = m_defaultBridgeId;
    m_pScheduler->Run();
    return S_OK;
}

// GetBridgeInfo runs before the duplicate check, and fIPv6 is forced to 0 until a connect reports
// the IPv6 flag. A non-null setup token means the bridge must prove itself with a matching NONCE
// before OnReceived accepts its data. A live record under the same id gives E_UNEXPECTED and the
// new props are freed. A record whose props are empty is simply overwritten.
HRESULT CP2PTransport::AddBridge(CP2PTransportBridge* bridge, const GUID* setupToken)
{
    if (!bridge) return E_INVALIDARG;
    std::unique_ptr<BridgeProps> props(new (std::nothrow) BridgeProps());
    if (!props) return E_OUTOFMEMORY;
    HRESULT hr = bridge->GetBridgeInfo(&props->info);
    if (FAILED(hr)) return hr;
    props->info.fIPv6 = 0;
    if (setupToken) props->setupToken = *setupToken;
    props->bridge = bridge;
    DWORD id = bridge->GetBridgeId();
    auto it = m_bridges.find(id);
    if (it != m_bridges.end() && it->second) return E_UNEXPECTED;
    m_bridges[id] = std::move(props);
    return S_OK;
}

// The record is moved out and erased before Close is called, so anything Close triggers no longer
// finds it. An unknown id does nothing.
void CP2PTransport::RemoveBridge(DWORD bridgeId)
{
    auto it = m_bridges.find(bridgeId);
    if (it == m_bridges.end()) return;
    std::unique_ptr<BridgeProps> props = std::move(it->second);
    m_bridges.erase(it);
    if (props && props->bridge) props->bridge->Close();
}

// Only dynamic ids of the direct kind qualify. The walk stops after the first removal because
// erasing from the map invalidates the loop's iterator.
void CP2PTransport::RemoveDirectBridge()
{
    for (auto& [id, props] : m_bridges)
        if (id >= P2P_FIRST_DYNAMIC_BRIDGE_ID && props && props->info.kind == P2P_BRIDGE_KIND_DIRECT) {
            RemoveBridge(id);
            return;
        }
}

// Each pass takes the lowest id. An entry that has a bridge goes through the disconnected state
// change, whose RemoveBridge erases it; an empty entry is erased directly. Every pass therefore
// shrinks the map, and the loop ends.
void CP2PTransport::RemoveAllBridges()
{
    while (!m_bridges.empty()) {
        auto it = m_bridges.begin();
        if (it->second && it->second->bridge)
            OnTransportBridgeStateChange(it->first, eBridgeDisconnected, S_OK, 0);
        else
            m_bridges.erase(it);
    }
}

// The first argument is ignored. The lowest-id bridge of the given kind becomes the session
// bridge; the default bridge, which SendEx uses, stays as it is.
HRESULT CP2PTransport::SelectBridgeByKind(DWORD, DWORD kind)
{
    for (auto& [id, props] : m_bridges)
        if (props && props->info.kind == kind) {
            m_sessionBridgeId = id;
            return S_OK;
        }
    return P2P_E_NO_BRIDGE;
}

// Returns null both for an unknown id and for an entry whose props pointer is empty.
BridgeProps* CP2PTransport::GetBridgeProps(DWORD bridgeId)
{
    auto it = m_bridges.find(bridgeId);
    return it == m_bridges.end() ? nullptr : it->second.get();
}

// Null or empty data is refused, so the header of a data blob always carries a nonzero size.
HRESULT CP2PTransport::SendEx(DWORD sessionId, DWORD cookie, DWORD appId, const BYTE* data, size_t size,
                              DWORD* blobId, DWORD options, DWORD priority)
{
    if (!data || size == 0) return E_INVALIDARG;
    TLPHEADER h{};
    h.sessionId = sessionId;
    h.size = size;
    std::unique_ptr<CMessageBlob> blob(new (std::nothrow) CMessageBlob(h));
    if (!blob) return E_OUTOFMEMORY;
    HRESULT hr = blob->SetData(data, size);
    if (FAILED(hr)) return hr;
    blob->SetOptions(options);
    blob->SetCookie(cookie);
    blob->SetAppId(appId);
    blob->SetPriority(priority);
    DWORD id = 0;
    // Data always queues on the default bridge, not the session bridge. The caller's blobId is
    // written only on success.
    hr = SendHelper(std::move(blob), m_defaultBridgeId, &id, FALSE);
    if (SUCCEEDED(hr) && blobId) *blobId = id;
    return hr;
}

// The session id doubles as the cookie.
HRESULT CP2PTransport::Send(DWORD sessionId, DWORD appId, const BYTE* data, size_t size, DWORD* blobId,
                            DWORD options, DWORD priority)
{
    return SendEx(sessionId, sessionId, appId, data, size, blobId, options, priority);
}

// The blob id is assigned before queueing, so the caller gets it back. While no dynamic bridge is
// the default, an immediate transport timer is set; its context reaches RequestAnyTransport as
// flags. Example: session 300 with direct transport allowed gives context 2, and that bit requests
// a direct setup. Callers must pass a non-null blobId; every caller here passes a local.
HRESULT CP2PTransport::SendHelper(std::unique_ptr<CMessageBlob> blob, DWORD bridgeId, DWORD* blobId, BOOL prepend)
{
    DWORD id = NextBlobId();
    blob->SetBlobId(id);
    if (m_defaultBridgeId < P2P_FIRST_DYNAMIC_BRIDGE_ID) {
        DWORD session = blob->GetSessionId();
        DWORD context = session > 255 && IsDirectTransportAllowed(session) ? 2 : 0;
        P2PSetTimer(this, P2P_TIMER_TRANSPORT, 0, context);
    }
    // Control packets pass prepend TRUE and data passes FALSE. The scheduler is signalled only
    // after a successful queue.
    HRESULT hr = m_outgoing.QueueBlob(std::move(blob), bridgeId, prepend);
    if (hr == S_FALSE) hr = E_INVALIDARG; // another session's blob: refused, never sent
    if (FAILED(hr)) return hr;
    *blobId = id;
    SignalScheduler();
    return S_OK;
}

HRESULT CP2PTransport::SendControlPacket(const TLPHEADER& header, DWORD bridgeId, DWORD appId)
{
    // Refused when the flags hold nothing outside the 0x30 mask.
    if ((header.flags & ~0x30u) == 0) return E_INVALIDARG;
    std::unique_ptr<CMessageBlob> blob(new (std::nothrow) CMessageBlob(header));
    if (!blob) return E_OUTOFMEMORY;
    if (appId) blob->SetAppId(appId);
    DWORD id;
    return SendHelper(std::move(blob), bridgeId, &id, TRUE);
}

HRESULT CP2PTransport::SendAck(const TLPHEADER& acked, DWORD bridgeId, DWORD appId)
{
    // OnAckReceived reads wordA as the blob id and wordB as the tick count for its round-trip
    // sample, so the acked chunk's wordA comes back in wordB. Copying the RAK bit lets the peer
    // tell the answer to a RAK from a plain ACK.
    TLPHEADER h{};
    h.sessionId = acked.sessionId;
    h.flags = TLP_ACK | (acked.flags & TLP_RAK);
    h.wordA = acked.blobId;
    h.wordB = acked.wordA;
    h.wordC = acked.size;
    return SendControlPacket(h, bridgeId, appId);
}

HRESULT CP2PTransport::SendErr(DWORD sessionId, DWORD blobId, HRESULT hr, uint64_t size, DWORD bridgeId)
{
    TLPHEADER h{};
    h.sessionId = sessionId;
    h.flags = TLP_ERR;
    h.wordA = blobId;
    // The HRESULT travels bit for bit in wordB; OnReceived casts it back.
    h.wordB = static_cast<DWORD>(hr);
    h.wordC = size;
    return SendControlPacket(h, bridgeId, 0);
}

// Asks for a blob being received from the offset it has reached.
HRESULT CP2PTransport::SendNak(DWORD sessionId, DWORD blobId)
{
    TLPHEADER h{};
    h.sessionId = sessionId;
    h.flags = TLP_NAK;
    h.wordA = blobId;
    // The peer's NAK handler rewinds the blob to this offset.
    h.wordC = m_incoming.GetExpectedOffset(sessionId, blobId);
    DWORD now = P2PGetTickCount();
    // A zero time means "no NAK outstanding" to OnDataReceived, so a tick count of 0 is stored as
    // 1.
    m_lastNakTime = now ? now : 1;
    return SendControlPacket(h, m_defaultBridgeId, 0);
}

HRESULT CP2PTransport::SendCan(DWORD sessionId, DWORD blobId)
{
    TLPHEADER h{};
    h.sessionId = sessionId;
    h.flags = TLP_CAN;
    // The peer's CAN handler reports the cancellation, drops its partial blob and records the id
    // in its ring.
    h.wordA = blobId;
    HRESULT hr = SendControlPacket(h, m_defaultBridgeId, 0);
    if (FAILED(hr)) P2PTrace("%hs@%p: CAN for blob %u hr=0x%x", "CP2PTransport::SendCan", this, blobId, hr);
    return hr;
}

HRESULT CP2PTransport::SendRak()
{
    // Session and blob id stay 0. The peer answers with an ACK that carries the RAK bit, which
    // OnAckReceived treats as the end of a RAK round.
    TLPHEADER h{};
    h.flags = TLP_RAK;
    return SendControlPacket(h, m_defaultBridgeId, 0);
}

HRESULT CP2PTransport::CancelSend(DWORD sessionId, DWORD blobId)
{
    // Only a blob still in the outgoing queue can be cancelled; any other blob gives E_INVALIDARG.
    // Its timer and unacked record go before the peer is told.
    std::unique_ptr<CMessageBlob> blob = m_outgoing.RemoveAndReturnBlob(sessionId, blobId);
    if (!blob) return E_INVALIDARG;
    P2PKillTimer(this, P2P_TIMER_NO_ACK, blobId);
    auto u = FindUnacked(blobId);
    if (u != m_unacked.end()) EraseUnacked(u);
    return SendCan(sessionId, blobId);
}

HRESULT CP2PTransport::GetTransportInfo(DWORD, P2PTRANSPORTINFO* info)
{
    BridgeProps* props = GetBridgeProps(m_sessionBridgeId);
    if (!props || !info) return E_FAIL;
    info->kind = props->info.kind;
    info->maxChunkSize = props->info.maxChunkSize;
    info->window = props->info.window;
    // A measured SRTT wins; before the first sample the bridge's default RTT is reported.
    info->rtt = m_srtt ? m_srtt : props->info.defaultRtt;
    return S_OK;
}

void CP2PTransport::FailTransport(DWORD blobId)
{
    // Blob id 0 stands for every session.
    if (blobId == 0)
        OnAllSessionsTransportFailure(P2P_E_TRANSPORT_FAILURE);
    else
        OnSingleSessionTransportFailure(P2P_E_TRANSPORT_FAILURE, blobId);
}

void CP2PTransport::FailAllSendsAndReceives(DWORD sessionId)
{
    // Once the sink is cleared, OnReceived, OnSent and the event forwarders stop notifying the
    // session.
    m_pSink = nullptr;
    m_sessionBridgeId = 0;
    m_srtt = 0;
    FailAllSends(sessionId);
    FailAllReceives(sessionId);
}

HRESULT CP2PTransport::RequestAnyTransport(DWORD flags)
{
    // Every path returns a success code; the outcome of the direct request is not passed on.
    if (m_defaultBridgeId >= P2P_FIRST_DYNAMIC_BRIDGE_ID) return S_OK;
    if (IsTransportSetupPending()) {
        P2PTrace("%hs@%p: set-up pending", "CP2PTransport::RequestAnyTransport", this);
        return S_OK;
    }
    // Bit 2 comes from SendHelper's timer context. Fewer than two failed direct setups are
    // required to try again.
    if ((flags & 2) && m_failedDirectSetups < 2) {
        HRESULT hr = RequestDirectAndOrSecureTransport(0);
        if (m_failedDirectSetups == 0 && SUCCEEDED(hr)) return hr;
    }
    return S_OK;
}

// A bridge may fail inside any of these calls: its state 3 erases its record
// at once, and the session's failure steps may close other bridges too. So
// the walk goes by id, looking each bridge up again, and reaches only the
// bridges that were there when it began.
template <typename Call>
void CP2PTransport::CallEachBridge(Call call)
{
    // Example: with ids {1, 5, 9}, last is 9. The walk visits 1, then looks up from 2 and finds 5,
    // then from 6 and finds 9, then stops at 10. If the call on 1 removed 5, the lookup from 2
    // lands on 9 instead. Bridges added above 9 are never reached.
    if (m_bridges.empty()) return;
    const DWORD last = m_bridges.rbegin()->first;
    for (DWORD next = 0; next <= last;) {
        auto it = m_bridges.lower_bound(next);
        if (it == m_bridges.end() || it->first > last) return;
        next = it->first + 1;
        if (it->second && it->second->bridge) call(it->second->bridge);
    }
}

// Each bridge present when the walk began gets the peer's connecting endpoints.
void CP2PTransport::OnPeerConnectingEndpoints(const P2PEndpointList& endpoints, WORD portRangeEnd)
{
    CallEachBridge([&](CP2PTransportBridge* bridge) {
        bridge->PunctureHolesToUpdatedConnectingEndPoints(endpoints, portRangeEnd);
    });
}

void CP2PTransport::OnPeerUDPSwitch(const P2PEndpointList& endpoints)
{
    CallEachBridge([&](CP2PTransportBridge* bridge) { bridge->OnBridgePeerUDPSwitch(endpoints); });
}

void CP2PTransport::OnPeerUpdatedListeningEndpoints(const P2PEndpointList& endpoints)
{
    CallEachBridge([&](CP2PTransportBridge* bridge) { bridge->ConnectToUpdatedListeningEndpoints(endpoints); });
}

void CP2PTransport::OnPeerListenerConnectorSwitch()
{
    CallEachBridge([](CP2PTransportBridge* bridge) { bridge->InitiateListenerConnectorSwitch(); });
}

// ---- NAT-traversal events, forwarded to the session -------------------------------

void CP2PTransport::OnListening(const P2PEndpointList& listening, DWORD contextLow, DWORD contextHigh)
{
    // These forwarders check the sink because FailAllSendsAndReceives and the destructor clear it.
    if (m_pSink) m_pSink->OnListening(contextLow, contextHigh, listening);
}
void CP2PTransport::OnConnectingEndpoints(const P2PEndpointList& connecting, WORD portRangeEnd)
{
    if (m_pSink) m_pSink->OnConnectingEndpoints(connecting, portRangeEnd);
}
void CP2PTransport::OnUpdatedListeningEndpoints(const P2PEndpointList& listening)
{
    if (m_pSink) m_pSink->OnUpdatedListeningEndpoints(listening);
}
void CP2PTransport::OnListenerConnectorSwitch()
{
    if (m_pSink) m_pSink->OnListenerConnectorSwitch();
}
void CP2PTransport::OnUDPSwitchListeningEndpoints(const P2PEndpointList& listening)
{
    if (m_pSink) m_pSink->OnUDPSwitchListeningEndpoints(listening);
}

// ---- sent chunks --------------------------------------------------------------------

HRESULT CP2PTransport::OnSent(HRESULT hr, DWORD bridgeId, const BYTE* chunk, size_t length, DWORD blobId)
{
    // Called once for each chunk a bridge has sent. The scheduler is signalled for the next chunk;
    // with no scheduler, the result is E_FAIL and the chunk counts as failed.
    if (!chunk || length < TLP_HEADER_SIZE) return E_INVALIDARG;
    TLPHEADER h;
    UnpackTlpHeader(chunk, &h);
    HRESULT result = S_OK;
    bool failed = false;
    if (m_pScheduler) {
        m_pScheduler->SignalDataToSend();
    } else {
        result = E_FAIL;
        failed = true;
    }
    if (FAILED(hr)) {
        // A failed send on the default bridge fails the blob outright. On another bridge, a
        // successful rewind lets the blob go again, and `resent` then keeps it from being freed
        // below.
        if (bridgeId == m_defaultBridgeId || FAILED(m_outgoing.RewindBlob(h.sessionId, blobId, h.offset)))
            failed = true;
    } else if (failed) {
        hr = result;
    }
    bool resent = FAILED(hr) && !failed;
    // Example: offset 1000, payload 500 and size 1500 give end 1500, the last chunk. That arms the
    // no-ACK timer and records the blob as unacked.
    uint64_t end = h.offset + h.payloadLength;
    // Chunks longer than a header carry payload. A header-only chunk is a control packet, freed
    // once sent if any flag in the 0x1CF mask is set and it is not being resent.
    if (length > TLP_HEADER_SIZE) {
        // Without a sink, no timer is armed and no unacked record is made.
        if (!m_pSink) return result;
        // No search on the common path: the blob is looked up only when it
        // failed or reports progress.
        if (failed) {
            FailQueuedBlob(hr, blobId, end);
        } else if (SUCCEEDED(hr) && end >= h.size) {
            P2PSetTimer(this, P2P_TIMER_NO_ACK, m_ackTimeout, blobId);
            auto u = FindUnacked(blobId);
            if (u != m_unacked.end()) {
                u->timeSent = P2PGetTickCount();
                u->bridgeId = bridgeId;
                u->fTimerArmed = true;
            } else {
                AddUnacked({h.sessionId, blobId, P2PGetTickCount(), bridgeId, h.size, true});
            }
        } else if (SUCCEEDED(hr) && (h.flags & TLP_DELIVER_PARTIAL) && m_outgoing.FindBlob(h.sessionId, blobId)) {
            RaiseOnSend(hr, blobId, end, h.size);
        }
    } else if (!resent && (h.flags & 0x1CF)) {
        m_outgoing.FreeBlob(bridgeId, h.sessionId, blobId);
    }
    return result;
}

void CP2PTransport::FailQueuedBlob(HRESULT hr, DWORD blobId, uint64_t bytesSent)
{
    // The total size is read before FreeBlob, since the pointer is not used after that. An unknown
    // blob reports nothing, so a second failure raises no second report.
    CMessageBlob* blob = m_outgoing.FindBlob(0, blobId);
    if (!blob) return;
    uint64_t size = blob->GetTotalSize();
    P2PKillTimer(this, P2P_TIMER_NO_ACK, blobId);
    auto u = FindUnacked(blobId);
    if (u != m_unacked.end()) EraseUnacked(u);
    m_outgoing.FreeBlob(0, 0, blobId);
    RaiseOnSend(hr, blobId, bytesSent, size);
}

// ---- received chunks ------------------------------------------------------------------

HRESULT CP2PTransport::OnReceived(HRESULT hr, DWORD bridgeId, const BYTE* data, size_t length, DWORD appId)
{
    // A failed receive is dropped with S_FALSE. A header that does not parse gives E_OUTOFMEMORY.
    if (FAILED(hr)) return S_FALSE;
    // The header is read where it lies; a data chunk's payload goes straight
    // from the bridge's bytes into its blob.
    TLPHEADER h;
    if (FAILED(CMessageChunk::ParseHeader(data, length, &h))) return E_OUTOFMEMORY;
    const BYTE* payload = data + TLP_HEADER_SIZE;
    size_t payloadLength = length - TLP_HEADER_SIZE;

    // NONCE is handled before the token check below, because it is what clears the token.
    if (h.flags & TLP_NONCE) {
        OnBridgeNonceReceived(bridgeId, h);
        return S_OK;
    }
    BridgeProps* props = GetBridgeProps(bridgeId);
    if (!props) return P2P_E_NO_BRIDGE;
    // Any chunk other than a NONCE on a bridge with a pending token fails that bridge.
    if (props->setupToken != GUID_NULL) {
        P2PTrace("%hs@%p: data before the nonce on bridge %u", "CP2PTransport::OnReceived", this, bridgeId);
        OnTransportBridgeStateChange(bridgeId, eBridgeConnectFailed, P2P_E_CONNECTION_RESET, 0);
        return P2P_E_CONNECTION_RESET;
    }
    m_lastHeardTime = P2PGetTickCount(); // the peer, on a bridge that proved itself
    // Control chunks skip the ring. Example: blob 42 was delivered with S_OK and the peer resends
    // its tail after a lost ACK. The chunk with offset + payload == size is acked again, while a
    // middle chunk is only dropped.
    if (!IsControlChunk(h)) {
        // A chunk of a blob received (or failed) lately. Its first chunk, or
        // one that ends the blob (the tail a RAK round sends again after a
        // lost ACK), is answered as the blob ended here; others are dropped.
        const RingEntry* seen = FindInRing(h.blobId);
        if (seen) {
            if (h.offset == 0 || h.offset + h.payloadLength == h.size) {
                if (seen->hr == S_OK)
                    SendAck(h, bridgeId, appId);
                else
                    SendErr(h.sessionId, h.blobId, seen->hr, h.size, bridgeId);
            }
            return S_FALSE;
        }
    }
    // Flags are tested in a fixed order: CLOSE, ACK, RAK, NAK, CAN, ERR, and the first one set
    // decides. ACK comes before RAK, so the peer's answer to a RAK (ACK with the RAK bit) goes to
    // OnAckReceived.
    if (h.flags & TLP_CLOSE) {
        FailAllSends(h.sessionId);
        if (m_pSink) m_pSink->OnSessionClosed(h.sessionId);
        return S_OK;
    }
    if (h.flags & TLP_ACK) {
        OnAckReceived(h, bridgeId);
        return S_OK;
    }
    if (h.flags & TLP_RAK) {
        HRESULT ackHr = SendAck(h, bridgeId, appId);
        if (FAILED(ackHr)) P2PTrace("%hs@%p: ACK of RAK hr=0x%x", "CP2PTransport::OnReceived", this, ackHr);
        return ackHr;
    }
    if (h.flags & TLP_NAK) {
        // wordC is the receiver's expected offset from its SendNak. A sender that no longer holds
        // the blob answers with CAN so the receiver stops waiting.
        HRESULT rw = m_outgoing.RewindBlob(h.sessionId, h.wordA, h.wordC);
        SignalScheduler();
        if (rw == P2P_E_BLOB_NOT_FOUND) SendCan(h.sessionId, h.wordA);
        return S_OK;
    }
    if (h.flags & TLP_CAN) {
        // The ring entry makes later chunks of this blob drop. The first outcome stands: a blob
        // already delivered keeps its S_OK.
        RaiseOnReceive(P2P_E_RECEIVE_CANCELLED, h.sessionId, h.wordA);
        m_incoming.FreeBlob(h.sessionId, h.wordA);
        EndReceive(h.wordA);
        AddToRing(h.wordA, P2P_E_RECEIVE_CANCELLED);
        return S_OK;
    }
    if (h.flags & TLP_ERR) {
        HRESULT err = static_cast<HRESULT>(h.wordB);
        CMessageBlob* blob = m_outgoing.FindBlob(h.sessionId, h.wordA);
        // Cookie and session are read before FailQueuedBlob frees the blob. An unknown blob leaves
        // cookie 0, so no transport error is raised.
        DWORD cookie = blob ? blob->GetCookie() : 0;
        DWORD session = blob ? blob->GetSessionId() : h.sessionId;
        if (blob) FailQueuedBlob(err, h.wordA, 0);
        if (cookie) OnTransportError(err, cookie, h.wordA, session);
        return S_OK;
    }
    OnDataReceived(h, payload, payloadLength, bridgeId, appId);
    return S_OK;
}

HRESULT CP2PTransport::CheckSetupNonce(DWORD bridgeId, const BYTE* chunk, size_t length)
{
    BridgeProps* props = GetBridgeProps(bridgeId);
    if (!props) return P2P_E_NO_BRIDGE;
    // S_FALSE means no token is pending, so there is nothing to check. A null chunk, an unparsable
    // header, a chunk that is not a NONCE and a token mismatch all give P2P_E_NONCE_MISMATCH.
    if (props->setupToken == GUID_NULL) return S_FALSE;
    TLPHEADER h;
    if (!chunk || FAILED(CMessageChunk::ParseHeader(chunk, length, &h)) || !(h.flags & TLP_NONCE) ||
        !TokensEqual(GetNonceToken(h), props->setupToken))
        return P2P_E_NONCE_MISMATCH;
    return S_OK;
}

void CP2PTransport::OnBridgeNonceReceived(DWORD bridgeId, const TLPHEADER& header)
{
    // Id 0 and the default bridge never run the nonce check.
    if (bridgeId == 0 || bridgeId == m_defaultBridgeId) return;
    BridgeProps* props = GetBridgeProps(bridgeId);
    if (!props) return;
    if (!TokensEqual(GetNonceToken(header), props->setupToken)) {
        P2PTrace("%hs@%p: nonce mismatch on bridge %u", "CP2PTransport::OnBridgeNonceReceived", this, bridgeId);
        OnTransportBridgeStateChange(bridgeId, eBridgeConnectFailed, P2P_E_NONCE_MISMATCH, 0);
        return;
    }
    // Clearing the token lets OnReceived accept this bridge's data. Being active makes it a
    // candidate when FindAndMigrateToNewDefaultBridge picks the bridge with the highest coolness.
    m_failedDirectSetups = 0;
    props->fActive = true;
    props->setupToken = GUID_NULL;
    if (SUCCEEDED(FindAndMigrateToNewDefaultBridge())) m_ackState = P2P_ACK_FLOWING;
}

void CP2PTransport::OnAckReceived(const TLPHEADER& h, DWORD bridgeId)
{
    // Any ACK shows the peer is alive, so the ACK state returns to flowing and the last-chance RAK
    // repeats stop.
    SignalScheduler();
    m_ackState = P2P_ACK_FLOWING;
    P2PKillTimer(this, P2P_TIMER_RAK_REPEAT, 0);
    DWORD now = P2PGetTickCount();
    if (h.flags & TLP_RAK) {
        // The peer answers our RAK: every blob that has waited long enough
        // sends its tail again, which the peer acknowledges or NAKs.
        P2PKillTimer(this, P2P_TIMER_NO_ACK, 0);
        m_fRakRound = false;
        // Example: SRTT 200 ms gives 800. A blob sent 1000 ms ago is rewound to size minus
        // P2P_RAK_RESEND_TAIL (0 when smaller), so the peer sees a chunk that ends the blob and
        // answers it from its ring if the blob already arrived.
        uint64_t waited = 4ull * m_srtt;
        for (auto& u : m_unacked) {
            // The difference is taken in DWORD, so it stays right across a wrap of the tick count.
            if (static_cast<uint64_t>(static_cast<DWORD>(now - u.timeSent)) > waited) {
                uint64_t offset = u.size > P2P_RAK_RESEND_TAIL ? u.size - P2P_RAK_RESEND_TAIL : 0;
                m_outgoing.RewindBlob(u.sessionId, u.blobId, offset);
            } else if (!u.fTimerArmed) {
                // Its timer went with the RAK round: without one it could
                // never complete nor fail.
                P2PSetTimer(this, P2P_TIMER_NO_ACK, m_ackTimeout, u.blobId);
                u.fTimerArmed = true;
            }
        }
        SignalScheduler();
    }
    // Round-trip sample in 64 bits; samples that are negative or beyond the
    // cap are no measurement, so 4 x SRTT cannot wrap.
    int64_t sample = static_cast<int32_t>(now - h.wordB);
    // Example: now 5 and wordB 0xFFFFFFFB give sample 10 across the wrap. With SRTT 200 and sample
    // 280, the 1/8 smoothing gives 210. The timeout is then raised to 840 if larger, never lowered
    // here, and capped at P2P_MAX_ACK_TIMEOUT.
    if (sample >= 0 && sample <= P2P_MAX_ACK_TIMEOUT) {
        int64_t srtt = m_srtt;
        srtt = srtt == 0 ? sample : srtt + ((sample - srtt) >> 3);
        m_srtt = static_cast<DWORD>(srtt);
        uint64_t timeout = 4ull * m_srtt;
        if (timeout > m_ackTimeout) m_ackTimeout = static_cast<DWORD>(timeout);
        if (m_ackTimeout > P2P_MAX_ACK_TIMEOUT) m_ackTimeout = P2P_MAX_ACK_TIMEOUT;
    }
    // Only a data blob still queued here completes: a late or repeated ACK,
    // and the ACK of a control packet (the answer to a RAK), raise nothing.
    CMessageBlob* blob = m_outgoing.FindBlob(h.sessionId, h.wordA);
    // Decided before anything is erased or freed. A blob with total size 0 is a control packet.
    bool ours = blob && blob->GetTotalSize() != 0;
    auto u = FindUnacked(h.wordA);
    // The record goes only when the session matches too; the timer is killed either way.
    if (u != m_unacked.end() && u->sessionId == h.sessionId) EraseUnacked(u);
    P2PKillTimer(this, P2P_TIMER_NO_ACK, h.wordA);
    if (ours) {
        // The size is read before FreeBlob releases the blob.
        uint64_t size = blob->GetTotalSize();
        HRESULT fr = m_outgoing.FreeBlob(bridgeId, h.sessionId, h.wordA);
        if (FAILED(fr)) P2PTrace("%hs@%p: free blob %u hr=0x%x", "CP2PTransport::OnAckReceived", this, h.wordA, fr);
        RaiseOnSend(S_OK, h.wordA, size, size);
    }
}

void CP2PTransport::OnDataReceived(const TLPHEADER& h, const BYTE* payload, size_t length, DWORD bridgeId,
                                   DWORD appId)
{
    DWORD blobId = h.blobId;
    // Taken before AppendToQueue, which may create the blob, so "made by this chunk" can be told
    // apart.
    bool known = m_incoming.GetBlobById(h.sessionId, blobId) != nullptr;
    HRESULT hr = m_incoming.AppendToQueue(h, payload, length);
    if (hr == CHUNK_OUT_OF_ORDER) {
        // Made by this chunk: it times out like any other blob.
        if (!known) ArmReceiveTimer(h.sessionId, blobId);
        // While chunks keep arriving out of order, at most one NAK goes per P2P_NAK_INTERVAL. A
        // zero time sends one at once.
        if (m_lastNakTime == 0 || P2PGetTickCount() - m_lastNakTime >= P2P_NAK_INTERVAL)
            SendNak(h.sessionId, blobId);
        return;
    }
    if (FAILED(hr)) {
        P2PTrace("%hs@%p: blob %u refused hr=0x%x", "CP2PTransport::OnDataReceived", this, blobId, hr);
        CMessageBlob* blob = m_incoming.GetBlobById(h.sessionId, blobId);
        // The size comes from the blob when it knows one, otherwise from the header. The session
        // is told, then the peer, then the timer and blob go, and the ring keeps the outcome for
        // repeats.
        uint64_t size = blob && blob->GetTotalSize() ? blob->GetTotalSize() : h.size;
        RaiseOnReceive(hr, h.sessionId, blobId);
        SendErr(h.sessionId, blobId, hr, size, bridgeId);
        EndReceive(blobId);
        m_incoming.FreeBlob(h.sessionId, blobId);
        AddToRing(blobId, hr);
        return;
    }
    // In-order progress clears the NAK throttle.
    m_lastNakTime = 0;
    CMessageBlob* blob = m_incoming.GetBlobById(h.sessionId, blobId);
    bool complete = blob && blob->IsComplete();
    // With partial delivery, the session is told on every in-order chunk, not only at the end.
    if (complete || (h.flags & TLP_DELIVER_PARTIAL)) RaiseOnReceive(S_OK, h.sessionId, blobId);
    if (complete) {
        // The ACK echoes this last chunk's header. The S_OK ring entry lets a resent tail be acked
        // again later.
        SendAck(h, bridgeId, appId);
        EndReceive(blobId);
        AddToRing(blobId, S_OK);
    } else {
        // Called again on every chunk, so the map always holds the blob's session.
        ArmReceiveTimer(h.sessionId, blobId);
    }
}

void CP2PTransport::ArmReceiveTimer(DWORD sessionId, DWORD blobId)
{
    // The timer context carries only the blob id; this map gives OnReceiveTimer the session.
    m_receiveTimers[blobId] = sessionId;
    P2PSetTimer(this, P2P_TIMER_RECEIVE, m_receiveTimeout, blobId);
}

void CP2PTransport::RaiseOnReceive(HRESULT hr, DWORD sessionId, DWORD blobId)
{
    CMessageBlob* blob = m_incoming.GetBlobById(sessionId, blobId);
    if (!blob) return;
    // An unknown blob raises nothing. A complete blob with no bytes and no data is freed without
    // telling the session. The sizes reach the sink cast to DWORD. Only a complete blob or a
    // cancellation is freed here; partial and other failed deliveries leave the freeing to the
    // caller.
    bool complete = SUCCEEDED(hr) && blob->IsComplete() && blob->GetCurrentSize() != 0;
    bool empty = SUCCEEDED(hr) && blob->IsComplete() && blob->GetCurrentSize() == 0 && blob->GetData() == nullptr;
    if (empty) {
        m_incoming.FreeBlob(sessionId, blobId);
        return;
    }
    if (m_pSink)
        m_pSink->OnReceive(hr, blob->GetData(), static_cast<DWORD>(blob->GetCurrentSize()),
                           static_cast<DWORD>(blob->GetTotalSize()));
    // By id: the session may have torn the queue down from inside the call.
    if (complete || hr == P2P_E_RECEIVE_CANCELLED) m_incoming.FreeBlob(sessionId, blobId);
}

// ---- bridges ---------------------------------------------------------------------------

HRESULT CP2PTransport::OnTransportBridgeStateChange(DWORD bridgeId, EBridgeState state, HRESULT hr, DWORD flags)
{
    BridgeProps* props = GetBridgeProps(bridgeId);
    if (!props) return P2P_E_NO_BRIDGE;
    switch (state) {
    case eBridgeConnected:
        if (flags == P2P_BRIDGE_FLAG_IPV6) props->info.fIPv6 = 1;
        if (bridgeId == m_defaultBridgeId) break;
        // Static ids become active at once and may take over as the default. A dynamic bridge
        // first sends a NONCE with its setup token and stays inactive until the peer's nonce
        // passes OnBridgeNonceReceived.
        if (bridgeId < P2P_FIRST_DYNAMIC_BRIDGE_ID) {
            props->fActive = true;
            FindAndMigrateToNewDefaultBridge();
        } else {
            props->fConnected = true;
            TLPHEADER nonce{};
            nonce.flags = TLP_NONCE;
            SetNonceToken(&nonce, props->setupToken);
            SendControlPacket(nonce, bridgeId, 0);
        }
        break;
    case eBridgeConnectFailed: {
        // Copied because RemoveBridge frees props. The session is told only when there is no
        // default bridge or its record still exists.
        const DWORD kind = props->info.kind, type = props->info.type;
        // Read before the record goes: the failing bridge may be the default one.
        const BridgeProps* def = m_defaultBridgeId ? GetBridgeProps(m_defaultBridgeId) : nullptr;
        const bool report = m_defaultBridgeId == 0 || def;
        const DWORD defaultKind = def ? def->info.kind : 0;
        RemoveBridge(bridgeId);
        if (bridgeId != m_defaultBridgeId) {
            // What was queued for it goes with it: its NONCE carries its own
            // setup token, which the peer's default bridge would take for a
            // wrong one. Data blobs (the default bridge's) move on; a bridge
            // with nothing left moves nothing, so no hold-back starts.
            m_outgoing.FreeControlPackets(bridgeId);
            if (m_outgoing.HasBlobsOnBridge(bridgeId)) m_outgoing.MoveBlobsBetweenBridges(bridgeId, m_defaultBridgeId);
        }
        if (m_pSink && report) m_pSink->OnBridgeConnectFailed(kind, type, defaultKind, hr);
        // A failing default bridge is replaced after the session hears of the failure.
        if (bridgeId == m_defaultBridgeId) FindAndMigrateToNewDefaultBridge();
        break;
    }
    case eBridgeDisconnected:
        RemoveBridge(bridgeId);
        // Migration moves the default bridge's queued blobs itself; any other bridge hands its
        // blobs to the default.
        if (bridgeId == m_defaultBridgeId)
            FindAndMigrateToNewDefaultBridge();
        else if (m_outgoing.HasBlobsOnBridge(bridgeId))
            m_outgoing.MoveBlobsBetweenBridges(bridgeId, m_defaultBridgeId);
        break;
    default:
        break;
    }
    return E_NOTIMPL;
}

HRESULT CP2PTransport::FindAndMigrateToNewDefaultBridge()
{
    // The strict > keeps the lower id on a tie, and a bridge with coolness 0 is never picked.
    // Example: active bridges with coolness 3 and 5 pick the one with 5.
    DWORD best = 0, bestCoolness = 0;
    for (auto& [id, props] : m_bridges)
        if (props && props->fActive && props->info.baseCoolness > bestCoolness) {
            best = id;
            bestCoolness = props->info.baseCoolness;
        }
    DWORD old = m_defaultBridgeId;
    if (best != 0 && best == old) return S_OK;
    // When no bridge is left, a static old default with queued or unacked work sets an immediate
    // transport timer with context 0.
    if (best == 0 && old < P2P_FIRST_DYNAMIC_BRIDGE_ID &&
        (m_outgoing.HasBlobsOnBridge(old) || !m_unacked.empty()))
        P2PSetTimer(this, P2P_TIMER_TRANSPORT, 0, 0);
    // Blobs move even when best is 0.
    m_outgoing.MoveBlobsBetweenBridges(old, best);
    m_defaultBridgeId = best;
    HRESULT hr = S_OK;
    BridgeProps* props = best ? GetBridgeProps(best) : nullptr;
    if (best && !props) {
        hr = P2P_E_NO_BRIDGE;
    } else if (m_pSink) {
        if (props) {
            // A direct bridge's info is read again before the kind and type are reported.
            if (props->info.kind == P2P_BRIDGE_KIND_DIRECT && props->bridge) props->bridge->GetBridgeInfo(&props->info);
            m_pSink->OnTransportChange(props->info.kind, props->info.type,
                                       props->info.fIPv6 ? P2P_BRIDGE_FLAG_IPV6 : 0);
        } else {
            m_pSink->OnTransportChange(0, 0, 0);
        }
    }
    m_sessionBridgeId = m_defaultBridgeId;
    // With no default bridge the ACK state falls to none, and the next no-ACK timeout moves it to
    // RAK sent.
    m_ackState = m_defaultBridgeId ? P2P_ACK_FLOWING : P2P_ACK_NONE;
    if (m_defaultBridgeId) SignalScheduler();
    return hr;
}

// ---- timers ------------------------------------------------------------------------------

void CP2PTransport::OnTimer(UINT eventId, UINT, DWORD context)
{
    // For the no-ACK timer the context is a blob id, or 0 for a RAK round; for the receive timer
    // it is a blob id; for the transport timer it is RequestAnyTransport's flags.
    switch (eventId) {
    case P2P_TIMER_NO_ACK:
        OnNoAckTimer(context);
        break;
    case P2P_TIMER_RECEIVE:
        OnReceiveTimer(context);
        break;
    case P2P_TIMER_TRANSPORT:
        // Killed first, so each transport timer fires once.
        P2PKillTimer(this, P2P_TIMER_TRANSPORT, context);
        if (m_pPeerInfo) RequestAnyTransport(context);
        break;
    case P2P_TIMER_RAK_REPEAT:
        // Repeats itself until an ACK ends the last chance or nothing waits.
        if (m_ackState != P2P_ACK_LAST_CHANCE || m_defaultBridgeId == 0 || m_unacked.empty())
            P2PKillTimer(this, P2P_TIMER_RAK_REPEAT, 0);
        else
            SendRak();
        break;
    default:
        P2PTrace("%hs@%p: timer %u", "CP2PTransport::OnTimer", this, eventId);
        break;
    }
}

void CP2PTransport::OnNoAckTimer(DWORD context)
{
    // The states run flowing, RAK sent, last chance, and then failure; any ACK brings flowing
    // back. Example: blob 7 times out while flowing. Its timer stops, a RAK goes out, and round
    // timer 0 is set. Silence fires timer 0 in RAK sent, which sends another RAK and gives the
    // last chance. A third silence fails every session.
    if (m_ackState == P2P_ACK_NONE) m_ackState = P2P_ACK_RAK_SENT;
    // A record with its timer stopped is re-armed by OnAckReceived when the RAK is answered.
    auto noteStopped = [&] {
        auto u = context ? FindUnacked(context) : m_unacked.end();
        if (u != m_unacked.end()) u->fTimerArmed = false;
    };
    if (context != 0 && m_fRakRound && m_ackState != P2P_ACK_FLOWING) {
        // A RAK round for every waiting blob is under way: its answer rewinds
        // this blob too, its silence fails them all. Failing this blob now
        // would report a failure while the peer may well be answering.
        P2PKillTimer(this, P2P_TIMER_NO_ACK, context);
        noteStopped();
        return;
    }
    switch (m_ackState) {
    case P2P_ACK_FLOWING:
        P2PKillTimer(this, P2P_TIMER_NO_ACK, context);
        noteStopped();
        SendRak();
        P2PSetTimer(this, P2P_TIMER_NO_ACK, m_ackTimeout, 0);
        m_fRakRound = true;
        // Without a default bridge the first step goes straight to last chance.
        m_ackState = m_defaultBridgeId ? P2P_ACK_RAK_SENT : P2P_ACK_LAST_CHANCE;
        break;
    case P2P_ACK_RAK_SENT:
        SendRak();
        P2PSetTimer(this, P2P_TIMER_NO_ACK, P2P_LAST_CHANCE_TIMEOUT, context);
        if (context == 0) m_fRakRound = true;
        m_ackState = P2P_ACK_LAST_CHANCE;
        // Two RAKs are few on a link that loses a packet now and then: the
        // last chance asks again every 10 s, and any answer ends it.
        if (m_defaultBridgeId) P2PSetTimer(this, P2P_TIMER_RAK_REPEAT, P2P_RAK_REPEAT_INTERVAL, 0);
        break;
    default:
        P2PKillTimer(this, P2P_TIMER_NO_ACK, context);
        noteStopped();
        if (context == 0) m_fRakRound = false;
        if (context == 0) P2PKillTimer(this, P2P_TIMER_RAK_REPEAT, 0);
        if (context)
            OnSingleSessionTransportFailure(P2P_E_TRANSPORT_FAILURE, context);
        else
            OnAllSessionsTransportFailure(P2P_E_TRANSPORT_FAILURE);
        break;
    }
}

void CP2PTransport::OnReceiveTimer(DWORD blobId)
{
    // Killed first so the timer fires once. A missing map entry means the receive already ended.
    P2PKillTimer(this, P2P_TIMER_RECEIVE, blobId);
    auto it = m_receiveTimers.find(blobId);
    if (it == m_receiveTimers.end()) return;
    DWORD session = it->second;
    // Example: with a 30000 ms time-out and the peer last heard 5000 ms ago, a NAK goes out and
    // the timer starts again.
    if (P2PGetTickCount() - m_lastHeardTime < m_receiveTimeout) {
        // The peer still talks, so the link carries: the blob's chunks or
        // the NAKs for them were lost, and the sender's RAK rounds may not
        // have reached it yet. Ask for it again instead of failing it; the
        // sender resends from there, or answers with a CAN when it no
        // longer has the blob. Only a peer silent for the whole time-out
        // fails it.
        P2PSetTimer(this, P2P_TIMER_RECEIVE, m_receiveTimeout, blobId);
        SendNak(session, blobId);
        return;
    }
    m_receiveTimers.erase(it);
    CMessageBlob* blob = m_incoming.GetBlobById(session, blobId);
    // Read before the blob is freed below. A failure HRESULT does not make RaiseOnReceive free it.
    uint64_t size = blob ? blob->GetTotalSize() : 0;
    RaiseOnReceive(P2P_E_TIMEOUT, session, blobId);
    SendErr(session, blobId, P2P_E_TIMEOUT, size, m_defaultBridgeId);
    m_incoming.FreeBlob(session, blobId);
    AddToRing(blobId, P2P_E_TIMEOUT);
}

// ---- failures --------------------------------------------------------------------------

void CP2PTransport::OnSingleSessionTransportFailure(HRESULT hr, DWORD blobId)
{
    // The cookie and session are read before FailQueuedBlob frees the blob. OnTransportError is
    // raised only for a nonzero cookie.
    auto u = FindUnacked(blobId);
    if (u != m_unacked.end()) {
        P2PKillTimer(this, P2P_TIMER_NO_ACK, blobId);
        EraseUnacked(u);
    }
    CMessageBlob* blob = m_outgoing.FindBlob(0, blobId);
    if (!blob) return;
    DWORD cookie = blob->GetCookie(), session = blob->GetSessionId();
    if (cookie) OnTransportError(hr, cookie, blobId, session);
    FailQueuedBlob(hr, blobId, 0);
}

void CP2PTransport::OnAllSessionsTransportFailure(HRESULT hr)
{
    // Swapping the list out and clearing the index first means FailQueuedBlob's FindUnacked finds
    // nothing to erase while the walk goes on. Only blobs with an unacked record are failed here.
    std::list<UnackedBlob> unacked;
    unacked.swap(m_unacked);
    m_unackedIndex.clear();
    for (auto& u : unacked) {
        P2PKillTimer(this, P2P_TIMER_NO_ACK, u.blobId);
        CMessageBlob* blob = m_outgoing.FindBlob(u.sessionId, u.blobId);
        if (!blob) continue;
        DWORD cookie = blob->GetCookie(), session = blob->GetSessionId();
        if (cookie) OnTransportError(hr, cookie, u.blobId, session);
        FailQueuedBlob(hr, u.blobId, 0);
    }
    // Ids are gathered first and each blob is looked up again, because RaiseOnReceive may free
    // blobs that the returned pointers refer to.
    std::vector<DWORD> ids;
    for (CMessageBlob* b : m_incoming.GetIncompleteBlobs()) ids.push_back(b->GetBlobId());
    for (DWORD id : ids) {
        CMessageBlob* b = m_incoming.GetBlobById(0, id);
        if (!b) continue;
        DWORD cookie = b->GetCookie(), session = b->GetSessionId();
        RaiseOnReceive(hr, session, id);
        if (cookie) OnTransportError(hr, cookie, id, session);
    }
}

void CP2PTransport::FailAllSends(DWORD sessionId)
{
    // The queue is emptied whole; sessionId narrows only the unacked records dropped afterwards.
    // Killing timer 0 ends any RAK round.
    COutgoingMessageQueue::BlobList all = m_outgoing.TakeAll();
    P2PKillTimer(this, P2P_TIMER_NO_ACK, 0);
    m_fRakRound = false;
    for (auto& blob : all) {
        DWORD id = blob->GetBlobId();
        P2PKillTimer(this, P2P_TIMER_NO_ACK, id);
        if (blob->GetTotalSize() == 0) continue; // control packets: nothing to tell anyone
        SendCan(blob->GetSessionId(), id);
        // The read position stands for the bytes sent so far.
        RaiseOnSend(P2P_E_CONNECTION_RESET, id, blob->GetReadPos(), blob->GetTotalSize());
    }
    // The blobs are destroyed here.
    all.clear();
    for (auto it = m_unacked.begin(); it != m_unacked.end();) {
        // The next node is taken first because erasing invalidates the current iterator.
        auto next = std::next(it);
        if (it->sessionId == sessionId) EraseUnacked(it);
        it = next;
    }
}

void CP2PTransport::FailAllReceives(DWORD)
{
    // The session is not notified here. The peer gets an ERR for each blob, and the blobs are
    // destroyed when the list leaves scope.
    std::list<std::unique_ptr<CMessageBlob>> all = m_incoming.TakeAll();
    for (auto& blob : all) {
        DWORD id = blob->GetBlobId();
        SendErr(blob->GetSessionId(), id, P2P_E_RECEIVE_FAILED, blob->GetTotalSize(), m_defaultBridgeId);
        EndReceive(id);
        AddToRing(id, P2P_E_RECEIVE_FAILED);
    }
}

// ---- small helpers -----------------------------------------------------------------------

void CP2PTransport::EndReceive(DWORD blobId)
{
    // Ends the receive timer and drops its map entry; unknown ids do nothing.
    m_receiveTimers.erase(blobId);
    P2PKillTimer(this, P2P_TIMER_RECEIVE, blobId);
}

void CP2PTransport::AddToRing(DWORD blobId, HRESULT hr)
{
    // A ring of P2P_RECEIVED_RING_SIZE outcomes, indexed by blob id in m_ringSlots.
    if (FindInRing(blobId)) return; // first outcome stands: a late CAN does not undo a delivery
    RingEntry& slot = m_ring[m_ringIndex];
    if (slot.blobId) {
        // The old id's index entry goes only if it still points at this slot.
        auto old = m_ringSlots.find(slot.blobId);
        if (old != m_ringSlots.end() && old->second == m_ringIndex) m_ringSlots.erase(old);
    }
    slot = {blobId, hr};
    // Id 0 is stored but never indexed, and FindInRing rejects it. With a ring of 4, index 3 wraps
    // to 0 next.
    if (blobId) m_ringSlots[blobId] = m_ringIndex;
    m_ringIndex = (m_ringIndex + 1) % P2P_RECEIVED_RING_SIZE;
}

const CP2PTransport::RingEntry* CP2PTransport::FindInRing(DWORD blobId) const
{
    if (blobId == 0) return nullptr;
    auto it = m_ringSlots.find(blobId);
    return it == m_ringSlots.end() ? nullptr : &m_ring[it->second];
}

bool CP2PTransport::IsInReceivedRing(DWORD blobId) const { return FindInRing(blobId) != nullptr; }

std::list<CP2PTransport::UnackedBlob>::iterator CP2PTransport::FindUnacked(DWORD blobId)
{
    // Returns m_unacked.end() for an unknown id, which callers compare against.
    auto it = m_unackedIndex.find(blobId);
    return it == m_unackedIndex.end() ? m_unacked.end() : it->second;
}

void CP2PTransport::AddUnacked(const UnackedBlob& u)
{
    m_unacked.push_back(u);
    // std::list iterators stay valid while other nodes are inserted or erased, so the stored
    // iterator remains usable.
    m_unackedIndex[u.blobId] = std::prev(m_unacked.end());
}

void CP2PTransport::EraseUnacked(std::list<UnackedBlob>::iterator it)
{
    // The index entry is erased first, while the node holding blobId still exists.
    m_unackedIndex.erase(it->blobId);
    m_unacked.erase(it);
}
