// CUserSignOut (Pt 1, Mt 37): the signed-in user signs out. No fields; the
// payload is empty.
#pragma once

#include "ProtObject.h"

class CUserSignOut : public CProtObject {
public:
    void Serialize(CProtArchive&) override {}
};
