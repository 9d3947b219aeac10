// CSimpleStatusResponse (Pt 1, Mt 38, and the answer of several user requests
// carried for the console client): one WORD status, 0 = done.
#pragma once

#include "ProtObject.h"
#include "Types.h"

class CSimpleStatusResponse : public CProtObject {
public:
    WORD Status = 0;

    void Serialize(CProtArchive& archive) override;
};
