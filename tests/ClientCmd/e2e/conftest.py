"""Fixtures of cvclientcmd's end-to-end tests: the rig of cvservice's own
end-to-end tests (network and mount namespaces, the real cvservice, the server
stand-in) plus the console, run in a pseudo-terminal through pexpect."""

from __future__ import annotations

import importlib.util
import io
import os
import sys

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


@pytest.fixture
def console_factory():
    if not CVCLIENTCMD or not os.access(CVCLIENTCMD, os.X_OK):
        pytest.skip("CVCLIENTCMD is not set to the built cvclientcmd")
    try:
        import pexpect  # noqa: F401
    except ImportError:
        pytest.skip("python3-pexpect is not installed")
    started = []

    def make(args, program=None, job_shell: bool = False):
        c = Console(args, program, job_shell)
        started.append(c)
        return c

    yield make
    for c in started:
        c.kill()
