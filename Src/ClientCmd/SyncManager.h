// CSyncManager: the console client's single point of contact with the network's
// server. The object model asks it to sign in, to synchronise, to read the
// server's computer list and to push changes; it runs at most one such
// operation at a time and only while the user is signed in, sends every request
// through the UI-RPC client, hands each answer to the waiting pull or push
// action, applies the server's presence events and reports everything through
// IClientSyncModuleCallback.
//
// Threads: the main thread only (the object model's calls and the UI-RPC
// client's callbacks from its window). The recursive mutex is held while a
// request starts, while an answer is handed to an action and while the state
// changes; the callback interface is always called after it is released.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ClientDBStructCache.h"
#include "NetData.h"
#include "StaticSingleton.h"
#include "SyncActions.h"
#include "UIRPCClient.h"

// How the synchronisation manager reports to the object model (main thread).
class IClientSyncModuleCallback {
public:
    virtual void OnSignInStatusChanged(BOOL signedIn, HRESULT hr) = 0;
    // The running operation ended, or an answer came when none was running.
    virtual void OnOperationComplete(HRESULT hr) = 0;
    // 0 a computer connected, 1 disconnected, 2 the computer list changed;
    // address in network order (0xFFFFFFFF when the event's text is none).
    virtual void OnComputerStatusChanged(const GUID& computer, BYTE status, DWORD address) = 0;
    virtual void OnServiceStatusChanged(BOOL disconnected, HRESULT hr) = 0;
    // The server accepted a password change: the sign-in the UI-RPC client
    // keeps has the new password already, and the callback's own copy is to
    // take it too. Made just before the change's OnOperationComplete.
    virtual void OnPasswordChanged(const std::string& newPassword) { (void)newPassword; }
    // A password change failed with hr (0x80820001: the old password is not
    // correct); made just before the change's OnOperationComplete(hr), so the
    // user can be told what failed.
    virtual void OnPasswordChangeFailed(HRESULT hr) { (void)hr; }

protected:
    ~IClientSyncModuleCallback() = default;
};

class CSyncManager : public StaticSingleton<CSyncManager> {
public:
    ~CSyncManager() override { _ForgetNewPassword(); }

    enum OperationState : DWORD {
        STATE_IDLE = 0,
        STATE_SIGNING_IN = 1,
        STATE_PULL = 2,
        STATE_PUSH = 3,
        STATE_SIGNING_OUT = 4,
    };

    HRESULT Initialize(IClientSyncModuleCallback* callback);
    void Uninitialize();

    // Accepted in every state.
    HRESULT SignIn(const std::string& user, const std::string& password, const std::string& domain);
    HRESULT SignOut();

    // Accepted only while signed in and idle, else E_UNEXPECTED with nothing sent.
    HRESULT Synchronize();
    HRESULT GetServerComputers();
    HRESULT GetSettingList();
    HRESULT AddCategory(CLIENTDB_CATEGORY* category);
    HRESULT ChangeCategory(CLIENTDB_CATEGORY* category);
    HRESULT DeleteCategory(const GUID& category);
    HRESULT WakeOnLan(const GUID& computer);
    HRESULT ChangePassword(const std::string& oldPassword, const std::string& newPassword);
    HRESULT SetComputerCategory(std::vector<GUID>* computers, const GUID& category);

    // The actions send every request through here.
    HRESULT UIRPCClientSendServerRequest(CNetData* request);
    // Where requests go (UIRPCClientModule::SendServerRequest unless a test
    // puts itself in between).
    typedef HRESULT (*PFN_SEND_SERVER_REQUEST)(CNetData* request);
    void SetServerRequestSender(PFN_SEND_SERVER_REQUEST send) { m_send = send; }

    // The UI-RPC client's four callbacks.
    void UIRPCClientSignInStatusCallback(BOOL signedIn, HRESULT hr);
    void UIRPCClientServiceStatusCallback(BOOL disconnected, HRESULT hr);
    void UIRPCClientRequestCompletionCallback(HRESULT hr, CNetData* answer);
    void UIRPCClientEventCallback(CNetData* event);

    DWORD GetState() const { return m_state; }
    BOOL IsSignedIn() const { return m_signedIn; }
    const CPullAction& GetPullAction() const { return m_pull; }
    const CPushAction& GetPushAction() const { return m_push; }

private:
    // Runs one request's first step when signed in and idle; the state becomes
    // `state` when it succeeds.
    template <class Start>
    HRESULT _StartOperation(DWORD state, Start start);
    void _ForgetNewPassword();

    IClientSyncModuleCallback* m_callback = nullptr; // not owned
    BOOL m_signedIn = FALSE;
    DWORD m_state = STATE_IDLE;
    CPullAction m_pull;
    CPushAction m_push;
    CEventAction m_event;
    std::string m_domain; // of the last accepted sign-in
    // The new password of the password change under way; wiped once it ends.
    std::string m_newPassword;
    PFN_SEND_SERVER_REQUEST m_send = UIRPCClientModule::SendServerRequest;
    std::recursive_mutex m_lock; // guards the state and the actions
};

namespace ClientSyncModule {

// CSyncManager::Initialize, then the UI-RPC client with the four forwarders.
HRESULT Initialize(IClientSyncModuleCallback* callback);
// The UI-RPC client first, then the manager is cleared and released.
void Uninitialize();
HRESULT SignIn(const std::string& user, const std::string& password, const std::string& domain);
HRESULT SignOut();
HRESULT Synchronize();
HRESULT GetServerComputers();
HRESULT GetSettingList();
HRESULT AddCategory(CLIENTDB_CATEGORY* category);
HRESULT ChangeCategory(CLIENTDB_CATEGORY* category);
HRESULT DeleteCategory(const GUID& category);
HRESULT WakeOnLan(const GUID& computer);
HRESULT ChangePassword(const std::string& oldPassword, const std::string& newPassword);
HRESULT SetComputerCategory(std::vector<GUID>* computers, const GUID& category);
// A sign-in, sign-out, pull or push is under way: its end is reported.
bool IsBusy();

} // namespace ClientSyncModule
