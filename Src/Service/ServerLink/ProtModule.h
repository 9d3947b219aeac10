// ProtModule: the only door to the server link. Static functions over the two
// process-wide objects CClientProt (the link state machine) and CLocalComputer
// (computer connect and user sign-in); each takes its object with
// StaticSingleton::GetInstance (creating it on first use) and forwards.
//
// Callers and threads:
//   service instance, main thread: Initialize, SetNetDataHandler (types 3 and
//     2), SetProxy, Connect at start; the getters after OnConnected;
//     Uninitialize at stop.
//   UI-RPC server, its own thread: SignIn, SignOut, PostNetData (forwarded
//     requests), GetServerInfo, GetUserId, GetUserName; on the link's receive
//     thread ReplaceUserPassword and its link-closed handler.
//   computer connect and sign-in (CLocalComputer): PostSessionData.
//   peer manager, TAP reader and socket threads: SendNetData (relayed
//     frames), PostControlData (everything else), GetUserId.
// Every function is safe from any thread except Initialize, Connect and
// Uninitialize (main thread, the thread of the message loop). Registered
// packet handlers run on the server socket's receive thread and may call
// SendNetData.
//
// The link is up from a successful Initialize to Uninitialize. While it is
// down (before the first Initialize, during Uninitialize, and after it until
// the next Initialize, as when the service restarts the link) no call creates
// or reaches the objects: SendNetData returns E_SOCKET_NOSERVER, Connect,
// SetNetDataHandler and SetProxy E_UNEXPECTED, getters empty values; SignIn
// keeps the request (the last one) and the next Initialize carries it out;
// SignOut withdraws a kept request.
#pragma once

#include <string>

#include "LocalComputer.h"
#include "NetData.h"
#include "ProtTypes.h"
#include "ProxySettings.h"
#include "ServerLinkTypes.h"
#include "Types.h"

// A registered packet handler: the packet belongs to the link and is valid
// only during the call.
typedef void (*PFN_NETDATA_HANDLER)(CNetData* packet);
// Told of a link's end with the link's error.
typedef void (*PFN_LINK_CLOSED)(HRESULT hr);
// Told that the computer is up on a link, with its virtual address and mask
// (network byte order) and the ACL list of that connect (valid only during the
// call); or, with a NULL list, that such a link has ended.
typedef void (*PFN_COMPUTER_LINK_HANDLER)(DWORD virtualIP, DWORD netmask, CMiniVector<COMPUTERPROT_ACLENTRY>* list);

namespace ProtModule {

// E_INVALIDARG when any argument is NULL (nothing initialised); else sets up
// the link (window, timer queue, TLS context when the SSL setting is on) for
// setting->Domain and then the computer (name and hardware identifier, handler
// of protocol type 1). Returns the first failure. Main thread.
HRESULT Initialize(PROTMODULE_SETTING* setting, IProtModuleConnectionStatusCallback* callback,
                   PFN_SIGNIN_STATUS signInStatus);
// Takes the link down: releases the computer (pending requests complete with
// E_REQUEST_RESET while the link is still open), then the link, which reports
// (FALSE, E_SOCKET_NOTCONN) to a user signed in. Main thread.
void Uninitialize();
// Starts the link when none is wanted yet; 0 (E_UNEXPECTED while the link is
// down). Main thread.
HRESULT Connect();
// Stores a sign-in request, applied on the main thread (kept for the next
// Initialize while the link is down); always 0 (the outcome comes through the
// sign-in status function). Another domain replaces the link. Never traces the
// password.
HRESULT SignIn(const std::string& user, const std::string& password, const std::string& domain);
// Signs the user out; the link stays up.
void SignOut();
// The packet road to the server of peer frames and broadcasts. The packet is
// copied into the link's transmit ring and sent by the link's sender thread
// (Seq and Ack stamped then), in the order given, so the caller (the TAP
// reader among them) never waits for the server.
// E_INVALIDARG for NULL, E_SOCKET_NOSERVER without a socket, E_SOCKET_NOTCONN
// before the link is ready; E_SOCKET_NOBUFS while the ring is full: the
// packet is dropped, as a congested network drops it. The caller keeps the
// packet.
HRESULT SendNetData(CNetData* packet);
// The peer side's control messages to other computers, everything that is
// not a relayed frame (a direct tunnel's set-up signalling, key exchange and
// switch, the notifications to peers): queued apart from the transmit ring
// and sent ahead of it, so that a relayed flow filling the ring neither
// drops nor delays them. The failures of SendNetData come at once, and so
// does E_SOCKET_NOBUFS while the link's queue of control messages is full:
// the message is dropped and nothing here sends it again. Whoever sends one
// must treat the refusal as its step failing (a direct attempt whose
// scNetActivate is refused ends and is tried again after its back-off). The
// caller keeps the packet.
HRESULT PostControlData(CNetData* packet);
// A request forwarded for the console client: queued behind the link's own
// sending and sent by the link's sender thread, in the order given. The
// failures of SendNetData come at once (nothing is queued then), and so does
// E_SOCKET_NOBUFS while the link's queue of requests is full. A queued packet
// that cannot be sent ends the link; the link-closed handler then completes
// every request that went out on it. The caller keeps the packet.
HRESULT PostNetData(CNetData* packet);
// The computer's own session requests (connect, sign-in, sign-out): queued
// with the forwarded requests and in order with them, but never refused by
// their bound; one that cannot be queued ends the link (and is returned), so
// the server never misses a sign-out while the link lives on, and the next
// link signs in afresh. The caller keeps the packet.
HRESULT PostSessionData(CNetData* packet);
// The handler of one protocol type (NULL removes it); waits while a handler
// runs. E_INVALIDARG for a type of 8 or more.
HRESULT SetNetDataHandler(EProtocolType type, PFN_NETDATA_HANDLER handler);
// The function told of every link's end with the link's error (NULL: none),
// on the thread that reports it, before the next link comes up: requests sent
// on the link that ended are completed there at once. E_UNEXPECTED while the
// link is down.
HRESULT SetLinkClosedHandler(PFN_LINK_CLOSED handler);
// The function told of the answer that brings the computer up (NULL: none),
// with its address, mask and ACL list, on the receive thread that reads that
// answer, so that it takes effect in the order the server sent it, before any
// packet behind it reaches a packet handler; and with a NULL list at the end
// of such a link, on the thread that reports the end (or at Uninitialize),
// before the next link comes up. E_UNEXPECTED while the link is down.
HRESULT SetComputerLinkHandler(PFN_COMPUTER_LINK_HANDLER handler);
// The client proxy (NULL: none); always 0.
HRESULT SetProxy(const PROXY_SETTING* proxy);
// The server accepted a change of the password of `user` (the user the
// request was made for): while that user is the one signed in, the kept
// sign-in takes the new password (the old one wiped), so every later link
// signs the user in with it. Nothing happens while another user (or none) is
// signed in, or while the link is down.
void ReplaceUserPassword(const std::string& user, const std::string& newPassword);
// The user the link signs in (the kept sign-in's name, signed in or on its
// way); empty when none.
std::string GetUserName();

// E_INVALIDARG for NULL; else the server's information of the last answer.
HRESULT GetServerInfo(SERVER_INFO* info);
// The signed-in user's identifier; all zero when no user is signed in on the
// current link.
GUID GetUserId();
// This computer's identifier on the current link; all zero when not connected.
GUID GetLocalComputerId();
std::string GetDomain();
std::string GetServerIP(); // address of the last resolution
int GetServerPort();
std::string GetHardwareId();
std::string GetComputerName();
// Replaces *out with a copy of the ACL list of the last accepted answer
// (E_INVALIDARG for NULL). A copy, so the caller may read it while a later
// answer rebuilds the link's own list.
HRESULT GetACL(CACLList* out);
std::string GetPacketFilter();
BYTE GetServerProtocolVersion();
std::string GetServerSoftwareVersion();
std::string GetFeature();
std::string GetClientMessageId();
std::string GetClientMessageType();
std::string GetClientMessage();
std::string GetCustomTimestamp();

} // namespace ProtModule
