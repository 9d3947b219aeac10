// CUserACLUpdate (Pt 3, Mt 101): a user arrived at, left, or needs its ACL set
// at a computer.
#pragma once

#include <string>

#include "ProtObject.h"
#include "Types.h"

class CUserACLUpdate : public CProtObject {
public:
    enum : DWORD { ACTION_LOGGED_OFF = 0, ACTION_LOGGED_ON = 1, ACTION_SET_ACL = 2 };

    GUID UserId = GUID_NULL;
    std::string PeerAddress; // dotted virtual IPv4 address
    DWORD Action = 0;

    void Serialize(CProtArchive& archive) override;
};
