/*
 * Writes or reads the connect answer in one fixed field order, with the two branches of Serialize
 * mirroring each other so a stored answer loads back. Only the last two texts tolerate a failed
 * read.
 */
#include "ComputerConnectResponse.h"

#include "ProtArchive.h"
#include "Result.h"

namespace {

// The two trailing texts are read as empty when they cannot be allocated,
// instead of failing the whole answer.
void ReadStringOrEmpty(CProtArchive& archive, std::string& text)
{
    // Only a thrown HRESULT is absorbed; any other exception type still propagates. The text is
    // cleared whatever the read left in it.
    try {
        archive.ReadString(text);
    } catch (HRESULT) {
        text.clear();
    }
}

} // namespace

void CComputerConnectResponse::Serialize(CProtArchive& archive)
{
    // true: the ACL elements of the connect answer carry the middle text.
    auto aclEntry = [](CProtArchive& a, COMPUTERPROT_ACLENTRY& e) { SerializeAclEntry(a, e, true); };
    if (!archive.IsLoading()) {
        archive.WriteString(ServerSoftwareVersion).WriteByte(ServerProtocolVersion).WriteWord(Status);
        archive.WriteGuid(LocalComputerId).WriteString(CarriedText5).WriteString(CarriedText6);
        archive.WriteString(VirtualIP).WriteString(Netmask).WriteDword(CarriedValue9);
        SerializeProtList(archive, ACLList, aclEntry);
        archive.WriteDword(ServerValue1).WriteDword(ServerValue2).WriteString(CarriedText14);
        archive.WriteString(ClientMessageId).WriteString(ClientMessageType).WriteString(ClientMessage);
        archive.WriteString(CustomTimestamp).WriteString(PacketFilter);
        return;
    }
    // Each read advances the archive, so this order is the wire layout. A throw here leaves
    // Serialize with the earlier fields already filled.
    archive.ReadString(ServerSoftwareVersion);
    archive.ReadByte(ServerProtocolVersion);
    archive.ReadWord(Status);
    archive.ReadGuid(LocalComputerId);
    archive.ReadString(CarriedText5);
    archive.ReadString(CarriedText6);
    archive.ReadString(VirtualIP);
    archive.ReadString(Netmask);
    archive.ReadDword(CarriedValue9);
    SerializeProtList(archive, ACLList, aclEntry);
    archive.ReadDword(ServerValue1);
    archive.ReadDword(ServerValue2);
    archive.ReadString(CarriedText14);
    archive.ReadString(ClientMessageId);
    archive.ReadString(ClientMessageType);
    archive.ReadString(ClientMessage);
    ReadStringOrEmpty(archive, CustomTimestamp);
    ReadStringOrEmpty(archive, PacketFilter);
}
