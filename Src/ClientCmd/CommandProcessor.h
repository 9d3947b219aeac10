// CCommandProcessor: the line-driven state machine behind the console's
// prompt. It knows which question is on the screen (a command word, a number
// from a numbered list, a name, a proxy field, a password), prints it at the
// end of every repaint of the list screen, and turns each input line into a
// change of state and, once a command is complete, into a call of the object
// model or of the proxy settings.
//
// The processor reaches the object model and the proxy settings through
// ICommandTarget, so it can be driven line by line without a service.
//
// Threads: the main thread only.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ClientOM.h"
#include "ProxySettings.h"

// What the processor calls; the default forwards to ClientOMModule and
// ProxyModule and turns the terminal's echo off for hidden answers.
class ICommandTarget {
public:
    virtual HRESULT Synchronize() = 0;
    virtual HRESULT GetServerComputers() = 0;
    virtual HRESULT SetComputerCategory(std::vector<GUID>* computers, const GUID& category) = 0;
    virtual HRESULT AddCategory(OMCategoryInfo* category) = 0;
    virtual HRESULT ChangeCategory(OMCategoryInfo* category) = 0;
    virtual HRESULT DeleteCategory(const GUID& category) = 0;
    virtual HRESULT WakeOnLan(const GUID& computer) = 0;
    virtual HRESULT ChangePassword(const std::string& oldPassword, const std::string& newPassword) = 0;
    virtual HRESULT GetComputerIds(std::vector<GUID>* ids) = 0;
    virtual HRESULT GetServerComputerIds(std::vector<GUID>* ids) = 0;
    virtual HRESULT GetCategoryIds(std::vector<GUID>* ids) = 0;
    virtual HRESULT GetComputerById(const GUID& id, OMComputerInfo* computer) = 0;
    virtual HRESULT GetServerComputerById(const GUID& id, OMComputerInfo* computer) = 0;
    virtual HRESULT GetCategoryById(const GUID& id, OMCategoryInfo* category) = 0;
    virtual HRESULT GetClientProxy(PROXY_SETTING* setting) = 0;
    virtual HRESULT SetClientProxy(const PROXY_SETTING* setting) = 0;
    // TRUE while the answer awaited is a password: the terminal does not echo
    // it. FALSE with `dropUnread`: the password never came (its dialog ended
    // without it), so what was typed and is still unread goes as echo comes
    // back, and none of it reaches whoever reads the terminal next.
    virtual void SetHiddenInput(bool hidden, bool dropUnread) = 0;

protected:
    ~ICommandTarget() = default;
};

// The target of the running console.
ICommandTarget* GetClientOMCommandTarget();

class CCommandProcessor {
public:
    enum State {
        STATE_COMMAND = 0,
        STATE_ADD_COMPUTER = 1,
        STATE_ADD_COMPUTER_CATEGORY = 2,
        STATE_DELETE_COMPUTER = 3,
        STATE_CREATE_CATEGORY = 4,
        STATE_RENAME_CATEGORY = 5,
        STATE_RENAME_CATEGORY_NAME = 6,
        STATE_DELETE_CATEGORY = 7,
        STATE_PROXY_OPTION = 8,
        STATE_PROXY_PROTOCOL = 9,
        STATE_PROXY_SERVER = 10,
        STATE_PROXY_PORT = 11,
        STATE_PROXY_AUTHENTICATION = 12,
        STATE_PROXY_USER = 13,
        STATE_PROXY_PASSWORD = 14,
        STATE_OLD_PASSWORD = 15,
        STATE_NEW_PASSWORD = 16,
        STATE_NEW_PASSWORD_AGAIN = 17,
        STATE_PASSWORD_TYPO = 18,
        STATE_WAKE_ON_LAN = 19,
    };

    explicit CCommandProcessor(ICommandTarget* target = nullptr, FILE* out = nullptr);
    ~CCommandProcessor();

    // One input line; *repaint is set when the list screen is to be repainted
    // at once. TRUE when the current state took the line.
    BOOL OnInput(const char* line, bool* repaint);
    // The question of the current state, then "$" (or "?" when it cannot be
    // answered usefully), then a flush.
    BOOL PrintPrompt();

    void PrintCommandList(const char* const words[], int count, int listSize);
    HRESULT PrintCategoryList();
    HRESULT PrintComputerList();
    HRESULT PrintServerComputerList();

    // The dialog under way ends without its answer (the console left the
    // list screen, Ctrl-C at a password, the end of input): nothing taken
    // from it, secrets wiped, echo back on with what was typed unechoed and
    // is still unread dropped. TRUE when there was one.
    bool EndDialog();
    // Echo stays off while held, whatever the state: a password line the
    // user is still typing when its dialog ended is never shown. Let go with
    // `dropUnread` when that line never ended (see SetHiddenInput).
    void HoldHiddenInput(bool hold, bool dropUnread = false);
    // The answer awaited is a password (typed unechoed; Ctrl-C cancels it).
    bool IsHiddenInput() const { return m_state >= STATE_PROXY_PASSWORD && m_state <= STATE_NEW_PASSWORD_AGAIN; }

    int GetState() const { return m_state; }
    bool IsPending() const { return m_pending; }
    const std::vector<GUID>& GetOfferedList() const { return m_offered; }
    const PROXY_SETTING& GetEditedProxy() const { return m_edited; }

private:
    // `answerDropped`: a password state is left without its answer.
    void _SetState(int state, bool answerDropped = false);
    bool _ValidNumber(const char* line, GUID* chosen) const;
    // The end of a change: state 0, a repaint only when the call failed.
    void _ChangeStarted(HRESULT hr, bool* repaint);
    // A request that was refused or failed at once: the next prompt says so
    // ("<what> failed, error 0X%08X.") above its question.
    void _Refused(const char* what, HRESULT hr);
    // Saves the edited record; without authentication its user name and
    // password are emptied first.
    void _SaveProxy(bool authentication = true);
    void _ClearSecrets();
    void _Marker(const char* marker);
    void _ProxyHeading();
    void _ValuePrompt(const char* name, const std::string& current, bool hidden);
    HRESULT _PrintList(const char* heading, const char* what, HRESULT (CCommandProcessor::*fill)(int*));
    HRESULT _FillCategories(int* printed);
    HRESULT _FillComputers(int* printed);
    HRESULT _FillServerComputers(int* printed);
    void _PrintEntry(int* printed, const GUID& id, const std::string& name);

    ICommandTarget* m_target;
    FILE* m_out;
    int m_state = STATE_COMMAND;
    bool m_holdHidden = false;
    bool m_pending = false;
    std::vector<GUID> m_offered;
    std::vector<GUID> m_chosen;
    std::string m_oldPassword;
    std::string m_newPassword;
    std::string m_notice; // printed once by the next prompt
    PROXY_SETTING m_current; // as read when "setproxy" was chosen
    PROXY_SETTING m_edited;  // what the answers change and what is saved
};
