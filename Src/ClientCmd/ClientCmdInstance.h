// CClientCmdInstance: the console front end of cvclientcmd. It owns the
// keystroke thread, assembles typed lines, paints the status screen and reacts
// to what the object model reports: the service coming and going, the result
// of the sign-in and the end of each synchronisation. It decides when the
// program ends by posting WM_CLOSE, which ends main's message loop.
//
// A state change that leaves the list screen (the service or the server link
// lost, a sign-in refused, a final failure) ends the dialog under way: nothing
// typed for it is taken, and the terminal is back in the mode of the screen
// shown. Ctrl-C at a hidden prompt cancels its dialog.
//
// The end of the console's input (Ctrl-D at an empty line, /dev/null, a pipe
// whose writer closed, a terminal that hung up) ends the console as "quit"
// does, once every byte read before it has been taken: a last line without
// its '\n' is taken as a line. Only "-register" runs on, to the end of its
// sign-in, since it needs no input.
//
// Threads: the keystroke thread reads fd 0 (read(2), never stdio) and only
// posts WM_KEYSTROKE, WM_CONSOLE_INTERRUPT for each Ctrl-C that the terminal
// guard of a hidden prompt turned into a byte on the interrupt pipe, and
// WM_CONSOLE_END_OF_INPUT once when fd 0 can give no more (its end, or a read
// error other than EINTR and EAGAIN, such as EIO after a hang-up), after which
// it ends; it also ends when Uninitialize wakes it, and Uninitialize joins it,
// so it never outlives the object. Everything else runs on the main thread in
// window message handlers.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "ClientOM.h"
#include "CommandProcessor.h"
#include "MsgrWndBase.h"
#include "StaticSingleton.h"

// One byte read from the console: wParam is the byte as a signed char widened to int.
constexpr UINT WM_KEYSTROKE = WM_USER + 1; // 1025
// Posted to itself by the first presence event after a paint: taken after
// every report already queued, it paints the list once for the whole burst.
constexpr UINT WM_REPAINT_LIST = WM_USER + 2; // 1026
// Ctrl-C (SIGINT) while a hidden prompt is shown; no parameters.
constexpr UINT WM_CONSOLE_INTERRUPT = WM_USER + 3; // 1027
// Standard input can give no more; posted after the last WM_KEYSTROKE, once.
constexpr UINT WM_CONSOLE_END_OF_INPUT = WM_USER + 4; // 1028

// One line of the list screen: address (or "(offline)") padded to 16 columns
// and the alias or name; in internal mode led by the edition letter. The name
// is shown as PrintableText gives it.
std::string FormatComputerLine(const OMComputerInfo& computer, bool internal);

class CClientCmdInstance : public StaticSingleton<CClientCmdInstance>,
                           public CMsgrWndBase,
                           public IClientOMCallback {
public:
    CClientCmdInstance() = default;
    ~CClientCmdInstance() override;

    HRESULT Initialize(const std::string& user, const std::string& password, const std::string& domain);
    void Uninitialize();
    // Posts WM_CLOSE to the instance's window.
    void Shutdown();
    // Whether the console ends on a failure (a refused or failed sign-in, a
    // failed synchronisation or change) rather than because the user quit.
    bool EndedOnFailure() const { return m_endedOnFailure; }

    // Clears the screen and prints the header and one formatted message.
    void PaintStatusScreen(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The header, the categories with their computers, then the current prompt.
    void PaintComputerListScreen();

    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnKeyStroke(char c);
    void OnCommand();
    // The input ended: the line still being typed is taken, then the console
    // ends as on "quit" (except with "-register").
    void OnEndOfInput();

    // IClientOMCallback.
    void OnSignInStatusChanged(BOOL signedIn, HRESULT hr) override;
    void OnOperationComplete(HRESULT hr) override;
    void OnComputerStatusChanged(BYTE status) override;
    void OnServiceStatusChanged(BOOL disconnected, HRESULT hr) override;
    void OnPasswordChanged(const std::string& newPassword) override;

private:
    // A computer came online or went offline: the list is painted once the
    // reports queued now are read (WM_REPAINT_LIST), unless another screen is
    // painted before.
    void _RepaintComputerListSoon();
    void _ThreadProc();
    void _StopKeystrokeThread();
    // Ends the console on a failure (the status screen tells which).
    void _EndOnFailure();
    // The console leaves the list screen: the line being typed is dropped and
    // the dialog under way ends.
    void _LeaveDialog();
    // Ctrl-C at a hidden prompt: its dialog is cancelled as by "cancel".
    void _CancelHiddenDialog();
    // Starts a synchronisation; one refused as busy or not signed in is kept
    // due and started after the next completion. FALSE when the console ends.
    bool _Synchronize();

    std::string m_userName;
    std::string m_password; // never traced
    std::string m_domain;
    std::thread m_keystrokeThread;
    int m_wake = -1; // eventfd that ends the keystroke thread's wait
    int m_interrupt[2] = {-1, -1}; // pipe: the terminal guard's Ctrl-C bytes -> keystroke thread
    char m_line[1025] = {}; // the line being typed: at most 1024 characters and a NUL
    int m_lineLength = 0;
    std::atomic<bool> m_stop{false};
    CCommandProcessor m_processor;
    bool m_syncDue = false;
    bool m_endedOnFailure = false;
    bool m_listStale = false;     // a presence event changed the cache since the last paint
    bool m_repaintPosted = false; // a WM_REPAINT_LIST is queued
};
