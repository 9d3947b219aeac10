"""The demo given `/` as its state folder, where nothing real can be lost: run
as the first process of a private mount namespace (unshare --mount
--propagation private), this script makes a scratch root, an empty tmpfs that
holds a user's files and gets the system's programs and the project's folder
bound in read-only, and runs each COMMAND of DEMO chrooted there with
CV_DEMO_DIR=/. What the demo does to its `/` it does to the scratch root.
Its `tree` tells what a folder holds, for the demo's tests to compare.

    demo_scratch_root.py SCRATCH DEMO COMMAND...

with CV_DEMO_NAME and CVSERVICE in the environment. The last line printed
tells, as JSON, each command's status and output and whether the scratch
root's own files were the same after it."""

from __future__ import annotations

import json
import os
import stat
import subprocess
import sys


def bind_read_only(source: str, root: str) -> None:
    target = root + source
    os.makedirs(target, exist_ok=True)
    subprocess.run(["mount", "--bind", "-o", "ro", source, target], check=True)


def make_root(root: str, project: str, service: str) -> None:
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "scratch", root], check=True)
    for name in ("bin", "sbin", "lib", "lib32", "lib64"):
        if os.path.islink(f"/{name}"):
            os.symlink(os.readlink(f"/{name}"), os.path.join(root, name))
    binds = ["/usr", "/etc", project]
    programs = os.path.dirname(os.path.realpath(service))
    if not any(programs == b or programs.startswith(b + "/") for b in binds):
        binds.append(programs)
    for source in binds:
        bind_read_only(source, root)
    os.makedirs(os.path.join(root, "dev"))
    os.mknod(os.path.join(root, "dev", "null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    os.chmod(os.path.join(root, "dev", "null"), 0o666)
    os.makedirs(os.path.join(root, "tmp"))
    os.chmod(os.path.join(root, "tmp"), 0o1777)
    os.makedirs(os.path.join(root, "run"))
    user_folder(root)


def tree(folder: str) -> list:
    """What a folder holds, itself included: each entry's name, kind and mode,
    and what a file holds or a link points to (links are not followed, nor is
    what is mounted below it walked)."""
    seen = [[".", oct(os.lstat(folder).st_mode)]]
    for here, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if not os.path.ismount(os.path.join(here, d))]
        for name in sorted(dirs + files):
            path = os.path.join(here, name)
            st = os.lstat(path)
            entry = [os.path.relpath(path, folder), oct(st.st_mode)]
            if stat.S_ISLNK(st.st_mode):
                entry.append(os.readlink(path))
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    entry.append(f.read().hex())
            seen.append(entry)
    return sorted(seen)


def user_folder(folder: str) -> list:
    """A folder of a user's, with files and a folder in it, and pid files such
    as the demo writes; what it holds."""
    os.makedirs(os.path.join(folder, "sub"))
    for name, text in (("notes.txt", "a user's notes\n"), ("sub/work.txt", "work\n"), ("a.pid", "1\n"),
                       ("b.pid", "1\n"), ("srv.pid", "1\n")):
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
    return tree(folder)


def main() -> int:
    root, demo, *commands = sys.argv[1:]
    project = os.path.dirname(os.path.dirname(os.path.abspath(demo)))
    make_root(root, project, os.environ["CVSERVICE"])
    env = dict(os.environ, CV_DEMO_DIR="/")
    results = {}
    for command in commands:
        before = tree(root)
        r = subprocess.run(["chroot", root, "/bin/bash", demo, command], env=env, capture_output=True, text=True,
                           timeout=60)
        results[command] = {"status": r.returncode, "stdout": r.stdout, "stderr": r.stderr,
                            "unchanged": tree(root) == before}
    print(json.dumps(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
