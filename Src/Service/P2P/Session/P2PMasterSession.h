// CP2PMasterSession: the per-peer engine behind one P2P device. It is the
// reliable blob transport to the peer (CP2PTransport), and on top of it runs
// the master dialog: a KSIP conversation with the peer's master session that
// negotiates a direct bridge (which kind, which side listens), builds it
// through the bridge registrar and reports "connected" or a failed bridge to
// its owner (IP2PMasterSessionCallback, the device).
//
// KSIP travels relayed by the server (the owner's SendUUNMessage) while the
// transport has no default bridge, and in band as blobs of session 0 once it
// has one. Received KSIP, relayed or in band, is parsed where it arrives and
// posted to the session's window (WM_SIP_MESSAGE), so that the dispatch never
// runs inside the transport or on the tunnel's thread. Only KSIP whose From is
// the peer and whose To is this computer is looked at. An INVITE of the peer
// that the server delivers again gets the answer the first one got, and
// starts nothing.
//
// The setup token (the bearer secret the bridges prove to each other) comes
// from RAND_bytes. Neither it nor any KSIP text is ever traced.
//
// Negotiation bodies travel as name-and-value lines (CMimeParser) keyed
// "r1NN:". The builders and parsers of those bodies are static and keep no
// state; the one item of session state they touch, the peer's capabilities,
// is passed in by reference.
//
// Body text is the parser's serialised lines, a closing empty line and a NUL;
// a body's size counts the NUL. The endpoint keys r116..r122 travel reversed:
// key and value written back to front ("r118:" as "811r:"); readers take the
// plain key first and the reversed one when the plain value is empty.
//
// Endpoints read from a peer are kept only when well formed: an address that
// inet_pton reads (IPv4, or IPv6 for r123) and a decimal port 1..65535. Other
// items are skipped and do not count towards the limit of 20.
//
// Threads: created, initialised, connected and deleted on the main thread,
// where everything else runs too, except OnUUNMessage and GetSocketHandle:
// the device calls those on the tunnel's thread under its own lock (which
// keeps the session from being deleted meanwhile). OnUUNMessage touches only
// a new message, the inbox and the window handle; GetSocketHandle only the
// default-bridge field. Both have their own small mutex.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IP2PMasterSessionCallback.h"
#include "IPeerInfo.h"
#include "MsgrWndBase.h"
#include "NatTypes.h"
#include "P2PTransport.h"
#include "Result.h"
#include "SipMessage.h"
#include "SipTransaction.h"
#include "TransportBridge.h"
#include "Types.h"

class CMimeParser;

// Window message of the session's window: wParam a parsed CSipMessage* that
// the session's inbox owns; lParam 0.
constexpr UINT WM_SIP_MESSAGE = 1215;
// Windowed timer of the session (context 0): the direct set-up time-out. Each
// time it passes with no answer to this side's direct-connect request, the
// request is sent again.
constexpr UINT P2P_TIMER_DIRECT_SETUP = 1003;
constexpr DWORD P2P_DIRECT_SETUP_TIMEOUT = 10000;
// Windowed timer of the session (context 0): is NAT detection over yet? The
// negotiation waits for it, at most P2P_NAT_DETECTION_MAX_POLLS looks.
constexpr UINT P2P_TIMER_NAT_DETECTION = 1004;
constexpr DWORD P2P_NAT_DETECTION_POLL = 250;
constexpr DWORD P2P_NAT_DETECTION_MAX_POLLS = 180; // 45 s: three full detection runs
// The peer's KSIP held while NAT detection runs, at most: its request, the
// copies it sends at each of its set-up time-outs over the 45 s, and the ACK
// or BYE that may follow fit many times over; a member sending more is
// flooding, and what comes past the bound is dropped.
constexpr size_t P2P_MAX_HELD_SIP = 16;
// Relayed KSIP longer than this, its NUL included, would be cut by the server.
constexpr DWORD P2P_MAX_RELAYED_SIP = 1500;

// KSIP body types of the master dialog.
constexpr const char* SIP_CT_DIRECT_REQUEST = "application/k-r131";
constexpr const char* SIP_CT_DIRECT_RESPONSE = "application/k-r132";
constexpr const char* SIP_CT_CONNECTING_ENDPOINTS = "application/k-r133";
constexpr const char* SIP_CT_UPDATED_LISTENING = "application/k-r134";
constexpr const char* SIP_CT_LISTENER_CONNECTOR_SWITCH = "application/k-r135";
constexpr const char* SIP_CT_UDP_SWITCH = "application/k-r136";
constexpr const char* SIP_CT_ERROR = "application/k-r141";

// A body ready for CSipMessage::SetBody: the text with its NUL, size counting it.
struct P2PBODY {
    std::unique_ptr<char[]> data;
    DWORD size = 0;
};

class CP2PMasterSession : public CP2PTransport, public CMsgrWndBase {
public:
    CP2PMasterSession();
    // Main thread (the device's CloseInternal): closes every bridge, stops
    // timer 1003, fails what the transport still holds, unbinds and destroys
    // the window and frees every queued message.
    ~CP2PMasterSession() override;

    // Keeps the owner (not referenced) and both identities (used, not
    // referenced: the device outlives its session), starts the transport,
    // makes the window and sets up the master dialog. E_INVALIDARG without a
    // peer, E_UNEXPECTED without a local identity.
    HRESULT Init(const GUID* transportGuid, IPeerInfo* localInfo, IPeerInfo* peerInfo,
                 IP2PMasterSessionCallback* owner);
    // Asks for a direct transport (nothing while one is up or being set up,
    // or after two failed set-ups). While this side's NAT detection still
    // runs, the request waits for its end, and so does every KSIP message
    // the peer sends meanwhile: the NAT types a request carries and the
    // choice of bridge and listener are only sound with the final types (a
    // listener that still took itself for "r403" would map no port and
    // advertise only its LAN endpoint).
    HRESULT Connect();
    // Tunnel's thread: one KSIP text relayed by the server. Parsed here and
    // posted to the session's window; text that does not parse is dropped.
    void OnUUNMessage(const BYTE* text, DWORD length);
    // Tunnel's thread: detaches the socket of the transport's default bridge
    // (type 1 TCP, 2 UDP); -1 when there is none.
    SOCKET GetSocketHandle(int& type);

    // ---- the transport's calls --------------------------------------------------
    void OnTransportError(HRESULT hr, DWORD cookie, DWORD blobId, DWORD sessionId) override;
    BOOL IsDirectTransportAllowed(DWORD sessionId) override;
    HRESULT RequestDirectAndOrSecureTransport(DWORD sessionId) override;
    BOOL IsTransportSetupPending() override;
    void OnTimer(UINT eventId, UINT reserved, DWORD context) override;

    // ---- the window ---------------------------------------------------------------
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

    // ---- state, for tests -----------------------------------------------------------
    DWORD GetMasterTransportKind() const { return m_masterTransportKind; }
    bool HasTransaction() const { return m_dialog.transaction != nullptr; }
    size_t GetPendingListenCount() const { return m_listenRequests.size(); }
    size_t GetQueuedSetupCount() const { return m_queuedSetups.size(); }
    DWORD GetDirectSetupState() const { return m_directSetupState; }
    DWORD GetFailedDirectSetups() const { return m_failedDirectSetups; }
    // The bridge the running set-up built (0: none yet or no set-up).
    DWORD GetSetupBridgeId() const { return m_pToken ? m_pToken->bridgeId : 0; }
    // The Call-ID text every master dialog uses.
    static std::string MasterDialogCallId();
    // Tests shorten or lengthen the direct set-up time-out before Connect.
    void SetDirectSetupTimeout(DWORD ms) { m_directSetupTimeout = ms; }
    // Tests replace the look at NAT detection (IsNatDetectionRunning).
    void SetNatDetectionProbeForTest(std::function<BOOL()> probe) { m_natDetectionRunning = std::move(probe); }
    bool IsWaitingForNatDetection() const { return !m_fNatWaitOver && (m_fConnectHeld || !m_held.empty()); }
    size_t HeldSipForTest() const { return m_held.size(); }

    // Endpoints a body carries at most.
    static constexpr size_t kMaxEndpoints = 20;
    // What this side supports (r127): bit 0, the newer scenario rules.
    static constexpr DWORD kLocalCapabilities = 1;
    // The peer's INVITEs remembered with their answers: a set-up has the
    // answering side handle two (the request and the endpoint INVITE), so
    // this covers the set-up running and the one before it.
    static constexpr size_t kAnsweredRequests = 4;

    // "application/k-r131": r106 (registered bridges), r107 (Net ID, "0" while
    // unknown), r108, r109 (local NAT types), r112 (IPv6, when there is one),
    // r125 (token), r101, r127. No bridge registered: P2P_E_NO_BRIDGE.
    static HRESULT CreateDirectConnectRequestBody(DWORD sessionId, const GUID* token, P2PBODY* body);

    // "application/k-r132": r114, r115, r108, r109, r125 and, with fEndpoints,
    // the listening endpoints (r118/r119 external, r121/r122 internal, r123/r124
    // IPv6); then r101, r127. An empty bridge name: E_INVALIDARG.
    static HRESULT CreateDirectConnectResponseBody(P2PBODY* body, DWORD sessionId, const std::string& bridgeName,
                                                   const std::vector<P2PENDPOINT>& endpoints, BOOL fEndpoints,
                                                   const GUID* token);

    // "application/k-r133" and its kin: r116 ("addr:port" external), r117
    // (internal), r120 (end of the port range, when not 0), r101, r127. IPv6
    // endpoints are left out.
    static HRESULT CreateEndpointListBody(P2PBODY* body, DWORD sessionId, const std::vector<P2PENDPOINT>& endpoints,
                                          WORD usEndPortRange);

    // "application/k-r141" (and the switch acknowledgement "application/k-r135"):
    // r101 and r127 only.
    static HRESULT CreateErrorBody(P2PBODY* body, DWORD sessionId);

    // The parsers take a received body: empty, not ending in a NUL, or holding
    // no line gives E_INVALIDARG. Outputs are written only on success.

    // Reads a direct-connect request. No Net ID: E_INVALIDARG; no bridge list:
    // E_FAIL. remoteCapabilities, while 0, takes r127 (0 when absent or too big).
    static HRESULT ParseDirectConnectRequestBody(const void* body, size_t size, EConnectionType* remoteUdpNatType,
                                                 EConnectionType* remoteTcpNatType, std::string* ipv6,
                                                 std::string* bridgeList, std::string* netId,
                                                 DWORD& remoteCapabilities);

    // Reads a direct-connect response: bridge name (none: E_INVALIDARG), r115
    // (none: E_INVALIDARG; "true" sets fEndpoints and reads the token), the NAT
    // types and up to 20 endpoints, IPv6 first, then internal, then external.
    // The token is left as it was unless r115 is "true".
    static HRESULT ParseP2PResponse(const void* body, size_t size, std::string* bridgeName,
                                    std::vector<P2PENDPOINT>* endpoints, BOOL* fEndpoints, GUID* token,
                                    EConnectionType* remoteUdpNatType, EConnectionType* remoteTcpNatType);

    // Reads an endpoint list: up to 20 endpoints, external (r116) before
    // internal (r117), and the end of the port range (r120; 0 when absent or
    // above 65535).
    static HRESULT ParseEndpointList(const void* body, size_t size, std::vector<P2PENDPOINT>* endpoints,
                                     WORD* usEndPortRange);

    // The value of key; when empty, the reversed key's value turned back.
    static std::string GetBodyField(const CMimeParser& parser, const char* key);
    // Adds one line of key and value, both reversed. -1 when memory runs out.
    static int AddReversedBodyField(CMimeParser& parser, const char* key, const std::string& value);

private:
    // The one set-up this session runs. Not a lock: its GUID travels in r125
    // as the setup token, and the bridge the set-up built is closed with it
    // when the set-up fails.
    struct TokenRecord {
        GUID token = GUID_NULL;
        DWORD sessionId = 0;
        DWORD bridgeId = 0; // 0 until the set-up built a bridge
    };
    struct DialogState {
        DWORD sessionId = 0; // the master dialog is session 0
        std::unique_ptr<CSipTransaction> transaction;
        std::string callId;
        std::string localId, localDisplay, remoteId, remoteDisplay;
        BOOL initialised = FALSE;
        BOOL relayAllowed = FALSE;
        DWORD requestedKind = 0;
    };
    // A bridge listening for an INVITE of this side (own) or to answer the
    // peer's; matched to OnListening by its context, a counter of this session.
    struct ListenRequest {
        CSipMessage invite;
        std::string bridgeName;
        BOOL ownRequest = FALSE;
        GUID token = GUID_NULL;
        DWORD sessionId = 0;
        uint64_t context = 0;
        DWORD bridgeId = 0; // the record goes when the session closes that bridge
    };
    // An INVITE of the peer that this side handled, by what makes a copy of
    // it the same request (Call-ID, CSeq, Via branch), and the answer it got
    // (none yet, or none at all).
    struct AnsweredRequest {
        std::string callId;
        DWORD cseq = 0;
        std::string branch;
        std::unique_ptr<CSipMessage> answer;
    };
    // The transport's events, kept apart from the bridge events CP2PTransport
    // itself takes (several share names and argument lists).
    class CEventSink : public CP2PTransportEventSink {
    public:
        explicit CEventSink(CP2PMasterSession* session) : m_session(session) {}
        void OnReceive(HRESULT hr, const BYTE* data, DWORD present, DWORD total) override;
        void OnSend(HRESULT, DWORD, uint64_t, uint64_t) override {}
        void OnTransportChange(DWORD kind, DWORD type, DWORD flags) override;
        void OnBridgeConnectFailed(DWORD kind, DWORD type, DWORD defaultKind, HRESULT hr) override;
        void OnListening(DWORD contextLow, DWORD contextHigh, const P2PEndpointList& listening) override;
        void OnConnectingEndpoints(const P2PEndpointList& connecting, WORD portRangeEnd) override;
        void OnUpdatedListeningEndpoints(const P2PEndpointList& listening) override;
        void OnListenerConnectorSwitch() override;
        void OnUDPSwitchListeningEndpoints(const P2PEndpointList& listening) override;
        void OnSessionClosed(DWORD) override {}

    private:
        CP2PMasterSession* m_session;
    };
    struct CMutex {
        CMutex() { pthread_mutex_init(&m, nullptr); }
        ~CMutex() { pthread_mutex_destroy(&m); }
        pthread_mutex_t m;
    };
    struct CGuard {
        explicit CGuard(CMutex& mutex) : m(mutex.m) { pthread_mutex_lock(&m); }
        ~CGuard() { pthread_mutex_unlock(&m); }
        pthread_mutex_t& m;
    };

    // ---- receiving and dispatch (P2PMasterSessionDialog.cpp) ------------------------
    void PostSipMessage(std::unique_ptr<CSipMessage> message);
    std::unique_ptr<CSipMessage> TakeFromInbox(CSipMessage* message);
    void OnReceiveBlob(HRESULT hr, const BYTE* data, DWORD present, DWORD total);
    HRESULT OnSipMessageReceived(const CSipMessage& message);
    void OnSipReqNoSDS(const CSipMessage& request);
    void OnSipReqNoSDSAckRequest(const CSipMessage& request);
    void OnSipResponse(const CSipMessage& response);
    // A request on the dialog, with or without a negotiation of this side in flight.
    void OnSipDialogRequest(const CSipMessage& request);
    HRESULT OnSipNSTDirectConnectRequest(const CSipMessage& invite);
    HRESULT ProcessMsgOnLosingMyTransaction(BOOL forced, const CSipMessage& request, DWORD ownSessionId);
    BOOL IsMyTransactionLoser(const CSipMessage& hisRequest);
    void OnMyTransactionLoser(DWORD ownSessionId);

    // ---- requests the server delivers again --------------------------------------------
    // TRUE when the INVITE was handled before: answered as then (or not, while
    // that answer is not given), and nothing else happens.
    BOOL AnswerRepeatedRequest(const CSipMessage& request);
    void RememberRequest(const CSipMessage& request);
    void ForgetRequest(const CSipMessage& request);
    // Keeps a copy of an answer to a remembered request.
    void KeepAnswer(const CSipMessage& response);
    AnsweredRequest* FindAnsweredRequest(const std::string& callId, DWORD cseq, const std::string& branch);

    // ---- sending --------------------------------------------------------------------------
    HRESULT SendSipMessage(CSipMessage& message, DWORD* blobId, DWORD cookie);
    void SendErrorResponse(const CSipMessage& request, DWORD status, DWORD sessionId);
    void SendEndpointsAck(const char* contentType, const P2PEndpointList& endpoints, WORD portRangeEnd);
    std::unique_ptr<CSipMessage> CreateDialogRequest();
    HRESULT BeginSipTransaction(const CSipMessage& request);
    void FinishSipTransaction();

    // ---- token and queue -------------------------------------------------------------
    HRESULT CreateTransportMutex(DWORD sessionId);
    void DestroyTransportMutex();
    void QueuePendingTransportSetupRequest(DWORD sessionId);
    void RemovePendingTransportSetupRequest(DWORD sessionId);
    void ProcessPendingTransportSetupRequest();

    // ---- the wait for NAT detection -----------------------------------------------------
    // TRUE while the negotiation must wait (the poll timer runs then).
    bool WaitForNatDetection();
    void OnNatDetectionPoll();

    // ---- negotiation (P2PMasterSessionNegotiation.cpp) --------------------------------
    HRESULT ProcessDirectConnectSetupRequest();
    HRESULT SendDirectConnectRequest();
    // At the direct set-up time-out: this side's direct-connect request, if
    // nothing answered it, sent again. TRUE when it went.
    BOOL ResendUnansweredRequest();
    HRESULT OnDirectConnectRequestInvite(const CSipMessage& invite);
    HRESULT OnDirectConnectRequestReceived(const CSipMessage& invite);
    HRESULT OnDirectConnectRequestAccepted(const std::vector<BYTE>& body, P2PEndpointList* connecting);
    // Makes, starts and adds a bridge of the kind, proving token; the running
    // set-up owns it from then on, and an earlier bridge of that set-up is
    // closed first (one set-up, one bridge).
    HRESULT MakeBridge(const std::string& name, EConnectionType udp, EConnectionType tcp, const GUID& token,
                       CP2PTransportBridge** bridge);
    HRESULT StartListening(CP2PTransportBridge* bridge, const CSipMessage& invite, const std::string& name,
                           BOOL own, const GUID& token, DWORD sessionId);
    void OnSipResp_eDoSendAck();
    void OnSipResp_eOn200(const CSipMessage& response);
    void OnListeningEndpoints(DWORD contextLow, DWORD contextHigh, const P2PEndpointList& listening);
    void OnTransportChanged(DWORD kind, DWORD type);
    void OnBridgeFailed(DWORD kind);
    void FireDirectConnectRequestSuccessOnly(DWORD sessionId);
    void FireDirectConnectRequestFailedOnly(DWORD sessionId);
    void RunFailureSteps(DWORD sessionId);
    // Closes a bridge of the transport, first taking it out of the
    // default-bridge field GetSocketHandle reads; its listen records go too.
    void CloseBridge(DWORD bridgeId);
    void SetDefaultBridgeField(CP2PTransportBridge* bridge);

    CEventSink m_sink{this};
    DWORD m_remoteCapabilities = 0;
    IP2PMasterSessionCallback* m_pOwner = nullptr; // the device; not referenced
    IPeerInfo* m_pLocalInfo = nullptr;             // not referenced
    IPeerInfo* m_pPeerInfo = nullptr;              // not referenced
    GUID m_transportGuid = GUID_NULL;
    DWORD m_masterTransportKind = 0;               // 0 none, 2 direct
    DWORD m_masterTransportType = 0;               // 4 TCP, 3 reliable UDP
    std::unique_ptr<TokenRecord> m_pToken;         // the PendingTransportMutex
    DialogState m_dialog;
    std::vector<std::unique_ptr<ListenRequest>> m_listenRequests; // newest first
    std::vector<DWORD> m_queuedSetups;                            // oldest first
    std::vector<AnsweredRequest> m_answered;                      // oldest first, at most kAnsweredRequests
    DWORD m_directSetupTimeout = P2P_DIRECT_SETUP_TIMEOUT;
    uint64_t m_listenCounter = 0;

    // The wait for NAT detection: over once detection ended or the polls ran
    // out, and never again in this session.
    std::function<BOOL()> m_natDetectionRunning = IsNatDetectionRunning;
    BOOL m_fNatWaitOver = FALSE;
    BOOL m_fNatPolling = FALSE;
    BOOL m_fConnectHeld = FALSE;                         // Connect came meanwhile
    DWORD m_natPolls = 0;
    std::vector<std::unique_ptr<CSipMessage>> m_held;    // the peer's KSIP meanwhile, oldest first

    // Parsed KSIP posted to the window and not yet handled: freed with the
    // session when the window goes first. Guarded by m_inboxMutex.
    CMutex m_inboxMutex;
    std::vector<std::unique_ptr<CSipMessage>> m_inbox;

    // The bridge object of the transport's default bridge, for GetSocketHandle
    // on the tunnel's thread: set on every transport change, cleared before
    // the session closes that bridge. Guarded by m_defaultBridgeMutex.
    CMutex m_defaultBridgeMutex;
    CP2PTransportBridge* m_pDefaultBridge = nullptr;
};
