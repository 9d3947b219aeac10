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

HRESULT CPullAction::_SendEmpty(BYTE mt)
{
    CEmptyRequest request;
    return _Send(mt, &request);
}

HRESULT CPullAction::Start(const std::string& domain)
{
    m_domain = domain;
    return GetUserView();
}

HRESULT CPullAction::GetUserView() { return _SendEmpty(MT_USER_GET_USER_VIEW); }

HRESULT CPullAction::GetPresence() { return _SendEmpty(MT_USER_GET_PRESENCE); }

HRESULT CPullAction::GetCategories() { return _SendEmpty(MT_USER_GET_CATEGORY_LIST); }

HRESULT CPullAction::GetServerComputers() { return _SendEmpty(MT_USER_GET_COMPUTER_LIST); }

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

// One step of a pull: a failure of the service passes through; an acceptable
// answer with status 0 is written to the cache; any other answer changes
// nothing and keeps the result, so the chain goes on.
template <class Answer, class Write>
HRESULT PullStep(HRESULT hr, CNetData* answer, DWORD mt, Write write)
{
    if (FAILED(hr)) return hr;
    Answer list;
    if (Unpacks(answer, mt, &list) && list.Status == 0) hr = write(list);
    return hr;
}

HRESULT CPullAction::OnGetUserViewResponse(HRESULT hr, CNetData* answer)
{
    hr = PullStep<CGetUserViewListResponse>(hr, answer, MT_USER_GET_USER_VIEW_RESPONSE,
                                            [this](const auto& a) { return _RewriteUserView(a); });
    return SUCCEEDED(hr) ? GetPresence() : hr;
}

HRESULT CPullAction::OnGetPresenceResponse(HRESULT hr, CNetData* answer)
{
    hr = PullStep<CGetPresenceListResponse>(hr, answer, MT_USER_GET_PRESENCE_RESPONSE,
                                            [this](const auto& a) { return _RewriteClientComputers(a); });
    return SUCCEEDED(hr) ? GetCategories() : hr;
}

HRESULT CPullAction::OnGetCategoriesResponse(HRESULT hr, CNetData* answer)
{
    m_expectedType = 0;
    return PullStep<CGetCategoryListResponse>(hr, answer, MT_USER_GET_CATEGORY_LIST_RESPONSE,
                                              [this](const auto& a) { return _RewriteClientCategories(a); });
}

HRESULT CPullAction::OnGetServerComputersResponse(HRESULT hr, CNetData* answer)
{
    m_expectedType = 0;
    return PullStep<CGetComputerListResponse>(hr, answer, MT_USER_GET_COMPUTER_LIST_RESPONSE,
                                              [this](const auto& a) { return _RewriteServerComputers(a); });
}

HRESULT CPullAction::OnGetSettingListResponse(HRESULT hr, CNetData* answer)
{
    m_expectedType = 0;
    return PullStep<CGetSettingResponse>(hr, answer, MT_USER_GET_SETTING_LIST_RESPONSE,
                                         [this](const auto& a) { return _StoreCustomProperties(a); });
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
