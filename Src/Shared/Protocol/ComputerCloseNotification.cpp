/*
 * Hands both carried ids and the address to SerializeComputerNotice.
 */
#include "ComputerCloseNotification.h"

#include "ComputerProtEntries.h"

void CComputerCloseNotification::Serialize(CProtArchive& archive)
{
    SerializeComputerNotice(archive, CarriedId1, CarriedId2, ComputerAddress);
}
