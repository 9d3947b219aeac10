/*
 * Loads or stores the opened computers: a count, then elements.
 */
#include "ComputerOpenNotificationNew.h"

void CComputerOpenNotificationNew::Serialize(CProtArchive& archive)
{
    SerializeProtList(archive, OpenList, SerializeOpenEntry);
}
