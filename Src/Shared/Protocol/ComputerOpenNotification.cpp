/*
 * Loads or stores through the layout shared with the close notice.
 */
#include "ComputerOpenNotification.h"

#include "ComputerProtEntries.h"

void CComputerOpenNotification::Serialize(CProtArchive& archive)
{
    SerializeComputerNotice(archive, CarriedId1, CarriedId2, ComputerAddress);
}
