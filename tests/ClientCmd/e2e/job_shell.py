"""A minimal job-control shell for one command, run in a pseudo-terminal:
``job_shell.py PROGRAM ARGS...`` runs the program as a foreground job (its
own process group, the terminal's foreground), as an interactive shell would.

When the job stops (Ctrl-Z), it prints "[stopped: echo on]" or "[stopped:
echo off]": the terminal's echo as the job left it. Then, as shells do, it
turns echo back on and reads a line from the terminal; "fg" gives the
terminal back to the job and continues it ("[continued]"). When the job
ends, the shell exits with the job's status."""

from __future__ import annotations

import os
import signal
import sys
import termios


def echo_on(fd: int) -> bool:
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


def set_echo(fd: int) -> None:
    mode = termios.tcgetattr(fd)
    mode[3] |= termios.ECHO | termios.ICANON | termios.ISIG
    termios.tcsetattr(fd, termios.TCSANOW, mode)


def main() -> int:
    tty = sys.stdin.fileno()
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)   # handing the terminal over from the background
    signal.signal(signal.SIGTSTP, signal.SIG_IGN)
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        os.tcsetpgrp(tty, os.getpgrp())
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        signal.signal(signal.SIGTSTP, signal.SIG_DFL)
        os.execv(sys.argv[1], sys.argv[1:])
    try:
        os.setpgid(pid, pid)
    except OSError:
        pass
    os.tcsetpgrp(tty, pid)
    while True:
        _, status = os.waitpid(pid, os.WUNTRACED)
        if os.WIFSTOPPED(status):
            os.tcsetpgrp(tty, os.getpgrp())
            print(f"\r\n[stopped: echo {'on' if echo_on(tty) else 'off'}]", flush=True)
            set_echo(tty)
            while sys.stdin.readline().strip() != "fg":
                pass
            print("[continued]", flush=True)
            os.tcsetpgrp(tty, pid)
            os.killpg(pid, signal.SIGCONT)
            continue
        os.tcsetpgrp(tty, os.getpgrp())
        return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main())
