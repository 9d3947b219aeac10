// CTunnelP2P: the direct tunnel to one peer. It asks the P2P engine for a
// device, relays the device's KSIP text through the server while the switch
// channel is open, and, once both computers' devices are connected, agrees
// with the peer's tunnel through the switch channel (Mt 98) on who leads and
// when both switch; it then detaches the bridge's socket into a peer socket,
// runs the eight-step key exchange (Mt 97) and tells the peer object to send
// its frames this way. Control messages always travel relayed by the server;
// only CPeerData frames use the peer socket.
//
// With encryption in the stream method (flags 0x2 or 0x4) the socket carries
// only encrypted frames (types 1 and 4) whose MAC is good, and only once the
// session keys exist; anything else on it is dropped and the tunnel stays, as
// the socket's source proves nothing (a datagram can carry the peer's address
// and port from anywhere). A peer set without encryption, whose frames would
// all be dropped, is told apart by sending nothing but plain or compressed
// frames for a while: the tunnel then ends with E_P2P_CONNECT_FAILED and the
// peer stays relayed.
// A frame this tunnel cannot send (no socket, no keys, a failed send) comes
// back as a failure and the peer object sends it relayed: none is lost here.
//
// Once switched, control messages change nothing: the relay may pass a forged
// source. A set-up message (scNetActivate) is only a reason to check the
// direct path, as the peer's side may have ended while the peer stayed online
// and, with no ICMP from its closed port, frames would go into the void: the
// tunnel pings the peer on its socket and ends only when neither a pong nor an
// authenticated frame of the peer comes back within the probe's pings. With
// keep-alive off the link hands pings to the tunnel, which answers them.
//
// An attempt holds one of TUNNEL_P2P_MAX_ATTEMPTS places from Create to its
// switch or end, but only while its set-up moves (CAttemptLease): the lease
// runs one answer wait, which the peer object gives it, and each first step
// the peer cannot take without us (its answer to our scNetActivate, its
// engine's first KSIP text, the device connected, the socket made, each state
// of the key exchange) renews it once; the peer's own scNetActivate renews
// nothing. An attempt whose lease ran out ends, at its answer timer or sooner
// when another attempt needs its place; one ranked below a newcomer (a member
// with unswitched ends on record below one without, whoever asked for
// either) gives its place over whatever steps it took, and one that stood
// still TUNNEL_STILL_MS gives it to a newcomer ranked as well. Who holds and
// who gives way is CAttemptPlaces' (DirectAttempts.h, with the loop of both
// sides and the price of each decision); the tunnels only carry it out and
// tell the peer object, at the end, whether the peer took a step and when
// the place was taken (for the member's record).
//
// Known limits, kept because the peers speak this format: the exchange binds
// no identity (fresh keys swapped through the server), the MAC leaves out the
// CPeerData type byte, and nothing stops a replayed frame.
//
// Life: reference counted (the three faces share one count). The peer object
// holds one reference, the P2P engine one from CreateDevice until the device
// is created, an armed timer one. It ends by Close (peer closed, set-up time-
// out) or by the error path (device failure, socket end, a failed step), which
// both report to the peer object through ITunnelCallback::OnError, once.
//
// Threads: Create on the main thread (the TAP reader thread in NetworkBridge
// mode); the device callbacks on the main thread; OnUUNMsgData and OnUUNMsgSip
// on the server link's receive thread, the control processing under the
// tunnel lock; frames out on the TAP reader thread, in on the peer socket's
// receive thread; the set-up, answer, status and probe timers on the timer
// thread. The tunnel lock (the base's) guards the device, the socket, the
// timers, the flags, the held KSIP and the key-exchange state; the lock order
// is the tunnel lock, then a device's lock or the batch lock, then the peer
// object's lock. The places' lock (the places and every tunnel's lease) is
// taken last, after the tunnel lock or alone, and no other lock under it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "CryptoSession.h"
#include "DirectAttempts.h"
#include "IP2PDevice.h"
#include "IPeerSocket.h"
#include "TimerQueue.h"
#include "Tunnel.h"

class CHandShake;

// Where a direct tunnel gets its P2P device: P2PModule::CreateDevice unless a
// test hands in its own.
typedef HRESULT (*PFN_CREATE_P2P_DEVICE)(DWORD peerVip, IP2PDeviceCallback* callback);

// Least time between two scNetStatus of the leader while it waits for the
// other side's device.
constexpr DWORD TUNNEL_STATUS_RESEND_MS = 500;
// KSIP texts of the peer's held for a device not yet made: its request and
// what may follow it before the device comes.
constexpr DWORD TUNNEL_HELD_SIP = 4;
// An encrypting tunnel that has had this many plain or compressed frames on
// its socket, the first and the latest this far apart, and not one frame of
// the peer's with a good MAC, has a peer set without encryption.
constexpr DWORD TUNNEL_UNENCRYPTED_FRAMES = 8;
constexpr DWORD TUNNEL_UNENCRYPTED_SPAN_MS = 10000;
// The check of a switched tunnel's direct path: this many pings, this far
// apart; the tunnel ends one interval after the last when nothing came back.
constexpr DWORD TUNNEL_PROBE_PINGS = 3;
constexpr DWORD TUNNEL_PROBE_INTERVAL_MS = 1000;

class CTunnelP2P final : public CTunnel, public IP2PDeviceCallback, public IPeerSocketCallback {
public:
    // A direct tunnel with one reference for the caller, its device asked for
    // and scNetActivate sent. E_P2P_BUSY while TUNNEL_P2P_MAX_ATTEMPTS are in
    // set-up and none gives way to this one's rank (AttemptRank), or for a
    // join when the budget of joins' key pairs is spent; the failure of
    // Initialize otherwise (out NULL).
    // With activate false the scNetActivate waits for Activate, so that the
    // caller can first make the tunnel reachable for the peer's answer. An
    // attempt the peer's switch channel has not spoken to answerWaitMs after
    // Create ends unless its set-up moved (each first step renews it; the set-
    // up interval bounds the whole), or when an attempt ranked better needs
    // its place.
    static HRESULT Create(DWORD flags, DWORD hostVip, DWORD peerVip, ITunnelCallback* callback, CTunnelP2P** out,
                          bool activate = true, DWORD answerWaitMs = TUNNEL_ANSWER_WAIT_MS,
                          DWORD rank = ATTEMPT_RANK_OWN);
    // Sends scNetActivate and starts the set-up timer; a failure closes the
    // tunnel without a word to its callback (the caller drops it).
    HRESULT Activate();
    // The device factory for tunnels made from now on; NULL restores the P2P
    // engine's. For tests.
    static void SetCreateDeviceFunction(PFN_CREATE_P2P_DEVICE create);
    // Direct tunnels alive in the process (the last reference of one may go
    // on the timer thread a little after its end).
    static LONG GetLiveCount();
    // Direct tunnels in set-up now.
    static LONG GetAttemptCount();
    // The budget of joins' key pairs whole again: for tests, whose peer
    // managers' clocks start anew.
    static void RefillJoinKeyPairs();
    // When a place among the attempts in set-up may be had next by an
    // attempt of this rank, by the peer manager's clock
    // (CAttemptPlaces::NextPlaceMs).
    static int64_t NextPlaceMs(DWORD rank);

    // ---- IUnknown: one count for the three faces ----
    HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return CTunnel::AddRef(); }
    ULONG Release() override { return CTunnel::Release(); }

    // ---- ITunnel ----
    HRESULT Initialize(DWORD flags, DWORD hostVip, DWORD peerVip, ITunnelCallback* callback) override;
    // A CPeerData packet on the peer socket; a failure when there is no socket
    // (yet or any more) or the send fails.
    HRESULT SendMsgData(CNetData* packet) override;
    // A control packet relayed by the server (routed type 1).
    HRESULT SendUUNMsgData(CNetData* packet) override;
    // A control packet of the peer relayed by the server: Mt 97 or 98.
    HRESULT OnUUNMsgData(CNetData* packet) override;
    // Types 1 and 4: E_UNEXPECTED before the session keys, E_INVALIDARG for a
    // frame whose payload would pass 1500 bytes (nothing cut). On a device
    // reader thread inside a batch (HostModule::InReadBatch) the packet is
    // built into this tunnel's send buffer and sent with the batch's other
    // frames at the batch's end (SendHeldFrames); S_OK then means held, and
    // a frame that send does not take goes back to the peer object
    // (ITunnelCallback::OnUnsentFrame). Elsewhere the frame is sent at once.
    HRESULT SendEncryptedData(BYTE* data, DWORD length, BYTE type) override;
    // The device's batch end, on its reader thread: every direct tunnel that
    // held frames back on this thread sends them, one system call each.
    static void SendHeldFrames();
    // E_FAIL for a payload that is malformed, fails its MAC or does not
    // decrypt (dropped; the tunnel stays).
    HRESULT ReceivedEncryptedData(BYTE* data, DWORD length, BYTE type) override;

    // KSIP text of the peer's engine (routed type 0): to the device while the
    // switch channel is open; text that comes before the device (made on the
    // main thread, it can come after the peer's first request) is held for it,
    // up to TUNNEL_HELD_SIP texts. S_OK.
    HRESULT OnUUNMsgSip(const BYTE* data, DWORD length);
    // Ends the tunnel with hr; the peer object hears it through OnError. Only
    // the first end does anything.
    void Close(HRESULT hr);

    // ---- IP2PDeviceCallback (main thread) ----
    HRESULT OnDeviceCreated(IP2PDevice* device) override;
    HRESULT SendUUNMessageSip(BYTE* text, DWORD length) override;
    void OnReceive(BYTE* data, DWORD length) override;
    void OnConnect() override;
    void OnDisconnect() override;
    // The error path: socket, device and callback let go, the peer object told.
    void OnError(HRESULT hr) override;

    // ---- IPeerSocketCallback (the socket's receive thread) ----
    void PeerSocketCallback_OnNewMsg(CNetData* packet) override;
    void PeerSocketCallback_OnClose(HRESULT hr) override;

    // Ended because the peer sends only unencrypted frames: its Encrypt
    // setting differs from ours, and no new attempt can go otherwise.
    bool EndedForUnencryptedPeer() const { return m_unencryptedPeer.load(); }
    // The peer answered this attempt's scNetActivate, and how long after it
    // sent (by the peer manager's clock; 0 unanswered).
    bool WasAnswered() const { return m_answered.load(); }
    int64_t AnswerTookMs() const { return m_answerTookMs.load(); }
    // The peer took a first step of the set-up while it held its place, and
    // when it took that place (the peer manager's clock; 0 never).
    bool TookSteps() const { return m_stepped.load(); }
    int64_t PlaceAtMs() const { return m_placeAtMs.load(); }

    // For tests and traces.
    DWORD GetKeyExchangeState();
    BOOL IsSwitched();

private:
    friend class CTunnelP2PTestAccess;
    CTunnelP2P();
    ~CTunnelP2P() override;

    bool _Encrypting() const { return (m_flags & (TUNNEL_FLAG_ENCRYPT | TUNNEL_FLAG_COMPRESS_ENCRYPT)) != 0; }
    // Lower than the peer: the peer leads. Addresses compare as the DWORDs held.
    bool _HostIsLower(DWORD other) const { return m_hostVip < other; }

    // ---- switch channel (under the tunnel lock) ----
    HRESULT _OnP2PActivate();
    HRESULT _OnSwitchChannel(CNetData* packet);
    HRESULT _SendSwitchChannel(DWORD type, DWORD status);
    HRESULT _SendOwnStatus(DWORD type);
    HRESULT _SwitchChannel();
    HRESULT _OnP2PConnect();
    HRESULT _ConnectPeer();
    HRESULT _CreateSocket();
    void _TraceFlags();

    // ---- key exchange (under the tunnel lock) ----
    HRESULT _InitSession();
    HRESULT _OnHandShake(CNetData* packet);
    HRESULT _SendHandShake(DWORD step, const void* data, DWORD length);
    HRESULT _SendRSAPubKeyWithoutSign(DWORD step);
    HRESULT _SendRSAPubKey(DWORD step);
    // A signed block over value: for the receiver (the digest under its public
    // key) or by us (our private key).
    HRESULT _SendSignedBlock(DWORD step, const CSecureBytes& value, bool forReceiver);
    HRESULT _SendDHPubKey(DWORD step);
    HRESULT _SendKeyExchangeDone(DWORD step);
    HRESULT _ComputeSessionKey(const BYTE* value, DWORD length);
    HRESULT _SwitchToP2P();

    // ---- the direct path's check (under the tunnel lock) ----
    // A set-up message of the peer on the switched tunnel: pings the peer on
    // the socket, unless a check runs already.
    void _StartProbe();
    void _SendProbePing();
    // Pongs (the link's and the tunnel's own) and authenticated frames of the
    // peer so far.
    DWORD _HeardFromPeer();
    void _ArmProbeTimer();

    // ---- frames in (the socket's receive thread) ----
    // A ping or pong the link handed up (its keep-alive is off): a ping is
    // answered, a pong counts as the peer heard.
    void _OnKeepAlive(BYTE mt);
    // A plain or compressed frame on an encrypting tunnel: dropped; ends the
    // tunnel only by the rule of TUNNEL_UNENCRYPTED_FRAMES.
    void _OnUnencryptedFrame(BYTE kind);

    // ---- frames out (TAP reader thread) ----
    HRESULT _HoldFrame(const BYTE* data, DWORD length, BYTE type);
    // Sends what the batch buffer holds; the frames the socket did not take
    // go back to the owner. Under the batch lock.
    void _SendBatchLocked();
    void _HandBackLocked(DWORD from);
    // Frames may be held from the switch (the socket and the owner kept for
    // the batch) to the end, which hands back what is held at that moment.
    void _OpenBatch(ITunnelCallback* owner);
    void _CloseBatch();

    // ---- timers (under the tunnel lock) ----
    // Each armed timer holds a reference; its flag says whether the kill path
    // or the callback gives it back (the kill path through the timer thread,
    // so a callback already running never outlives its tunnel).
    HRESULT _StartTimer();
    void _KillTimer(bool trace);
    void _ArmStatusTimer();
    // Arms a one-shot timer holding a reference, unless it is armed already
    // or the tunnel closed; false when it cannot be made.
    bool _ArmOneShot(HANDLE& timer, std::atomic<bool>& ref, WAITORTIMERCALLBACK callback, DWORD due);
    // In a one-shot timer's callback: its handle let go (no wait for itself).
    void _ClearFiredTimer(HANDLE& timer);
    // Kills one armed timer (the status or the probe timer) and gives back
    // its reference.
    void _KillArmedTimer(HANDLE& timer, std::atomic<bool>& ref);
    void _ReleaseFromTimerThread();
    // Marks the tunnel closed without telling the peer object (a failed
    // Initialize, whose result tells it) and lets the device go.
    void _Abandon();
    // A place among the attempts in set-up for this tunnel, its answer wait
    // started (CAttemptPlaces::Take); the tunnel that gave its place over
    // ends. False when no place is this one's (or, for a join, no key pair).
    bool _TakePlace();
    // The set-up is over (switched or ended): its place among the attempts
    // in set-up is free again. Once.
    void _EndAttempt();
    // A reference unless the last one went already (the tunnel is being
    // destroyed): for the place list, which sees tunnels it holds no
    // reference on.
    bool _TryAddRef();
    // A first step of the set-up: the lease renewed (once per step).
    void _Step(DWORD step);
    int64_t _LeaseDueMs();
    void _ArmAnswerTimer(int64_t delayMs);

public:
    // The timers' WAITORTIMERCALLBACKs: the set-up time-out and the paced
    // scNetStatus.
    static void TunnelTimerCallback(PVOID parameter, BOOLEAN fired);
    static void StatusTimerCallback(PVOID parameter, BOOLEAN fired);
    static void ProbeTimerCallback(PVOID parameter, BOOLEAN fired);
    static void AnswerTimerCallback(PVOID parameter, BOOLEAN fired);

private:
    IP2PDevice* m_device = nullptr;   // one reference; until the socket is made
    IPeerSocket* m_socket = nullptr;  // one reference
    DWORD m_kxState = 0;              // 0-7
    BOOL m_activated = FALSE;         // the switch channel is open
    std::atomic<BOOL> m_connected{FALSE}; // the device reported a connected bridge
    BOOL m_connectRequested = FALSE;  // NET_CONNECT_REQ received
    BOOL m_activationReceived = FALSE; // scNetActivate received
    BOOL m_connectPending = FALSE;     // the peer answered before the device came: connect when it does
    BOOL m_closed = FALSE;
    std::atomic<bool> m_keyed{false};  // session keys made: frames may be encrypted and decrypted
    std::atomic<bool> m_switched{false};
    std::atomic<bool> m_peerAuthenticated{false}; // a frame of the peer's passed its MAC
    std::atomic<bool> m_unencryptedPeer{false};   // ended by the rule of TUNNEL_UNENCRYPTED_FRAMES
    DWORD m_unencryptedFrames = 0;    // plain or compressed frames on the socket (receive thread)
    int64_t m_firstUnencryptedMs = 0; // when the first came (the peer manager's clock)
    CCryptoSession m_crypto;
    DWORD m_interval = 0;             // set-up interval, ms
    HANDLE m_timerQueue = nullptr;
    HANDLE m_timer = nullptr;         // set-up timer
    std::atomic<bool> m_timerRef{false};
    HANDLE m_statusTimer = nullptr;   // scNetStatus re-send
    std::atomic<bool> m_statusTimerRef{false};
    HANDLE m_probeTimer = nullptr;    // the direct path's check
    std::atomic<bool> m_probeTimerRef{false};
    DWORD m_probePings = 0;           // pings of the running check
    DWORD m_probeHeard = 0;           // _HeardFromPeer when it began
    std::atomic<DWORD> m_heard{0};    // pongs and authenticated frames the tunnel itself got
    bool m_activateInInitialize = true;
    std::atomic<bool> m_attempting{false}; // holds a place among the attempts in set-up
    DWORD m_rank = ATTEMPT_RANK_OWN;         // the place's rank (AttemptRank), set at Create
    std::atomic<int64_t> m_activatedAtMs{0}; // our scNetActivate went
    std::atomic<bool> m_answered{false};     // the peer's scNetActivateAnswer came
    std::atomic<int64_t> m_answerTookMs{0};  // from the scNetActivate to it
    std::atomic<bool> m_everConnected{false}; // OnConnect came
    std::atomic<bool> m_stepped{false};       // a first step renewed the lease
    std::atomic<int64_t> m_placeAtMs{0};      // the place taken
    HANDLE m_answerTimer = nullptr;   // the answer wait
    DWORD m_answerWaitMs = TUNNEL_ANSWER_WAIT_MS; // its length, set at Create
    BOOL m_deviceCame = FALSE;        // OnDeviceCreated ran (the device may be gone since)
    std::vector<std::vector<BYTE>> m_heldSip; // the peer's KSIP before the device, oldest first
    std::atomic<bool> m_answerTimerRef{false};

    // Frames held back for the reader's batch: whole CPeerData packets built
    // in place back to back, sent in one go at the batch's end. The batch
    // keeps its own socket and owner, so nothing under the batch lock takes
    // the tunnel lock: the end, which may run under the tunnel lock, takes the
    // batch lock to hand back what is held.
    std::mutex m_batchLock;             // guards the fields below; taken after the tunnel lock, never before
    bool m_batchOpen = false;           // switched and not ended: frames may be held
    std::unique_ptr<BYTE[]> m_batch;    // made at the first held frame
    DWORD m_batchFill = 0;              // bytes
    DWORD m_batchFrames = 0;
    IPeerSocket* m_batchSocket = nullptr;    // a reference while open
    ITunnelCallback* m_batchOwner = nullptr; // a reference while open: unsent frames go back to it
};
