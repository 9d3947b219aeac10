/*
 * Serialises one list element or notice in either direction, with the write and read branches
 * covering the same fields in the same order. SerializeProtList calls the element functions once
 * per item.
 */
#include "ComputerProtEntries.h"

#include "TraceLog.h"

// withText must agree with the sender's layout: the connect answer passes true and the set-ACL
// message passes false. Otherwise every later field is read at the wrong offset.
void SerializeAclEntry(CProtArchive& archive, COMPUTERPROT_ACLENTRY& entry, bool withText)
{
    if (!archive.IsLoading()) {
        archive.WriteGuid(entry.UserId);
        if (withText) archive.WriteString(entry.Text);
        archive.WritePackedText(entry.ACL);
        return;
    }
    archive.ReadGuid(entry.UserId);
    if (withText) archive.ReadString(entry.Text);
    // Kept packed; a document longer than the firewall reads is refused unread
    // and kept empty, so the entry is skipped (traced where refused).
    archive.ReadPackedText(entry.ACL, ACL_DOCUMENT_MAX_BYTES);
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
