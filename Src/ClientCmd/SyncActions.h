// The protocol work of the console client's operations with the network's
// server, embedded in CSyncManager and run on the main thread:
//
//  - CPullAction reads the server's view of the network: the synchronisation
//    chain user view (68) -> presence (70) -> categories (64), and the single
//    reads of the server's computer list (66) and of the branding settings (87);
//  - CPushAction sends one change and turns the server's status answer into an
//    HRESULT (0, or 0x8082xxxx for a refusal);
//  - CEventAction applies the server's connect and disconnect events.
//
// Each request is a PT_USER packet handed to CSyncManager, which wraps it for
// the service; an action remembers the answer type it waits for (request + 1).
// An accepted list answer rewrites its cache table in one transaction; the
// settings answer is stored in the branding file.
#pragma once

#include <string>
#include <vector>

#include "ClientDBStructCache.h"
#include "NetData.h"
#include "Types.h"

class CGetUserViewListResponse;
class CGetPresenceListResponse;
class CGetCategoryListResponse;
class CGetComputerListResponse;
class CGetSettingResponse;

class CPullAction {
public:
    // Keeps the domain, then asks for the user's view.
    HRESULT Start(const std::string& domain);
    HRESULT GetUserView();
    HRESULT GetPresence();
    HRESULT GetCategories();
    HRESULT GetServerComputers();
    HRESULT GetSettingList();

    // By the expected type; *done is set FALSE while the chain sends its next
    // request and left alone for a type it does not wait for.
    HRESULT RequestCompletionCallback(HRESULT hr, CNetData* answer, BOOL* done);

    DWORD GetExpectedType() const { return m_expectedType; }
    const std::string& GetDomain() const { return m_domain; }

private:
    HRESULT _Send(BYTE mt, CProtObject* request);
    HRESULT _SendEmpty(BYTE mt);
    HRESULT OnGetUserViewResponse(HRESULT hr, CNetData* answer);
    HRESULT OnGetPresenceResponse(HRESULT hr, CNetData* answer);
    HRESULT OnGetCategoriesResponse(HRESULT hr, CNetData* answer);
    HRESULT OnGetServerComputersResponse(HRESULT hr, CNetData* answer);
    HRESULT OnGetSettingListResponse(HRESULT hr, CNetData* answer);

    // Each rewrites its table from an accepted answer.
    HRESULT _RewriteUserView(const CGetUserViewListResponse& answer);
    HRESULT _RewriteClientComputers(const CGetPresenceListResponse& answer);
    HRESULT _RewriteClientCategories(const CGetCategoryListResponse& answer);
    HRESULT _RewriteServerComputers(const CGetComputerListResponse& answer);
    HRESULT _StoreCustomProperties(const CGetSettingResponse& answer);

    DWORD m_expectedType = 0; // 0: none
    std::string m_domain;
};

class CPushAction {
public:
    HRESULT AddCategory(const CLIENTDB_CATEGORY* category);
    HRESULT ChangeCategory(const CLIENTDB_CATEGORY* category);
    HRESULT DeleteCategory(const GUID& category);
    HRESULT WakeOnLan(const GUID& computer);
    HRESULT ChangePassword(const std::string& oldPassword, const std::string& newPassword);
    HRESULT SetComputerCategory(const std::vector<GUID>* computers, const GUID& category);

    // Every push is done with its first answer.
    HRESULT RequestCompletionCallback(HRESULT hr, CNetData* answer);

    DWORD GetExpectedType() const { return m_expectedType; }

private:
    HRESULT _Send(BYTE mt, CProtObject* request);
    HRESULT _OnStatusResponse(HRESULT hr, CNetData* answer);

    DWORD m_expectedType = 0;
};

class CEventAction {
public:
    // Mt 80 / 81: the computer's cached address becomes the event's (80) or
    // offline (81). A packet of another type: S_OK, nothing done.
    HRESULT OnComputerConnectNotification(CNetData* event);
    HRESULT OnComputerDisconnectNotification(CNetData* event);

private:
    HRESULT _SetComputerAddress(const GUID& computer, DWORD address);
};
