// IPeerInfo: who is at one end of a P2P device, the dotted virtual IPv4
// address of a computer. That text is the identity the master sessions write
// in KSIP To and From. Reference counted; the name never changes, so any
// thread may read it.
#pragma once

#include <string>

#include "IUnknown.h"
#include "Types.h"

class IPeerInfo : public IUnknown {
public:
    virtual const std::string& GetName() = 0;

protected:
    ~IPeerInfo() = default;
};
