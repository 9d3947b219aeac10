"""cvclientcmd driven by a script, and every way its input can end: a session
read in one go (a pipe) runs as if typed at each prompt, against the real
cvservice and the server stand-in; the end of a pipe or file, a closed input
(`<&-`), Ctrl-D and a hang-up (SIGHUP) at each start-up prompt and at each
question of the two settings dialogs end the program as README's exit table
says, and a dialog cut short saves nothing."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import time
import uuid

import pytest

from conftest import CVCLIENTCMD
from service_e2e_rig import INSTALL, client_xml
from test_cvclientcmd_commands import FEATURE, LIST_PROMPT, PASSWORD, USER, last_screen, network

START_FAILED = "failed to start: the input ended before {} was given."
# What each start-up prompt asks for, as the message of a failed start names it.
ASKED = {"Domain: ": "the domain", "Username: ": "the user name", "Password: ": "the password"}
CUT_SHORT = "the input ended before the last answer; nothing was saved."


def need_program() -> None:
    if not CVCLIENTCMD:
        pytest.skip("CVCLIENTCMD is not set to the built cvclientcmd")


def run(args, stdin: bytes, timeout: float = 60) -> subprocess.CompletedProcess:
    need_program()
    return subprocess.run([CVCLIENTCMD, *args], input=stdin, capture_output=True, timeout=timeout)


def run_with_input_closed(args, timeout: float = 60) -> subprocess.CompletedProcess:
    """As a shell runs `cvclientcmd ARGS <&-`."""
    need_program()
    return subprocess.run(["/bin/bash", "-c", 'exec "$@" <&-', "bash", CVCLIENTCMD, *args],
                          capture_output=True, timeout=timeout)


def read(name: str) -> bytes | None:
    try:
        with open(os.path.join(INSTALL, name), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def sees_category(console_factory, domain: str, name: str) -> bool:
    """A second session, typed in a terminal, shows the category."""
    con = console_factory(["-internal", "-d", domain, "-u", USER])
    con.answer("Password: ", PASSWORD)
    con.expect(LIST_PROMPT, timeout=60)
    seen = f"\n> {name}\n" in last_screen(con)
    con.child.sendline("quit")
    assert con.wait_exit() == 0
    return seen


# ---- a session read in one go --------------------------------------------------

# How the piped session ends after its last command.
PIPED_ENDINGS = {"quit": "\nquit\n", "the end of the pipe": "\n", "no last newline": ""}


@pytest.mark.parametrize("ending", PIPED_ENDINGS)
def test_a_piped_session_signs_in_runs_its_commands_and_ends(console_factory, service_factory, standin, ending):
    net = network(standin)
    standin.configure(users={USER: PASSWORD})
    domain = f"localhost:{standin.port}"
    service_factory(client=client_xml(Domain=domain), feature=FEATURE)
    name = f"Piped-{uuid.uuid4().hex[:8]}"
    r = run(["-internal"], f"{domain}\n{USER}\n{PASSWORD}\ncreatecategory\n{name}{PIPED_ENDINGS[ending]}".encode())
    out = r.stdout.decode(errors="replace")
    assert r.returncode == 0, (out, r.stderr)
    assert f"Corvantis Network Explorer - {USER}@this-pc" in out, out   # signed in and synchronised
    assert name in net.categories.values(), net.categories
    assert sees_category(console_factory, domain, name)


# (arguments, standard input)
REFUSED = {
    "the password piped": ([], "{domain}\n" + USER + "\nwrong-password\n"),
    "-p with </dev/null": (["-d", "{domain}", "-u", USER, "-p", "wrong-password"], ""),
}


@pytest.mark.parametrize("case", REFUSED)
def test_a_refused_sign_in_ends_with_2_however_the_input_ends(service_factory, standin, case):
    network(standin)
    standin.configure(users={USER: PASSWORD})
    domain = f"localhost:{standin.port}"
    service_factory(client=client_xml(Domain=domain), feature=FEATURE)
    args, stdin = REFUSED[case]
    r = run([a.format(domain=domain) for a in args], stdin.format(domain=domain).encode())
    out = r.stdout.decode(errors="replace")
    assert r.returncode == 2, out
    assert "Make sure your username and password are correct." in out, out


# ---- the start-up prompts -------------------------------------------------------

# (arguments, the prompt where the input ends, what was read before it)
START_UP_PROMPTS = [
    ([], "Domain: ", ""),
    (["-d", "dom"], "Username: ", ""),
    (["-d", "dom", "-u", "bob"], "Password: ", ""),
    ([], "Username: ", "dom\n"),
]


@pytest.mark.parametrize("args,prompt,before", START_UP_PROMPTS)
def test_the_end_of_input_at_a_start_up_prompt_fails_the_start(install, args, prompt, before):
    """A pipe or file that ends, and a closed input: no later prompt is shown."""
    given = [("pipe", run(args, before.encode(), timeout=20))]
    if not before:
        given.append(("<&-", run_with_input_closed(args, timeout=20)))
    for how, r in given:
        out = r.stdout.decode(errors="replace")
        assert r.returncode == 2, (how, out)
        assert START_FAILED.format(ASKED[prompt]) in r.stderr.decode(), (how, r.stderr)
        assert out.rstrip().endswith(prompt.rstrip()), (how, out)


def test_a_closed_input_with_everything_given_signs_in_and_ends(service_factory, standin):
    network(standin)
    domain = f"localhost:{standin.port}"
    service_factory(client=client_xml(Domain=domain), feature=FEATURE)
    r = run_with_input_closed(["-internal", "-d", domain, "-u", USER, "-p", PASSWORD])
    out = r.stdout.decode(errors="replace")
    assert r.returncode == 0, out
    assert "Enter command: " in out, out


def test_the_end_of_input_with_no_service_ends_the_console_with_2(install):
    """No service listens: once the attempts of the first ten seconds found
    none, the end of input no longer waits for the sign-in."""
    args = ["-d", "dom", "-u", "bob", "-p", "pw"]
    for how, r in (("pipe", run(args, b"", timeout=60)), ("<&-", run_with_input_closed(args, timeout=60))):
        out = r.stdout.decode(errors="replace")
        assert r.returncode == 2, (how, out)
        assert "Connecting to Corvantis Client Service." in out, (how, out)
        assert "No Corvantis Client Service answers on this computer (error 0X80070068): is cvservice running?" \
            in out, (how, out)


def test_too_few_descriptors_for_the_console_are_said_so_while_the_service_runs(double):
    """The service listens, but the console's descriptor limit leaves none for
    its connection: after the attempts of the first ten seconds the screen says
    what failed, not that no service answers."""
    import resource
    need_program()
    for limit in range(6, 64):
        def low_limit(limit=limit):
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        r = subprocess.run([CVCLIENTCMD, "-d", "dom", "-u", "bob", "-p", "pw"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60, preexec_fn=low_limit)
        if b"failed to start" not in r.stderr:
            break
    out = r.stdout.decode(errors="replace")
    assert "Connecting to Corvantis Client Service." in out, (limit, out, r.stderr)
    assert ("The console cannot reach the Corvantis Client Service: Too many open files (error 0X80070018). "
            "Trying again every second.") in out, (limit, out)
    assert "No Corvantis Client Service answers" not in out, (limit, out)
    assert r.returncode == 2, (limit, out)


def hang_up(con) -> None:
    os.kill(con.child.pid, signal.SIGHUP)


def part_then(end):
    """A part of the answer typed and handed over by one Ctrl-D (as a
    terminal does with typed text), then the end: only Enter submits it."""
    def ends(con):
        con.child.send("Sec9")
        time.sleep(0.1)
        con.child.sendeof()
        time.sleep(0.3)   # the prompt has read the part
        end(con)
    return ends


# (arguments, the prompt, how its input ends)
TYPED_ENDS = [
    ([], "Domain: ", lambda con: con.child.sendeof()),
    (["-d", "dom"], "Username: ", lambda con: con.child.sendeof()),
    (["-d", "dom", "-u", "bob"], "Password: ", lambda con: con.child.sendeof()),
    ([], "Domain: ", hang_up),
    (["-d", "dom"], "Username: ", hang_up),
    (["-d", "dom", "-u", "bob"], "Password: ", hang_up),
    ([], "Domain: ", part_then(lambda con: con.child.sendeof())),
    (["-d", "dom", "-u", "bob"], "Password: ", part_then(lambda con: con.child.sendeof())),
    (["-d", "dom", "-u", "bob"], "Password: ", part_then(hang_up)),
]


@pytest.mark.parametrize("args,prompt,end", TYPED_ENDS)
def test_ctrl_d_or_a_hang_up_at_a_start_up_prompt_fails_the_start(console_factory, args, prompt, end):
    con = console_factory(args)
    con.expect(re.escape(prompt))
    time.sleep(0.2)   # the prompt reads
    end(con)
    con.expect(re.escape(START_FAILED.format(ASKED[prompt])))
    assert con.wait_exit() == 2
    assert "Password: " not in con.text() or prompt == "Password: "


IGNORE_SIGHUP = ("import os, signal, sys; signal.signal(signal.SIGHUP, signal.SIG_IGN); "
                 "os.execv(sys.argv[1], sys.argv[1:])")


def test_a_hidden_prompt_started_with_sighup_ignored_leaves_it_ignored(console_factory):
    """As under nohup: a SIGHUP at the password prompt changes nothing."""
    need_program()
    con = console_factory(["-c", IGNORE_SIGHUP, CVCLIENTCMD, "-d", "dom", "-u", "bob"], program="/usr/bin/python3")
    con.expect(re.escape("Password: "))
    time.sleep(0.3)
    assert not con.echo()
    hang_up(con)
    time.sleep(0.5)
    assert con.child.isalive() and not con.echo()
    con.child.sendline("pw")
    con.expect("Connecting to Corvantis Client Service.")
    con.child.sendline("quit")
    assert con.wait_exit() == 0


# ---- the settings dialogs ---------------------------------------------------------

# Every question of -setproxy, answered as for an HTTP proxy with authentication.
PROXY_ANSWERS = ["2", "1", "proxy.example", "8080", "y", "proxy-user", "Proxy-Secret-91"]
EARLIER = ["2", "3", "socks.example", "1085", "y", "old-user", "Old-Secret-12"]


@pytest.mark.parametrize("stored", [False, True], ids=["nothing stored", "a proxy stored"])
@pytest.mark.parametrize("answered", range(len(PROXY_ANSWERS)))
def test_the_proxy_dialog_cut_short_at_any_question_saves_nothing(install, stored, answered):
    if stored:
        assert run(["-setproxy"], ("\n".join(EARLIER) + "\n").encode()).returncode == 0
    before = read("Proxy.xml")
    assert (before is not None) == stored
    r = run(["-setproxy"], "".join(a + "\n" for a in PROXY_ANSWERS[:answered]).encode(), timeout=20)
    assert r.returncode == 2, r.stdout
    assert CUT_SHORT in r.stderr.decode(), r.stderr
    assert read("Proxy.xml") == before


def test_the_connection_dialog_cut_short_saves_nothing(install):
    with open(os.path.join(INSTALL, "Feature.ini"), "w") as f:
        f.write("[Default]\nP2P=1\nUdpOnly=0\n")
    before = read("Feature.ini")
    for how, r in (("pipe", run(["-setconn"], b"", timeout=20)),
                   ("<&-", run_with_input_closed(["-setconn"], timeout=20))):
        assert r.returncode == 2, (how, r.stdout)
        assert CUT_SHORT in r.stderr.decode(), (how, r.stderr)
        assert read("Feature.ini") == before


# (answers typed before, the next question, how its input ends)
TYPED_DIALOG_ENDS = [
    (PROXY_ANSWERS[:3], "Port[80]: ", lambda con: con.child.sendeof()),
    (PROXY_ANSWERS[:6], "Password: ", lambda con: con.child.sendeof()),   # hidden
    (PROXY_ANSWERS[:3], "Port[80]: ", hang_up),
    (PROXY_ANSWERS[:6], "Password: ", hang_up),
]


@pytest.mark.parametrize("answers,question,end", TYPED_DIALOG_ENDS)
def test_ctrl_d_or_a_hang_up_in_the_proxy_dialog_saves_nothing(console_factory, install, answers, question, end):
    con = console_factory(["-setproxy"])
    for answer in answers:
        con.child.sendline(answer)   # typed ahead: each question takes its line
    con.expect(re.escape(question))
    time.sleep(0.2)   # the question reads
    end(con)
    assert con.wait_exit() == 2
    assert CUT_SHORT in con.text()
    assert read("Proxy.xml") is None
