// The faces of a P2P device: the direct tunnel's view of it (IP2PDevice) and
// the device's view of its tunnel (IP2PDeviceCallback), plus the identity
// record both sides of the engine share (IPeerInfo).
//
// Threads: the tunnel calls Connect, OnUUNMessage, GetSocketHandle and Close
// from its own threads; the device calls its callback on the engine's main
// thread.
#pragma once

#include <string>

#include "IPeerInfo.h"
#include "IUnknown.h"
#include "SocketCore.h"
#include "Types.h"

class IP2PDeviceCallback;

class IP2PDevice : public IUnknown {
public:
    // Starts negotiating a direct connection with the peer's engine.
    virtual HRESULT Connect() = 0;
    // One KSIP text the peer's engine sent relayed by the server.
    virtual void OnUUNMessage(BYTE* text, DWORD length) = 0;
    // Detaches the connected socket for the tunnel: the socket and its type
    // (1 TCP, 2 UDP), or -1 when there is none.
    virtual SOCKET GetSocketHandle(int& type) = 0;
    // Ends the device; its callback hears nothing more.
    virtual void Close() = 0;

protected:
    ~IP2PDevice() = default;
};

class IP2PDeviceCallback : public IUnknown {
public:
    // The device asked for with P2PModule::CreateDevice; a failure closes it.
    virtual HRESULT OnDeviceCreated(IP2PDevice* device) = 0;
    // KSIP text for the peer's engine, to be relayed by the server.
    virtual HRESULT SendUUNMessageSip(BYTE* text, DWORD length) = 0;
    virtual void OnReceive(BYTE* data, DWORD length) = 0;
    // A direct connection is up: GetSocketHandle hands it out.
    virtual void OnConnect() = 0;
    virtual void OnDisconnect() = 0;
    virtual void OnError(HRESULT hr) = 0;

protected:
    ~IP2PDeviceCallback() = default;
};
