// CRoutedNotificationHeader: the addressing part of a routed notification;
// the base of CRoutedNotification, never sent alone.
#pragma once

#include "ProtObject.h"
#include "Types.h"

class CRoutedNotificationHeader : public CProtObject {
public:
    // What the notification's data holds.
    enum : BYTE { ROUTED_SIGNALLING = 0, ROUTED_TUNNEL_PACKET = 1, ROUTED_NETDATA = 2 };

    DWORD SourceAddress = 0;      // sender's virtual IPv4 address, network byte order
    DWORD DestinationAddress = 0; // the computer the server relays it to
    BYTE RoutedType = 0;

    void Serialize(CProtArchive& archive) override;
};
