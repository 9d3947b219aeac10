"""The demo pointed at folders that another user can reach, where nothing
real can be lost: run as the first process of a private mount namespace
(unshare --mount --propagation private), this script lays an empty tmpfs over
/tmp, writable by all and sticky as a system's temporary folder is, lays out
in it what the steps say, some of it as another user's (`nobody`'s), and
runs each COMMAND of DEMO as root with CV_DEMO_DIR set.

    demo_shared_tmp.py DEMO STATE_FOLDER STEPS_JSON COMMAND...

with CV_DEMO_NAME and CVSERVICE in the environment. Each step is a list:

    ["dir", PATH, MODE, USER]            a folder, with that mode
    ["file", PATH, TEXT, MODE, USER]     a file holding TEXT
    ["link", PATH, TARGET, USER]         a symbolic link
    ["mark", FOLDER, NAME, USER]         the mark the demo writes into a
                                         folder it made: NAME, and the
                                         folder's device and inode
    ["chmod", PATH, MODE]                as root

USER is root or nobody. What a step of nobody's makes is made here and
handed to nobody (owner nobody, group nogroup), which leaves the very owners
and modes that nobody's own step would: the cases then hold also where that
user cannot run a program at all (a chroot whose root folder only root may
enter). The last line printed tells, as JSON, each
command's status and output, whether /tmp was the same after it, and
whether a namespace of the demo's name was there. The commands stop at the
first that changed /tmp."""

from __future__ import annotations

import grp
import json
import os
import pwd
import subprocess
import sys

from demo_scratch_root import tree



def apply(step: list) -> None:
    kind, path = step[0], step[1]
    if kind == "dir":
        os.mkdir(path)
        os.chmod(path, int(step[2], 8))
    elif kind == "file":
        with open(path, "w") as f:
            f.write(step[2])
        os.chmod(path, int(step[3], 8))
    elif kind == "link":
        os.symlink(step[2], path)
    elif kind == "mark":
        st = os.stat(path)
        with open(os.path.join(path, ".demo-network"), "w") as f:
            f.write(f"demo-network {st.st_dev}:{st.st_ino} {step[2]}\n")
    elif kind == "chmod":
        os.chmod(path, int(step[2], 8))
    else:
        raise ValueError(step)


def run_step(step: list) -> None:
    apply(step)
    if step[-1] == "nobody":
        made = os.path.join(step[1], ".demo-network") if step[0] == "mark" else step[1]
        os.lchown(made, pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid)


def main() -> int:
    demo, state, steps, *commands = sys.argv[1:]
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "shared", "/tmp"], check=True)
    for step in json.loads(steps):
        run_step(step)
    env = dict(os.environ, CV_DEMO_DIR=state)
    namespace = f"/run/netns/{env['CV_DEMO_NAME']}-srv"
    results = {}
    for command in commands:
        before = tree("/tmp")
        r = subprocess.run(["/bin/bash", demo, *command.split()], env=env, capture_output=True, text=True,
                           timeout=60, cwd="/")
        results[command] = {"status": r.returncode, "stdout": r.stdout, "stderr": r.stderr,
                            "unchanged": tree("/tmp") == before, "namespace": os.path.exists(namespace)}
        if not results[command]["unchanged"]:
            break
    print(json.dumps(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
