"""Fixtures of cvclientcmd's end-to-end tests: the rig of cvservice's own
end-to-end tests (network and mount namespaces, the real cvservice, the server
stand-in) plus the console, run in a pseudo-terminal through pexpect."""

from __future__ import annotations

import importlib.util
import io
import os
import select
import shlex
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE_E2E = os.path.normpath(os.path.join(HERE, "..", "..", "Service", "e2e"))

_spec = importlib.util.spec_from_file_location("service_e2e_rig", os.path.join(SERVICE_E2E, "conftest.py"))
rig = importlib.util.module_from_spec(_spec)
sys.modules["service_e2e_rig"] = rig
_spec.loader.exec_module(rig)

# The rig's fixtures, used here as they are.
namespaces = rig.namespaces
install = rig.install
pki = rig.pki
standin = rig.standin
service_factory = rig.service_factory

CVCLIENTCMD = os.environ.get("CVCLIENTCMD", "")


JOB_SHELL = os.path.join(HERE, "job_shell.py")
DOUBLE = os.path.join(HERE, "..", "uirpc_service_double.py")


class Console:
    """One run of cvclientcmd in a pseudo-terminal; everything it printed is
    kept. ``program`` replaces cvclientcmd as the command (a wrapper that runs
    it). With job_shell, it runs as a foreground job of job_shell.py, which
    stands for an interactive shell's job control (Ctrl-Z, fg)."""

    def __init__(self, args, program=None, job_shell: bool = False):
        import pexpect
        self.output = io.StringIO()
        program = program or CVCLIENTCMD
        program, args = (sys.executable, [JOB_SHELL, program, *args]) if job_shell else (program, args)
        self.child = pexpect.spawn(program, args, encoding="utf-8", timeout=20,
                                   codec_errors="replace", dimensions=(40, 200))
        self.child.logfile_read = self.output

    def expect(self, pattern, timeout=20):
        return self.child.expect(pattern, timeout=timeout)

    def answer(self, prompt: str, text: str) -> None:
        """Waits for the prompt and its "$" marker, then types the answer."""
        import re
        self.expect(re.escape(prompt) + r"\s*\$\s*")
        self.child.sendline(text)

    def wait_exit(self, timeout=20) -> int:
        import pexpect
        self.child.expect(pexpect.EOF, timeout=timeout)
        self.child.close()
        return self.child.exitstatus

    def cmdline(self) -> bytes:
        with open(f"/proc/{self.child.pid}/cmdline", "rb") as f:
            return f.read()

    def text(self) -> str:
        return self.output.getvalue()

    def echo(self) -> bool:
        """Whether the console's terminal echoes what is typed now."""
        import termios
        return bool(termios.tcgetattr(self.child.child_fd)[3] & termios.ECHO)

    def kill(self) -> None:
        if self.child.isalive():
            self.child.terminate(force=True)


def need_console() -> None:
    """Skips a test that runs cvclientcmd in a pseudo-terminal when it cannot."""
    if not CVCLIENTCMD or not os.access(CVCLIENTCMD, os.X_OK):
        pytest.skip("CVCLIENTCMD is not set to the built cvclientcmd")
    try:
        import pexpect  # noqa: F401
    except ImportError:
        pytest.skip("python3-pexpect is not installed")


@pytest.fixture
def console_factory():
    need_console()
    started = []

    def make(args, program=None, job_shell: bool = False):
        c = Console(args, program, job_shell)
        started.append(c)
        return c

    yield make
    for c in started:
        c.kill()


class Shell:
    """An interactive bash on a pseudo-terminal, as a user's terminal runs it
    (job control and line editing on; no start-up files, history in memory
    only); everything the terminal showed is kept."""

    PROMPT = "SHELL$ "

    def __init__(self):
        import pexpect
        self.output = io.StringIO()
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "TERM": "dumb", "PS1": self.PROMPT,
               "HISTFILE": "/dev/null", "INPUTRC": "/dev/null", "LANG": "C.UTF-8"}
        self.child = pexpect.spawn("/bin/bash", ["--norc", "--noprofile", "-i"], env=env, encoding="utf-8",
                                   timeout=20, codec_errors="replace", dimensions=(40, 200))
        self.child.logfile_read = self.output
        self.expect_prompt()

    def expect(self, pattern, timeout=20):
        return self.child.expect(pattern, timeout=timeout)

    def expect_prompt(self, timeout=20):
        return self.child.expect_exact(self.PROMPT, timeout=timeout)

    def run_console(self, args) -> None:
        """Starts cvclientcmd as a foreground job; its status is printed as
        "STATUS=n" when it ends or stops (after fg, last_status tells)."""
        command = " ".join(shlex.quote(a) for a in (CVCLIENTCMD, *args))
        self.child.sendline(command + "; echo STATUS=$?")

    def last_status(self) -> int:
        """The status of the last command, at the shell's prompt."""
        self.child.sendline("echo STATUS=$?")
        self.expect(r"STATUS=(\d+)")
        status = int(self.child.match.group(1))
        self.expect_prompt()
        return status

    def history(self) -> str:
        """What the shell keeps in its history."""
        self.child.sendline("history")
        self.expect_prompt()
        return self.child.before

    def echo(self) -> bool:
        """Whether the terminal echoes what is typed now."""
        import termios
        return bool(termios.tcgetattr(self.child.child_fd)[3] & termios.ECHO)

    def text(self) -> str:
        return self.output.getvalue()

    def close(self) -> None:
        if self.child.isalive():
            self.child.terminate(force=True)


@pytest.fixture
def shell_factory():
    need_console()
    started = []

    def make():
        sh = Shell()
        started.append(sh)
        return sh

    yield make
    for sh in started:
        sh.close()


class ServiceDouble:
    """uirpc_service_double.py on the service's own port (the test's network
    namespace holds no real service), with the lines it reported."""

    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", DOUBLE, "32975"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = []
        self._pending = b""
        self._taken = set()   # lines a wait has already returned
        self.wait_for("listening")

    def wait_for(self, text: str, timeout: float = 20.0) -> str:
        """The first line holding text that no earlier wait returned."""
        deadline = time.monotonic() + timeout
        while True:
            for i, line in enumerate(self.lines):
                if i not in self._taken and text in line:
                    self._taken.add(i)
                    return line
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"the double never reported {text!r}: {self.lines}")
            # Raw reads: a buffered reader would hide lines from select().
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    raise AssertionError(f"the double ended: {self.lines}")
                self._pending += chunk
                *done, self._pending = self._pending.split(b"\n")
                self.lines.extend(d.decode() for d in done)

    def send(self, command: str) -> None:
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        self.wait_for("done " + command.split()[0])

    def stop(self) -> None:
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def double():
    d = ServiceDouble()
    yield d
    d.stop()
