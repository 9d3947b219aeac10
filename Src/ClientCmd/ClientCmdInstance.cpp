#include "ClientCmdInstance.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "CacheDatabase.h"
#include "ConsolePrompts.h"
#include "MemoryStop.h"
#include "PrintableText.h"
#include "Result.h"
#include "StringFormat.h"
#include "TerminalGuard.h"
#include "ThreadStart.h"
#include "TraceLog.h"
#include "TraceScope.h"

namespace {

constexpr const char* kConnecting = "Connecting to Corvantis Client Service.";
constexpr const char* kNoService =
    "No Corvantis Client Service answers on this computer (error 0X%X): is cvservice running? "
    "Trying again every second.";
// The console's own attempt failed (no descriptor left, say): a service may
// well be running.
constexpr const char* kCannotReachService =
    "The console cannot reach the Corvantis Client Service: %s (error 0X%X). Trying again every second.";

// The refusals by the server that have a message of their own.
const char* RefusalMessage(HRESULT hr)
{
    switch (static_cast<uint32_t>(hr)) {
    case 0x80820003u: return "The application vesion is not compatible with the server.(0X%X)";
    case 0x80820105u: return "The system could not sign you in. Make sure your username and password are correct.(0X%X)";
    case 0x80820106u: return "The server has exceeded the maximum number of allowed computers.(0X%X)";
    case 0x80820107u: return "The server has exceeded the maximum number of allowed connections.(0X%X)";
    default: return "Sign in failed, error 0X%X.";
    }
}

// A refusal by the server (0x8082xxxx): the service has dropped the
// credentials, so no later report would ever sign this user in.
bool IsServerRefusal(HRESULT hr) { return (static_cast<uint32_t>(hr) & 0xFFFF0000u) == 0x80820000u; }

// The service's server link was lost under a request: the service signs in
// again by itself, and the next sign-in report synchronises.
bool IsLostServerLink(HRESULT hr) { return hr == E_SOCKET_NOTCONN || hr == E_SOCKET_NOSERVER; }

// A failure for want of memory, the cache's included.
bool IsNoMemory(HRESULT hr) { return hr == E_OUTOFMEMORY || hr == HRESULT_FROM_SQLITE(SQLITE_NOMEM); }

// The server's answer to a password change whose old password is not the user's.
constexpr HRESULT kOldPasswordWrong = CV_HR(0x80820001);

constexpr const char* kCannotConnect = "Cannot connect to Corvantis Server due to error 0X%X. Automatically retry.";

const char* EditionLetter(const std::string& edition)
{
    if (edition.empty()) return "";
    if (edition == "WIN") return "W";
    if (edition == "MAC") return "M";
    if (edition == "LIN") return "L";
    if (edition == "FBS") return "F";
    if (edition == "AND") return "A";
    return "O";
}

} // namespace

std::string FormatComputerLine(const OMComputerInfo& computer, bool internal)
{
    std::string address = "(offline)";
    if (computer.VirtualIP != 0 && computer.VirtualIP != 0xFFFFFFFF) {
        struct in_addr in;
        in.s_addr = computer.VirtualIP;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &in, text, sizeof text);
        address = text;
    }
    std::string name = PrintableText(computer.DisplayName());
    if (internal)
        return StringPrintf("%s %-16s%s\n", EditionLetter(computer.SoftwareEdition), address.c_str(), name.c_str());
    return StringPrintf("  %-16s%s\n", address.c_str(), name.c_str());
}

CClientCmdInstance::~CClientCmdInstance()
{
    _StopKeystrokeThread();
    WipeText(m_password);
    memset(m_line, 0, sizeof m_line);
    _DropHeldLines();
}

HRESULT CClientCmdInstance::Initialize(const std::string& user, const std::string& password,
                                       const std::string& domain)
{
    CTraceScope scope("CClientCmdInstance::Initialize");
    m_userName = user;
    m_password = password;
    m_domain = domain;
    m_stop = false;
    m_endedOnFailure = false;
    HRESULT hr = CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE);
    if (FAILED(hr)) return scope.Result(hr);
    hr = ClientOMModule::Initialize(this);
    if (FAILED(hr)) return scope.Result(hr);
    m_wake = eventfd(0, EFD_CLOEXEC);
    if (m_wake < 0) return scope.Result(HRESULT_FROM_ERRNO(errno));
    m_cutRequest = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_cutRequest < 0) return scope.Result(HRESULT_FROM_ERRNO(errno));
    m_readOn = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_readOn < 0) return scope.Result(HRESULT_FROM_ERRNO(errno));
    m_terminalInput = isatty(STDIN_FILENO) != 0;
    if (pipe2(m_interrupt, O_CLOEXEC | O_NONBLOCK) != 0) return scope.Result(HRESULT_FROM_ERRNO(errno));
    CTerminalGuard::SetInterruptFd(m_interrupt[1]);
    if (pipe2(m_continued, O_CLOEXEC | O_NONBLOCK) != 0) return scope.Result(HRESULT_FROM_ERRNO(errno));
    CTerminalGuard::SetContinueFd(m_continued[1]);
    m_terminalSignals = std::make_unique<CTerminalGuard>();
    hr = StartThread(&m_keystrokeThread, [this] { RunOrStopForMemory("keystroke thread", [this] { _ThreadProc(); }); });
    if (FAILED(hr)) return scope.Result(hr);
    PaintStatusScreen("%s", kConnecting);
    return scope.Result(S_OK);
}

void CClientCmdInstance::Uninitialize()
{
    CTraceScope scope("CClientCmdInstance::Uninitialize");
    _StopKeystrokeThread();
    ClientOMModule::Uninitialize();
}

void CClientCmdInstance::_StopKeystrokeThread()
{
    m_stop = true;
    if (m_wake >= 0) {
        uint64_t one = 1;
        ssize_t n = write(m_wake, &one, sizeof one);
        (void)n;
    }
    if (m_keystrokeThread.joinable()) m_keystrokeThread.join();
    if (m_wake >= 0) {
        close(m_wake);
        m_wake = -1;
    }
    for (int* fd : {&m_cutRequest, &m_readOn}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    m_terminalSignals.reset();
    if (m_interrupt[1] >= 0) CTerminalGuard::SetInterruptFd(-1);
    if (m_continued[1] >= 0) CTerminalGuard::SetContinueFd(-1);
    for (int* pipe : {m_interrupt, m_continued}) {
        for (int i = 0; i < 2; i++) {
            if (pipe[i] >= 0) close(pipe[i]);
            pipe[i] = -1;
        }
    }
}

void CClientCmdInstance::Shutdown()
{
    m_ending = true;
    PostMessage(m_hWnd, WM_CLOSE, 0, 0);
}

void CClientCmdInstance::_EndOnFailure()
{
    m_endedOnFailure = true;
    Shutdown();
}

// The keystroke thread: every byte of fd 0 becomes one WM_KEYSTROKE. It waits
// with poll() on fd 0 and the wake descriptor, so Uninitialize ends it at once.
// When fd 0 can give no more, or the terminal hung up (SIGHUP), it posts
// WM_CONSOLE_END_OF_INPUT and ends: read again, /dev/null or a hung-up
// terminal would answer at once for ever.
void CClientCmdInstance::_ThreadProc()
{
    HWND hwnd = m_hWnd;
    // A cut waits until fd 0 has nothing complete to give: a line or a Ctrl-D
    // (the end of input) read raw would lose its end.
    bool cutDue = false;
    while (!m_stop) {
        struct pollfd fds[6] = {{STDIN_FILENO, POLLIN, 0},
                                {m_wake, POLLIN, 0},
                                {m_interrupt[0], POLLIN, 0},
                                {ConsoleHangUpFd(), POLLIN, 0},
                                {m_cutRequest, POLLIN, 0},
                                {m_continued[0], POLLIN, 0}};
        int r = poll(fds, 6, cutDue ? 0 : -1);
        if (r == 0 && cutDue) {
            cutDue = false;
            if (!_CutTypedLine(hwnd)) return;
            continue;
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            g_TraceLog.TraceW(TRACE_CAT_ALL, "Keystroke thread: poll failed, errno %d", errno);
            PostMessage(hwnd, WM_CONSOLE_END_OF_INPUT, 0, INPUT_END_LOST);
            return;
        }
        if (fds[1].revents || m_stop) return;
        if (fds[2].revents) {
            char drained[16];
            while (read(m_interrupt[0], drained, sizeof drained) > 0) {
            }
            PostMessage(hwnd, WM_CONSOLE_INTERRUPT, 0, 0);
        }
        if (fds[5].revents) {
            char drained[16];
            while (read(m_continued[0], drained, sizeof drained) > 0) {
            }
            PostMessage(hwnd, WM_CONSOLE_CONTINUED, 0, 0);
        }
        if (fds[3].revents) {
            g_TraceLog.Trace("Keystroke thread: the terminal hung up");
            PostMessage(hwnd, WM_CONSOLE_END_OF_INPUT, 0, INPUT_END_LOST);
            return;
        }
        if (fds[4].revents) {
            uint64_t requests = 0;
            ssize_t n = read(m_cutRequest, &requests, sizeof requests);
            (void)n; // several requests are one cut
            cutDue = true;
        }
        if (!fds[0].revents) {
            if (cutDue) {
                cutDue = false;
                if (!_CutTypedLine(hwnd)) return;
            }
            continue;
        }
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n == 0 && m_terminalInput) {
            if (_AskEndOfInput(hwnd)) continue;
            return;
        }
        if (n <= 0) {
            if (n == 0)
                g_TraceLog.Trace("Keystroke thread: end of input");
            else
                g_TraceLog.TraceW(TRACE_CAT_ALL, "Keystroke thread: read failed, errno %d", errno);
            PostMessage(hwnd, WM_CONSOLE_END_OF_INPUT, 0, n == 0 ? INPUT_END_OF_FILE : INPUT_END_LOST);
            return;
        }
        PostMessage(hwnd, WM_KEYSTROKE, static_cast<WPARAM>(static_cast<int>(c)), 0);
    }
}

// In canonical mode the line being typed stays in the terminal's line editor
// until it ends, out of the console's reach. With ICANON off for a moment it
// can be read: what comes after the last '\n' is that line (complete lines
// before it are plain keystrokes). Only the foreground process touches the
// terminal's mode (a background one would be stopped by SIGTTOU).
bool CClientCmdInstance::_CutTypedLine(HWND hwnd)
{
    std::string pending;
    if (tcgetpgrp(STDIN_FILENO) == getpgrp()) {
        // ICANON, and only it, is off while the guard holds it; a password
        // prompt that turns echo off meanwhile keeps it off. The guard holds
        // it only when the terminal had its line editor (reads return at once).
        CTerminalGuard raw;
        if (raw.ClearLocalFlags(ICANON)) {
            char chunk[256];
            // A line editor holds at most 4095 bytes; the bound keeps a
            // flood from holding the thread here.
            for (ssize_t n; pending.size() < 16384 && (n = read(STDIN_FILENO, chunk, sizeof chunk)) > 0;)
                pending.append(chunk, static_cast<size_t>(n));
            memset(chunk, 0, sizeof chunk);
        }
    }
    // A Ctrl-D that came meanwhile reads raw as a NUL ending the editor's line
    // without a '\n': at the start of that line it is the end of input; after
    // typed bytes it only handed them over, and they stay the line being typed.
    size_t end = pending.size();
    bool ended = false;
    for (size_t i = 0, editorLine = 0; i < pending.size(); i++) {
        if (pending[i] == '\n' || pending[i] == '\0') {
            if (pending[i] == '\0' && i == editorLine) {
                end = i;
                ended = true;
                break;
            }
            editorLine = i + 1;
        }
    }
    size_t lastNewline = pending.rfind('\n', end == 0 ? 0 : end - 1);
    size_t typed = lastNewline == std::string::npos || lastNewline >= end ? 0 : lastNewline + 1;
    size_t moved = 0;
    for (size_t i = 0; i < end; i++) {
        if (pending[i] == '\0') continue;
        if (i >= typed) moved++;
        PostMessage(hwnd, WM_KEYSTROKE, static_cast<WPARAM>(static_cast<int>(pending[i])), i >= typed ? 1 : 0);
    }
    WipeText(pending);
    PostMessage(hwnd, WM_CONSOLE_LINE_CUT, moved, 0);
    return !ended || _AskEndOfInput(hwnd);
}

bool CClientCmdInstance::_AskEndOfInput(HWND hwnd)
{
    g_TraceLog.Trace("Keystroke thread: Ctrl-D at an empty line");
    PostMessage(hwnd, WM_CONSOLE_END_OF_INPUT, 0, INPUT_END_CTRL_D);
    struct pollfd fds[2] = {{m_readOn, POLLIN, 0}, {m_wake, POLLIN, 0}};
    while (!m_stop) {
        int r = poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || fds[1].revents) return false;
        uint64_t verdicts = 0;
        if (read(m_readOn, &verdicts, sizeof verdicts) == sizeof verdicts) return true;
    }
    return false;
}

void CClientCmdInstance::_CutTypedLineSoon()
{
    if (!m_terminalInput || m_cutRequest < 0) return;
    uint64_t one = 1;
    ssize_t n = write(m_cutRequest, &one, sizeof one);
    (void)n; // a full counter is a cut already asked for
}

void CClientCmdInstance::_OnLineCut(size_t moved)
{
    if (moved != 0) g_TraceLog.Trace("%zu bytes typed before the screen was painted are the console's now", moved);
    // Nothing was being typed when the console left the list screen: there is
    // no line to drop, and the next one is the user's (what was typed
    // unechoed since the cut goes with the password prompt). Nor does a line
    // dropped with the list screen reach past the next prompt shown (the
    // service or the link came back): all of it was typed before that prompt,
    // which shows none of it, and the line typed at the prompt is the next
    // one, whole.
    if (m_dropLine && (m_lineLength == 0 || m_promptShown)) _EndDroppedLine(false);
}

void CClientCmdInstance::_EndDroppedLine(bool lineEnded)
{
    if (m_lineLength != 0) {
        m_droppedLines++;
        g_TraceLog.Trace("A line typed when the list screen was left is dropped");
    }
    memset(m_line, 0, sizeof m_line);
    m_lineLength = 0;
    m_handOverDue = false;
    m_dropLine = false;
    if (m_hiddenLine) {
        m_hiddenLine = false;
        m_processor.HoldHiddenInput(false, !lineEnded);
    }
}

void CClientCmdInstance::_ShowScreenAgain()
{
    // The shell wrote on the screen while the console was stopped, and Ctrl-Z
    // dropped what the terminal's line editor held: the screen is painted
    // again, the list with the typed part the console holds after its
    // prompt, so that the screen shows what will be taken.
    if (m_ending) return;
    g_TraceLog.Trace("Continued: the screen is painted again");
    if (m_onList)
        PaintComputerListScreen();
    else if (!m_statusText.empty())
        PaintStatusScreen("%s", m_statusText.c_str());
}

LRESULT CClientCmdInstance::OnMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_KEYSTROKE) OnKeyStroke(static_cast<char>(wParam & 0xFF), lParam == 1);
    if (message == WM_CONSOLE_LINE_CUT) _OnLineCut(static_cast<size_t>(wParam));
    if (message == WM_REPAINT_LIST) {
        m_repaintPosted = false;
        if (m_listStale) PaintComputerListScreen();
    }
    if (message == WM_CONSOLE_INTERRUPT) _CancelHiddenDialog();
    if (message == WM_CONSOLE_CONTINUED) _ShowScreenAgain();
    if (message == WM_CONSOLE_END_OF_INPUT) OnEndOfInput(static_cast<EInputEnd>(lParam));
    if (message == WM_TAKE_HELD_LINES) {
        m_takePosted = false;
        _TakeHeldLines();
    }
    return 0;
}

void CClientCmdInstance::OnKeyStroke(char c, bool shownAgain)
{
    if (c == 3 && _IsHiddenLine()) { // Ctrl-C from a terminal without signal keys
        _CancelHiddenDialog();
        return;
    }
    // A part the cut took out of the terminal awaits its hand-over; bytes the
    // terminal handed over itself (a Ctrl-D after them) spent it.
    m_handOverDue = shownAgain && c != '\n';
    if (m_dropLine) {
        if (c == '\n')
            _EndDroppedLine(true);
        else if (m_lineLength < static_cast<int>(CONSOLE_LINE_MAX))
            m_line[m_lineLength++] = c;
        return;
    }
    if (shownAgain && m_onList && !_IsHiddenLine() && c != '\n') {
        // Its echo went with the old screen.
        putchar(c);
        fflush(stdout);
    }
    if (c == '\n') {
        if (m_lineLength != 0) {
            std::string line(m_line, static_cast<size_t>(m_lineLength));
            memset(m_line, 0, sizeof m_line);
            m_lineLength = 0;
            _TakeLine(std::move(line));
        }
        return;
    }
    if (m_lineLength < static_cast<int>(CONSOLE_LINE_MAX)) m_line[m_lineLength++] = c;
}

void CClientCmdInstance::OnEndOfInput(EInputEnd how)
{
    if (how == INPUT_END_CTRL_D && m_handOverDue) {
        // For the user that part is typed on the line: this Ctrl-D hands it
        // over, as the line editor does, and the next one at an empty line ends.
        m_handOverDue = false;
        g_TraceLog.Trace("Ctrl-D handed over the typed part the console holds; the input goes on");
        uint64_t one = 1;
        ssize_t n = write(m_readOn, &one, sizeof one);
        (void)n;
        return;
    }
    // The console is on its way out: nothing may stop it on the terminal now.
    CTerminalGuard::Leave();
    // A script's last command need not end with a newline: the end of its
    // file ends it. A line typed at a terminal ends with Enter only: a part
    // of it that a Ctrl-D, a hang-up or a lost terminal cuts short was never
    // submitted (half a confirmation of a new password is no answer), and
    // never runs. Nobody is left to end a password line: it goes, and so does
    // its unechoed part still in the terminal, as echo comes back, so that
    // nothing of it reaches whoever reads the terminal next.
    if (m_dropLine) {
        _EndDroppedLine(false);
    } else if (m_lineLength != 0 && how == INPUT_END_OF_FILE) {
        OnKeyStroke('\n');
    } else if (m_lineLength != 0) {
        g_TraceLog.Trace("End of input before Enter: the %d bytes of the line being typed never run", m_lineLength);
        memset(m_line, 0, sizeof m_line);
        m_lineLength = 0;
        m_handOverDue = false;
        m_unendedLine = true;
    }
    if (_IsHiddenLine() && m_processor.EndDialog()) g_TraceLog.Trace("End of input at a password: its dialog ends");
    m_inputEnded = true;
    if (IsRegisterMode()) {
        g_TraceLog.Trace("End of input: -register ends after its sign-in");
        return;
    }
    g_TraceLog.Trace("End of input: the console ends as on quit once %zu held lines are taken", m_held.size());
    if (m_stalled)
        _SetStalled(true);
    else
        _TakeHeldLines();
}

bool CClientCmdInstance::_IsReady() const { return m_promptShown && !ClientOMModule::IsBusy(); }

void CClientCmdInstance::_TakeLine(std::string line)
{
    if (m_ending) {
        WipeText(line);
        return;
    }
    bool quit = strcasecmp(line.c_str(), "quit") == 0;
    if (m_held.empty() && (quit || _IsReady())) {
        OnCommand(line);
        WipeText(line);
        return;
    }
    m_held.push_back(std::move(line));
}

void CClientCmdInstance::_TakeHeldLines()
{
    while (!m_ending && !m_held.empty() && _IsReady()) {
        std::string line = std::move(m_held.front());
        m_held.pop_front();
        OnCommand(line);
        WipeText(line);
    }
    if (m_inputEnded && !m_ending && m_held.empty() && _IsReady() && !IsRegisterMode()) {
        g_TraceLog.Trace("End of input: all read was taken, the console ends as on quit");
        Shutdown();
    }
}

void CClientCmdInstance::_DropHeldLines()
{
    for (std::string& line : m_held) WipeText(line);
    m_held.clear();
}

void CClientCmdInstance::_SetStalled(bool stalled)
{
    m_stalled = stalled;
    if (!stalled || !m_inputEnded || m_ending || IsRegisterMode()) return;
    // Nothing will answer and nobody can type "quit": the end of input ends
    // the console now, on a failure when what was asked for was not done.
    m_droppedLines += m_held.size();
    bool undone = !m_listed || m_droppedLines != 0;
    g_TraceLog.Trace("End of input while waiting for the service or the server: ends%s",
                     undone ? " on a failure" : "");
    _DropHeldLines();
    if (undone)
        _EndOnFailure();
    else
        Shutdown();
}

void CClientCmdInstance::OnCommand(const std::string& line)
{
    if (line.empty() || line[0] == '\0') return;
    if (strcasecmp(line.c_str(), "quit") == 0) {
        Shutdown();
        return;
    }
    // This prompt took its line; the next one is shown by the repaint, or by
    // the report that ends what the line started.
    m_promptShown = false;
    bool repaint = false;
    m_processor.OnInput(line.c_str(), &repaint);
    if (repaint)
        PaintComputerListScreen();
    else if (m_onList && !ClientOMModule::IsBusy())
        m_promptShown = true; // the question on the screen still awaits its answer
}

void CClientCmdInstance::_RepaintComputerListSoon()
{
    m_listStale = true;
    if (m_repaintPosted) return;
    if (PostMessage(m_hWnd, WM_REPAINT_LIST, 0, 0))
        m_repaintPosted = true;
    else
        PaintComputerListScreen(); // the loop is ending; nothing is coalesced then
}

void CClientCmdInstance::_CancelHiddenDialog()
{
    if (m_hiddenLine) {
        // The rest of a password whose dialog has ended: Ctrl-C ends it as a
        // line typed for nothing.
        memset(m_line, 0, sizeof m_line);
        m_lineLength = 0;
        _EndDroppedLine(false);
        return;
    }
    if (!m_processor.IsHiddenInput()) return; // the prompt is gone already
    memset(m_line, 0, sizeof m_line);
    m_lineLength = 0;
    m_handOverDue = false;
    // As "cancel", with what was typed unechoed and is unread dropped as echo
    // comes back (a terminal without signal keys keeps it in its line).
    m_processor.EndDialog();
    PaintComputerListScreen();
}

void CClientCmdInstance::_LeaveDialog()
{
    // What was typed for the list screen goes with it, up to the end of the
    // line being typed (a terminal's part of it comes with the cut that the
    // next paint asks for); lines typed before it was ever shown (a session
    // read in one go) wait for the next one. Held lines dropped never ran:
    // the console will end on a failure.
    if (m_onList) {
        if (m_lineLength != 0 || m_terminalInput) m_dropLine = true;
        if (!m_held.empty()) g_TraceLog.Trace("%zu lines held for the list screen are dropped", m_held.size());
        m_droppedLines += m_held.size();
        _DropHeldLines();
    }
    // A password half typed keeps echo off until its line ends or is dropped.
    if (m_dropLine && m_processor.IsHiddenInput() && !m_hiddenLine) {
        m_hiddenLine = true;
        m_processor.HoldHiddenInput(true);
    }
    if (m_processor.EndDialog()) g_TraceLog.Trace("The dialog under way ends with the list screen");
}

void CClientCmdInstance::PaintComputerListScreen()
{
    m_listStale = false;
    m_onList = true;
    m_promptShown = false;
    printf("\033[H\033[J");
    PrintMarker("#");
    GUID local = GUID_NULL;
    OMComputerInfo self;
    HRESULT hr = ClientOMModule::GetLocalComputerId(local);
    if (SUCCEEDED(hr)) hr = ClientOMModule::GetComputerById(local, &self);
    std::string name = SUCCEEDED(hr) ? self.DisplayName() : std::string();
    if (name.empty()) {
        char host[1024] = {};
        gethostname(host, sizeof host - 1);
        name = host;
    }
    printf("Corvantis Network Explorer - %s@%s\n", PrintableText(m_userName).c_str(), PrintableText(name).c_str());
    PrintMarker("#");
    if (FAILED(hr)) {
        if (IsNoMemory(hr)) RequestMemoryStop("list screen");
        PrintMarker("#");
        fflush(stdout);
        _CutTypedLineSoon();
        return;
    }
    std::vector<GUID> categories;
    hr = ClientOMModule::GetCategoryIds(&categories);
    for (size_t i = 0; SUCCEEDED(hr) && i < categories.size(); i++) {
        OMCategoryInfo category;
        hr = ClientOMModule::GetCategoryById(categories[i], &category);
        if (FAILED(hr)) break;
        printf("\n> %s\n", PrintableText(category.Name).c_str());
        std::vector<GUID> computers;
        hr = ClientOMModule::GetCategoryComputers(categories[i], &computers);
        for (size_t j = 0; SUCCEEDED(hr) && j < computers.size(); j++) {
            OMComputerInfo computer;
            hr = ClientOMModule::GetComputerById(computers[j], &computer);
            if (SUCCEEDED(hr)) fputs(FormatComputerLine(computer, IsInternalMode()).c_str(), stdout);
        }
    }
    PrintMarker("#");
    if (FAILED(hr)) {
        g_TraceLog.TraceW(TRACE_CAT_ALL, "List screen stopped at a failed query (0x%08X)", static_cast<unsigned>(hr));
        // Without memory for the cache, no list and no prompt will come, and
        // every line typed would wait for them: the console stops instead.
        if (IsNoMemory(hr)) RequestMemoryStop("list screen");
        fflush(stdout);
        _CutTypedLineSoon();
        return;
    }
    m_processor.PrintPrompt();
    m_promptShown = true;
    m_listed = true;
    // The part of the line typed before this screen, shown again after its
    // prompt; the terminal's own part follows with the cut.
    if (m_terminalInput && m_lineLength != 0 && !m_dropLine && !_IsHiddenLine())
        fwrite(m_line, 1, static_cast<size_t>(m_lineLength), stdout);
    fflush(stdout);
    _CutTypedLineSoon();
    if ((!m_held.empty() || m_inputEnded) && !m_takePosted && PostMessage(m_hWnd, WM_TAKE_HELD_LINES, 0, 0))
        m_takePosted = true;
}

bool CClientCmdInstance::_Synchronize()
{
    HRESULT hr = ClientOMModule::Synchronize();
    if (SUCCEEDED(hr)) {
        m_syncDue = false;
        return true;
    }
    if (hr == E_UNEXPECTED) {
        g_TraceLog.Trace("Synchronisation refused for now, started after the running operation");
        m_syncDue = true;
        return true;
    }
    _LeaveDialog();
    PaintStatusScreen("Synchronization failed, error 0X%X.", static_cast<unsigned>(hr));
    _EndOnFailure();
    return false;
}

void CClientCmdInstance::PaintStatusScreen(const char* format, ...)
{
    m_listStale = false; // this screen replaces the list; a later event paints it again
    m_onList = false;
    m_promptShown = false;
    printf("\033[H\033[J");
    printf("Corvantis Network Explorer (%s)\n\n", "Professional");
    char message[1024] = {};
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    printf("%s\n", message);
    m_statusText = message;
    fflush(stdout);
    _CutTypedLineSoon();
}

void CClientCmdInstance::OnServiceStatusChanged(BOOL disconnected, HRESULT hr)
{
    CTraceScope scope("CClientCmdInstance::OnServiceStatusChanged");
    _LeaveDialog();
    if (disconnected) {
        if (hr == E_SOCKET_NOSERVER)
            PaintStatusScreen("%s\n\n%s", kConnecting, StringPrintf(kNoService, static_cast<unsigned>(hr)).c_str());
        else if (FAILED(hr))
            PaintStatusScreen("%s\n\n%s", kConnecting,
                              StringPrintf(kCannotReachService, FailureWords(hr, "the attempt failed").c_str(),
                                           static_cast<unsigned>(hr))
                                  .c_str());
        else
            PaintStatusScreen("%s", kConnecting);
        _SetStalled(true);
        return;
    }
    _SetStalled(false);
    g_TraceLog.Trace("Connected to service, start signin");
    hr = ClientOMModule::SignIn(m_userName, m_password, m_domain);
    if (FAILED(hr) && hr != E_PENDING) {
        PaintStatusScreen("Sign in failed, error 0X%X.", static_cast<unsigned>(hr));
        _EndOnFailure();
        return;
    }
    PaintStatusScreen("Signing in.");
}

void CClientCmdInstance::OnPasswordChanged(const std::string& newPassword)
{
    // Every later sign-in, after the service or its link returns, uses it.
    g_TraceLog.Trace("Password changed: later sign-ins use the new one");
    WipeText(m_password);
    m_password = newPassword;
}

void CClientCmdInstance::OnPasswordChangeFailed(HRESULT)
{
    m_passwordChangeFailed = true;
}

void CClientCmdInstance::OnSignInStatusChanged(BOOL signedIn, HRESULT hr)
{
    CTraceScope scope("CClientCmdInstance::OnSignInStatusChanged");
    if (signedIn) {
        if (IsRegisterMode()) {
            g_TraceLog.Trace("User signed in, shutdown");
            PaintStatusScreen("Registered successfully.");
            Shutdown();
            return;
        }
        g_TraceLog.Trace("User signed in, start synchronize");
        _SetStalled(false);
        _Synchronize();
        return;
    }
    _LeaveDialog();
    if (IsServerRefusal(hr)) {
        PaintStatusScreen(RefusalMessage(hr), static_cast<unsigned>(hr));
        _EndOnFailure();
        return;
    }
    PaintStatusScreen(kCannotConnect, static_cast<unsigned>(hr));
    _SetStalled(true);
}

void CClientCmdInstance::OnOperationComplete(HRESULT hr)
{
    CTraceScope scope("CClientCmdInstance::OnOperationComplete");
    bool passwordChange = m_passwordChangeFailed;
    m_passwordChangeFailed = false;
    if (IsLostServerLink(hr)) {
        // As for a sign-in lost with the link: wait for the next report.
        _LeaveDialog();
        PaintStatusScreen(kCannotConnect, static_cast<unsigned>(hr));
        _SetStalled(true);
        return;
    }
    if (FAILED(hr)) {
        _LeaveDialog();
        // What failed is said: a wrong old password is no failed synchronisation.
        if (passwordChange && hr == kOldPasswordWrong)
            PaintStatusScreen("The old password is not correct; the password was not changed (error 0X%X).",
                              static_cast<unsigned>(hr));
        else if (passwordChange)
            PaintStatusScreen("The password was not changed, error 0X%X.", static_cast<unsigned>(hr));
        else
            PaintStatusScreen("Synchronization failed, error 0X%X.", static_cast<unsigned>(hr));
        _EndOnFailure();
        return;
    }
    if (m_syncDue) {
        g_TraceLog.Trace("Operation complete, start the synchronize that is due");
        if (!_Synchronize()) return;
        if (!m_syncDue) {
            PaintStatusScreen("Synchronizing computer list.");
            return;
        }
    }
    g_TraceLog.Trace("Sync succeeded. printing computer list");
    PaintComputerListScreen();
}

void CClientCmdInstance::OnComputerStatusChanged(BYTE status)
{
    CTraceScope scope("CClientCmdInstance::OnComputerStatusChanged");
    if (status == 2) {
        g_TraceLog.Trace("Computer status changed, start synchronize");
        if (_Synchronize() && !m_syncDue) PaintStatusScreen("Synchronizing computer list.");
        return;
    }
    if (status == 0 || status == 1) {
        // A burst of events (thousands a second from a busy server) costs one
        // paint, and keystrokes are not kept waiting behind one paint each.
        g_TraceLog.Trace("Peer computer online status changed. refresh computer list");
        _RepaintComputerListSoon();
    }
}
