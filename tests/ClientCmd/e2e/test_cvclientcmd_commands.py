"""cvclientcmd end to end with a scripted network behind the stand-in: the
list screen after sign-in, then the commands one after the other (each row the
keys typed, the request the stand-in receives and the screen after), presence
events, and a change the server refuses."""

from __future__ import annotations

import os
import re
import shutil
import socket
import subprocess
import time
import uuid

import cvproto as cv
import pytest
from service_e2e_rig import INSTALL, client_xml
from user_network import Computer, UserNetwork, ZERO

USER = "alice"
PASSWORD = "Pw-of-alice-7731"
NEW_PASSWORD = "New-pw-of-alice-99"
FEATURE = {"P2P": "0"}

THIS = uuid.UUID("11111111-2222-3333-4444-555555555555")   # the stand-in's local computer id
ALPHA = uuid.UUID("a0000000-0000-0000-0000-000000000001")
BETA = uuid.UUID("b0000000-0000-0000-0000-000000000002")
GAMMA = uuid.UUID("c0000000-0000-0000-0000-000000000003")
DELTA = uuid.UUID("d0000000-0000-0000-0000-000000000004")
HOME = uuid.UUID("0c000001-0000-0000-0000-000000000000")
WORK = uuid.UUID("0c000002-0000-0000-0000-000000000000")

COMMANDS = ("\nAvailable Commands: addcomputer, deletecomputer, createcategory, renamecategory, "
            "deletecategory, wakeonlan, setproxy, changepassword, quit\nEnter command: \n$\n")
LIST_PROMPT = re.compile(r"changepassword, quit\r?\nEnter command: \r?\n\$\r?\n")


def network(standin) -> UserNetwork:
    net = UserNetwork(standin)
    net.computers = {
        THIS: Computer("this-pc", edition="LIN", address="10.0.0.1"),
        ALPHA: Computer("alpha-pc", alias="Alpha", edition="WIN", address="10.0.0.5"),
        BETA: Computer("beta\x1b[31m", edition="MAC"),
        GAMMA: Computer("gamma", edition="AND"),
        DELTA: Computer("delta", flags=1),
    }
    net.categories = {HOME: "Home", WORK: "Work"}
    net.view = [(THIS, HOME), (ALPHA, HOME), (ALPHA, WORK), (BETA, WORK)]
    return net.install()


def start_synchronised(console_factory, service_factory, standin):
    """The console and the service, up to the first list screen."""
    domain = f"localhost:{standin.port}"
    con = console_factory(["-internal", "-d", domain, "-u", USER])
    con.answer("Password: ", PASSWORD)
    con.service = service_factory(client=client_xml(Domain=domain), feature=FEATURE)
    con.expect(LIST_PROMPT, timeout=60)
    return con, domain


def last_screen(con) -> str:
    return con.text().rsplit("\x1b[H\x1b[J", 1)[-1].replace("\r\n", "\n")


def wait_until(check, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() >= deadline:
            raise AssertionError(f"not within {timeout}s: {what}")
        time.sleep(0.05)


def list_screen(*categories) -> str:
    body = "".join(f"\n> {name}\n" + "".join(lines) for name, lines in categories)
    return "\n#\nCorvantis Network Explorer - alice@this-pc\n\n#\n" + body + "\n#\n" + COMMANDS


THIS_LINE = "L 10.0.0.1        this-pc\n"
ALPHA_LINE = "W 10.0.0.5        Alpha\n"
BETA_LINE = "M (offline)       beta?[31m\n"


def test_commands_against_a_scripted_network(console_factory, service_factory, standin):
    net = network(standin)
    standin.configure(users={USER: PASSWORD})
    con, domain = start_synchronised(console_factory, service_factory, standin)
    assert last_screen(con) == list_screen(("Home", [THIS_LINE, ALPHA_LINE]), ("Work", [ALPHA_LINE, BETA_LINE]))
    assert "\x1b[31m" not in con.text()

    def run(keys, prompt=LIST_PROMPT, timeout=30):
        since = len(net.log)
        for key in keys:
            con.child.sendline(key)
            time.sleep(0.2)
        con.expect(prompt, timeout=timeout)
        return [mt for mt, _ in net.log[since:]], [fields for _, fields in net.log[since:]]

    # addcomputer: the server's list without flag-bit-0 and own computers, then the category.
    con.child.sendline("addcomputer")
    con.expect(r"cancel, quit\r?\nEnter command: \r?\n\$", timeout=30)
    assert "  1 gamma\n" in last_screen(con) and "  2 " not in last_screen(con)
    con.child.sendline("1")
    con.expect(r"Please choose from the following category list:", timeout=30)
    con.expect(r"\$", timeout=30)
    mts, fields = run(["2"])
    assert mts == [66, 89, 68, 70, 64] or mts == [89, 68, 70, 64]
    assert ((GAMMA,), WORK) in fields
    assert last_screen(con) == list_screen(("Home", [THIS_LINE, ALPHA_LINE]),
                                           ("Work", [ALPHA_LINE, BETA_LINE, "A (offline)       gamma\n"]))

    # deletecomputer: the user's computers by alias or name; gamma is third.
    mts, fields = run(["deletecomputer", "3"])
    assert mts == [89, 68, 70, 64] and fields[0] == ((GAMMA,), ZERO)
    assert "gamma" not in last_screen(con)

    # Categories: create, rename, delete, each followed by the synchronisation.
    mts, fields = run(["createcategory", "Lab"])
    assert mts == [72, 68, 70, 64] and fields[0] == ("Lab",)
    assert "\n> Lab\n" in last_screen(con)
    lab = next(i for i, n in net.categories.items() if n == "Lab")
    position = list(sorted(net.categories, key=lambda g: str(g).upper())).index(lab) + 1
    mts, fields = run(["renamecategory", str(position), "Lab 2"])
    assert mts == [74, 68, 70, 64] and fields[0] == (lab, "Lab 2")
    assert "\n> Lab 2\n" in last_screen(con)
    mts, fields = run(["deletecategory", str(position)])
    assert mts == [76, 68, 70, 64] and fields[0] == (lab,)
    assert "Lab" not in last_screen(con)

    # wakeonlan: one request, no synchronisation.
    mts, fields = run(["wakeonlan", "1"])
    assert mts == [83] and fields[0] == (ALPHA,)

    # changepassword: a typo screen first, then the real change; no password in the pane.
    con.child.sendline("changepassword")
    for key in ("x-old", "one", "two"):
        con.expect(r"\$", timeout=30)
        con.child.sendline(key)
    con.expect(r"Typo in new password\. Please cancel and try again\.", timeout=30)
    mts, _ = run(["cancel"])
    assert mts == []
    mts, _ = run(["changepassword", PASSWORD, NEW_PASSWORD, NEW_PASSWORD])
    assert mts == [85]
    assert standin.config.users[USER] == NEW_PASSWORD
    for secret in (PASSWORD, NEW_PASSWORD, "x-old", "one\r", "two\r"):
        assert secret not in con.text()

    # "cancel" and "quit" inside a dialog.
    mts, _ = run(["setproxy", "cancel"])
    assert mts == []

    # Presence: 80 and 81 repaint a line without a synchronisation; 82 synchronises.
    since = len(net.log)
    net.send_event(80, BETA, "10.0.0.9")
    con.expect(re.escape("M 10.0.0.9        beta?[31m"), timeout=30)
    net.send_event(81, ALPHA)
    con.expect(re.escape("W (offline)       Alpha"), timeout=30)
    assert net.requests()[since:] == []
    net.computers[GAMMA].alias = "Gamma"
    net.view.append((GAMMA, HOME))
    net.send_event(82, ZERO)
    con.expect(re.escape("A (offline)       Gamma"), timeout=30)
    wait_until(lambda: net.requests()[since:] == [68, 70, 64], 20, "the synchronisation after 82")

    # 82 during a change's follow-up synchronisation: noted as due, run after it.
    since = len(net.log)
    standin.add_rule(pt=cv.PT_USER, mt=68, delay=1.0, count=1)
    con.child.sendline("createcategory")
    con.expect(r"new category name: \r?\n\$", timeout=30)
    con.child.sendline("Lab 3")
    wait_until(lambda: 68 in net.requests()[since:], 20, "the follow-up synchronisation")
    net.send_event(82, ZERO)
    wait_until(lambda: net.requests()[since:] == [72, 68, 70, 64, 68, 70, 64], 30, "a second synchronisation")
    con.expect(LIST_PROMPT, timeout=30)
    assert "\n> Lab 3\n" in last_screen(con) and con.child.isalive()

    # setproxy writes Proxy.xml only.
    mts, _ = run(["setproxy", "2", "1", "proxy.example", "8080", "n"])
    assert mts == []
    with open(os.path.join(INSTALL, "Proxy.xml")) as f:
        proxy = f.read()
    assert "proxy.example" in proxy and "8080" in proxy

    # A refused change ends the console with the server's status.
    net.statuses[72] = 3
    con.child.sendline("createcategory")
    con.expect(r"new category name: \r?\n\$", timeout=30)
    con.child.sendline("Refused")
    con.expect(re.escape("Synchronization failed, error 0X80820003."), timeout=30)
    assert con.wait_exit() == 2

    # The next sign-in takes the new password and refuses the old one.
    for password, screen, status in ((PASSWORD, re.escape("Make sure your username and password are correct."), 2),
                                     (NEW_PASSWORD, LIST_PROMPT, 0)):
        con = console_factory(["-internal", "-d", domain, "-u", USER])
        con.answer("Password: ", password)
        con.expect(screen, timeout=60)
        if status == 0:
            con.child.sendline("quit")
        assert con.wait_exit() == status


def test_quit_inside_a_dialog_ends_the_console(console_factory, service_factory, standin):
    network(standin)
    con, domain = start_synchronised(console_factory, service_factory, standin)
    con.child.sendline("changepassword")
    con.expect(r"old password: \r?\n\$", timeout=30)
    con.child.sendline("QUIT")
    assert con.wait_exit() == 0


def test_a_lost_server_link_waits_and_synchronises_again(console_factory, service_factory, standin):
    net = network(standin)
    con, domain = start_synchronised(console_factory, service_factory, standin)
    standin.configure(refuse_connections=True)
    standin.connection().close()
    con.expect(re.escape("Cannot connect to Corvantis Server due to error 0X8007006B. Automatically retry."),
               timeout=30)
    since = len(net.log)
    standin.configure(refuse_connections=False)
    con.expect(LIST_PROMPT, timeout=120)
    assert net.requests()[since:] == [68, 70, 64]
    assert con.child.isalive()
    con.child.sendline("quit")
    assert con.wait_exit() == 0


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_setproxy_takes_effect_at_the_next_service_start(console_factory, service_factory, standin, tmp_path):
    if not shutil.which("tinyproxy"):
        pytest.skip("tinyproxy is not installed")
    port = free_port()
    log = tmp_path / "tinyproxy.log"
    conf = tmp_path / "tinyproxy.conf"
    conf.write_text(f'Port {port}\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Connect\n'
                    f'LogFile "{log}"\nMaxClients 10\n')
    proxy = subprocess.Popen(["tinyproxy", "-d", "-c", str(conf)], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        network(standin)
        con, domain = start_synchronised(console_factory, service_factory, standin)
        for key, prompt in (("setproxy", r"\[1\]"), ("2", r"\[0\]"), ("1", r"Server Name: "),
                            ("127.0.0.1", r"Port\[80\]: ")):
            con.child.sendline(key)
            con.expect(prompt, timeout=30)
        con.child.sendline(str(port))
        con.expect(re.escape("Authentication (Y/N)[N]: "), timeout=30)
        con.child.sendline("n")
        con.expect(LIST_PROMPT, timeout=30)
        con.child.sendline("quit")
        assert con.wait_exit() == 0
        with open(os.path.join(INSTALL, "Proxy.xml")) as f:
            assert f"{port}" in f.read()

        # Nothing went to the server for it; the restarted service goes through the proxy.
        assert con.service.stop() == 0
        since = standin.next_index
        service_factory(client=client_xml(Domain=domain), feature=FEATURE)
        # The service's link is up (through the proxy) before the console signs in.
        standin.wait_packet(cv.PT_SESSION, cv.MT_COMPUTER_CONNECT, since=since, timeout=60)
        con = console_factory(["-internal", "-d", domain, "-u", USER])
        con.answer("Password: ", PASSWORD)
        con.expect(LIST_PROMPT, timeout=60)
        wait_until(lambda: log.exists() and f":{standin.port}" in log.read_text(errors="replace"), 30,
                   "a CONNECT through tinyproxy")
        con.child.sendline("quit")
        assert con.wait_exit() == 0
    finally:
        proxy.terminate()
        try:
            proxy.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proxy.kill()
            proxy.wait()
