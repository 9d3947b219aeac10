// CHandShake (Pt 3, Mt 97): one step of a direct tunnel's key exchange.
#pragma once

#include "ProtDataArea.h"
#include "ProtObject.h"

class CHandShake : public CProtObject, public CProtDataArea {
public:
    DWORD Step = 0;
    DWORD VirtualAddress = 0; // network byte order

    void Serialize(CProtArchive& archive) override;
};
