#include "UserProt_ChangePassword.h"

#include <cstring>

#include "ProtArchive.h"

CUserProt_ChangePassword::~CUserProt_ChangePassword()
{
    if (!OldPassword.empty()) explicit_bzero(OldPassword.data(), OldPassword.size());
    if (!NewPassword.empty()) explicit_bzero(NewPassword.data(), NewPassword.size());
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
