#include "UserSignIn.h"

#include <cstring>

#include "ProtArchive.h"

CUserSignIn::~CUserSignIn()
{
    // Do not leave the password in freed memory.
    if (!Password.empty()) explicit_bzero(Password.data(), Password.size());
}

void CUserSignIn::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        archive.WriteString(UserName).WriteString(Password);
    } else {
        archive.ReadString(UserName);
        archive.ReadString(Password);
    }
    CComputerConnect::Serialize(archive);
}
