// CTerminalGuard: changes the mode of the console's terminal (fd 0) for one
// read and puts it back on every way out: the guard's end, exit(), and
// SIGINT, SIGTERM and SIGHUP (the handler restores, then the signal is raised
// again with its default action, so the process still ends as it would have).
// The hidden prompts turn ECHO and ISIG off with it; when fd 0 is no terminal
// the guard does nothing.
//
// Threads: one guard at a time, on the main thread, before other threads read
// the terminal. The signal handler touches only the saved mode and a flag.
#pragma once

#include <signal.h>
#include <termios.h>

class CTerminalGuard {
public:
    // Saves fd 0's mode (when it is a terminal) and arms the restore.
    CTerminalGuard();
    // Restores the saved mode and disarms.
    ~CTerminalGuard();
    CTerminalGuard(const CTerminalGuard&) = delete;
    CTerminalGuard& operator=(const CTerminalGuard&) = delete;

    bool IsTerminal() const { return m_terminal; }
    // Clears local-mode flags (ECHO, ISIG, ...) until the guard ends; false
    // when fd 0 is no terminal or the mode cannot be set.
    bool ClearLocalFlags(tcflag_t flags);

private:
    bool m_terminal = false;
    struct sigaction m_previous[3] = {};
};
