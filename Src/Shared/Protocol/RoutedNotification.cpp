/*
 * Packs and reads routed notifications: nine header bytes (source, destination, routed type) and
 * then a data area. Serialize writes the object's own header and data. The two helper classes
 * behind the static pack calls write the same layout straight from caller bytes, and so take no
 * copy into a message object. Both helpers only store. ReadData parses the header by hand and
 * leaves the data in the caller's payload.
 */
#include "RoutedNotification.h"

#include "NetData.h"
#include "ProtArchive.h"
#include "Result.h"

void CRoutedNotification::Serialize(CProtArchive& archive)
{
    // The header comes first, then the data. ReadData depends on this order when it takes the data
    // after a fixed 9-byte offset.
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
        // The object only points at caller bytes and has nowhere to put loaded data.
        if (archive.IsLoading()) throw E_NOTIMPL;
        CRoutedNotificationHeader::Serialize(archive);
        CProtDataArea::StoreData(archive, m_data, m_length);
    }

private:
    // Not owned. It lives on PackData's stack, so it only has to stay valid during Pack.
    const void* m_data;
    DWORD m_length;
};

// Stores a routed notification whose data is a whole CPeerData packet: the
// nested header first (its checksums worked out from the frame beforehand),
// then the peer data fields, so the frame is copied once, into the outer
// packet's buffer.
class CRoutedPeerFrame : public CRoutedNotificationHeader {
public:
    CRoutedPeerFrame(const CRoutedNotificationHeader& header, BYTE kind, const void* frame, DWORD length)
        : CRoutedNotificationHeader(header), m_kind(kind), m_frame(static_cast<const BYTE*>(frame)), m_length(length)
    {
    }
    void Serialize(CProtArchive& archive) override
    {
        if (archive.IsLoading()) throw E_NOTIMPL;
        // The nested packet's payload is Kind, the WORD DataLength and the frame.
        const BYTE prefix[3] = {m_kind, static_cast<BYTE>(m_length), static_cast<BYTE>(m_length >> 8)};
        const DWORD innerLength = sizeof prefix + m_length;
        CNetData inner;
        inner.Magic = NETDATA_MAGIC;
        inner.Pt = PT_COMPUTER;
        inner.Mt = MT_PEER_DATA;
        inner.Length = innerLength;
        // BodySum covers the first Length - 40 payload bytes (none up to 40).
        DWORD covered = innerLength > NETDATA_HEADER_SIZE ? innerLength - NETDATA_HEADER_SIZE : 0;
        unsigned sum = 0;
        for (DWORD i = 0; i < covered && i < sizeof prefix; i++) sum += prefix[i];
        if (covered > sizeof prefix) sum += NetByteSum(m_frame, covered - sizeof prefix);
        // The negated low byte makes the covered bytes plus BodySum add up to 0 mod 256. For
        // example, a sum of 0x1F3 gives 0x0D.
        inner.BodySum = static_cast<BYTE>(0u - sum);
        inner.SetSeq(0); // seals the header
        BYTE header[NETDATA_HEADER_SIZE];
        // The sealed header is copied out so that it can be written after the outer header.
        inner.GetHeader(header);

        CRoutedNotificationHeader::Serialize(archive);
        // The nested packet's total size: 40 header bytes plus payload. The argument check keeps
        // it within a WORD.
        archive.WriteWord(static_cast<WORD>(NETDATA_HEADER_SIZE + innerLength));
        archive.WriteBytes(header, NETDATA_HEADER_SIZE).WriteBytes(prefix, sizeof prefix).WriteBytes(m_frame, m_length);
    }

private:
    BYTE m_kind;
    const BYTE* m_frame;
    DWORD m_length;
};

} // namespace

HRESULT CRoutedNotification::PackPeerFrame(CNetData* packet, const CRoutedNotificationHeader& header, BYTE kind,
                                           const void* frame, DWORD length)
{
    // The sum is taken in 64 bits, so a length near 0xFFFFFFFF cannot wrap past the limit. A null
    // frame is only accepted with length 0.
    if (!packet || NETDATA_HEADER_SIZE + 3 + static_cast<uint64_t>(length) > PROT_MAX_DATA_LENGTH ||
        (!frame && length))
        return E_INVALIDARG;
    // This object lives on the stack, and Pack calls its Serialize while the frame is still valid.
    CRoutedPeerFrame routed(header, kind, frame, length);
    return packet->Pack(PT_COMPUTER, MT_ROUTED_NOTIFICATION, &routed);
}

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
    // 9 = two DWORDs plus one byte. The header is filled only after ReadDataInPlace accepted the
    // size and located the data.
    if (!header || !ReadDataInPlace(payload, size, 9, data, length)) return false;
    // Little-endian. The top byte is cast before the shift by 24 so that the shift happens in
    // unsigned arithmetic. For example, bytes 01 00 00 0A give 0x0A000001.
    header->SourceAddress = payload[0] | (payload[1] << 8) | (payload[2] << 16) | (static_cast<DWORD>(payload[3]) << 24);
    header->DestinationAddress =
        payload[4] | (payload[5] << 8) | (payload[6] << 16) | (static_cast<DWORD>(payload[7]) << 24);
    header->RoutedType = payload[8];
    return true;
}
