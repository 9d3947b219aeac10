// CTerminalGuard: one holder of a change to the mode of the console's
// terminal (fd 0). The mode has one owner, TerminalGuard.cpp, and one rule:
// every change (ECHO off for a password, ICANON off for the moment in which
// the keystroke thread takes the typed line out of the terminal's line
// editor) and every give-back goes through it under one lock, and a give-back
// sets back only the flags that the owner cleared, once no guard holds them
// cleared any more; the rest of the mode stays as it is then. No guard saves
// a whole mode to put it back later: a mode saved while another guard had a
// flag cleared would undo that guard's change (echo back on at a password)
// or leave its flag cleared for good (a terminal left non-canonical). A flag
// that was already clear when asked for (stty -echo) is not the owner's: it
// is left alone, also at the end.
//
// Every way out gives back what the guards hold: a guard's end or Release,
// exit(), and SIGINT, SIGQUIT, SIGTERM and SIGHUP (the handler gives back,
// then the signal is raised again with its default action, so the process
// still ends as it would have). The owner takes over only the signals left
// to their default action while any guard lives: an ignored one stays
// ignored (SIGHUP under nohup), and one the program handles itself (the
// console's SIGHUP, the end of its input) keeps its handler. The signal keys
// stay on under every guard, so Ctrl-C, Ctrl-\ and Ctrl-Z act at once.
//
// Input typed unechoed is never left to whoever reads the terminal next: when
// echo comes back for an answer that never came (Release with dropUnread, the
// process ending while echo is held off), what is still unread on fd 0 goes
// in the same step, under the same lock, once echo is back (so nothing typed
// unechoed before that moment is left).
//
// Job control: on SIGTSTP the owner gives back what it holds before the
// process stops (the shell gets its terminal as it gave it), and on SIGCONT it
// clears those flags again in the terminal's mode as it finds it, so a
// password typed after Ctrl-Z and fg is still not echoed; then a byte goes to
// the descriptor named by SetContinueFd (the console shows its screen again).
//
// Ctrl-C: while SetInterruptFd names a descriptor and a guard holds ECHO off,
// SIGINT no longer ends the process: each one writes one byte to that
// descriptor (the console turns it into a cancel of the hidden prompt).
//
// The way out: once the process leaves (its input ended, a hang-up, an
// ending signal, exit(); Leave), nothing may stop it on the terminal. SIGTTOU
// and SIGTTIN are ignored from then on, so no call on the terminal (the mode
// given back, unread input dropped, a last message, a read) can stop the
// process, and a terminal that is no longer the process's own (another
// process group in its foreground, as when the shell took it back on its
// hang-up) is given up silently: its mode and its input are the new
// foreground's. A terminal that is gone fails those calls (EIO, ENOTTY),
// which are given up as silently.
//
// Threads: guards are made and released on any thread (the main thread's
// passwords, the keystroke thread's cut). The lock is a spin flag taken with
// the terminal's six signals blocked in the taking thread, by the threads and
// by the signal handlers alike, so a handler never meets a change half done
// and never waits for its own thread. When fd 0 is no terminal, guards do
// nothing.
#pragma once

#include <termios.h>

class CTerminalGuard {
public:
    // Arms the give-back on every way out; takes nothing yet.
    CTerminalGuard();
    // Release(false).
    ~CTerminalGuard();
    CTerminalGuard(const CTerminalGuard&) = delete;
    CTerminalGuard& operator=(const CTerminalGuard&) = delete;

    bool IsTerminal() const { return m_terminal; }
    // Clears local-mode flags until released (ECHO, ICANON; with ICANON reads
    // return at once: VMIN and VTIME 0 until it goes back). True when the
    // owner keeps every one of them cleared now; false when fd 0 is no
    // terminal, the mode cannot be set, or a flag was clear before (it is
    // then left alone).
    bool ClearLocalFlags(tcflag_t flags);
    // Gives back the flags this guard holds. `dropUnread`: the answer typed
    // for them never came, so what is unread on fd 0 goes as echo comes back.
    void Release(bool dropUnread = false);

    // Where SIGINT goes while a guard holds ECHO off: -1 (the default) gives
    // back the terminal and ends the process; a descriptor gets one byte per
    // SIGINT and the process goes on. Returns the descriptor set before.
    static int SetInterruptFd(int fd);
    // A descriptor that gets one byte per SIGCONT taken while a guard lives;
    // -1 for none. Returns the descriptor set before.
    static int SetContinueFd(int fd);
    // The process is on its way out (see above). Async-signal-safe; once
    // called, for good.
    static void Leave();

private:
    bool m_terminal = false;
    tcflag_t m_held = 0; // the flags this guard asked to be cleared and has not given back
};
