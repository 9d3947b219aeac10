"""The two hidden prompts that come before the console (the start-up
"Password: " and the one of -setproxy), typed at from an interactive bash on
the same terminal, as a user runs cvclientcmd: Ctrl-C ends the program at once
and leaves nothing of the line to the shell; Ctrl-Z stops it, the shell takes
the terminal, and after fg the prompt reads unechoed again."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import time

import pytest

from conftest import CVCLIENTCMD
from service_e2e_rig import INSTALL

PASSWORD = "Pw-typed-after-fg-42"
PROXY_ANSWERS = [(r"\[1\]: ", "2"), (r"\[0\]: ", "1"), ("Server Name: ", "proxy.example"),
                 (r"Port\[80\]: ", "8080"), (r"Authentication \(Y/N\)\[N\]: ", "y"),
                 ("User Name: ", "proxy-user")]

# (arguments, the prompts and answers before the hidden prompt)
PROMPTS = {
    "start-up": (["-d", "example.test", "-u", "alice"], []),
    "setproxy": (["-setproxy"], PROXY_ANSWERS),
}


def reach_password(sh, args, answers) -> None:
    sh.run_console(args)
    for prompt, answer in answers:
        sh.expect(prompt)
        sh.child.sendline(answer)
    sh.expect(re.escape("Password: "))


def stored_proxy_password() -> str:
    try:
        with open(os.path.join(INSTALL, "Proxy.xml")) as f:
            found = re.search(r'<Password VALUE="([^"]*)" />', f.read())
    except FileNotFoundError:
        return ""
    return found.group(1) if found else ""


def wait_until(check, timeout: float, what: str) -> None:
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() >= deadline:
            raise AssertionError(f"not within {timeout}s: {what}")
        time.sleep(0.05)


# (key, the program's status): Ctrl-C cancels; Ctrl-\ ends the process by
# its signal (131), the terminal put back on the way.
KEYS = {"ctrl-c": ("\x03", 2), "ctrl-backslash": ("\x1c", 131)}


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("prompt", PROMPTS)
def test_a_key_that_ends_the_program_at_once_leaves_nothing_to_the_shell(shell_factory, install, prompt, key):
    args, answers = PROMPTS[prompt]
    code, status = KEYS[key]
    sh = shell_factory()
    sh.child.sendline("ulimit -c 0")
    sh.expect_prompt()
    reach_password(sh, args, answers)
    # One write: the whole line is in the terminal before the program can act
    # on the key, as when typed ahead or pasted.
    sh.child.send(f"demo-pa{code}ssword-TAIL")
    sh.expect(f"STATUS={status}")   # no Enter needed
    sh.expect_prompt()
    sh.child.send("\n")
    sh.expect_prompt()
    after = sh.text().split("Password: ", 1)[1]
    assert "ssword" not in after and "command not found" not in after, after
    history = sh.history()
    assert "ssword" not in history and "demo-pa" not in history, history
    assert stored_proxy_password() == ""


@pytest.mark.parametrize("prompt", PROMPTS)
def test_ctrl_z_stops_and_after_fg_the_prompt_reads_unechoed(shell_factory, install, double, prompt):
    args, answers = PROMPTS[prompt]
    expected = ""
    if prompt == "setproxy":
        # The same answers through a pipe give the Proxy.xml password to expect.
        typed = "".join(a + "\n" for _, a in answers) + PASSWORD + "\n"
        assert subprocess.run([CVCLIENTCMD, "-setproxy"], input=typed.encode(), capture_output=True,
                              timeout=20).returncode == 0
        expected = stored_proxy_password()
        os.unlink(os.path.join(INSTALL, "Proxy.xml"))
        assert expected
    sh = shell_factory()
    reach_password(sh, args, answers)
    sh.child.send("demo-pa\x1a")
    sh.expect("Stopped")
    sh.expect_prompt()
    sh.child.sendline("echo SHELL-$((40 + 2))")   # the shell has the terminal
    sh.expect("SHELL-42")
    sh.expect_prompt()
    sh.child.sendline("fg")
    wait_until(lambda: not sh.echo(), 10, "echo off again after fg")
    sh.child.send(PASSWORD + "\n")
    if prompt == "start-up":
        line = double.wait_for("pt=7 mt=0 ")
        assert f" user=alice password={PASSWORD} domain=example.test" in line, line
        sh.child.sendline("quit")
    sh.expect_prompt()
    assert sh.last_status() == 0
    assert stored_proxy_password() == expected
    assert PASSWORD not in sh.text()
    history = sh.history()
    assert PASSWORD not in history and "demo-pa" not in history, history


def console_pid(sh) -> int:
    """The cvclientcmd that the shell runs as its foreground job."""
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            if parent == sh.child.pid and os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(CVCLIENTCMD):
                return int(pid)
        except (OSError, ValueError, IndexError):
            continue
    raise AssertionError("no cvclientcmd runs under the shell")


def reach_changepassword(sh, double) -> None:
    from test_cvclientcmd_screens import signed_in_and_synchronised
    sh.run_console(["-d", "example.test", "-u", "alice", "-p", "pw"])
    signed_in_and_synchronised(double)
    sh.expect(re.escape("Enter command: "))
    sh.child.sendline("changepassword")
    sh.expect(re.escape("Please enter old password: "))


def reach_changepassword_then_lose_the_service(sh, double) -> None:
    """The old password half typed when the service goes: echo stays off for
    the rest of that line, on which the user types on (that line never runs)."""
    reach_changepassword(sh, double)
    wait_until(lambda: not sh.echo(), 10, "echo off at the password")
    sh.child.send("Pw3Half")
    time.sleep(0.3)
    double.send("close")
    sh.expect("Connecting to Corvantis Client Service.")
    time.sleep(0.5)   # the console has taken the lost service in


# (how the hidden prompt is reached, the program's status after the hang-up)
HANG_UPS = {
    "start-up": (lambda sh, double: reach_password(sh, *PROMPTS["start-up"]), 2),
    "setproxy": (lambda sh, double: reach_password(sh, *PROMPTS["setproxy"]), 2),
    "changepassword": (reach_changepassword, 0),
    "changepassword, the service gone": (reach_changepassword_then_lose_the_service, 2),
}


@pytest.mark.parametrize("prompt", HANG_UPS)
def test_a_hang_up_at_a_hidden_prompt_leaves_nothing_to_the_shell(shell_factory, install, double, prompt):
    """SIGHUP with half a password typed (no Enter): the program ends as at the
    end of its input, and the shell reads none of what was typed unechoed."""
    reach, status = HANG_UPS[prompt]
    sh = shell_factory()
    reach(sh, double)
    wait_until(lambda: not sh.echo(), 10, "echo off at the password")
    sh.child.send("PWPART")
    time.sleep(0.3)   # in the terminal's line, unread
    os.kill(console_pid(sh), signal.SIGHUP)
    sh.expect(f"STATUS={status}")
    sh.expect_prompt()
    sh.child.sendline("echo AFTER-$((40 + 2))")
    sh.expect("AFTER-42|command not found")
    sh.expect_prompt()
    after = sh.text().rsplit("STATUS=", 1)[1]
    assert "PWPART" not in after and "command not found" not in after, after
    assert "PWPART" not in sh.history() and "Pw3Half" not in sh.text()
    assert stored_proxy_password() == ""


CUT_WINDOW_HOLD = os.environ.get("CV_CUT_WINDOW_HOLD", "")


def terminal_mode(fd: int) -> tuple:
    """(echo, canonical) of the pseudo-terminal, seen from its other end."""
    import termios
    lflag = termios.tcgetattr(fd)[3]
    return bool(lflag & termios.ECHO), bool(lflag & termios.ICANON)


def test_a_cut_held_in_its_raw_window_never_turns_echo_on_at_a_password(console_factory, double):
    """"changepassword" typed while signing in is held; the list's paint asks
    for the cut of the typed line, and the held line then turns echo off while
    the cut, held 30 ms in its raw window by a preloaded tcsetattr, is inside
    it. 20 runs of 20: echo off and the terminal canonical at the old password
    prompt, and after "cancel" echo on and the terminal still canonical."""
    from test_cvclientcmd_screens import synchronise, EMPTY_LIST
    if not CUT_WINDOW_HOLD or not os.path.exists(CUT_WINDOW_HOLD):
        pytest.skip("CV_CUT_WINDOW_HOLD is not set to the built preload")
    runs = []
    for _ in range(20):
        con = console_factory([f"LD_PRELOAD={CUT_WINDOW_HOLD}", CVCLIENTCMD, "-d", "example.test", "-u", "alice",
                               "-p", "pw"], program="/usr/bin/env")
        double.wait_for("pt=7 mt=0 ")
        con.expect("Signing in.")
        con.child.sendline("changepassword")   # held: the sign-in is under way
        time.sleep(0.1)
        double.send("status 1 0")
        synchronise(double, EMPTY_LIST, EMPTY_LIST, EMPTY_LIST)
        con.expect(re.escape("Please enter old password: "))
        time.sleep(0.3)   # every cut asked for is done
        at_prompt = terminal_mode(con.child.child_fd)
        con.child.sendline("cancel")
        con.expect(re.escape("Enter command: "))
        time.sleep(0.3)
        after_cancel = terminal_mode(con.child.child_fd)
        con.child.sendline("quit")
        status = con.wait_exit()
        double.wait_for("closed")
        runs.append((at_prompt, after_cancel, status))
    good = [r for r in runs if r == ((False, True), (True, True), 0)]
    assert len(good) == 20, (f"echo on at the prompt in {sum(r[0][0] for r in runs)} runs, "
                             f"non-canonical after cancel in {sum(not r[1][1] for r in runs)}: {runs}")



TAKE_TERMINAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "take_terminal.py")


def process_state(pid: int) -> str:
    """The state letter of a process ("" once it is gone or reaped)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return ""


def background_job_taking_the_terminal(sh, tmp_path) -> tuple[int, str]:
    """A background job of the shell that takes the terminal on SIGUSR1:
    (its pid, the file where it says "taken")."""
    pidfile = str(tmp_path / "take_terminal.pid")
    sh.child.sendline(f"/usr/bin/python3 {TAKE_TERMINAL} {pidfile} &")
    sh.expect_prompt()
    wait_until(lambda: os.path.exists(pidfile), 10, "the background job started")
    with open(pidfile) as f:
        return int(f.read()), pidfile


# (how the hidden prompt is reached, the program's status after the hang-up)
TERMINAL_TAKEN = {
    "start-up": (lambda sh, double: reach_password(sh, *PROMPTS["start-up"]), 2),
    "changepassword": (reach_changepassword, 0),
}


@pytest.mark.parametrize("prompt", TERMINAL_TAKEN)
def test_a_hang_up_after_the_shell_took_the_terminal_never_stops_the_console(shell_factory, install, double,
                                                                             tmp_path, prompt):
    """What a shell does when its window closes, made certain: the terminal
    goes to another process group of the session (the shell, which stays
    alive meanwhile), then the console, at a password prompt, gets SIGHUP.
    Giving its echo back from the background would raise SIGTTOU and stop it
    for good; it must end with its status instead, leaving the terminal's
    mode and input to the new foreground."""
    reach, status = TERMINAL_TAKEN[prompt]
    sh = shell_factory()
    taker, pidfile = background_job_taking_the_terminal(sh, tmp_path)
    pid = 0
    try:
        reach(sh, double)
        wait_until(lambda: not sh.echo(), 10, "echo off at the password")
        pid = console_pid(sh)
        os.kill(taker, signal.SIGUSR1)
        wait_until(lambda: open(pidfile).read() == "taken", 10, "the terminal taken from the console")
        os.kill(pid, signal.SIGHUP)
        # Within a second on an idle machine; a loaded one gets more.
        states = []
        deadline = time.monotonic() + 10
        while process_state(pid) not in ("", "Z") and time.monotonic() < deadline:
            states.append(process_state(pid))
            time.sleep(0.05)
        assert process_state(pid) in ("", "Z"), f"left in state {process_state(pid)!r} after {sorted(set(states))}"
        assert "T" not in states and "t" not in states, sorted(set(states))
        sh.expect(f"STATUS={status}")
        assert "Stopped" not in sh.text()
    finally:
        os.kill(taker, signal.SIGTERM)
        if pid and process_state(pid) not in ("", "Z"):
            os.kill(pid, signal.SIGKILL)   # a stopped console is left behind by no test


def confirmation_typed_ahead_and_taken_by_a_repaint(sh, double) -> None:
    """changepassword with "OldA1", "NewB2" and their Enters typed ahead in one
    go, and the confirmation "NewB2" without its Enter; a presence event's
    repaint then takes that part from the terminal into the console."""
    from test_cvclientcmd_screens import one_computer_listed, online
    sh.run_console(["-d", "example.test", "-u", "alice", "-p", "pw"])
    double.wait_for("pt=7 mt=0 ")
    one_computer_listed(sh, double)
    sh.child.sendline("changepassword")
    sh.expect(re.escape("Please enter old password: "))
    wait_until(lambda: not sh.echo(), 10, "echo off at the password")
    sh.child.send("OldA1\nNewB2\nNewB2")
    sh.expect(re.escape("Please enter new password again: "))
    time.sleep(0.3)
    double.send(f"event 80 {online('10.0.0.77')}")
    sh.expect(re.escape("  10.0.0.77       pc"))
    sh.expect(re.escape("Please enter new password again: "))
    time.sleep(0.3)   # the part is the console's now


def ctrl_d_twice(sh) -> None:
    sh.child.send("\x04")   # hands the part over, as the terminal does
    time.sleep(0.3)
    sh.child.send("\x04")   # at an empty line: the end of the input


# How the input ends with the confirmation typed in part.
UNCONFIRMED_ENDS = {
    "a hang-up": lambda sh: os.kill(console_pid(sh), signal.SIGHUP),
    "Ctrl-D twice": ctrl_d_twice,
}


@pytest.mark.parametrize("end", UNCONFIRMED_ENDS)
def test_a_confirmation_without_its_enter_never_changes_the_password(shell_factory, double, end):
    """Only Enter submits a line: the part of the confirmation the console
    holds goes with the end of the input, no password change reaches the
    service, and the part counts as a line read that never ran."""
    sh = shell_factory()
    confirmation_typed_ahead_and_taken_by_a_repaint(sh, double)
    UNCONFIRMED_ENDS[end](sh)
    sh.expect("STATUS=2")
    sh.expect_prompt()
    double.wait_for("closed")
    assert not [line for line in double.lines if "inner_mt=85 " in line], double.lines
    assert "1 line read never ran: the input ended before its Enter." in sh.text()
    assert "NewB2" not in sh.text() and "OldA1" not in sh.text()
    history = sh.history()
    assert "NewB2" not in history and "OldA1" not in history, history
