// The faces of a tunnel (ITunnel: the relayed CTunnelSB and the direct
// CTunnelP2P) and of its owner, the peer object (ITunnelCallback).
//
// Threads: OnHostMessage on the TAP reader thread; OnUUNMsgData on the server
// link's receive thread; the callbacks on whichever thread received the
// packet or noticed the failure. A callback is never called under a tunnel
// lock except OnError from a failed control step of the direct tunnel.
#pragma once

#include "IUnknown.h"
#include "Types.h"

class CNetData;
class ITunnelCallback;

// Tunnel flags: how outgoing frames are encoded, tested in this order.
constexpr DWORD TUNNEL_FLAG_COMPRESS = 0x1;
constexpr DWORD TUNNEL_FLAG_ENCRYPT = 0x2;
constexpr DWORD TUNNEL_FLAG_COMPRESS_ENCRYPT = 0x4;

class ITunnel : public IUnknown {
public:
    // Keeps the flags, both addresses (network byte order) and the callback
    // (one reference). E_INVALIDARG for a NULL callback.
    virtual HRESULT Initialize(DWORD flags, DWORD hostVip, DWORD peerVip, ITunnelCallback* callback) = 0;
    // One outgoing Ethernet frame, encoded by the flags and sent.
    virtual HRESULT OnHostMessage(BYTE* frame, DWORD length) = 0;
    // Sends one tunnel packet (Pt 3) on the tunnel's transport.
    virtual HRESULT SendMsgData(CNetData* packet) = 0;
    // Sends one tunnel packet relayed by the server.
    virtual HRESULT SendUUNMsgData(CNetData* packet) = 0;
    // One tunnel packet the peer sent relayed by the server.
    virtual HRESULT OnUUNMsgData(CNetData* packet) = 0;
    // The encrypted payload types 1 and 4 of the direct tunnel.
    virtual HRESULT SendEncryptedData(BYTE* data, DWORD length, BYTE type) = 0;
    virtual HRESULT ReceivedEncryptedData(BYTE* data, DWORD length, BYTE type) = 0;

protected:
    ~ITunnel() = default;
};

class ITunnelCallback : public IUnknown {
public:
    // The direct tunnel failed or closed with hr.
    virtual void OnError(HRESULT hr) = 0;
    // The same, naming the tunnel that ended: an owner that may have let go
    // of that tunnel for another tells an orphan's end from its own.
    virtual void OnTunnelEnded(ITunnel* /*tunnel*/, HRESULT hr) { OnError(hr); }
    // One frame received from the peer, decoded; the caller keeps it.
    virtual HRESULT OnPeerMessage(BYTE* frame, DWORD length) = 0;
    // The direct tunnel's key exchange is done: frames take it from now on.
    virtual void OnSwitchToP2P() = 0;
    // A frame the direct tunnel took (held back for the reader's batch) and
    // then could not send: the owner sends it another way (relayed). On the
    // thread that ended the batch. Without an owner that can, it is dropped.
    virtual void OnUnsentFrame(BYTE* /*frame*/, DWORD /*length*/) {}

protected:
    ~ITunnelCallback() = default;
};
