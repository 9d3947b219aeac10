"""The console's screens and its end, against the Python double of the
service's end of the channel on the service's own port (the test's network
namespace holds no real service): each sign-in result or synchronisation
outcome the service can report, and what the console makes of it; how the
console ends, also when its standard input does."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "standin"))
import cvproto as cv  # noqa: E402
from conftest import CVCLIENTCMD  # noqa: E402


def signed_in_console(console_factory, double, *extra):
    con = console_factory(["-d", "example.test", "-u", "alice", "-p", "pw", *extra])
    line = double.wait_for("pt=7 mt=0 ")
    assert "user=alice password=pw domain=example.test" in line
    con.expect("Signing in.")
    return con


# (signed in, HRESULT, screen, the console ends)
SIGN_IN_RESULTS = [
    (0, 0x80820002, "Sign in failed, error 0X80820002.", True),
    (0, 0x80820104, "Sign in failed, error 0X80820104.", True),
    (0, 0x80820003, "The application vesion is not compatible with the server.(0X80820003)", True),
    (0, 0x80820105, "The system could not sign you in. Make sure your username and password are correct."
                    "(0X80820105)", True),
    (0, 0x80820106, "The server has exceeded the maximum number of allowed computers.(0X80820106)", True),
    (0, 0x80820107, "The server has exceeded the maximum number of allowed connections.(0X80820107)", True),
    # Refusals without a row of their own are final too: the service has
    # dropped the credentials.
    (0, 0x80820108, "Sign in failed, error 0X80820108.", True),
    (0, 0x80820001, "Sign in failed, error 0X80820001.", True),
    # No refusal: the console waits for the next report.
    (0, 0, "Cannot connect to Corvantis Server due to error 0X0. Automatically retry.", False),
    (0, 0x80810005, "Cannot connect to Corvantis Server due to error 0X80810005. Automatically retry.", False),
]


@pytest.mark.parametrize("signed_in,result,screen,ends", SIGN_IN_RESULTS)
def test_sign_in_results(console_factory, double, signed_in, result, screen, ends):
    con = signed_in_console(console_factory, double)
    double.send(f"status {signed_in} {result:#x}")
    con.expect(re.escape(screen))
    if ends:
        assert con.wait_exit() == 2
    else:
        time.sleep(0.5)
        assert con.child.isalive()
        con.child.sendline("quit")
        assert con.wait_exit() == 0


def test_signed_in_synchronises_and_a_failed_step_ends_the_console(console_factory, double):
    con = signed_in_console(console_factory, double)
    double.send("status 1 0")
    line = double.wait_for("pt=7 mt=3 ")
    assert "cookie=0 result=0 inner_mt=68 inner_pt=2 inner_cookie=0" in line
    double.send("answer 0 69 00000000")
    assert "inner_mt=70" in double.wait_for("pt=7 mt=3 ")
    double.send("answer 0x80810005 71 -")
    con.expect(re.escape("Synchronization failed, error 0X80810005."))
    assert con.wait_exit() == 2


def test_lost_service_shows_connecting_and_signs_in_again(console_factory, double):
    con = signed_in_console(console_factory, double)
    double.send("status 1 0")
    double.wait_for("pt=7 mt=3 ")
    double.send("close")
    con.expect("Connecting to Corvantis Client Service.")
    assert "user=alice password=pw" in double.wait_for("pt=7 mt=0 ")
    con.expect("Signing in.")
    con.child.sendline("quit")
    assert con.wait_exit() == 0


def test_register_ends_after_the_sign_in(console_factory, double):
    con = signed_in_console(console_factory, double, "-register")
    double.send("status 1 0")
    con.expect("Registered successfully.")
    assert con.wait_exit() == 0
    assert not [l for l in double.lines if "pt=7 mt=3 " in l]


def synchronise(double, view: bytes, presence: bytes, categories: bytes) -> None:
    """Answers the synchronisation's three requests (68, 70, 64) as they come."""
    for request, answer, payload in ((68, 69, view), (70, 71, presence), (64, 65, categories)):
        assert f"inner_mt={request} " in double.wait_for("pt=7 mt=3 ")
        double.send(f"answer 0 {answer} {payload.hex()}")


EMPTY_LIST = bytes(4)   # status 0, no entries


def at_the_list(con, double) -> None:
    double.send("status 1 0")
    synchronise(double, EMPTY_LIST, EMPTY_LIST, EMPTY_LIST)
    con.expect(re.escape("Enter command: "))


def quit_at_the_list(con, double) -> None:
    at_the_list(con, double)
    con.child.sendline("quit")


def wrong_old_password(con, double) -> None:
    at_the_list(con, double)
    for line in ("changepassword", "not-the-password", "new-pw", "new-pw"):
        con.child.sendline(line)
    assert "inner_mt=85 " in double.wait_for("pt=7 mt=3 ")
    double.send("answer 0 86 0100")   # status 1: the old password is wrong
    con.expect(re.escape("The old password is not correct; the password was not changed (error 0X80820001)."))
    assert "Synchronization failed" not in con.text()


def failed_synchronisation(con, double) -> None:
    double.send("status 1 0")
    double.wait_for("pt=7 mt=3 ")
    double.send("answer 0x80810005 69 -")
    con.expect(re.escape("Synchronization failed, error 0X80810005."))


def command_then_ctrl_d(con, double) -> None:
    """A command, then Ctrl-D at the next prompt: the command runs first."""
    at_the_list(con, double)
    con.child.sendline("wakeonlan")
    con.child.sendeof()
    con.expect(re.escape("No computer available."))


def registered_after_ctrl_d(con, double) -> None:
    """-register needs no input: the end of it does not end the sign-in."""
    con.child.sendeof()
    time.sleep(0.5)   # the end of input is taken meanwhile; nothing to wait for
    double.send("status 1 0")
    con.expect("Registered successfully.")


def ctrl_d_then(*steps):
    """Ctrl-D while signing in, then what the service reports: the console
    ends only once the sign-in is answered."""
    def happen(con, double):
        con.child.sendeof()
        time.sleep(0.3)   # the end of input is taken meanwhile
        assert con.child.isalive()
        for step in steps:
            step(con, double)
    return happen


def service_lost(con, double) -> None:
    double.send("close")
    con.expect("Connecting to Corvantis Client Service.")


# How the console ends and its exit status, README's exit table row by row as
# far as the console goes (the dialogs and the start-up prompts are walked by
# test_cvclientcmd_input_ends.py, the usage text and the signals by
# test_cvclientcmd_options.py): 0 when the user quit or ended its input (or the
# sign-in of -register did what was asked), 2 when it ended on a failure.
# (extra arguments, what happens up to the last screen, exit status)
ENDINGS = {
    "quit while signing in": ([], lambda con, double: con.child.sendline("quit"), 0),
    "quit at the list": ([], quit_at_the_list, 0),
    "Ctrl-D while signing in, then signed in": ([], ctrl_d_then(at_the_list), 0),
    "Ctrl-D while signing in, then refused": ([], ctrl_d_then(lambda con, double: double.send("status 0 0x80820105")),
                                              2),
    "Ctrl-D while signing in, then failed": ([], ctrl_d_then(lambda con, double: double.send("status 0 0")), 2),
    "Ctrl-D while signing in, then the service lost": ([], ctrl_d_then(service_lost), 2),
    "Ctrl-D at the list": ([], lambda con, double: (at_the_list(con, double), con.child.sendeof()), 0),
    "a command, then Ctrl-D": ([], command_then_ctrl_d, 0),
    "registered": (["-register"], lambda con, double: (double.send("status 1 0"),
                                                       con.expect("Registered successfully.")), 0),
    "registered after Ctrl-D": (["-register"], registered_after_ctrl_d, 0),
    "sign-in refused": ([], lambda con, double: (double.send("status 0 0x80820105"),
                                                 con.expect(re.escape("are correct.(0X80820105)"))), 2),
    "synchronisation failed": ([], failed_synchronisation, 2),
    "wrong old password": ([], wrong_old_password, 2),
}


@pytest.mark.parametrize("ending", ENDINGS)
def test_exit_status_tells_a_quit_from_a_failure(console_factory, double, ending):
    extra, happen, status = ENDINGS[ending]
    con = signed_in_console(console_factory, double, *extra)
    happen(con, double)
    assert con.wait_exit() == status


def wait_for_text(path, text: str, timeout: float = 20.0) -> None:
    deadline = time.monotonic() + timeout
    while True:
        with open(path, errors="replace") as f:
            if text in f.read():
                return
        if time.monotonic() >= deadline:
            raise AssertionError(f"not within {timeout}s: {text!r} in {path}")
        time.sleep(0.05)


def signed_in_and_synchronised(double) -> None:
    double.wait_for("pt=7 mt=0 ")
    double.send("status 1 0")
    synchronise(double, EMPTY_LIST, EMPTY_LIST, EMPTY_LIST)


def input_from_dev_null(double, out):
    """Ended from the start: the sign-in is done first all the same."""
    return subprocess.DEVNULL, lambda: signed_in_and_synchronised(double)


def input_from_dev_null_for_register(double, out):
    return subprocess.DEVNULL, lambda: None


def input_from_a_pipe_closed_after_a_password_change(double, out):
    """The commands come once the list is shown; the last line has no '\n'."""
    read_end, write_end = os.pipe()

    def then():
        signed_in_and_synchronised(double)
        wait_for_text(out, "Enter command: ")
        os.write(write_end, b"changepassword\nold-pw\nnew-pw\nnew-pw")
        os.close(write_end)
        request = double.wait_for("pt=7 mt=3 ")
        assert "inner_mt=85 " in request, request
        double.send("answer 0 86 0000")   # accepted: the change read before the end is done

    return read_end, then


def input_from_a_terminal_that_hangs_up(double, out):
    """A terminal that is not the console's controlling one (no SIGHUP): once
    its other end closes, every read fails with EIO."""
    master, slave = os.openpty()

    def then():
        signed_in_and_synchronised(double)
        wait_for_text(out, "Enter command: ")
        os.close(master)

    return slave, then


def input_from_a_controlling_terminal_that_hangs_up(double, out):
    """The console's controlling terminal: once its other end closes, the
    console gets SIGHUP."""
    master, slave = os.openpty()

    def then():
        signed_in_and_synchronised(double)
        wait_for_text(out, "Enter command: ")
        os.close(master)

    return slave, then


def controlling_terminal() -> None:
    """In the child: a session of its own whose controlling terminal is fd 0."""
    import fcntl
    import termios
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


# (how standard input is given and ended, extra arguments, set-up in the child)
INPUT_ENDS = {
    "/dev/null": (input_from_dev_null, [], None),
    "/dev/null with -register": (input_from_dev_null_for_register, ["-register"], None),
    "a pipe closed after commands": (input_from_a_pipe_closed_after_a_password_change, [], None),
    "a terminal that hangs up": (input_from_a_terminal_that_hangs_up, [], None),
    "a controlling terminal that hangs up (SIGHUP)": (input_from_a_controlling_terminal_that_hangs_up, [],
                                                      controlling_terminal),
}


@pytest.mark.parametrize("case", INPUT_ENDS)
def test_the_end_of_input_ends_the_console_as_quit_does(double, tmp_path, case):
    """Standard input that ends (or fails) ends the console with quit's status,
    after what was read before the end; -register ends after its sign-in."""
    if not CVCLIENTCMD:
        pytest.skip("CVCLIENTCMD is not set to the built cvclientcmd")
    given, extra, child_setup = INPUT_ENDS[case]
    out = tmp_path / "console.out"
    stdin, then = given(double, out)
    with open(out, "wb") as f:
        proc = subprocess.Popen([CVCLIENTCMD, "-d", "example.test", "-u", "alice", "-p", "pw", *extra],
                                stdin=stdin, stdout=f, stderr=subprocess.STDOUT, preexec_fn=child_setup)
    try:
        if stdin != subprocess.DEVNULL:
            os.close(stdin)
        then()
        if "-register" in extra:
            assert "user=alice password=pw" in double.wait_for("pt=7 mt=0 ")
            double.send("status 1 0")
            wait_for_text(out, "Registered successfully.")
        assert proc.wait(timeout=20) == 0, out.read_text(errors="replace")   # as after "quit"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_a_line_a_lost_terminal_cut_short_never_runs(double, tmp_path):
    """A terminal that is not the console's controlling one goes away (every
    read then fails with EIO) after the confirmation of a new password was
    handed over by a Ctrl-D but never ended with Enter: no password change
    reaches the service, and the part counts as a line that never ran."""
    if not CVCLIENTCMD:
        pytest.skip("CVCLIENTCMD is not set to the built cvclientcmd")
    master, slave = os.openpty()
    out = tmp_path / "console.out"
    with open(out, "wb") as f:
        proc = subprocess.Popen([CVCLIENTCMD, "-d", "example.test", "-u", "alice", "-p", "pw"],
                                stdin=slave, stdout=f, stderr=subprocess.STDOUT)
    try:
        os.close(slave)
        signed_in_and_synchronised(double)
        wait_for_text(out, "Enter command: ")
        os.write(master, b"changepassword\nold-pw\nnew-pw\nnew-pw\x04")
        wait_for_text(out, "Please enter new password again: ")
        time.sleep(0.5)   # the part handed over is read
        os.close(master)
        assert proc.wait(timeout=20) == 2, out.read_text(errors="replace")
        double.wait_for("closed")
        assert not [line for line in double.lines if "inner_mt=85 " in line], double.lines
        assert "1 line read never ran: the input ended before its Enter." in out.read_text(errors="replace")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_names_from_the_server_cannot_drive_the_terminal(console_factory, double):
    """C0 and C1 controls (UTF-8 encoded or raw), a right-to-left override and
    bytes that are no UTF-8 show as '?' on the list screen; the rest of the name
    stays, a printable non-ASCII character included."""
    pc = "{A0000000-0000-0000-0000-000000000001}"
    category = "{0C000001-0000-0000-0000-000000000000}"
    name = b"pc\xc2\x9b2J\x9b31m\xe2\x80\xaegpj.exe\xc0\xaf caf\xc3\xa9"
    title = b"lab\x1b]0;owned\x07\xc2\x9d0;t\xc2\x9c"
    con = signed_in_console(console_factory, double)
    double.send("status 1 0")
    zero = "{00000000-0000-0000-0000-000000000000}"
    view = cv.Writer().word(0).word(1).guid(pc).guid(zero).guid(category).getvalue()
    presence = (cv.Writer().word(0).word(1).guid(pc).guid(zero).string(name).dword(cv.ip_to_dword("10.0.0.5"))
                .string(b"").string(b"WIN").getvalue())
    categories = cv.Writer().word(0).word(1).guid(category).string(title).getvalue()
    synchronise(double, view, presence, categories)
    con.expect(re.escape("> lab?]0;owned??0;t?"))
    con.expect(re.escape("  10.0.0.5        pc?2J?31m?gpj.exe?? caf\u00e9"))
    con.expect(re.escape("Enter command: "))
    shown = con.text()
    for code in ("\x1b]", "\x9b", "\x9c", "\x9d", "\u202e", "\ufffd"):
        assert code not in shown, repr(code)
    con.child.sendline("quit")
    assert con.wait_exit() == 0


def test_a_burst_of_presence_events_is_not_painted_event_by_event(console_factory, double):
    """2,000 presence events written at once: the list is painted once per
    batch the console reads, not once per event."""
    pc = "{A0000000-0000-0000-0000-000000000001}"
    category = "{0C000001-0000-0000-0000-000000000000}"
    zero = "{00000000-0000-0000-0000-000000000000}"
    con = signed_in_console(console_factory, double)
    double.send("status 1 0")
    view = cv.Writer().word(0).word(1).guid(pc).guid(zero).guid(category).getvalue()
    presence = cv.Writer().word(0).word(1).guid(pc).guid(zero).string("pc").dword(0xFFFFFFFF).getvalue()
    categories = cv.Writer().word(0).word(1).guid(category).string("Home").getvalue()
    synchronise(double, view, presence, categories)
    con.expect(re.escape("  (offline)       pc"))
    con.expect(re.escape("Enter command: "))
    before = con.text().count("Corvantis Network Explorer - ")

    def online(address: str) -> str:
        return cv.Writer().guid(zero).guid(pc).string(address).getvalue().hex()

    double.send(f"burst 2000 80 {online('10.0.0.5')}")
    double.send(f"event 80 {online('10.0.0.77')}")
    # Shown once the last event is read, so every report is queued by then;
    # the screen of a command typed now comes after all of their paints.
    con.expect(re.escape("  10.0.0.77       pc"), timeout=60)
    con.child.sendline("setproxy")
    con.expect(re.escape("Please choose from the following proxy option list: "), timeout=120)
    paints = con.text().count("Corvantis Network Explorer - ") - before - 1
    assert 1 <= paints <= 200, paints
    con.child.sendline("quit")
    assert con.wait_exit() == 0


def test_lines_held_when_the_service_is_lost_end_the_console_with_2(double, tmp_path):
    """A piped session whose last command waits behind a change when the
    service goes: the held lines never run, and the script learns it."""
    if not CVCLIENTCMD:
        pytest.skip("CVCLIENTCMD is not set to the built cvclientcmd")
    out, err = tmp_path / "console.out", tmp_path / "console.err"
    read_end, write_end = os.pipe()
    with open(out, "wb") as f, open(err, "wb") as e:
        proc = subprocess.Popen([CVCLIENTCMD, "-d", "example.test", "-u", "alice", "-p", "pw"],
                                stdin=read_end, stdout=f, stderr=e)
    os.close(read_end)
    try:
        signed_in_and_synchronised(double)
        wait_for_text(out, "Enter command: ")
        os.write(write_end, b"createcategory\nHeld1\ncreatecategory\nHeld2\n")
        os.close(write_end)
        # The first change is under way (never answered): the next two lines wait behind it.
        assert "inner_mt=72 " in double.wait_for("pt=7 mt=3 ")
        time.sleep(0.3)   # the end of input is read meanwhile
        double.send("close")
        assert proc.wait(timeout=20) == 2, out.read_text(errors="replace")
        assert "2 lines read never ran: the service or its server link was lost" in err.read_text(), err.read_text()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def one_computer_listed(con, double) -> None:
    """The list with one offline computer in one category."""
    view = cv.Writer().word(0).word(1).guid(PC).guid(ZERO).guid(CATEGORY).getvalue()
    presence = cv.Writer().word(0).word(1).guid(PC).guid(ZERO).string("pc").dword(0xFFFFFFFF).getvalue()
    categories = cv.Writer().word(0).word(1).guid(CATEGORY).string("Home").getvalue()
    double.send("status 1 0")
    synchronise(double, view, presence, categories)
    con.expect(re.escape("  (offline)       pc"))
    con.expect(re.escape("Enter command: "))


def online(address: str) -> str:
    """A presence event's payload: the computer came online at address."""
    return cv.Writer().guid(ZERO).guid(PC).string(address).getvalue().hex()


PC = "{A0000000-0000-0000-0000-000000000001}"
CATEGORY = "{0C000001-0000-0000-0000-000000000000}"
ZERO = "{00000000-0000-0000-0000-000000000000}"


def test_a_repaint_shows_again_what_was_typed(console_factory, double):
    """Half a name typed when a presence event repaints the list: the new
    prompt shows it, and the name taken is what the screen shows."""
    con = signed_in_console(console_factory, double)
    one_computer_listed(con, double)
    con.child.sendline("createcategory")
    con.expect(re.escape("Please enter new category name: "))
    con.child.send("Half")
    time.sleep(0.3)   # echoed by the terminal, in its line
    double.send(f"event 80 {online('10.0.0.77')}")
    con.expect(re.escape("  10.0.0.77       pc"))
    con.expect(re.escape("Please enter new category name: Half"), timeout=10)
    con.child.send("Done\n")
    request = double.wait_for("pt=7 mt=3 ")
    assert "inner_mt=72 " in request and b"HalfDone".hex() in request, request
    con.child.sendline("quit")
    assert con.wait_exit() == 0


@pytest.mark.parametrize("typed", ["Pw3Half", ""], ids=["half typed", "nothing typed"])
def test_a_password_half_typed_when_the_service_is_lost_stays_unechoed(console_factory, double, typed):
    """The old password of changepassword, typed in part when the service
    goes: echo stays off until the line ends, and the line runs nowhere (it
    counts as a line that never ran); with nothing typed echo is back at once."""
    from test_cvclientcmd_hidden_prompts import wait_until
    con = signed_in_console(console_factory, double)
    at_the_list(con, double)
    con.child.sendline("changepassword")
    con.expect(re.escape("Please enter old password: "))
    wait_until(lambda: not con.echo(), 10, "echo off at the password")
    con.child.send(typed)
    time.sleep(0.3)
    double.send("close")
    con.expect("Connecting to Corvantis Client Service.")
    if typed:
        time.sleep(0.5)   # the console has taken the lost service in
        assert not con.echo()
        con.child.send("Zq9Rest\n")
    wait_until(con.echo, 10, "echo back once the line ended")
    assert "user=alice password=pw" in double.wait_for("pt=7 mt=0 ")   # the service is back
    con.expect("Signing in.")
    con.child.sendline("quit")
    assert con.wait_exit() == (2 if typed else 0)
    shown = con.text()
    assert "Pw3Half" not in shown and "Zq9Rest" not in shown, shown
