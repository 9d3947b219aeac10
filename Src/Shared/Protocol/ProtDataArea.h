// CProtDataArea: the fixed 1500-byte data area and WORD DataLength shared by
// the frame-carrying messages (CPeerData, CHandShake, CRoutedNotification,
// CBroadcastData). On the wire: DataLength, then exactly DataLength bytes.
//
// Loading reads DataLength and then every payload byte that remains, at most
// 1500, whatever DataLength says; readers use GetDataSize(), which is never
// more than the bytes actually present, so a sender's DataLength cannot make
// a reader walk into bytes it did not send. A builder never cuts data: more
// than 1500 bytes is refused.
#pragma once

#include "ProtTypes.h"
#include "Types.h"

class CProtArchive;

class CProtDataArea {
public:
    WORD DataLength = 0;
    BYTE Data[PROT_MAX_DATA_LENGTH] = {};

    // Copies the data and sets DataLength; E_INVALIDARG (traced) for more than
    // 1500 bytes or null data with a non-zero length; the area is unchanged then.
    HRESULT SetData(const void* data, DWORD length);
    // The usable data: min(DataLength, bytes present when loaded, 1500).
    DWORD GetDataSize() const;
    const BYTE* GetData() const { return Data; }

    // The frame road without the area: store DataLength and the caller's bytes
    // (E_INVALIDARG above 1500), and read them in place from a payload whose
    // fields before DataLength take `offset` bytes. `*data` points into the
    // payload; `*length` follows GetDataSize's rule. False when the payload
    // ends before DataLength.
    static void StoreData(CProtArchive& archive, const void* data, DWORD length);
    static bool ReadDataInPlace(const BYTE* payload, DWORD size, DWORD offset, const BYTE** data, DWORD* length);

protected:
    CProtDataArea() = default;
    // DataLength and the data. Storing a DataLength above 1500 throws
    // E_INVALIDARG, so such a message never packs.
    void SerializeData(CProtArchive& archive);

private:
    WORD m_present = PROT_MAX_DATA_LENGTH; // bytes the last load put in the area
};
