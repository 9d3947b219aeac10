// HostModule: the facade of the host side of the virtual network device (the
// TAP interface), which the service instance opens at each computer connect
// with the peer manager's unicast and broadcast functions and the packet
// filter's frame test, and closes again at each loss and at its stop.
//
// This build records the device's state and functions but opens no interface
// yet: frames written to it are dropped. Only Initialize creates the host
// object; every other function does nothing without one, so a late call from
// a receive thread during shut-down never re-creates it.
//
// Threads: Initialize and Uninitialize on the main thread; WriteData on the
// server link's and the peer sockets' receive threads.
#pragma once

#include "Types.h"

// The kind of device; the service always passes the TAP device.
enum HOST_DEVICE_TYPE : DWORD {
    HOST_DEVICE_TAP = 0,
    HOST_DEVICE_USERMODE = 1,
};

typedef HRESULT (*PFN_HOST_UNICAST)(DWORD dstVip, BYTE* frame, DWORD length);
typedef HRESULT (*PFN_HOST_BROADCAST)(BYTE* frame, DWORD length);
typedef BOOL (*PFN_HOST_FILTER)(BYTE* frame, DWORD length);

namespace HostModule {

// Opens the device with the virtual address and netmask (network byte order).
// E_INVALIDARG when a device is open already or unicast or broadcast is null;
// E_UNEXPECTED for a type other than the TAP device.
HRESULT Initialize(DWORD vip, DWORD netmask, HOST_DEVICE_TYPE type, PFN_HOST_UNICAST unicast,
                   PFN_HOST_BROADCAST broadcast, PFN_HOST_FILTER filter);
// Closes the device and forgets the functions when it was open; with fRelease
// the host object is released too (also when no device was open).
void Uninitialize(BOOL fRelease);
// Queues one inbound frame for the device: 0 without doing anything while no
// device is open; E_INVALIDARG for an empty frame.
HRESULT WriteData(BYTE* frame, DWORD length);
// TRUE while a device is open.
BOOL IsOpen();

} // namespace HostModule
