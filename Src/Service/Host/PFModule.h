// PFModule: the facade of the Ethernet packet filter (CPFManager), which
// decides which frames that are not plain unicast IPv4 may leave this computer
// for the whole virtual network. The server sends the policy as an XML
// document at each computer connect; until then, and whenever it sends none,
// the built-in document applies, which lets everything through.
//
// Threads: GlobalInitialize before any device thread exists; SetPacketFilter
// on the main thread; FilterPacket on the device's reader thread. Both of the
// latter take the PF mutex.
#pragma once

#include <string>

#include "Types.h"

namespace PFModule {

// Loads the built-in document. S_OK.
HRESULT GlobalInitialize();
// Replaces the policy with the document (an empty text: the built-in one). S_OK.
HRESULT SetPacketFilter(const std::string& document);
// TRUE when the frame may go to the broadcast function.
BOOL FilterPacket(BYTE* frame, DWORD length);

} // namespace PFModule
