"""Process-group helpers shared by the worker, cancellation and the launcher.

Every agent runs as the leader of a process group of its own, so that stopping a run
reaches whatever the agent started (test runners, language servers, shells) and not
only the agent itself.
"""

from __future__ import annotations

import os
import signal
import sys
import time
from pathlib import Path
from typing import Callable

_PROC = Path("/proc")


def group_alive(pgid: int) -> bool:
    """Whether any live (non-zombie) process is still in the group.

    A group whose only members are zombies waiting to be reaped by another process
    counts as ended: it can do no more work. Where /proc is missing, a zero signal is
    the best available answer.
    """
    if pgid <= 1:
        return False
    if _PROC.is_dir():
        for entry in _PROC.iterdir():
            if not entry.name.isdigit():
                continue
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            # The command name is in parentheses and may contain spaces or parentheses,
            # so the fields are read after the last closing one: state, ppid, pgrp.
            fields = stat[stat.rfind(")") + 2 :].split()
            if len(fields) >= 3 and fields[2] == str(pgid) and fields[0] not in ("Z", "X"):
                return True
        return False
    try:
        os.killpg(pgid, 0)
    except (ProcessLookupError, PermissionError):
        return False
    return True


def signal_group(pgid: int, sig: int) -> bool:
    """Send sig to the group; False when the group no longer exists."""
    if pgid <= 1 or pgid == os.getpgrp():
        # Never signal our own group or init's: a bad record must not stop the backend.
        return False
    try:
        os.killpg(pgid, sig)
    except (ProcessLookupError, PermissionError):
        return False
    return True


def wait_group_gone(pgid: int, timeout: float, poll: float = 0.05) -> bool:
    deadline = time.monotonic() + timeout
    while True:
        if not group_alive(pgid):
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(poll)


def stop_group(pgid: int | None, grace: float = 5.0) -> bool:
    """SIGTERM the group, wait up to `grace` seconds, then SIGKILL what is left.

    Returns True when the group is gone at the end.
    """
    if not pgid or pgid <= 1 or pgid == os.getpgrp():
        return True
    if not signal_group(pgid, signal.SIGTERM):
        return True
    if wait_group_gone(pgid, grace):
        return True
    signal_group(pgid, signal.SIGKILL)
    return wait_group_gone(pgid, 2.0)


def _boot_time() -> float | None:
    try:
        for line in (_PROC / "stat").read_text().splitlines():
            if line.startswith("btime "):
                return float(line.split()[1])
    except (OSError, ValueError):
        pass
    return None


def process_start_time(pid: int) -> float | None:
    """When the process started, in seconds since the epoch (Linux only)."""
    boot = _boot_time()
    if boot is None:
        return None
    try:
        stat = (_PROC / str(pid) / "stat").read_text()
        ticks = int(stat[stat.rfind(")") + 2 :].split()[19])
    except (OSError, ValueError, IndexError):
        return None
    return boot + ticks / os.sysconf("SC_CLK_TCK")


# How long after a run was recorded its agent may still be starting (a worktree of a
# large repository is made in between).
SPAWN_WINDOW_S = 600.0


def group_belongs_to_run(pgid: int, started_at: str | None) -> bool:
    """Whether the process group can still be the one a run recorded.

    A recorded group id may outlive its run: after a reboot, or after the agent died
    and the number was handed to a new process. Signalling it then would stop someone
    else's work, so the group must have been started during this boot and, when its
    leader is alive, within the window after the run began.
    """
    from backend.lib import db

    started = db.parse_time(started_at)
    boot = _boot_time()
    if started is None or boot is None:
        return boot is None  # without /proc there is nothing better to go on
    run_epoch = started.timestamp()
    if run_epoch < boot - 1:
        return False
    leader = process_start_time(pgid)
    if leader is None:
        # The leader is gone but the group is not: the kernel does not reuse a number
        # that still names a group, so what is left is the run's own.
        return True
    return run_epoch - 2 <= leader <= run_epoch + SPAWN_WINDOW_S


_PR_SET_PDEATHSIG = 1


def die_with_parent(sig: int = signal.SIGTERM) -> Callable[[], None] | None:
    """A `preexec_fn` that has the child sent `sig` when this process ends, however it ends.

    The kernel sends it when the thread that started the child ends, so it is used only by
    processes that start children from their main thread (the launcher, the worker). A
    parent that is already gone when the child arranges it is caught by comparing parent
    ids. None where the kernel has no such request, or ctypes is missing.
    """
    if not sys.platform.startswith("linux"):
        return None
    try:
        import ctypes

        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (ImportError, OSError, AttributeError):
        return None
    parent = os.getpid()

    def arrange() -> None:
        prctl(_PR_SET_PDEATHSIG, int(sig), 0, 0, 0)
        if os.getppid() != parent:
            os.kill(os.getpid(), sig)

    return arrange
