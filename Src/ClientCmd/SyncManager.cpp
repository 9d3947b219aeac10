/*
 * Carries the console client's sign-in, pull and push operations, and the server's answers and
 * events, between the object model and the UI-RPC client. A request to operate is accepted only
 * while signed in and idle; it starts the pull or push action, whose first request goes out
 * through m_send, and sets m_state to the action's state. The UI-RPC client's callbacks come
 * through free forwarders to the singleton. Each answer goes to the action that m_state names, and
 * the state goes back to idle once that action is done. A password change's new text stays in
 * m_newPassword until its answer arrives, and the reports to IClientSyncModuleCallback are made
 * after the lock is released.
 */
#include "SyncManager.h"

#include <arpa/inet.h>

#include "StringFormat.h"
#include "TraceLog.h"
#include "TraceScope.h"
#include "UserProtMessages.h"

HRESULT CSyncManager::Initialize(IClientSyncModuleCallback* callback)
{
    m_callback = callback;
    return S_OK;
}

void CSyncManager::Uninitialize()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_callback = nullptr;
    // Whatever operation was running is dropped here, so a late answer finds the state idle and is
    // reported as E_UNEXPECTED.
    m_signedIn = FALSE;
    m_state = STATE_IDLE;
    _ForgetNewPassword();
}

void CSyncManager::_ForgetNewPassword()
{
    WipeText(m_newPassword);
}

HRESULT CSyncManager::SignIn(const std::string& user, const std::string& password, const std::string& domain)
{
    CTraceScope scope("CSyncManager::SignIn");
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    HRESULT hr = UIRPCClientModule::SignIn(user, password, domain);
    // E_PENDING counts as accepted, so the state becomes signing-in and stays that way until
    // UIRPCClientSignInStatusCallback puts it back to idle. The domain is kept because Synchronize
    // passes it to the pull chain.
    if (SUCCEEDED(hr) || hr == E_PENDING) {
        m_state = STATE_SIGNING_IN; // over whatever ran, a password change included
        m_domain = domain;
        _ForgetNewPassword();
    }
    return scope.Result(hr);
}

HRESULT CSyncManager::SignOut()
{
    CTraceScope scope("CSyncManager::SignOut");
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    HRESULT hr = UIRPCClientModule::SignOut();
    // Unlike SignIn, an E_PENDING result here changes nothing.
    if (SUCCEEDED(hr)) {
        m_state = STATE_SIGNING_OUT;
        m_domain.clear();
        _ForgetNewPassword();
    }
    return scope.Result(hr);
}

template <class Start>
HRESULT CSyncManager::_StartOperation(DWORD state, Start start)
{
    // For example, when a pull is still running this returns E_UNEXPECTED and start() never runs.
    // The state changes only when start() succeeds, so a failed first send leaves the manager idle
    // and ready for the next call.
    if (!m_signedIn || m_state != STATE_IDLE) return E_UNEXPECTED;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    HRESULT hr = start();
    if (SUCCEEDED(hr)) m_state = state;
    return hr;
}

HRESULT CSyncManager::Synchronize()
{
    CTraceScope scope("CSyncManager::Synchronize");
    return scope.Result(_StartOperation(STATE_PULL, [&] { return m_pull.Start(m_domain); }));
}

HRESULT CSyncManager::GetServerComputers()
{
    return _StartOperation(STATE_PULL, [&] { return m_pull.GetServerComputers(); });
}

HRESULT CSyncManager::GetSettingList()
{
    return _StartOperation(STATE_PULL, [&] { return m_pull.GetSettingList(); });
}

HRESULT CSyncManager::AddCategory(CLIENTDB_CATEGORY* category)
{
    return _StartOperation(STATE_PUSH, [&] { return m_push.AddCategory(category); });
}

HRESULT CSyncManager::ChangeCategory(CLIENTDB_CATEGORY* category)
{
    return _StartOperation(STATE_PUSH, [&] { return m_push.ChangeCategory(category); });
}

HRESULT CSyncManager::DeleteCategory(const GUID& category)
{
    return _StartOperation(STATE_PUSH, [&] { return m_push.DeleteCategory(category); });
}

HRESULT CSyncManager::WakeOnLan(const GUID& computer)
{
    return _StartOperation(STATE_PUSH, [&] { return m_push.WakeOnLan(computer); });
}

HRESULT CSyncManager::ChangePassword(const std::string& oldPassword, const std::string& newPassword)
{
    return _StartOperation(STATE_PUSH, [&] {
        HRESULT hr = m_push.ChangePassword(oldPassword, newPassword);
        if (SUCCEEDED(hr)) m_newPassword = newPassword; // taken only once the server accepts it
        return hr;
    });
}

HRESULT CSyncManager::SetComputerCategory(std::vector<GUID>* computers, const GUID& category)
{
    return _StartOperation(STATE_PUSH, [&] { return m_push.SetComputerCategory(computers, category); });
}

HRESULT CSyncManager::UIRPCClientSendServerRequest(CNetData* request)
{
    // This is UIRPCClientModule::SendServerRequest unless SetServerRequestSender has replaced it.
    return m_send(request);
}

void CSyncManager::UIRPCClientSignInStatusCallback(BOOL signedIn, HRESULT hr)
{
    CTraceScope scope("CSyncManager::UIRPCClientSignInStatusCallback");
    IClientSyncModuleCallback* callback;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_signedIn = signedIn;
        // A state of pull or push is left alone here. Only the two sign-in states end with this
        // status.
        if (m_state == STATE_SIGNING_IN || m_state == STATE_SIGNING_OUT) m_state = STATE_IDLE;
        callback = m_callback;
    }
    if (callback) callback->OnSignInStatusChanged(signedIn, hr);
}

void CSyncManager::UIRPCClientServiceStatusCallback(BOOL disconnected, HRESULT hr)
{
    CTraceScope scope("CSyncManager::UIRPCClientServiceStatusCallback");
    IClientSyncModuleCallback* callback;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // A report with disconnected FALSE leaves the state as it is and is only passed on.
        if (disconnected) {
            // A running pull or push is dropped without a report; a password
            // change whose answer never came replaces nothing.
            m_signedIn = FALSE;
            m_state = STATE_IDLE;
            _ForgetNewPassword();
        }
        callback = m_callback;
    }
    if (callback) callback->OnServiceStatusChanged(disconnected, hr);
}

void CSyncManager::UIRPCClientRequestCompletionCallback(HRESULT hr, CNetData* answer)
{
    // This stays TRUE except when the pull chain clears it to send its next request. In that case
    // the state stays on pull and nothing is reported.
    BOOL done = TRUE;
    HRESULT result;
    IClientSyncModuleCallback* callback;
    std::string changedPassword; // set when this answer accepts a password change
    bool passwordRefused = false; // ... and when it does not
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_state == STATE_PULL) {
            result = m_pull.RequestCompletionCallback(hr, answer, &done);
        } else if (m_state == STATE_PUSH) {
            // The expected answer type is read before the action handles the answer, because that
            // type alone tells whether this answer belongs to a password change.
            bool passwordChange = m_push.GetExpectedType() == MT_USER_CHANGE_PASSWORD_RESPONSE;
            result = m_push.RequestCompletionCallback(hr, answer);
            // The sign-in kept for the next connection takes the new password;
            // a refused change replaces nothing.
            if (passwordChange && SUCCEEDED(result)) {
                UIRPCClientModule::ReplacePassword(m_newPassword);
                // Swapping moves the text out, so m_newPassword is left empty, and
                // _ForgetNewPassword wipes whatever is left in either case.
                changedPassword.swap(m_newPassword);
            }
            passwordRefused = passwordChange && FAILED(result);
            _ForgetNewPassword();
        } else {
            // This covers an answer that arrives when no pull or push is running, for example
            // after a sign-in replaced a running operation. It is still reported as complete, with
            // E_UNEXPECTED.
            result = E_UNEXPECTED;
        }
        if (done) m_state = STATE_IDLE;
        callback = m_callback;
    }
    if (!done) return;
    // Both password reports come before OnOperationComplete, and all three are made outside the
    // lock. The local copy is wiped only after the callback has had it.
    if (callback && !changedPassword.empty()) callback->OnPasswordChanged(changedPassword);
    if (callback && passwordRefused) callback->OnPasswordChangeFailed(result);
    WipeText(changedPassword);
    if (callback)
        callback->OnOperationComplete(result);
    else
        g_TraceLog.TraceE(TRACE_CAT_ALL, "ClientRequestCompletionCallback: Error 0x%x", static_cast<unsigned>(result));
}

namespace {

// The second GUID and the address of a presence event; false when it does not unpack.
template <class Notification>
bool ReadNotification(CNetData* event, GUID* computer, DWORD* address)
{
    Notification n;
    // When the unpack fails, computer and address keep the caller's initial values.
    if (!event->Unpack(&n)) return false;
    *computer = n.ComputerId;
    *address = inet_addr(n.Address.c_str());
    return true;
}

} // namespace

void CSyncManager::UIRPCClientEventCallback(CNetData* event)
{
    if (!event) return;
    HRESULT result = E_UNEXPECTED;
    BYTE status = 0;
    GUID computer = GUID_NULL;
    DWORD address = 0xFFFFFFFF;
    switch (event->Mt) {
    case MT_USER_COMPUTER_CONNECT:
        // The event action gets the whole packet and reads it on its own. This unpack only
        // supplies the computer and address for the report.
        if (ReadNotification<CComputerConnectNotification>(event, &computer, &address))
            result = m_event.OnComputerConnectNotification(event);
        status = 0;
        break;
    case MT_USER_COMPUTER_DISCONNECT:
        if (ReadNotification<CComputerDisconnectNotification>(event, &computer, &address))
            result = m_event.OnComputerDisconnectNotification(event);
        status = 1;
        break;
    case MT_USER_COMPUTER_LIST_CHANGE:
        // A list change updates no cache here. Unpacking it is enough to report it with status 2.
        if (ReadNotification<CComputerListChangeNotification>(event, &computer, &address)) result = S_OK;
        status = 2;
        break;
    // Any other type keeps E_UNEXPECTED, so it is only traced and no report is made.
    default: break;
    }
    g_TraceLog.Trace("Server event Mt %u: 0x%x", event->Mt, static_cast<unsigned>(result));
    if (SUCCEEDED(result) && m_callback) m_callback->OnComputerStatusChanged(computer, status, address);
}

// ---- ClientSyncModule -------------------------------------------------------------

namespace {

// UIRPCClientModule::Initialize receives these plain functions, and each one only passes its
// arguments on to the singleton.
void ForwardSignInStatus(BOOL signedIn, HRESULT hr)
{
    CSyncManager::GetInstance()->UIRPCClientSignInStatusCallback(signedIn, hr);
}
void ForwardRequestCompletion(HRESULT hr, CNetData* answer)
{
    CSyncManager::GetInstance()->UIRPCClientRequestCompletionCallback(hr, answer);
}
void ForwardEvent(CNetData* event) { CSyncManager::GetInstance()->UIRPCClientEventCallback(event); }
void ForwardServiceStatus(BOOL disconnected, HRESULT hr)
{
    CSyncManager::GetInstance()->UIRPCClientServiceStatusCallback(disconnected, hr);
}

} // namespace

namespace ClientSyncModule {

HRESULT Initialize(IClientSyncModuleCallback* callback)
{
    CTraceScope scope("ClientSyncModule::Initialize");
    // The manager has its callback before the UI-RPC client starts, so any callback the client
    // makes from then on finds it set.
    CSyncManager::GetInstance()->Initialize(callback);
    return scope.Result(UIRPCClientModule::Initialize(ForwardSignInStatus, ForwardRequestCompletion, ForwardEvent,
                                                      ForwardServiceStatus));
}

void Uninitialize()
{
    CTraceScope scope("ClientSyncModule::Uninitialize");
    // The UI-RPC client is shut down before the manager it forwards to is cleared and released.
    UIRPCClientModule::Uninitialize();
    CSyncManager::GetInstance()->Uninitialize();
    CSyncManager::ReleaseInstance();
}

HRESULT SignIn(const std::string& user, const std::string& password, const std::string& domain)
{
    return CSyncManager::GetInstance()->SignIn(user, password, domain);
}
HRESULT SignOut() { return CSyncManager::GetInstance()->SignOut(); }
HRESULT Synchronize() { return CSyncManager::GetInstance()->Synchronize(); }
// Signing in and signing out count as busy too, not only a pull or push.
bool IsBusy() { return CSyncManager::GetInstance()->GetState() != CSyncManager::STATE_IDLE; }
HRESULT GetServerComputers() { return CSyncManager::GetInstance()->GetServerComputers(); }
HRESULT GetSettingList() { return CSyncManager::GetInstance()->GetSettingList(); }
HRESULT AddCategory(CLIENTDB_CATEGORY* category) { return CSyncManager::GetInstance()->AddCategory(category); }
HRESULT ChangeCategory(CLIENTDB_CATEGORY* category) { return CSyncManager::GetInstance()->ChangeCategory(category); }
HRESULT DeleteCategory(const GUID& category) { return CSyncManager::GetInstance()->DeleteCategory(category); }
HRESULT WakeOnLan(const GUID& computer) { return CSyncManager::GetInstance()->WakeOnLan(computer); }
HRESULT ChangePassword(const std::string& oldPassword, const std::string& newPassword)
{
    return CSyncManager::GetInstance()->ChangePassword(oldPassword, newPassword);
}
HRESULT SetComputerCategory(std::vector<GUID>* computers, const GUID& category)
{
    return CSyncManager::GetInstance()->SetComputerCategory(computers, category);
}

} // namespace ClientSyncModule
