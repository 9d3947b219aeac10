"""cvclientcmd's command line, prompts and settings dialogs, run as a program
in the test's namespaces (no service: nothing listens on the UI-RPC port)."""

from __future__ import annotations

import contextlib
import os
import re
import signal
import stat
import subprocess
import time

import pytest

from conftest import CVCLIENTCMD
from service_e2e_rig import INSTALL

START_FAILED = "failed to start: "
ENDED_AT_PASSWORD = START_FAILED + "the input ended before the password was given."
CANCELLED = START_FAILED + "cancelled with Ctrl-C."
USAGE = "Usage: "


def run(args, stdin: str = "", timeout: float = 20):
    if not CVCLIENTCMD:
        pytest.skip("CVCLIENTCMD is not set to the built cvclientcmd")
    return subprocess.run([CVCLIENTCMD, *args], input=stdin.encode(), capture_output=True, timeout=timeout)


def feature_ini(**values):
    with open(os.path.join(INSTALL, "Feature.ini"), "w") as f:
        f.write("[Default]\n" + "".join(f"{k}={v}\n" for k, v in values.items()))


def read(name: str) -> str:
    try:
        with open(os.path.join(INSTALL, name)) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def in_order(text: str, *parts: str) -> bool:
    pos = 0
    for part in parts:
        pos = text.find(part, pos)
        if pos < 0:
            return False
        pos += len(part)
    return True


# (argument vector, standard input, exit status, texts in order on stdout, on stderr)
ARGUMENT_CASES = [
    (["--help"], "", 1, [], [USAGE, "-register: register the computer.\n\n"]),
    (["-d"], "", 1, [], [USAGE]),
    (["-u", "bob", "-x"], "", 1, [], [USAGE]),
    # A dialog acts at once: options after it are not read.
    (["-d", "dom", "-setconn", "-u"], "\n", 0, ["Please choose from the following option list"], []),
    (["-setproxy", "--help"], "\n", 0, ["Please choose from the following proxy option list"], []),
    # Prompts for what is missing, in order; input ends before the password.
    ([], "dom\nbob\n", 2, ["Domain: ", "Username: ", "Password: "], [ENDED_AT_PASSWORD]),
    (["-u", "bob"], "dom\n", 2, ["Domain: ", "Password: "], [ENDED_AT_PASSWORD]),
    # Ctrl-C typed at the password prompt (byte 3) fails the start.
    (["-d", "dom", "-u", "bob"], "pa\x03ss\n", 2, ["Password: "], [CANCELLED]),
    # All given: no prompt, the console starts and "quit" in any case ends it.
    (["-d", "dom", "-u", "bob", "-p", "pw"], "QuIt\n", 0, ["Connecting to Corvantis Client Service."], []),
    # An empty domain still starts the console.
    ([], "\nbob\npw\nquit\n", 0, ["Domain: ", "Password: ", "Connecting to Corvantis Client Service."], []),
    # Internal mode: every prompt is followed by the "$" marker.
    (["-internal"], "d\nu\np\nquit\n", 0, ["Domain: \n$\n", "Username: \n$\n", "Password: \n$\n"], []),
]


@pytest.mark.parametrize("args,stdin,status,out,err", ARGUMENT_CASES)
def test_argument_vectors(install, args, stdin, status, out, err):
    r = run(args, stdin)
    stdout, stderr = r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")
    assert r.returncode == status, (stdout, stderr)
    assert stdout.startswith("Corvantis Professional [Version 1.2.0.2350]\n")
    assert in_order(stdout, *out), stdout
    assert in_order(stderr, *err), stderr
    if status == 1:
        assert "Domain: " not in stdout
    if "Password: " in stdout:
        assert "pw" not in stdout.split("Password: ", 1)[1].split("\n", 2)[0]


# (Feature.ini before, answer, shown choice, P2P and UdpOnly after)
CONNECTION_CASES = [
    ({"P2P": "1", "UdpOnly": "0"}, "3", "[2]", ("0", "0")),
    ({"P2P": "0"}, "1", "[3]", ("1", "1")),
    ({}, "2", "[1]", ("1", "0")),
    ({"P2P": "1", "UdpOnly": "0"}, "", "[2]", ("1", "0")),   # empty: unchanged
    ({"P2P": "1", "UdpOnly": "0"}, "7", "[2]", ("1", "0")),   # refused: unchanged, status 0
]


@pytest.mark.parametrize("before,answer,shown,after", CONNECTION_CASES)
def test_connection_dialog(install, before, answer, shown, after):
    feature_ini(**before)
    r = run(["-setconn"], answer + "\n")
    assert r.returncode == 0
    assert f"\n3 Relay through server \n{shown}: " in r.stdout.decode()
    text = read("Feature.ini")
    p2p = re.search(r"^\s*P2P=(\S*)", text, re.M)
    udp = re.search(r"^\s*UdpOnly=(\S*)", text, re.M)
    assert (p2p.group(1) if p2p else "1", udp.group(1) if udp else "1") == after, text


HTTP_8080 = ["2", "1", "proxy.example", "8080", "y", "proxy-user", "Proxy-Secret-91"]

# (answers of an earlier run or None, answers, exit status, texts in order on
#  stdout, values in Proxy.xml afterwards (None: unchanged), texts not shown)
PROXY_CASES = [
    (None, [""], 0, ["\n[1]: "], None, []),                          # no proxy, empty: nothing saved
    (None, ["5"], 0, [], None, []),
    (None, HTTP_8080, 0, ["[0]: ", "Server Name: ", "Port[80]: ", "Authentication (Y/N)[N]: ", "User Name: ",
                          "Password: "],
     {"Protocol": "4", "ServerName": "proxy.example", "ServerPort": "8080", "Authentication": "TRUE"},
     ["Proxy-Secret-91"]),
    # HTTP on 8080 stored: keep server and port, authentication off.
    (HTTP_8080, ["2", "", "", "", "n"], 0, ["\n[2]: ", "\n[1]: ", "Server Name[proxy.example]: ", "Port[8080]: ",
                                            "Authentication (Y/N)[Y]: "],
     {"Protocol": "4", "ServerName": "proxy.example", "ServerPort": "8080", "Authentication": "FALSE",
      "UserName": "", "Password": ""}, ["Proxy-Secret-91"]),
    # The stored password is never shown, and an empty answer keeps it.
    (HTTP_8080, ["", "", "", "", "", "", ""], 0, ["User Name[proxy-user]: ", "Password[********]: "],
     {"Authentication": "TRUE"}, ["Proxy-Secret-91"]),
    # SOCKS v4: server name and port only.
    (None, ["2", "2", "socks.example", ""], 0, ["Server Name: ", "Port[1080]: "],
     {"Protocol": "2", "ServerName": "socks.example", "ServerPort": "1080", "Authentication": "FALSE"},
     ["Authentication"]),
    # A port outside 1-65535 is refused: nothing saved.
    (None, ["2", "3", "h", "70000"], 0, ["Port[1080]: "], None, []),
    (None, ["2", "1", "h", "0"], 0, [], None, []),
    # An empty protocol answer where none is stored is refused.
    (None, ["2", ""], 0, ["\n[0]: "], None, []),
]


def proxy_values():
    text = read("Proxy.xml")
    if not text:
        return None
    return dict(re.findall(r'<(\w+) VALUE="([^"]*)" />', text))


@pytest.mark.parametrize("earlier,answers,status,out,after,hidden", PROXY_CASES)
def test_proxy_dialog(install, earlier, answers, status, out, after, hidden):
    if earlier is not None:
        assert run(["-setproxy"], "\n".join(earlier) + "\n").returncode == 0
    before = proxy_values()
    r = run(["-setproxy"], "\n".join(answers) + "\n")
    stdout = r.stdout.decode()
    assert r.returncode == status, stdout
    assert in_order(stdout, *out), stdout
    for text in hidden:
        assert text not in stdout
    assert "Proxy-Secret-91" not in read("Proxy.xml")  # stored scrambled
    values = proxy_values()
    if after is None:
        assert values == before
        return
    for key, value in after.items():
        assert values[key] == value, (key, values)
    if earlier is not None and after.get("Authentication") == "TRUE":
        assert values["Password"] == before["Password"]
    assert stat.S_IMODE(os.stat(os.path.join(INSTALL, "Proxy.xml")).st_mode) == 0o600


def test_proxy_dialog_whose_save_fails_exits_with_2(install):
    os.mkdir(os.path.join(INSTALL, "Proxy.xml"))   # nothing can be read or written there
    r = run(["-setproxy"], "2\n1\nh\n8080\nn\n")
    assert r.returncode == 2


@contextlib.contextmanager
def read_only_install_folder():
    """The install folder read-only, for root too (a read-only bind mount in
    the test's private mount namespace)."""
    subprocess.run(["mount", "--bind", INSTALL, INSTALL], check=True)
    try:
        subprocess.run(["mount", "-o", "remount,bind,ro", INSTALL], check=True)
        yield
    finally:
        subprocess.run(["umount", INSTALL], check=True)


def test_a_dialog_that_cannot_save_says_so_and_exits_with_2(install):
    feature_ini(P2P="1", UdpOnly="0")
    with read_only_install_folder():
        setconn = run(["-setconn"], "3\n")
        setproxy = run(["-setproxy"], "2\n1\nh\n8080\nn\n")
    for r, what in ((setconn, "connection"), (setproxy, "proxy")):
        assert r.returncode == 2, r
        path = os.path.join(INSTALL, "Feature.ini" if what == "connection" else "Proxy.xml")
        assert f"could not save the {what} settings: {path} cannot be written (error 0X8" in r.stderr.decode(), \
            r.stderr
    assert "P2P=1" in read("Feature.ini") and "UdpOnly=0" in read("Feature.ini")
    assert read("Proxy.xml") == ""


def test_ctrl_c_at_the_proxy_password_saves_nothing(console_factory, install):
    con = console_factory(["-setproxy"])
    for answer in ("2", "1", "proxy.example", "8080", "y", "proxy-user"):
        con.expect(r": ")
        con.child.sendline(answer)
    con.expect(re.escape("Password: "))
    con.child.send("pa")
    con.child.sendcontrol("c")
    con.child.send("ss\n")
    assert con.wait_exit() == 2   # cancelled, not done
    assert read("Proxy.xml") == ""


def test_hidden_prompt_restores_the_terminal_on_sigterm(console_factory):
    """At the password prompt echo is off and the signal keys stay on; a
    SIGTERM then restores echo before the process ends."""
    con = console_factory(["-d", "dom", "-u", "bob"])
    con.expect("Password: ")
    time.sleep(0.3)
    pty_name = os.readlink(f"/proc/{con.child.pid}/fd/0")
    # The terminal as the console left it, seen from the pty's other end.
    mode = subprocess.run(["stty", "-a", "-F", pty_name], capture_output=True, text=True).stdout
    assert re.search(r"(^|\s)-echo(\s|$)", mode) and re.search(r"(^|\s)isig(\s|$)", mode), mode
    os.kill(con.child.pid, signal.SIGTERM)
    con.child.expect(__import__("pexpect").EOF, timeout=10)
    mode = subprocess.run(["stty", "-a", "-F", pty_name], capture_output=True, text=True).stdout
    assert re.search(r"(^|\s)echo(\s|$)", mode) and re.search(r"(^|\s)isig(\s|$)", mode), mode


def test_ctrl_c_at_the_password_prompt_fails_the_start(console_factory):
    con = console_factory(["-d", "dom", "-u", "bob"])
    con.expect("Password: ")
    con.child.sendcontrol("c")
    con.child.send("\n")
    con.expect(re.escape(CANCELLED))
    assert con.wait_exit() == 2
