// CP2PInstance: the P2P engine's process-wide object. It holds this computer's
// identity (its dotted virtual IPv4 address) and a command window through
// which every device is created, connected and closed on the main thread.
//
// The engine runs from P2PModule::Initialize to P2PModule::Uninitialize. While
// it runs, posts are accepted (PostCreateDevice, PostDeviceMessage); once it
// stops, they answer E_UNEXPECTED and take nothing. Every reference a posted
// message carries is also recorded in the instance's tables, and the handler
// gives back only a recorded one: when the engine stops, Stop gives back
// whatever is still queued (messages for a destroyed window are dropped
// unread), and a message taken after that finds nothing to give back.
//
// The instance also keeps every device that has a master session (one
// reference each), so that Stop can close them all before the engine's
// services go.
//
// Threads: the window and Initialize, Stop and the handlers on the main
// thread; the posts from any thread. The engine lock (one per process, since
// it must outlive each instance) guards the running instance and the tables;
// it is taken after a device's lock and nothing is called under it but
// PostMessage.
#pragma once

#include <atomic>
#include <map>
#include <set>

#include "IP2PDevice.h"
#include "MsgrWndBase.h"
#include "StaticSingleton.h"

class CP2PDevice;

// Messages of the instance's command window.
constexpr UINT WM_P2P_CREATE_DEVICE = 1025; // wParam peer address, lParam IP2PDeviceCallback*
constexpr UINT WM_P2P_CONNECT = 1026;       // wParam CP2PDevice*
constexpr UINT WM_P2P_CLOSE = 1027;         // wParam CP2PDevice*

class CP2PInstance : public StaticSingleton<CP2PInstance> {
public:
    class CP2PInstanceCmdWnd : public CMsgrWndBase {
    public:
        explicit CP2PInstanceCmdWnd(CP2PInstance* owner) : m_owner(owner) {}
        // 0 for every message.
        LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

    private:
        CP2PInstance* m_owner;
    };

    CP2PInstance();
    ~CP2PInstance() override;

    // Creates the window (once), registers the bridge kinds, takes tapVip
    // (network byte order) as the local identity and starts NAT detection.
    // The window's failure, RegisterTransportBridges' failure, or E_FAIL.
    HRESULT Initialize(DWORD tapVip);
    // Accepts posts from now on.
    void Start();
    // Accepts no more posts, closes every device that still has a session and
    // gives back every reference queued messages carry. Main thread.
    void Stop();

    // This computer's identity, referenced for the caller; NULL before
    // Initialize. Main thread (Initialize replaces it there).
    IPeerInfo* GetLocalIdentity();
    // The same as an address (network byte order), 0xFFFFFFFF before Initialize.
    DWORD GetLocalTapVip() const { return m_tapVip.load(); }
    HWND GetCommandWindow() const { return m_wnd.GetHwnd(); }

    // Any thread. AddRef the callback and post WM_P2P_CREATE_DEVICE; E_UNEXPECTED
    // (nothing taken) while no engine runs, E_INVALIDARG for a NULL callback,
    // E_FAIL when the post fails.
    static HRESULT PostCreateDevice(DWORD peerVip, IP2PDeviceCallback* callback);
    // Any thread. AddRef the device and post WM_P2P_CONNECT or WM_P2P_CLOSE;
    // failures as PostCreateDevice.
    static HRESULT PostDeviceMessage(UINT message, CP2PDevice* device);

    // For tests: devices with a session, and references queued in messages.
    size_t GetLiveDeviceCount();
    size_t GetQueuedReferenceCount();

private:
    void OnCreateDevice(DWORD peerVip, IP2PDeviceCallback* callback);
    void OnDeviceMessage(UINT message, CP2PDevice* device);
    // Records one reference to object in table, takes it and posts the
    // message; the failures of PostCreateDevice.
    template <class T>
    static HRESULT PostRecorded(std::multimap<T*, UINT> CP2PInstance::*table, T* object, UINT message,
                                WPARAM wParam, LPARAM lParam);
    // Removes one recorded posted reference; FALSE when none was recorded.
    template <class T>
    static BOOL TakePosted(std::multimap<T*, UINT>& table, T* object, UINT message);

    CP2PInstanceCmdWnd m_wnd{this};
    IPeerInfo* m_localIdentity = nullptr;      // one reference; main thread
    std::atomic<DWORD> m_tapVip{0xFFFFFFFFu};  // read by GetLocalTapIpAddress

    // Guarded by the engine lock:
    std::multimap<IP2PDeviceCallback*, UINT> m_postedCallbacks; // one reference each
    std::multimap<CP2PDevice*, UINT> m_postedDevices;           // one reference each
    std::set<CP2PDevice*> m_liveDevices;                        // one reference each
};
