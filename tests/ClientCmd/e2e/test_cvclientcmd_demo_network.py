"""The console on the demo network of scripts/demo-network: the command that
`up` prints at its end signs the demo user in on computer a, the list shows
both computers in their category, and wake-on-LAN and a password change are
answered (the new password then signs in)."""

from __future__ import annotations

import os
import re
import shlex
import sys

import pytest
from conftest import CVCLIENTCMD

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.normpath(os.path.join(HERE, "..", "..", "Service", "RelayedNetwork")))
from test_relayed_network import CVSERVICE, Network  # noqa: E402

COMMANDS = re.compile(r"changepassword, quit\r?\nEnter command: ")


@pytest.fixture
def demo(tmp_path):
    """The demo network under names of this run, with this build's programs."""
    if os.environ.get("CV_SERVICE_E2E_NS") != "1" or not CVSERVICE:
        pytest.skip("needs in-test-namespaces.sh and CVSERVICE")
    net = Network(tmp_path, lzo=False)
    net.env["CVCLIENTCMD"] = CVCLIENTCMD
    up = net.demo("up")
    try:
        assert up.returncode == 0, up.stdout + up.stderr
        yield net.name, up.stdout
    finally:
        assert net.demo("down", timeout=60).returncode == 0


def test_the_printed_command_runs_the_console_on_computer_a(demo, console_factory):
    name, printed = demo
    lines = printed.rstrip("\n").splitlines()
    assert lines[-2] == "The console on computer a (user demo, password demo-password):"
    command = shlex.split(lines[-1])
    assert command == ["ip", "netns", "exec", f"{name}-a", CVCLIENTCMD, "-d", "192.168.77.1:4443", "-u", "demo"]

    def console(password: str):
        con = console_factory(command[1:], program=command[0])
        con.expect(re.escape("Password: "))
        con.child.sendline(password)
        con.expect(COMMANDS, timeout=60)
        return con

    con = console("demo-password")
    screen = con.text().rsplit("\x1b[H\x1b[J", 1)[-1].replace("\r\n", "\n")
    assert screen.startswith("Corvantis Network Explorer - demo@computer-a\n\n> Demo network\n"
                             "  10.0.0.1        computer-a\n  10.0.0.2        computer-b\n"), screen

    con.child.sendline("wakeonlan")
    con.expect(re.escape("  2 computer-b"))
    con.child.sendline("2")
    con.expect(COMMANDS)
    for answer in ("changepassword", "demo-password", "demo-password-2", "demo-password-2"):
        con.child.sendline(answer)
    con.expect(COMMANDS)
    assert "Synchronization failed" not in con.text()
    con.child.sendline("quit")
    assert con.wait_exit() == 0

    con = console("demo-password-2")
    con.child.sendline("quit")
    assert con.wait_exit() == 0
