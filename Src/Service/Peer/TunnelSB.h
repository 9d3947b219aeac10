// CTunnelSB: the tunnel relayed by the server. Every packet it sends travels
// as a routed notification of type 1 (Pt 3, Mt 99) through the peer manager's
// send-to-server function; the peer's packets arrive the same way and come in
// through CPeerObj::OnRoutedMessage. It never encrypts: its flags are 1
// (compress) or 0 (plain).
//
// Owned by its peer object (one reference), made with it and closed by it.
// Threads: OnHostMessage on the TAP reader thread, OnUUNMsgData and
// OnPeerPayload on the server link's receive thread, OnClose on whichever
// thread closes the peer.
#pragma once

#include "Tunnel.h"

class CTunnelSB final : public CTunnel {
public:
    // A relayed tunnel with one reference for the caller; the result of
    // Initialize on failure (E_INVALIDARG for a NULL callback or out).
    static HRESULT Create(DWORD flags, DWORD hostVip, DWORD peerVip, ITunnelCallback* callback, CTunnelSB** out);

    HRESULT SendMsgData(CNetData* packet) override;
    HRESULT SendUUNMsgData(CNetData* packet) override;
    HRESULT OnUUNMsgData(CNetData* packet) override;

    // Drops the callback: later packets find none and are dropped with S_OK.
    void OnClose(HRESULT hr);

protected:
    HRESULT SendPeerData(BYTE type, const BYTE* data, DWORD length) override;

private:
    CTunnelSB() = default;
    ~CTunnelSB() override = default;
};
