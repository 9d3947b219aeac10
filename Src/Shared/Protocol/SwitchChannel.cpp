/*
 * Stores or loads three DWORDs in one fixed order (type, virtual address, status), twelve bytes in
 * all.
 */
#include "SwitchChannel.h"

#include "ProtArchive.h"

void CSwitchChannel::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        archive.WriteDword(Type).WriteDword(VirtualAddress).WriteDword(Status);
        return;
    }
    archive.ReadDword(Type);
    archive.ReadDword(VirtualAddress);
    archive.ReadDword(Status);
}
