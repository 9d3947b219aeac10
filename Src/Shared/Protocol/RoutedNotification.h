// CRoutedNotification (Pt 3, Mt 99): a message the server relays between two
// computers: the three header fields, then DataLength and the data (a KSIP
// text, a tunnel packet or a whole nested CNetData, by RoutedType).
#pragma once

#include "ProtDataArea.h"
#include "RoutedNotificationHeader.h"

class CRoutedNotification : public CRoutedNotificationHeader, public CProtDataArea {
public:
    void Serialize(CProtArchive& archive) override;
};
