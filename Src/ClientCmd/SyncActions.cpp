/*
 * Sends user-protocol requests through the synchronisation manager and handles their answers by
 * matching `m_expectedType`. Each send sets this field to the request's message type plus one, and
 * clears it when the send fails. A pull chains user view, presence and categories, each answer
 * rewriting one client database table in a transaction; the computer list and the settings list
 * are single steps, and the settings go to the branding cache. A push sends one change and turns
 * its status into an HRESULT. An event updates a cached computer's address.
 */
#include "SyncActions.h"

#include <arpa/inet.h>

#include "CustomManager.h"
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
    // A missing packet, an empty buffer or another message type is refused before unpacking.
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
    // The cookie is zeroed before the send.
    packet.Cookie = 0;
    *expected = static_cast<DWORD>(mt) + 1;
    hr = CSyncManager::GetInstance()->UIRPCClientSendServerRequest(&packet);
    // Clearing on a failed send makes a later completion fall to the callbacks' default case.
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
    // The domain is kept for `_StoreCustomProperties`, which files the settings under it.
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
    // Each name goes with an empty value; the answer's values are read in
    // `_StoreCustomProperties`.
    for (const char* name : kSettingNames) request.Settings.push_back({name, ""});
    return _Send(MT_USER_GET_SETTING_LIST, &request);
}

HRESULT CPullAction::RequestCompletionCallback(HRESULT hr, CNetData* answer, BOOL* done)
{
    HRESULT result = S_OK;
    // The type is read before the handler runs, because the user-view and presence handlers send
    // the next request, which overwrites it. These two set `*done` only on failure, since on
    // success the chain goes on. An unknown type leaves `*done` untouched and returns S_OK.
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
    // An answer that is refused or carries a non-zero status leaves `hr` a success, so the caller
    // sends the next request without writing anything.
    if (Unpacks(answer, mt, &list) && list.Status == 0) hr = write(list);
    return hr;
}

HRESULT CPullAction::OnGetUserViewResponse(HRESULT hr, CNetData* answer)
{
    hr = PullStep<CGetUserViewListResponse>(hr, answer, MT_USER_GET_USER_VIEW_RESPONSE,
                                            [this](const auto& a) { return _RewriteUserView(a); });
    // If sending the presence request fails, its HRESULT is returned, and the callback then marks
    // the action done.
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
    // The last step of a chain clears the type first, so a later stray completion is ignored.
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

// Rewrites one table in one transaction: the delete-all, then one write per
// entry. A failing delete-all or a row failing in the database rolls back, so
// the old table stays whole; entries with an all-zero id are skipped.
template <class Entries, class Write>
static HRESULT RewriteTable(const char* table, HRESULT (*deleteAll)(), const Entries& entries, Write write)
{
    CMemoryDB* db = ClientDB::GetDatabase();
    // No database means no transaction was started, so there is nothing to roll back.
    if (!db) return E_UNEXPECTED;
    HRESULT hr = db->BeginTransaction();
    if (FAILED(hr)) return hr;
    hr = deleteAll();
    if (FAILED(hr)) {
        g_TraceLog.TraceW(TRACE_CAT_ALL, "%s: emptying failed (0x%08X), table kept", table, static_cast<unsigned>(hr));
        db->RollbackTransaction();
        return hr;
    }
    for (const auto& entry : entries) {
        hr = write(entry);
        // Only this code is skipped. Any other failure rolls back all rows written so far together
        // with the delete-all.
        if (hr == E_DB_BAD_ARGUMENT) {
            g_TraceLog.TraceW(TRACE_CAT_ALL, "%s: entry with an all-zero id skipped", table);
            continue;
        }
        if (FAILED(hr)) {
            g_TraceLog.TraceW(TRACE_CAT_ALL, "%s: row failed (0x%08X), table kept", table, static_cast<unsigned>(hr));
            db->RollbackTransaction();
            return hr;
        }
    }
    // An empty entry list still commits, leaving the table empty. The commit's own HRESULT becomes
    // the result.
    return db->EndTransaction();
}

// The columns a presence entry and a server computer entry share.
template <class Entry>
static CLIENTDB_COMPUTER ComputerRow(const Entry& entry)
{
    CLIENTDB_COMPUTER row;
    row.Id = entry.ComputerId;
    row.Name = entry.Name;
    row.Alias = entry.Alias;
    row.SoftwareEdition = entry.SoftwareEdition;
    return row;
}

HRESULT CPullAction::_RewriteUserView(const CGetUserViewListResponse& answer)
{
    return RewriteTable("tblClientUserView", ClientDB::DeleteAllUserViews, answer.Entries, [](const auto& entry) {
        return ClientDB::AddUserView(entry.ComputerId, entry.CategoryId);
    });
}

HRESULT CPullAction::_RewriteClientComputers(const CGetPresenceListResponse& answer)
{
    return RewriteTable("tblClientComputer", ClientDB::DeleteAllClientComputers, answer.Entries,
                        [](const auto& entry) {
                            CLIENTDB_COMPUTER row = ComputerRow(entry);
                            row.VirtualIP = entry.VirtualIP;
                            // Client computer rows always store 0 as their flags; only server
                            // computer rows take the answer's flags.
                            row.Flags = 0;
                            return ClientDB::SaveClientComputer(&row, TRUE);
                        });
}

HRESULT CPullAction::_RewriteClientCategories(const CGetCategoryListResponse& answer)
{
    return RewriteTable("tblClientCategory", ClientDB::DeleteAllClientCategories, answer.Entries,
                        [](const auto& entry) {
                            CLIENTDB_CATEGORY row;
                            row.Id = entry.CategoryId;
                            row.Name = entry.Name;
                            return ClientDB::SaveClientCategory(&row, TRUE);
                        });
}

HRESULT CPullAction::_RewriteServerComputers(const CGetComputerListResponse& answer)
{
    return RewriteTable("tblComputer", ClientDB::DeleteAllServerComputers, answer.Entries, [](const auto& entry) {
        CLIENTDB_COMPUTER row = ComputerRow(entry); // tblComputer keeps no address
        row.Flags = entry.Flags;
        return ClientDB::SaveServerComputer(&row, TRUE);
    });
}

HRESULT CPullAction::_StoreCustomProperties(const CGetSettingResponse& answer)
{
    // kSettingNames order: timestamp, logo 1, logo 2, link 1. A later pair of
    // the same name wins; other names are ignored.
    std::string values[4];
    // For example, two "Custom Logo 1" pairs with the values a and b store b. A name absent from
    // the answer stores an empty string over the cached value.
    for (const USERPROT_SETTING& setting : answer.List.Settings) {
        for (size_t i = 0; i < 4; i++) {
            if (setting.Name == kSettingNames[i]) values[i] = setting.Value;
        }
    }
    // The timestamp sits at index 0 but is the last argument. The store fails with E_FAIL when the
    // cache file cannot be read, and otherwise returns the result of its save.
    return CustomModule::SetCustomProperty(m_domain, values[1], values[2], values[3], values[0]);
}

// ---- CPushAction ------------------------------------------------------------------

HRESULT CPushAction::_Send(BYTE mt, CProtObject* request) { return SendRequest(&m_expectedType, mt, request); }

HRESULT CPushAction::AddCategory(const CLIENTDB_CATEGORY* category)
{
    // A null category is refused before anything is sent, so `m_expectedType` keeps its old value.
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
    return _Send(MT_USER_CHANGE_PASSWORD, &request); // the request wipes both on its way out
}

HRESULT CPushAction::SetComputerCategory(const std::vector<GUID>* computers, const GUID& category)
{
    if (!computers) return E_INVALIDARG;
    CUserProt_SetComputerCategory request;
    // The vector is copied into the request, so the caller's vector is only read.
    request.Computers = *computers;
    request.CategoryId = category;
    return _Send(MT_USER_SET_COMPUTER_CATEGORY, &request);
}

HRESULT CPushAction::RequestCompletionCallback(HRESULT hr, CNetData* answer)
{
    // Only the six response types are handled; any other value, including 0 after a failed send,
    // returns S_OK.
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
    // A failure of the service passes through unchanged.
    if (FAILED(hr)) return hr;
    CSimpleStatusResponse status;
    // The awaited type doubles as the check on the answer's type.
    if (!Unpacks(answer, m_expectedType, &status)) return E_UNEXPECTED;
    // A non-zero server status is mapped through `HRESULT_FROM_SERVER`.
    return status.Status == 0 ? S_OK : HRESULT_FROM_SERVER(status.Status);
}

// ---- CEventAction -----------------------------------------------------------------

HRESULT CEventAction::OnComputerConnectNotification(CNetData* event)
{
    // A missing event or one of another type is ignored and counts as a success.
    if (!event || event->Mt != MT_USER_COMPUTER_CONNECT) return S_OK;
    CComputerConnectNotification notification;
    if (!event->Unpack(&notification)) return E_UNEXPECTED;
    // For text it cannot parse, `inet_addr` returns the all-ones value, which is the same value a
    // disconnect stores.
    return _SetComputerAddress(notification.ComputerId, inet_addr(notification.Address.c_str()));
}

HRESULT CEventAction::OnComputerDisconnectNotification(CNetData* event)
{
    if (!event || event->Mt != MT_USER_COMPUTER_DISCONNECT) return S_OK;
    CComputerDisconnectNotification notification;
    if (!event->Unpack(&notification)) return E_UNEXPECTED;
    return _SetComputerAddress(notification.ComputerId, 0xFFFFFFFF);
}

// The computer's row takes the address when the cache holds it. A computer
// without a row is not written, and that is a success.
HRESULT CEventAction::_SetComputerAddress(const GUID& computer, DWORD address)
{
    CLIENTDB_COMPUTER row; // zero id, empty texts, offline, flags 0
    HRESULT hr = ClientDB::GetClientComputer(computer, &row);
    // A successful look-up that leaves the id zero means the cache has no row for this computer,
    // and its success is returned without writing.
    if (FAILED(hr) || row.Id == GUID_NULL) return hr;
    row.VirtualIP = address;
    return ClientDB::SaveClientComputer(&row, FALSE);
}
