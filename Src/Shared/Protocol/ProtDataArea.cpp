/*
 * Gives the frame-carrying messages their data area: SetData copies caller bytes, SerializeData
 * writes DataLength and the bytes or loads them while recording in m_present how many arrived, and
 * GetDataSize clamps the length to that count. StoreData and ReadDataInPlace use the same encoding
 * without an area, reading straight from a payload.
 */
#include "ProtDataArea.h"

#include <cstring>

#include "ProtArchive.h"
#include "Result.h"
#include "TraceLog.h"

HRESULT CProtDataArea::SetData(const void* data, DWORD length)
{
    if (length > PROT_MAX_DATA_LENGTH || (!data && length)) {
        g_TraceLog.TraceE(TRACE_CAT_ALL, "SetData: %u bytes refused (at most %u)", length, PROT_MAX_DATA_LENGTH);
        return E_INVALIDARG;
    }
    if (length) memcpy(Data, data, length);
    DataLength = static_cast<WORD>(length);
    // A local copy counts as fully present, so only DataLength bounds GetDataSize.
    m_present = PROT_MAX_DATA_LENGTH;
    return S_OK;
}

DWORD CProtDataArea::GetDataSize() const
{
    DWORD n = DataLength;
    if (n > m_present) n = m_present;
    // Example: DataLength 1400 loaded with 900 bytes present gives 900.
    return n > PROT_MAX_DATA_LENGTH ? PROT_MAX_DATA_LENGTH : n;
}

void CProtDataArea::StoreData(CProtArchive& archive, const void* data, DWORD length)
{
    if (length > PROT_MAX_DATA_LENGTH) {
        g_TraceLog.TraceE(TRACE_CAT_ALL, "DataLength %u above %u: not packed", length, PROT_MAX_DATA_LENGTH);
        throw E_INVALIDARG;
    }
    archive.WriteWord(static_cast<WORD>(length)).WriteBytes(data, length);
}

bool CProtDataArea::ReadDataInPlace(const BYTE* payload, DWORD size, DWORD offset, const BYTE** data, DWORD* length)
{
    if (!payload || size < offset + 2) return false;
    // Little-endian, as WriteWord stores it.
    DWORD stated = payload[offset] | (payload[offset + 1] << 8);
    DWORD present = size - offset - 2;
    if (present > PROT_MAX_DATA_LENGTH) present = PROT_MAX_DATA_LENGTH;
    *data = payload + offset + 2;
    *length = stated < present ? stated : present;
    return true;
}

void CProtDataArea::SerializeData(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        StoreData(archive, Data, DataLength);
        return;
    }
    archive.ReadWord(DataLength);
    // Bytes past those present keep their earlier contents; m_present keeps readers off them.
    m_present = static_cast<WORD>(archive.ReadBytes(Data, PROT_MAX_DATA_LENGTH));
}
