#include "TerminalGuard.h"

#include <unistd.h>

#include <cstdlib>

namespace {

const int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

struct termios g_saved;                   // the mode to restore
volatile sig_atomic_t g_armed = 0;        // g_saved is valid and must be restored
bool g_atexitRegistered = false;

void Restore()
{
    if (g_armed) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
        g_armed = 0;
    }
}

void OnSignal(int sig)
{
    Restore(); // tcsetattr is async-signal-safe
    signal(sig, SIG_DFL);
    raise(sig);
}

} // namespace

CTerminalGuard::CTerminalGuard()
{
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
    m_terminal = true;
    if (!g_atexitRegistered) {
        atexit(Restore);
        g_atexitRegistered = true;
    }
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 3; i++) sigaction(kSignals[i], &action, &m_previous[i]);
    g_armed = 1;
}

CTerminalGuard::~CTerminalGuard()
{
    if (!m_terminal) return;
    Restore();
    for (int i = 0; i < 3; i++) sigaction(kSignals[i], &m_previous[i], nullptr);
}

bool CTerminalGuard::ClearLocalFlags(tcflag_t flags)
{
    if (!m_terminal) return false;
    struct termios mode = g_saved;
    mode.c_lflag &= ~flags;
    return tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0;
}
