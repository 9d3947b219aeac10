"""The line being typed at a terminal, with cvclientcmd run by an interactive
bash as a user runs it: a repaint takes the typed part from the terminal and
shows it again after the new prompt; Ctrl-Z and fg show it again too, so the
line taken is the line on the screen; and one Ctrl-D after such a part only
hands it over, as the terminal's own line editor does, while a Ctrl-D at an
empty line ends the input, and the part without its Enter never runs. A part
typed when the service goes is dropped up to the fresh prompt shown once it
is back, and the line typed at that prompt runs whole."""

from __future__ import annotations

import re
import time

import pytest

from test_cvclientcmd_hidden_prompts import console_pid, reach_changepassword, wait_until
from test_cvclientcmd_screens import (EMPTY_LIST, one_computer_listed, online, signed_in_and_synchronised,
                                      synchronise)

NAME_PROMPT = "Please enter new category name: "


def half_a_name_shown_again(sh, double) -> None:
    """At the list, "createcategory", then "Half" typed and a presence event's
    repaint: the console holds "Half" and shows it after the prompt again."""
    sh.run_console(["-d", "example.test", "-u", "alice", "-p", "pw"])
    double.wait_for("pt=7 mt=0 ")
    one_computer_listed(sh, double)
    sh.child.sendline("createcategory")
    sh.expect(re.escape(NAME_PROMPT))
    sh.child.send("Half")
    time.sleep(0.3)   # echoed by the terminal, in its line
    double.send(f"event 80 {online('10.0.0.77')}")
    sh.expect(re.escape("  10.0.0.77       pc"))
    sh.expect(re.escape(NAME_PROMPT + "Half"), timeout=10)
    time.sleep(0.3)   # the typed part is the console's now


def category_asked_for(double) -> str:
    """The name of the category the console asked the service to create."""
    request = double.wait_for("pt=7 mt=3 ")
    assert "inner_mt=72 " in request, request
    return request


def console_running(sh) -> bool:
    try:
        console_pid(sh)
        return True
    except AssertionError:
        return False


def test_fg_after_ctrl_z_shows_the_typed_part_again(shell_factory, double):
    sh = shell_factory()
    half_a_name_shown_again(sh, double)
    sh.child.send("\x1a")   # Ctrl-Z
    sh.expect("Stopped")
    sh.expect_prompt()
    sh.child.sendline("fg")
    sh.expect(re.escape(NAME_PROMPT + "Half"), timeout=10)
    time.sleep(0.3)
    sh.child.send("Done\n")
    sh.expect("Done")
    assert sh.child.before == "", sh.child.before   # echoed right after "Half": the screen shows "HalfDone"
    assert b"HalfDone".hex() in category_asked_for(double)
    double.send("answer 0 73 0000")
    synchronise(double, EMPTY_LIST, EMPTY_LIST, EMPTY_LIST)
    sh.expect(re.escape("Enter command: "))
    sh.child.sendline("quit")
    sh.expect_prompt()
    assert sh.last_status() == 0


def test_one_ctrl_d_after_a_part_shown_again_only_hands_it_over(shell_factory, double):
    sh = shell_factory()
    half_a_name_shown_again(sh, double)
    sh.child.send("\x04")   # Ctrl-D
    time.sleep(0.5)
    assert console_running(sh), sh.text()
    sh.child.send("Done\n")
    assert b"HalfDone".hex() in category_asked_for(double)
    double.send("answer 0 73 0000")
    synchronise(double, EMPTY_LIST, EMPTY_LIST, EMPTY_LIST)
    sh.expect(re.escape("Enter command: "))
    sh.child.send("\x04")   # at an empty line: the end of the input
    sh.expect("STATUS=0")
    sh.expect_prompt()


def test_a_second_ctrl_d_ends_the_input_and_drops_the_part(shell_factory, double):
    """Only Enter submits a line: the part handed over is no answer, so no
    category is asked for, and the part counts as a line that never ran."""
    sh = shell_factory()
    half_a_name_shown_again(sh, double)
    sh.child.send("\x04")
    time.sleep(0.3)
    sh.child.send("\x04")
    sh.expect("STATUS=2")
    sh.expect_prompt()
    wait_until(lambda: not console_running(sh), 5, "the console ended")
    double.wait_for("closed")
    assert not [line for line in double.lines if "inner_mt=72 " in line], double.lines
    assert "1 line read never ran: the input ended before its Enter." in sh.text()


# ---- a line typed when the service goes ------------------------------------------

LOST_BEFORE_TAKEN = "1 line read never ran: the service or its server link was lost before it was taken."


def service_lost_and_back(sh, double, typed_while_away: str = "") -> None:
    """The service goes and comes back: the console signs in and synchronises
    anew and shows a fresh "Enter command: ". `typed_while_away` is typed,
    without Enter, while it signs in (echoed on that screen)."""
    double.send("close")
    sh.expect("Connecting to Corvantis Client Service.")
    assert "user=alice password=pw" in double.wait_for("pt=7 mt=0 ")
    sh.expect("Signing in.")
    if typed_while_away:
        sh.child.send(typed_while_away)
        time.sleep(0.3)   # in the terminal's line, while the status screen shows
    double.send("status 1 0")
    synchronise(double, EMPTY_LIST, EMPTY_LIST, EMPTY_LIST)
    sh.expect(re.escape("Enter command: "))
    time.sleep(0.3)   # the fresh prompt is on the screen, as a user sees it before typing


def at_the_list_with_a_part(part: str):
    """The part typed at the list's "Enter command: " without Enter."""
    def reach(sh, double) -> None:
        sh.run_console(["-d", "example.test", "-u", "alice", "-p", "pw"])
        signed_in_and_synchronised(double)
        sh.expect(re.escape("Enter command: "))
        sh.child.send(part)
        time.sleep(0.3)
    return reach


def at_the_old_password_with_a_part(sh, double) -> None:
    """changepassword, and half the old password typed (unechoed)."""
    reach_changepassword(sh, double)
    wait_until(lambda: not sh.echo(), 10, "echo off at the password")
    sh.child.send("Pw3Half")
    time.sleep(0.3)


def quit_runs(sh, double) -> None:
    sh.child.sendline("quit")
    sh.expect(r"STATUS=(\d+)", timeout=10)


def a_command_runs(sh, double) -> None:
    """createcategory typed at the fresh prompt asks for its name, and the
    name typed is the one asked for: nothing of the part dropped before."""
    sh.child.sendline("createcategory")
    sh.expect(re.escape(NAME_PROMPT), timeout=10)
    assert sh.child.before.startswith("createcategory\r\n"), sh.child.before   # the screen shows no more
    sh.child.sendline("Fresh")
    request = category_asked_for(double)
    assert b"Fresh".hex() in request and b"dele".hex() not in request, request
    double.send("answer 0 73 0000")
    synchronise(double, EMPTY_LIST, EMPTY_LIST, EMPTY_LIST)
    sh.expect(re.escape("Enter command: "))
    quit_runs(sh, double)


# (how the part is typed, what is typed on the status screen, the line typed
# at the fresh prompt, the console's status): the part never runs and counts
# as a line read that never ran; the line typed at the fresh prompt runs.
LOST_WITH_A_PART = {
    "nothing typed, then quit": (at_the_list_with_a_part(""), "", quit_runs, 0),
    "a command in part, then quit": (at_the_list_with_a_part("createcategory"), "", quit_runs, 2),
    "a command in part, then a command": (at_the_list_with_a_part("dele"), "", a_command_runs, 2),
    "typed on while it signs in, then a command": (at_the_list_with_a_part("dele"), "te", a_command_runs, 2),
    "a password in part, then quit": (at_the_old_password_with_a_part, "", quit_runs, 2),
}


@pytest.mark.parametrize("case", LOST_WITH_A_PART)
def test_the_line_typed_at_the_fresh_prompt_after_a_lost_service_runs(shell_factory, double, case):
    reach, typed_while_away, then, status = LOST_WITH_A_PART[case]
    sh = shell_factory()
    reach(sh, double)
    service_lost_and_back(sh, double, typed_while_away)
    # The fresh prompt reads as any list prompt: a password's rest is gone.
    wait_until(sh.echo, 10, "echo back at the fresh prompt")
    then(sh, double)
    assert sh.child.match.group(0) == f"STATUS={status}", sh.text()[-2000:]
    sh.expect_prompt()
    assert (LOST_BEFORE_TAKEN in sh.text()) == (status == 2), sh.text()[-2000:]
    shown = sh.text() + sh.history()
    assert "Pw3Half" not in shown, shown
    assert not [line for line in double.lines if "inner_mt=85 " in line], double.lines
