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
    m_present = PROT_MAX_DATA_LENGTH;
    return S_OK;
}

DWORD CProtDataArea::GetDataSize() const
{
    DWORD n = DataLength;
    if (n > m_present) n = m_present;
    return n > PROT_MAX_DATA_LENGTH ? PROT_MAX_DATA_LENGTH : n;
}

void CProtDataArea::SerializeData(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        if (DataLength > PROT_MAX_DATA_LENGTH) {
            g_TraceLog.TraceE(TRACE_CAT_ALL, "DataLength %u above %u: not packed", DataLength, PROT_MAX_DATA_LENGTH);
            throw E_INVALIDARG;
        }
        archive.WriteWord(DataLength).WriteBytes(Data, DataLength);
        return;
    }
    archive.ReadWord(DataLength);
    m_present = static_cast<WORD>(archive.ReadBytes(Data, PROT_MAX_DATA_LENGTH));
}
