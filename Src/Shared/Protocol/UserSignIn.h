// CUserSignIn (Pt 1, Mt 35): a user signs in at this computer. Its own two
// fields first, then the seven fields of CComputerConnect.
#pragma once

#include <string>

#include "ComputerConnect.h"

class CUserSignIn : public CComputerConnect {
public:
    std::string UserName;
    std::string Password; // never traced

    ~CUserSignIn() override;
    void Serialize(CProtArchive& archive) override;
};
