// The client object model: the layer between the console front end and the
// synchronisation manager. ClientOMModule is its static facade; CClientOM, one
// singleton, receives the synchronisation manager's reports and hands them to
// the front end's IClientOMCallback one window message later, so the front end
// always reacts after the manager's call has returned and may call back into
// the facade without re-entering it. Reports keep their order.
//
// Threads: the main thread only.
#pragma once

#include <string>

#include "MsgrWndBase.h"
#include "StaticSingleton.h"
#include "SyncManager.h"

// What the front end implements (all called on the main thread).
class IClientOMCallback {
public:
    virtual void OnSignInStatusChanged(BOOL signedIn, HRESULT hr) = 0;
    virtual void OnOperationComplete(HRESULT hr) = 0;
    // 0 a computer came online, 1 went offline, 2 the list of computers changed.
    virtual void OnComputerStatusChanged(BYTE status) = 0;
    virtual void OnServiceStatusChanged(BOOL disconnected, HRESULT hr) = 0;
    virtual void OnMessagePosted(void* context) { (void)context; }

protected:
    ~IClientOMCallback() = default;
};

// Window messages of CClientOM's window.
constexpr UINT WM_CLIENTOM_SIGN_IN_STATUS_CHANGED = WM_USER + 1;  // signed in, HRESULT
constexpr UINT WM_CLIENTOM_OPERATION_COMPLETE = WM_USER + 2;      // HRESULT, 0
constexpr UINT WM_CLIENTOM_COMPUTER_STATUS_CHANGED = WM_USER + 3; // status byte, 0
constexpr UINT WM_CLIENTOM_SERVICE_STATUS_CHANGED = WM_USER + 4;  // disconnected, HRESULT

// An HRESULT travels in a 64-bit WPARAM or LPARAM as its 32 bits; reading it
// back goes through int32_t so a failure stays negative.
inline WPARAM HResultToWParam(HRESULT hr) { return static_cast<WPARAM>(static_cast<uint32_t>(hr)); }
inline LPARAM HResultToLParam(HRESULT hr) { return static_cast<LPARAM>(static_cast<uint32_t>(hr)); }
inline HRESULT HResultFromParam(uintptr_t value) { return static_cast<HRESULT>(static_cast<int32_t>(value)); }

class CClientOM : public IClientSyncModuleCallback, public CMsgrWndBase, public StaticSingleton<CClientOM> {
public:
    HRESULT Initialize(IClientOMCallback* callback);
    void ClearCallback() { m_callback = nullptr; }

    // IClientSyncModuleCallback: each only posts to this object's window.
    void OnSignInStatusChanged(BOOL signedIn, HRESULT hr) override;
    void OnOperationComplete(HRESULT hr) override;
    void OnComputerStatusChanged(const GUID& computer, BYTE status, DWORD address) override;
    void OnServiceStatusChanged(BOOL disconnected, HRESULT hr) override;

    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    IClientOMCallback* m_callback = nullptr; // not owned
};

namespace ClientOMModule {

// CClientOM (with the callback), then the synchronisation module. The first
// failure undoes the layer and is returned.
HRESULT Initialize(IClientOMCallback* callback);
void Uninitialize();
// E_INVALIDARG when any of the three is empty (nothing sent).
HRESULT SignIn(const std::string& user, const std::string& password, const std::string& domain);
HRESULT Synchronize();
HRESULT GetLocalComputerId(GUID& id);

} // namespace ClientOMModule
