"""A pid of the demo's network reused while `down` stops it: run as the first
process of a private pid namespace (unshare --pid --fork --mount-proc), where
this script alone makes processes, so it can hand a freed pid to the process
it starts next.

    demo_pid_reuse.py DEMO NAMESPACE

with CV_DEMO_NAME and CV_DEMO_DIR in the environment. It makes NAMESPACE
marked as the demo marks its namespaces (for that folder), runs in it three
processes, and runs DEMO's `down`. The first, at the SIGTERM, stops its sender
and ends; its pid then goes to a process outside every namespace of the
network (`sleep`, here), and only then may the sender go on. The second
ignores SIGTERM; the third leaves for this script's network namespace at
SIGTERM. The last line printed tells what happened, as JSON: whether the pid
was reused, whether the process that holds it now lived through `down`, how
the second and third ended (None: they run on; negative: the signal that
ended them), and `down`'s status and error output."""

from __future__ import annotations

import json
import os
import select
import signal
import subprocess
import sys

# Ends at the first SIGTERM, after stopping whoever sent it; prints its
# sender's pid.
ENDS_AT_TERM = r"""
import os, signal
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
print("ready", flush=True)
sender = signal.sigwaitinfo({signal.SIGTERM}).si_pid
os.kill(sender, signal.SIGSTOP)
print(sender, flush=True)
"""

IGNORES_TERM = r"""
import signal, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
print("ready", flush=True)
time.sleep(600)
"""

LEAVES_AT_TERM = "trap 'exec nsenter --net=/proc/1/ns/net sleep 600' TERM; echo ready; while :; do sleep 0.1; done"


def line_within(stream, seconds: float) -> str:
    ready, _, _ = select.select([stream], [], [], seconds)
    return stream.readline() if ready else ""


def main() -> int:
    demo, ns = sys.argv[1:3]
    folder = os.path.realpath(os.environ["CV_DEMO_DIR"])
    subprocess.run(["ip", "netns", "add", ns], check=True)
    subprocess.run(["ip", "-n", ns, "link", "set", "lo", "alias", f"demo-network {folder}"], check=True)
    member = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, "-c", ENDS_AT_TERM],
                              stdout=subprocess.PIPE, text=True)
    assert line_within(member.stdout, 30) == "ready\n"
    stubborn = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, "-c", IGNORES_TERM],
                                stdout=subprocess.PIPE, text=True)
    assert line_within(stubborn.stdout, 30) == "ready\n"
    leaver = subprocess.Popen(["ip", "netns", "exec", ns, "/bin/bash", "-c", LEAVES_AT_TERM],
                              stdout=subprocess.PIPE, text=True)
    assert line_within(leaver.stdout, 30) == "ready\n"
    down = subprocess.Popen(["/bin/bash", demo, "down"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    result = {"signalled": False, "reused": False, "other_lives": False}
    sender = line_within(member.stdout, 60)
    if sender:
        result["signalled"] = True
        member.wait()
        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
            f.write(str(member.pid - 1))
        other = subprocess.Popen(["sleep", "600"])
        result["reused"] = other.pid == member.pid
        os.kill(int(sender), signal.SIGCONT)
    else:
        member.kill()
        other = None
    _, err = down.communicate(timeout=60)
    result.update(down=down.returncode, stderr=err, stubborn_status=stubborn.poll(), leaver_status=leaver.poll())
    for proc in (stubborn, leaver):
        if proc.returncode is None:
            proc.kill()
            proc.wait()
    if other:
        result["other_lives"] = other.poll() is None
        result["other_status"] = other.returncode
        other.kill()
        other.wait()
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
