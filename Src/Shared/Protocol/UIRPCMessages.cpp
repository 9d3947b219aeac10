#include "UIRPCMessages.h"

#include <cstdlib>

#include "PacketBlock.h"
#include "ProtArchive.h"
#include "Result.h"
#include "StringFormat.h"

// ---- CUIRPCSignIn ----------------------------------------------------------------

CUIRPCSignIn::~CUIRPCSignIn()
{
    // Do not leave the password in freed memory.
    WipeText(Password);
}

void CUIRPCSignIn::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        archive.WriteString(UserName).WriteString(Password).WriteString(Domain);
        return;
    }
    archive.ReadString(UserName);
    archive.ReadString(Password);
    archive.ReadString(Domain);
}

// ---- CUIRPCSignInStatusChange ------------------------------------------------------

void CUIRPCSignInStatusChange::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        archive.WriteBool(SignedIn).WriteDword(Result).WriteByte(ServerProtocolVersion);
        archive.WriteString(ServerSoftwareVersion).WriteDword(ServerValue1).WriteDword(ServerValue2);
        archive.WriteString(Feature).WriteString(ClientMessageId).WriteString(ClientMessageType);
        archive.WriteString(ClientMessage).WriteGuid(LocalComputerId).WriteString(CustomTimestamp);
        return;
    }
    archive.ReadBool(SignedIn);
    archive.ReadDword(Result);
    archive.ReadByte(ServerProtocolVersion);
    archive.ReadString(ServerSoftwareVersion);
    archive.ReadDword(ServerValue1);
    archive.ReadDword(ServerValue2);
    archive.ReadString(Feature);
    archive.ReadString(ClientMessageId);
    archive.ReadString(ClientMessageType);
    archive.ReadString(ClientMessage);
    archive.ReadGuid(LocalComputerId);
    // The last field is optional to the reader: a text that cannot be
    // allocated leaves it empty instead of failing the whole status.
    try {
        archive.ReadString(CustomTimestamp);
    } catch (HRESULT) {
        CustomTimestamp.clear();
    }
}

// ---- CProxiedNetData ---------------------------------------------------------------

void CProxiedNetData::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        BYTE* wire = NetData.GetBuffer();
        if (!wire) {
            // No packet to carry: the empty inner packet.
            archive.WriteDword(Result).WriteDword(static_cast<DWORD>(0));
            return;
        }
        DWORD size = NetData.Length + NETDATA_HEADER_SIZE;
        archive.WriteDword(Result).WriteDword(size).WriteBytes(wire, size);
        return;
    }

    archive.ReadDword(Result);
    DWORD size = 0;
    archive.ReadDword(size);
    NetData = CNetData();
    if (size == 0) return;

    // The stated size sizes nothing before it is known to be present and
    // consistent, so a hostile client cannot make the service allocate
    // memory it did not send.
    bool whole = archive.Remaining() >= size;
    if (!whole || size < NETDATA_HEADER_SIZE || size - NETDATA_HEADER_SIZE > NETDATA_MAX_LENGTH) {
        // Skip what is there of it; the inner packet stays empty.
        size_t skip = archive.Remaining() < size ? archive.Remaining() : size;
        BYTE scratch[256];
        while (skip > 0) {
            DWORD n = static_cast<DWORD>(skip < sizeof scratch ? skip : sizeof scratch);
            archive.ReadBytes(scratch, n);
            skip -= n;
        }
        return;
    }
    BYTE* buffer = AllocPacketBlock(size);
    if (!buffer) throw E_OUTOFMEMORY;
    archive.ReadBytes(buffer, size);
    CNetData inner;
    inner.SetHeader(buffer, NETDATA_HEADER_SIZE);
    if (inner.Length != size - NETDATA_HEADER_SIZE) {
        ReleasePacketBlock(buffer);
        return;
    }
    inner.AttachBuffer(buffer);
    NetData = std::move(inner);
}

bool CProxiedNetData::IsInnerSound()
{
    const BYTE* wire = NetData.GetBuffer();
    return wire && NetData.Magic == NETDATA_MAGIC && NetData.CalcHeaderSum() == 0 && NetData.CheckBodySum(wire) == 0;
}
