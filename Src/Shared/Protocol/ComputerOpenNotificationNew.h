// CComputerOpenNotificationNew (Pt 3, Mt 107): the list form of the open
// notification: a DWORD count, then the computers in stream order.
#pragma once

#include "ComputerProtEntries.h"
#include "ProtObject.h"

class CComputerOpenNotificationNew : public CProtObject {
public:
    CProtList<COMPUTERPROT_OPENENTRY> OpenList;

    void Serialize(CProtArchive& archive) override;
};
