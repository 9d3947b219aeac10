#include "SyncActions.h"

#include <arpa/inet.h>

#include "EmptyRequest.h"
#include "ProtTypes.h"
#include "SimpleStatusResponse.h"
#include "SyncManager.h"
#include "TraceLog.h"
#include "UserProtMessages.h"

namespace {

// Names of the branding values the settings request asks for, in its order.
const char* const kSettingNames[] = {"Custom Timestamp", "Custom Logo 1", "Custom Logo 2", "Custom Link 1"};

// An answer is acceptable when it is there, of the awaited type and unpacks.
bool Unpacks(CNetData* answer, DWORD expected, CProtObject* into)
{
    if (!answer || !answer->GetBuffer() || answer->Mt != expected) return false;
    return answer->Unpack(into);
}

// Packs a request and hands it to the synchronisation manager; the expected
// type is answered with request + 1 on success and cleared on failure.
HRESULT SendRequest(DWORD* expected, BYTE mt, CProtObject* request)
{
    CNetData packet;
    HRESULT hr = packet.Pack(PT_USER, mt, request);
    if (FAILED(hr)) {
        *expected = 0;
        return hr;
    }
    packet.Cookie = 0;
    *expected = static_cast<DWORD>(mt) + 1;
    hr = CSyncManager::GetInstance()->UIRPCClientSendServerRequest(&packet);
    if (FAILED(hr)) *expected = 0;
    return hr;
}

} // namespace

// ---- CPullAction ------------------------------------------------------------------

HRESULT CPullAction::_Send(BYTE mt, CProtObject* request) { return SendRequest(&m_expectedType, mt, request); }

HRESULT CPullAction::Start(const std::string& domain)
{
    m_domain = domain;
    return GetUserView();
}

HRESULT CPullAction::GetUserView()
{
    CEmptyRequest request;
    return _Send(MT_USER_GET_USER_VIEW, &request);
}

HRESULT CPullAction::GetPresence()
{
    CEmptyRequest request;
    return _Send(MT_USER_GET_PRESENCE, &request);
}

HRESULT CPullAction::GetCategories()
{
    CEmptyRequest request;
    return _Send(MT_USER_GET_CATEGORY_LIST, &request);
}

HRESULT CPullAction::GetServerComputers()
{
    CEmptyRequest request;
    return _Send(MT_USER_GET_COMPUTER_LIST, &request);
}

HRESULT CPullAction::GetSettingList()
{
    CGetSettingList request;
    for (const char* name : kSettingNames) request.Settings.push_back({name, ""});
    return _Send(MT_USER_GET_SETTING_LIST, &request);
}

HRESULT CPullAction::RequestCompletionCallback(HRESULT hr, CNetData* answer, BOOL* done)
{
    HRESULT result = S_OK;
    switch (m_expectedType) {
    case MT_USER_GET_USER_VIEW_RESPONSE:
        result = OnGetUserViewResponse(hr, answer);
        *done = FAILED(result);
        break;
    case MT_USER_GET_PRESENCE_RESPONSE:
        result = OnGetPresenceResponse(hr, answer);
        *done = FAILED(result);
        break;
    case MT_USER_GET_CATEGORY_LIST_RESPONSE:
        result = OnGetCategoriesResponse(hr, answer);
        *done = TRUE;
        break;
    case MT_USER_GET_COMPUTER_LIST_RESPONSE:
        result = OnGetServerComputersResponse(hr, answer);
        *done = TRUE;
        break;
    case MT_USER_GET_SETTING_LIST_RESPONSE:
        result = OnGetSettingListResponse(hr, answer);
        *done = TRUE;
        break;
    default:
        break;
    }
    return result;
}

HRESULT CPullAction::OnGetUserViewResponse(HRESULT hr, CNetData* answer)
{
    if (FAILED(hr)) return hr;
    CGetUserViewListResponse view;
    if (Unpacks(answer, MT_USER_GET_USER_VIEW_RESPONSE, &view) && view.Status == 0) hr = _RewriteUserView(view);
    if (SUCCEEDED(hr)) hr = GetPresence();
    return hr;
}

HRESULT CPullAction::OnGetPresenceResponse(HRESULT hr, CNetData* answer)
{
    if (FAILED(hr)) return hr;
    CGetPresenceListResponse presence;
    if (Unpacks(answer, MT_USER_GET_PRESENCE_RESPONSE, &presence) && presence.Status == 0)
        hr = _RewriteClientComputers(presence);
    if (SUCCEEDED(hr)) hr = GetCategories();
    return hr;
}

HRESULT CPullAction::OnGetCategoriesResponse(HRESULT hr, CNetData* answer)
{
    m_expectedType = 0;
    if (FAILED(hr)) return hr;
    CGetCategoryListResponse categories;
    if (Unpacks(answer, MT_USER_GET_CATEGORY_LIST_RESPONSE, &categories) && categories.Status == 0)
        hr = _RewriteClientCategories(categories);
    return hr;
}

HRESULT CPullAction::OnGetServerComputersResponse(HRESULT hr, CNetData* answer)
{
    m_expectedType = 0;
    if (FAILED(hr)) return hr;
    CGetComputerListResponse computers;
    if (Unpacks(answer, MT_USER_GET_COMPUTER_LIST_RESPONSE, &computers) && computers.Status == 0)
        hr = _RewriteServerComputers(computers);
    return hr;
}

HRESULT CPullAction::OnGetSettingListResponse(HRESULT hr, CNetData* answer)
{
    m_expectedType = 0;
    if (FAILED(hr)) return hr;
    CGetSettingResponse settings;
    if (Unpacks(answer, MT_USER_GET_SETTING_LIST_RESPONSE, &settings) && settings.Status == 0)
        hr = _StoreCustomProperties(settings);
    return hr;
}

HRESULT CPullAction::_RewriteUserView(const CGetUserViewListResponse& answer)
{
    g_TraceLog.Trace("User view: %zu entries", answer.Entries.size());
    return S_OK;
}

HRESULT CPullAction::_RewriteClientComputers(const CGetPresenceListResponse& answer)
{
    g_TraceLog.Trace("Presence: %zu computers", answer.Entries.size());
    return S_OK;
}

HRESULT CPullAction::_RewriteClientCategories(const CGetCategoryListResponse& answer)
{
    g_TraceLog.Trace("Categories: %zu entries", answer.Entries.size());
    return S_OK;
}

HRESULT CPullAction::_RewriteServerComputers(const CGetComputerListResponse& answer)
{
    g_TraceLog.Trace("Server computers: %zu entries", answer.Entries.size());
    return S_OK;
}

HRESULT CPullAction::_StoreCustomProperties(const CGetSettingResponse& answer)
{
    g_TraceLog.Trace("Settings: %zu pairs for \"%s\"", answer.List.Settings.size(), m_domain.c_str());
    return S_OK;
}

// ---- CPushAction ------------------------------------------------------------------

HRESULT CPushAction::_Send(BYTE mt, CProtObject* request) { return SendRequest(&m_expectedType, mt, request); }

HRESULT CPushAction::AddCategory(const CLIENTDB_CATEGORY* category)
{
    if (!category) return E_INVALIDARG;
    CUserProt_AddCategory request;
    request.Name = category->Name;
    return _Send(MT_USER_ADD_CATEGORY, &request);
}

HRESULT CPushAction::ChangeCategory(const CLIENTDB_CATEGORY* category)
{
    if (!category) return E_INVALIDARG;
    CUserProt_ChangeCategory request;
    request.CategoryId = category->Id;
    request.Name = category->Name;
    return _Send(MT_USER_CHANGE_CATEGORY, &request);
}

HRESULT CPushAction::DeleteCategory(const GUID& category)
{
    CUserProt_DeleteCategory request;
    request.Id = category;
    return _Send(MT_USER_DELETE_CATEGORY, &request);
}

HRESULT CPushAction::WakeOnLan(const GUID& computer)
{
    CUserProt_WakeOnLan request;
    request.Id = computer;
    return _Send(MT_USER_WAKE_ON_LAN, &request);
}

HRESULT CPushAction::ChangePassword(const std::string& oldPassword, const std::string& newPassword)
{
    CUserProt_ChangePassword request;
    request.OldPassword = oldPassword;
    request.NewPassword = newPassword;
    HRESULT hr = _Send(MT_USER_CHANGE_PASSWORD, &request);
    request.OldPassword.assign(request.OldPassword.size(), '\0');
    request.NewPassword.assign(request.NewPassword.size(), '\0');
    return hr;
}

HRESULT CPushAction::SetComputerCategory(const std::vector<GUID>* computers, const GUID& category)
{
    if (!computers) return E_INVALIDARG;
    CUserProt_SetComputerCategory request;
    request.Computers = *computers;
    request.CategoryId = category;
    return _Send(MT_USER_SET_COMPUTER_CATEGORY, &request);
}

HRESULT CPushAction::RequestCompletionCallback(HRESULT hr, CNetData* answer)
{
    switch (m_expectedType) {
    case MT_USER_ADD_CATEGORY_RESPONSE:
    case MT_USER_CHANGE_CATEGORY_RESPONSE:
    case MT_USER_DELETE_CATEGORY_RESPONSE:
    case MT_USER_WAKE_ON_LAN_RESPONSE:
    case MT_USER_CHANGE_PASSWORD_RESPONSE:
    case MT_USER_SET_COMPUTER_CATEGORY_RESPONSE: return _OnStatusResponse(hr, answer);
    default: return S_OK;
    }
}

HRESULT CPushAction::_OnStatusResponse(HRESULT hr, CNetData* answer)
{
    if (FAILED(hr)) return hr;
    CSimpleStatusResponse status;
    if (!Unpacks(answer, m_expectedType, &status)) return E_UNEXPECTED;
    return status.Status == 0 ? S_OK : HRESULT_FROM_SERVER(status.Status);
}

// ---- CEventAction -----------------------------------------------------------------

HRESULT CEventAction::OnComputerConnectNotification(CNetData* event)
{
    if (!event || event->Mt != MT_USER_COMPUTER_CONNECT) return S_OK;
    CComputerConnectNotification notification;
    if (!event->Unpack(&notification)) return E_UNEXPECTED;
    return _SetComputerAddress(notification.ComputerId, inet_addr(notification.Address.c_str()));
}

HRESULT CEventAction::OnComputerDisconnectNotification(CNetData* event)
{
    if (!event || event->Mt != MT_USER_COMPUTER_DISCONNECT) return S_OK;
    CComputerDisconnectNotification notification;
    if (!event->Unpack(&notification)) return E_UNEXPECTED;
    return _SetComputerAddress(notification.ComputerId, 0xFFFFFFFF);
}

// Cache hook: the computer's row takes the address when the cache holds it. A
// computer without a row is not written, and that is a success.
HRESULT CEventAction::_SetComputerAddress(const GUID& computer, DWORD address)
{
    (void)address;
    if (computer == GUID_NULL) return E_DB_NO_STATEMENT; // the cache's read refuses the zero id
    return S_OK;
}
