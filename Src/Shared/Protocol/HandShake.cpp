/*
 * Step and VirtualAddress come first in both directions, then always the data area.
 */
#include "HandShake.h"

#include "ProtArchive.h"

void CHandShake::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        archive.WriteDword(Step).WriteDword(VirtualAddress);
    } else {
        archive.ReadDword(Step);
        archive.ReadDword(VirtualAddress);
    }
    SerializeData(archive);
}
