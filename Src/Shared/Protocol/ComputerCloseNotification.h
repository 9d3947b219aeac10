// CComputerCloseNotification (Pt 3, Mt 103): a computer of the network went
// offline.
#pragma once

#include <string>

#include "ProtObject.h"
#include "Types.h"

class CComputerCloseNotification : public CProtObject {
public:
    GUID CarriedId1 = GUID_NULL; // carried, not read by this client
    GUID CarriedId2 = GUID_NULL; // carried, not read by this client
    std::string ComputerAddress; // dotted virtual IPv4 address

    void Serialize(CProtArchive& archive) override;
};
