// CSwitchChannel (Pt 3, Mt 98): one step of the negotiation that moves a peer
// between the relayed and the direct path.
#pragma once

#include "ProtObject.h"
#include "Types.h"

class CSwitchChannel : public CProtObject {
public:
    DWORD Type = 0;
    DWORD VirtualAddress = 0; // network byte order
    DWORD Status = 0;

    void Serialize(CProtArchive& archive) override;
};
