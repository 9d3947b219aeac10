// PeerModule: the facade of the peer manager (CPeerMgr), through which the
// server link brings the peer tunnels up at each computer connect and down at
// each loss and hands it its Pt 3 packets, the service instance sets up the
// rest of each connection, and the host side of the virtual network device
// hands it the frames it reads.
//
// Only Initialize creates the manager; every other function does nothing (or
// returns E_UNEXPECTED) when there is no manager, so a late call from another
// thread during shut-down never re-creates it. Between the link's connect and
// its end (or, without a link, between Initialize and Uninitialize) the
// manager is up; outside that no peer is created.
//
// Threads: Initialize and Uninitialize on the main thread; HandleComputerLink
// and HandleProtNetData on the server link's receive thread (the link's end
// also on the main thread at its release); the Send functions on the device's reader
// thread; IsPromisc and GetPeer anywhere.
#pragma once

#include "ComputerProtEntries.h"
#include "MiniVector.h"
#include "NetData.h"
#include "Types.h"

class CPeerObj;

typedef HRESULT (*PFN_SEND_TO_SERVER)(CNetData* packet);
typedef HRESULT (*PFN_WRITE_TO_HOST)(BYTE* frame, DWORD length);
typedef GUID (*PFN_GET_USER_ID)();

namespace PeerModule {

// The peer manager's roads for one connection with the virtual address
// (network byte order), an ACL list (NULL: none; the service's comes with
// HandleComputerLink; one given here is read on the ACL lists' own thread,
// and Initialize does not wait for it) and the two functions; then, when
// Feature.ini P2P is on, the P2P engine, whose result is returned. The
// manager is up from then on, unless the server link brings it up and down
// (HandleComputerLink), which it does in order with the server's packets.
// E_INVALIDARG for the address 255.255.255.255 or a NULL function.
HRESULT Initialize(DWORD hostVip, CMiniVector<COMPUTERPROT_ACLENTRY>* acl, PFN_SEND_TO_SERVER sendToServer,
                   PFN_WRITE_TO_HOST writeToHost, PFN_SEND_TO_SERVER sendControlToServer = nullptr);
// Takes the manager down: the P2P engine, the LAN routes and, unless the
// server link brings the manager up and down, every peer (closed with
// E_PEER_CLOSED). Safe without Initialize.
void Uninitialize();
// The promiscuous flag (Feature.ini NetworkBridge) of the last Initialize.
BOOL IsPromisc();
// Every server packet of Pt 3 (server link's receive thread; valid during the call).
void HandleProtNetData(CNetData* packet);
// The server link's computer link handler (ProtModule::SetComputerLinkHandler),
// on the link's receive thread in order with the packets it reads: the answer
// that brings the computer up brings the manager up for it (address, mask,
// the answer's list; CPeerMgr::LinkUp) before any packet behind the answer
// is handled; a NULL list, at that link's end, takes it down and drops the
// link's lists (CPeerMgr::LinkDown). Nothing without a manager.
void HandleComputerLink(DWORD virtualIP, DWORD netmask, CMiniVector<COMPUTERPROT_ACLENTRY>* acl);
// The device's unicast functions (secure and NetworkBridge network) and its
// broadcast function. The result is that of finding or creating the peer,
// not of sending.
HRESULT SendHostMessage(DWORD dstVip, BYTE* frame, DWORD length);
HRESULT SendHostMessagePromisc(DWORD dstIp, BYTE* frame, DWORD length);
HRESULT SendBroadcastMessage(BYTE* frame, DWORD length);
// The device's batch-end function (HostModule::SetBatchEnd): the direct
// tunnels send the frames they held back during the batch.
void OnHostBatchEnd();
// The peer of the address, found or created, with a reference for the caller.
HRESULT GetPeer(DWORD vip, CPeerObj** out);
// Called before Initialize: the virtual subnet's mask (network byte order) and
// the function giving the user signed in on this computer. They create the
// manager and are kept across connections.
void SetVirtualNetmask(DWORD netmask);
void SetUserIdFunction(PFN_GET_USER_ID getUserId);

} // namespace PeerModule
