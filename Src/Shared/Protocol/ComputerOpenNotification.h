// CComputerOpenNotification (Pt 3, Mt 106): a computer of the network came
// online. Same layout as CComputerCloseNotification.
#pragma once

#include <string>

#include "ProtObject.h"
#include "Types.h"

class CComputerOpenNotification : public CProtObject {
public:
    GUID CarriedId1 = GUID_NULL; // carried, not read by this client
    GUID CarriedId2 = GUID_NULL; // carried, not read by this client
    std::string ComputerAddress; // dotted virtual IPv4 address

    void Serialize(CProtArchive& archive) override;
};
