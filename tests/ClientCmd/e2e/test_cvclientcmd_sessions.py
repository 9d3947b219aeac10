"""cvclientcmd end to end over the life of a session: a password change that
later sign-ins use, lines typed while a synchronisation runs, a server link that drops under a
request, and the dialogs and the terminal when the console leaves the list
screen, is stopped (Ctrl-Z, fg) or interrupted (Ctrl-C) at a hidden prompt."""

from __future__ import annotations

import os
import re
import time

import cvproto as cv
from service_e2e_rig import INSTALL, client_xml
from test_cvclientcmd_commands import (FEATURE, LIST_PROMPT, PASSWORD, USER, ZERO, last_screen, network,
                                       start_synchronised, wait_until)

NEW_PASSWORD = "Changed-pw-of-alice-4410"
RETRY = "Cannot connect to Corvantis Server due to error 0X8007006B. Automatically retry."
CONNECTING = "Connecting to Corvantis Client Service."
BAD_PASSWORD = "Make sure your username and password are correct."


def screen(con) -> str:
    """The last screen, for the record: what a user saw."""
    return last_screen(con)


def type_lines(con, *lines, prompt=r"\$\r?\n"):
    for line in lines:
        con.expect(prompt, timeout=30)
        con.child.sendline(line)


def test_a_changed_password_serves_the_next_sign_ins(console_factory, service_factory, standin):
    net = network(standin)
    standin.configure(users={USER: PASSWORD})
    con, domain = start_synchronised(console_factory, service_factory, standin)
    con.child.sendline("changepassword")
    type_lines(con, PASSWORD, NEW_PASSWORD, NEW_PASSWORD)
    con.expect(LIST_PROMPT, timeout=30)   # the commands at once,
    con.expect(LIST_PROMPT, timeout=30)   # and again once the server accepted the change
    assert net.requests()[-1] == 85 and standin.config.users[USER] == NEW_PASSWORD

    # The server drops the link: the service signs in again with the new password.
    standin.connection().close()
    con.expect(re.escape(RETRY), timeout=30)
    con.expect(LIST_PROMPT, timeout=60)
    print("after the link's return:\n" + screen(con))

    # The service restarts: the console signs in again with the new password.
    assert con.service.stop() == 0
    con.expect(re.escape(CONNECTING), timeout=30)
    con.service = service_factory(client=client_xml(Domain=domain), feature=FEATURE)
    con.expect(LIST_PROMPT, timeout=60)
    print("after the service's restart:\n" + screen(con))
    assert BAD_PASSWORD not in con.text()
    for secret in (PASSWORD, NEW_PASSWORD):
        assert secret not in con.text()
    con.child.sendline("quit")
    assert con.wait_exit() == 0


def test_lines_typed_while_a_synchronisation_runs_wait_for_it(console_factory, service_factory, standin):
    net = network(standin)
    standin.configure(users={USER: PASSWORD})
    con, domain = start_synchronised(console_factory, service_factory, standin)
    # A synchronisation outstanding (its first answer held back): the answer
    # typed meanwhile is not refused as busy, it waits for the question.
    standin.add_rule(pt=cv.PT_USER, mt=68, delay=5.0, count=1)
    con.child.sendline("changepassword")
    type_lines(con, PASSWORD, NEW_PASSWORD)
    con.expect(r"new password again: \r?\n\$\r?\n", timeout=30)
    net.send_event(82, ZERO)
    con.expect(re.escape("Synchronizing computer list."), timeout=30)
    con.child.sendline(NEW_PASSWORD)
    con.child.sendline("wakeonlan")   # typed ahead too: the next question takes it
    con.expect(r"new password again: \r?\n\$\r?\n", timeout=60)
    wait_until(lambda: standin.config.users.get(USER) == NEW_PASSWORD, 30, "the password change reached the server")
    con.expect(r"cancel, quit\r?\nEnter command: \r?\n\$", timeout=60)
    print("after the synchronisation:\n" + screen(con))
    assert "failed, error 0X8000FFFF" not in con.text()
    con.child.sendline("quit")
    assert con.wait_exit() == 0


def test_a_request_on_a_link_that_drops_is_answered_at_once(console_factory, service_factory, standin):
    net = network(standin)
    con, domain = start_synchronised(console_factory, service_factory, standin)
    since = len(net.log)
    standin.add_rule(pt=cv.PT_USER, mt=68, action="close", count=1)   # the link drops under the request
    net.send_event(82, ZERO)
    con.expect(re.escape(RETRY), timeout=30)
    print("the link dropped under a synchronisation:\n" + screen(con))
    # Well inside the service's 120 s limit for an unanswered request.
    con.expect(LIST_PROMPT, timeout=60)
    print("synchronised again:\n" + screen(con))
    assert "Synchronization failed" not in con.text()
    wait_until(lambda: net.requests()[since:][-3:] == [68, 70, 64], 20, "a new synchronisation")
    con.child.sendline("quit")
    assert con.wait_exit() == 0


def test_leaving_the_list_screen_ends_a_hidden_dialog(console_factory, service_factory, standin):
    network(standin)
    con, domain = start_synchronised(console_factory, service_factory, standin)
    con.child.sendline("changepassword")
    con.expect(r"old password: \r?\n\$\r?\n", timeout=30)
    wait_until(lambda: not con.echo(), 10, "echo off at the password prompt")
    con.child.send("half-typed")
    assert con.service.stop() == 0
    con.expect(re.escape(CONNECTING), timeout=30)
    # The rest of the password is not shown: echo comes back once its line ends.
    time.sleep(0.5)
    assert not con.echo()
    con.child.sendline("-rest")
    wait_until(con.echo, 10, "echo back on once the password's line ended")
    con.child.sendline("seen")
    con.expect("seen", timeout=10)   # echoed
    con.service = service_factory(client=client_xml(Domain=domain), feature=FEATURE)
    con.expect(re.escape("Signing in."), timeout=60)
    con.expect(LIST_PROMPT, timeout=60)   # the commands, not the dialog
    assert con.echo()
    con.child.sendline("quit")
    assert con.wait_exit() == 2   # the password's line never ran
    assert "half-typed" not in con.text() and "-rest" not in con.text()


def test_ctrl_c_at_a_hidden_prompt_cancels_its_dialog(console_factory, service_factory, standin):
    net = network(standin)
    con, domain = start_synchronised(console_factory, service_factory, standin)
    for keys in (["changepassword", PASSWORD], ["setproxy", "2", "3", "proxy.example", "1080", "y", "user"]):
        con.child.sendline(keys[0])
        type_lines(con, *keys[1:])
        con.expect(r"(new password|Password): \r?\n\$\r?\n", timeout=30)
        since = len(net.log)
        con.child.sendcontrol("c")
        con.expect(LIST_PROMPT, timeout=30)
        con.child.sendline("")
        time.sleep(0.5)
        assert con.child.isalive() and con.echo()
        assert net.requests()[since:] == []
    assert not os.path.exists(os.path.join(INSTALL, "Proxy.xml"))
    con.child.sendline("quit")
    assert con.wait_exit() == 0


def test_a_hidden_prompt_survives_ctrl_z_and_fg(console_factory, service_factory, standin):
    network(standin)
    domain = f"localhost:{standin.port}"
    con = console_factory(["-internal", "-d", domain, "-u", USER], job_shell=True)
    con.answer("Password: ", PASSWORD)
    con.service = service_factory(client=client_xml(Domain=domain), feature=FEATURE)
    con.expect(LIST_PROMPT, timeout=60)
    con.child.sendline("changepassword")
    con.expect(r"old password: \r?\n\$\r?\n", timeout=30)
    wait_until(lambda: not con.echo(), 10, "echo off at the password prompt")
    con.child.sendcontrol("z")
    con.expect(r"\[stopped: echo (on|off)\]", timeout=30)
    assert con.child.match.group(1) == "on"   # the terminal as it was before the prompt
    con.child.sendline("fg")
    con.expect(re.escape("[continued]"), timeout=30)
    wait_until(lambda: not con.echo(), 10, "echo off again after fg")
    con.child.sendline("Typed-after-fg-93")
    con.expect(r"new password: \r?\n\$\r?\n", timeout=30)
    assert "Typed-after-fg-93" not in con.text()
    con.child.sendline("cancel")
    con.expect(LIST_PROMPT, timeout=30)
    con.child.sendline("quit")
    assert con.wait_exit() == 0
