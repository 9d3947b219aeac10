"""A background job of an interactive shell that takes the terminal from the
foreground job when told, as the shell does for itself when it hangs up:
``take_terminal.py PIDFILE`` writes its pid to PIDFILE, and on SIGUSR1 makes
its own process group the terminal's foreground (SIGTTOU ignored, as a shell
hands the terminal over), then writes "taken" to PIDFILE. It ends on
SIGTERM."""

from __future__ import annotations

import os
import signal
import sys


def main() -> int:
    pidfile = sys.argv[1]
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    with open(pidfile + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(pidfile + ".tmp", pidfile)
    signal.sigwait({signal.SIGUSR1})
    os.tcsetpgrp(sys.stdin.fileno(), os.getpgrp())
    with open(pidfile + ".tmp", "w") as f:
        f.write("taken")
    os.rename(pidfile + ".tmp", pidfile)
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    signal.sigwait({signal.SIGTERM})
    return 0


if __name__ == "__main__":
    sys.exit(main())
