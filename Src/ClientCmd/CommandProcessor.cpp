/*
 * Runs the console's line-by-line dialog over an ICommandTarget. OnInput takes each entered line
 * and moves m_state through a command's steps, collecting picks, names, passwords and proxy fields
 * and starting changes on the target. PrintPrompt then prints what the new state asks for, and its
 * numbered lists fill m_offered, which turns the next typed number back into a GUID. A started
 * change sets m_pending, so the next command prompt first starts a synchronisation. Each state
 * change re-applies hidden input on the target, and passwords are wiped on return to the command
 * state or at a typo.
 */
#include "CommandProcessor.h"

#include <strings.h>

#include <cstdlib>
#include <functional>
#include <cstring>

#include "ConsolePrompts.h"
#include "PrintableText.h"
#include "StringFormat.h"
#include "TerminalGuard.h"
#include "TraceLog.h"

namespace {

// These are the top-level words in the order PrintCommandList shows them. OnInput matches them
// ignoring case.
const char* const kCommands[] = {"addcomputer", "deletecomputer", "createcategory", "renamecategory",
                                 "deletecategory", "wakeonlan", "setproxy", "changepassword", "quit"};
const char* const kCancelQuit[] = {"cancel", "quit"};

class CClientOMCommandTarget : public ICommandTarget {
public:
    HRESULT Synchronize() override { return ClientOMModule::Synchronize(); }
    HRESULT GetServerComputers() override { return ClientOMModule::GetServerComputers(); }
    HRESULT SetComputerCategory(std::vector<GUID>* computers, const GUID& category) override
    {
        return ClientOMModule::SetComputerCategory(computers, category);
    }
    HRESULT AddCategory(OMCategoryInfo* category) override { return ClientOMModule::AddCategory(category); }
    HRESULT ChangeCategory(OMCategoryInfo* category) override { return ClientOMModule::ChangeCategory(category); }
    HRESULT DeleteCategory(const GUID& category) override { return ClientOMModule::DeleteCategory(category); }
    HRESULT WakeOnLan(const GUID& computer) override { return ClientOMModule::WakeOnLan(computer); }
    HRESULT ChangePassword(const std::string& oldPassword, const std::string& newPassword) override
    {
        return ClientOMModule::ChangePassword(oldPassword, newPassword);
    }
    HRESULT GetComputerIds(std::vector<GUID>* ids) override { return ClientOMModule::GetComputerIds(ids); }
    HRESULT GetServerComputerIds(std::vector<GUID>* ids) override
    {
        return ClientOMModule::GetServerComputerIds(ids);
    }
    HRESULT GetCategoryIds(std::vector<GUID>* ids) override { return ClientOMModule::GetCategoryIds(ids); }
    HRESULT GetComputerById(const GUID& id, OMComputerInfo* computer) override
    {
        return ClientOMModule::GetComputerById(id, computer);
    }
    HRESULT GetServerComputerById(const GUID& id, OMComputerInfo* computer) override
    {
        return ClientOMModule::GetServerComputerById(id, computer);
    }
    HRESULT GetCategoryById(const GUID& id, OMCategoryInfo* category) override
    {
        return ClientOMModule::GetCategoryById(id, category);
    }
    HRESULT GetClientProxy(PROXY_SETTING* setting) override { return ProxyModule::GetClientProxy(setting); }
    HRESULT SetClientProxy(const PROXY_SETTING* setting) override { return ProxyModule::SetClientProxy(setting); }
    void SetHiddenInput(bool hidden, bool dropUnread) override
    {
        // Turning hidden input off passes dropUnread to the guard's Release and destroys the
        // guard. Turning it on while a guard exists does nothing, so repeated calls from _SetState
        // keep the same guard.
        if (!hidden) {
            if (m_guard) m_guard->Release(dropUnread);
            m_guard.reset();
            return;
        }
        if (m_guard) return;
        m_guard.reset(new CTerminalGuard());
        // Clearing ECHO stops the terminal from showing typed characters for as long as the guard
        // lives.
        m_guard->ClearLocalFlags(ECHO);
    }

private:
    std::unique_ptr<CTerminalGuard> m_guard; // echo off while it lives
};

} // namespace

ICommandTarget* GetClientOMCommandTarget()
{
    // One function-local instance serves every processor built without a target, so they all share
    // its terminal guard.
    static CClientOMCommandTarget target;
    return &target;
}

// A null target falls back to the ClientOM target, and a null stream falls back to stdout.
CCommandProcessor::CCommandProcessor(ICommandTarget* target, FILE* out)
    : m_target(target ? target : GetClientOMCommandTarget()), m_out(out ? out : stdout)
{
}

CCommandProcessor::~CCommandProcessor()
{
    _ClearSecrets();
    // If the processor is destroyed while input is hidden or held, echo is restored and unread
    // input is dropped.
    if (IsHiddenInput() || m_holdHidden) m_target->SetHiddenInput(false, true);
}

void CCommandProcessor::_ClearSecrets()
{
    WipeText(m_oldPassword);
    WipeText(m_newPassword);
}

void CCommandProcessor::_SetState(int state, bool answerDropped)
{
    m_state = state;
    // Each state change recomputes hidden input from the new state and the hold, so echo follows
    // the dialog without each case handling it.
    m_target->SetHiddenInput(IsHiddenInput() || m_holdHidden, answerDropped);
    // Passwords live only while a change is being typed; reaching the command prompt or the typo
    // state wipes them.
    if (state == STATE_COMMAND || state == STATE_PASSWORD_TYPO) _ClearSecrets();
}

void CCommandProcessor::HoldHiddenInput(bool hold, bool dropUnread)
{
    m_holdHidden = hold;
    // A hold keeps input hidden whatever the state until it is released.
    m_target->SetHiddenInput(IsHiddenInput() || m_holdHidden, dropUnread);
}

bool CCommandProcessor::EndDialog()
{
    // Returns false when no dialog is open. Otherwise it drops the dialog and any half-typed
    // answer.
    if (m_state == STATE_COMMAND) return false;
    _SetState(STATE_COMMAND, true);
    return true;
}

void CCommandProcessor::_Refused(const char* what, HRESULT hr)
{
    g_TraceLog.TraceW(TRACE_CAT_ALL, "%s failed (0x%08X)", what, static_cast<unsigned>(hr));
    // The notice is printed once by the next PrintPrompt and then cleared.
    m_notice = StringPrintf("%s failed, error 0X%08X.", what, static_cast<unsigned>(hr));
}

bool CCommandProcessor::_ValidNumber(const char* line, GUID* chosen) const
{
    // atoi gives 0 for text that is not a number, and a negative value becomes a huge unsigned
    // one, so both fail the range check. With three entries offered, "2" selects m_offered[1].
    // "0", "abc", "-1" and "4" are refused, and "2x" counts as 2.
    unsigned n = static_cast<unsigned>(atoi(line));
    if (n < 1 || n > m_offered.size()) return false;
    *chosen = m_offered[n - 1];
    return true;
}

void CCommandProcessor::_ChangeStarted(HRESULT hr, bool* repaint)
{
    // The dialog ends whether or not the target accepted the change. Callers set m_pending before
    // the call, so even a refused change leads to a synchronisation attempt at the next command
    // prompt.
    _SetState(STATE_COMMAND);
    if (FAILED(hr)) *repaint = true;
}

void CCommandProcessor::_SaveProxy(bool authentication)
{
    // Without authentication the user name is cleared and the password wiped before saving, so
    // credentials from the edited settings are not stored.
    if (!authentication) {
        m_edited.Authentication = FALSE;
        m_edited.UserName.clear();
        WipeText(m_edited.Password);
    }
    HRESULT hr = m_target->SetClientProxy(&m_edited);
    if (FAILED(hr)) _Refused("Saving the proxy settings", hr);
}

BOOL CCommandProcessor::OnInput(const char* line, bool* repaint)
{
    // cancel and quit are taken in every state before the state's own handling, so neither can be
    // entered as a name or password. quit is accepted without touching the state.
    if (strcasecmp(line, "cancel") == 0) {
        _SetState(STATE_COMMAND);
        *repaint = true;
        return TRUE;
    }
    if (strcasecmp(line, "quit") == 0) return TRUE;

    GUID chosen = GUID_NULL;
    switch (m_state) {
    case STATE_COMMAND: {
        int next = -1;
        // The server's list is requested before the state changes, and the state moves on even if
        // the request is refused; a refusal only forces a repaint.
        if (strcasecmp(line, "addcomputer") == 0) {
            m_chosen.clear();
            HRESULT hr = m_target->GetServerComputers();
            _SetState(STATE_ADD_COMPUTER);
            if (FAILED(hr)) *repaint = true;
            return TRUE;
        }
        if (strcasecmp(line, "deletecomputer") == 0) next = STATE_DELETE_COMPUTER;
        else if (strcasecmp(line, "createcategory") == 0) next = STATE_CREATE_CATEGORY;
        else if (strcasecmp(line, "renamecategory") == 0) next = STATE_RENAME_CATEGORY;
        else if (strcasecmp(line, "deletecategory") == 0) next = STATE_DELETE_CATEGORY;
        else if (strcasecmp(line, "changepassword") == 0) next = STATE_OLD_PASSWORD;
        else if (strcasecmp(line, "wakeonlan") == 0) next = STATE_WAKE_ON_LAN;
        else if (strcasecmp(line, "setproxy") == 0) {
            // m_current is reset before the read, so a failed read leaves default settings.
            // m_current stays as the snapshot whose values the prompts show in brackets, while
            // m_edited collects the new values.
            m_current = PROXY_SETTING();
            m_target->GetClientProxy(&m_current);
            m_edited = m_current;
            next = STATE_PROXY_OPTION;
        }
        *repaint = true;
        // Unknown words are refused, and the command list is repainted.
        if (next < 0) return FALSE;
        // m_chosen starts empty for every dialog, which the size checks in the later steps rely
        // on.
        m_chosen.clear();
        _SetState(next);
        return TRUE;
    }
    case STATE_ADD_COMPUTER:
    case STATE_RENAME_CATEGORY:
        *repaint = true;
        if (!_ValidNumber(line, &chosen)) return FALSE;
        // The first pick is kept for the next step, which prints the category list and reads a
        // second number.
        m_chosen.push_back(chosen);
        _SetState(m_state == STATE_ADD_COMPUTER ? STATE_ADD_COMPUTER_CATEGORY : STATE_RENAME_CATEGORY_NAME);
        return TRUE;
    case STATE_ADD_COMPUTER_CATEGORY: {
        if (!_ValidNumber(line, &chosen)) {
            *repaint = true;
            return FALSE;
        }
        // Exactly one pick must be held; anything else abandons the dialog.
        if (m_chosen.size() != 1) {
            _SetState(STATE_COMMAND);
            *repaint = true;
            return TRUE;
        }
        m_pending = true;
        // A copy is passed because the target takes a non-const pointer, which leaves m_chosen as
        // it was.
        std::vector<GUID> computers = m_chosen;
        _ChangeStarted(m_target->SetComputerCategory(&computers, chosen), repaint);
        return TRUE;
    }
    case STATE_DELETE_COMPUTER: {
        if (!_ValidNumber(line, &chosen)) {
            *repaint = true;
            return FALSE;
        }
        m_pending = true;
        std::vector<GUID> computers = {chosen};
        // Deleting a computer is done by moving it to the all-zero category through
        // SetComputerCategory.
        _ChangeStarted(m_target->SetComputerCategory(&computers, GUID_NULL), repaint);
        return TRUE;
    }
    case STATE_CREATE_CATEGORY: {
        m_pending = true;
        OMCategoryInfo category;
        // Any line other than cancel or quit becomes the name as typed, including an empty line.
        category.Name = line;
        _ChangeStarted(m_target->AddCategory(&category), repaint);
        return TRUE;
    }
    case STATE_RENAME_CATEGORY_NAME: {
        if (m_chosen.size() != 1) {
            _SetState(STATE_COMMAND);
            *repaint = true;
            return TRUE;
        }
        m_pending = true;
        OMCategoryInfo category;
        category.Id = m_chosen[0];
        category.Name = line;
        _ChangeStarted(m_target->ChangeCategory(&category), repaint);
        return TRUE;
    }
    case STATE_DELETE_CATEGORY:
        if (!_ValidNumber(line, &chosen)) {
            _SetState(STATE_COMMAND); // the category list stays on the screen
            return FALSE;
        }
        m_pending = true;
        _ChangeStarted(m_target->DeleteCategory(chosen), repaint);
        return TRUE;
    case STATE_PROXY_OPTION:
        *repaint = true;
        // 1 replaces the edit with default settings and saves them, and 2 opens manual
        // configuration. Any other number, or text, is refused.
        switch (atoi(line)) {
        case 1:
            m_edited = PROXY_SETTING();
            _SaveProxy();
            _SetState(STATE_COMMAND);
            return TRUE;
        case 2: _SetState(STATE_PROXY_PROTOCOL); return TRUE;
        default: return FALSE;
        }
    case STATE_PROXY_PROTOCOL: {
        *repaint = true;
        // Menu numbers map by position: "1" gives HTTP, and "3" gives kProtocols[2], SOCKS v5.
        static const int kProtocols[] = {PROXY_PROTOCOL_HTTP, PROXY_PROTOCOL_SOCKS4, PROXY_PROTOCOL_SOCKS5};
        int n = atoi(line);
        if (n < 1 || n > 3) return FALSE;
        m_edited.Protocol = kProtocols[n - 1];
        _SetState(STATE_PROXY_SERVER);
        return TRUE;
    }
    case STATE_PROXY_SERVER:
        *repaint = true;
        m_edited.ServerName = line;
        _SetState(STATE_PROXY_PORT);
        return TRUE;
    case STATE_PROXY_PORT: {
        *repaint = true;
        int port = atoi(line);
        // Ports outside 1 to 65535 are refused, including the 0 that atoi returns for text that is
        // not a number.
        if (port < 1 || port > 65535) return FALSE;
        m_edited.ServerPort = port;
        // HTTP and SOCKS v5 go on to ask about authentication. SOCKS v4 has no credentials step
        // and is saved at once without them.
        if (m_edited.Protocol == PROXY_PROTOCOL_SOCKS5 || m_edited.Protocol == PROXY_PROTOCOL_HTTP) {
            _SetState(STATE_PROXY_AUTHENTICATION);
            return TRUE;
        }
        if (m_edited.Protocol == PROXY_PROTOCOL_SOCKS4) _SaveProxy(false);
        _SetState(STATE_COMMAND);
        return TRUE;
    }
    case STATE_PROXY_AUTHENTICATION:
        *repaint = true;
        // Only an exact Y or y turns authentication on. Any other answer, including an empty line,
        // saves without credentials.
        if (strcmp(line, "Y") == 0 || strcmp(line, "y") == 0) {
            m_edited.Authentication = TRUE;
            _SetState(STATE_PROXY_USER);
            return TRUE;
        }
        _SaveProxy(false);
        _SetState(STATE_COMMAND);
        return TRUE;
    case STATE_PROXY_USER:
        *repaint = true;
        m_edited.UserName = line;
        _SetState(STATE_PROXY_PASSWORD);
        return TRUE;
    case STATE_PROXY_PASSWORD:
        *repaint = true;
        m_edited.Password = line;
        _SaveProxy();
        _SetState(STATE_COMMAND);
        return TRUE;
    case STATE_OLD_PASSWORD:
        *repaint = true;
        m_oldPassword = line;
        _SetState(STATE_NEW_PASSWORD);
        return TRUE;
    case STATE_NEW_PASSWORD:
        *repaint = true;
        m_newPassword = line;
        _SetState(STATE_NEW_PASSWORD_AGAIN);
        return TRUE;
    case STATE_NEW_PASSWORD_AGAIN:
        *repaint = true;
        // The repeated entry must match exactly. On a mismatch the typo state wipes both
        // passwords, and only cancel or quit leave it.
        if (m_newPassword == line) {
            // Refused at once (another request outstanding, not signed in):
            // nothing went to the server, and the user is told so.
            HRESULT hr = m_target->ChangePassword(m_oldPassword, m_newPassword);
            if (FAILED(hr)) _Refused("Password change", hr);
            _SetState(STATE_COMMAND);
        } else {
            _SetState(STATE_PASSWORD_TYPO);
        }
        return TRUE;
    case STATE_PASSWORD_TYPO: return FALSE;
    case STATE_WAKE_ON_LAN:
        *repaint = true;
        if (!_ValidNumber(line, &chosen)) return FALSE;
        // Wake on LAN sets no m_pending, so no synchronisation follows it.
        if (HRESULT hr = m_target->WakeOnLan(chosen); FAILED(hr)) _Refused("Wake on LAN", hr);
        _SetState(STATE_COMMAND);
        return TRUE;
    default: return FALSE;
    }
}

void CCommandProcessor::_Marker(const char* marker)
{
    // Markers go out only in internal mode: "!" before and after a list, then "$" or "?" after
    // each prompt, depending on whether it succeeded.
    if (IsInternalMode()) fprintf(m_out, "\n%s\n", marker);
}

void CCommandProcessor::PrintCommandList(const char* const words[], int count, int listSize)
{
    fputs("\nAvailable Commands: ", m_out);
    // With count 2 and listSize 3 this prints "Available Commands: <1 - 3>, cancel, quit". With
    // listSize 0 the range and its comma are left out, so the first word comes directly after the
    // heading.
    if (listSize != 0) fprintf(m_out, "<1 - %d>", listSize);
    for (int i = 0; i < count; i++) {
        if (i != 0 || listSize != 0) fputs(", ", m_out);
        fputs(words[i], m_out);
    }
    fputs("\nEnter command: ", m_out);
    fflush(m_out);
}

void CCommandProcessor::_PrintEntry(int* printed, const GUID& id, const std::string& name)
{
    // Entries are numbered from 1, and m_offered gets the id at index number minus 1. _ValidNumber
    // relies on this to map a typed number back to its id.
    fprintf(m_out, "%3d %s\n", ++*printed, PrintableText(name).c_str());
    m_offered.push_back(id);
}

// Prints one entry per id that getById reads, in the order of the ids; the
// first failing read ends the list with its failure.
template <class Info, class GetIds, class GetById>
static HRESULT FillList(GetIds getIds, GetById getById, const std::function<void(const GUID&, const Info&)>& print)
{
    std::vector<GUID> ids;
    HRESULT hr = getIds(&ids);
    for (size_t i = 0; SUCCEEDED(hr) && i < ids.size(); i++) {
        Info info;
        hr = getById(ids[i], &info);
        if (SUCCEEDED(hr)) print(ids[i], info);
    }
    return hr;
}

HRESULT CCommandProcessor::_FillCategories(int* printed)
{
    return FillList<OMCategoryInfo>(
        [this](std::vector<GUID>* ids) { return m_target->GetCategoryIds(ids); },
        [this](const GUID& id, OMCategoryInfo* info) { return m_target->GetCategoryById(id, info); },
        [&](const GUID& id, const OMCategoryInfo& info) { _PrintEntry(printed, id, info.Name); });
}

HRESULT CCommandProcessor::_FillComputers(int* printed)
{
    return FillList<OMComputerInfo>(
        [this](std::vector<GUID>* ids) { return m_target->GetComputerIds(ids); },
        [this](const GUID& id, OMComputerInfo* info) { return m_target->GetComputerById(id, info); },
        [&](const GUID& id, const OMComputerInfo& info) { _PrintEntry(printed, id, info.DisplayName()); });
}

HRESULT CCommandProcessor::_FillServerComputers(int* printed)
{
    std::vector<GUID> ids;
    HRESULT hr = m_target->GetServerComputerIds(&ids);
    for (size_t i = 0; SUCCEEDED(hr) && i < ids.size(); i++) {
        OMComputerInfo computer;
        hr = m_target->GetServerComputerById(ids[i], &computer);
        if (FAILED(hr)) break;
        // Entries with the lowest Flags bit set are skipped and get no number.
        if (computer.Flags & 1) continue;
        OMComputerInfo mine;
        // A computer is skipped when the user's own list already holds it, shown by the by-id
        // query succeeding with a non-zero Id. A failed lookup here does not end the list, and the
        // entry is still printed.
        if (SUCCEEDED(m_target->GetComputerById(ids[i], &mine)) && mine.Id != GUID_NULL) continue;
        _PrintEntry(printed, ids[i], computer.DisplayName());
    }
    return hr;
}

HRESULT CCommandProcessor::_PrintList(const char* heading, const char* what,
                                      HRESULT (CCommandProcessor::*fill)(int*))
{
    // Clearing first ties every accepted number to this list only.
    m_offered.clear();
    fprintf(m_out, "%s\n", heading);
    _Marker("!");
    int printed = 0;
    HRESULT hr = (this->*fill)(&printed);
    _Marker("!");
    if (FAILED(hr)) {
        // After a failure no number is accepted, even for entries printed before the failing read.
        m_offered.clear();
        fprintf(m_out, "Failed to display %s list. Error = 0x%X\n", what, static_cast<unsigned>(hr));
    } else if (printed == 0) {
        fprintf(m_out, "No %s available.\n", what);
        // An empty list is reported as E_INVALIDARG, so PrintPrompt returns FALSE and marks the
        // prompt with "?".
        hr = E_INVALIDARG;
    }
    // The range offered is the count of entries actually listed.
    PrintCommandList(kCancelQuit, 2, static_cast<int>(m_offered.size()));
    return hr;
}

HRESULT CCommandProcessor::PrintCategoryList()
{
    return _PrintList("\nPlease choose from the following category list:", "category",
                      &CCommandProcessor::_FillCategories);
}

HRESULT CCommandProcessor::PrintComputerList()
{
    return _PrintList("\nPlease choose from the following computer list:", "computer",
                      &CCommandProcessor::_FillComputers);
}

HRESULT CCommandProcessor::PrintServerComputerList()
{
    return _PrintList("\nPlease choose from the following computer list:", "computer",
                      &CCommandProcessor::_FillServerComputers);
}

void CCommandProcessor::_ProxyHeading() { fputs("\nSet proxy information\n", m_out); }

// "Name[current]: " or "Name: "; a hidden value shows as asterisks. Printed as
// text, never as a format.
void CCommandProcessor::_ValuePrompt(const char* name, const std::string& current, bool hidden)
{
    fputs(name, m_out);
    if (!current.empty()) {
        fputs("[", m_out);
        fputs(hidden ? "********" : PrintableText(current).c_str(), m_out);
        fputs("]", m_out);
    }
    fputs(": ", m_out);
}

BOOL CCommandProcessor::PrintPrompt()
{
    HRESULT hr = S_OK;
    if (!m_notice.empty()) {
        fprintf(m_out, "\n%s\n", m_notice.c_str());
        m_notice.clear();
    }
    switch (m_state) {
    case STATE_COMMAND:
        // A started change is followed by a synchronisation. Once the synchronisation starts, the
        // command list is not printed this time.
        if (m_pending) {
            hr = m_target->Synchronize();
            if (SUCCEEDED(hr)) {
                m_pending = false;
                break;
            }
            // Refused (busy or not signed in): still due; the commands show.
            g_TraceLog.Trace("Synchronisation after a change refused (0x%08X), kept due", static_cast<unsigned>(hr));
            hr = S_OK;
        }
        // No numbers are valid at the command prompt.
        m_offered.clear();
        PrintCommandList(kCommands, sizeof kCommands / sizeof kCommands[0], 0);
        break;
    case STATE_ADD_COMPUTER: hr = PrintServerComputerList(); break;
    case STATE_ADD_COMPUTER_CATEGORY:
    case STATE_RENAME_CATEGORY:
    case STATE_DELETE_CATEGORY: hr = PrintCategoryList(); break;
    case STATE_DELETE_COMPUTER:
    case STATE_WAKE_ON_LAN: hr = PrintComputerList(); break;
    case STATE_CREATE_CATEGORY:
    case STATE_RENAME_CATEGORY_NAME: fputs("\nPlease enter new category name: ", m_out); break;
    case STATE_PROXY_OPTION:
        fputs("\nPlease choose from the following proxy option list: \n1 No Proxy\n2 Manual proxy configuration", m_out);
        // The bracket shows the current choice: [2] when any protocol is stored, else [1].
        fputs(m_current.Protocol != PROXY_PROTOCOL_NONE ? "\n[2]" : "\n[1]", m_out);
        fputs("\n", m_out);
        PrintCommandList(kCancelQuit, 2, 2);
        break;
    case STATE_PROXY_PROTOCOL:
        fputs("\nPlease choose from the following protocol list: \n1 HTTP Proxy\n2 SOCKS v4\n3 SOCKS v5", m_out);
        switch (m_current.Protocol) {
        case PROXY_PROTOCOL_SOCKS4: fputs("\n[2]", m_out); break;
        case PROXY_PROTOCOL_SOCKS5: fputs("\n[3]", m_out); break;
        case PROXY_PROTOCOL_HTTP: fputs("\n[1]", m_out); break;
        // An unknown stored protocol is treated as none and shown as [0].
        default:
            m_current.Protocol = PROXY_PROTOCOL_NONE;
            fputs("\n[0]", m_out);
            break;
        }
        fputs("\n", m_out);
        PrintCommandList(kCancelQuit, 2, 3);
        break;
    case STATE_PROXY_SERVER:
        _ProxyHeading();
        _ValuePrompt("Server Name", m_current.ServerName, false);
        break;
    case STATE_PROXY_PORT: {
        _ProxyHeading();
        int port = m_current.ServerPort;
        // With no stored port, the suggestion follows the protocol being edited: 80 for HTTP and
        // 1080 for either SOCKS version.
        if (port == 0) {
            if (m_edited.Protocol == PROXY_PROTOCOL_HTTP) port = 80;
            else if (m_edited.Protocol == PROXY_PROTOCOL_SOCKS4 || m_edited.Protocol == PROXY_PROTOCOL_SOCKS5) port = 1080;
        }
        // Without a known protocol no port prompt is printed, and the prompt fails.
        if (m_edited.Protocol != PROXY_PROTOCOL_HTTP && m_edited.Protocol != PROXY_PROTOCOL_SOCKS4 &&
            m_edited.Protocol != PROXY_PROTOCOL_SOCKS5) {
            hr = E_INVALIDARG;
            break;
        }
        fprintf(m_out, "Port[%d]: ", port);
        break;
    }
    case STATE_PROXY_AUTHENTICATION:
        _ProxyHeading();
        if (m_edited.Protocol == PROXY_PROTOCOL_HTTP || m_edited.Protocol == PROXY_PROTOCOL_SOCKS5) {
            fprintf(m_out, "Authentication (Y/N)[%s]: ", m_current.Authentication ? "Y" : "N");
        } else if (m_edited.Protocol != PROXY_PROTOCOL_SOCKS4) {
            hr = E_INVALIDARG;
        }
        break;
    case STATE_PROXY_USER:
        // The user and password prompts appear only after authentication was answered Y.
        if (m_edited.Authentication) {
            _ProxyHeading();
            _ValuePrompt("User Name", m_current.UserName, false);
        }
        break;
    case STATE_PROXY_PASSWORD:
        if (m_edited.Authentication) {
            _ProxyHeading();
            _ValuePrompt("Password", m_current.Password, true);
        }
        break;
    case STATE_OLD_PASSWORD: fputs("\nPlease enter old password: ", m_out); break;
    case STATE_NEW_PASSWORD: fputs("\nPlease enter new password: ", m_out); break;
    case STATE_NEW_PASSWORD_AGAIN: fputs("\nPlease enter new password again: ", m_out); break;
    case STATE_PASSWORD_TYPO:
        fputs("\nTypo in new password. Please cancel and try again.\n", m_out);
        PrintCommandList(kCancelQuit, 2, 0);
        break;
    default: break;
    }
    _Marker(FAILED(hr) ? "?" : "$");
    fflush(m_out);
    // Returns FALSE when a list could not be shown or was empty, or when the edited proxy protocol
    // was unknown. A refused synchronisation does not make it fail.
    return SUCCEEDED(hr);
}
