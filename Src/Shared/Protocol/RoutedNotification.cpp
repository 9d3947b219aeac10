#include "RoutedNotification.h"

void CRoutedNotification::Serialize(CProtArchive& archive)
{
    CRoutedNotificationHeader::Serialize(archive);
    SerializeData(archive);
}
