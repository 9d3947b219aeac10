/*
 * Fills and serializes this computer's announcement. SetServiceValues sets the fixed values before
 * a send. Serialize writes seven fields in a fixed order and reads them back in that same order.
 * Only a failure while reading the last field is tolerated.
 */
#include "ComputerConnect.h"

#include "ProtArchive.h"
#include "Result.h"

void CComputerConnect::SetServiceValues(const std::string& hardwareId, const std::string& computerName)
{
    ClientVersion = CLIENT_VERSION;
    ClientFlag = CLIENT_FLAG;
    HardwareId = hardwareId;
    ComputerName = computerName;
    ConnectFlag = 0;
    ClientKind = CLIENT_KIND;
    PlatformCode = PLATFORM_CODE;
}

void CComputerConnect::Serialize(CProtArchive& archive)
{
    // The write chain and the reads below must name the fields in the same order; moving a field
    // in only one of them shifts every field after it.
    if (!archive.IsLoading()) {
        archive.WriteString(ClientVersion).WriteByte(ClientFlag).WriteString(HardwareId).WriteString(ComputerName);
        archive.WriteDword(ConnectFlag).WriteString(ClientKind).WriteString(PlatformCode);
        return;
    }
    archive.ReadString(ClientVersion);
    archive.ReadByte(ClientFlag);
    archive.ReadString(HardwareId);
    archive.ReadString(ComputerName);
    archive.ReadDword(ConnectFlag);
    archive.ReadString(ClientKind);
    // An unallocatable platform code is read as empty rather than failing the load.
    try {
        archive.ReadString(PlatformCode);
    } catch (HRESULT) {
        // Only a thrown HRESULT is caught here. The six fields read before it keep their values.
        PlatformCode.clear();
    }
}
