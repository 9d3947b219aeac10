/*
 * Bridges the synchronisation module and the console front end. CClientOM's
 * IClientSyncModuleCallback methods each post a window message to the message-only window made in
 * Initialize, and OnMessage later turns each message into a call on the front end's
 * IClientOMCallback, so reports arrive in posting order and after the reporting call has returned.
 * ClientOMModule starts the cache, the singleton and the synchronisation module in that order and
 * stops them in reverse. It checks arguments before forwarding requests and copies cache records
 * into OMComputerInfo and OMCategoryInfo for the queries.
 */
#include "ClientOM.h"

#include "ClientDBStructCache.h"
#include "CustomManager.h"
#include "StringFormat.h"
#include "TraceLog.h"
#include "TraceScope.h"

// Must run before any report is posted, because the On* methods post to m_hWnd. CreateMsgrWindow
// makes it a message-only window (parent HWND_MESSAGE) that only carries these messages.
HRESULT CClientOM::Initialize(IClientOMCallback* callback)
{
    m_callback = callback;
    return CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE);
}

void CClientOM::OnSignInStatusChanged(BOOL signedIn, HRESULT hr)
{
    CTraceScope scope("CClientOM::OnSignInStatusChanged");
    // The BOOL goes in wParam and the HRESULT is packed into lParam, and OnMessage unpacks them
    // from the same slots.
    PostMessage(m_hWnd, WM_CLIENTOM_SIGN_IN_STATUS_CHANGED, static_cast<WPARAM>(signedIn), HResultToLParam(hr));
}

void CClientOM::OnOperationComplete(HRESULT hr)
{
    CTraceScope scope("CClientOM::OnOperationComplete");
    PostMessage(m_hWnd, WM_CLIENTOM_OPERATION_COMPLETE, HResultToWParam(hr), 0);
}

void CClientOM::OnComputerStatusChanged(const GUID&, BYTE status, DWORD)
{
    CTraceScope scope("CClientOM::OnComputerStatusChanged");
    // Only the status byte crosses the queue. The computer's GUID and address are dropped, so the
    // front end learns that something changed but not which computer.
    PostMessage(m_hWnd, WM_CLIENTOM_COMPUTER_STATUS_CHANGED, status, 0);
}

void CClientOM::OnServiceStatusChanged(BOOL disconnected, HRESULT hr)
{
    CTraceScope scope("CClientOM::OnServiceStatusChanged");
    PostMessage(m_hWnd, WM_CLIENTOM_SERVICE_STATUS_CHANGED, static_cast<WPARAM>(disconnected), HResultToLParam(hr));
}

void CClientOM::OnPasswordChanged(const std::string& newPassword)
{
    CTraceScope scope("CClientOM::OnPasswordChanged");
    // Any copy still waiting from an earlier report is wiped before it is overwritten. If two
    // changes are reported before either message is delivered, the first message hands over the
    // second password. The second message then finds m_newPassword empty and calls nothing.
    _ForgetNewPassword();
    m_newPassword = newPassword;
    // The message carries no data, so the password is held only in m_newPassword and never in the
    // message queue.
    PostMessage(m_hWnd, WM_CLIENTOM_PASSWORD_CHANGED, 0, 0);
}

void CClientOM::OnPasswordChangeFailed(HRESULT hr)
{
    CTraceScope scope("CClientOM::OnPasswordChangeFailed");
    PostMessage(m_hWnd, WM_CLIENTOM_PASSWORD_CHANGE_FAILED, HResultToWParam(hr), 0);
}

void CClientOM::_ForgetNewPassword()
{
    WipeText(m_newPassword);
}

LRESULT CClientOM::OnMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    // This is handled before the callback check so the kept password is wiped even after
    // ClearCallback. An empty m_newPassword means an earlier message already delivered and wiped
    // it.
    if (message == WM_CLIENTOM_PASSWORD_CHANGED) {
        if (m_callback && !m_newPassword.empty()) m_callback->OnPasswordChanged(m_newPassword);
        _ForgetNewPassword();
        return 0;
    }
    // After ClearCallback, messages that are still queued are dropped here.
    if (!m_callback) return 0;
    switch (message) {
    case WM_CLIENTOM_SIGN_IN_STATUS_CHANGED:
        m_callback->OnSignInStatusChanged(static_cast<BOOL>(wParam), HResultFromParam(lParam));
        break;
    case WM_CLIENTOM_OPERATION_COMPLETE: m_callback->OnOperationComplete(HResultFromParam(wParam)); break;
    case WM_CLIENTOM_PASSWORD_CHANGE_FAILED: m_callback->OnPasswordChangeFailed(HResultFromParam(wParam)); break;
    case WM_CLIENTOM_COMPUTER_STATUS_CHANGED:
        // Masking to the low byte matches the BYTE that OnComputerStatusChanged posted in wParam.
        m_callback->OnComputerStatusChanged(static_cast<BYTE>(wParam & 0xFF));
        break;
    case WM_CLIENTOM_SERVICE_STATUS_CHANGED:
        m_callback->OnServiceStatusChanged(static_cast<BOOL>(wParam), HResultFromParam(lParam));
        break;
    default: break;
    }
    return 0;
}

namespace ClientOMModule {

HRESULT Initialize(IClientOMCallback* callback)
{
    CTraceScope scope("ClientOMModule::Initialize");
    // The synchronisation module starts last because it is handed the singleton as the receiver of
    // its reports.
    HRESULT hr = ClientDB::Initialize(FALSE);
    CClientOM* om = CClientOM::GetInstance();
    if (SUCCEEDED(hr)) hr = om->Initialize(callback);
    if (SUCCEEDED(hr)) hr = ClientSyncModule::Initialize(om);
    // Uninitialize tears down every layer, including ones that never started, so one failure
    // leaves nothing half-built.
    if (FAILED(hr)) Uninitialize();
    return scope.Result(hr);
}

void Uninitialize()
{
    CTraceScope scope("ClientOMModule::Uninitialize");
    // The callback is cleared first so that reports still queued reach no front end. The pointer
    // check means nothing is done when there is no instance.
    if (CClientOM* om = CClientOM::PeekInstance()) om->ClearCallback();
    // The synchronisation module stops before the singleton it reports to is released. The cache
    // goes last.
    ClientSyncModule::Uninitialize();
    CClientOM::ReleaseInstance();
    ClientDB::Uninitialize();
}

HRESULT SignIn(const std::string& user, const std::string& password, const std::string& domain)
{
    CTraceScope scope("ClientOMModule::SignIn");
    if (user.empty() || password.empty() || domain.empty()) return scope.Result(E_INVALIDARG);
    return scope.Result(ClientSyncModule::SignIn(user, password, domain));
}

HRESULT Synchronize()
{
    CTraceScope scope("ClientOMModule::Synchronize");
    return scope.Result(ClientSyncModule::Synchronize());
}

bool IsBusy() { return ClientSyncModule::IsBusy(); }

HRESULT GetServerComputers()
{
    CTraceScope scope("ClientOMModule::GetServerComputers");
    return scope.Result(ClientSyncModule::GetServerComputers());
}

HRESULT GetSettingList()
{
    CTraceScope scope("ClientOMModule::GetSettingList");
    return scope.Result(ClientSyncModule::GetSettingList());
}

HRESULT SetComputerCategory(std::vector<GUID>* computers, const GUID& category)
{
    CTraceScope scope("ClientOMModule::SetComputerCategory");
    if (!computers) return scope.Result(E_INVALIDARG);
    return scope.Result(ClientSyncModule::SetComputerCategory(computers, category));
}

HRESULT AddCategory(OMCategoryInfo* category)
{
    CTraceScope scope("ClientOMModule::AddCategory");
    if (!category) return scope.Result(E_INVALIDARG);
    // Only the name is passed; the caller's Id is not copied into the record.
    CLIENTDB_CATEGORY record;
    record.Name = category->Name;
    return scope.Result(ClientSyncModule::AddCategory(&record));
}

HRESULT ChangeCategory(OMCategoryInfo* category)
{
    CTraceScope scope("ClientOMModule::ChangeCategory");
    if (!category) return scope.Result(E_INVALIDARG);
    CLIENTDB_CATEGORY record;
    record.Id = category->Id;
    record.Name = category->Name;
    return scope.Result(ClientSyncModule::ChangeCategory(&record));
}

HRESULT DeleteCategory(const GUID& category)
{
    CTraceScope scope("ClientOMModule::DeleteCategory");
    if (category == GUID_NULL) return scope.Result(E_INVALIDARG);
    return scope.Result(ClientSyncModule::DeleteCategory(category));
}

HRESULT WakeOnLan(const GUID& computer)
{
    CTraceScope scope("ClientOMModule::WakeOnLan");
    if (computer == GUID_NULL) return scope.Result(E_INVALIDARG);
    return scope.Result(ClientSyncModule::WakeOnLan(computer));
}

HRESULT ChangePassword(const std::string& oldPassword, const std::string& newPassword)
{
    CTraceScope scope("ClientOMModule::ChangePassword");
    if (oldPassword.empty() || newPassword.empty()) return scope.Result(E_INVALIDARG);
    return scope.Result(ClientSyncModule::ChangePassword(oldPassword, newPassword));
}

HRESULT GetLocalComputerId(GUID& id)
{
    // The read's result is not inspected, so this call always reports S_OK.
    ClientDB::GetLocalComputerId(&id);
    return S_OK;
}

HRESULT GetComputerIds(std::vector<GUID>* ids)
{
    CTraceScope scope("ClientOMModule::GetComputerIds");
    if (!ids) return scope.Result(E_INVALIDARG);
    return scope.Result(ClientDB::GetUserViewComputerIds(ids));
}

HRESULT GetServerComputerIds(std::vector<GUID>* ids)
{
    CTraceScope scope("ClientOMModule::GetServerComputerIds");
    if (!ids) return scope.Result(E_INVALIDARG);
    return scope.Result(ClientDB::GetServerComputerIds(ids));
}

HRESULT GetCategoryIds(std::vector<GUID>* ids)
{
    CTraceScope scope("ClientOMModule::GetCategoryIds");
    if (!ids) return scope.Result(E_INVALIDARG);
    return scope.Result(ClientDB::GetClientCategoryIds(ids));
}

HRESULT GetCategoryComputers(const GUID& category, std::vector<GUID>* ids)
{
    CTraceScope scope("ClientOMModule::GetCategoryComputers");
    if (!ids || category == GUID_NULL) return scope.Result(E_INVALIDARG);
    return scope.Result(ClientDB::GetCategoryComputerIds(category, ids));
}

// Reads a cached computer into a fresh record and copies it out on success.
static HRESULT ReadComputer(HRESULT (*read)(const GUID&, CLIENTDB_COMPUTER*), const GUID& id,
                            OMComputerInfo* computer, bool withAddress)
{
    // *computer is written only after a successful read, so on failure the caller's struct keeps
    // its previous contents.
    if (!computer || id == GUID_NULL) return E_INVALIDARG;
    CLIENTDB_COMPUTER record;
    HRESULT hr = read(id, &record);
    if (FAILED(hr)) return hr;
    computer->Id = record.Id;
    computer->Name = record.Name;
    computer->Alias = record.Alias;
    computer->SoftwareEdition = record.SoftwareEdition;
    computer->Flags = record.Flags;
    // Server computers pass withAddress false, so VirtualIP and Offline keep what *computer held:
    // 0xFFFFFFFF and TRUE for a fresh OMComputerInfo. For client computers a VirtualIP of
    // 0xFFFFFFFF gives Offline TRUE, and any other address gives FALSE.
    if (withAddress) {
        computer->VirtualIP = record.VirtualIP;
        computer->Offline = record.VirtualIP == 0xFFFFFFFF;
    }
    return hr;
}

HRESULT GetComputerById(const GUID& id, OMComputerInfo* computer)
{
    CTraceScope scope("ClientOMModule::GetComputerById");
    return scope.Result(ReadComputer(ClientDB::GetClientComputer, id, computer, true));
}

HRESULT GetServerComputerById(const GUID& id, OMComputerInfo* computer)
{
    CTraceScope scope("ClientOMModule::GetServerComputerById");
    return scope.Result(ReadComputer(ClientDB::GetServerComputer, id, computer, false));
}

HRESULT GetCategoryById(const GUID& id, OMCategoryInfo* category)
{
    CTraceScope scope("ClientOMModule::GetCategoryById");
    if (!category || id == GUID_NULL) return scope.Result(E_INVALIDARG);
    CLIENTDB_CATEGORY record;
    HRESULT hr = ClientDB::GetClientCategory(id, &record);
    if (FAILED(hr)) return scope.Result(hr);
    category->Id = record.Id;
    category->Name = record.Name;
    return scope.Result(hr);
}

// One branding value of the domain: index 0 logo 1, 1 logo 2, 2 link 1, 3 timestamp.
static HRESULT GetCustomValue(const std::string& domain, int index, std::string& value)
{
    // All four values are fetched on every call and the one at index is kept. index must be 0 to
    // 3, as the four wrappers below pass. On failure value is not assigned.
    std::string values[4];
    HRESULT hr = CustomModule::GetCustomProperty(domain, values[0], values[1], values[2], values[3]);
    if (SUCCEEDED(hr)) value = values[index];
    return hr;
}

HRESULT GetCustomLogo1(const std::string& domain, std::string& value) { return GetCustomValue(domain, 0, value); }

HRESULT GetCustomLogo2(const std::string& domain, std::string& value) { return GetCustomValue(domain, 1, value); }

HRESULT GetCustomLink1(const std::string& domain, std::string& value) { return GetCustomValue(domain, 2, value); }

HRESULT GetCustomTimestamp(const std::string& domain, std::string& value)
{
    return GetCustomValue(domain, 3, value);
}

} // namespace ClientOMModule
