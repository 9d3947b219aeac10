// CHost: the process's one host side of the virtual network device, behind
// HostModule (see there). It starts the TAP device (or, for device type 1,
// the user-mode TCP/IP device of LwipDevice.h), sorts every frame the
// device reads onto the unicast or broadcast road (OnReadData, on the device's
// reader thread, holding no lock), queues every frame the peer side delivers
// for the device's writer thread (WriteData) and runs the user's device
// scripts around the device's start and stop when the network is bridged.
//
// Threads: Initialize and Uninitialize on the main thread; OnReadData and
// OnReadBatchEnd on the reader thread; WriteData on any receive thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "HostModule.h"
#include "Result.h"
#include "StaticSingleton.h"

class CLwipDevice;
class CNicDevice;

class CHost : public StaticSingleton<CHost> {
public:
    HRESULT Initialize(const char* address, const char* netmask, HOST_DEVICE_TYPE type, PFN_HOST_UNICAST unicast,
                       PFN_HOST_BROADCAST broadcast, PFN_HOST_FILTER filter);
    // S_OK when a device was stopped, S_FALSE when none was open.
    HRESULT Uninitialize();
    HRESULT WriteData(BYTE* frame, DWORD length);
    void OnReadData(BYTE* frame, DWORD length);
    // The classification's decision carried out: frame to the unicast
    // function, to the broadcast function (after the filter, except ARP), or
    // dropped. Null functions are skipped; results are not looked at. The
    // calling thread is in a batch from here to OnReadBatchEnd, which it must
    // call (HostModule::InReadBatch).
    static void RouteFrame(BYTE* frame, DWORD length, PFN_HOST_UNICAST unicast, PFN_HOST_BROADCAST broadcast,
                           PFN_HOST_FILTER filter);
    // The end of a reader's batch: the batch-end function is called.
    static void OnReadBatchEnd();
    BOOL IsOpen() const { return m_open.load(std::memory_order_acquire) ? TRUE : FALSE; }

    // Runs one device script (the Feature.ini value of key): every
    // "%CVIPAddress%" and "%CVSubnetMask%" replaced, run by the shell. Only
    // when Feature.ini is root-owned and writable by no one else, since the
    // command runs as root; the trace names the key and the exit status, not
    // the command. Always S_OK.
    static HRESULT RunScript(const char* key, const char* command, const char* address, const char* netmask);
    // The command with the address and netmask tokens replaced (null values
    // leave their token).
    static std::string ExpandScript(const char* command, const char* address, const char* netmask);
    // Whether the file holding the scripts may give commands to root.
    static bool ScriptFileTrusted(const char* path);

private:
    friend class StaticSingleton<CHost>;
    CHost() = default;
    ~CHost() override { Uninitialize(); }
    void _ReleaseDevice();

    // Set before the device starts and cleared after its threads are joined:
    // the reader thread reads them without a lock.
    PFN_HOST_UNICAST m_unicast = nullptr;
    PFN_HOST_BROADCAST m_broadcast = nullptr;
    PFN_HOST_FILTER m_filter = nullptr;
    std::atomic<bool> m_open{false}; // the initialised flag: a device runs

    std::recursive_mutex m_lock; // guards the fields below; held over the start scripts
    CNicDevice* m_device = nullptr;   // device type 0
    CLwipDevice* m_lwip = nullptr;    // device type 1
    HOST_DEVICE_TYPE m_type = HOST_DEVICE_TAP;
    std::string m_address;
    std::string m_netmask;
};
