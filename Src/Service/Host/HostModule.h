// HostModule: the facade of the host side of the virtual network device (the
// TAP interface "cvtap"), which the service instance opens at each computer
// connect with the peer manager's unicast and broadcast functions and the
// packet filter's frame test, and closes again at each loss and at its stop.
// HostModule::WriteData is the write-to-host function the peer side gets.
//
// Only Initialize creates the host object; every other function does nothing
// without one, so a late call from a receive thread during shut-down never
// re-creates it.
//
// Threads: Initialize and Uninitialize on the main thread; WriteData on the
// server link's and the peer sockets' receive threads; the three functions
// and the batch-end function are called on the device's reader thread.
#pragma once

#include "Types.h"

// The kind of device; the service always passes the TAP device. The user-mode
// TCP/IP device (LwipDevice.h) serves local programs through TCP mappings.
enum HOST_DEVICE_TYPE : DWORD {
    HOST_DEVICE_TAP = 0,
    HOST_DEVICE_USERMODE = 1,
};

// dstVip: the destination IPv4 address as it stands in the frame.
typedef HRESULT (*PFN_HOST_UNICAST)(DWORD dstVip, BYTE* frame, DWORD length);
typedef HRESULT (*PFN_HOST_BROADCAST)(BYTE* frame, DWORD length);
// Only the answer 1 lets a frame through.
typedef BOOL (*PFN_HOST_FILTER)(BYTE* frame, DWORD length);
// Called after the reader handed over a batch of frames (up to 32) and found
// no more ready: an outbound link that held frames back sends them now.
typedef void (*PFN_HOST_BATCH_END)();

namespace HostModule {

// Opens the device with the virtual address and netmask (network byte order).
// E_INVALIDARG when a device is open already or unicast or broadcast is null;
// E_UNEXPECTED for an unknown type; else the device's result.
HRESULT Initialize(DWORD vip, DWORD netmask, HOST_DEVICE_TYPE type, PFN_HOST_UNICAST unicast,
                   PFN_HOST_BROADCAST broadcast, PFN_HOST_FILTER filter);
// Closes the device and forgets the functions when it was open; with fRelease
// the host object is released too (also when no device was open).
void Uninitialize(BOOL fRelease);
// Queues one inbound frame for the device: S_OK without doing anything while
// no device is open; E_INVALIDARG for an empty frame; E_OUTOFMEMORY.
HRESULT WriteData(BYTE* frame, DWORD length);
// TRUE while a device is open.
BOOL IsOpen();
// The function called at the end of each batch of outbound frames (null: none).
// Kept across Initialize and Uninitialize.
void SetBatchEnd(PFN_HOST_BATCH_END batchEnd);
// TRUE on a device reader thread while it hands over a batch whose end it
// will report to the batch-end function (one is set): an outbound link may
// then hold a frame back and send it with the rest of the batch. FALSE on
// every other thread.
BOOL InReadBatch();

} // namespace HostModule
