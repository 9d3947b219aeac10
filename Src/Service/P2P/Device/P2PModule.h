// P2PModule: the facade of the peer-to-peer engine behind the direct tunnels.
// The peer manager starts the engine when the server link connects (with
// Feature.ini P2P on) and stops it when the link goes; a direct tunnel asks it
// for a P2P device.
//
// Threads: Initialize and Uninitialize on the main thread; CreateDevice from
// any thread.
#pragma once

#include "Types.h"

#include "IP2PDevice.h"

namespace P2PModule {

// Starts the engine with this computer's virtual address (network byte order):
// the instance's window and identity, the bridge kinds, NAT detection. The
// instance's failure.
HRESULT Initialize(DWORD hostVip);
// Stops the engine: every device's session is closed, queued requests are
// given back, and the engine's services (port mappers, bridge registrar, echo
// client, windowed timers, socket readiness, the instance) are released. Later
// calls of devices and CreateDevice re-create nothing.
void Uninitialize();
// Asks for a device for the peer; it arrives through
// IP2PDeviceCallback::OnDeviceCreated on the main thread (a creation failure
// is not reported). S_OK once asked; E_UNEXPECTED (nothing taken) while the
// engine is not running; E_INVALIDARG for a NULL callback.
HRESULT CreateDevice(DWORD peerVip, IP2PDeviceCallback* callback);

} // namespace P2PModule
