// CFramedLink<DEVICE, KIND>: what the TCP and UDP framed links (CTcpBase,
// CUdpBase) share on top of their socket device: sequence and acknowledgement
// stamping of every CNetData sent, reassembly of received bytes into packets,
// and the keep-alive ping/pong with its tick on a process-wide timer queue.
//
// Receive road (device's receive thread): bytes -> CMsgQueue::Append (TCP: one
// byte stream) or AppendDatagram (UDP: each datagram framed on its own, so a
// stray or forged datagram costs only itself) -> GetNextPacket (one CNetData
// reused for every packet) -> keep-alive filter (pings answered with a pong
// from this thread) -> SocketBase_OnNewMsg. An owner that keeps no packet past
// the call (SocketBase_ReadInPlace) gets the whole sound packets of a block
// read where they stand, without the copy, while the queue holds nothing; the
// rest of the block goes to the queue.
// Send road (any thread): SocketBase_SendMsg -> GetLastSeq (before the send lock)
// -> under the send lock: Seq+1, Ack, _SendWire (kind-specific).
// Tick (timer thread, every KeepAliveIntvl seconds): owner's
// SocketBase_OnPingTimerCallback, then ping, nothing, or the link declared dead.
// A tick never blocks the timer thread (every timer of the process shares it):
// while a sender holds the send lock or the socket is full it leaves its ping
// pending, and the next sender sends it right behind its own packet, so a link
// saturated one way still carries the pings that keep it alive.
//
// Locks, outermost first: owner's locks -> send lock -> (TLS connector's lock)
// -> device's send lock. The ping lock guards only the keep-alive fields; nothing
// is called under it. The receive queue's lock is taken alone.
//
// Life: the device's reference count is the object's one count. A tick holds a
// reference for its run, taken only while the object is alive; deleting the
// timer waits for a tick in progress (except from inside that tick).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "CryptoModule.h"
#include "EmptyRequest.h"
#include "FeatureSettings.h"
#include "MsgQueue.h"
#include "NetData.h"
#include "PingTimerQueues.h"
#include "ProtTypes.h"
#include "SocketCore.h"
#include "TimerQueue.h"
#include "TraceLog.h"

// Keep-alive parameters of one link kind.
struct CTcpLinkKind {
    static constexpr bool kDatagrams = false; // a byte stream: packets may span reads
    static constexpr const char* kPing = "TCP Ping...";
    static constexpr const char* kPong = "TCP Pong...";
    static constexpr const char* kSendPing = "CTcpBase::PingTimerCallback: send ping";
    static constexpr const char* kCallbackCloses = "CTcpBase::PingTimerCallback: callback closes device.";
    static constexpr const char* kDisconnected = "CTcpBase::PingTimerCallback: network disconnected";
    static constexpr DWORD kPingTrace = TRACE_VERBOSE | TRACE_CAT_ALL;
    static BOOL HeartBeat() { return GetFeatureTcpHeartBeat(); }
    static int Mode() { return GetFeatureTcpHeartBeatMode(); }
    static HRESULT GetTimerQueue(HANDLE* q) { return CTcpBaseGlobalTimerQueue::GetTimerQueue(q); }
};

struct CUdpLinkKind {
    // A datagram is a whole unit on the wire: a sender puts whole packets in
    // it (one each), never one packet across two.
    static constexpr bool kDatagrams = true;
    static constexpr const char* kPing = "UDP Ping...";
    static constexpr const char* kPong = "UDP Pong...";
    static constexpr const char* kSendPing = "CUdpBase::PingTimerCallback: send ping";
    static constexpr const char* kCallbackCloses = "CUdpBase::PingTimerCallback: callback closes device.";
    static constexpr const char* kDisconnected = "CUdpBase::PingTimerCallback: network disconnected";
    static constexpr DWORD kPingTrace = TRACE_DEBUG | TRACE_CAT_ALL;
    static BOOL HeartBeat() { return GetFeatureUdpHeartBeat(); }
    static int Mode() { return GetFeatureUdpHeartBeatMode(); }
    static HRESULT GetTimerQueue(HANDLE* q) { return CUdpBaseGlobalTimerQueue::GetTimerQueue(q); }
};

// The keep-alive rule. t: ticks since the last received packet; I, T, P the
// interval, time and probes; alive: a packet was received since arming.
enum class EPingDecision { Nothing, Ping, Dead };
inline EPingDecision DecidePing(int mode, int t, int I, int T, int P, BOOL alive)
{
    // 64-bit: the settings come from a file and must not overflow into UB.
    int64_t idle = static_cast<int64_t>(I) * t - T, limit = static_cast<int64_t>(P) * I;
    switch (mode) {
    case 0:
        return idle >= limit ? EPingDecision::Dead : EPingDecision::Ping;
    case 1:
        if (!alive || idle <= 0) return EPingDecision::Nothing;
        return idle >= limit ? EPingDecision::Dead : EPingDecision::Ping;
    default:
        return EPingDecision::Nothing;
    }
}

template <class DEVICE, class KIND>
class CFramedLink : public DEVICE {
public:
    // For the owner: a packet (valid during the call only), the end of the link
    // (always 0), and the tick's hook (negative takes the link down).
    virtual void SocketBase_OnNewMsg(CNetData* packet) = 0;
    virtual void SocketBase_OnClose(HRESULT hr) = 0;
    virtual HRESULT SocketBase_OnPingTimerCallback(BOOL /*trafficSeen*/) { return S_OK; }

    // Stamps and sends one packet; the caller keeps it. A failed send still uses
    // up its sequence number.
    HRESULT SocketBase_SendMsg(CNetData* packet)
    {
        if (packet == nullptr) return E_INVALIDARG;
        WORD ack = m_queue.GetLastSeq(); // before the send lock: the queue's lock is taken alone
        std::lock_guard<std::recursive_mutex> g(m_sendLock);
        HRESULT hr = _StampAndSend(packet, ack);
        // A ping the tick left while the link was busy goes right behind.
        if (SUCCEEDED(hr) && m_pingPending.load(std::memory_order_relaxed) && m_pingPending.exchange(false))
            _SendPing(ack);
        return hr;
    }
    // Stamps and sends a block of whole packets laid back to back, each sealed
    // as CNetData::WriteHeaderInPlace leaves it (at most
    // CDeviceSocket::DATAGRAM_BATCH of them): Seq and Ack as SocketBase_SendMsg
    // would give them one by one, then the whole block in one go (TCP: one
    // write, the rest of a short write sent when the socket has room again;
    // UDP: one datagram per packet, sendmmsg). taken, when given, gets the
    // bytes of the block the socket took before a failure (all on S_OK).
    // E_INVALIDARG, nothing stamped or sent, for a block that does not hold
    // whole packets.
    HRESULT SocketBase_SendPackets(BYTE* wire, DWORD size, DWORD* taken)
    {
        if (taken) *taken = 0;
        iovec packets[CDeviceSocket::DATAGRAM_BATCH];
        unsigned count = 0;
        for (DWORD at = 0; at < size; count++) {
            if (wire == nullptr || count == CDeviceSocket::DATAGRAM_BATCH || size - at < NETDATA_HEADER_SIZE)
                return E_INVALIDARG;
            const BYTE* h = wire + at;
            DWORD length = CNetData::WireLength(h);
            if (h[0] != NETDATA_MAGIC || length > size - at - NETDATA_HEADER_SIZE) return E_INVALIDARG;
            packets[count].iov_base = wire + at;
            packets[count].iov_len = NETDATA_HEADER_SIZE + length;
            at += NETDATA_HEADER_SIZE + length;
        }
        if (count == 0) return E_INVALIDARG;
        WORD ack = m_queue.GetLastSeq(); // before the send lock, as every sender does
        std::lock_guard<std::recursive_mutex> g(m_sendLock);
        for (unsigned i = 0; i < count; i++) CNetData::StampInPlace(static_cast<BYTE*>(packets[i].iov_base), ++m_seq, ack);
        HRESULT hr = _SendWirePackets(wire, size, packets, count, taken);
        if (SUCCEEDED(hr) && m_pingPending.load(std::memory_order_relaxed) && m_pingPending.exchange(false))
            _SendPing(ack);
        return hr;
    }
    HRESULT SocketBase_Accept(CIOCP* iocp, SOCKET s) { return this->SocketDevice_Accept(iocp, s); }
    // Before connecting or accepting: SocketBase_OnNewMsg keeps no packet (nor
    // its buffer) past the call and never repacks it, so received packets may
    // be handed up in the receive buffer itself.
    void SocketBase_ReadInPlace() { m_readInPlace = true; }
    void SocketBase_Close(HRESULT hr) { this->SocketDevice_Close(hr); }
    // Pongs this link has taken in (keep-alive on): an owner that sent a ping
    // of its own can tell whether the other end answered.
    DWORD SocketBase_PongsReceived() const { return m_pongs.load(std::memory_order_relaxed); }

protected:
    CFramedLink() : m_queue(CMsgQueue::MAX_CHUNKS) {}
    ~CFramedLink() override
    {
        Ping_DeleteTimer();
        m_queue.Reset();
    }

    // Sends the wire bytes of one stamped packet; called under the send lock.
    virtual HRESULT _SendWire(const BYTE* data, DWORD size) = 0;
    // Sends the wire bytes of several stamped packets (the block, and each
    // packet's place in it); called under the send lock. taken, when given,
    // gets the bytes of the block the socket took.
    virtual HRESULT _SendWirePackets(const BYTE* wire, DWORD size, const iovec* packets, unsigned count,
                                     DWORD* taken) = 0;
    // Whether sending goes through OpenSSL (then the timer thread frees its
    // OpenSSL error state after a ping).
    virtual bool _UsesOpenSSL() const { return false; }

    // keepAlive FALSE: no pings. Otherwise pings as the link kind's HeartBeat
    // setting says; a timer that cannot be made leaves the link without pings.
    HRESULT _InitKeepAlive(BOOL keepAlive)
    {
        m_keepAlive = keepAlive && KIND::HeartBeat();
        return m_keepAlive ? Ping_CreateTimer() : S_OK;
    }

    // Receive road; on the receive thread. data is the device's (or the TLS
    // connector's) own buffer for this call.
    void _ProcessReceivedData(const BYTE* data, DWORD size)
    {
        if (m_readInPlace) {
            DWORD used = m_queue.TakeInPlace(const_cast<BYTE*>(data), size, &m_rxInPlace,
                                             [this](CNetData* packet) { _Deliver(packet); });
            if (used == size) return;
            data += used;
            size -= used;
        }
        if constexpr (KIND::kDatagrams) {
            // The rest of a datagram: framed on its own; a refused one (the
            // queue traced why) is lost alone and the link goes on.
            if (FAILED(m_queue.AppendDatagram(data, size))) return;
        } else {
            HRESULT hr = m_queue.Append(data, size);
            if (FAILED(hr)) {
                // A stream with a hole in it can never be framed right again.
                g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_SOCKET, "receive queue refused %u bytes (0x%x); closing the link", size, hr);
                SocketBase_Close(hr);
                return;
            }
        }
        while (SUCCEEDED(m_queue.GetNextPacket(&m_rxPacket))) _Deliver(&m_rxPacket);
    }

    // One received packet through the keep-alive filter to the owner.
    void _Deliver(CNetData* packet)
    {
        if (m_keepAlive) {
            bool consumed = false;
            HRESULT r = Ping_OnReceivedMsg(packet, &consumed);
            if (consumed || FAILED(r)) return;
        }
        SocketBase_OnNewMsg(packet);
    }

    void Ping_DeleteTimer()
    {
        HANDLE timer;
        {
            std::lock_guard<std::mutex> g(m_pingLock);
            timer = m_pingTimer;
            m_pingTimer = nullptr;
            m_alive = FALSE;
            m_tick = 0;
        }
        if (timer == nullptr) return;
        HANDLE queue = nullptr;
        if (SUCCEEDED(KIND::GetTimerQueue(&queue))) DeleteTimerQueueTimer(queue, timer, INVALID_HANDLE_VALUE);
        std::lock_guard<std::mutex> g(m_pingLock);
        m_alive = FALSE;
        m_tick = 0;
    }

    BOOL _KeepAliveOn() const { return m_keepAlive; }

    std::recursive_mutex m_sendLock; // stamping and sending: packets leave in Seq order

private:
    HRESULT Ping_CreateTimer()
    {
        int interval = GetKeepAliveIntervalSeconds();
        {
            std::lock_guard<std::mutex> g(m_pingLock);
            m_I = interval;
            m_T = GetFeatureKeepAliveTime();
            m_P = GetFeatureKeepAliveProbes();
            m_mode = KIND::Mode();
            m_alive = FALSE;
            m_tick = 0;
            m_trafficSeen = FALSE;
        }
        HANDLE queue = nullptr;
        HRESULT hr = KIND::GetTimerQueue(&queue);
        if (FAILED(hr)) return hr;
        DWORD ms = static_cast<DWORD>(interval) * 1000;
        HANDLE timer = nullptr;
        if (!CreateTimerQueueTimer(&timer, queue, &CFramedLink::PingTimerCallback, this, ms, ms, 0)) {
            g_TraceLog.TraceW(TRACE_WARNING | TRACE_CAT_ALL, "keep-alive timer not created; the link runs without pings");
            return S_OK;
        }
        std::lock_guard<std::mutex> g(m_pingLock);
        m_pingTimer = timer;
        return S_OK;
    }

    HRESULT Ping_OnReceivedMsg(CNetData* packet, bool* consumed)
    {
        const bool ping = packet->Pt == PT_COMPUTER && packet->Mt == MT_PING;
        const bool pong = packet->Pt == PT_COMPUTER && packet->Mt == MT_PONG;
        {
            std::lock_guard<std::mutex> g(m_pingLock);
            m_tick = 0;
            m_alive = TRUE;
            // Any packet other than a ping or pong since the last tick counts as
            // traffic, whatever arrived after it.
            if (!ping && !pong) m_trafficSeen = TRUE;
        }
        if (ping) {
            *consumed = true;
            TRACE_LIMITED(TraceT, KIND::kPingTrace, "%s", KIND::kPing); // the other end may send them at will
            return _SendKeepAlive(MT_PONG);
        }
        if (pong) {
            *consumed = true;
            m_pongs.fetch_add(1, std::memory_order_relaxed);
            TRACE_LIMITED(TraceT, KIND::kPingTrace, "%s", KIND::kPong);
        }
        return S_OK;
    }

    HRESULT _SendKeepAlive(BYTE mt)
    {
        CEmptyRequest body;
        CNetData packet;
        HRESULT hr = packet.Pack(PT_COMPUTER, mt, &body);
        return FAILED(hr) ? hr : SocketBase_SendMsg(&packet);
    }

    // Under the send lock: stamps one packet and sends it.
    HRESULT _StampAndSend(CNetData* packet, WORD ack)
    {
        packet->SetSeq(++m_seq);
        packet->SetAck(ack);
        BYTE* wire = packet->GetBuffer();
        if (wire == nullptr) return E_INVALIDARG; // never packed
        return _SendWire(wire, packet->Length + NETDATA_HEADER_SIZE);
    }

    // Under the send lock: a ping, with the acknowledgement its sender took.
    void _SendPing(WORD ack)
    {
        g_TraceLog.TraceT(KIND::kPingTrace, "%s", KIND::kSendPing);
        CEmptyRequest body;
        CNetData ping;
        HRESULT hr = ping.Pack(PT_COMPUTER, MT_PING, &body);
        if (SUCCEEDED(hr)) hr = _StampAndSend(&ping, ack);
        if (FAILED(hr)) g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_SOCKET, "keep-alive ping not sent:0x%x", hr);
    }

    static void PingTimerCallback(PVOID context, BOOLEAN) { static_cast<CFramedLink*>(context)->_OnTick(); }

    void _OnTick()
    {
        if (!this->_TryAddRef()) return; // the object is being destroyed
        int t, I, T, P, mode;
        BOOL alive, seen;
        {
            std::lock_guard<std::mutex> g(m_pingLock);
            t = m_tick++;
            I = m_I;
            T = m_T;
            P = m_P;
            alive = m_alive;
            mode = m_mode;
            seen = m_trafficSeen;
            m_trafficSeen = FALSE;
        }
        if (FAILED(SocketBase_OnPingTimerCallback(seen))) {
            g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_ALL, "%s", KIND::kCallbackCloses);
            _TakeDown();
        } else {
            switch (DecidePing(mode, t, I, T, P, alive)) {
            case EPingDecision::Dead:
                g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_ALL, "%s", KIND::kDisconnected);
                _TakeDown();
                break;
            case EPingDecision::Ping:
                _TrySendPing();
                break;
            case EPingDecision::Nothing:
                break;
            }
        }
        this->Release();
    }

    void _TakeDown()
    {
        {
            std::lock_guard<std::mutex> g(m_pingLock);
            m_alive = FALSE;
        }
        this->SocketDevice_Close(S_OK);
    }

    void _TrySendPing()
    {
        // Never wait on the timer thread: while a sender holds the send lock, or
        // the socket has no room, the ping is left to the next sender, which
        // sends it behind its own packet (a peer that reads nothing at all
        // still gets no ping and is found dead).
        WORD ack = m_queue.GetLastSeq(); // before the send lock, as every sender does
        m_pingPending = true;
        std::unique_lock<std::recursive_mutex> g(m_sendLock, std::try_to_lock);
        if (!g.owns_lock() || !this->SocketDevice_CanSendNow()) {
            g_TraceLog.TraceT(KIND::kPingTrace, "keep-alive ping left to the next sender: link busy");
            return;
        }
        if (m_pingPending.exchange(false)) _SendPing(ack);
        g.unlock();
        if (GetFeatureSSL() && _UsesOpenSSL()) CryptoModule::ThreadCleanup();
    }

    CMsgQueue m_queue;
    WORD m_seq = 0;         // under m_sendLock; the first packet carries 1
    std::atomic<bool> m_pingPending{false}; // a tick's ping waits for the next sender
    std::atomic<DWORD> m_pongs{0};          // pongs taken in (receive thread)
    CNetData m_rxPacket;    // receive thread only: reused for every packet
    CNetData m_rxInPlace;   // receive thread only: a packet in the receive buffer, for one call
    bool m_readInPlace = false; // set before the receive thread starts
    BOOL m_keepAlive = FALSE;

    std::mutex m_pingLock; // guards the fields below
    HANDLE m_pingTimer = nullptr;
    int m_tick = 0;
    int m_I = 15, m_T = 15, m_P = 3;
    BOOL m_alive = FALSE;
    int m_mode = 1;
    BOOL m_trafficSeen = FALSE;
};
