/*
 * Stores or loads the set-ACL message: its GUID first, then the ACL list.
 */
#include "ComputerProt_SetComputerACL.h"

#include "ProtArchive.h"

void CComputerProt_SetComputerACL::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading())
        archive.WriteGuid(CarriedId);
    else
        archive.ReadGuid(CarriedId);
    // false: these ACL elements travel without the middle text.
    SerializeProtList(archive, ACLList,
                      [](CProtArchive& a, COMPUTERPROT_ACLENTRY& e) { SerializeAclEntry(a, e, false); });
}
