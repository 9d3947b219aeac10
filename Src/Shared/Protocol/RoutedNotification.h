// CRoutedNotification (Pt 3, Mt 99): a message the server relays between two
// computers: the three header fields, then DataLength and the data (a KSIP
// text, a tunnel packet or a whole nested CNetData, by RoutedType).
#pragma once

#include "ProtDataArea.h"
#include "RoutedNotificationHeader.h"

class CNetData;

class CRoutedNotification : public CRoutedNotificationHeader, public CProtDataArea {
public:
    void Serialize(CProtArchive& archive) override;

    // The frame road: packs a routed notification (Pt 3, Mt 99) straight from
    // the caller's bytes (a tunnel packet's wire bytes, say), without the
    // message object; the same wire bytes as filling one and packing it.
    // E_INVALIDARG above 1500 bytes.
    static HRESULT PackData(CNetData* packet, const CRoutedNotificationHeader& header, const void* data,
                            DWORD length);
    // The relayed tunnel frame in one step: the routed notification whose data
    // is the CPeerData packet (Pt 3, Mt 96) of the frame, built straight into
    // one packet buffer; the same wire bytes as CPeerData::PackFrame followed
    // by PackData with that packet's wire bytes. E_INVALIDARG when the nested
    // packet would exceed 1500 bytes (a frame above 1457 bytes).
    static HRESULT PackPeerFrame(CNetData* packet, const CRoutedNotificationHeader& header, BYTE kind,
                                 const void* frame, DWORD length);
    // Reads a routed notification payload in place: the header fields and
    // the usable data, which points into the payload. False when too short.
    static bool ReadData(const BYTE* payload, DWORD size, CRoutedNotificationHeader* header, const BYTE** data,
                         DWORD* length);
};
