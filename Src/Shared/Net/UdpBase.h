// CUdpBase<UDPDEVICE>: a CNetData link over the UDP device (CStdUdpDevice): each
// datagram is framed on its own (its whole packets taken, the rest dropped with
// it), each packet sent is one datagram. It is usable as soon as its device
// runs: no connected state, no connect info, no TLS, and no
// SocketBase_OnConnect. Owners (the UDP peer socket) implement
// SocketBase_OnNewMsg and SocketBase_OnClose.
#pragma once

#include "FramedLink.h"

template <class UDPDEVICE>
class CUdpBase : public CFramedLink<UDPDEVICE, CUdpLinkKind> {
public:
    // Once, before accepting; the first two arguments are ignored (no TLS on UDP).
    HRESULT SocketBase_Initialize(int /*sslType*/, SSL_CTX* /*context*/, BOOL keepAlive)
    {
        return this->_InitKeepAlive(keepAlive);
    }

    // ---- device upcalls, on the receive thread ---------------------------------
    void SocketDevice_OnConnect() override {}
    void SocketDevice_OnReceive(BYTE* data, DWORD size) override { this->_ProcessReceivedData(data, size); }
    void SocketDevice_OnClose(HRESULT hr) override
    {
        if (this->_KeepAliveOn()) this->Ping_DeleteTimer();
        // No OpenSSL error state to free: a UDP link never uses OpenSSL.
        this->SocketBase_OnClose(hr);
    }

protected:
    CUdpBase() = default;
    HRESULT _SendWire(const BYTE* data, DWORD size) override { return this->SocketDevice_Send(data, size); }
    HRESULT _SendWirePackets(const BYTE*, DWORD, const iovec* packets, unsigned count, DWORD* taken) override
    {
        unsigned sent = 0;
        HRESULT hr = this->SocketDevice_SendDatagrams(packets, count, &sent);
        if (taken) {
            *taken = 0;
            for (unsigned i = 0; i < sent; i++) *taken += static_cast<DWORD>(packets[i].iov_len);
        }
        return hr;
    }
};
