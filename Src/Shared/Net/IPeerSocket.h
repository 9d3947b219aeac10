// The faces of a direct tunnel's socket (IPeerSocket, made by CPeerSocket::Create)
// and of its user, the direct tunnel (IPeerSocketCallback).
//
// Threads: SendMsg and Close from the tunnel's threads (the main thread while it
// switches to the direct path, the TAP reader thread for outbound frames). Both
// callbacks run on the socket's receive thread, never under a lock of the socket,
// so they may call SendMsg and Close (and Release) on it. OnClose comes exactly
// once and nothing follows it.
#pragma once

#include "IUnknown.h"

class CNetData;

class IPeerSocket : public IUnknown {
public:
    // Stamps and sends one packet; the caller keeps it. E_SOCKET_NOTCONN on a TCP
    // socket before its connection is reported or after the close.
    virtual HRESULT SendMsg(CNetData* packet) = 0;
    // Stamps and sends several packets built in place back to back (see
    // CFramedLink::SocketBase_SendPackets) in one go: one write on TCP, one
    // sendmmsg on UDP. taken, when given, gets the bytes the socket took
    // before a failure (whole packets behind them never reached the peer).
    virtual HRESULT SendPackets(BYTE* wire, DWORD size, DWORD* taken) = 0;
    // Shuts the link down; the end is reported through PeerSocketCallback_OnClose.
    virtual void Close(HRESULT reason) = 0;
    // Keep-alive answers (pongs) the link took in itself, never handed to the
    // callback; with keep-alive off it takes none and pongs reach the callback.
    virtual DWORD PongsReceived() = 0;

protected:
    ~IPeerSocket() = default;
};

class IPeerSocketCallback : public IUnknown {
public:
    // One received packet, valid during the call only.
    virtual void PeerSocketCallback_OnNewMsg(CNetData* packet) = 0;
    // The link ended (always 0, whatever ended it).
    virtual void PeerSocketCallback_OnClose(HRESULT reason) = 0;

protected:
    ~IPeerSocketCallback() = default;
};

// Socket types of the direct tunnel's CreatePeerSocket.
enum P2P_SOCKET_TYPE : int { PEER_SOCKET_TCP = 1, PEER_SOCKET_UDP = 2 };
