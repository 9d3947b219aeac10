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
#include <vector>

#include "MsgrWndBase.h"
#include "StaticSingleton.h"
#include "SyncManager.h"

// A computer as the queries return it.
struct OMComputerInfo {
    GUID Id = GUID_NULL;
    std::string Name;
    std::string Alias; // empty when none
    std::string SoftwareEdition;
    std::string Unused; // not filled by the queries
    DWORD Flags = 0;
    BOOL Offline = TRUE; // the virtual address is 0xFFFFFFFF
    DWORD VirtualIP = 0xFFFFFFFF; // network byte order

    // The alias when there is one, else the name.
    const std::string& DisplayName() const { return Alias.empty() ? Name : Alias; }
};

struct OMCategoryInfo {
    GUID Id = GUID_NULL;
    std::string Name;
};

// What the front end implements (all called on the main thread).
class IClientOMCallback {
public:
    virtual void OnSignInStatusChanged(BOOL signedIn, HRESULT hr) = 0;
    virtual void OnOperationComplete(HRESULT hr) = 0;
    // 0 a computer came online, 1 went offline, 2 the list of computers changed.
    virtual void OnComputerStatusChanged(BYTE status) = 0;
    // disconnected TRUE: hr S_OK when the connection was lost, E_SOCKET_NOSERVER
    // when none was made since the start and nothing of ours listens, the
    // console's own failure (no descriptor left, say) when it could not try.
    virtual void OnServiceStatusChanged(BOOL disconnected, HRESULT hr) = 0;
    virtual void OnMessagePosted(void* context) { (void)context; }
    // The server accepted a password change: the front end's own copy of the
    // password takes the new one. Comes before the change's OnOperationComplete.
    virtual void OnPasswordChanged(const std::string& newPassword) { (void)newPassword; }
    // A password change failed with hr; comes just before the change's
    // OnOperationComplete(hr).
    virtual void OnPasswordChangeFailed(HRESULT hr) { (void)hr; }

protected:
    ~IClientOMCallback() = default;
};

// Window messages of CClientOM's window.
constexpr UINT WM_CLIENTOM_SIGN_IN_STATUS_CHANGED = WM_USER + 1;  // signed in, HRESULT
constexpr UINT WM_CLIENTOM_OPERATION_COMPLETE = WM_USER + 2;      // HRESULT, 0
constexpr UINT WM_CLIENTOM_COMPUTER_STATUS_CHANGED = WM_USER + 3; // status byte, 0
constexpr UINT WM_CLIENTOM_SERVICE_STATUS_CHANGED = WM_USER + 4;  // disconnected, HRESULT
constexpr UINT WM_CLIENTOM_PASSWORD_CHANGED = WM_USER + 5;        // 0, 0: the password is kept here
constexpr UINT WM_CLIENTOM_PASSWORD_CHANGE_FAILED = WM_USER + 6;  // HRESULT, 0

class CClientOM : public IClientSyncModuleCallback, public CMsgrWndBase, public StaticSingleton<CClientOM> {
public:
    HRESULT Initialize(IClientOMCallback* callback);
    void ClearCallback() { m_callback = nullptr; }

    // IClientSyncModuleCallback: each only posts to this object's window.
    void OnSignInStatusChanged(BOOL signedIn, HRESULT hr) override;
    void OnOperationComplete(HRESULT hr) override;
    void OnComputerStatusChanged(const GUID& computer, BYTE status, DWORD address) override;
    void OnServiceStatusChanged(BOOL disconnected, HRESULT hr) override;
    void OnPasswordChanged(const std::string& newPassword) override;
    void OnPasswordChangeFailed(HRESULT hr) override;

    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

    ~CClientOM() override { _ForgetNewPassword(); }

private:
    void _ForgetNewPassword();

    IClientOMCallback* m_callback = nullptr; // not owned
    std::string m_newPassword; // from OnPasswordChanged until its message is delivered
};

namespace ClientOMModule {

// CClientOM (with the callback), then the synchronisation module. The first
// failure undoes the layer and is returned.
HRESULT Initialize(IClientOMCallback* callback);
void Uninitialize();
// E_INVALIDARG when any of the three is empty (nothing sent).
HRESULT SignIn(const std::string& user, const std::string& password, const std::string& domain);
HRESULT Synchronize();
// A sign-in, synchronisation or change is under way: its end is reported.
bool IsBusy();

// Changes and reads, forwarded to the synchronisation manager (E_UNEXPECTED
// while not signed in or busy); each started one ends with OnOperationComplete.
// E_INVALIDARG for a NULL argument, an all-zero id or an empty password.
HRESULT GetServerComputers();
HRESULT GetSettingList();
HRESULT SetComputerCategory(std::vector<GUID>* computers, const GUID& category);
HRESULT AddCategory(OMCategoryInfo* category);
HRESULT ChangeCategory(OMCategoryInfo* category);
HRESULT DeleteCategory(const GUID& category);
HRESULT WakeOnLan(const GUID& computer);
HRESULT ChangePassword(const std::string& oldPassword, const std::string& newPassword);

// Queries of the cache. Lists go into an empty vector. A by-id query for an id
// the cache does not hold succeeds with an all-zero id, empty texts and
// virtual IP 0xFFFFFFFF.
HRESULT GetLocalComputerId(GUID& id);
HRESULT GetComputerIds(std::vector<GUID>* ids);
HRESULT GetServerComputerIds(std::vector<GUID>* ids);
HRESULT GetCategoryIds(std::vector<GUID>* ids);
HRESULT GetCategoryComputers(const GUID& category, std::vector<GUID>* ids);
HRESULT GetComputerById(const GUID& id, OMComputerInfo* computer);
HRESULT GetServerComputerById(const GUID& id, OMComputerInfo* computer);
HRESULT GetCategoryById(const GUID& id, OMCategoryInfo* category);

// The branding values stored for the domain; value is left alone on failure.
HRESULT GetCustomLogo1(const std::string& domain, std::string& value);
HRESULT GetCustomLogo2(const std::string& domain, std::string& value);
HRESULT GetCustomLink1(const std::string& domain, std::string& value);
HRESULT GetCustomTimestamp(const std::string& domain, std::string& value);

} // namespace ClientOMModule
