/*
 * Writes or reads the reserved byte, then the data area after it.
 */
#include "BroadcastData.h"

#include "ProtArchive.h"

void CBroadcastData::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading())
        archive.WriteByte(Reserved);
    else
        archive.ReadByte(Reserved);
    SerializeData(archive);
}
