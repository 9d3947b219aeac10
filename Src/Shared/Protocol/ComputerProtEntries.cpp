#include "ComputerProtEntries.h"

#include "TraceLog.h"

void SerializeAclEntry(CProtArchive& archive, COMPUTERPROT_ACLENTRY& entry, bool withText)
{
    if (!archive.IsLoading()) {
        archive.WriteGuid(entry.UserId);
        if (withText) archive.WriteString(entry.Text);
        archive.WritePackedString(entry.ACL);
        return;
    }
    archive.ReadGuid(entry.UserId);
    if (withText) archive.ReadString(entry.Text);
    // A document longer than the firewall reads is refused before it is inflated.
    if (FAILED(archive.ReadPackedString(entry.ACL, ACL_DOCUMENT_MAX_BYTES)))
        entry.ACL.clear(); // kept empty, so the entry is skipped (traced where refused)
}

void SerializeOpenEntry(CProtArchive& archive, COMPUTERPROT_OPENENTRY& entry)
{
    if (!archive.IsLoading()) {
        archive.WriteString(entry.ComputerAddress).WriteGuid(entry.CarriedId).WriteGuid(entry.UserId);
        return;
    }
    archive.ReadString(entry.ComputerAddress);
    archive.ReadGuid(entry.CarriedId);
    archive.ReadGuid(entry.UserId);
}

void SerializeComputerNotice(CProtArchive& archive, GUID& id1, GUID& id2, std::string& computerAddress)
{
    if (!archive.IsLoading()) {
        archive.WriteGuid(id1).WriteGuid(id2).WriteString(computerAddress);
        return;
    }
    archive.ReadGuid(id1);
    archive.ReadGuid(id2);
    archive.ReadString(computerAddress);
}
