// List elements carried by the session answers and the computer messages, the
// owning list that holds them, and the list encoding: a DWORD count, then the
// elements in order. On load a count of 0 leaves the list as it was and any
// other count empties it first (so callers always load into fresh messages).
#pragma once

#include <new>
#include <string>

#include "MiniVector.h"
#include "ProtArchive.h"
#include "Result.h"
#include "TraceLog.h"
#include "Types.h"

// Longest ACL document this client reads: a longer one is refused before it
// is inflated (the firewall would refuse it anyway). A list's documents are
// kept packed as they came and inflated one at a time by the reader of the
// list, so no total of them is bounded but the message's own size.
constexpr DWORD ACL_DOCUMENT_MAX_BYTES = 64u * 1024u;
// Elements of one ACL or computer list that are kept; the rest of a longer
// list is read past, so that one message's work stays bounded.
constexpr DWORD PROT_LIST_MAX_KEPT = 4096;

// A user's access-control list. The middle text travels only in the lists of
// the connect and sign-in answers; the list of CComputerProt_SetComputerACL
// has UserId and ACL only.
struct COMPUTERPROT_ACLENTRY : CMiniVectorNode {
    GUID UserId = GUID_NULL;
    std::string Text; // carried, not read by this client
    CPackedText ACL;  // XML document, packed with LZO on the wire
};

// One computer of CComputerOpenNotificationNew.
struct COMPUTERPROT_OPENENTRY : CMiniVectorNode {
    std::string ComputerAddress; // dotted virtual IPv4 address
    GUID CarriedId = GUID_NULL;  // carried, not read by this client
    GUID UserId = GUID_NULL;     // the user signed in at that computer
};

// A CMiniVector that owns its nodes (allocated with new) and frees them.
template <class T>
class CProtList : public CMiniVector<T> {
public:
    CProtList() = default;
    ~CProtList() { Clear(); }
    CProtList(CProtList&&) noexcept = default;
    CProtList& operator=(CProtList&& other) noexcept
    {
        if (this != &other) {
            Clear();
            CMiniVector<T>::operator=(std::move(other));
        }
        return *this;
    }
    void Clear()
    {
        while (T* item = this->PopFront()) delete item;
    }
};

// Stores or loads a list. `element` serialises one item; on load it fills a
// fresh item, which is appended only after it loaded. A count beyond the
// elements present ends in a throw from the first missing GUID, so the loop is
// bounded by the bytes actually sent. Past maxKept elements the rest are read
// into one scratch item, with their packed texts skipped, and dropped.
template <class T, class F>
void SerializeProtList(CProtArchive& archive, CProtList<T>& list, F element, DWORD maxKept = PROT_LIST_MAX_KEPT)
{
    if (!archive.IsLoading()) {
        archive.WriteDword(list.GetCount());
        for (T* item = list.GetHead(); item; item = CMiniVector<T>::Next(item)) element(archive, *item);
        return;
    }
    DWORD count = 0;
    archive.ReadDword(count);
    if (count == 0) return;
    list.Clear();
    DWORD kept = count < maxKept ? count : maxKept;
    for (DWORD i = 0; i < kept; i++) {
        T* item = new (std::nothrow) T();
        if (!item) throw E_OUTOFMEMORY;
        try {
            element(archive, *item);
        } catch (...) {
            delete item;
            throw;
        }
        list.PushBack(item);
    }
    if (kept == count) return;
    T scratch;
    archive.DiscardTexts(true);
    try {
        for (DWORD i = kept; i < count; i++) element(archive, scratch);
    } catch (...) {
        archive.DiscardTexts(false);
        throw;
    }
    archive.DiscardTexts(false);
    TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "List of %u elements: the first %u kept, the rest ignored", count, kept);
}

// An ACL element, with or without its middle text. An ACL refused unread
// (over ACL_DOCUMENT_MAX_BYTES, or more than its bytes can inflate to) leaves
// the element with an empty ACL and the load goes on; one that does not
// inflate fails only when it is unpacked.
void SerializeAclEntry(CProtArchive& archive, COMPUTERPROT_ACLENTRY& entry, bool withText);
void SerializeOpenEntry(CProtArchive& archive, COMPUTERPROT_OPENENTRY& entry);

// The layout shared by CComputerCloseNotification and CComputerOpenNotification.
void SerializeComputerNotice(CProtArchive& archive, GUID& id1, GUID& id2, std::string& computerAddress);
