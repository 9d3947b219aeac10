"""The demo network's state folder, for scripts/demo-network: what it finds
there, and the only ways the demo makes, writes into and removes it.

    demo_network_folder.py check   FOLDER NAME
    demo_network_folder.py parents FOLDER
    demo_network_folder.py make    FOLDER NAME
    demo_network_folder.py remove  FOLDER NAME
    demo_network_folder.py temp    FOLDER NAME look|clear
    demo_network_folder.py put     FOLDER NAME PATH MODE [SOURCE]
    demo_network_folder.py mkdir   FOLDER NAME PATH...

FOLDER is the state folder's absolute path with no link in it (as realpath
gives it), NAME the network's name. It prints one line of fields parted by
tabs: on success what it did (`ok`, `made`, `removed`, ...), else what it
found (`absent`, `link`, `owner`, `mode`, `unmarked`, `other`, `content`,
`moved`, `busy`, `error`), the role of what it found it at (`folder`,
`mark`, `above`, `temp`, `file`), its path and a detail, with status 1.

A folder is this network's only when no other user can have made or changed
it, as OpenSSH holds a user's files: it and its mark `.demo-network` are
owned by the user who runs the demo and writable by nobody else, and every
folder above it, up to /, is owned by root or that user and writable by
nobody else unless it is sticky; and the mark records the network's name and
the folder's own device and inode. Each command walks the path from / one
folder at a time, by descriptor and never through a link, checks each as it
goes and works only on what it holds open, so that what it checked is what
it writes into or removes:

- make makes the folder under a name of its own beside it (".D.demo-new"
  for a folder named D), marks it there, and renames it into place: a
  rename keeps the inode, so the mark stays true, and the state folder's
  name never holds a folder without its mark. An up killed half way leaves
  at most that one folder beside it, holding nothing but the mark or a part
  of it, and only if it is this user's and writable by nobody else is it
  removed: by the next make (whose caller, an up or prepare, holds the lock
  of the folder it is in), or by `temp clear` unless another holds that
  lock (an up is making it now). `temp look` tells of it. It is never taken
  over: make only makes a new one.
- remove empties the folder through the descriptor it checked, then removes
  the name only while it still names that folder.
- put writes a new file beside the one it replaces (created exclusively, not
  following a link) and renames it into place: a link at that name is
  replaced, never written through.
"""

from __future__ import annotations

import errno
import fcntl
import os
import pwd
import signal
import stat
import sys

TAG = "demo-network"
MARK = ".demo-network"
UID = os.geteuid()

WALK = os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
READ = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
RENAME_NOREPLACE = 1


class Found(Exception):
    """What stops the command: a kind, a role, a path and a detail."""

    def __init__(self, kind: str, role: str = "folder", path: str = "-", detail: str = "-"):
        super().__init__(kind)
        self.fields = (kind, role, path, detail)


def hold(step: str) -> None:
    """For tests only: CV_DEMO_TEST_HOLD names a step at which this helper
    stops itself (SIGSTOP), so that a test can act at that very moment (kill
    the up, put another folder in place) before it goes on. Nothing else sets
    it."""
    if os.environ.get("CV_DEMO_TEST_HOLD") == step:
        os.kill(os.getpid(), signal.SIGSTOP)


def owner(uid: int) -> str:
    try:
        return f"{pwd.getpwuid(uid).pw_name} (uid {uid})"
    except KeyError:
        return f"uid {uid}"


def mode_of(st) -> str:
    return "%04o" % stat.S_IMODE(st.st_mode)


def own(st, role: str, path: str) -> None:
    """The rule for the state folder, its mark and what an up leaves beside
    it: this user's, and writable by nobody else."""
    if st.st_uid != UID:
        raise Found("owner", role, path, owner(st.st_uid))
    if st.st_mode & 0o022:
        raise Found("mode", role, path, mode_of(st))


def above(fd: int, path: str) -> None:
    """The rule for each folder above: root's or this user's, and writable
    by nobody else unless sticky (then no one else can move what is ours)."""
    st = os.fstat(fd)
    if st.st_uid not in (0, UID):
        raise Found("owner", "above", path, owner(st.st_uid))
    if st.st_mode & 0o022 and not st.st_mode & stat.S_ISVTX:
        raise Found("mode", "above", path, mode_of(st))


def join(path: str, name: str) -> str:
    return path.rstrip("/") + "/" + name


def step(fd: int, name: str, path: str, role: str, flags: int = WALK, make: bool = False) -> int:
    """The folder NAME in the folder FD, opened without following a link;
    made (0755) first when missing and MAKE."""
    try:
        return os.open(name, flags, dir_fd=fd)
    except FileNotFoundError:
        if not make:
            raise Found("absent", role, path) from None
    except OSError as e:
        if e.errno not in (errno.ELOOP, errno.ENOTDIR):
            raise
        st = os.stat(name, dir_fd=fd, follow_symlinks=False)
        raise Found("link" if stat.S_ISLNK(st.st_mode) else "notdir", role, path) from None
    try:
        os.mkdir(name, 0o755, dir_fd=fd)
    except FileExistsError:
        pass
    return step(fd, name, path, role, flags)


def parent(folder: str, make: bool = False):
    """The folder FOLDER is in, held open, each folder from / down checked
    on the way (made when missing and MAKE); and FOLDER's own name in it
    (empty for /)."""
    names = folder.split("/")[1:]
    if not folder.startswith("/") or any(n in (".", "..") for n in names) or "" in names[:-1]:
        raise Found("error", "folder", folder, "not an absolute path without links")
    fd = os.open("/", WALK)
    above(fd, "/")
    path = ""
    for name in names[:-1]:
        path += "/" + name
        inner = step(fd, name, path, "above", make=make)
        os.close(fd)
        fd = inner
        above(fd, path)
    return fd, names[-1]


def marked_for(fd: int, path: str) -> str:
    """The network name that the mark in the folder FD records, when the
    mark is this user's and names that very folder."""
    mark = join(path, MARK)
    try:
        mfd = os.open(MARK, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=fd)
    except OSError:
        raise Found("unmarked", "folder", path) from None
    try:
        st = os.fstat(mfd)
        if not stat.S_ISREG(st.st_mode):
            raise Found("unmarked", "folder", path)
        own(st, "mark", mark)
        text = os.read(mfd, 512)
    finally:
        os.close(mfd)
    here = os.fstat(fd)
    words = text.split(b"\n", 1)[0].decode("utf-8", "replace").split(None, 2)
    if len(words) != 3 or words[0] != TAG or words[1] != f"{here.st_dev}:{here.st_ino}":
        raise Found("unmarked", "folder", path)
    made = words[2].strip()
    if any(ord(c) < 32 or ord(c) == 127 for c in made):
        raise Found("unmarked", "folder", path)
    return made


def state(folder: str, name: str):
    """The state folder when it is this network's: its parent and its own
    name there, and the folder itself held open, with its stat."""
    pfd, base = parent(folder)
    if not base:
        raise Found("unmarked", "folder", "/")  # no up ever makes /
    try:
        fd = step(pfd, base, folder, "folder", READ)
    except Found as f:
        if f.fields[0] == "notdir":
            raise Found("unmarked", "folder", folder) from None
        raise
    st = os.fstat(fd)
    own(st, "folder", folder)
    made = marked_for(fd, folder)
    if made != name:
        raise Found("other", "folder", folder, made)
    return pfd, base, fd, st


def empty(fd: int) -> None:
    """Removes everything in the folder FD, through descriptors: a link is
    removed, never followed."""
    for name in os.listdir(fd):
        try:
            inner = os.open(name, READ, dir_fd=fd)
        except OSError as e:
            if e.errno not in (errno.ENOTDIR, errno.ELOOP):
                raise
            os.unlink(name, dir_fd=fd)
            continue
        try:
            empty(inner)
        finally:
            os.close(inner)
        os.rmdir(name, dir_fd=fd)


def remove_name(pfd: int, base: str, st, role: str, path: str) -> None:
    """Removes the empty folder named BASE in PFD while it is still the one
    with stat ST."""
    try:
        now = os.stat(base, dir_fd=pfd, follow_symlinks=False)
    except FileNotFoundError:
        raise Found("moved", role, path) from None
    if (now.st_dev, now.st_ino) != (st.st_dev, st.st_ino):
        raise Found("moved", role, path)
    os.rmdir(base, dir_fd=pfd)


def temp_of(base: str) -> str:
    return f".{base}.demo-new"


def leftover(pfd: int, base: str, folder: str, name: str, clear: bool) -> bool:
    """Whether an up of this network that was killed while it made the state
    folder left the folder it makes it in: this user's, writable by nobody
    else and holding nothing but the mark it writes there first (or a part
    of it). With CLEAR it is removed. Anything else at that name stops."""
    temp = temp_of(base)
    path = join(os.path.dirname(folder), temp)
    try:
        fd = step(pfd, temp, path, "temp", READ)
    except Found as f:
        if f.fields[0] == "absent":
            return False
        raise Found("content" if f.fields[0] == "notdir" else f.fields[0], "temp", path) from None
    try:
        st = os.fstat(fd)
        own(st, "temp", path)
        names = os.listdir(fd)
        if set(names) - {MARK}:
            raise Found("content", "temp", path, name)
        if names:
            try:
                mfd = os.open(MARK, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=fd)
            except OSError:
                raise Found("content", "temp", path, name) from None
            try:
                mst = os.fstat(mfd)
                if not stat.S_ISREG(mst.st_mode):
                    raise Found("content", "temp", path, name)
                own(mst, "mark", join(path, MARK))
                text = os.read(mfd, 512)
            finally:
                os.close(mfd)
            if not mark_line(st, name).startswith(text):
                raise Found("content", "temp", path, name)
        if not clear:
            return True
        if names:
            os.unlink(MARK, dir_fd=fd)
        remove_name(pfd, temp, st, "temp", path)
        return True
    finally:
        os.close(fd)


def mark_line(st, name: str) -> bytes:
    return f"{TAG} {st.st_dev}:{st.st_ino} {name}\n".encode()


def rename_noreplace(dfd: int, old: str, new: str) -> None:
    import ctypes  # here only: it takes longer to load than all the rest
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(dfd, os.fsencode(old), dfd, os.fsencode(new), RENAME_NOREPLACE) == 0:
        return
    err = ctypes.get_errno()
    if err != errno.EINVAL:
        raise OSError(err, os.strerror(err), new)
    # A file system without RENAME_NOREPLACE: the parent is one that no
    # other user can change (and an up holds its lock), so look, then rename.
    try:
        os.stat(new, dir_fd=dfd, follow_symlinks=False)
    except FileNotFoundError:
        os.rename(old, new, src_dir_fd=dfd, dst_dir_fd=dfd)
        return
    raise OSError(errno.EEXIST, os.strerror(errno.EEXIST), new)


def make(folder: str, name: str) -> str:
    """Makes the state folder, marked for NAME, where nothing is. The caller
    holds the lock of the folder it is made in."""
    pfd, base = parent(folder, make=True)
    if not base:
        raise Found("error", "folder", "/", "there already")
    try:
        os.stat(base, dir_fd=pfd, follow_symlinks=False)
        raise Found("error", "folder", folder, "there already")
    except FileNotFoundError:
        pass
    cleared = leftover(pfd, base, folder, name, clear=True)
    temp = temp_of(base)
    os.mkdir(temp, 0o700, dir_fd=pfd)
    fd = -1
    try:
        fd = step(pfd, temp, join(os.path.dirname(folder), temp), "temp", READ)
        os.fchmod(fd, 0o700)
        st = os.fstat(fd)
        hold("made")
        mfd = os.open(MARK, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644, dir_fd=fd)
        try:
            os.write(mfd, mark_line(st, name))
        finally:
            os.close(mfd)
        hold("marked")
        rename_noreplace(pfd, temp, base)
    except BaseException:
        if fd >= 0:
            try:
                empty(fd)
                remove_name(pfd, temp, os.fstat(fd), "temp", temp)
            except (OSError, Found):
                pass
        raise
    return "made\tcleared" if cleared else "made"


def remove(folder: str, name: str) -> str:
    pfd, base, fd, st = state(folder, name)
    hold("checked")
    empty(fd)
    remove_name(pfd, base, st, "folder", folder)
    return "removed"


def temp(folder: str, name: str, what: str) -> str:
    """The folder an up that was killed while it made the state folder left
    beside it: `look` tells whether there is one that make or `clear` would
    remove, `clear` removes it. Neither while an up holds the lock of the
    folder it is in (it is making it now)."""
    pfd, base = parent(folder)
    if not base:
        return "absent"
    lock = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=pfd)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        if os.path.lexists(join(os.path.dirname(folder), temp_of(base))):
            raise Found("busy", "temp", join(os.path.dirname(folder), temp_of(base))) from None
        return "absent"
    if not leftover(pfd, base, folder, name, clear=what == "clear"):
        return "absent"
    return "cleared" if what == "clear" else "ok"


def inner_folder(fd: int, folder: str, path: str, make: bool) -> int:
    """The folder PATH (relative) in the state folder FD, each step opened
    without following a link; made when missing and MAKE."""
    where = folder
    for name in path.split("/"):
        where = join(where, name)
        try:
            fd = step(fd, name, where, "file", READ, make=make)
        except Found as f:
            raise Found(f.fields[0] if f.fields[0] == "link" else "error", "file", where,
                        "a symbolic link" if f.fields[0] == "link" else "not a folder") from None
    return fd


def relative(path: str) -> str:
    names = path.split("/")
    if not path or any(n in ("", ".", "..") for n in names):
        raise Found("error", "file", path, "not a path inside the state folder")
    return path


def put(folder: str, name: str, path: str, mode: str, source: str = "") -> str:
    """Writes standard input (or the file SOURCE) to PATH in the state
    folder, with MODE (octal): a new file beside it, renamed into place."""
    _, _, fd, _ = state(folder, name)
    relative(path)
    where, leaf = os.path.split(path)
    dfd = inner_folder(fd, folder, where, make=True) if where else fd
    if source:
        with open(source, "rb") as f:
            data = f.read()
    else:
        data = sys.stdin.buffer.read()
    bits = int(mode, 8)
    new = f".{leaf}.{os.urandom(6).hex()}.new"
    nfd = os.open(new, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, bits, dir_fd=dfd)
    try:
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(nfd, view):]
            os.fchmod(nfd, bits)
        finally:
            os.close(nfd)
        os.rename(new, leaf, src_dir_fd=dfd, dst_dir_fd=dfd)
    except BaseException:
        try:
            os.unlink(new, dir_fd=dfd)
        except OSError:
            pass
        raise
    return "ok"


def mkdir(folder: str, name: str, *paths: str) -> str:
    _, _, fd, _ = state(folder, name)
    for path in paths:
        os.close(inner_folder(fd, folder, relative(path), make=True))
    return "ok"


def check(folder: str, name: str) -> str:
    state(folder, name)
    return "ok"


def parents(folder: str) -> str:
    parent(folder, make=True)
    return "ok"


COMMANDS = {"check": (check, 2), "parents": (parents, 1), "make": (make, 2), "remove": (remove, 2),
            "temp": (temp, 3), "put": (put, (4, 5)), "mkdir": (mkdir, None)}


def main(argv) -> int:
    command = COMMANDS.get(argv[0] if argv else "")
    args = argv[1:]
    count = command[1] if command else 0
    if (not command or (isinstance(count, int) and len(args) != count)
            or (isinstance(count, tuple) and len(args) not in count) or (count is None and len(args) < 3)
            or (argv[0] == "temp" and args[2] not in ("look", "clear"))):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    try:
        print(command[0](*args))
        return 0
    except Found as f:
        print("\t".join(f.fields))
    except OSError as e:
        print("\t".join(("error", "file", str(e.filename or "-"), e.strerror or str(e))))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
