// CUserProt_ChangePassword (Pt 2, Mt 85): the signed-in user changes the
// password: string old password, string new password. The console client
// sends it; the service, which forwards it, reads it too, so that once the
// server accepts the change (Mt 86, status 0) its kept sign-in takes the new
// password. Neither password is ever traced, and both are wiped with the
// object.
#pragma once

#include <string>

#include "ProtObject.h"

class CUserProt_ChangePassword : public CProtObject {
public:
    std::string OldPassword;
    std::string NewPassword;

    ~CUserProt_ChangePassword() override;
    void Serialize(CProtArchive& archive) override;
};
