// CHost: the process's one host side of the virtual network device, behind
// HostModule (see there).
#pragma once

#include <atomic>
#include <mutex>

#include "HostModule.h"
#include "StaticSingleton.h"

class CHost : public StaticSingleton<CHost> {
public:
    HRESULT Initialize(DWORD vip, DWORD netmask, HOST_DEVICE_TYPE type, PFN_HOST_UNICAST unicast,
                       PFN_HOST_BROADCAST broadcast, PFN_HOST_FILTER filter);
    void Uninitialize();
    HRESULT WriteData(BYTE* frame, DWORD length);
    BOOL IsOpen() const { return m_open.load() ? TRUE : FALSE; }

private:
    friend class StaticSingleton<CHost>;
    CHost() = default;
    ~CHost() override { Uninitialize(); }

    std::mutex m_lock; // guards the device fields below
    DWORD m_vip = 0;
    DWORD m_netmask = 0;
    PFN_HOST_UNICAST m_unicast = nullptr;
    PFN_HOST_BROADCAST m_broadcast = nullptr;
    PFN_HOST_FILTER m_filter = nullptr;
    std::atomic<bool> m_open{false};
    std::atomic<DWORD> m_droppedFrames{0};
};
