/*
 * Stores or loads the addressing fields in one fixed order: source DWORD, destination DWORD, then
 * the routed-type byte, nine bytes in all.
 */
#include "RoutedNotificationHeader.h"

#include "ProtArchive.h"

void CRoutedNotificationHeader::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        archive.WriteDword(SourceAddress).WriteDword(DestinationAddress).WriteByte(RoutedType);
        return;
    }
    archive.ReadDword(SourceAddress);
    archive.ReadDword(DestinationAddress);
    archive.ReadByte(RoutedType);
}
