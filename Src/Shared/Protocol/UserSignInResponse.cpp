/*
 * Stores or loads the sign-in status, the user GUID and two texts, then the base connect-response
 * fields.
 */
#include "UserSignInResponse.h"

#include "ProtArchive.h"

void CUserSignInResponse::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        archive.WriteWord(SignInStatus).WriteGuid(UserId).WriteString(CarriedText3).WriteString(CarriedText4);
    } else {
        archive.ReadWord(SignInStatus);
        archive.ReadGuid(UserId);
        archive.ReadString(CarriedText3);
        archive.ReadString(CarriedText4);
    }
    // The base comes last in both directions, matching the layout the writer produced.
    CComputerConnectResponse::Serialize(archive);
}
