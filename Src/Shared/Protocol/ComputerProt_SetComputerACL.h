// CComputerProt_SetComputerACL (Pt 3, Mt 102): a new access-control list from
// the server: a GUID, then the list of { UserId, packed ACL } elements (the
// ACL element without its middle text).
#pragma once

#include "ComputerProtEntries.h"
#include "ProtObject.h"
#include "Types.h"

class CComputerProt_SetComputerACL : public CProtObject {
public:
    GUID CarriedId = GUID_NULL; // carried, not read by this client
    CProtList<COMPUTERPROT_ACLENTRY> ACLList;

    void Serialize(CProtArchive& archive) override;
};
