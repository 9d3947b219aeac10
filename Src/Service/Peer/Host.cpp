/*
 * Keeps the host side of the virtual network device. The HostModule functions forward to the one
 * CHost object: only Initialize creates it, and the others just peek, so a late call never
 * re-creates it. Initialize stores the address, mask and functions under the lock and marks the
 * device open. Uninitialize clears them and logs how many inbound frames WriteData counted, then
 * dropped, meanwhile.
 */
#include "Host.h"

#include <netinet/in.h>

#include "Result.h"
#include "StringFormat.h"
#include "TraceLog.h"

// ---- facade -----------------------------------------------------------------------

namespace HostModule {

HRESULT Initialize(DWORD vip, DWORD netmask, HOST_DEVICE_TYPE type, PFN_HOST_UNICAST unicast,
                   PFN_HOST_BROADCAST broadcast, PFN_HOST_FILTER filter)
{
    return CHost::GetInstance()->Initialize(vip, netmask, type, unicast, broadcast, filter);
}

void Uninitialize(BOOL fRelease)
{
    if (CHost* host = CHost::PeekInstance()) host->Uninitialize();
    if (fRelease) CHost::ReleaseInstance();
}

HRESULT WriteData(BYTE* frame, DWORD length)
{
    CHost* host = CHost::PeekInstance();
    // Without a host object a frame is ignored with S_OK, the same result as while the device is
    // closed.
    return host ? host->WriteData(frame, length) : S_OK;
}

BOOL IsOpen()
{
    CHost* host = CHost::PeekInstance();
    return host ? host->IsOpen() : FALSE;
}

} // namespace HostModule

// ---- CHost ------------------------------------------------------------------------

HRESULT CHost::Initialize(DWORD vip, DWORD netmask, HOST_DEVICE_TYPE type, PFN_HOST_UNICAST unicast,
                          PFN_HOST_BROADCAST broadcast, PFN_HOST_FILTER filter)
{
    std::lock_guard<std::mutex> g(m_lock);
    // A second Initialize while open is refused rather than reopening; a null filter is accepted.
    if (m_open || !unicast || !broadcast) return E_INVALIDARG;
    if (type != HOST_DEVICE_TAP) return E_UNEXPECTED;
    m_vip = vip;
    m_netmask = netmask;
    m_unicast = unicast;
    m_broadcast = broadcast;
    m_filter = filter;
    m_open = true;
    in_addr a{vip}, m{netmask};
    std::string address = InetNtoa(a);
    g_TraceLog.TraceI(TRACE_CAT_ALL, "Virtual network: %s/%s (no device in this build; frames are dropped)",
                      address.c_str(), InetNtoa(m));
    return S_OK;
}

void CHost::Uninitialize()
{
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_open) return;
    m_open = false;
    m_unicast = nullptr;
    m_broadcast = nullptr;
    m_filter = nullptr;
    // exchange(0) reads the count and resets it, so each open period reports only its own dropped
    // frames.
    g_TraceLog.TraceI(TRACE_CAT_ALL, "Virtual network down (%u inbound frames dropped)", m_droppedFrames.exchange(0));
}

HRESULT CHost::WriteData(BYTE* frame, DWORD length)
{
    if (!m_open) return S_OK;
    if (!frame || length == 0) return E_INVALIDARG;
    m_droppedFrames++;
    return S_OK;
}
