/*
 * Stores or loads the user name and password, then the inherited computer-connect fields. The
 * destructor wipes the password.
 */
#include "UserSignIn.h"

#include "ProtArchive.h"
#include "StringFormat.h"

CUserSignIn::~CUserSignIn()
{
    // Do not leave the password in freed memory.
    WipeText(Password);
}

void CUserSignIn::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        archive.WriteString(UserName).WriteString(Password);
    } else {
        archive.ReadString(UserName);
        archive.ReadString(Password);
    }
    // This runs in both directions after the object's own fields, so the base fields follow them
    // on the wire.
    CComputerConnect::Serialize(archive);
}
