// CP2PTransport: reliable delivery of whole messages ("blobs") to the peer over
// one or more bridges.
//
// Sending: a blob is queued on the default bridge's list of the outgoing queue
// and cut into chunks by the packet scheduler; once its last chunk left, it
// waits for the peer's ACK (timer 1). A late ACK is asked for with a RAK; the
// answer rewinds old blobs to their last 500 bytes, which the peer answers
// with an ACK (delivered) or a NAK (resend from there); a peer that stays
// silent through RAK, RAK and 60 s fails the blobs with
// P2P_E_TRANSPORT_FAILURE. The RAK is repeated every 10 s of those last
// 60 s, so that one lost RAK or answer too many does not fail a link that
// still carries.
//
// Receiving: chunks are appended in order to their blob; a gap is answered
// with a NAK (at most one a second), a complete blob is delivered to the
// session and acknowledged, and its id enters a ring of the 256 blobs
// received last, so that duplicates are answered (ACK or, for a blob that
// failed here, ERR) instead of delivered again. A blob that makes no progress
// for 120 s (timer 2) is asked for again with a NAK while the peer still
// talks, and fails once the peer has been silent that long.
//
// Bridges: each new dynamic bridge proves itself with a NONCE carrying its
// setup token before it carries data; the fActive bridge with the highest
// base coolness is the default bridge, and blobs queued on a bridge that goes
// away move to the next default bridge.
//
// Abstract: the master session derives from it and implements the four pure
// operations; events reach the session through CP2PTransportEventSink. Main
// thread only; events may re-enter the transport (a session may send from
// inside OnReceive), so nothing is held across a call into the session.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <unordered_map>

#include "IncomingMessageQueue.h"
#include "OutgoingMessageQueue.h"
#include "PacketScheduler.h"
#include "TransportBridge.h"
#include "WindowedTimerHandler.h"

class IPeerInfo;

constexpr DWORD P2P_FIRST_DYNAMIC_BRIDGE_ID = 256;
constexpr DWORD P2P_DEFAULT_ACK_TIMEOUT = 30000;
constexpr DWORD P2P_MAX_ACK_TIMEOUT = 90000;
constexpr DWORD P2P_LAST_CHANCE_TIMEOUT = 60000;
constexpr DWORD P2P_RECEIVE_TIMEOUT = 120000;
constexpr DWORD P2P_NAK_INTERVAL = 1000;
// RAKs repeat at this interval while the last chance runs.
constexpr DWORD P2P_RAK_REPEAT_INTERVAL = 10000;
// Bytes sent again at the end of each old blob when a RAK is answered.
constexpr uint64_t P2P_RAK_RESEND_TAIL = 500;
constexpr size_t P2P_RECEIVED_RING_SIZE = 256;

// Windowed timers of the transport.
constexpr UINT P2P_TIMER_NO_ACK = 1;      // context: blob id, or 0 after a RAK
constexpr UINT P2P_TIMER_RECEIVE = 2;     // context: blob id
constexpr UINT P2P_TIMER_TRANSPORT = 4;   // context: RequestAnyTransport flags
constexpr UINT P2P_TIMER_RAK_REPEAT = 5;  // context 0

// ACK states.
constexpr DWORD P2P_ACK_NONE = 0;
constexpr DWORD P2P_ACK_FLOWING = 1;
constexpr DWORD P2P_ACK_RAK_SENT = 2;
constexpr DWORD P2P_ACK_LAST_CHANCE = 3;

// Process-wide ids of dynamic bridges: 256 upwards, back to 256 after 2^31 - 1.
DWORD GenerateBridgeId();

class CP2PTransport : public CP2PTransportBridgeEventSink,
                      public CP2PTransportPacketSchedulerSink,
                      public WindowedTimerHandler {
public:
    CP2PTransport();
    // Closes every bridge, frees every record and blob.
    ~CP2PTransport() override;
    CP2PTransport(const CP2PTransport&) = delete;
    CP2PTransport& operator=(const CP2PTransport&) = delete;

    // ---- the session's calls -------------------------------------------------
    HRESULT Initialize(CP2PTransportEventSink* sink, const GUID* sessionGuid, IPeerInfo* peerInfo);
    // Takes the bridge into the map (not yet active). E_UNEXPECTED for an id
    // already there; the bridge's GetBridgeInfo failure.
    HRESULT AddBridge(CP2PTransportBridge* bridge, const GUID* setupToken);
    // Closes the bridge and drops its record; an unknown id does nothing.
    void RemoveBridge(DWORD bridgeId);
    void RemoveDirectBridge();
    void RemoveAllBridges();
    HRESULT SelectBridgeByKind(DWORD reserved, DWORD kind);
    BridgeProps* GetBridgeProps(DWORD bridgeId);
    HRESULT SendEx(DWORD sessionId, DWORD cookie, DWORD appId, const BYTE* data, size_t size, DWORD* blobId,
                   DWORD options, DWORD priority);
    virtual HRESULT Send(DWORD sessionId, DWORD appId, const BYTE* data, size_t size, DWORD* blobId, DWORD options,
                         DWORD priority);
    virtual HRESULT CancelSend(DWORD sessionId, DWORD blobId);
    virtual HRESULT GetTransportInfo(DWORD reserved, P2PTRANSPORTINFO* info);
    BridgeMap& GetBridgeMap() override { return m_bridges; }
    void FailTransport(DWORD blobId);
    // Clears the session sink first: no event reaches a session being torn down.
    void FailAllSendsAndReceives(DWORD sessionId);
    HRESULT RequestAnyTransport(DWORD flags);
    HRESULT RequestIndirectTransport() { return S_OK; }
    BOOL IsIndirectTransportAvailable() { return TRUE; }
    void OnPeerConnectingEndpoints(const P2PEndpointList& endpoints, WORD portRangeEnd);
    void OnPeerUDPSwitch(const P2PEndpointList& endpoints);
    void OnPeerUpdatedListeningEndpoints(const P2PEndpointList& endpoints);
    void OnPeerListenerConnectorSwitch();

    // ---- the bridges' calls ----------------------------------------------------
    void OnListening(const P2PEndpointList& listening, DWORD contextLow, DWORD contextHigh) override;
    void OnConnectingEndpoints(const P2PEndpointList& connecting, WORD portRangeEnd) override;
    void OnUpdatedListeningEndpoints(const P2PEndpointList& listening) override;
    void OnListenerConnectorSwitch() override;
    void OnUDPSwitchListeningEndpoints(const P2PEndpointList& listening) override;
    HRESULT OnReceived(HRESULT hr, DWORD bridgeId, const BYTE* chunk, size_t length, DWORD appId) override;
    HRESULT OnSent(HRESULT hr, DWORD bridgeId, const BYTE* chunk, size_t length, DWORD blobId) override;
    HRESULT OnTransportBridgeStateChange(DWORD bridgeId, EBridgeState state, HRESULT hr, DWORD flags) override;
    // The nonce check of OnReceived, for a candidate the bridge has not chosen yet.
    HRESULT CheckSetupNonce(DWORD bridgeId, const BYTE* chunk, size_t length) override;

    void OnTimer(UINT eventId, UINT reserved, DWORD context) override;

    // ---- implemented by the session ----------------------------------------------
    virtual void OnTransportError(HRESULT hr, DWORD cookie, DWORD blobId, DWORD sessionId) = 0;
    virtual BOOL IsDirectTransportAllowed(DWORD sessionId) = 0;
    virtual HRESULT RequestDirectAndOrSecureTransport(DWORD type) = 0;
    virtual BOOL IsTransportSetupPending() = 0;

    // ---- state read by the session and by tests ---------------------------------
    DWORD GetDefaultBridgeId() const { return m_defaultBridgeId; }
    DWORD GetSessionBridgeId() const { return m_sessionBridgeId; }
    DWORD GetAckState() const { return m_ackState; }
    DWORD GetAckTimeout() const { return m_ackTimeout; }
    DWORD GetSrtt() const { return m_srtt; }
    size_t GetUnackedCount() const { return m_unacked.size(); }
    size_t GetIncomingCount() const { return m_incoming.GetCount(); }
    size_t GetOutgoingCount() const { return m_outgoing.GetCount(); }
    bool IsInReceivedRing(DWORD blobId) const;

protected:
    DWORD m_directSetupState = 0;  // 1 after a successful, 2 after a failed direct set-up
    DWORD m_failedDirectSetups = 0;

private:
    struct UnackedBlob {
        DWORD sessionId;
        DWORD blobId;
        DWORD timeSent;
        DWORD bridgeId;
        uint64_t size;
        bool fTimerArmed; // its timer 1 runs
    };
    struct RingEntry {
        DWORD blobId;
        HRESULT hr; // 0 delivered; else how it failed here
    };

    HRESULT SendHelper(std::unique_ptr<CMessageBlob> blob, DWORD bridgeId, DWORD* blobId, BOOL prepend);
    HRESULT SendControlPacket(const TLPHEADER& header, DWORD bridgeId, DWORD appId);
    HRESULT SendAck(const TLPHEADER& acked, DWORD bridgeId, DWORD appId);
    HRESULT SendErr(DWORD sessionId, DWORD blobId, HRESULT hr, uint64_t size, DWORD bridgeId);
    HRESULT SendNak(DWORD sessionId, DWORD blobId);
    HRESULT SendCan(DWORD sessionId, DWORD blobId);
    HRESULT SendRak();

    void OnBridgeNonceReceived(DWORD bridgeId, const TLPHEADER& header);
    void OnAckReceived(const TLPHEADER& h, DWORD bridgeId);
    void OnDataReceived(const TLPHEADER& h, const BYTE* payload, size_t length, DWORD bridgeId, DWORD appId);
    HRESULT FindAndMigrateToNewDefaultBridge();
    // Calls call(bridge) on each bridge of the map, safe against bridges
    // that go inside the call.
    template <typename Call>
    void CallEachBridge(Call call);

    void OnNoAckTimer(DWORD context);
    void OnReceiveTimer(DWORD blobId);
    void OnSingleSessionTransportFailure(HRESULT hr, DWORD blobId);
    void OnAllSessionsTransportFailure(HRESULT hr);
    void FailAllSends(DWORD sessionId);
    void FailAllReceives(DWORD sessionId);
    // Fails one queued data blob: OnSend, freed, record and timer gone.
    void FailQueuedBlob(HRESULT hr, DWORD blobId, uint64_t bytesSent);

    // Raises OnReceive for a blob of the incoming queue and frees it when it
    // was complete or cancelled; nothing when the blob is not queued.
    void RaiseOnReceive(HRESULT hr, DWORD sessionId, DWORD blobId);
    void RaiseOnSend(HRESULT hr, DWORD blobId, uint64_t sent, uint64_t total)
    {
        if (m_pSink) m_pSink->OnSend(hr, blobId, sent, total);
    }
    void SignalScheduler()
    {
        if (m_pScheduler) m_pScheduler->SignalDataToSend();
    }

    void AddToRing(DWORD blobId, HRESULT hr);
    const RingEntry* FindInRing(DWORD blobId) const;
    std::list<UnackedBlob>::iterator FindUnacked(DWORD blobId);
    void AddUnacked(const UnackedBlob& u);
    void EraseUnacked(std::list<UnackedBlob>::iterator it);
    // Records the blob as being received and (re)arms its receive time-out.
    void ArmReceiveTimer(DWORD sessionId, DWORD blobId);
    void EndReceive(DWORD blobId); // receive-timer entry and timer 2 gone

    CP2PTransportEventSink* m_pSink = nullptr; // the session; null once torn down
    GUID m_sessionGuid = GUID_NULL;
    IPeerInfo* m_pPeerInfo = nullptr; // not owned
    DWORD m_ackState = P2P_ACK_NONE;
    DWORD m_defaultBridgeId = 0;
    DWORD m_receiveTimeout = P2P_RECEIVE_TIMEOUT;
    DWORD m_ackTimeout = P2P_DEFAULT_ACK_TIMEOUT;
    DWORD m_lastNakTime = 0; // 0: none recently
    bool m_fRakRound = false; // timer 1 with context 0 runs: a RAK round covers every waiting blob
    RingEntry m_ring[P2P_RECEIVED_RING_SIZE] = {};
    DWORD m_ringIndex = 0;
    std::unordered_map<DWORD, DWORD> m_ringSlots; // blob id -> its slot in m_ring
    CIncomingMessageQueue m_incoming;
    COutgoingMessageQueue m_outgoing;
    DWORD m_sessionBridgeId = 0;
    DWORD m_srtt = 0;
    BridgeMap m_bridges;
    std::unique_ptr<CPacketScheduler> m_pScheduler;
    std::list<UnackedBlob> m_unacked;          // sending order
    std::unordered_map<DWORD, std::list<UnackedBlob>::iterator> m_unackedIndex; // by blob id
    DWORD m_lastHeardTime = 0; // when the last chunk came from the peer on a verified bridge
    std::map<DWORD, DWORD> m_receiveTimers;    // blob id -> session id
};
