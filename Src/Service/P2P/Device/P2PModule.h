// P2PModule: the facade of the peer-to-peer engine behind the direct tunnels,
// brought up with the peer manager when Feature.ini P2P is on.
//
// This build has no engine: Initialize and Uninitialize succeed, and no
// device can be created, so every peer stays on its relayed tunnel.
//
// Threads: Initialize and Uninitialize on the main thread; CreateDevice from
// any thread.
#pragma once

#include "Types.h"

#include "IP2PDevice.h"

namespace P2PModule {

// S_OK.
HRESULT Initialize(DWORD hostVip);
void Uninitialize();
// E_NOTIMPL: no direct connection can be negotiated.
HRESULT CreateDevice(DWORD peerVip, IP2PDeviceCallback* callback);

} // namespace P2PModule
