// What the reliable-UDP bridge's tests and benchmark share: a network of their
// own (the bridges never connect to loopback addresses), a sink that echoes
// chunks back, and a pump of the message loop with a limit.
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

#include "NetworkNamespace.h"
#include "TransportBridge.h"
#include "Window.h"

namespace cvtest {

// The calling process enters a network namespace of its own with a veth
// interface carrying 10.77.0.1; false without root.
inline bool OwnRudpNetwork()
{
    return OwnNetworkNamespace() && system("ip link add d0 type veth peer name d1 && ip link set d1 up && "
                                           "ip addr add 10.77.0.1/24 dev d0 && ip link set d0 up") == 0;
}

// Dispatches messages until done() or the limit; false at the limit.
template <class F>
bool PumpFor(std::chrono::microseconds limit, F done)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        PumpPendingMessages();
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return true;
}

// Keeps the listening endpoints and the last state of one bridge; with a
// bridge set, sends every chunk it receives straight back on it.
class CEchoSink : public CP2PTransportBridgeEventSink {
public:
    void OnListening(const P2PEndpointList& l, DWORD, DWORD) override { listening = l; }
    void OnConnectingEndpoints(const P2PEndpointList&, WORD) override {}
    void OnUpdatedListeningEndpoints(const P2PEndpointList&) override {}
    void OnListenerConnectorSwitch() override {}
    void OnUDPSwitchListeningEndpoints(const P2PEndpointList&) override {}
    HRESULT OnReceived(HRESULT, DWORD, const BYTE* chunk, size_t length, DWORD) override
    {
        ++received;
        if (bridge) bridge->Send(chunk, length, 0);
        return S_OK;
    }
    HRESULT OnSent(HRESULT, DWORD, const BYTE*, size_t, DWORD) override { return S_OK; }
    HRESULT OnTransportBridgeStateChange(DWORD, EBridgeState s, HRESULT hr, DWORD) override
    {
        state = s;
        stateHr = hr;
        return S_OK;
    }
    // The listening endpoint on 10.77.0.1.
    P2PEndpointList Target() const
    {
        P2PEndpointList target;
        for (auto& e : listening)
            if (e.address == "10.77.0.1") target.push_back(e);
        return target;
    }

    CP2PTransportBridge* bridge = nullptr;
    P2PEndpointList listening;
    EBridgeState state = eBridgeIdle;
    HRESULT stateHr = S_OK;
    int received = 0;
};

} // namespace cvtest
