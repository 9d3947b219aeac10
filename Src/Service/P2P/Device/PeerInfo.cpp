/*
 * Implements the reference-counted peer identity. Create builds its name from a virtual address
 * with VipToText and hands it out holding one reference. Release deletes it when the count reaches
 * zero.
 */
#include "PeerInfo.h"

#include <arpa/inet.h>

#include <new>

HRESULT CPeerInfo::QueryInterface(const GUID&, void** out)
{
    if (out) *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CPeerInfo::AddRef() { return ++m_refs; }

ULONG CPeerInfo::Release()
{
    ULONG refs = --m_refs;
    if (refs == 0) delete this;
    return refs;
}

HRESULT CPeerInfo::Create(DWORD vip, IPeerInfo** out)
{
    if (!out) return E_POINTER;
    CPeerInfo* info = new (std::nothrow) CPeerInfo(VipToText(vip));
    if (!info) return E_OUTOFMEMORY;
    info->AddRef();
    *out = info;
    return S_OK;
}

std::string VipToText(DWORD vip)
{
    // inet_ntop writes what inet_ntoa does, without its shared buffer.
    in_addr address{};
    address.s_addr = vip;
    char text[INET_ADDRSTRLEN] = {};
    // A failed conversion gives an empty name, not an error.
    if (!inet_ntop(AF_INET, &address, text, sizeof text)) return std::string();
    return text;
}
