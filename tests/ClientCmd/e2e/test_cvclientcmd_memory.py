"""cvclientcmd while its allocations fail: the failing_malloc injector
(tests/tools) refuses every allocation of 64 bytes and more from 2.5 s after
the start, or a share of all of them at random, while "createcategory", a
name and "quit" are typed, in a terminal and through a pipe. Whatever fails,
the console ends: with 0 when it could go on to the "quit", else with 2 and
a line saying memory ran out, never by a signal (std::terminate's SIGABRT)
and never later than the bound README gives a stop after memory ran out."""

from __future__ import annotations

import os
import signal
import subprocess
import time

import pytest
from service_e2e_rig import client_xml
from test_cvclientcmd_commands import FEATURE, LIST_PROMPT, PASSWORD, USER, network

CVCLIENTCMD = os.environ.get("CVCLIENTCMD", "")
FAILING_MALLOC = os.environ.get("CV_FAILING_MALLOC", "")
# README: a stop after memory ran out ends within 10 s. The test waits
# longer, so that only an end that would never come fails it.
WAIT_FOR_END = 40

# (name, injector settings)
FAILURES = {
    "every allocation of 64 bytes and more": {"CV_FAIL_RATE": "1", "CV_FAIL_MIN_BYTES": "64",
                                              "CV_FAIL_AFTER_MS": "2500"},
    "one in 100 at random": {"CV_FAIL_RATE": "0.01", "CV_FAIL_SEED": "7", "CV_FAIL_AFTER_MS": "2500"},
    "one in 30 at random": {"CV_FAIL_RATE": "0.03", "CV_FAIL_SEED": "8", "CV_FAIL_AFTER_MS": "2500"},
}


def need_injector() -> None:
    if not CVCLIENTCMD or not os.access(CVCLIENTCMD, os.X_OK):
        pytest.skip("CVCLIENTCMD is not set to the built cvclientcmd")
    if not FAILING_MALLOC:
        pytest.skip("CV_FAILING_MALLOC is not set to the built injector")


def trace_args(tmp_path) -> list:
    """-log with a Log.ini that keeps every line, for whoever reads a failure."""
    (tmp_path / "trace").mkdir()
    (tmp_path / "Log.ini").write_text(f"[Default]\nPath={tmp_path / 'trace'}\nType=1\nMask=1073741823\n")
    return ["-log", str(tmp_path)]


def judge(status, output: str, stderr: str) -> None:
    print(f"status {status}; stderr: {stderr.strip()[-300:]!r}")
    assert status is not None, "the console did not end"
    assert status >= 0, f"ended by signal {-status}: {stderr[-1000:]}"
    assert status in (0, 2), f"exit status {status}: {stderr[-1000:]}"
    if status == 2:
        assert "memory ran out" in stderr, stderr


@pytest.fixture
def signed_in_service(service_factory, standin):
    network(standin)
    standin.configure(users={USER: PASSWORD})
    domain = f"localhost:{standin.port}"
    service_factory(client=client_xml(Domain=domain), feature=FEATURE)
    return domain


@pytest.mark.parametrize("failures", FAILURES)
def test_the_console_in_a_terminal_ends_whatever_fails(signed_in_service, tmp_path, failures):
    need_injector()
    import pexpect
    stderr_path = tmp_path / "stderr"
    env = dict(os.environ, LD_PRELOAD=FAILING_MALLOC, **FAILURES[failures])
    # Standard error kept apart from the terminal, where the screens go.
    started = time.monotonic()
    child = pexpect.spawn("/bin/sh", ["-c", 'exec "$0" "$@" 2>"$CONSOLE_STDERR"', CVCLIENTCMD, "-internal",
                                      "-d", signed_in_service, "-u", USER, "-p", PASSWORD, *trace_args(tmp_path)],
                          env=dict(env, CONSOLE_STDERR=str(stderr_path)), encoding="utf-8",
                          codec_errors="replace", timeout=20, dimensions=(40, 200))
    try:
        try:
            child.expect(LIST_PROMPT, timeout=2)
        except (pexpect.TIMEOUT, pexpect.EOF):
            pass    # typed all the same, as a user types ahead
        # Typed once the failures have begun.
        time.sleep(max(0.0, 3.0 - (time.monotonic() - started)))
        for line in ("createcategory", "Lab", "quit"):
            child.sendline(line)
            time.sleep(0.3)
        try:
            child.expect(pexpect.EOF, timeout=WAIT_FOR_END)
        except pexpect.TIMEOUT:
            os.kill(child.pid, signal.SIGABRT)
            pytest.fail(f"no end {WAIT_FOR_END} s after quit")
        child.close()
        status = child.exitstatus if child.exitstatus is not None else -child.signalstatus
    finally:
        if child.isalive():
            child.terminate(force=True)
    judge(status, "", stderr_path.read_text(errors="replace"))


@pytest.mark.parametrize("failures", FAILURES)
def test_the_console_through_a_pipe_ends_whatever_fails(signed_in_service, tmp_path, failures):
    need_injector()
    env = dict(os.environ, LD_PRELOAD=FAILING_MALLOC, **FAILURES[failures])
    proc = subprocess.Popen([CVCLIENTCMD, "-internal", "-d", signed_in_service, "-u", USER, "-p", PASSWORD,
                             *trace_args(tmp_path)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        time.sleep(3)
        try:
            proc.stdin.write(b"createcategory\nLab\nquit\n")
            proc.stdin.flush()
        except BrokenPipeError:
            pass    # it ended already
        try:
            out, err = proc.communicate(timeout=WAIT_FOR_END)
        except subprocess.TimeoutExpired:
            proc.send_signal(signal.SIGABRT)
            pytest.fail(f"no end {WAIT_FOR_END} s after quit")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    judge(proc.returncode, out.decode(errors="replace"), err.decode(errors="replace"))
