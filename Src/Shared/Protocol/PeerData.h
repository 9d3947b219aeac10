// CPeerData (Pt 3, Mt 96): one tunnelled Ethernet frame, sent directly between
// peers or inside a CRoutedNotification through the server.
#pragma once

#include "ProtDataArea.h"
#include "ProtObject.h"

class CPeerData : public CProtObject, public CProtDataArea {
public:
    // How Data is encoded; receivers ignore other values.
    enum : BYTE { KIND_PLAIN = 0, KIND_ENCRYPTED = 1, KIND_COMPRESSED = 2, KIND_COMPRESSED_ENCRYPTED = 4 };

    BYTE Kind = KIND_PLAIN;

    void Serialize(CProtArchive& archive) override;
};
