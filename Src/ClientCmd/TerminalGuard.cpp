#include "TerminalGuard.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

// The ending signals first, then the two of job control.
const int kSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT};
constexpr int kSignalCount = 6;
constexpr int kTstp = 4; // SIGTSTP's place in kSignals
constexpr int kFlagBits = 32;

// The lock of the terminal's mode and of the fields below it, up to the two
// descriptors (taken as CModeLock, never directly).
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;
int g_holders[kFlagBits] = {};        // per local-mode flag bit: the guards that want it cleared
tcflag_t g_taken = 0;                 // the flags the owner cleared, and gives back
cc_t g_savedMin = 1, g_savedTime = 0; // VMIN and VTIME before ICANON was taken
int g_armed = 0;                      // guards alive; the handlers are installed while not 0
struct sigaction g_previous[kSignalCount];
bool g_installed[kSignalCount] = {}; // the owner's handler took the signal over
bool g_ended = false;                // the process ends: nothing is changed any more
bool g_atexitRegistered = false;

std::atomic<bool> g_leaving{false}; // the process is on its way out (Leave)
std::atomic<int> g_interruptFd{-1}; // where SIGINT goes while ECHO is held off
std::atomic<int> g_continueFd{-1};  // told of every SIGCONT

// Held for a few calls on the terminal at most. The terminal's signals are
// blocked in the holding thread, so no handler of the owner runs on it
// meanwhile (it would wait for itself); a handler on another thread waits its
// turn. Async-signal-safe.
class CModeLock {
public:
    CModeLock()
    {
        sigset_t block;
        sigemptyset(&block);
        for (int sig : kSignals) sigaddset(&block, sig);
        pthread_sigmask(SIG_BLOCK, &block, &m_previous);
        while (g_lock.test_and_set(std::memory_order_acquire)) {
            struct timespec pause = {0, 50 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    ~CModeLock()
    {
        g_lock.clear(std::memory_order_release);
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    CModeLock(const CModeLock&) = delete;
    CModeLock& operator=(const CModeLock&) = delete;

private:
    sigset_t m_previous;
};

constexpr tcflag_t Bit(int b) { return static_cast<tcflag_t>(1) << b; }

// `flags` cleared in `mode`; with ICANON, reads return at once.
void ClearIn(struct termios& mode, tcflag_t flags)
{
    mode.c_lflag &= ~flags;
    if (flags & ICANON) {
        mode.c_cc[VMIN] = 0;
        mode.c_cc[VTIME] = 0;
    }
}

// The rest of the helpers run under the lock. Each reads the terminal's mode
// as it is now and changes only the flags named.

// Whether the terminal may still be changed. On the way out only while it is
// the process's own: a background process group would change the mode the
// new foreground set (SIGTTOU is ignored by then, so the call would go
// through). A terminal that is not the controlling one (tcgetpgrp fails)
// stops nobody and stays the process's own.
bool MayChange()
{
    if (!g_leaving) return true;
    pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground < 0 || foreground == getpgrp();
}

// What was typed and is unread goes.
void DropUnread()
{
    if (MayChange()) tcflush(STDIN_FILENO, TCIFLUSH);
}

void GiveBack(tcflag_t flags)
{
    struct termios mode;
    if (!flags || !MayChange() || tcgetattr(STDIN_FILENO, &mode) != 0) return;
    mode.c_lflag |= flags;
    if (flags & ICANON) {
        mode.c_cc[VMIN] = g_savedMin;
        mode.c_cc[VTIME] = g_savedTime;
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &mode);
}

// After a stop: the shell may have set the terminal meanwhile.
void TakeAgain(tcflag_t flags)
{
    struct termios mode;
    if (!flags || !MayChange() || tcgetattr(STDIN_FILENO, &mode) != 0) return;
    ClearIn(mode, flags);
    tcsetattr(STDIN_FILENO, TCSANOW, &mode);
}

// The process ends: everything goes back, and when echo was held off, the
// unread rest of what was typed unechoed goes too (after echo is back, so
// nothing typed before that moment is left). Nothing is changed after.
void GiveBackAll()
{
    if (g_ended) return;
    bool hidden = (g_taken & ECHO) != 0;
    GiveBack(g_taken);
    g_taken = 0;
    if (hidden) DropUnread();
    g_ended = true;
}

void AtExit()
{
    CTerminalGuard::Leave();
    CModeLock lock;
    GiveBackAll();
}

bool EchoHeld()
{
    CModeLock lock;
    return g_holders[__builtin_ctz(ECHO)] > 0;
}

void OnSignal(int sig);

void Install(int sig, struct sigaction* previous)
{
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // SIGTSTP stops the process from inside its own handler: not deferred.
    if (sig == SIGTSTP) action.sa_flags = SA_NODEFER | SA_RESTART;
    if (sig == SIGCONT) action.sa_flags = SA_RESTART;
    sigaction(sig, &action, previous);
}

// Every call here is async-signal-safe; errno is kept for the interrupted code.
void OnSignal(int sig)
{
    int savedErrno = errno;
    int interruptFd = g_interruptFd;
    if (sig == SIGINT && interruptFd >= 0 && EchoHeld()) {
        const char ctrlC = 3;
        ssize_t n = write(interruptFd, &ctrlC, 1);
        (void)n; // a full pipe already holds a Ctrl-C
    } else if (sig == SIGTSTP) {
        // The shell gets the terminal back as it was, then the process stops
        // with SIGTSTP's own action; it goes on here once continued.
        {
            CModeLock lock;
            if (!g_ended) GiveBack(g_taken);
        }
        struct sigaction stop = {};
        stop.sa_handler = SIG_DFL;
        sigemptyset(&stop.sa_mask);
        sigaction(SIGTSTP, &stop, nullptr);
        raise(SIGTSTP);
        CModeLock lock;
        if (g_installed[kTstp]) Install(SIGTSTP, nullptr);
        if (!g_ended) TakeAgain(g_taken);
    } else if (sig == SIGCONT) {
        // Also after a stop the owner did not see (SIGSTOP, SIGTTIN).
        {
            CModeLock lock;
            if (!g_ended) TakeAgain(g_taken);
        }
        int continueFd = g_continueFd;
        if (continueFd >= 0) {
            const char one = 1;
            ssize_t n = write(continueFd, &one, 1);
            (void)n; // a full pipe already says so
        }
    } else {
        CTerminalGuard::Leave();
        {
            CModeLock lock;
            GiveBackAll();
        }
        signal(sig, SIG_DFL);
        raise(sig);
    }
    errno = savedErrno;
}

// Under the lock: the first guard installs the handlers, the last one puts
// the signals' actions back.
void Arm()
{
    if (g_armed++ != 0) return;
    if (!g_atexitRegistered) {
        atexit(AtExit);
        g_atexitRegistered = true;
    }
    for (int i = 0; i < kSignalCount; i++) {
        // Only a signal left to its default action is taken: one the program
        // ignores (SIGHUP under nohup) stays ignored, and one it handles
        // (SIGHUP as the end of input) keeps its handler, which ends the read;
        // the guard's end then gives the mode back.
        struct sigaction current = {};
        g_installed[i] = sigaction(kSignals[i], nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
                         current.sa_handler == SIG_DFL;
        if (g_installed[i]) Install(kSignals[i], &g_previous[i]);
    }
}

void Disarm()
{
    if (--g_armed != 0) return;
    for (int i = 0; i < kSignalCount; i++) {
        if (g_installed[i]) sigaction(kSignals[i], &g_previous[i], nullptr);
        g_installed[i] = false;
    }
}

} // namespace

int CTerminalGuard::SetInterruptFd(int fd) { return g_interruptFd.exchange(fd); }

int CTerminalGuard::SetContinueFd(int fd) { return g_continueFd.exchange(fd); }

void CTerminalGuard::Leave()
{
    if (g_leaving.exchange(true)) return;
    // Before anything else on the way out touches the terminal; sigaction is
    // async-signal-safe, and errno is kept for the interrupted code.
    int savedErrno = errno;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGTTOU, &ignore, nullptr);
    sigaction(SIGTTIN, &ignore, nullptr);
    errno = savedErrno;
}

CTerminalGuard::CTerminalGuard()
{
    m_terminal = isatty(STDIN_FILENO) != 0;
    if (!m_terminal) return;
    CModeLock lock;
    Arm();
}

CTerminalGuard::~CTerminalGuard()
{
    if (!m_terminal) return;
    Release(false);
    CModeLock lock;
    Disarm();
}

bool CTerminalGuard::ClearLocalFlags(tcflag_t flags)
{
    if (!m_terminal) return false;
    CModeLock lock;
    struct termios mode;
    if (g_ended || !MayChange() || tcgetattr(STDIN_FILENO, &mode) != 0) return false;
    tcflag_t asked = flags & ~m_held;
    tcflag_t clear = 0; // what this call takes: set now, and held by no other guard
    for (int b = 0; b < kFlagBits; b++) {
        if ((asked & Bit(b)) && g_holders[b]++ == 0 && (mode.c_lflag & Bit(b))) clear |= Bit(b);
    }
    m_held |= asked;
    if (clear) {
        if (clear & ICANON) {
            g_savedMin = mode.c_cc[VMIN];
            g_savedTime = mode.c_cc[VTIME];
        }
        ClearIn(mode, clear);
        if (tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0) {
            for (int b = 0; b < kFlagBits; b++) {
                if (asked & Bit(b)) g_holders[b]--;
            }
            m_held &= ~asked;
            return false;
        }
        g_taken |= clear;
    }
    return (g_taken & flags) == flags;
}

void CTerminalGuard::Release(bool dropUnread)
{
    if (!m_terminal) return;
    CModeLock lock;
    tcflag_t back = 0; // cleared by the owner, and no other guard wants it so
    for (int b = 0; b < kFlagBits; b++) {
        if ((m_held & Bit(b)) && --g_holders[b] == 0 && (g_taken & Bit(b))) back |= Bit(b);
    }
    m_held = 0;
    if (g_ended) return;
    GiveBack(back);
    g_taken &= ~back;
    if (dropUnread) DropUnread();
}
