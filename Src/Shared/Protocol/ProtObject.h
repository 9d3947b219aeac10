// CProtObject: base of every message class. A message writes or reads its
// fields, always in the same fixed order, through one CProtArchive; the one
// Serialize body serves both directions by testing IsLoading once.
#pragma once

class CProtArchive;

class CProtObject {
public:
    // Stores the fields into, or loads them from, the archive. Loading may
    // throw an HRESULT (an unreadable GUID text, an allocation failure); the
    // packet then fails to unpack as a whole.
    virtual void Serialize(CProtArchive& archive) = 0;
    virtual ~CProtObject() = default;

protected:
    CProtObject() = default;
    CProtObject(const CProtObject&) = default;
    CProtObject& operator=(const CProtObject&) = default;
};
