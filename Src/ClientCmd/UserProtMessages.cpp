#include "UserProtMessages.h"

#include "ProtArchive.h"
#include "Result.h"

namespace {

// The smallest pair on the wire: two empty strings, their DWORD counts only.
constexpr size_t kMinSettingBytes = 8;

// Reads one trailing string column, a value per entry. A column that cannot be
// read (a count that cannot be allocated) becomes empty for every entry and
// the answer stands, when tolerant; otherwise the error fails the answer.
template <class Entry>
void ReadColumn(CProtArchive& archive, std::vector<Entry>& entries, std::string Entry::*field, bool tolerant)
{
    try {
        for (Entry& e : entries) archive.ReadString(e.*field);
    } catch (HRESULT) {
        if (!tolerant) throw;
        for (Entry& e : entries) (e.*field).clear();
    }
}

void WriteSettings(CProtArchive& archive, const std::vector<USERPROT_SETTING>& settings)
{
    archive.WriteDword(static_cast<DWORD>(settings.size()));
    for (const USERPROT_SETTING& s : settings) archive.WriteString(s.Name).WriteString(s.Value);
}

void ReadSettings(CProtArchive& archive, std::vector<USERPROT_SETTING>& settings)
{
    DWORD count = 0;
    archive.ReadDword(count);
    if (count == 0) return;
    if (count > archive.Remaining() / kMinSettingBytes) throw E_FAIL;
    settings.clear();
    settings.reserve(count);
    for (DWORD i = 0; i < count; i++) {
        USERPROT_SETTING s;
        archive.ReadString(s.Name);
        archive.ReadString(s.Value);
        settings.push_back(std::move(s));
    }
}

// Status and WORD count of a list answer; false when the count is 0 (the
// entries already held then stay as they are).
template <class Entry>
bool ReadListHead(CProtArchive& archive, WORD& status, std::vector<Entry>& entries, WORD& count)
{
    archive.ReadWord(status);
    archive.ReadWord(count);
    if (count == 0) return false;
    entries.clear();
    return true;
}

} // namespace

void CUserProt_AddCategory::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading())
        archive.WriteString(Name);
    else
        archive.ReadString(Name);
}

void CUserProt_ChangeCategory::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        archive.WriteGuid(CategoryId).WriteString(Name);
        return;
    }
    archive.ReadGuid(CategoryId);
    archive.ReadString(Name);
}

void CUserProt_GuidRequest::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading())
        archive.WriteGuid(Id);
    else
        archive.ReadGuid(Id);
}

void CUserProt_ChangePassword::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        archive.WriteString(OldPassword).WriteString(NewPassword);
        return;
    }
    archive.ReadString(OldPassword);
    archive.ReadString(NewPassword);
}

void CGetSettingList::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading())
        WriteSettings(archive, Settings);
    else
        ReadSettings(archive, Settings);
}

void CUserProt_SetComputerCategory::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        archive.WriteWord(static_cast<WORD>(Computers.size()));
        for (const GUID& g : Computers) archive.WriteGuid(g);
        archive.WriteGuid(CategoryId);
        return;
    }
    WORD count = 0;
    archive.ReadWord(count);
    Computers.clear();
    for (WORD i = 0; i < count; i++) {
        GUID g = GUID_NULL;
        archive.ReadGuid(g);
        Computers.push_back(g);
    }
    archive.ReadGuid(CategoryId);
}

void CGetCategoryListResponse::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        archive.WriteWord(Status).WriteWord(static_cast<WORD>(Entries.size()));
        for (const Entry& e : Entries) archive.WriteGuid(e.CategoryId).WriteString(e.Name);
        return;
    }
    WORD count = 0;
    if (!ReadListHead(archive, Status, Entries, count)) return;
    for (WORD i = 0; i < count; i++) {
        Entry e;
        archive.ReadGuid(e.CategoryId);
        archive.ReadString(e.Name);
        Entries.push_back(std::move(e));
    }
}

void CGetComputerListResponse::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        archive.WriteWord(Status).WriteWord(static_cast<WORD>(Entries.size()));
        for (const Entry& e : Entries)
            archive.WriteGuid(e.ComputerId).WriteString(e.Name).WriteString(e.Unused1).WriteDword(e.Flags);
        for (const Entry& e : Entries) archive.WriteString(e.Alias);
        for (const Entry& e : Entries) archive.WriteString(e.SoftwareEdition);
        for (const Entry& e : Entries) archive.WriteString(e.Unused2);
        return;
    }
    WORD count = 0;
    if (!ReadListHead(archive, Status, Entries, count)) return;
    for (WORD i = 0; i < count; i++) {
        Entry e;
        archive.ReadGuid(e.ComputerId);
        archive.ReadString(e.Name);
        archive.ReadString(e.Unused1);
        archive.ReadDword(e.Flags);
        Entries.push_back(std::move(e));
    }
    ReadColumn(archive, Entries, &Entry::Alias, false);
    ReadColumn(archive, Entries, &Entry::SoftwareEdition, true);
    ReadColumn(archive, Entries, &Entry::Unused2, true);
}

void CGetUserViewListResponse::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        archive.WriteWord(Status).WriteWord(static_cast<WORD>(Entries.size()));
        for (const Entry& e : Entries) archive.WriteGuid(e.ComputerId).WriteGuid(e.Unused).WriteGuid(e.CategoryId);
        return;
    }
    WORD count = 0;
    if (!ReadListHead(archive, Status, Entries, count)) return;
    for (WORD i = 0; i < count; i++) {
        Entry e;
        archive.ReadGuid(e.ComputerId);
        archive.ReadGuid(e.Unused);
        archive.ReadGuid(e.CategoryId);
        Entries.push_back(e);
    }
}

void CGetPresenceListResponse::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        archive.WriteWord(Status).WriteWord(static_cast<WORD>(Entries.size()));
        for (const Entry& e : Entries)
            archive.WriteGuid(e.ComputerId).WriteGuid(e.Unused).WriteString(e.Name).WriteDword(e.VirtualIP);
        for (const Entry& e : Entries) archive.WriteString(e.Alias);
        for (const Entry& e : Entries) archive.WriteString(e.SoftwareEdition);
        return;
    }
    WORD count = 0;
    if (!ReadListHead(archive, Status, Entries, count)) return;
    for (WORD i = 0; i < count; i++) {
        Entry e;
        archive.ReadGuid(e.ComputerId);
        archive.ReadGuid(e.Unused);
        archive.ReadString(e.Name);
        archive.ReadDword(e.VirtualIP);
        Entries.push_back(std::move(e));
    }
    ReadColumn(archive, Entries, &Entry::Alias, false);
    ReadColumn(archive, Entries, &Entry::SoftwareEdition, true);
}

void CGetSettingResponse::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        archive.WriteWord(Status);
        WriteSettings(archive, List.Settings);
        return;
    }
    archive.ReadWord(Status);
    ReadSettings(archive, List.Settings);
}

void CComputerNotificationBase::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        archive.WriteGuid(Unused).WriteGuid(ComputerId).WriteString(Address);
        return;
    }
    archive.ReadGuid(Unused);
    archive.ReadGuid(ComputerId);
    archive.ReadString(Address);
}
