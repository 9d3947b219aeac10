/*
 * Writes and reads the user-protocol messages through CProtArchive; each Serialize writes its
 * fields in a fixed order and reads them back in that same order when the archive is loading. List
 * answers share SerializeList: a WORD status, a WORD count, then each entry's own Serialize.
 * Computer and presence lists add string columns after the entries, one value per entry, of which
 * only the first is required when reading. Settings use a DWORD count that is checked against the
 * bytes left before anything is allocated. Read errors come up as thrown HRESULTs.
 */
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
    // Only a thrown HRESULT is caught.
    try {
        for (Entry& e : entries) archive.ReadString(e.*field);
    } catch (HRESULT) {
        if (!tolerant) throw;
        // Values already read are cleared too, so either every entry has the column or none does.
        for (Entry& e : entries) (e.*field).clear();
    }
}

template <class Entry>
void WriteColumn(CProtArchive& archive, const std::vector<Entry>& entries, std::string Entry::*field)
{
    // No count is written; the reader takes it from the list's own count.
    for (const Entry& e : entries) archive.WriteString(e.*field);
}

void WriteSettings(CProtArchive& archive, const std::vector<USERPROT_SETTING>& settings)
{
    // A DWORD count here, unlike the WORD counts of the list answers.
    archive.WriteDword(static_cast<DWORD>(settings.size()));
    for (const USERPROT_SETTING& s : settings) archive.WriteString(s.Name).WriteString(s.Value);
}

void ReadSettings(CProtArchive& archive, std::vector<USERPROT_SETTING>& settings)
{
    DWORD count = 0;
    archive.ReadDword(count);
    // Zero keeps whatever Settings already held, as SerializeList does with its entries.
    if (count == 0) return;
    // Each pair takes at least 8 bytes, so a count above Remaining()/8 is rejected before reserve;
    // with 20 bytes left, at most 2 pairs pass.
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

// A list answer's status, WORD count and entries block. Loading with a count of
// 0 keeps the entries already held and returns false (nothing follows to read).
template <class Entry>
bool SerializeList(CProtArchive& archive, WORD& status, std::vector<Entry>& entries)
{
    if (!archive.IsLoading()) {
        archive.WriteWord(status).WriteWord(static_cast<WORD>(entries.size()));
        for (Entry& e : entries) e.Serialize(archive);
        return true;
    }
    WORD count = 0;
    archive.ReadWord(status);
    archive.ReadWord(count);
    // False tells the callers to skip the trailing columns, which are then not read at all.
    if (count == 0) return false;
    entries.clear();
    // If an entry throws, the entries read so far stay in the vector.
    for (WORD i = 0; i < count; i++) {
        Entry e;
        e.Serialize(archive);
        entries.push_back(std::move(e));
    }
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
        // The count and GUIDs come first, and the category GUID follows the list.
        archive.WriteWord(static_cast<WORD>(Computers.size()));
        for (const GUID& g : Computers) archive.WriteGuid(g);
        archive.WriteGuid(CategoryId);
        return;
    }
    WORD count = 0;
    archive.ReadWord(count);
    // Unlike SerializeList, a zero count clears Computers.
    Computers.clear();
    for (WORD i = 0; i < count; i++) {
        GUID g = GUID_NULL;
        archive.ReadGuid(g);
        Computers.push_back(g);
    }
    archive.ReadGuid(CategoryId);
}

void CGetCategoryListResponse::Entry::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        archive.WriteGuid(CategoryId).WriteString(Name);
        return;
    }
    archive.ReadGuid(CategoryId);
    archive.ReadString(Name);
}

void CGetCategoryListResponse::Serialize(CProtArchive& archive) { SerializeList(archive, Status, Entries); }

void CGetComputerListResponse::Entry::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        archive.WriteGuid(ComputerId).WriteString(Name).WriteString(Unused1).WriteDword(Flags);
        return;
    }
    archive.ReadGuid(ComputerId);
    archive.ReadString(Name);
    archive.ReadString(Unused1);
    archive.ReadDword(Flags);
}

void CGetComputerListResponse::Serialize(CProtArchive& archive)
{
    // The columns are read only when entries arrived; when writing, an empty list adds no column
    // values.
    if (!SerializeList(archive, Status, Entries)) return;
    if (!archive.IsLoading()) {
        WriteColumn(archive, Entries, &Entry::Alias);
        WriteColumn(archive, Entries, &Entry::SoftwareEdition);
        WriteColumn(archive, Entries, &Entry::Unused2);
        return;
    }
    // A failure on Alias fails the whole answer; the two later columns fall back to empty strings.
    // The columns are read in the order they were written.
    ReadColumn(archive, Entries, &Entry::Alias, false);
    ReadColumn(archive, Entries, &Entry::SoftwareEdition, true);
    ReadColumn(archive, Entries, &Entry::Unused2, true);
}

// On the wire the computer id comes first, the unused GUID second.
void CGetUserViewListResponse::Entry::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        archive.WriteGuid(ComputerId).WriteGuid(Unused).WriteGuid(CategoryId);
        return;
    }
    archive.ReadGuid(ComputerId);
    archive.ReadGuid(Unused);
    archive.ReadGuid(CategoryId);
}

void CGetUserViewListResponse::Serialize(CProtArchive& archive) { SerializeList(archive, Status, Entries); }

void CGetPresenceListResponse::Entry::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        // The unused GUID goes between the computer id and the name, on both write and read.
        archive.WriteGuid(ComputerId).WriteGuid(Unused).WriteString(Name).WriteDword(VirtualIP);
        return;
    }
    archive.ReadGuid(ComputerId);
    archive.ReadGuid(Unused);
    archive.ReadString(Name);
    archive.ReadDword(VirtualIP);
}

void CGetPresenceListResponse::Serialize(CProtArchive& archive)
{
    if (!SerializeList(archive, Status, Entries)) return;
    if (!archive.IsLoading()) {
        WriteColumn(archive, Entries, &Entry::Alias);
        WriteColumn(archive, Entries, &Entry::SoftwareEdition);
        return;
    }
    // As with the computer list: Alias is required and SoftwareEdition falls back to empty.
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
    // Status is read first, then the settings with their DWORD count and size check.
    ReadSettings(archive, List.Settings);
}

void CComputerNotificationBase::Serialize(CProtArchive& archive)
{
    if (!archive.IsLoading()) {
        // The unused GUID comes before the computer id on the wire.
        archive.WriteGuid(Unused).WriteGuid(ComputerId).WriteString(Address);
        return;
    }
    archive.ReadGuid(Unused);
    archive.ReadGuid(ComputerId);
    archive.ReadString(Address);
}
