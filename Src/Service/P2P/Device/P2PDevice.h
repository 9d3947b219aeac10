// CP2PDevice: the P2P engine's object behind one direct tunnel. It owns the
// master session that negotiates a direct connection with the peer's engine
// and translates between the tunnel's interfaces (IP2PDevice,
// IP2PDeviceCallback) and the session's (IP2PMasterSessionCallback).
//
// Threads: the tunnel calls Connect and Close from any thread; they only take
// a reference and post to the P2P instance's window, where ConnectInternal
// and CloseInternal run on the main thread. OnUUNMessage and GetSocketHandle
// run on the tunnel's thread under the device lock, which keeps the session
// from being deleted under them. The session calls the
// IP2PMasterSessionCallback operations on the main thread.
//
// Lock order: the tunnel's lock, then the device lock. Nothing here calls the
// tunnel while holding the device lock: the callbacks take a referenced copy
// of the callback pointer under it and call after unlocking, and
// ConnectInternal calls the session unlocked (only the main thread deletes it).
#pragma once

#include <atomic>
#include <mutex>

#include "IP2PDevice.h"
#include "IP2PMasterSessionCallback.h"

class CP2PMasterSession;

class CP2PDevice : public IP2PDevice, public IP2PMasterSessionCallback {
public:
    // A new device for the peer's virtual address (network byte order) with
    // its master session set up, referenced once in *out. E_OUTOFMEMORY; the
    // failure of Init (the device is released, its session deleted).
    static HRESULT Create(DWORD peerVip, IP2PDeviceCallback* callback, IP2PDevice** out);

    // ---- both interfaces: one reference count ----------------------------------
    HRESULT QueryInterface(const GUID&, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // ---- IP2PDevice, the tunnel's calls -------------------------------------------
    // E_UNEXPECTED once the engine is down; else S_OK, the negotiation starts
    // on the main thread.
    HRESULT Connect() override;
    void OnUUNMessage(BYTE* text, DWORD length) override;
    SOCKET GetSocketHandle(int& type) override;
    void Close() override;

    // ---- IP2PMasterSessionCallback, the session's calls (main thread) ----------
    // The callback's result; E_UNEXPECTED once the device is closed.
    HRESULT SendUUNMessage(BYTE* text, DWORD length) override;
    void OnConnect() override;
    void OnConnectFailure() override;

    // ---- main thread, from the instance's window ------------------------------------
    // Asks the session for a direct transport; E_UNEXPECTED without one.
    HRESULT ConnectInternal();
    // Deletes the session; nothing when it is gone already.
    void CloseInternal();

    // TRUE while the device has its master session.
    BOOL HasSession();
    CP2PMasterSession* GetSessionForTest() { return m_session; }

private:
    CP2PDevice() = default;
    virtual ~CP2PDevice();
    CP2PDevice(const CP2PDevice&) = delete;
    CP2PDevice& operator=(const CP2PDevice&) = delete;

    HRESULT Init(DWORD peerVip, IP2PDeviceCallback* callback);
    // The session pointer, read under the lock (and cleared with clear).
    CP2PMasterSession* TakeSession(bool clear);
    // The callback with a reference for the caller, or NULL once closed.
    IP2PDeviceCallback* TakeCallbackRef();

    std::atomic<ULONG> m_refs{0};
    std::recursive_mutex m_lock;            // guards m_callback and m_session
    IP2PDeviceCallback* m_callback = nullptr; // one reference; NULL after Close
    IPeerInfo* m_peer = nullptr;            // one reference
    IPeerInfo* m_local = nullptr;           // this computer's, one reference
    CP2PMasterSession* m_session = nullptr; // owned; deleted on the main thread only
};
