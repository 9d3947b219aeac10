/*
 * Builds and reads CPeerData packets in three ways: through the message object (Serialize),
 * straight from the caller's bytes (PackFrame, via a store-only helper object handed to
 * CNetData::Pack), and in place in a batch buffer (SealFrameInPlace). ReadFrame parses a payload
 * without copying it. The in-place layout is Kind, then a two-byte little-endian data length, then
 * the data.
 */
#include "PeerData.h"

#include "NetData.h"
#include "ProtArchive.h"
#include "Result.h"

// Kind comes before the data area, the order both frame paths write.
void CPeerData::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading())
        archive.WriteByte(Kind);
    else
        archive.ReadByte(Kind);
    SerializeData(archive);
}

namespace {

// Stores the CPeerData fields from the caller's bytes.
class CPeerDataFrame : public CProtObject {
public:
    CPeerDataFrame(BYTE kind, const void* data, DWORD length) : m_kind(kind), m_data(data), m_length(length) {}
    void Serialize(CProtArchive& archive) override
    {
        // Store-only: loading throws E_NOTIMPL, which CNetData::Unpack reports as false.
        if (archive.IsLoading()) throw E_NOTIMPL;
        archive.WriteByte(m_kind);
        CProtDataArea::StoreData(archive, m_data, m_length);
    }

private:
    BYTE m_kind;
    const void* m_data;
    DWORD m_length;
};

} // namespace

HRESULT CPeerData::PackFrame(CNetData* packet, BYTE kind, const void* data, DWORD length)
{
    // Null data is accepted only for an empty frame.
    if (!packet || length > PROT_MAX_DATA_LENGTH || (!data && length)) return E_INVALIDARG;
    CPeerDataFrame frame(kind, data, length);
    return packet->Pack(PT_COMPUTER, MT_PEER_DATA, &frame);
}

HRESULT CPeerData::SealFrameInPlace(BYTE* wire, BYTE kind, DWORD length)
{
    static_assert(FRAME_OVERHEAD == NETDATA_HEADER_SIZE + 3, "Kind and the data length follow the header");
    if (!wire || length > PROT_MAX_DATA_LENGTH) return E_INVALIDARG;
    BYTE* payload = wire + NETDATA_HEADER_SIZE;
    payload[0] = kind;
    // The length is at most 1500, so two bytes hold it: 1500 gives 220 and 5.
    payload[1] = static_cast<BYTE>(length);
    payload[2] = static_cast<BYTE>(length >> 8);
    // The payload length counts Kind and the two length bytes as well as the data.
    CNetData::WriteHeaderInPlace(wire, PT_COMPUTER, MT_PEER_DATA, length + 3);
    return S_OK;
}

bool CPeerData::ReadFrame(const BYTE* payload, DWORD size, BYTE* kind, const BYTE** data, DWORD* length)
{
    // A frame is taken whole or not at all: the message object would load the
    // bytes that are there, but a frame cut short is no frame.
    if (!payload || size < 3) return false;
    DWORD stated = static_cast<DWORD>(payload[1]) | static_cast<DWORD>(payload[2]) << 8;
    // size is at least 3 here, so size - 3 cannot wrap. A size of 10 stating 8 is refused, since
    // only 7 data bytes follow.
    if (stated > PROT_MAX_DATA_LENGTH || stated > size - 3) return false;
    *kind = payload[0];
    *data = payload + 3;
    *length = stated;
    return true;
}
