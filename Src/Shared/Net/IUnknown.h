// Base of the COM-style interfaces of objects shared across threads: a locked
// reference count (AddRef/Release, the object deletes itself at zero) and
// QueryInterface, which every object here answers with E_NOINTERFACE.
#pragma once

#include "Result.h"
#include "Types.h"

class IUnknown {
public:
    virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};
