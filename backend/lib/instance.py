"""One backend per install, one worker per database: both held with lock files.

A lock is an exclusive `flock` on a file beside what it guards. The kernel drops it when
the last descriptor of the open file goes, so a holder that dies however it dies (a
SIGKILL, a crash) never leaves a stale lock behind. The launcher hands its descriptor on
to the services it starts, so the install's lock stays held while any of them lives.

Having the file open does not make a process the backend: an editor, `tail -f` or a backup
tool may have it open too. Only a process that is this install's backend, checked through
/proc (an interpreter running one of the backend's modules in the install's data
directory), is ever signalled.
"""

from __future__ import annotations

import fcntl
import os
import signal
import threading
import time
from pathlib import Path
from typing import Callable

from backend.lib.runs import procs

INSTALL_LOCK = "backend.lock"
# The old launcher stops its services within its own grace (20 s) plus a few seconds for
# agents; it is given a little more before it is killed.
TAKEOVER_GRACE_S = 25.0
KILL_GRACE_S = 5.0
POLL_S = 0.1


class StillRunning(RuntimeError):
    """Another backend of this install runs and could not be stopped."""


def hold(path: Path) -> int | None:
    """Takes the lock at `path` and returns its descriptor, or None while another holds it.

    The descriptor is close-on-exec; the holder's pid is written into the file for people
    reading it, never for deciding anything.
    """
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        return None
    except OSError:
        os.close(fd)
        raise
    os.ftruncate(fd, 0)
    os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)
    return fd


def holders(path: Path) -> list[int]:
    """The processes other than this one that have the file at `path` open (Linux)."""
    try:
        target = os.stat(path)
    except OSError:
        return []
    found = []
    me = os.getpid()
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == me:
            continue
        try:
            descriptors = list((entry / "fd").iterdir())
        except OSError:
            continue
        for fd in descriptors:
            try:
                st = os.stat(fd)
            except OSError:
                continue
            if (st.st_dev, st.st_ino) == (target.st_dev, target.st_ino):
                found.append(int(entry.name))
                break
    return found


def is_backend(pid: int, data_dir: Path) -> bool:
    """Whether `pid` is a process of this install's backend, as /proc tells it: a Python
    interpreter running a module of the `backend` package (`python -m backend.…`) whose
    working directory is the install's data directory, where the launcher starts and its
    services inherit it. Anything that cannot be read is not the backend."""
    proc = Path("/proc") / str(pid)
    try:
        exe = os.path.basename(os.readlink(proc / "exe"))
        argv = (proc / "cmdline").read_bytes().split(b"\0")
        cwd = os.readlink(proc / "cwd")
    except OSError:
        return False
    if not exe.startswith("python"):
        return False
    # "-m" among the interpreter's own options, not an argument of a script or of "-c".
    module = b""
    for at, arg in enumerate(argv[1:], start=1):
        if arg == b"-m":
            module = argv[at + 1] if at + 1 < len(argv) else b""
            break
        if arg == b"-c" or not arg.startswith(b"-"):
            return False
    if not module.startswith(b"backend."):
        return False
    try:
        return os.path.samefile(cwd, data_dir)
    except OSError:
        return False


def _signal_holders(pids: list[int], data_dir: Path, sig: int) -> list[int]:
    """Signals the holders that are this install's backend; returns them.

    A backend process's group is the old launcher's when its leader is the backend too,
    and then the whole group is signalled, which reaches its services and the tunnel
    client. A process that merely has the file open is never signalled, nor its group.

    Each group is signalled once, however many of its processes hold the lock (the
    launcher and every service do): one SIGTERM is the ordinary stop. (The services' stop
    events are `SafeEvent`s, so more would no longer deadlock a handler, but they would
    still be a storm of signals for nothing.)
    """
    own = os.getpgrp()
    signalled = []
    groups: set[int] = set()
    for pid in pids:
        if not is_backend(pid, data_dir):
            continue
        signalled.append(pid)
        try:
            pgid = os.getpgid(pid)
        except ProcessLookupError:
            continue
        if pgid in groups:
            continue  # signalled with its group already: once is the ordinary stop
        if pgid != own and is_backend(pgid, data_dir) and procs.signal_group(pgid, sig):
            groups.add(pgid)
            continue
        try:
            os.kill(pid, sig)
        except (ProcessLookupError, PermissionError):
            pass
    return signalled


def _wait_for(path: Path, timeout: float) -> int | None:
    deadline = time.monotonic() + timeout
    while True:
        fd = hold(path)
        if fd is not None or time.monotonic() >= deadline:
            return fd
        time.sleep(POLL_S)


def take_over(path: Path, say: Callable[[str], None],
              grace: float = TAKEOVER_GRACE_S, kill_grace: float = KILL_GRACE_S) -> int:
    """Takes the install's lock, first stopping a backend of this install that still runs.

    The old backend gets SIGTERM (its ordinary stop, which ends its runs and agents), then
    SIGKILL after `grace`. Raises StillRunning, with a sentence that says why, when the lock
    is still held after that.
    """
    fd = hold(path)
    if fd is not None:
        return fd
    data_dir = path.parent
    pids = holders(path)
    backend = [pid for pid in pids if is_backend(pid, data_dir)]
    say(f"another backend of this install is running (pid {', '.join(map(str, backend or pids)) or 'unknown'});"
        " stopping it first")
    if _signal_holders(pids, data_dir, signal.SIGTERM):
        fd = _wait_for(path, grace)
        if fd is not None:
            return fd
        say(f"the other backend did not stop within {grace:.0f} s; killing it")
        if _signal_holders(holders(path), data_dir, signal.SIGKILL):
            fd = _wait_for(path, kill_grace)
            if fd is not None:
                return fd
    else:
        # Nothing that holds it is ours to stop; it may still be on its way out.
        fd = _wait_for(path, kill_grace)
        if fd is not None:
            return fd
    left = holders(path)
    strangers = [pid for pid in left if not is_backend(pid, data_dir)]
    if left and len(strangers) == len(left):
        raise StillRunning(
            f"{path} is locked by a process that is not a backend of this install"
            f" (pid {', '.join(map(str, left))}); it was left alone")
    raise StillRunning(
        "another backend of this install is still running"
        + (f" (pid {', '.join(map(str, left))})" if left else "")
        + f" and could not be stopped; it holds {path}"
        + ("" if left else " from a process this user cannot see"))


def worker_lock_path(database_path: Path) -> Path:
    return Path(str(database_path) + ".worker-lock")


def hold_worker(database_path: Path, stop: threading.Event, say: Callable[[str], None],
                poll: float = 1.0) -> int | None:
    """Waits until this is the only worker of the database; None if told to stop first."""
    path = worker_lock_path(database_path)
    fd = hold(path)
    if fd is not None:
        return fd
    say(f"another worker (pid {', '.join(map(str, holders(path))) or 'unknown'}) uses {database_path};"
        " waiting until it stops")
    while not stop.wait(poll):
        fd = hold(path)
        if fd is not None:
            return fd
    return None
