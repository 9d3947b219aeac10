// CPeerInfo: the identity of one end of a P2P device, the dotted virtual IPv4
// address of a computer as inet_ntoa writes it. The same text names the two
// ends of every KSIP message the master sessions exchange.
//
// Reference counted with locked operations, deleted at 0; immutable once
// made, so any thread may read it.
#pragma once

#include <atomic>
#include <string>

#include "IP2PDevice.h"

class CPeerInfo : public IPeerInfo {
public:
    explicit CPeerInfo(std::string name) : m_name(std::move(name)) {}
    virtual ~CPeerInfo() = default;

    // E_NOINTERFACE for every interface.
    HRESULT QueryInterface(const GUID&, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;
    const std::string& GetName() override { return m_name; }

    // A new identity, referenced once, for a virtual address in network byte
    // order. E_OUTOFMEMORY when it cannot be made.
    static HRESULT Create(DWORD vip, IPeerInfo** out);

private:
    std::atomic<ULONG> m_refs{0};
    const std::string m_name;
};

// The dotted text of a virtual address in network byte order.
std::string VipToText(DWORD vip);
