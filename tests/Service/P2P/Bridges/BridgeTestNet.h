// What the bridge tests on real sockets share: the network namespace of the
// test's own (one veth address, 10.77.0.1; the bridges never use loopback),
// a bounded pump of the message loop, and a sink that records everything.
#pragma once

#include <net/if.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "NetworkNamespace.h"
#include "Result.h"
#include "TransportBridge.h"
#include "Window.h"

namespace bridgetest {

typedef std::vector<BYTE> Bytes;

// The same namespace and address as the NAT traversal tests, made once by
// whichever runs first.
inline bool SetUpNetwork()
{
    if (if_nametoindex("cvn0") != 0) return true;
    return cvtest::OwnNetworkNamespace() &&
           system("ip link add cvn0 type veth peer name cvn1 && ip addr add 10.77.0.1/24 dev cvn0 && "
                  "ip link set cvn0 up && ip link set cvn1 up") == 0;
}

// Pumps the loop until done() holds or about 10 s have passed.
inline bool PumpUntil(const std::function<bool()>& done)
{
    for (int i = 0; i < 5000; ++i) {
        PumpPendingMessages();
        if (done()) return true;
        usleep(2000);
    }
    return done();
}

// Pumps for a while to let anything that would happen, happen.
inline void PumpFor(int ms)
{
    for (int i = 0; i < ms / 2; ++i) {
        PumpPendingMessages();
        usleep(2000);
    }
    PumpPendingMessages();
}

struct CState {
    EBridgeState state;
    HRESULT hr;
    DWORD flags;
};

class CSink : public CP2PTransportBridgeEventSink {
public:
    void OnListening(const P2PEndpointList& l, DWORD, DWORD) override { listening = l; }
    void OnConnectingEndpoints(const P2PEndpointList&, WORD) override {}
    void OnUpdatedListeningEndpoints(const P2PEndpointList&) override {}
    void OnListenerConnectorSwitch() override {}
    void OnUDPSwitchListeningEndpoints(const P2PEndpointList&) override {}
    HRESULT OnReceived(HRESULT, DWORD, const BYTE* chunk, size_t length, DWORD) override
    {
        received.emplace_back(chunk, chunk + length);
        return S_OK;
    }
    HRESULT OnSent(HRESULT hr, DWORD, const BYTE* chunk, size_t length, DWORD blobId) override
    {
        sent.push_back({hr, blobId, Bytes(chunk, chunk + length)});
        return S_OK;
    }
    HRESULT OnTransportBridgeStateChange(DWORD, EBridgeState state, HRESULT hr, DWORD flags) override
    {
        states.push_back({state, hr, flags});
        return S_OK;
    }
    // The owner's nonce check: with a proof set, only a chunk of exactly
    // those bytes proves a candidate.
    HRESULT CheckSetupNonce(DWORD, const BYTE* chunk, size_t length) override
    {
        if (proof.empty()) return S_FALSE;
        return chunk && Bytes(chunk, chunk + length) == proof ? S_OK : P2P_E_NONCE_MISMATCH;
    }
    bool Reached(EBridgeState state) const
    {
        for (const CState& s : states)
            if (s.state == state) return true;
        return false;
    }
    const CState& Last() const { return states.back(); }

    struct CSent {
        HRESULT hr;
        DWORD blobId;
        Bytes chunk;
    };
    Bytes proof; // empty: no set-up token, the first candidate will do
    P2PEndpointList listening;
    std::vector<Bytes> received;
    std::vector<CSent> sent;
    std::vector<CState> states;
};

} // namespace bridgetest
