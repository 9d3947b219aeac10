"""The line being typed at a terminal, with cvclientcmd run by an interactive
bash as a user runs it: a repaint takes the typed part from the terminal and
shows it again after the new prompt; Ctrl-Z and fg show it again too, so the
line taken is the line on the screen; and one Ctrl-D after such a part only
hands it over, as the terminal's own line editor does, while a Ctrl-D at an
empty line ends the input, and the part without its Enter never runs."""

from __future__ import annotations

import re
import time

from test_cvclientcmd_hidden_prompts import console_pid, wait_until
from test_cvclientcmd_screens import EMPTY_LIST, one_computer_listed, online, synchronise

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
