// The messages of the local UI-RPC channel between the service and the console
// client (Pt 7, PT_UIRPC). Their field order is what both programs read:
//
//   Mt 0  CUIRPCSignIn              client -> service   user name, password, domain
//   Mt 1  CEmptyRequest             client -> service   sign out (no fields)
//   Mt 2  CUIRPCSignInStatusChange  service -> client   the user's sign-in state
//   Mt 3  CProxiedNetData           client -> service   one request for the server
//   Mt 4  CProxiedNetData           service -> client   the server's answer to it
//   Mt 5  CProxiedNetData           service -> client   an unsolicited server packet
//
// A message object belongs to one thread at a time, like the packet it is
// packed into or unpacked from.
#pragma once

#include <string>

#include "NetData.h"
#include "ProtObject.h"
#include "Types.h"

// Mt 0: a user signs in through the service.
class CUIRPCSignIn : public CProtObject {
public:
    std::string UserName;
    std::string Password; // never traced
    std::string Domain;   // the network's domain name

    ~CUIRPCSignIn() override;
    void Serialize(CProtArchive& archive) override;
};

// Mt 2: the user's sign-in state and the server's information of the last
// connect or sign-in answer.
class CUIRPCSignInStatusChange : public CProtObject {
public:
    BOOL SignedIn = FALSE;
    DWORD Result = 0; // HRESULT of the change: 0, or what ended or refused the sign-in
    BYTE ServerProtocolVersion = 0;
    std::string ServerSoftwareVersion;
    DWORD ServerValue1 = 0; // passed on, never interpreted
    DWORD ServerValue2 = 0;
    std::string Feature; // empty in what the service sends
    std::string ClientMessageId;
    std::string ClientMessageType;
    std::string ClientMessage;
    GUID LocalComputerId = GUID_NULL;
    std::string CustomTimestamp;

    void Serialize(CProtArchive& archive) override;
};

// Mt 3, 4 and 5: one whole packet carried inside another. On the wire: Result
// (DWORD), N (DWORD, the inner packet's Length + 40), then the N wire bytes of
// the inner packet, header included.
//
// Loading keeps the inner packet only when N is at least 40, all N bytes are
// present, N is within the packet size limit and the inner header's Length + 40
// equals N; otherwise the bytes are skipped and NetData stays empty (no
// buffer). Its checksums are not judged here: a forwarder checks them with
// IsInnerSound before it trusts the packet. Storing a NetData without a buffer
// writes N = 0, the empty inner packet.
class CProxiedNetData : public CProtObject {
public:
    DWORD Result = 0; // HRESULT: 0 in requests and events; the forwarding result in answers
    CNetData NetData;

    void Serialize(CProtArchive& archive) override;

    // True when NetData holds a packet whose magic, header sum and body sum hold.
    bool IsInnerSound();
};
