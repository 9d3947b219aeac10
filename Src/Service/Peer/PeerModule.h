// PeerModule: the facade of the peer manager, through which the service
// instance brings the peer tunnels up at each computer connect and down at
// each loss, and through which the server link and the virtual network device
// hand it their packets and frames.
//
// This build carries the facade and the manager's connection state only: the
// tunnels themselves come later. Until then frames for peers are refused
// (E_NOTIMPL) and server packets of Pt 3 are dropped.
//
// Only Initialize creates the manager; every other function does nothing (or
// returns E_UNEXPECTED) when there is no manager or it is not initialised, so
// a late call from another thread during shut-down never re-creates it.
//
// Threads: Initialize and Uninitialize on the main thread; HandleProtNetData on
// the server link's receive thread; the Send functions on the device's reader
// thread; IsPromisc anywhere.
#pragma once

#include "ComputerProtEntries.h"
#include "MiniVector.h"
#include "NetData.h"
#include "Types.h"

typedef HRESULT (*PFN_SEND_TO_SERVER)(CNetData* packet);
typedef HRESULT (*PFN_WRITE_TO_HOST)(BYTE* frame, DWORD length);

namespace PeerModule {

// Brings the peer manager up for one connection: the virtual address (network
// byte order), the ACL list and the two functions are kept; the promiscuous
// flag comes from Feature.ini NetworkBridge and the stream method from
// GetStreamMethod. E_INVALIDARG for the address 255.255.255.255 or a null
// function.
HRESULT Initialize(DWORD hostVip, CMiniVector<COMPUTERPROT_ACLENTRY>* acl, PFN_SEND_TO_SERVER sendToServer,
                   PFN_WRITE_TO_HOST writeToHost);
// Closes every peer and forgets the connection. Safe without Initialize.
void Uninitialize();
// The promiscuous flag of the last Initialize; FALSE before it.
BOOL IsPromisc();
// Every server packet of Pt 3 (server link's receive thread; valid during the call).
void HandleProtNetData(CNetData* packet);
// The device's unicast functions (secure and promiscuous network) and its
// broadcast function.
HRESULT SendHostMessage(DWORD dstVip, BYTE* frame, DWORD length);
HRESULT SendHostMessagePromisc(DWORD dstIp, BYTE* frame, DWORD length);
HRESULT SendBroadcastMessage(BYTE* frame, DWORD length);

} // namespace PeerModule
