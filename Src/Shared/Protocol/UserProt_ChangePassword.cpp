/*
 * Stores or loads the old and then the new password as two strings. Both are wiped in the
 * destructor, before the strings release their memory.
 */
#include "UserProt_ChangePassword.h"

#include "ProtArchive.h"
#include "StringFormat.h"

CUserProt_ChangePassword::~CUserProt_ChangePassword()
{
    WipeText(OldPassword);
    WipeText(NewPassword);
}

void CUserProt_ChangePassword::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        archive.WriteString(OldPassword).WriteString(NewPassword);
        return;
    }
    archive.ReadString(OldPassword);
    archive.ReadString(NewPassword);
}
