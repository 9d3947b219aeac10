// CBroadcastData (Pt 3, Mt 100): a broadcast Ethernet frame the server relays
// to the network's other computers.
#pragma once

#include "ProtDataArea.h"
#include "ProtObject.h"

class CBroadcastData : public CProtObject, public CProtDataArea {
public:
    BYTE Reserved = 0; // always 0 when built here

    void Serialize(CProtArchive& archive) override;
};
