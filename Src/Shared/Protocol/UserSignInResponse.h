// CUserSignInResponse (Pt 1, Mt 36): the server's answer to a user sign-in.
// Its own four fields first, then a complete CComputerConnectResponse.
#pragma once

#include <string>

#include "ComputerConnectResponse.h"

class CUserSignInResponse : public CComputerConnectResponse {
public:
    WORD SignInStatus = 0; // 0 signed in; other values refuse the sign-in
    GUID UserId = GUID_NULL;
    std::string CarriedText3;
    std::string CarriedText4;

    void Serialize(CProtArchive& archive) override;
};
