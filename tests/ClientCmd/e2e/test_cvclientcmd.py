"""cvclientcmd end to end: the console in a pseudo-terminal, the real cvservice
and the server stand-in, all in the test's own namespaces."""

from __future__ import annotations

import glob
import os
import re
import time

import cvproto as cv
from service_e2e_rig import INSTALL, client_xml

USER = "alice"
PASSWORD = "Pw-of-alice-7731"
FEATURE = {"P2P": "0"}


def wait_until(check, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"not within {timeout}s: {what}")
        time.sleep(0.05)


def user_requests(standin, since=0):
    return [e.mt for e in standin.packets(pt=cv.PT_USER, since=since)]


def start(console_factory, standin, *extra):
    domain = f"localhost:{standin.port}"
    con = console_factory(["-internal", "-d", domain, "-u", USER, *extra])
    con.answer("Password: ", PASSWORD)
    con.expect("Connecting to Corvantis Client Service.")
    return con, domain


def trace_to(folder) -> str:
    """Log.ini for the next program started: trace files into folder."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(INSTALL, "Log.ini"), "w") as f:
        f.write(f"[Default]\nPath={folder}\nType=1\nMask=1073741823\n")
    return str(folder)


def read_trace(folder) -> str:
    text = ""
    for name in sorted(glob.glob(os.path.join(folder, "*.log"))):
        with open(name, errors="replace") as f:
            text += f.read()
    return text


def test_console_signs_in_synchronises_and_quits(console_factory, service_factory, standin, install, tmp_path):
    standin.configure(user_request_mode="lists")
    trace_dir = trace_to(tmp_path / "console-trace")
    # The console runs before the service and waits for it.
    con, domain = start(console_factory, standin)
    svc = service_factory(client=client_xml(Domain=domain), feature=FEATURE)
    con.expect("Signing in.", timeout=30)

    sign_in = standin.wait_packet(cv.PT_SESSION, cv.MT_USER_SIGN_IN, timeout=20)
    assert sign_in.message.user_name == USER
    assert sign_in.message.password == PASSWORD
    wait_until(lambda: user_requests(standin) == [68, 70, 64], 20, "the pull chain 68, 70, 64")

    # The password was typed unechoed and is nowhere to be read.
    assert PASSWORD not in con.text()
    assert PASSWORD.encode() not in con.cmdline()
    console_trace = read_trace(trace_dir)
    assert "Connected to service, start signin" in console_trace
    assert PASSWORD not in console_trace
    assert PASSWORD not in svc.trace()

    since = standin.next_index
    con.child.sendline("QUIT")
    assert con.wait_exit() == 0
    standin.wait_packet(cv.PT_SESSION, cv.MT_USER_SIGN_OUT, since=since, timeout=20)


def test_password_given_on_the_command_line_is_not_shown(console_factory, service_factory, standin):
    domain = f"localhost:{standin.port}"
    con = console_factory(["-internal", "-d", domain, "-u", USER, "-p", PASSWORD])
    con.expect("Connecting to Corvantis Client Service.")
    assert PASSWORD.encode() not in con.cmdline()
    con.child.sendline("quit")
    assert con.wait_exit() == 0


def test_register_signs_in_and_ends_without_synchronising(console_factory, service_factory, standin):
    standin.configure(user_request_mode="lists")
    con, domain = start(console_factory, standin, "-register")
    service_factory(client=client_xml(Domain=domain), feature=FEATURE)
    con.expect("Registered successfully.", timeout=30)
    assert con.wait_exit() == 0
    standin.wait_packet(cv.PT_SESSION, cv.MT_USER_SIGN_IN, timeout=5)
    assert 68 not in user_requests(standin)


def test_refused_sign_ins_show_their_screen_and_end(console_factory, service_factory, standin):
    cases = [
        # (stand-in settings, screen)
        ({"users": {USER: "another-password"}},
         "The system could not sign you in. Make sure your username and password are correct.(0X80820105)"),
        ({"sign_in_status": 264}, "Sign in failed, error 0X80820108."),
    ]
    for settings, screen in cases:
        standin.configure(**settings)
        con, domain = start(console_factory, standin)
        svc = service_factory(client=client_xml(Domain=domain), feature=FEATURE)
        con.expect(re.escape(screen), timeout=30)
        assert con.wait_exit() == 2
        svc.stop()
        standin.configure(users={}, sign_in_status=0)


def test_service_restart_signs_in_again(console_factory, service_factory, standin):
    standin.configure(user_request_mode="lists")
    con, domain = start(console_factory, standin)
    svc = service_factory(client=client_xml(Domain=domain), feature=FEATURE)
    con.expect("Signing in.", timeout=30)
    standin.wait_packet(cv.PT_SESSION, cv.MT_USER_SIGN_IN, timeout=20)
    wait_until(lambda: 64 in user_requests(standin), 20, "the first synchronisation")

    assert svc.stop() == 0
    con.expect("Connecting to Corvantis Client Service.", timeout=20)
    since = standin.next_index
    svc = service_factory(client=client_xml(Domain=domain), feature=FEATURE)
    con.expect("Signing in.", timeout=30)
    # The new service's link to the server comes up on its own schedule; on a
    # loaded machine that can take a while.
    try:
        again = standin.wait_packet(cv.PT_SESSION, cv.MT_USER_SIGN_IN, since=since, timeout=60)
    except TimeoutError:
        raise AssertionError(f"no second sign-in; console: {con.text()[-400:]!r}; service: {svc.trace()[-3000:]}")
    assert again.message.user_name == USER and again.message.password == PASSWORD
    con.child.sendline("quit")
    assert con.wait_exit() == 0


def test_empty_domain_fails_the_sign_in_once_the_service_answers(console_factory, service_factory, standin):
    con = console_factory(["-internal", "-u", USER])
    con.answer("Domain: ", "")
    con.answer("Password: ", PASSWORD)
    con.expect("Connecting to Corvantis Client Service.")
    service_factory(client=client_xml(Domain=f"localhost:{standin.port}"), feature=FEATURE)
    con.expect(re.escape("Sign in failed, error 0X80000003."), timeout=30)
    assert con.wait_exit() == 2
    assert not standin.packets(pt=cv.PT_SESSION, mt=cv.MT_USER_SIGN_IN)
