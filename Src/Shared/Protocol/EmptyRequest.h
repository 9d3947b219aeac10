// CEmptyRequest: a message without fields (empty payload): the keep-alive ping
// (Pt 3, Mt 104) and pong (Mt 105), the UI-RPC sign-out and the empty inner
// packet of a UI-RPC answer without server packet.
#pragma once

#include "ProtObject.h"

class CEmptyRequest : public CProtObject {
public:
    void Serialize(CProtArchive&) override {}
};
