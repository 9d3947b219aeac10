#include "TerminalGuard.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// The ending signals first, then the two of job control.
const int kSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT};

struct termios g_saved;                   // the mode to restore
struct termios g_applied;                 // the guard's own mode (g_saved until changed)
volatile sig_atomic_t g_armed = 0;        // g_saved is valid and must be restored
volatile sig_atomic_t g_interruptFd = -1; // where SIGINT goes instead of ending the process
bool g_atexitRegistered = false;

void Restore()
{
    if (g_armed) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
        g_armed = 0;
    }
}

// The process ends: the mode goes back, and when the guard's own mode hid
// what was typed, the unread rest of it goes too (after the mode, so nothing
// typed unechoed can slip in between). Async-signal-safe.
void RestoreAtEnd()
{
    if (!g_armed) return;
    bool hidden = (g_applied.c_lflag & ECHO) == 0;
    Restore();
    if (hidden) tcflush(STDIN_FILENO, TCIFLUSH);
}

void OnSignal(int sig);

void Install(int sig, struct sigaction* previous)
{
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // SIGTSTP stops the process from inside its own handler: not deferred.
    action.sa_flags = sig == SIGTSTP ? SA_NODEFER : 0;
    sigaction(sig, &action, previous);
}

// Every call here is async-signal-safe; errno is kept for the interrupted code.
void OnSignal(int sig)
{
    int savedErrno = errno;
    if (sig == SIGINT && g_interruptFd >= 0) {
        const char ctrlC = 3;
        ssize_t n = write(g_interruptFd, &ctrlC, 1);
        (void)n; // a full pipe already holds a Ctrl-C
    } else if (sig == SIGTSTP) {
        // The shell gets the terminal back as it was, then the process stops
        // with SIGTSTP's own action; it goes on here once continued.
        if (g_armed) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
        struct sigaction stop = {};
        stop.sa_handler = SIG_DFL;
        sigemptyset(&stop.sa_mask);
        sigaction(SIGTSTP, &stop, nullptr);
        raise(SIGTSTP);
        Install(SIGTSTP, nullptr);
        if (g_armed) tcsetattr(STDIN_FILENO, TCSANOW, &g_applied);
    } else if (sig == SIGCONT) {
        // Also after a stop this guard did not see (SIGSTOP, SIGTTIN).
        if (g_armed) tcsetattr(STDIN_FILENO, TCSANOW, &g_applied);
    } else {
        RestoreAtEnd(); // tcsetattr and tcflush are async-signal-safe
        signal(sig, SIG_DFL);
        raise(sig);
    }
    errno = savedErrno;
}

} // namespace

int CTerminalGuard::SetInterruptFd(int fd)
{
    int previous = g_interruptFd;
    g_interruptFd = fd;
    return previous;
}

void CTerminalGuard::DiscardInput()
{
    if (isatty(STDIN_FILENO)) tcflush(STDIN_FILENO, TCIFLUSH);
}

CTerminalGuard::CTerminalGuard()
{
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
    g_applied = g_saved;
    m_terminal = true;
    if (!g_atexitRegistered) {
        atexit(RestoreAtEnd);
        g_atexitRegistered = true;
    }
    g_armed = 1;
    for (int i = 0; i < kSignalCount; i++) {
        // Only a signal left to its default action is taken: one the program
        // ignores (SIGHUP under nohup) stays ignored, and one it handles
        // (SIGHUP as the end of input) keeps its handler, which ends the read;
        // the guard's end then restores the mode.
        struct sigaction current = {};
        m_installed[i] = sigaction(kSignals[i], nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
                         current.sa_handler == SIG_DFL;
        if (m_installed[i]) Install(kSignals[i], &m_previous[i]);
    }
}

CTerminalGuard::~CTerminalGuard()
{
    if (!m_terminal) return;
    Restore();
    for (int i = 0; i < kSignalCount; i++) {
        if (m_installed[i]) sigaction(kSignals[i], &m_previous[i], nullptr);
    }
}

bool CTerminalGuard::ClearLocalFlags(tcflag_t flags)
{
    if (!m_terminal) return false;
    struct termios mode = g_saved;
    mode.c_lflag &= ~flags;
    g_applied = mode; // what a resume applies again
    if (tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0) return true;
    g_applied = g_saved;
    return false;
}
