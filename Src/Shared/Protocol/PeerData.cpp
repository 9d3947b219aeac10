#include "PeerData.h"

#include "ProtArchive.h"

void CPeerData::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading())
        archive.WriteByte(Kind);
    else
        archive.ReadByte(Kind);
    SerializeData(archive);
}
