#include "RoutedNotification.h"

#include "NetData.h"
#include "ProtArchive.h"
#include "Result.h"

void CRoutedNotification::Serialize(CProtArchive& archive)
{
    CRoutedNotificationHeader::Serialize(archive);
    SerializeData(archive);
}

namespace {

// Stores the routed notification fields from the caller's bytes.
class CRoutedData : public CRoutedNotificationHeader {
public:
    CRoutedData(const CRoutedNotificationHeader& header, const void* data, DWORD length)
        : CRoutedNotificationHeader(header), m_data(data), m_length(length)
    {
    }
    void Serialize(CProtArchive& archive) override
    {
        if (archive.IsLoading()) throw E_NOTIMPL;
        CRoutedNotificationHeader::Serialize(archive);
        CProtDataArea::StoreData(archive, m_data, m_length);
    }

private:
    const void* m_data;
    DWORD m_length;
};

} // namespace

HRESULT CRoutedNotification::PackData(CNetData* packet, const CRoutedNotificationHeader& header, const void* data,
                                      DWORD length)
{
    if (!packet || length > PROT_MAX_DATA_LENGTH || (!data && length)) return E_INVALIDARG;
    CRoutedData routed(header, data, length);
    return packet->Pack(PT_COMPUTER, MT_ROUTED_NOTIFICATION, &routed);
}

bool CRoutedNotification::ReadData(const BYTE* payload, DWORD size, CRoutedNotificationHeader* header,
                                   const BYTE** data, DWORD* length)
{
    if (!header || !ReadDataInPlace(payload, size, 9, data, length)) return false;
    header->SourceAddress = payload[0] | (payload[1] << 8) | (payload[2] << 16) | (static_cast<DWORD>(payload[3]) << 24);
    header->DestinationAddress =
        payload[4] | (payload[5] << 8) | (payload[6] << 16) | (static_cast<DWORD>(payload[7]) << 24);
    header->RoutedType = payload[8];
    return true;
}
