// CTunnelP2P: the direct tunnel to one peer, on its own peer socket once the
// P2P engine has negotiated one; its control packets travel relayed by the
// server.
//
// This build has no P2P engine: Create asks it for a device, which fails, so
// no direct tunnel is ever made and the peer object stays on its relayed
// tunnel. The operations the peer object calls on a direct tunnel exist, so
// its roads are complete.
//
// Threads: Create on the main thread (or the TAP reader thread in
// NetworkBridge mode); Close from whichever thread closes the peer.
#pragma once

#include "Tunnel.h"

class CTunnelP2P final : public CTunnel {
public:
    // The result of P2PModule::CreateDevice on failure (always, here); out is
    // NULL then.
    static HRESULT Create(DWORD flags, DWORD hostVip, DWORD peerVip, ITunnelCallback* callback, CTunnelP2P** out);

    // Control packets (Mt 97, 98) relayed by the server: none is expected.
    HRESULT OnUUNMsgData(CNetData* packet) override;
    // KSIP text for the P2P device: none is expected.
    HRESULT OnUUNMsgSip(const BYTE* data, DWORD length);
    // Ends the tunnel; the peer object hears it through OnError.
    void Close(HRESULT hr);

private:
    CTunnelP2P() = default;
    ~CTunnelP2P() override = default;
};
