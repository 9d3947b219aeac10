"""The console on the demo network of scripts/demo-network: the command that
`up` prints at its end signs the demo user in on computer a, the list shows
both computers in their category, wake-on-LAN and a password change are
answered (the new password then signs in), and computer b's line follows its
service going and coming back."""

from __future__ import annotations

import os
import re
import shlex
import signal
import subprocess
import sys
import time

import pytest
from conftest import CVCLIENTCMD

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.normpath(os.path.join(HERE, "..", "..", "Service", "RelayedNetwork")))
from test_relayed_network import CVSERVICE, DEMO, Network  # noqa: E402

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
        yield net, up.stdout
    finally:
        assert net.demo("down", timeout=60).returncode == 0


def stop_computer(net, who: str) -> None:
    pid = net.pid(who)
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 30
    while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
        time.sleep(0.1)


def start_computer(net, who: str) -> None:
    """That computer's service again, recorded as `up` records it (so `down` stops it)."""
    with open(os.path.join(net.dir, f"{who}.out"), "ab") as out:
        proc = subprocess.Popen(["ip", "netns", "exec", net.ns(who), "/bin/bash", DEMO, "run-computer", who],
                                env=net.env, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                start_new_session=True)
    with open(os.path.join(net.dir, f"{who}.pid"), "w") as f:
        f.write(f"{proc.pid}\n")


def test_the_printed_command_runs_the_console_on_computer_a(demo, console_factory):
    net, printed = demo
    name = net.name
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

    # Computer b's service stops, then starts again: its line follows at
    # once (the stand-in tells the signed-in user), without a synchronisation.
    con = console("demo-password-2")
    stop_computer(net, "b")
    con.expect(re.escape("  (offline)       computer-b"), timeout=20)
    start_computer(net, "b")
    con.expect(re.escape("  10.0.0.2        computer-b"), timeout=60)
    assert "Synchronizing" not in con.text()
    con.child.sendline("quit")
    assert con.wait_exit() == 0
