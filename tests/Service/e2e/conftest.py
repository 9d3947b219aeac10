"""Fixtures of cvservice's end-to-end tests.

The whole pytest session runs inside in-test-namespaces.sh: a network
namespace with only loopback, and a private tmpfs over the install folder.
The real cvservice runs there as a child process, with the server stand-in
(TLS, in this process) on loopback and the UI-RPC client of the stand-ins on
the service's fixed port 127.0.0.1:32975.
"""

from __future__ import annotations

import glob
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from typing import List, Optional

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.normpath(os.path.join(HERE, "..", "..", "standin"))
sys.path.insert(0, STANDIN)
from make_test_ca import make_test_pki  # noqa: E402
from server_standin import ServerStandin  # noqa: E402

INSTALL = "/usr/local/KestaNetworkSystems/Corvantis"
CVSERVICE = os.environ.get("CVSERVICE", "")
HARDWARE_ID = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"
TMPFS_MAGIC = 0x01021994


def _is_private_tmpfs(path: str) -> bool:
    try:
        out = subprocess.run(["stat", "-f", "-c", "%t", path], capture_output=True, text=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        return False
    return int(out.stdout.strip(), 16) == TMPFS_MAGIC


@pytest.fixture(scope="session", autouse=True)
def namespaces():
    """Refuses to run outside the test's namespaces: the service must never
    see the machine's real install folder or share its port."""
    if os.environ.get("CV_SERVICE_E2E_NS") != "1" or not _is_private_tmpfs(INSTALL):
        pytest.fail("run through in-test-namespaces.sh (private install folder and network namespace)")
    with open("/proc/net/dev") as f:  # this network namespace's interfaces
        names = [line.split(":")[0].strip() for line in f.readlines()[2:]]
    assert names == ["lo"], f"expected a network namespace with loopback only, found {names}"


@pytest.fixture
def install():
    """The install folder, emptied for each test."""
    for name in os.listdir(INSTALL):
        path = os.path.join(INSTALL, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    return INSTALL


@pytest.fixture
def pki(tmp_path):
    return make_test_pki(tmp_path / "pki", hosts=["localhost"], ips=["127.0.0.1"])


@pytest.fixture
def standin(pki):
    srv = ServerStandin(tls_cert=pki.server_cert, tls_key=pki.server_key).start()
    yield srv
    srv.stop()


def client_xml(**values: str) -> str:
    inner = "".join(f'<{k} VALUE="{v}" />' for k, v in values.items())
    return f'<Client Version="1.0"><GlobalSettings>{inner}</GlobalSettings></Client>'


class Service:
    """One run of the real cvservice in the test's namespaces."""

    def __init__(self, run_dir, args: List[str], env: Optional[dict] = None) -> None:
        self.trace_dir = str(run_dir / "trace")
        self.stdout_path = str(run_dir / "stdout")
        self.stderr_path = str(run_dir / "stderr")
        self._out = open(self.stdout_path, "w")
        self._err = open(self.stderr_path, "w")
        self.proc = subprocess.Popen([CVSERVICE] + args, stdout=self._out, stderr=self._err,
                                     stdin=subprocess.DEVNULL, env=dict(os.environ, **(env or {})))

    def wait(self, timeout: float) -> int:
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self._out.flush()
            self._err.flush()

    def stop(self, sig: int = signal.SIGTERM, timeout: float = 10.0) -> int:
        self.proc.send_signal(sig)
        return self.wait(timeout)

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=5)
        self._out.close()
        self._err.close()

    def stdout(self) -> str:
        with open(self.stdout_path) as f:
            return f.read()

    def stderr(self) -> str:
        with open(self.stderr_path) as f:
            return f.read()

    def trace(self) -> str:
        text = ""
        for name in sorted(glob.glob(os.path.join(self.trace_dir, "*.log"))):
            with open(name, errors="replace") as f:
                text += f.read()
        return text

    def wait_listening(self, port: int = 32975, timeout: float = 10.0) -> None:
        """Waits until the UI-RPC port accepts connections (without using one:
        a probe connection would be the service's client)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open("/proc/net/tcp") as f:
                for line in f.readlines()[1:]:
                    parts = line.split()
                    if parts[1] == f"0100007F:{port:04X}" and parts[3] == "0A":
                        return
            assert self.proc.poll() is None, f"cvservice ended: {self.stderr()}"
            time.sleep(0.05)
        raise AssertionError("cvservice does not listen on the UI-RPC port")


@pytest.fixture
def service_factory(tmp_path, install, pki):
    """service_factory(client=..., feature=..., args=..., log_mask=..., env=...)
    writes Feature.ini, Client.xml and Log.ini (every line, or those of
    log_mask) into the private install folder and starts cvservice, with env
    added to the environment."""
    started: List[Service] = []

    def make(client: Optional[str] = None, feature: Optional[dict] = None,
             args: Optional[List[str]] = None, log_mask: int = 1073741823,
             env: Optional[dict] = None) -> Service:
        if not CVSERVICE or not os.access(CVSERVICE, os.X_OK):
            pytest.skip("CVSERVICE is not set to the built cvservice")
        run_dir = tmp_path / f"run{len(started)}"
        (run_dir / "trace").mkdir(parents=True)
        feat = {"SSL": "1", "SSLCAFile": pki.ca_cert, "HardwareId": HARDWARE_ID}
        feat.update(feature or {})
        with open(os.path.join(install, "Feature.ini"), "w") as f:
            f.write("[Default]\n" + "".join(f"{k}={v}\n" for k, v in feat.items()))
        if client is not None:
            with open(os.path.join(install, "Client.xml"), "w") as f:
                f.write(client)
        with open(os.path.join(install, "Log.ini"), "w") as f:
            f.write(f"[Default]\nPath={run_dir / 'trace'}\nType=1\nMask={log_mask}\n")
        svc = Service(run_dir, args or [], env)
        started.append(svc)
        return svc

    yield make
    for svc in started:
        svc.kill()
