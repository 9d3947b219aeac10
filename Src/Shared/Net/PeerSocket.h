// CPeerSocket<PEERSOCKETBASE>: the link of a direct tunnel. The tunnel takes over
// the raw socket of a connected P2P bridge (TCP, or a connected UDP socket) and
// wraps it: CPeerSocket<CTcpBase<CStdTcpDevice>> or
// CPeerSocket<CUdpBase<CStdUdpDevice>> (CTcpPeerSocket, CUdpPeerSocket below).
// The tunnel sends through IPeerSocket and hears packets and the end of the link
// through its IPeerSocketCallback.
//
// Rule of its own: with AutoDisconnectTunnel on, a tunnel that receives nothing
// but keep-alive packets for TunnelAliveTime seconds (counted in keep-alive ticks)
// is closed. Without keep-alive ticks (TcpHeartBeat / UdpHeartBeat off) the rule
// never fires.
//
// Life: one reference count for the whole object (both faces, the receive thread,
// the keep-alive tick). Create hands out the IPeerSocket face with one reference.
// The socket holds one reference on its callback until it has reported the close.
// Threads: see IPeerSocket.h; the idle count runs on the keep-alive timer thread.
#pragma once

#include <unistd.h>

#include <mutex>
#include <new>

#include "IPeerSocket.h"
#include "StdTcpDevice.h"
#include "StdUdpDevice.h"
#include "TcpBase.h"
#include "UdpBase.h"

template <class PEERSOCKETBASE>
class CPeerSocket : public PEERSOCKETBASE, public IPeerSocket {
public:
    // Makes the socket, starts it and hands out its IPeerSocket face with one
    // reference (dropped with Release). The socket belongs to the peer socket from
    // this call on, also when it fails: a failure leaves nothing behind.
    static HRESULT Create(CIOCP* iocp, SOCKET socket, IPeerSocketCallback* callback, IPeerSocket** result)
    {
        if (result == nullptr || callback == nullptr) {
            if (socket != INVALID_SOCKET) close(socket);
            return E_INVALIDARG;
        }
        CPeerSocket* p = new (std::nothrow) CPeerSocket();
        if (p == nullptr) {
            if (socket != INVALID_SOCKET) close(socket);
            return E_OUTOFMEMORY;
        }
        p->AddRef();
        HRESULT hr = p->PeerSocket_Initialize(iocp, socket, callback);
        if (FAILED(hr)) {
            p->Release();
            return hr;
        }
        *result = p;
        return S_OK;
    }

    // ---- IUnknown: both faces share the device's one count -------------------
    HRESULT QueryInterface(const GUID& iid, void** out) override { return PEERSOCKETBASE::QueryInterface(iid, out); }
    ULONG AddRef() override { return PEERSOCKETBASE::AddRef(); }
    ULONG Release() override { return PEERSOCKETBASE::Release(); }

    // ---- IPeerSocket ----------------------------------------------------------------
    HRESULT SendMsg(CNetData* packet) override { return this->SocketBase_SendMsg(packet); }
    HRESULT SendPackets(BYTE* wire, DWORD size, DWORD* taken) override
    {
        return this->SocketBase_SendPackets(wire, size, taken);
    }
    void Close(HRESULT reason) override { this->SocketBase_Close(reason); }
    DWORD PongsReceived() override { return this->SocketBase_PongsReceived(); }

    // ---- link upcalls, on the receive thread ----------------------------------
    void SocketBase_OnNewMsg(CNetData* packet) override
    {
        IPeerSocketCallback* cb = _TakeCallback(false);
        if (cb == nullptr) return;
        cb->PeerSocketCallback_OnNewMsg(packet);
        cb->Release();
    }

    void SocketBase_OnClose(HRESULT hr) override
    {
        // The field is cleared first: nothing reaches the tunnel after its close.
        IPeerSocketCallback* cb = _TakeCallback(true);
        if (cb == nullptr) return;
        cb->PeerSocketCallback_OnClose(hr);
        cb->Release(); // the socket's own reference
    }

    // TCP only: nothing to do; the tunnel sends once the key exchange asks it to.
    void SocketBase_OnConnect() {}

    // On the keep-alive tick: counts ticks without tunnel traffic.
    HRESULT SocketBase_OnPingTimerCallback(BOOL trafficSeen) override
    {
        std::lock_guard<std::mutex> g(m_callbackLock);
        if (!m_autoDisconnect || m_idleLimit <= 0) return S_OK;
        m_idleTicks = trafficSeen ? 0 : m_idleTicks + 1;
        if (m_idleTicks > m_idleLimit) {
            m_autoDisconnect = FALSE;
            g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_ALL, "peer socket idle for %d ticks; closing", m_idleTicks);
            return E_TUNNEL_IDLE;
        }
        return S_OK;
    }

    HRESULT PeerSocket_Initialize(CIOCP* iocp, SOCKET socket, IPeerSocketCallback* callback)
    {
        callback->AddRef();
        IPeerSocketCallback* old;
        {
            std::lock_guard<std::mutex> g(m_callbackLock);
            old = m_callback;
            m_callback = callback;
            m_autoDisconnect = GetFeatureAutoDisconnectTunnel();
            m_idleTicks = 0;
            m_idleLimit = GetFeatureTunnelAliveTime() / GetKeepAliveIntervalSeconds();
        }
        if (old) old->Release();
        HRESULT hr = this->SocketBase_Initialize(0, nullptr, TRUE);
        // The tunnel reads each packet during its callback only.
        this->SocketBase_ReadInPlace();
        if (FAILED(hr)) {
            if (socket != INVALID_SOCKET) close(socket);
            return hr;
        }
        return this->SocketBase_Accept(iocp, socket);
    }

protected:
    CPeerSocket() = default;
    ~CPeerSocket() override
    {
        if (m_callback) m_callback->Release();
    }

private:
    // The callback with a reference for one call, or, when clearing, the socket's
    // own reference (the field is NULL afterwards).
    IPeerSocketCallback* _TakeCallback(bool clear)
    {
        std::lock_guard<std::mutex> g(m_callbackLock);
        IPeerSocketCallback* cb = m_callback;
        if (clear)
            m_callback = nullptr;
        else if (cb)
            cb->AddRef();
        return cb;
    }

    std::mutex m_callbackLock; // guards the fields below; nothing is called under it but AddRef
    IPeerSocketCallback* m_callback = nullptr;
    BOOL m_autoDisconnect = FALSE;
    int m_idleTicks = 0;
    int m_idleLimit = 0; // in ticks: TunnelAliveTime / KeepAliveIntvl
};

typedef CPeerSocket<CTcpBase<CStdTcpDevice>> CTcpPeerSocket;
typedef CPeerSocket<CUdpBase<CStdUdpDevice>> CUdpPeerSocket;

// The direct tunnel's CreatePeerSocket: wraps a connected socket of type
// PEER_SOCKET_TCP or PEER_SOCKET_UDP, which it then owns. E_INVALIDARG for the
// socket -1, a NULL callback or a NULL result (a given socket is closed);
// E_UNEXPECTED for another type (the socket is closed).
HRESULT CreatePeerSocket(SOCKET socket, P2P_SOCKET_TYPE type, IPeerSocketCallback* callback, IPeerSocket** result);
