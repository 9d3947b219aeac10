// The direct tunnel's roads.
//
// Control (server link's receive thread, under the tunnel lock): switch-
// channel and key-exchange packets the peer sent relayed by the server are
// read, their sender checked, and answered relayed. The device's callbacks
// come on the main thread; the set-up and status timers on the timer thread.
//
// Frames out (TAP reader thread): the base encodes the frame; encrypted types
// are encrypted here straight into their packet's place: inside a reader's
// batch into the tunnel's send buffer, behind the batch's earlier frames, all
// of which go to the peer socket in one call at the batch's end (one write on
// TCP, one sendmmsg on UDP); outside a batch into the thread's buffer, sent
// at once. Any failure goes back to the peer object, which sends the frame
// relayed: at once, or, for a held frame, at the batch's end.
// Frames in (the peer socket's receive thread): only CPeerData reaches the
// base; with encryption on only types 1 and 4, decrypted into the thread's
// buffer and handed to the peer object.
#include "TunnelP2P.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "EmptyRequest.h"
#include "FeatureSettings.h"
#include "HandShake.h"
#include "HostModule.h"
#include "NetData.h"
#include "P2PModule.h"
#include "PeerData.h"
#include "PeerMgr.h"
#include "PeerSocket.h"
#include "ProtTypes.h"
#include "RoutedNotification.h"
#include "SwitchChannel.h"
#include "TraceLog.h"
#include "TunnelControl.h"

namespace {

std::atomic<PFN_CREATE_P2P_DEVICE> g_createDevice{nullptr};
std::atomic<LONG> g_liveTunnels{0};

// The places of the attempts in set-up, held by tunnels without a reference
// (a tunnel gives its place up before its last reference goes, or in its
// destructor), with their leases and the budget of joins' key pairs.
std::mutex g_placesLock; // guards g_places; taken last, nothing under it
CAttemptPlaces g_places;

int64_t ClockMs()
{
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    return mgr ? mgr->NowMs() : 0;
}

// Peer DH values are copied into a zeroed buffer of this size, so the text the
// crypto session reads always ends with a NUL.
constexpr DWORD DH_VALUE_ROOM = 4096;

// The largest packet of one frame: its header and CPeerData fields, then a
// payload of at most 1500 bytes.
constexpr DWORD FRAME_PACKET_ROOM = CPeerData::FRAME_OVERHEAD + PROT_MAX_DATA_LENGTH;
// A reader hands over at most 32 frames per batch; a tunnel sends what it
// holds earlier only when its buffer cannot take a frame more.
constexpr DWORD BATCH_FRAMES = 32;
constexpr DWORD BATCH_BYTES = BATCH_FRAMES * FRAME_PACKET_ROOM;

// The direct tunnels holding frames for the batch of this thread's reader,
// each with a reference, sent at the batch's end.
struct CHeldTunnels {
    CTunnelP2P* tunnels[BATCH_FRAMES];
    DWORD count = 0;
};
thread_local CHeldTunnels t_held;

// Timer references given back on the timer thread: every timer callback of the
// process runs there one at a time, so by the time this runs, a set-up or
// status callback that had already started when its timer was killed has
// finished with its tunnel.
class CDeferredRelease {
public:
    static CDeferredRelease& Get()
    {
        static CDeferredRelease* instance = new CDeferredRelease; // lives to the process's end
        return *instance;
    }

    void Add(IUnknown* object)
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            try {
                m_pending.push_back(object);
                if (m_timer) return;
                if (!m_queue) m_queue = CreateTimerQueue();
                if (CreateTimerQueueTimer(&m_timer, m_queue, Drain, this, 1, 0, 0)) return;
                m_timer = nullptr;
                m_pending.pop_back();
            } catch (...) {
            }
        }
        object->Release(); // no timer: no callback can be running for it now but our caller's
    }

private:
    static void Drain(PVOID parameter, BOOLEAN)
    {
        auto* self = static_cast<CDeferredRelease*>(parameter);
        std::vector<IUnknown*> pending;
        HANDLE timer;
        {
            std::lock_guard<std::mutex> g(self->m_lock);
            pending.swap(self->m_pending);
            timer = self->m_timer;
            self->m_timer = nullptr;
        }
        if (timer) DeleteTimerQueueTimer(self->m_queue, timer, nullptr); // its own: no wait
        for (IUnknown* object : pending) object->Release();
    }

    std::mutex m_lock; // guards the fields below
    std::vector<IUnknown*> m_pending;
    HANDLE m_queue = nullptr;
    HANDLE m_timer = nullptr;
};

// An interface pointer's reference for one scope.
template <class T>
class CRef {
public:
    explicit CRef(T* p = nullptr) : m_p(p) {}
    ~CRef()
    {
        if (m_p) m_p->Release();
    }
    CRef(const CRef&) = delete;
    CRef& operator=(const CRef&) = delete;
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    T* Get() const { return m_p; }

private:
    T* m_p;
};

template <class T>
T* AddRefed(T* p)
{
    if (p) p->AddRef();
    return p;
}

} // namespace

// ---- life ------------------------------------------------------------------------

void CTunnelP2P::SetCreateDeviceFunction(PFN_CREATE_P2P_DEVICE create)
{
    g_createDevice = create;
}

LONG CTunnelP2P::GetLiveCount()
{
    return g_liveTunnels.load();
}

LONG CTunnelP2P::GetAttemptCount()
{
    std::lock_guard<std::mutex> g(g_placesLock);
    return g_places.Held();
}

void CTunnelP2P::RefillJoinKeyPairs()
{
    std::lock_guard<std::mutex> g(g_placesLock);
    g_places.RefillKeyPairs();
}

int64_t CTunnelP2P::NextPlaceMs(DWORD rank)
{
    const int64_t now = ClockMs();
    std::lock_guard<std::mutex> g(g_placesLock);
    return g_places.NextPlaceMs(now, rank);
}

bool CTunnelP2P::_TryAddRef()
{
    ULONG refs = m_refs.load();
    do {
        if (refs == 0) return false;
    } while (!m_refs.compare_exchange_weak(refs, refs + 1));
    return true;
}

bool CTunnelP2P::_TakePlace()
{
    CTunnelP2P* ended[TUNNEL_P2P_MAX_ATTEMPTS];
    LONG count = 0;
    bool taken, noKeyPair;
    {
        std::lock_guard<std::mutex> g(g_placesLock);
        const int64_t now = ClockMs();
        CAttemptPlaces::Taken t = g_places.Take(now, this, m_rank, m_answerWaitMs);
        taken = t.taken;
        noKeyPair = t.noKeyPair;
        if (taken) {
            m_attempting = true;
            m_placeAtMs = now;
        }
        // Their places are gone already; those tunnels end now rather than at
        // their own timers (unless they are going already).
        for (LONG i = 0; i < t.endedCount; i++) {
            auto* tunnel = static_cast<CTunnelP2P*>(t.ended[i]);
            if (tunnel->_TryAddRef()) ended[count++] = tunnel;
        }
    }
    for (LONG i = 0; i < count; i++) {
        TRACE_LIMITED(TraceW, TRACE_FLOW, "Set-up with 0x%x loses its place to 0x%x", ended[i]->m_peerVip,
                      m_peerVip);
        ended[i]->Close(E_P2P_SETUP_TIMEOUT);
        ended[i]->Release();
    }
    if (noKeyPair)
        TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "No direct tunnel to 0x%x now: the key pairs of joins and of members "
                                             "on record are spent (%u a minute)", m_peerVip,
                      TUNNEL_JOIN_KEY_PAIRS_PER_MINUTE);
    else if (!taken)
        TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "No direct tunnel to 0x%x now: %d attempts in set-up, none ranked below "
                                             "its rank %u or standing still", m_peerVip,
                      static_cast<int>(TUNNEL_P2P_MAX_ATTEMPTS), m_rank);
    return taken;
}

void CTunnelP2P::_EndAttempt()
{
    if (!m_attempting.exchange(false)) return;
    std::lock_guard<std::mutex> g(g_placesLock);
    g_places.Free(this); // nothing when it gave its place over
}

CTunnelP2P::CTunnelP2P()
{
    g_liveTunnels++;
}

CTunnelP2P::~CTunnelP2P()
{
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "CTunnelP2P::~CTunnelP2P");
    // A thread's held list keeps its tunnels alive until it sent them.
    if (m_batchOwner) m_batchOwner->Release();
    if (m_batchSocket) m_batchSocket->Release();
    // An armed timer holds a reference, so none is armed here.
    _EndAttempt();
    if (m_socket) m_socket->Release();
    if (m_device) m_device->Release();
    m_crypto.Uninitialize();
    g_liveTunnels--;
}

HRESULT CTunnelP2P::Create(DWORD flags, DWORD hostVip, DWORD peerVip, ITunnelCallback* callback, CTunnelP2P** out,
                           bool activate, DWORD answerWaitMs, DWORD rank)
{
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    CTunnelP2P* tunnel = new (std::nothrow) CTunnelP2P();
    if (!tunnel) return E_OUTOFMEMORY;
    tunnel->AddRef();
    tunnel->m_peerVip = peerVip;
    tunnel->m_answerWaitMs = std::min<DWORD>(std::max<DWORD>(answerWaitMs, 1), TUNNEL_ANSWER_WAIT_MAX_MS);
    tunnel->m_rank = rank;
    // Bounded before the key pair is made: that is most of an attempt's cost.
    if (!tunnel->_TakePlace()) {
        tunnel->Release();
        return E_P2P_BUSY;
    }
    tunnel->m_activateInInitialize = activate;
    HRESULT hr = tunnel->Initialize(flags, hostVip, peerVip, callback);
    if (FAILED(hr)) {
        TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "No direct tunnel to 0x%x (hr=0x%x)", peerVip, static_cast<unsigned>(hr));
        tunnel->Release();
        return hr;
    }
    *out = tunnel;
    return S_OK;
}

HRESULT CTunnelP2P::Initialize(DWORD flags, DWORD hostVip, DWORD peerVip, ITunnelCallback* callback)
{
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "CTunnelP2P::Initialize");
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        m_kxState = 0;
        m_activated = m_connectRequested = m_activationReceived = m_connectPending = FALSE;
        m_connected = FALSE;
        int32_t interval = GetFeatureTunnelP2PTimerInterval();
        m_interval = interval > 0 ? static_cast<DWORD>(interval) : 600000;
        m_timerQueue = mgr ? mgr->GetTimerQueue() : nullptr;
    }
    HRESULT hr = CTunnel::Initialize(flags, hostVip, peerVip, callback);
    if (FAILED(hr)) return hr;

    // Keys first: without them no attempt is worth a device.
    hr = m_crypto.Initialize();
    if (FAILED(hr)) {
        TRACE_LIMITED(TraceW, TRACE_FLOW, "CTunnelP2P: no keys for 0x%x (hr=0x%x)", peerVip, static_cast<unsigned>(hr));
        _Abandon();
        return hr;
    }

    PFN_CREATE_P2P_DEVICE create = g_createDevice.load();
    hr = create ? create(peerVip, this) : P2PModule::CreateDevice(peerVip, this);
    if (FAILED(hr)) {
        _Abandon();
        return hr;
    }

    return m_activateInInitialize ? Activate() : S_OK;
}

HRESULT CTunnelP2P::Activate()
{
    HRESULT hr;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (m_closed) return E_UNEXPECTED;
        hr = _OnP2PActivate();
        _TraceFlags();
    }
    // The engine may still hold this tunnel: closed now, its device is closed
    // when it arrives.
    if (FAILED(hr)) _Abandon();
    return hr;
}

void CTunnelP2P::_Abandon()
{
    _EndAttempt();
    IP2PDevice* device;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        m_closed = TRUE;
        _KillTimer(false);
        _KillArmedTimer(m_statusTimer, m_statusTimerRef);
        _KillArmedTimer(m_probeTimer, m_probeTimerRef);
        _KillArmedTimer(m_answerTimer, m_answerTimerRef);
        device = m_device;
        m_device = nullptr;
    }
    if (device) {
        device->Close();
        device->Release();
    }
    if (ITunnelCallback* callback = TakeCallback(true)) callback->Release();
}

DWORD CTunnelP2P::GetKeyExchangeState()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_kxState;
}

BOOL CTunnelP2P::IsSwitched()
{
    return m_switched.load() ? TRUE : FALSE;
}

// ---- end: Close and the error path ------------------------------------------------------

void CTunnelP2P::Close(HRESULT hr)
{
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "CTunnelP2P::Close");
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (m_closed) return;
    }
    // The socket's own end would report S_OK later; the peer object hears hr now.
    OnError(hr);
}

void CTunnelP2P::OnError(HRESULT hr)
{
    CRef<CTunnelP2P> self(AddRefed(this)); // the peer object may drop its reference below
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "CTunnelP2P::OnError(%d)", static_cast<int>(hr));
    _EndAttempt();
    IPeerSocket* socket;
    IP2PDevice* device;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        _TraceFlags();
        m_closed = TRUE;
        socket = m_socket;
        m_socket = nullptr;
        device = m_device;
        m_device = nullptr;
        _KillTimer(true);
        _KillArmedTimer(m_statusTimer, m_statusTimerRef);
        _KillArmedTimer(m_probeTimer, m_probeTimerRef);
        _KillArmedTimer(m_answerTimer, m_answerTimerRef);
    }
    if (socket) {
        socket->Close(hr); // a shutdown; its end comes back here and finds nothing
        socket->Release();
    }
    if (device) {
        device->Close();
        device->Release();
    }
    _CloseBatch(); // frames held for the reader's batch go relayed before the peer object hears of the end
    ITunnelCallback* callback = TakeCallback(true);
    if (callback) {
        callback->OnTunnelEnded(this, hr);
        callback->Release();
    }
}

// ---- timers ---------------------------------------------------------------------------

HRESULT CTunnelP2P::_StartTimer()
{
    HRESULT hr = S_OK;
    if (m_timerQueue && !m_timer && !m_closed) {
        AddRef(); // the armed timer's
        m_timerRef = true;
        // One call is enough: it ends the attempt.
        if (!CreateTimerQueueTimer(&m_timer, m_timerQueue, TunnelTimerCallback, this, m_interval, 0, 0)) {
            m_timer = nullptr;
            m_timerRef = false;
            Release(); // the caller holds another
            hr = E_FAIL;
        }
    }
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Start Timer to control creating p2p channel");
    return hr;
}

void CTunnelP2P::_KillTimer(bool trace)
{
    if (!m_timer) return;
    BOOL deleted = DeleteTimerQueueTimer(m_timerQueue, m_timer, nullptr); // never waits: we may be its callback
    m_timer = nullptr;
    if (trace) TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Close Timer:: P2P Created Successfully: %d", deleted);
    if (m_timerRef.exchange(false)) _ReleaseFromTimerThread();
}

void CTunnelP2P::TunnelTimerCallback(PVOID parameter, BOOLEAN)
{
    auto* tunnel = static_cast<CTunnelP2P*>(parameter);
    if (!tunnel->m_timerRef.exchange(false)) return; // killed: the kill path gives the reference back
    TRACE_LIMITED(TraceW, TRACE_FLOW, "Timeout::Fail to create p2p channel: Key Exchange.");
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL,
                  "CTunnelP2P::TunnelTimerCallback Timeout::Fail to create p2p channel: Key Exchange.");
    tunnel->Close(E_P2P_SETUP_TIMEOUT);
    tunnel->Release(); // the armed timer's
}

bool CTunnelP2P::_ArmOneShot(HANDLE& timer, std::atomic<bool>& ref, WAITORTIMERCALLBACK callback, DWORD due)
{
    if (!m_timerQueue || timer || m_closed) return true;
    AddRef(); // the armed timer's
    ref = true;
    if (CreateTimerQueueTimer(&timer, m_timerQueue, callback, this, due, 0, 0)) return true;
    timer = nullptr;
    ref = false;
    Release();
    return false;
}

void CTunnelP2P::_ClearFiredTimer(HANDLE& timer)
{
    if (!timer) return;
    DeleteTimerQueueTimer(m_timerQueue, timer, nullptr); // its own: no wait
    timer = nullptr;
}

void CTunnelP2P::_ArmStatusTimer()
{
    if (!_ArmOneShot(m_statusTimer, m_statusTimerRef, StatusTimerCallback, TUNNEL_STATUS_RESEND_MS))
        TRACE_LIMITED(TraceW, TRACE_FLOW, "CTunnelP2P: no status timer; the set-up timer ends the attempt");
}

void CTunnelP2P::_KillArmedTimer(HANDLE& timer, std::atomic<bool>& ref)
{
    if (!timer) return;
    DeleteTimerQueueTimer(m_timerQueue, timer, nullptr);
    timer = nullptr;
    if (ref.exchange(false)) _ReleaseFromTimerThread();
}

void CTunnelP2P::StatusTimerCallback(PVOID parameter, BOOLEAN)
{
    auto* tunnel = static_cast<CTunnelP2P*>(parameter);
    if (!tunnel->m_statusTimerRef.exchange(false)) return;
    HRESULT hr = S_OK;
    {
        std::lock_guard<std::recursive_mutex> g(tunnel->m_lock);
        tunnel->_ClearFiredTimer(tunnel->m_statusTimer);
        // Still waiting for the other side's device: ask again.
        if (!tunnel->m_closed && !tunnel->m_socket) hr = tunnel->_SendOwnStatus(SC_NET_STATUS);
    }
    if (FAILED(hr)) tunnel->OnError(hr);
    tunnel->Release();
}

void CTunnelP2P::_ArmAnswerTimer(int64_t delayMs)
{
    DWORD due = static_cast<DWORD>(std::min<int64_t>(std::max<int64_t>(delayMs, 1), m_answerWaitMs));
    if (!_ArmOneShot(m_answerTimer, m_answerTimerRef, AnswerTimerCallback, due))
        TRACE_LIMITED(TraceW, TRACE_FLOW, "CTunnelP2P: no answer timer; another attempt's need or the set-up timer "
                                          "ends the attempt");
}

void CTunnelP2P::AnswerTimerCallback(PVOID parameter, BOOLEAN)
{
    auto* tunnel = static_cast<CTunnelP2P*>(parameter);
    if (!tunnel->m_answerTimerRef.exchange(false)) return;
    bool end = false;
    {
        std::lock_guard<std::recursive_mutex> g(tunnel->m_lock);
        tunnel->_ClearFiredTimer(tunnel->m_answerTimer);
        int64_t due = tunnel->_LeaseDueMs();
        if (!tunnel->m_closed && due != 0) {
            int64_t left = due - ClockMs();
            if (left > 0)
                tunnel->_ArmAnswerTimer(left); // the wait runs by the peer manager's clock
            else
                end = true;
        }
    }
    if (end) {
        TRACE_LIMITED(TraceW, TRACE_FLOW, "Set-up with 0x%x not moving: the attempt ends", tunnel->m_peerVip);
        tunnel->Close(E_P2P_SETUP_TIMEOUT);
    }
    tunnel->Release();
}

int64_t CTunnelP2P::_LeaseDueMs()
{
    std::lock_guard<std::mutex> g(g_placesLock);
    const CAttemptLease* lease = g_places.LeaseOf(this);
    return lease ? lease->DueMs() : 0;
}

void CTunnelP2P::_Step(DWORD step)
{
    // The answer timer finds the renewed lease when it fires and waits on.
    if (step == 0) return;
    std::lock_guard<std::mutex> g(g_placesLock);
    if (g_places.OnStep(this, ClockMs(), step)) m_stepped = true;
}

void CTunnelP2P::_StartProbe()
{
    // One check at a time: set-up messages of a forger cost one ping a second.
    if (m_probeTimer || !m_socket || !m_timerQueue) {
        TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE, "Set-up message from 0x%x: the direct path is being checked",
                      m_peerVip);
        return;
    }
    TRACE_LIMITED(TraceW, TRACE_FLOW, "Set-up message from 0x%x on a switched tunnel: checking the direct path",
                  m_peerVip);
    m_probeHeard = _HeardFromPeer();
    m_probePings = 0;
    _SendProbePing();
    _ArmProbeTimer();
}

void CTunnelP2P::_SendProbePing()
{
    m_probePings++;
    CEmptyRequest body;
    CNetData ping;
    HRESULT hr = ping.Pack(PT_COMPUTER, MT_PING, &body);
    if (SUCCEEDED(hr)) hr = m_socket->SendMsg(&ping);
    if (FAILED(hr))
        TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE, "Ping to 0x%x not sent (hr=0x%x)", m_peerVip,
                      static_cast<unsigned>(hr));
}

DWORD CTunnelP2P::_HeardFromPeer()
{
    return m_heard.load(std::memory_order_relaxed) + (m_socket ? m_socket->PongsReceived() : 0);
}

void CTunnelP2P::_ArmProbeTimer()
{
    if (!_ArmOneShot(m_probeTimer, m_probeTimerRef, ProbeTimerCallback, TUNNEL_PROBE_INTERVAL_MS))
        TRACE_LIMITED(TraceW, TRACE_FLOW, "CTunnelP2P: no timer to check the direct path to 0x%x", m_peerVip);
}

void CTunnelP2P::ProbeTimerCallback(PVOID parameter, BOOLEAN)
{
    auto* tunnel = static_cast<CTunnelP2P*>(parameter);
    if (!tunnel->m_probeTimerRef.exchange(false)) return;
    bool end = false;
    {
        std::lock_guard<std::recursive_mutex> g(tunnel->m_lock);
        tunnel->_ClearFiredTimer(tunnel->m_probeTimer);
        if (!tunnel->m_closed && tunnel->m_socket) {
            if (tunnel->_HeardFromPeer() != tunnel->m_probeHeard) {
                TRACE_LIMITED(TraceI, TRACE_FLOW, "0x%x answers on the direct path: the tunnel stays",
                              tunnel->m_peerVip);
            } else if (tunnel->m_probePings < TUNNEL_PROBE_PINGS) {
                tunnel->_SendProbePing();
                tunnel->_ArmProbeTimer();
            } else {
                TRACE_LIMITED(TraceW, TRACE_FLOW, "0x%x silent on the direct path after its set-up message: it ends",
                              tunnel->m_peerVip);
                end = true;
            }
        }
    }
    // As a dead link's end: the peer goes relayed and may try again.
    if (end) tunnel->OnError(E_FAIL);
    tunnel->Release();
}

void CTunnelP2P::_ReleaseFromTimerThread()
{
    CDeferredRelease::Get().Add(static_cast<CTunnel*>(this));
}

// ---- switch channel --------------------------------------------------------------------

void CTunnelP2P::_TraceFlags()
{
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Flags:%d,%d,%d,%d,%d", m_activated, m_connectRequested, 0, m_connected.load(),
                  m_activationReceived);
}

HRESULT CTunnelP2P::SendUUNMsgData(CNetData* packet)
{
    return RelayPacket(packet);
}

HRESULT CTunnelP2P::_SendSwitchChannel(DWORD type, DWORD status)
{
    CSwitchChannel message;
    message.Type = type;
    message.VirtualAddress = m_hostVip;
    message.Status = status;
    CNetData packet;
    HRESULT hr = packet.Pack(PT_COMPUTER, MT_SWITCH_CHANNEL, &message);
    if (FAILED(hr)) return hr;
    return SendUUNMsgData(&packet);
}

HRESULT CTunnelP2P::_SendOwnStatus(DWORD type)
{
    bool connected = m_connected.load();
    if (connected)
        TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Send NET_STATUS_CONNECTED");
    else
        TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Send NET_STATUS_DISCONNECTED");
    return _SendSwitchChannel(type, connected ? NET_STATUS_CONNECTED : NET_STATUS_DISCONNECTED);
}

HRESULT CTunnelP2P::_OnP2PActivate()
{
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "1.CTunnelP2P::_OnP2PActivate()");
    HRESULT hr = _SendSwitchChannel(SC_NET_ACTIVATE, 0);
    if (FAILED(hr)) return hr;
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "SC:S:scNetActivate");
    const int64_t now = ClockMs();
    m_activatedAtMs = now;
    int64_t due = _LeaseDueMs();
    if (due != 0) _ArmAnswerTimer(due - now);
    return _StartTimer();
}

HRESULT CTunnelP2P::_SwitchChannel()
{
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "5.CTunnelP2P::_SwitchChannel()");
    HRESULT hr = _SendSwitchChannel(SC_VOTE, 0);
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "SC:S:VOTE: H:0x%x", m_hostVip);
    return hr;
}

HRESULT CTunnelP2P::_OnP2PConnect()
{
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "6.CTunnelP2P::_OnP2PConnect()");
    HRESULT hr = _SendSwitchChannel(SC_NET_CONNECT_REQ, 0);
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Send NET_CONNECT_REQ");
    return hr;
}

HRESULT CTunnelP2P::_ConnectPeer()
{
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "3.CTunnelP2P::_ConnectPeer()");
    CRef<IP2PDevice> device(AddRefed(m_device));
    m_activated = TRUE;
    if (!device) {
        // The device is made on the main thread and the peer's answer comes
        // on the server link's thread: it may come first.
        m_connectPending = TRUE;
        return S_OK;
    }
    return device->Connect();
}

HRESULT CTunnelP2P::_CreateSocket()
{
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "8.CTunnelP2P::_CreateSocket()");
    CRef<IP2PDevice> device(AddRefed(m_device));
    if (!device) return E_FAIL;
    int type = 0;
    SOCKET s = device->GetSocketHandle(type);
    if (s == INVALID_SOCKET) return E_FAIL;
    if (type == PEER_SOCKET_TCP) {
        // One frame per packet: Nagle's wait for the peer's ACK would hold
        // small frames back behind each other.
        int on = 1;
        if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
            TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE, "TCP_NODELAY on the peer socket: errno %d", errno);
    }
    IPeerSocket* socket = nullptr;
    HRESULT hr = CreatePeerSocket(s, static_cast<P2P_SOCKET_TYPE>(type), this, &socket);
    if (FAILED(hr)) {
        if (socket) socket->Release();
    } else {
        if (m_socket) m_socket->Release();
        m_socket = socket;
        _Step(ATTEMPT_STEP_SOCKET);
        // The socket is detached: the device and its session are done.
        m_device->Release();
        m_device = nullptr;
        device->Close();
    }
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "CreatePeerSocket(): %d", static_cast<int>(s));
    return hr;
}

HRESULT CTunnelP2P::OnUUNMsgData(CNetData* packet)
{
    if (!packet) return E_INVALIDARG;
    CRef<CTunnelP2P> self(AddRefed(this));
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (m_closed) return S_OK;
    if (packet->Mt != MT_HANDSHAKE && packet->Mt != MT_SWITCH_CHANNEL) return E_UNEXPECTED;
    if (m_switched) {
        // The set-up is over: no control message fits any more, and the relay
        // may pass a forged source address, so none may end a working tunnel.
        // Only its socket's end does (or a new attempt of this side's). The
        // peer's scNetActivate may be real, though, its side of the tunnel
        // gone: the direct path is checked, and ends only when it is dead.
        if (packet->Mt == MT_SWITCH_CHANNEL && PeekControlStep(packet) == SC_NET_ACTIVATE) {
            CSwitchChannel message;
            if (SUCCEEDED(ReadSwitchChannel(packet, m_peerVip, &message))) {
                _StartProbe();
                return S_OK;
            }
        }
        TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "Control packet Mt %u (step %u) from 0x%x ignored: the tunnel is switched",
                      packet->Mt, PeekControlStep(packet), m_peerVip);
        return S_OK;
    }
    if (packet->Mt == MT_HANDSHAKE) return _OnHandShake(packet);
    return _OnSwitchChannel(packet);
}

HRESULT CTunnelP2P::_OnSwitchChannel(CNetData* packet)
{
    if (!GetFeatureP2P()) return S_OK;
    CSwitchChannel message;
    HRESULT hr = ReadSwitchChannel(packet, m_peerVip, &message);
    if (SUCCEEDED(hr)) {
        TRACE_LIMITED(TraceI, TRACE_FLOW, "Step=0x%x", message.Type);
        // Which message is a step of the set-up is the lease's to say: the
        // answer to ours, and once connected each switch-channel type once;
        // the peer's own scNetActivate never.
        _Step(CAttemptLease::StepOfSwitchChannel(message.Type, m_everConnected.load()));
        switch (message.Type) {
        case SC_NET_ACTIVATE:
            TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "SC:R:scNetActivate");
            m_activationReceived = TRUE;
            m_activated = TRUE;
            hr = _SendSwitchChannel(SC_NET_ACTIVATE_ANSWER, 0);
            if (FAILED(hr)) break;
            TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "SC:S:scNetActivateAnswer");
            hr = _StartTimer();
            break;
        case SC_NET_ACTIVATE_ANSWER:
            TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "SC:R:scNetActivateAnswer");
            // The answer to our scNetActivate: how long the relay took.
            if (!m_answered.exchange(true)) {
                int64_t at = m_activatedAtMs.load();
                if (at != 0) m_answerTookMs = std::max<int64_t>(ClockMs() - at, 1);
            }
            hr = _ConnectPeer();
            if (SUCCEEDED(hr)) TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "p2p connecting...");
            break;
        case SC_NET_CONNECT_REQ:
            TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Received NET_CONNECT_REQ");
            m_connectRequested = TRUE;
            hr = _SendSwitchChannel(SC_NET_CONNECT_DONE, 0);
            TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Send NET_CONNECT_DONE");
            break;
        case SC_NET_CONNECT_DONE:
            TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Received NET_CONNECT_DONE");
            hr = _SwitchChannel();
            if (SUCCEEDED(hr)) TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Start Switch to IOCP");
            break;
        case SC_VOTE:
            TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "SC:R:VOTE: H:0x%x, P:0x%x", m_hostVip, message.VirtualAddress);
            if (_HostIsLower(message.VirtualAddress)) {
                hr = _SendSwitchChannel(SC_VOTE_ANSWER, 0);
                TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "SC:S:VOTEANSWER: Peer is the winner.");
            } else {
                TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Peer is the looser. Do nothing.");
            }
            break;
        case SC_VOTE_ANSWER:
            TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "SC:R:VOTEANSWER: I'm the winner.");
            TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Net status Checking...");
            if (m_socket) break; // a second vote's answer: already switching
            hr = _SendOwnStatus(SC_NET_STATUS);
            break;
        case SC_NET_STATUS:
            TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "SC:R:scNetStatus: P:%u, L:%d", message.Status, m_connected.load());
            hr = _SendOwnStatus(SC_NET_STATUS_ANSWER);
            break;
        case SC_NET_STATUS_ANSWER:
            TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "SC:R:scNetStatusAnswer: P:%u, L:%d", message.Status,
                          m_connected.load());
            // A side whose device connects after the other's NET_CONNECT_REQ
            // votes twice, and the second round's answer finds the socket made:
            // the switch is already under way.
            if (m_socket) break;
            if (message.Status == NET_STATUS_CONNECTED && m_connected.load()) {
                TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Both sides are connected");
                hr = _CreateSocket();
                if (FAILED(hr)) break;
                hr = _SendSwitchChannel(SC_NET_SWITCH_REQ, 0);
                TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Send NET_SWITCH_REQ");
            } else {
                // Asked again from the timer, paced: answered at once, the pair
                // would flood the server until the set-up timer ends it.
                _ArmStatusTimer();
            }
            break;
        case SC_NET_SWITCH_REQ:
            TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Recieved NET_SWITCH_REQ");
            hr = _CreateSocket();
            if (FAILED(hr)) break;
            hr = _SendSwitchChannel(SC_NET_SWITCH_DONE, 0);
            if (FAILED(hr)) break;
            TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Send NET_SWITCH_DONE");
            hr = _InitSession();
            break;
        case SC_NET_SWITCH_DONE:
            TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Received NET_SWITCH_DONE");
            TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Both sides switched to IOCP");
            if (!m_socket) { // only the side that asked for the switch has its socket
                hr = E_UNEXPECTED;
                break;
            }
            hr = _InitSession();
            break;
        case SC_NET_ERROR:
            TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Received scNetError");
            break;
        default:
            break;
        }
    }
    _TraceFlags();
    if (FAILED(hr)) {
        TRACE_LIMITED(TraceW, TRACE_FLOW, "Switch channel to 0x%x failed (hr=0x%x)", m_peerVip,
                      static_cast<unsigned>(hr));
        OnError(hr);
    }
    return hr;
}

// ---- device callbacks: main thread ---------------------------------------------------------

HRESULT CTunnelP2P::OnDeviceCreated(IP2PDevice* device)
{
    if (!device) return E_POINTER;
    IP2PDevice* previous;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (m_closed) {
            previous = nullptr;
        } else {
            previous = m_device;
            m_device = AddRefed(device);
            m_deviceCame = TRUE;
            device = nullptr;
            // The peer's text first, in the order it came, and under the lock,
            // so none that comes meanwhile overtakes it.
            std::vector<std::vector<BYTE>> held;
            held.swap(m_heldSip);
            for (std::vector<BYTE>& text : held) m_device->OnUUNMessage(text.data(), static_cast<DWORD>(text.size()));
            if (m_connectPending) {
                m_connectPending = FALSE;
                HRESULT hr = m_device->Connect();
                if (FAILED(hr))
                    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Connect of the late device failed (hr=0x%x)",
                                  static_cast<unsigned>(hr));
            }
        }
    }
    if (device) device->Close(); // the tunnel ended before its device came
    if (previous) {
        previous->Close();
        previous->Release();
    }
    return S_OK;
}

HRESULT CTunnelP2P::SendUUNMessageSip(BYTE* text, DWORD length)
{
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (!m_activated || m_closed) return S_OK; // not yet open: dropped
    }
    if (length > PROT_MAX_DATA_LENGTH) {
        TRACE_LIMITED(TraceW, TRACE_FLOW, "KSIP text of %u bytes for 0x%x refused: over %u", length, m_peerVip,
                      PROT_MAX_DATA_LENGTH);
        return E_INVALIDARG;
    }
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    if (!mgr) return E_UNEXPECTED;
    return mgr->SendRoutedMessage(m_peerVip, CRoutedNotificationHeader::ROUTED_SIGNALLING, text, length);
}

void CTunnelP2P::OnReceive(BYTE*, DWORD)
{
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "P2P OnReceive");
}

void CTunnelP2P::OnConnect()
{
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "4.CTunnelP2P::OnConnect()");
    CRef<CTunnelP2P> self(AddRefed(this));
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_connected = TRUE;
    if (m_closed) return;
    m_everConnected = true;
    _Step(ATTEMPT_STEP_CONNECTED);
    if (m_connectRequested)
        _SwitchChannel();
    else
        _OnP2PConnect();
    _TraceFlags();
}

void CTunnelP2P::OnDisconnect()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_connected = FALSE;
    m_activated = FALSE;
    _TraceFlags();
}

HRESULT CTunnelP2P::OnUUNMsgSip(const BYTE* data, DWORD length)
{
    IP2PDevice* device;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (!m_activated || m_closed) return S_OK;
        _Step(ATTEMPT_STEP_SIP);
        if (!m_device) {
            // Dropped, the peer's request would never come again and both
            // sides would wait for the set-up timer.
            if (m_deviceCame || m_heldSip.size() >= TUNNEL_HELD_SIP || length == 0 || length > PROT_MAX_DATA_LENGTH) {
                TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE, "KSIP text of %u bytes from 0x%x dropped: no device",
                              length, m_peerVip);
                return S_OK;
            }
            try {
                m_heldSip.emplace_back(data, data + length);
            } catch (const std::bad_alloc&) {
            }
            return S_OK;
        }
        device = AddRefed(m_device);
    }
    device->OnUUNMessage(const_cast<BYTE*>(data), length);
    device->Release();
    return S_OK;
}

// ---- key exchange: server link's receive thread, under the tunnel lock -------------------

HRESULT CTunnelP2P::_SendHandShake(DWORD step, const void* data, DWORD length)
{
    CHandShake message;
    message.Step = step;
    message.VirtualAddress = m_hostVip;
    HRESULT hr = message.SetData(data, length); // refuses more than 1500 bytes
    if (FAILED(hr)) return hr;
    CNetData packet;
    hr = packet.Pack(PT_COMPUTER, MT_HANDSHAKE, &message);
    if (FAILED(hr)) return hr;
    return SendUUNMsgData(&packet);
}

HRESULT CTunnelP2P::_InitSession()
{
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "9.CTunnelP2P::_InitSession()");
    _Step(ATTEMPT_STEP_KEYS);
    HRESULT hr = _SendHandShake(HS_VOTE, nullptr, 0);
    if (SUCCEEDED(hr)) TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Start Key Exchange.");
    return hr;
}

HRESULT CTunnelP2P::_SendRSAPubKeyWithoutSign(DWORD step)
{
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "10.CTunnelP2P::_SendRSAPubKeyWithoutSign()");
    const CSecureBytes& key = m_crypto.OwnRSAPubKey();
    HRESULT hr = _SendHandShake(step, key.Data(), static_cast<DWORD>(key.Length()));
    if (SUCCEEDED(hr)) TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Send RSA pub key without sign.");
    return hr;
}

HRESULT CTunnelP2P::_SendSignedBlock(DWORD step, const CSecureBytes& value, bool forReceiver)
{
    BYTE block[SIGNED_BLOCK_ROOM] = {};
    DWORD n = static_cast<DWORD>(value.Length());
    if (!WriteSignedBlockValue(block, sizeof block, value.Data(), n)) return E_FAIL;
    int s = static_cast<int>(sizeof block - 12 - n);
    char* sig = reinterpret_cast<char*>(block + 12 + n);
    HRESULT hr;
    if (forReceiver) { // the digest under the receiver's public key
        const CSecureBytes& key = m_crypto.PeerRSAPubKey();
        hr = m_crypto.RSASignWithPubKey(reinterpret_cast<const char*>(key.Data()), key.Length(), block,
                                        static_cast<int>(n + 8), sig, &s);
    } else { // signed with our private key
        const CSecureBytes& key = m_crypto.OwnRSAPriKey();
        hr = m_crypto.RSASignWithPriKey(reinterpret_cast<const char*>(key.Data()), key.Length(), block,
                                        static_cast<int>(n + 8), sig, &s);
    }
    if (FAILED(hr)) return hr; // nothing sent
    return _SendHandShake(step, block, FinishSignedBlock(block, n, static_cast<DWORD>(s)));
}

HRESULT CTunnelP2P::_SendRSAPubKey(DWORD step)
{
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "11.CTunnelP2P::_SendRSAPubKey()");
    HRESULT hr = _SendSignedBlock(step, m_crypto.OwnRSAPubKey(), true);
    if (SUCCEEDED(hr)) TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Send RSA pub key.");
    return hr;
}

HRESULT CTunnelP2P::_SendDHPubKey(DWORD step)
{
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "12.CTunnelP2P::_SendDHPubKey()");
    HRESULT hr = _SendSignedBlock(step, m_crypto.OwnDHPubKey(), false);
    if (SUCCEEDED(hr)) TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Send DH pub key.");
    return hr;
}

HRESULT CTunnelP2P::_SendKeyExchangeDone(DWORD step)
{
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "13.CTunnelP2P::_SendKeyExchangeDone()");
    return _SendHandShake(step, nullptr, 0);
}

HRESULT CTunnelP2P::_ComputeSessionKey(const BYTE* value, DWORD length)
{
    HRESULT hr = m_crypto.SetPeerDHPubKey(value, static_cast<int>(length));
    if (FAILED(hr)) return hr;
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Recieved peer's DH pub key.");
    const CSecureBytes& stored = m_crypto.PeerDHPubKey();
    if (stored.Length() <= 0 || static_cast<DWORD>(stored.Length()) >= DH_VALUE_ROOM) return E_FAIL;
    std::vector<char> text(DH_VALUE_ROOM, 0);
    memcpy(text.data(), stored.Data(), static_cast<size_t>(stored.Length()));
    hr = m_crypto.ComputeSessionKey(text.data());
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Created Session Key.");
    if (SUCCEEDED(hr)) m_keyed.store(true, std::memory_order_release);
    return hr;
}

HRESULT CTunnelP2P::_SwitchToP2P()
{
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "14.CTunnelP2P::P2PSwitchTunnel");
    ITunnelCallback* callback = TakeCallback(false);
    m_switched = true;
    _EndAttempt();
    _OpenBatch(callback);
    if (callback) {
        callback->OnSwitchToP2P();
        callback->Release();
    }
    return S_OK;
}

HRESULT CTunnelP2P::_OnHandShake(CNetData* packet)
{
    CHandShake message;
    HRESULT hr = ReadHandShake(packet, m_peerVip, &message);
    const BYTE* data = message.GetData();
    DWORD length = message.GetDataSize();
    SIGNED_BLOCK block;
    if (SUCCEEDED(hr)) {
        TRACE_LIMITED(TraceI, TRACE_FLOW, "Step=0x%x", message.Step);
        if (message.Step >= HS_SIGNED_RSA_KEY_LEADER && message.Step <= HS_SIGNED_DH_KEY_OTHER) {
            if (!ReadSignedBlock(data, length, &block)) {
                TRACE_LIMITED(TraceW, TRACE_FLOW, "Signed block of step %u runs past its %u bytes", message.Step,
                              length);
                hr = E_FAIL;
            } else {
                TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "dwDataLen = %u, dwSignDataLen = %u", block.ValueLength,
                              block.SignatureLength);
            }
        }
    }
    // The exchange runs on the peer socket the switch made; the keys, once
    // made, are never replaced while frames use them.
    if (SUCCEEDED(hr) && message.Step <= HS_KEY_EXCHANGE_DONE && !m_socket) hr = E_UNEXPECTED;
    int s = static_cast<int>(block.SignatureLength);
    const CSecureBytes& ownPri = m_crypto.OwnRSAPriKey();
    const CSecureBytes& peerPub = m_crypto.PeerRSAPubKey();
    if (SUCCEEDED(hr)) {
        switch (message.Step) {
        case HS_VOTE:
            TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "HS:R:VOTE: H:%u, P:%u", m_hostVip, message.VirtualAddress);
            if (_HostIsLower(message.VirtualAddress)) {
                hr = _SendHandShake(HS_VOTE_ANSWER, nullptr, 0);
                if (SUCCEEDED(hr)) TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "HS:S:VOTEANSWER: Peer is the winner.");
            } else {
                TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Peer is the looser. Do nothing.");
            }
            break;
        case HS_VOTE_ANSWER:
            TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "HS:R:VOTEANSWER: I'm the winner.");
            if (m_kxState >= 6) { // keys made: no second exchange under frames in flight
                hr = E_UNEXPECTED;
                break;
            }
            hr = _SendRSAPubKeyWithoutSign(HS_RSA_KEY_LEADER);
            if (SUCCEEDED(hr)) m_kxState = 1;
            break;
        case HS_RSA_KEY_LEADER:
        case HS_RSA_KEY_OTHER: {
            DWORD required = message.Step == HS_RSA_KEY_LEADER ? 0 : 1;
            if (m_kxState != required) {
                hr = E_UNEXPECTED;
                break;
            }
            TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Recieved peer's RSA pub key without sign.");
            hr = m_crypto.SetPeerRSAPubKey(data, static_cast<int>(length));
            if (FAILED(hr)) break;
            hr = message.Step == HS_RSA_KEY_LEADER ? _SendRSAPubKeyWithoutSign(HS_RSA_KEY_OTHER)
                                                    : _SendRSAPubKey(HS_SIGNED_RSA_KEY_LEADER);
            if (SUCCEEDED(hr)) m_kxState = required + 2;
            break;
        }
        case HS_SIGNED_RSA_KEY_LEADER:
        case HS_SIGNED_RSA_KEY_OTHER: {
            DWORD required = message.Step == HS_SIGNED_RSA_KEY_LEADER ? 2 : 3;
            if (m_kxState != required) {
                hr = E_UNEXPECTED;
                break;
            }
            hr = m_crypto.RSAVeriWithPriKey(reinterpret_cast<const char*>(ownPri.Data()), ownPri.Length(), data,
                                            static_cast<int>(block.SignedLength),
                                            reinterpret_cast<const char*>(block.Signature), &s);
            if (FAILED(hr)) break;
            hr = m_crypto.SetPeerRSAPubKey(block.Value, static_cast<int>(block.ValueLength));
            if (FAILED(hr)) break;
            TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Recieved peer's RSA pub key.");
            hr = message.Step == HS_SIGNED_RSA_KEY_LEADER ? _SendRSAPubKey(HS_SIGNED_RSA_KEY_OTHER)
                                                           : _SendDHPubKey(HS_SIGNED_DH_KEY_LEADER);
            if (SUCCEEDED(hr)) m_kxState = required + 2;
            break;
        }
        case HS_SIGNED_DH_KEY_LEADER:
            if (m_kxState != 4) {
                hr = E_UNEXPECTED;
                break;
            }
            hr = m_crypto.RSAVeriWithPubKey(reinterpret_cast<const char*>(peerPub.Data()), peerPub.Length(), data,
                                            static_cast<int>(block.SignedLength),
                                            reinterpret_cast<const char*>(block.Signature), &s);
            if (FAILED(hr)) break;
            hr = _ComputeSessionKey(block.Value, block.ValueLength);
            if (FAILED(hr)) break;
            hr = _SendDHPubKey(HS_SIGNED_DH_KEY_OTHER);
            if (SUCCEEDED(hr)) m_kxState = 6;
            break;
        case HS_SIGNED_DH_KEY_OTHER:
            if (m_kxState != 5) {
                hr = E_UNEXPECTED;
                break;
            }
            hr = m_crypto.RSAVeriWithPubKey(reinterpret_cast<const char*>(peerPub.Data()), peerPub.Length(), data,
                                            static_cast<int>(block.SignedLength),
                                            reinterpret_cast<const char*>(block.Signature), &s);
            if (SUCCEEDED(hr)) hr = _ComputeSessionKey(block.Value, block.ValueLength);
            if (SUCCEEDED(hr)) hr = _SendKeyExchangeDone(HS_KEY_EXCHANGE_DONE);
            if (SUCCEEDED(hr)) {
                m_kxState = 7;
                _SwitchToP2P();
                TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Switch to P2P tunnel.");
            }
            _KillTimer(true);
            break;
        case HS_KEY_EXCHANGE_DONE:
            if (m_kxState != 6) {
                hr = E_UNEXPECTED;
                break;
            }
            TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Recieved peer's Key Exchange Done.");
            hr = _SwitchToP2P();
            if (SUCCEEDED(hr)) {
                m_kxState = 7;
                TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Switch to P2P tunnel.");
            }
            _KillTimer(true);
            break;
        default:
            break;
        }
    }
    // Each state of the exchange the peer's signed step moved us to renews
    // the lease once, so a slow relay's exchange is not cut short.
    if (SUCCEEDED(hr) && m_kxState > 0 && m_kxState < 7) _Step(ATTEMPT_STEP_KEYS << m_kxState);
    _TraceFlags();
    if (FAILED(hr)) {
        TRACE_LIMITED(TraceW, TRACE_FLOW, "Key exchange with 0x%x failed at step %u, state %u (hr=0x%x)", m_peerVip,
                      message.Step, m_kxState, static_cast<unsigned>(hr));
        OnError(hr);
    }
    return hr;
}

// ---- frames out: TAP reader thread ----------------------------------------------------------

HRESULT CTunnelP2P::SendEncryptedData(BYTE* data, DWORD length, BYTE type)
{
    if (!m_keyed.load(std::memory_order_acquire)) return E_UNEXPECTED;
    // Refused, never cut: checked before a byte is written.
    if (length > PROT_MAX_DATA_LENGTH || CCryptoSession::PayloadLength(length) > PROT_MAX_DATA_LENGTH) {
        TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE, "Frame of %u bytes to 0x%x too large to encrypt", length, m_peerVip);
        return E_INVALIDARG;
    }
    if (HostModule::InReadBatch()) return _HoldFrame(data, length, type);

    // One frame on its own: its packet built in the thread's buffer.
    thread_local BYTE wire[FRAME_PACKET_ROOM];
    DWORD size = 0;
    HRESULT hr = m_crypto.EncryptPayload(data, length, wire + CPeerData::FRAME_OVERHEAD, PROT_MAX_DATA_LENGTH, &size);
    if (FAILED(hr)) return hr;
    hr = CPeerData::SealFrameInPlace(wire, type, size);
    if (FAILED(hr)) return hr;
    IPeerSocket* socket;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        socket = AddRefed(m_socket);
    }
    if (!socket) return E_UNEXPECTED; // the peer object sends it relayed
    hr = socket->SendPackets(wire, CPeerData::FRAME_OVERHEAD + size, nullptr);
    socket->Release();
    return hr;
}

HRESULT CTunnelP2P::_HoldFrame(const BYTE* data, DWORD length, BYTE type)
{
    std::lock_guard<std::mutex> g(m_batchLock);
    // Not switched, or ended: what this tunnel held has gone back already, so
    // the peer object's relayed send of this frame keeps the order.
    if (!m_batchOpen) return E_UNEXPECTED;
    if (m_batchFrames == BATCH_FRAMES || BATCH_BYTES - m_batchFill < FRAME_PACKET_ROOM) _SendBatchLocked();
    if (m_batchFrames == 0) {
        // The first frame of this batch: a place in this thread's list.
        if (!m_batch) m_batch.reset(new (std::nothrow) BYTE[BATCH_BYTES]);
        if (!m_batch || t_held.count == BATCH_FRAMES) return E_OUTOFMEMORY; // the peer object sends it relayed
        AddRef(); // the list's
        t_held.tunnels[t_held.count++] = this;
    }
    BYTE* wire = m_batch.get() + m_batchFill;
    DWORD size = 0;
    HRESULT hr = m_crypto.EncryptPayload(data, length, wire + CPeerData::FRAME_OVERHEAD, PROT_MAX_DATA_LENGTH, &size);
    if (SUCCEEDED(hr)) hr = CPeerData::SealFrameInPlace(wire, type, size);
    if (FAILED(hr)) return hr; // nothing kept: the peer object sends it relayed
    m_batchFill += CPeerData::FRAME_OVERHEAD + size;
    m_batchFrames++;
    return S_OK;
}

void CTunnelP2P::SendHeldFrames()
{
    // Sending may hand frames back to their peer objects, which send them
    // relayed: never back into a direct tunnel's batch (the reader's batch
    // flag is down by now).
    CHeldTunnels& held = t_held;
    for (DWORD i = 0; i < held.count; i++) {
        CTunnelP2P* tunnel = held.tunnels[i];
        {
            std::lock_guard<std::mutex> g(tunnel->m_batchLock);
            tunnel->_SendBatchLocked();
        }
        tunnel->Release(); // the list's
    }
    held.count = 0;
}

void CTunnelP2P::_SendBatchLocked()
{
    if (m_batchFrames > 0) {
        DWORD taken = 0;
        HRESULT hr = m_batchSocket ? m_batchSocket->SendPackets(m_batch.get(), m_batchFill, &taken) : E_UNEXPECTED;
        if (FAILED(hr)) {
            TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE, "%u frames to 0x%x not sent directly (hr=0x%x)", m_batchFrames,
                          m_peerVip, static_cast<unsigned>(hr));
            _HandBackLocked(taken);
        }
    }
    m_batchFill = m_batchFrames = 0;
}

void CTunnelP2P::_OpenBatch(ITunnelCallback* owner)
{
    std::lock_guard<std::mutex> g(m_batchLock);
    if (m_batchOpen || !m_socket || !owner) return;
    m_batchSocket = AddRefed(m_socket);
    m_batchOwner = AddRefed(owner);
    m_batchOpen = true;
}

void CTunnelP2P::_CloseBatch()
{
    IPeerSocket* socket;
    ITunnelCallback* owner;
    {
        std::lock_guard<std::mutex> g(m_batchLock);
        m_batchOpen = false;
        // Handed back now, while the reader waits on the lock for its next
        // frame to this peer: that one and every later one go relayed behind them.
        _HandBackLocked(0);
        m_batchFill = m_batchFrames = 0;
        socket = m_batchSocket;
        m_batchSocket = nullptr;
        owner = m_batchOwner;
        m_batchOwner = nullptr;
    }
    if (socket) socket->Release();
    if (owner) owner->Release();
}

// The packets the socket did not take, from byte `from` of the batch on, go
// back to the owner as frames: decrypted again (both directions share the
// keys). A packet the socket took in part is lost with the stream it broke.
void CTunnelP2P::_HandBackLocked(DWORD from)
{
    if (!m_batchOwner) return;
    thread_local BYTE frame[TUNNEL_MAX_FRAME];
    DWORD at = 0;
    while (at < m_batchFill) {
        const BYTE* wire = m_batch.get() + at;
        DWORD length = CNetData::WireLength(wire);
        DWORD next = at + NETDATA_HEADER_SIZE + length;
        if (at >= from) {
            BYTE kind = 0;
            const BYTE* payload = nullptr;
            DWORD size = 0, n = 0;
            if (CPeerData::ReadFrame(wire + NETDATA_HEADER_SIZE, length, &kind, &payload, &size)) {
                HRESULT hr = kind == CPeerData::KIND_COMPRESSED_ENCRYPTED
                                 ? m_crypto.DecryptCompressedPayload(payload, size, frame, sizeof frame, &n)
                                 : m_crypto.DecryptPayload(payload, size, frame, sizeof frame, &n);
                if (hr == S_OK) m_batchOwner->OnUnsentFrame(frame, n);
            }
        }
        at = next;
    }
}

HRESULT CTunnelP2P::SendMsgData(CNetData* packet)
{
    IPeerSocket* socket;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        socket = AddRefed(m_socket);
    }
    if (!socket) return E_UNEXPECTED; // the peer object sends it relayed
    HRESULT hr = socket->SendMsg(packet);
    socket->Release();
    return hr;
}

// ---- frames in: the peer socket's receive thread -------------------------------------------------

void CTunnelP2P::PeerSocketCallback_OnNewMsg(CNetData* packet)
{
    BYTE* wire = packet ? packet->GetBuffer() : nullptr;
    if (wire && packet->Pt == PT_COMPUTER && (packet->Mt == MT_PING || packet->Mt == MT_PONG)) {
        _OnKeepAlive(packet->Mt);
        return;
    }
    if (!wire || packet->Pt != PT_COMPUTER || packet->Mt != MT_PEER_DATA) {
        TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE, "Packet of Pt %u Mt %u on the socket to 0x%x dropped",
                      packet ? packet->Pt : 0, packet ? packet->Mt : 0, m_peerVip);
        return;
    }
    const BYTE* payload = wire + NETDATA_HEADER_SIZE;
    if (_Encrypting()) {
        BYTE kind = 0;
        const BYTE* data = nullptr;
        DWORD length = 0;
        if (!CPeerData::ReadFrame(payload, packet->Length, &kind, &data, &length)) {
            TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "Peer data of %u bytes on the socket from 0x%x dropped: malformed",
                          packet->Length, m_peerVip);
            return;
        }
        if (kind == CPeerData::KIND_PLAIN || kind == CPeerData::KIND_COMPRESSED) {
            _OnUnencryptedFrame(kind);
            return;
        }
        if (kind != CPeerData::KIND_ENCRYPTED && kind != CPeerData::KIND_COMPRESSED_ENCRYPTED) {
            TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "Frame of type %u on the socket from 0x%x dropped", kind, m_peerVip);
            return;
        }
        if (!m_keyed.load(std::memory_order_acquire)) {
            TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE, "Encrypted frame from 0x%x before the keys: dropped", m_peerVip);
            return;
        }
    } else {
        m_heard.fetch_add(1, std::memory_order_relaxed); // nothing to authenticate it by
    }
    HRESULT hr = OnPeerPayload(payload, packet->Length);
    if (FAILED(hr))
        TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE, "Frame from 0x%x not delivered (hr=0x%x)", m_peerVip,
                      static_cast<unsigned>(hr));
}

void CTunnelP2P::_OnKeepAlive(BYTE mt)
{
    if (mt == MT_PONG) {
        TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE, "Pong from 0x%x", m_peerVip);
        m_heard.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The link's keep-alive is off, so it does not answer: a peer checking
    // the direct path must hear back all the same.
    TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE, "Ping from 0x%x", m_peerVip);
    IPeerSocket* socket;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        socket = AddRefed(m_socket);
    }
    if (!socket) return;
    CEmptyRequest body;
    CNetData pong;
    if (SUCCEEDED(pong.Pack(PT_COMPUTER, MT_PONG, &body))) socket->SendMsg(&pong);
    socket->Release();
}

void CTunnelP2P::_OnUnencryptedFrame(BYTE kind)
{
    TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "Unencrypted frame (type %u) from 0x%x on an encrypting tunnel dropped", kind,
                  m_peerVip);
    if (m_peerAuthenticated.load(std::memory_order_relaxed)) return; // the peer encrypts: not its frame
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    int64_t now = mgr ? mgr->NowMs() : 0;
    if (m_unencryptedFrames == 0) m_firstUnencryptedMs = now;
    if (m_unencryptedFrames < TUNNEL_UNENCRYPTED_FRAMES) m_unencryptedFrames++;
    if (m_unencryptedFrames < TUNNEL_UNENCRYPTED_FRAMES || now - m_firstUnencryptedMs < TUNNEL_UNENCRYPTED_SPAN_MS)
        return;
    // Nothing but unauthenticated frames for a while: the peer itself sends
    // without encryption. No direct tunnel with it.
    TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "0x%x sends only unencrypted frames on an encrypting tunnel: it ends",
                  m_peerVip);
    m_unencryptedPeer = true;
    OnError(E_P2P_CONNECT_FAILED);
}

HRESULT CTunnelP2P::ReceivedEncryptedData(BYTE* data, DWORD length, BYTE type)
{
    if (!m_keyed.load(std::memory_order_acquire)) return E_UNEXPECTED;
    thread_local BYTE frame[TUNNEL_MAX_FRAME];
    DWORD size = 0;
    HRESULT hr = type == CPeerData::KIND_COMPRESSED_ENCRYPTED
                     ? m_crypto.DecryptCompressedPayload(data, length, frame, sizeof frame, &size)
                     : m_crypto.DecryptPayload(data, length, frame, sizeof frame, &size);
    if (hr != S_OK) {
        TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE, "Got a bad encrypted packet");
        return FAILED(hr) ? hr : E_FAIL; // a bad MAC or length is a failure, not S_FALSE
    }
    m_peerAuthenticated.store(true, std::memory_order_relaxed);
    m_heard.fetch_add(1, std::memory_order_relaxed);
    return ReceivedPlainData(frame, size);
}

void CTunnelP2P::PeerSocketCallback_OnClose(HRESULT hr)
{
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "CTunnelP2P::OnClose");
    // The socket reports S_OK whatever ended it; the peer object needs a failure.
    OnError(FAILED(hr) ? hr : E_FAIL);
}
