"""The console on the demo network of scripts/demo-network: the command that
`up` prints at its end signs the demo user in on computer a, the list shows
both computers in their category, wake-on-LAN and a password change are
answered (the new password then signs in), and computer b's line follows its
service going and coming back, or freezing. The stop command that `up` and
`status` print takes down this network, named and placed as the test chose,
from any folder, and then `down` and `status` say no such network is up. The
demo removes or writes into no folder that its own `up` did not make."""

from __future__ import annotations

import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time

import pytest
from conftest import CVCLIENTCMD
from demo_scratch_root import tree, user_folder

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.normpath(os.path.join(HERE, "..", "..", "Service", "RelayedNetwork")))
from test_relayed_network import CVSERVICE, DEMO, ROOT, Network  # noqa: E402

COMMANDS = re.compile(r"changepassword, quit\r?\nEnter command: ")


@pytest.fixture
def demo(tmp_path):
    """The demo network under names of this run, with this build's programs."""
    if os.environ.get("CV_SERVICE_E2E_NS") != "1" or not CVSERVICE:
        pytest.skip("needs in-test-namespaces.sh and CVSERVICE")
    net = Network(tmp_path, lzo=False)
    # A state folder whose name needs quoting in the commands printed.
    net.dir = str(tmp_path / "demo it's")
    net.env.update(CVCLIENTCMD=CVCLIENTCMD, CV_DEMO_DIR=net.dir)
    up = demo_here(net, "up")
    try:
        assert up.returncode == 0, up.stdout + up.stderr
        yield net, up.stdout
    finally:
        if os.path.exists(net.dir) or os.path.exists(f"/run/netns/{net.ns('srv')}"):
            assert net.demo("down", timeout=60).returncode == 0


def demo_here(net, command: str) -> subprocess.CompletedProcess:
    """The demo run as README shows it: from the project's folder, by a
    relative path."""
    return subprocess.run(["/bin/bash", os.path.join("scripts", "demo-network"), command], cwd=ROOT, env=net.env,
                          capture_output=True, text=True, timeout=180)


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


def console_command(printed: str, name: str):
    """The console command of `up`'s last lines, as words."""
    lines = printed.rstrip("\n").splitlines()
    assert lines[-2] == "The console on computer a (user demo, password demo-password):"
    command = shlex.split(lines[-1])
    assert command == ["ip", "netns", "exec", f"{name}-a", CVCLIENTCMD, "-d", "192.168.77.1:4443", "-u", "demo"]
    return command


def signed_in_console(console_factory, command, password: str):
    con = console_factory(command[1:], program=command[0])
    con.expect(re.escape("Password: "))
    con.child.sendline(password)
    con.expect(COMMANDS, timeout=60)
    return con


def test_the_printed_command_runs_the_console_on_computer_a(demo, console_factory):
    net, printed = demo
    command = console_command(printed, net.name)

    def console(password: str):
        return signed_in_console(console_factory, command, password)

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


def stop_command(text: str) -> str:
    lines = [line for line in text.splitlines() if "stop everything: " in line]
    assert len(lines) == 1, text
    return lines[0].split("stop everything: ", 1)[1]


def takes_down(net, up: str, status: subprocess.CompletedProcess) -> None:
    """The stop command that `up` printed, and `status` the same: the name
    and the state folder of this network, quoted for a shell, and the script
    by its full path. Pasted into a shell that has neither setting, in another
    folder, it takes the network down."""
    assert status.returncode == 0, status.stderr
    stop = stop_command(up)
    assert stop_command(status.stdout) == stop
    assert shlex.split(stop) == [f"CV_DEMO_NAME={net.name}", f"CV_DEMO_DIR={net.dir}", DEMO, "down"]
    env = {k: v for k, v in net.env.items() if not k.startswith("CV_DEMO_")}
    down = subprocess.run(["/bin/bash", "-c", stop], cwd="/", env=env, capture_output=True, text=True, timeout=60)
    assert down.returncode == 0, down.stderr
    assert not os.path.exists(net.dir)
    for who in ("a", "b", "srv"):
        assert not os.path.exists(f"/run/netns/{net.ns(who)}")


def test_the_printed_stop_command_takes_down_this_network(demo):
    net, printed = demo
    # `up` and `status` run by a relative path.
    takes_down(net, printed, demo_here(net, "status"))

    # No network of that name is up now: both say so, and nothing else.
    for command in ("status", "down"):
        r = net.demo(command)
        assert (r.returncode, r.stdout) == (1, ""), (command, r.stdout, r.stderr)
        assert r.stderr.startswith(f"demo-network: no network named {net.name} is up"), (command, r.stderr)


def test_a_frozen_computer_shows_offline_and_an_idle_one_stays_online(demo, console_factory):
    """Computer b stopped with SIGSTOP sends nothing: the stand-in drops its
    link once it has been silent for 60 s (the demo's dead-link time), and the
    console on computer a shows b offline; b is back once it goes on. Computer
    a, idle all that time (it only receives b's presence), keeps its link."""
    net, printed = demo
    con = signed_in_console(console_factory, console_command(printed, net.name), "demo-password")
    control = net.control()
    since = control.call("events", since=0)["next"]
    pid = net.pid("b")
    frozen_at = time.monotonic()
    os.kill(pid, signal.SIGSTOP)
    try:
        # The stand-in's last ping to b was at most 15 s before the freeze.
        con.expect(re.escape("  (offline)       computer-b"), timeout=150)
    finally:
        os.kill(pid, signal.SIGCONT)
    con.expect(re.escape("  10.0.0.2        computer-b"), timeout=60)
    # a's link lives through a full dead-link time of idleness.
    time.sleep(max(0.0, frozen_at + 75 - time.monotonic()))
    links = {c["id"]: c["virtual_ip"] for c in control.call("connections")["connections"]}
    dead = [links.get(e["conn"]) for e in control.call("events", kind="dead", since=since)["events"]]
    assert dead == ["10.0.0.2"], dead
    control.close()
    con.child.sendline("quit")
    assert con.wait_exit() == 0


def running(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def assert_intact(net) -> None:
    """Every namespace of the network still there, its processes running and
    both computers holding their addresses."""
    for who in ("a", "b", "srv"):
        assert net.run_in(who, ["true"]).returncode == 0, who
        assert running(net.pid(who)), who
    assert net.has_address("a") and net.has_address("b")


def test_a_second_up_of_the_name_leaves_the_running_network_alone(demo, tmp_path):
    """Another `up` of the same name fails, naming the network that holds the
    name, and undoes only what it made itself; `status` and `down` of the
    first network work on, and those of the second folder touch nothing."""
    net, _ = demo
    elsewhere = dict(net.env, CV_DEMO_DIR=str(tmp_path / "second"))
    second = subprocess.run(["/bin/bash", DEMO, "up"], env=elsewhere, capture_output=True, text=True, timeout=120)
    assert second.returncode == 1, second.stdout + second.stderr
    assert_intact(net)
    assert not os.path.exists(elsewhere["CV_DEMO_DIR"])
    # The holder's folder, and its own stop command to paste.
    assert second.stderr.startswith(f"demo-network: the name {net.name} is taken by the network in "), second.stderr
    stop = second.stderr.splitlines()[0].rsplit("; stop it: ", 1)[1]
    assert shlex.split(stop) == [f"CV_DEMO_NAME={net.name}", f"CV_DEMO_DIR={net.dir}", DEMO, "down"]

    # The second folder's `status` and `down` find no network of theirs, nor
    # do those of another name in the first network's folder: each names the
    # network that is there, and touches nothing of it.
    other_name = dict(net.env, CV_DEMO_NAME=f"{net.name}x")
    for env, held_by in ((elsewhere, f"the name {net.name} is taken by the network in "),
                         (other_name, "the network in that folder runs under the name ")):
        for command in ("status", "down"):
            r = subprocess.run(["/bin/bash", DEMO, command], env=env, capture_output=True, text=True, timeout=60)
            assert (r.returncode, r.stdout) == (1, ""), (command, r.stdout, r.stderr)
            first = r.stderr.splitlines()[0]
            assert first.startswith(f"demo-network: no network named {env['CV_DEMO_NAME']} is up in "), first
            assert held_by in first, first
            held = first.rsplit(f"; {'stop it' if command == 'down' else 'its status'}: ", 1)[1]
            assert shlex.split(held) == [f"CV_DEMO_NAME={net.name}", f"CV_DEMO_DIR={net.dir}", DEMO, command]
            assert_intact(net)
    assert not os.path.exists(f"/run/netns/{other_name['CV_DEMO_NAME']}-srv")
    # up of the other name in this folder: refused, naming the network there.
    r = subprocess.run(["/bin/bash", DEMO, "up"], env=other_name, capture_output=True, text=True, timeout=60)
    assert r.returncode == 1, r.stdout + r.stderr
    assert f"is the state folder of the network named {net.name}, which is up" in r.stderr, r.stderr
    assert not os.path.exists(f"/run/netns/{other_name['CV_DEMO_NAME']}-srv")
    assert_intact(net)

    # The same name in the same folder: already up.
    again = net.demo("up", timeout=60)
    assert again.returncode == 1 and "a network is up" in again.stderr, again.stderr
    assert_intact(net)

    status = net.demo("status")
    assert status.returncode == 0, status.stderr
    assert status.stdout.count("(running, pid ") == 3, status.stdout
    pids = [net.pid(who) for who in ("a", "b", "srv")]
    down = net.demo("down", timeout=60)
    assert down.returncode == 0, down.stderr
    assert not os.path.exists(net.dir)
    for who in ("a", "b", "srv"):
        assert not os.path.exists(f"/run/netns/{net.ns(who)}"), who
    assert not any(running(pid) for pid in pids)


@pytest.fixture
def other_program():
    """A program that is not the demo's, whose pid a stale pid file may name."""
    proc = subprocess.Popen(["sleep", "600"])
    try:
        yield proc.pid
    finally:
        proc.kill()
        proc.wait()


def write_pids(folder: str, pid: int, who=("a", "b", "srv")) -> None:
    for w in who:
        with open(os.path.join(folder, f"{w}.pid"), "w") as f:
            f.write(f"{pid}\n")


def test_a_network_is_known_by_its_namespaces_not_its_pid_files_or_folder(demo, other_program):
    """Pid files that name another program, then the state folder removed
    while the network runs: `status` still finds each process in its
    namespace, `up` names the running network, and `down` stops all of it
    and nothing else."""
    net, _ = demo
    pids = {who: net.pid(who) for who in ("a", "b", "srv")}
    write_pids(net.dir, other_program)
    for gone in (False, True):
        if gone:
            subprocess.run(["rm", "-rf", net.dir], check=True)
        status = net.demo("status")
        assert status.returncode == 0, status.stdout + status.stderr
        lines = {line.split(":")[0].strip(): line for line in status.stdout.splitlines()}
        for who, label in (("a", "computer a"), ("b", "computer b"), ("srv", "server stand-in")):
            assert f"(running, pid {pids[who]})" in lines[label], status.stdout
        assert ("is gone (removed while the network runs)" in status.stdout) == gone, status.stdout

    up = net.demo("up", timeout=60)
    assert up.returncode == 1, up.stdout + up.stderr
    assert "a network is up under the name" in up.stderr and "is gone" in up.stderr, up.stderr
    assert all(running(pid) for pid in pids.values())

    # A folder of the user's now where the state folder was: `down` stops the
    # network and leaves that folder as it is (status 1).
    users = user_folder(net.dir)
    try:
        down = net.demo("down", timeout=60)
        assert down.returncode == 1, down.stdout + down.stderr
        assert "stopped the network named" in down.stdout, down.stdout
        prefix = "demo-network: left "
        named, why = down.stderr.split(" untouched: ", 1)
        assert named.startswith(prefix) and shlex.split(named[len(prefix):]) == [net.dir], down.stderr
        assert why == NOT_MADE + ", so the demo neither removes nor writes into it\n", down.stderr
        assert tree(net.dir) == users
    finally:
        shutil.rmtree(net.dir, ignore_errors=True)
    assert not any(running(pid) for pid in pids.values()), pids
    assert running(other_program)
    for who in ("a", "b", "srv"):
        assert not os.path.exists(f"/run/netns/{net.ns(who)}"), who


@pytest.fixture
def bare(tmp_path):
    """The demo's names for this run, with no network up; whatever the test
    leaves of them is removed."""
    if os.environ.get("CV_SERVICE_E2E_NS") != "1" or not CVSERVICE:
        pytest.skip("needs in-test-namespaces.sh and CVSERVICE")
    net = Network(tmp_path, lzo=False)
    try:
        yield net
    finally:
        if any(os.path.exists(f"/run/netns/{net.ns(w)}") and own(net, w) for w in ("a", "b", "srv")):
            assert net.demo("down", timeout=60).returncode == 0
        for who in ("a", "b", "srv"):
            subprocess.run(["ip", "netns", "del", net.ns(who)], capture_output=True)


def own(net, who: str) -> bool:
    alias = net.run_in(who, ["cat", "/sys/class/net/lo/ifalias"]).stdout.strip()
    return alias.startswith("demo-network")


def end_network(net) -> None:
    """Every process in the network's namespaces killed, as a crash would end
    them; the namespaces stay."""
    pids = []
    for who in ("a", "b", "srv"):
        listed = subprocess.run(["ip", "netns", "pids", net.ns(who)], capture_output=True, text=True, check=True)
        pids += [int(pid) for pid in listed.stdout.split()]
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + 30
    while any(running(pid) for pid in pids):
        assert time.monotonic() < deadline, pids
        time.sleep(0.05)


def test_a_folder_left_by_a_stopped_network_is_stopped(bare, other_program):
    """A network whose processes all ended: `status` lists each as stopped
    and says the network is not up (status 1). Its namespaces then gone too
    (as after a reboot), and its pid files naming another program: `status`
    calls its folder a stopped network's, `down` removes it, `up` removes it
    and starts; the other program runs on."""
    net = bare

    def leftover():
        up = net.demo("up")
        assert up.returncode == 0, up.stdout + up.stderr
        end_network(net)
        status = net.demo("status")
        assert status.returncode == 1, status.stdout + status.stderr
        assert status.stdout.count("(stopped)") == 3 and "running" not in status.stdout, status.stdout
        assert status.stderr.startswith(f"demo-network: no process of the network named {net.name} runs "), \
            status.stderr
        for who in ("a", "b", "srv"):
            subprocess.run(["ip", "netns", "del", net.ns(who)], check=True)
        write_pids(net.dir, other_program)

    leftover()
    status = net.demo("status")
    assert (status.returncode, status.stdout) == (1, ""), status.stdout + status.stderr
    assert status.stderr.startswith(f"demo-network: no network named {net.name} is up: "), status.stderr
    assert "left from a network that stopped" in status.stderr and "up removes it" in status.stderr, status.stderr

    down = net.demo("down", timeout=60)
    assert down.returncode == 0, down.stdout + down.stderr
    assert "was running: removed" in down.stdout, down.stdout
    assert running(other_program) and not os.path.exists(net.dir)

    leftover()
    up = net.demo("up")
    assert up.returncode == 0, up.stdout + up.stderr
    assert "left from a network that stopped" in up.stdout, up.stdout
    assert running(other_program)
    assert_intact(net)
    assert other_program not in [net.pid(who) for who in ("a", "b", "srv")]


def test_a_namespace_of_the_name_that_the_demo_did_not_make(bare):
    """A namespace named as the demo's but without its mark is someone
    else's: `status`, `down` and `up` all say it is taken (status 1) and
    leave it."""
    net = bare
    subprocess.run(["ip", "netns", "add", net.ns("srv")], check=True)
    for command in ("status", "down", "up"):
        r = net.demo(command, timeout=60)
        assert (r.returncode, r.stdout) == (1, ""), (command, r.stdout, r.stderr)
        assert f"namespace {net.ns('srv')} is taken and records no demo network's folder" in r.stderr, \
            (command, r.stderr)
        assert os.path.exists(f"/run/netns/{net.ns('srv')}"), command
        assert not os.path.exists(net.dir), command


NOT_MADE = "the demo did not make it (it bears no mark of the up that made it)"
A_LINK = "it is a symbolic link, which the demo never follows"


@pytest.mark.parametrize("case", ["user's folder", "link to a user's folder", "copied mark", "link to its folder",
                                  "another name's folder", "."])
def test_a_folder_the_demo_did_not_make_is_left_untouched(bare, tmp_path, case):
    """A state folder that this network's `up` did not make: a user's folder
    (with pid files such as the demo writes), a link to one, a user's folder
    holding a copy of a real folder's mark, a link to a folder the demo made,
    a folder made for another name, and `.` from a user's folder. `down`,
    `up`, `status` and `prepare` each name the folder, say why they leave it
    (status 1), and change nothing in it nor anything it links to."""
    net = bare
    place, made = str(tmp_path / "place"), str(tmp_path / "made")
    cwd = None
    user_folder(place)
    prepared = subprocess.run(["/bin/bash", DEMO, "prepare"], capture_output=True, text=True, timeout=60,
                              env=dict(net.env, CV_DEMO_DIR=made,
                                       CV_DEMO_NAME=net.name + ("x" if case == "another name's folder" else "")))
    assert prepared.returncode == 0, prepared.stderr
    folder, why = place, NOT_MADE
    if case == "link to a user's folder":
        folder, why = str(tmp_path / "link"), A_LINK
        os.symlink(place, folder)
    elif case == "copied mark":
        shutil.copy2(os.path.join(made, ".demo-network"), place)
    elif case == "link to its folder":
        folder, why = str(tmp_path / "link"), A_LINK
        os.symlink(made, folder)
    elif case == "another name's folder":
        folder = made
        why = f"it is the state folder of the network named {net.name}x; that network's down removes it: "
    elif case == ".":
        folder, cwd = ".", place
    env = dict(net.env, CV_DEMO_DIR=folder)
    before = tree(str(tmp_path))
    for command in ("down", "up", "status", "prepare"):
        r = subprocess.run(["/bin/bash", DEMO, command], cwd=cwd, env=env, capture_output=True, text=True,
                           timeout=60)
        assert (r.returncode, r.stdout) == (1, ""), (command, r.stdout, r.stderr)
        where = os.path.realpath(os.path.join(cwd or "", folder))
        named = f" {shlex.quote(folder)} " if folder == where else f" {shlex.quote(folder)} ({where}) "
        assert named + ("is not its state folder: " if command == "status" else "untouched: ") + why in r.stderr, \
            (command, r.stderr)
        assert tree(str(tmp_path)) == before, command
        assert not os.path.exists(f"/run/netns/{net.ns('srv')}"), command


def test_root_as_the_state_folder_is_left_untouched(bare, tmp_path):
    """`/` as the state folder: each command refuses it (status 1) and changes
    nothing in it. Run chrooted into a scratch root in a mount namespace of
    its own, so that `/` is a tmpfs of a user's files."""
    net = bare
    scratch = tmp_path / "root"
    scratch.mkdir()
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "/usr/bin/python3",
                        os.path.join(HERE, "demo_scratch_root.py"), str(scratch), DEMO, "down", "up", "status",
                        "prepare"], env=net.env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    results = json.loads(r.stdout.splitlines()[-1])
    for command, result in results.items():
        assert (result["status"], result["stdout"]) == (1, ""), (command, result)
        assert (" / is not its state folder: " if command == "status" else " / untouched: ") + NOT_MADE \
            in result["stderr"], (command, result)
        assert result["unchanged"], command


def held_ip(folder: str, moment: str) -> str:
    """A folder holding an `ip` that stands in for the real one, except when
    asked to give a namespace its name (`ip netns add` or `attach`): then it
    writes its pid to ``reached`` and waits, before the real ip runs or after
    it, so that the test can kill `up` at that moment."""
    os.makedirs(folder)
    real = shutil.which("ip")
    with open(os.path.join(folder, "ip"), "w") as f:
        f.write(f"""#!/bin/bash
case "$1 $2" in
  "netns add"|"netns attach")
    {'' if moment == 'before' else f'{shlex.quote(real)} "$@" || exit'}
    echo $$ >{shlex.quote(os.path.join(folder, 'reached'))}
    exec sleep 600 ;;
esac
exec {shlex.quote(real)} "$@"
""")
    os.chmod(os.path.join(folder, "ip"), 0o755)
    return folder


@pytest.mark.parametrize("moment", ["before", "after"])
def test_up_killed_as_it_names_a_namespace(bare, tmp_path, moment):
    """`up` held, then killed, as it gives its first namespace a name. While
    it is held, a second `up` and `status` say to wait for it, and leave all
    it made alone. Once it is killed, the commands of another name leave its folder
    as it is. Killed before: the name is free, and another program then makes
    a namespace of it and runs in it; `status` says the name is taken (status
    1), and `down` removes the folder the up left and leaves the program and
    its namespace alone. Killed after: the namespace is the demo's (marked as
    the up made it), `status` says that no process of it runs (status 1), and
    `down` removes it with the folder."""
    net = bare
    tools = held_ip(str(tmp_path / "bin"), moment)
    env = dict(net.env, PATH=f"{tools}:{net.env['PATH']}")
    up = subprocess.Popen(["/bin/bash", DEMO, "up"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    reached = os.path.join(tools, "reached")
    ns = net.ns("srv")
    try:
        deadline = time.monotonic() + 60
        while not os.path.exists(reached) or not open(reached).read().strip():
            assert up.poll() is None and time.monotonic() < deadline, up.communicate()
            time.sleep(0.05)
        made = tree(net.dir)
        under_way = f"an up of the network named {net.name} is under way in {net.dir}: wait for it to end, then " \
                    "see what it made: "
        # A second up, and status, say to wait for it (never to run down,
        # which would take apart what it is making), and touch nothing.
        waiting = {"up": "demo-network: ",
                   "status": f"demo-network: no process of the network named {net.name} runs yet: "
                   if moment == "after" else f"demo-network: no network named {net.name} is up yet: "}
        for command, says in waiting.items():
            r = net.demo(command, timeout=60)
            assert r.returncode == 1, (command, r.stdout, r.stderr)
            assert r.stderr.startswith(says + under_way), (command, r.stderr)
            assert " down" not in r.stderr, (command, r.stderr)
            assert up.poll() is None and tree(net.dir) == made
        assert os.path.exists(f"/run/netns/{ns}") == (moment == "after")
    finally:
        up.kill()
        if os.path.exists(reached) and open(reached).read().strip():
            os.kill(int(open(reached).read()), signal.SIGKILL)
        # Its output ends once nothing the up started lives on.
        up.communicate(timeout=30)

    other_name = dict(net.env, CV_DEMO_NAME=f"{net.name}x")
    for command in ("down", "up", "status"):
        r = subprocess.run(["/bin/bash", DEMO, command], env=other_name, capture_output=True, text=True, timeout=60)
        assert (r.returncode, r.stdout) == (1, ""), (command, r.stdout, r.stderr)
        assert f" name {net.name}" in r.stderr or f" named {net.name}" in r.stderr, (command, r.stderr)
        assert tree(net.dir) == made, command
        assert not os.path.exists(f"/run/netns/{net.name}x-srv"), command

    other = None
    try:
        if moment == "before":
            assert not os.path.exists(f"/run/netns/{ns}")
            subprocess.run(["ip", "netns", "add", ns], check=True)
            other = subprocess.Popen(["ip", "netns", "exec", ns, "sleep", "600"])
            while str(other.pid) not in subprocess.run(["ip", "netns", "pids", ns], capture_output=True,
                                                       text=True).stdout.split():
                assert other.poll() is None
                time.sleep(0.05)
            status = net.demo("status", timeout=60)
            assert (status.returncode, status.stdout) == (1, ""), status.stdout + status.stderr
            assert f"namespace {ns} is taken and records no demo network's folder" in status.stderr, status.stderr
            down = net.demo("down", timeout=60)
            assert down.returncode == 0, down.stdout + down.stderr
            assert f"left namespace {ns} alone" in down.stderr, down.stderr
            assert "was running: removed" in down.stdout, down.stdout
            assert running(other.pid) and os.path.exists(f"/run/netns/{ns}")
        else:
            assert os.path.exists(f"/run/netns/{ns}") and own(net, "srv")
            status = net.demo("status", timeout=60)
            assert status.returncode == 1, status.stdout + status.stderr
            assert status.stdout.count("(stopped)") == 3, status.stdout
            assert status.stderr.startswith(f"demo-network: no process of the network named {net.name} runs "), \
                status.stderr
            down = net.demo("down", timeout=60)
            assert down.returncode == 0, down.stdout + down.stderr
            assert "stopped the network named" in down.stdout, down.stdout
            assert not os.path.exists(f"/run/netns/{ns}")
        assert not os.path.exists(net.dir)
    finally:
        if other:
            other.kill()
            other.wait()


def test_down_signals_no_process_that_took_a_pid_of_its_network(bare):
    """A process of the network ends at `down`'s SIGTERM and its pid goes at
    once to a process outside every namespace of the network (forced in a
    private pid namespace): `down` sends it nothing, neither the SIGKILL it
    gives 5 s later to what has not ended nor anything else. Another process
    of the network, which ignores SIGTERM, gets that SIGKILL; one that leaves
    the network's namespace at the SIGTERM does not."""
    net = bare
    r = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "/usr/bin/python3",
                        os.path.join(HERE, "demo_pid_reuse.py"), DEMO, net.ns("srv")],
                       env=net.env, capture_output=True, text=True, timeout=180)
    assert r.returncode == 0, r.stdout + r.stderr
    result = json.loads(r.stdout.splitlines()[-1])
    assert result["signalled"] and result["reused"], result
    assert result["down"] == 0, result
    assert result["other_lives"], result
    assert result["stubborn_status"] == -signal.SIGKILL, result
    assert result["leaver_status"] is None, result
    assert not os.path.exists(f"/run/netns/{net.ns('srv')}")


def nobody() -> str:
    import pwd
    return f"nobody (uid {pwd.getpwnam('nobody').pw_uid})"


def shared_cases(name: str) -> dict:
    """What another user (nobody) made or can change where root points the
    demo, in a /tmp of its own: the state folder, the steps that lay it out
    (demo_shared_tmp.py) and the rule the demo names."""
    mine, theirs = nobody(), "nobody"
    pids = [["file", f"/tmp/theirs/{w}.pid", "1\n", "0644", theirs] for w in ("a", "b", "srv")]
    return {
        # The case: a mark and a pid file of another user's in a
        # folder that all may write (sticky, as /tmp is), with root's files.
        "another user's mark in a folder all can write": ("/tmp/shared", [
            ["dir", "/tmp/shared", "1777", "root"], ["file", "/tmp/shared/notes.txt", "root's notes\n", "0600", "root"],
            ["mark", "/tmp/shared", name, theirs], ["file", "/tmp/shared/a.pid", "1\n", "0644", theirs]],
            "it can be written by others than its owner (mode 1777): another user may have changed what it holds, "
            "so the demo neither removes nor writes into it"),
        "another user's folder": ("/tmp/theirs", [
            ["dir", "/tmp/theirs", "0755", theirs], ["mark", "/tmp/theirs", name, theirs], *pids],
            f"it is owned by {mine}, not by root, who runs the demo: another user may have made it or changed what "
            "it holds, so the demo neither removes nor writes into it"),
        "another user's mark in root's folder": ("/tmp/d", [
            ["dir", "/tmp/d", "0777", "root"], ["mark", "/tmp/d", name, theirs], ["chmod", "/tmp/d", "0700"]],
            f"the mark /tmp/d/.demo-network is owned by {mine}, not by root, who runs the demo: another user may "
            "have written it, so the demo neither removes nor writes into it"),
        "a folder above it that all can write, not sticky": ("/tmp/open/d", [
            ["dir", "/tmp/open", "0777", "root"], ["dir", "/tmp/open/d", "0700", "root"],
            ["mark", "/tmp/open/d", name, "root"], ["file", "/tmp/open/d/a.pid", "1\n", "0644", "root"]],
            "the folder /tmp/open above it can be written by others than its owner and is not sticky (mode 0777): "
            "another user can put another folder in its place, so the demo neither removes nor writes into it"),
        "a folder above it of another user's": ("/tmp/theirs/d", [
            ["dir", "/tmp/theirs", "0755", theirs], ["dir", "/tmp/theirs/d", "0700", "root"],
            ["mark", "/tmp/theirs/d", name, "root"], ["file", "/tmp/theirs/d/a.pid", "1\n", "0644", "root"]],
            f"the folder /tmp/theirs above it is owned by {mine}, not by root, who runs the demo: another user can "
            "put another folder in its place, so the demo neither removes nor writes into it"),
        # A folder the demo made, made writable by all: another user plants
        # pki.json as a link to a file of root's.
        "a link planted in its folder that all can write": ("/tmp/d", [
            ["file", "/tmp/secret", "root's secret\n", "0600", "root"], ["dir", "/tmp/d", "0777", "root"],
            ["mark", "/tmp/d", name, "root"], ["link", "/tmp/d/pki.json", "/tmp/secret", theirs]],
            "it can be written by others than its owner (mode 0777): another user may have changed what it holds, "
            "so the demo neither removes nor writes into it"),
        # Where an up makes the state folder before it gives it its name.
        "another user's folder where up makes it": ("/tmp/d", [
            ["dir", "/tmp/.d.demo-new", "0700", theirs], ["mark", "/tmp/.d.demo-new", name, theirs]],
            f"the folder /tmp/.d.demo-new beside it, where an up makes it, is owned by {mine}, not by root, who runs "
            "the demo: another user may have made it or changed what it holds, so the demo neither removes nor "
            "writes into it"),
    }


SHARED = ["another user's mark in a folder all can write", "another user's folder",
          "another user's mark in root's folder", "a folder above it that all can write, not sticky",
          "a folder above it of another user's", "a link planted in its folder that all can write",
          "another user's folder where up makes it"]


@pytest.mark.parametrize("case", SHARED)
def test_what_another_user_can_change_is_left_untouched(bare, case):
    """A state folder that another user made or can change, marked as the
    demo marks its own, in a /tmp of the test's own (a private mount
    namespace): another user's folder or mark, a folder above it that
    another user owns or that all can write without the sticky bit, a
    folder all can write with pki.json planted in it as a link to a file of
    root's, and another user's folder where up makes the state folder.
    Every command that would remove, write or read the folder's pid files
    names the rule it fails (status 1) and changes nothing in /tmp, the
    file of root's included; none makes a namespace."""
    net = bare
    folder, steps, why = shared_cases(net.name)[case]
    commands = ["down", "up", "status", "prepare", "run-server", "run-computer a", "bench"]
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "/usr/bin/python3",
                        os.path.join(HERE, "demo_shared_tmp.py"), DEMO, folder, json.dumps(steps), *commands],
                       env=net.env, capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    results = json.loads(r.stdout.splitlines()[-1])
    for command in commands:
        assert command in results, (command, results)
        result = results[command]
        assert (result["status"], result["stdout"]) == (1, ""), (command, result)
        assert result["unchanged"] and not result["namespace"], (command, result)
        # bench finds no network to measure before it looks at the folder;
        # with nothing at the state folder's name, run-server and
        # run-computer find nothing prepared.
        if command != "bench" and not (case.endswith("where up makes it") and command.startswith("run-")):
            assert why in result["stderr"], (command, result["stderr"])


# Each file that prepare writes into its state folder.
WRITTEN = ["pki.json", "pki/ca.pem", "pki/server.pem", "pki/server.key", "standin.json", "network.json",
           "a/install/Feature.ini", "a/install/Client.xml", "a/install/Log.ini", "b/install/Feature.ini",
           "b/install/Client.xml", "b/install/Log.ini"]


@pytest.mark.parametrize("planted", ["files", "a folder"])
def test_prepare_writes_through_no_link_in_its_folder(bare, tmp_path, planted):
    """Links planted in the demo's own state folder (root's, as no one else
    can): at every name prepare writes, to a file of root's, or in place of a
    folder it writes into, to a folder of root's. prepare replaces a link to
    a file with the file it writes, and refuses a link to a folder (status
    1, naming it); what the links point to stays as it was."""
    net = bare
    assert net.demo("prepare", timeout=120).returncode == 0
    targets = tmp_path / "targets"
    targets.mkdir()
    names = WRITTEN if planted == "files" else ["a/install"]
    for i, written in enumerate(names):
        target, path = str(targets / f"t{i}"), os.path.join(net.dir, written)
        if planted == "files":
            with open(target, "w") as f:
                f.write(f"root's file {i}\n")
            os.chmod(target, 0o600)
            os.unlink(path)
        else:
            user_folder(target)
            shutil.rmtree(path)
        os.symlink(target, path)
    before = tree(str(targets))
    r = net.demo("prepare", timeout=120)
    assert tree(str(targets)) == before
    if planted == "files":
        assert r.returncode == 0, r.stderr
        for written in names:
            assert not os.path.islink(os.path.join(net.dir, written)), written
            assert os.path.isfile(os.path.join(net.dir, written)), written
    else:
        assert (r.returncode, r.stdout) == (1, ""), r.stderr
        assert f"{net.dir}/a/install is a symbolic link, which the demo never follows" in r.stderr, r.stderr


def exchange(a: str, b: str) -> None:
    """Swaps two folders at once (renameat2 RENAME_EXCHANGE)."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(-100, os.fsencode(a), -100, os.fsencode(b), 2) != 0:
        raise OSError(ctypes.get_errno(), "renameat2", a)


EXCHANGE = """import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
assert libc.renameat2(-100, os.fsencode(sys.argv[1]), -100, os.fsencode(sys.argv[2]), 2) == 0
"""


def stopped_in(session: int, timeout: float = 60):
    """The pid of a process of that session that is stopped (SIGSTOP), once
    there is one; None once the session has no process left."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        alive = False
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[3]) == session and fields[0] != "Z":
                alive = True
                if fields[0] == "T":
                    return int(pid)
        if not alive:
            return None
        time.sleep(0.02)
    raise AssertionError(f"nothing of session {session} stopped within {timeout}s")


def stand_in(folder: str, program: str, text: str) -> None:
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, program)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def test_down_removes_the_folder_it_checked_not_what_took_its_place(bare, tmp_path):
    """Between down's check of its state folder and the removal, another
    folder of root's takes the state folder's place (the two swapped at
    once): down removes what the folder it checked holds, leaves the other
    folder as it was, and says so (status 1). The moment is made by the
    helper's test hold; a script that removes the folder by its name with rm
    is held there by an rm stand-in that swaps them itself."""
    net = bare
    assert net.demo("prepare", timeout=120).returncode == 0
    other = str(tmp_path / "other")
    kept = user_folder(other)
    swapped = str(tmp_path / "swapped")
    tools = str(tmp_path / "bin")
    stand_in(tools, "rm", f"""#!/bin/bash
if [ "$*" = {shlex.quote('-rf -- ' + net.dir)} ]; then
  /usr/bin/python3 -c {shlex.quote(EXCHANGE)} {shlex.quote(net.dir)} {shlex.quote(other)} && touch {shlex.quote(swapped)}
fi
exec /bin/rm "$@"
""")
    env = dict(net.env, CV_DEMO_TEST_HOLD="checked", PATH=f"{tools}:{net.env['PATH']}")
    down = subprocess.Popen(["/bin/bash", DEMO, "down"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True)
    try:
        held = stopped_in(down.pid)
        if held:
            exchange(net.dir, other)
            open(swapped, "w").close()
            os.kill(held, signal.SIGCONT)
        out, err = down.communicate(timeout=60)
    finally:
        if down.poll() is None:
            os.killpg(down.pid, signal.SIGKILL)
            down.wait()
    assert os.path.exists(swapped), (out, err)
    # The other folder, now at the state folder's name, is as it was; the
    # state folder, now at the other's name, was emptied.
    assert os.path.isdir(net.dir), f"the folder that took the state folder's place was removed: {out}{err}"
    assert tree(net.dir) == kept
    assert os.listdir(other) == []
    assert down.returncode == 1, out + err
    assert err.startswith(f"demo-network: removed what {net.dir} held, but by then the name held another folder, "
                          "which the demo left as it is"), err


@pytest.mark.parametrize("moment", ["made", "marked"])
def test_up_killed_while_it_makes_its_folder(bare, tmp_path, moment):
    """`up` killed (SIGKILL) while it makes its state folder: once the folder
    is made but holds no mark yet, and once it holds the mark but has not its
    name yet. The state folder's name never holds a folder without the mark:
    what the up left is the one folder beside it where it makes it, which
    `status` tells of (status 1), and which `down` removes, and so does the
    next `prepare` (or up) before it makes its own; nothing else in the
    folder it is in changes. The moment is made by the helper's test hold; a
    script that takes the folder's identity with stat between making it and
    marking it is held there by a stat stand-in."""
    net = bare
    place = os.path.dirname(net.dir)
    temp = os.path.join(place, f".{os.path.basename(net.dir)}.demo-new")
    tools = str(tmp_path / "bin")
    stand_in(tools, "stat", f"""#!/bin/bash
if [ "${{*: -1}}" = {shlex.quote(net.dir)} ] && [ ! -e {shlex.quote(net.dir + '/.demo-network')} ]; then
  kill -STOP $$
fi
exec /usr/bin/stat "$@"
""")
    env = dict(net.env, CV_DEMO_TEST_HOLD=moment, PATH=f"{tools}:{net.env['PATH']}")
    before = sorted(os.listdir(place))

    def killed() -> None:
        up = subprocess.Popen(["/bin/bash", DEMO, "up"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              start_new_session=True)
        try:
            assert stopped_in(up.pid), up.communicate()
        finally:
            os.killpg(up.pid, signal.SIGKILL)
            up.communicate(timeout=30)
        assert not os.path.exists(f"/run/netns/{net.ns('srv')}")

    killed()
    assert not os.path.lexists(net.dir), tree(net.dir)
    assert os.path.isdir(temp)
    status = net.demo("status")
    assert (status.returncode, status.stdout) == (1, ""), status.stdout + status.stderr
    assert status.stderr == (f"demo-network: no network named {net.name} is up: {temp} is left by an up that was "
                             f"stopped while it made {net.dir}; down removes it, and so does up\n"), status.stderr
    down = net.demo("down")
    assert down.returncode == 0, down.stdout + down.stderr
    assert down.stdout == (f"no network named {net.name} was running: removed {temp}, which an up that was stopped "
                           f"while it made {net.dir} left (nothing was stopped)\n"), down.stdout
    assert sorted(os.listdir(place)) == before

    killed()
    prepared = net.demo("prepare", timeout=120)
    assert prepared.returncode == 0, prepared.stdout + prepared.stderr
    assert f"removed {temp}, left by an up that was stopped while it made {net.dir}" in prepared.stdout
    assert not os.path.lexists(temp) and os.path.isfile(os.path.join(net.dir, ".demo-network"))
    assert net.demo("down").returncode == 0
    assert sorted(os.listdir(place)) == before


@pytest.mark.parametrize("character", ["\n", "\t", "\x1b"])
def test_a_control_character_in_the_folders_name_is_refused(bare, tmp_path, character):
    """A newline (or another control character) in CV_DEMO_DIR: each command
    refuses it at once (status 1), saying so, and makes nothing."""
    net = bare
    folder = str(tmp_path / f"demo{character}x")
    env = dict(net.env, CV_DEMO_DIR=folder)
    before = tree(str(tmp_path))
    for command in ("down", "status", "prepare", "up"):
        r = subprocess.run(["/bin/bash", DEMO, command], env=env, capture_output=True, text=True, timeout=120)
        assert (r.returncode, r.stdout) == (1, ""), (command, r.stdout, r.stderr)
        assert r.stderr == (f"demo-network: the state folder's name {bash_quoted(folder)} holds a newline or another "
                            "control character: choose a CV_DEMO_DIR without one\n"), (command, r.stderr)
        assert tree(str(tmp_path)) == before, command
        assert not os.path.exists(f"/run/netns/{net.ns('srv')}"), command


def bash_quoted(text: str) -> str:
    return subprocess.run(["/bin/bash", "-c", 'printf %q "$1"', "quote", text], capture_output=True, text=True,
                          check=True).stdout


def test_a_relative_folder_is_printed_from_root(bare, tmp_path):
    """A relative CV_DEMO_DIR: the stop command that `up` and `status` print
    names the folder from /, so that it works from any folder."""
    net = bare
    net.dir = str(tmp_path / "demo it's")
    net.env["CV_DEMO_DIR"] = net.dir
    here = dict(net.env, CV_DEMO_DIR="demo it's")
    up = subprocess.run(["/bin/bash", DEMO, "up"], cwd=str(tmp_path), env=here, capture_output=True, text=True,
                        timeout=180)
    assert up.returncode == 0, up.stdout + up.stderr
    takes_down(net, up.stdout, subprocess.run(["/bin/bash", DEMO, "status"], cwd=str(tmp_path), env=here,
                                              capture_output=True, text=True, timeout=60))
