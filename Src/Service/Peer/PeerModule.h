// PeerModule: the facade of the peer manager (CPeerMgr), through which the
// service instance brings the peer tunnels up at each computer connect and
// down at each loss, the server link hands it its Pt 3 packets and the host
// side of the virtual network device hands it the frames it reads.
//
// Only Initialize creates the manager; every other function does nothing (or
// returns E_UNEXPECTED) when there is no manager, so a late call from another
// thread during shut-down never re-creates it. Between Initialize and
// Uninitialize the manager is up; outside that no peer is created.
//
// Threads: Initialize and Uninitialize on the main thread; HandleProtNetData on
// the server link's receive thread; the Send functions on the device's reader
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

// Brings the peer manager up for one connection with the virtual address
// (network byte order), an ACL list (NULL: none; the service's comes through
// HandleAclList as the link reads it, which keeps it in order with the lists
// behind it; one given here is read on the ACL lists' own thread, and
// Initialize does not wait for it) and the two functions; then, when
// Feature.ini P2P is on, the P2P engine, whose result is returned.
// E_INVALIDARG for the address 255.255.255.255 or a NULL function.
// sendToServer carries the relayed frames and broadcasts;
// sendControlToServer every other message to a peer (a direct tunnel's
// set-up, the notifications), so that a flow filling the frames' road
// neither drops nor delays them (ProtModule::PostControlData); NULL: those
// go by sendToServer too.
HRESULT Initialize(DWORD hostVip, CMiniVector<COMPUTERPROT_ACLENTRY>* acl, PFN_SEND_TO_SERVER sendToServer,
                   PFN_WRITE_TO_HOST writeToHost, PFN_SEND_TO_SERVER sendControlToServer = nullptr);
// Takes the manager down: the P2P engine, every peer (closed with
// E_PEER_CLOSED), the LAN routes. Safe without Initialize.
void Uninitialize();
// The promiscuous flag (Feature.ini NetworkBridge) of the last Initialize.
BOOL IsPromisc();
// Every server packet of Pt 3 (server link's receive thread; valid during the call).
void HandleProtNetData(CNetData* packet);
// The server link's ACL list handler (ProtModule::SetAclListHandler): the
// connect answer's list, read as the link reads it (receive thread, in order
// with the Mt 102 behind it), or NULL when that link ends
// (CPeerMgr::DropComputerACL). Nothing without a manager.
void HandleAclList(CMiniVector<COMPUTERPROT_ACLENTRY>* acl);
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
