/*
 * Stores or loads the user GUID, the peer address string and the action DWORD, in the same order
 * in both directions.
 */
#include "UserACLUpdate.h"

#include "ProtArchive.h"

void CUserACLUpdate::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        archive.WriteGuid(UserId).WriteString(PeerAddress).WriteDword(Action);
        return;
    }
    archive.ReadGuid(UserId);
    archive.ReadString(PeerAddress);
    archive.ReadDword(Action);
}
