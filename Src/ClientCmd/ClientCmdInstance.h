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
// Lines typed ahead (a pipe, a file, a fast typist) are kept in order: a line
// is taken at once only by a prompt on the screen with nothing under way (the
// list screen's question, no sign-in, synchronisation or change running);
// otherwise it is held, and each later prompt takes the next held line, so a
// session read in one go runs as if typed at each prompt. "quit" with nothing
// held before it ends the console at once, as ever.
//
// The end of the console's input (Ctrl-D at an empty line, /dev/null, a pipe
// whose writer closed, a closed input, a terminal that hung up) ends the
// console as "quit" does, once the sign-in and every line read before it have
// been taken. Only Enter submits a line typed at a terminal: a part of one
// that the input's end, a hang-up or a lost terminal cuts short never runs,
// whatever prompt it answers, and counts as a line read that never ran
// (the last line of a file or pipe needs no '\n': the end of the file ends
// it). A refused
// sign-in still ends it on a failure. When the console has nothing left that
// would answer (it waits for a service not found or lost, or for the server
// link to come back),
// the end of input ends it at once: on a failure when it never got signed in
// or lines read were never taken. Only "-register" runs on, to the end of its
// sign-in, since it needs no input.
//
// A screen that is painted over a line still being typed at a terminal does
// not hide it: the terminal's line editor hands over what it holds (the
// keystroke thread reads the terminal raw for a moment, a change of the
// terminal's mode made and given back through CTerminalGuard, the mode's one
// owner), and the line is shown again after the new prompt, so what the
// screen shows is what is taken. The same after Ctrl-Z and fg: on SIGCONT the
// screen is painted again. The part taken out of the line editor is, for the
// user, still typed on that line: one Ctrl-D then only hands it over, as the
// line editor does with typed text, and only a Ctrl-D at an empty line ends
// the input. When the console leaves the list screen, the line being typed
// is dropped up to its end, or up to the next prompt shown when that comes
// first (the line typed at that prompt is the user's next, whole); a
// password line keeps echo off until then, and when it does not end with
// Enter (Ctrl-C, the end of input, the next prompt) what was typed unechoed
// and is unread goes as echo comes back.
//
// Lines read and never run (held lines dropped with the list screen, a line
// dropped up to its end, a part without its Enter) end the console on a
// failure, whatever ends it.
//
// Threads: the keystroke thread reads fd 0 (read(2), never stdio) and only
// posts WM_KEYSTROKE, WM_CONSOLE_INTERRUPT for each Ctrl-C that the terminal
// guard of a hidden prompt turned into a byte on the interrupt pipe,
// WM_CONSOLE_CONTINUED for each SIGCONT, and WM_CONSOLE_END_OF_INPUT when fd 0
// can give no more (its end, a read error other than EINTR and EAGAIN such as
// EIO after a hang-up, or SIGHUP), after which it ends. A Ctrl-D at the
// terminal's empty line is asked about instead: the thread waits until the
// main thread says that it only handed a typed part over (m_readOn), or the
// input ended. It also ends when Uninitialize wakes it, and Uninitialize joins
// it, so it never outlives the object. Everything else runs on the main thread
// in window message handlers.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "ClientOM.h"
#include "CommandProcessor.h"
#include "MsgrWndBase.h"
#include "StaticSingleton.h"
#include "TerminalGuard.h"

// One byte read from the console: wParam is the byte as a signed char widened to int.
constexpr UINT WM_KEYSTROKE = WM_USER + 1; // 1025
// Posted to itself by the first presence event after a paint: taken after
// every report already queued, it paints the list once for the whole burst.
constexpr UINT WM_REPAINT_LIST = WM_USER + 2; // 1026
// Ctrl-C (SIGINT) while a hidden prompt is shown; no parameters.
constexpr UINT WM_CONSOLE_INTERRUPT = WM_USER + 3; // 1027
// Standard input can give no more; posted after the last WM_KEYSTROKE, once.
// lParam: how it ended (EInputEnd).
constexpr UINT WM_CONSOLE_END_OF_INPUT = WM_USER + 4; // 1028
// Posted to itself by a paint of the list's prompt while lines are held or
// the input ended: the held lines are taken after the report under way.
constexpr UINT WM_TAKE_HELD_LINES = WM_USER + 5; // 1029
// The keystroke thread took over the line typed at the terminal and not yet
// ended (its bytes came before as WM_KEYSTROKE with lParam 1); wParam is
// their count.
constexpr UINT WM_CONSOLE_LINE_CUT = WM_USER + 6; // 1030
// The console was continued (SIGCONT, after Ctrl-Z and fg): its screen is
// painted again. No parameters.
constexpr UINT WM_CONSOLE_CONTINUED = WM_USER + 7; // 1031

// How standard input ended.
enum EInputEnd {
    INPUT_END_OF_FILE = 0, // a file or pipe gave all it had: its last line needs no '\n'
    INPUT_END_CTRL_D = 1,  // a Ctrl-D at the terminal's empty line, which the main
                           // thread decides on (the keystroke thread waits for it)
    INPUT_END_LOST = 2,    // a hang-up (SIGHUP) or a read that failed (EIO)
};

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
    bool EndedOnFailure() const { return m_endedOnFailure || m_droppedLines != 0 || m_unendedLine; }
    // Lines read that never ran: dropped when the service or the server link
    // was lost before a prompt took them.
    size_t DroppedLines() const { return m_droppedLines; }
    // A line read in part never ran: the input ended before its Enter.
    bool UnendedLineDropped() const { return m_unendedLine; }

    // Clears the screen and prints the header and one formatted message.
    void PaintStatusScreen(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The header, the categories with their computers, then the current prompt.
    void PaintComputerListScreen();

    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    // `shownAgain`: a byte of a line typed before the screen was painted,
    // which the console shows again after the prompt.
    void OnKeyStroke(char c, bool shownAgain = false);
    // One line for the prompt on the screen: "quit" ends the console, any
    // other line goes to the command processor.
    void OnCommand(const std::string& line);
    // The input ended: the line still being typed is taken only when the end
    // of a file or pipe ends it, and dropped otherwise; then the console
    // ends as on "quit" once what was read is done (except with "-register").
    // A Ctrl-D at the terminal's empty line only hands over the typed part
    // that the console took out of the terminal, if it holds one not handed
    // over yet.
    void OnEndOfInput(EInputEnd how = INPUT_END_OF_FILE);

    // IClientOMCallback.
    void OnSignInStatusChanged(BOOL signedIn, HRESULT hr) override;
    void OnOperationComplete(HRESULT hr) override;
    void OnComputerStatusChanged(BYTE status) override;
    void OnServiceStatusChanged(BOOL disconnected, HRESULT hr) override;
    void OnPasswordChanged(const std::string& newPassword) override;
    void OnPasswordChangeFailed(HRESULT hr) override;

private:
    // A computer came online or went offline: the list is painted once the
    // reports queued now are read (WM_REPAINT_LIST), unless another screen is
    // painted before.
    void _RepaintComputerListSoon();
    void _ThreadProc();
    // Keystroke thread: moves the line typed and not ended out of the
    // terminal's line editor (WM_KEYSTROKE with lParam 1, then
    // WM_CONSOLE_LINE_CUT). FALSE when a Ctrl-D found in it at an empty line
    // ended the input (see _AskEndOfInput): the thread ends.
    bool _CutTypedLine(HWND hwnd);
    // Keystroke thread: a Ctrl-D at the terminal's empty line; the main
    // thread decides whether it ended the input. FALSE: it did, the thread ends.
    bool _AskEndOfInput(HWND hwnd);
    // A screen was painted: the typed part of the line goes to the console.
    void _CutTypedLineSoon();
    void _OnLineCut(size_t moved);
    // The line being typed is dropped up to its end, or up to the cut after
    // the next prompt shown (counted when not empty); a held password line
    // gets its echo back, with what is unread on the terminal dropped when
    // the line did not end with Enter (`lineEnded` false).
    void _EndDroppedLine(bool lineEnded);
    // After a stop: the screen shown is painted again.
    void _ShowScreenAgain();
    // Echo is off for the line being typed: a password prompt or the rest of one.
    bool _IsHiddenLine() const { return m_processor.IsHiddenInput() || m_hiddenLine; }
    void _StopKeystrokeThread();
    // Ends the console on a failure (the status screen tells which).
    void _EndOnFailure();
    // The console leaves the list screen: the line being typed is dropped and
    // the dialog under way ends.
    void _LeaveDialog();
    // Ctrl-C at a hidden prompt: its dialog is cancelled as by "cancel".
    void _CancelHiddenDialog();
    // A prompt awaits a line and nothing is under way that would change it.
    bool _IsReady() const;
    // A complete line: taken now when the console is ready and nothing is
    // held (or it is "quit" with nothing held), else held.
    void _TakeLine(std::string line);
    // Held lines to the prompts, one each while the console is ready; then,
    // once the input ended and all was taken, the console ends.
    void _TakeHeldLines();
    void _DropHeldLines();
    // The console waits for the service or the server link to return.
    // `stalled` true with the input ended ends it (see the class comment).
    void _SetStalled(bool stalled);
    // Starts a synchronisation; one refused as busy or not signed in is kept
    // due and started after the next completion. FALSE when the console ends.
    bool _Synchronize();

    std::string m_userName;
    std::string m_password; // never traced
    std::string m_domain;
    std::thread m_keystrokeThread;
    int m_wake = -1; // eventfd that ends the keystroke thread's wait
    int m_interrupt[2] = {-1, -1}; // pipe: the terminal guard's Ctrl-C bytes -> keystroke thread
    int m_cutRequest = -1; // eventfd: main thread -> keystroke thread, cut the typed line
    int m_readOn = -1;     // eventfd: main thread -> keystroke thread, a Ctrl-D only handed a part over
    int m_continued[2] = {-1, -1}; // pipe: a byte per SIGCONT -> keystroke thread
    // Holds nothing: keeps the terminal guards' signal handling armed while
    // the console runs (SIGCONT paints again; a stop, an ending signal or
    // exit during a cut gives the terminal its line editor back).
    std::unique_ptr<CTerminalGuard> m_terminalSignals;
    bool m_terminalInput = false; // fd 0 is a terminal with its own line editor
    char m_line[1025] = {}; // the line being typed: at most 1024 characters and a NUL
    int m_lineLength = 0;
    // The line being typed holds a part that a cut took out of the terminal
    // and that no Ctrl-D handed over since: the next Ctrl-D at the
    // terminal's empty line only hands it over.
    bool m_handOverDue = false;
    std::string m_statusText; // the status screen's message, painted again after a stop
    std::deque<std::string> m_held; // complete lines no prompt took yet, oldest first; wiped when dropped
    bool m_onList = false;      // the list screen is the one shown
    bool m_promptShown = false; // the list screen's question awaits a line
    bool m_listed = false;      // the list screen's question was shown once (signed in and synchronised)
    bool m_takePosted = false;  // a WM_TAKE_HELD_LINES is queued
    bool m_inputEnded = false;  // fd 0 gave all it had
    bool m_stalled = false;     // waits for the service or the server link: no report is due
    bool m_ending = false;      // Shutdown was called: no more lines are taken
    bool m_dropLine = false;    // the line being typed goes up to its end or the next prompt
    bool m_hiddenLine = false;  // ... and it is a password's: echo stays off
    size_t m_droppedLines = 0;  // lines read that never ran
    bool m_unendedLine = false; // a part of a line never ran: the input ended before its Enter
    std::atomic<bool> m_stop{false};
    CCommandProcessor m_processor;
    bool m_syncDue = false;
    bool m_passwordChangeFailed = false; // the completion on its way ends a password change
    bool m_endedOnFailure = false;
    bool m_listStale = false;     // a presence event changed the cache since the last paint
    bool m_repaintPosted = false; // a WM_REPAINT_LIST is queued
};
