// CTerminalGuard: changes the mode of the console's terminal (fd 0) for one
// read and puts it back on every way out: the guard's end, exit(), and
// SIGINT, SIGQUIT, SIGTERM and SIGHUP (the handler restores, then the signal
// is raised again with its default action, so the process still ends as it
// would have). It takes over only the signals left to their default action:
// an ignored one stays ignored (SIGHUP under nohup), and one the program
// handles itself (the console's SIGHUP, the end of its input) keeps its
// handler. The hidden prompts turn ECHO off with it; the signal keys stay
// on, so Ctrl-C, Ctrl-\ and Ctrl-Z act at once. When fd 0 is no terminal the
// guard does nothing.
//
// Input typed unechoed is never left to whoever reads the terminal next: when
// the process ends (exit() or an ending signal) while the guard's mode has
// echo off, what is still unread on fd 0 is discarded after the mode is put
// back; DiscardInput does the same for a hidden read that is cancelled.
//
// Job control: on SIGTSTP the guard puts the terminal back before the process
// stops (the shell gets its terminal as it gave it), and on SIGCONT it applies
// its mode again, since the shell may have changed the terminal meanwhile; so
// a password typed after Ctrl-Z and fg is still not echoed.
//
// Ctrl-C: while SetInterruptFd names a descriptor, SIGINT no longer ends the
// process: each one writes one byte to that descriptor (the console's
// keystroke thread turns it into a cancel of the hidden prompt's dialog).
//
// Threads: one guard at a time, on the main thread. The signal handlers, on
// whatever thread takes the signal, touch only the saved and applied modes,
// flags and the interrupt descriptor, with async-signal-safe calls.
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

    // Where SIGINT goes while a guard lives: -1 (the default) restores the
    // terminal and ends the process; a descriptor gets one byte per SIGINT
    // and the process goes on. Set before any guard exists. Returns the
    // descriptor set before.
    static int SetInterruptFd(int fd);

    // Discards what was typed on fd 0 and not read yet (nothing when fd 0 is
    // no terminal).
    static void DiscardInput();

private:
    static constexpr int kSignalCount = 6;
    bool m_terminal = false;
    struct sigaction m_previous[kSignalCount] = {};
    bool m_installed[kSignalCount] = {}; // the guard's handler took the signal over
};
