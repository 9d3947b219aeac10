// What crosses the door of the server link (ProtModule) between the link and its
// users, the service instance and the UI-RPC server: the link's settings, the
// server's information, the link's report to its owner and the sign-in status
// function.
//
// Threads: every report (IProtModuleConnectionStatusCallback and the sign-in
// status function) may come on the server socket's receive thread, a timer
// thread or the main thread, never under the link's state lock, and never two
// at a time (the link serialises them). Receivers must not block: the service
// posts each report to its window, the UI-RPC server sends one message.
#pragma once

#include <string>

#include "Types.h"

// The link's settings, filled by the service from Client.xml and the host.
struct PROTMODULE_SETTING {
    std::string Domain;       // the domain to resolve and sign in to
    std::string ServerIP;     // a server address; not read by the link
    int32_t ServerPort = 0;   // a server port; not read by the link
    std::string ComputerName; // sent in computer connect and sign-in requests
    std::string HardwareID;   // sent in the same requests
};

// The server's information as the last connect or sign-in answer gave it.
struct SERVER_INFO {
    BYTE ProtocolVersion = 0;
    std::string SoftwareVersion;
    DWORD ServerValue1 = 0; // opaque: handed on unchanged, never interpreted
    DWORD ServerValue2 = 0; // opaque
    std::string Feature;    // always empty: no answer field is stored into it
    std::string ClientMessageId;
    std::string ClientMessageType;
    std::string ClientMessage;
    std::string CustomTimestamp;
};

// The link's report to its owner (the service instance).
class IProtModuleConnectionStatusCallback {
public:
    // The server accepted this computer on the current link; once per link, for
    // the first acceptance. Address and netmask in network byte order.
    virtual void OnConnected(DWORD virtualIP, DWORD netmask) = 0;
    // A link on which OnConnected was reported has ended; the link is already
    // set to try again. Always follows an OnConnected, never twice in a row.
    virtual void OnDisconnected() = 0;
    // A computer connect failed: no answer in time (0x80810005), cancelled at
    // release (0x80810006), refused by the server (0x8082xxxx) or answered with
    // an address or netmask that cannot be used (E_SERVER_BAD_ANSWER).
    virtual void OnError(HRESULT hr) = 0;

protected:
    ~IProtModuleConnectionStatusCallback() = default;
};

// The sign-in status function (UIRPCServerModule::OnSignInStatusChanged): called
// only when the pair differs from the last pair reported; the last pair starts
// as (FALSE, 0) and is set back to it by every sign-in request. Pairs:
//   (TRUE, 0)                signed in
//   (FALSE, 0x8082xxxx)      refused by the server
//   (FALSE, failure)         a sign-in request timed out or was cancelled
//   (FALSE, 0)               signed out
//   (TRUE, failure or 0)     a sign-out the server did not confirm
//   (FALSE, 0x8007006B)      the link ended, or a connection attempt failed,
//                            without having been asked to stop
typedef void (*PFN_SIGNIN_STATUS)(BOOL fSignedIn, HRESULT hrError);
