"""Git worktrees and branches for tickets.

Each ticket the worker runs in a git repository gets a branch of its own and a worktree
for it under the data directory's `worktrees/` folder, so that the user's own checkout
is never touched. Git is always run with an argument list (never a shell), with
prompts disabled so that nothing can wait for a terminal that is not there.
"""

from __future__ import annotations

import contextlib
import os
import re
import shutil
import subprocess
import threading
from pathlib import Path
from typing import Iterator

from backend.lib import config

GIT_TIMEOUT_S = 120

# One lock per repository for this process's changes to its worktrees. Runs of two
# tickets of one repository may start at once; git locks each file it writes, but a
# `worktree prune` of one may still meet the other's half-made worktree, and the names
# each picks are checked before they are taken.
_repo_locks: dict[str, threading.RLock] = {}
_repo_locks_guard = threading.Lock()


class GitError(RuntimeError):
    pass


def worktrees_dir() -> Path:
    path = config.data_dir() / "worktrees"
    path.mkdir(parents=True, exist_ok=True)
    return path


def git(repo: str | Path, *args: str, check: bool = True, timeout: float = GIT_TIMEOUT_S,
        input: bytes | None = None) -> subprocess.CompletedProcess:
    env = dict(os.environ)
    env["GIT_TERMINAL_PROMPT"] = "0"
    env.pop("AUTH_TOKEN", None)
    proc = subprocess.run(
        ["git", "-C", str(repo), *args],
        input=input,
        stdin=None if input is not None else subprocess.DEVNULL,
        capture_output=True,
        env=env,
        timeout=timeout,
    )
    if check and proc.returncode != 0:
        message = proc.stderr.decode("utf-8", "replace").strip() or f"exit {proc.returncode}"
        raise GitError(f"git {args[0]}: {message}")
    return proc


@contextlib.contextmanager
def repo_lock(repo: str | Path) -> Iterator[None]:
    """Hold this process's lock of the repository at ``repo``."""
    key = os.path.realpath(str(repo))
    with _repo_locks_guard:
        lock = _repo_locks.setdefault(key, threading.RLock())
    with lock:
        yield


def is_git_repo(path: str | Path) -> bool:
    p = Path(path)
    if not p.is_dir() or shutil.which("git") is None:
        return False
    try:
        proc = git(p, "rev-parse", "--show-toplevel", check=False, timeout=20)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return proc.returncode == 0


def slug(title: str, limit: int = 40) -> str:
    text = re.sub(r"[^a-z0-9]+", "-", title.lower()).strip("-")
    return text[:limit].rstrip("-") or "ticket"


def branch_exists(repo: str | Path, branch: str) -> bool:
    return git(repo, "rev-parse", "--verify", "--quiet", f"refs/heads/{branch}", check=False).returncode == 0


def _registered_worktrees(repo: str | Path) -> dict[str, str | None]:
    """Registered worktree paths (resolved) and their branch names."""
    out = git(repo, "worktree", "list", "--porcelain", check=False).stdout.decode("utf-8", "replace")
    result: dict[str, str | None] = {}
    current = None
    for line in out.splitlines():
        if line.startswith("worktree "):
            current = str(Path(line[len("worktree ") :]).resolve())
            result[current] = None
        elif line.startswith("branch ") and current:
            result[current] = line[len("branch ") :].removeprefix("refs/heads/")
    return result


def create_worktree(repo: str | Path, ticket_id: int, title: str,
                    branch: str | None = None, worktree: str | None = None) -> tuple[str, str]:
    """Make (or reuse) the ticket's worktree; returns (branch, worktree path).

    A ticket sent back for changes keeps its branch and worktree, so a later run picks
    up where the last one stopped. A ticket without one gets a new branch cut from the
    repository's current HEAD; a name already taken by another branch gets a suffix.
    """
    repo = str(Path(repo).resolve())
    with repo_lock(repo):
        return _create_worktree(repo, ticket_id, title, branch, worktree)


def _create_worktree(repo: str, ticket_id: int, title: str, branch: str | None,
                     worktree: str | None) -> tuple[str, str]:
    git(repo, "worktree", "prune", check=False)
    registered = _registered_worktrees(repo)
    if worktree and branch:
        resolved = str(Path(worktree).resolve())
        if registered.get(resolved) == branch and Path(resolved).is_dir():
            return branch, resolved
    base_dir = worktrees_dir()
    stem = f"{slug(Path(repo).name, 24)}-{ticket_id}"
    path = base_dir / stem
    n = 2
    while path.exists():
        path = base_dir / f"{stem}-{n}"
        n += 1
    if branch and branch_exists(repo, branch) and branch not in registered.values():
        git(repo, "worktree", "add", str(path), branch)
        return branch, str(path.resolve())
    base = f"brindle/{ticket_id}-{slug(title)}"
    name, n = base, 2
    while branch_exists(repo, name):
        name = f"{base}-{n}"
        n += 1
    git(repo, "worktree", "add", "-b", name, str(path), "HEAD")
    return name, str(path.resolve())


def remove_worktree(repo_path: str | None, worktree_path: str | None) -> bool:
    """Remove a ticket's worktree and keep its branch; True when nothing is left.

    Only a directory that git lists as a worktree of the repository, or one inside
    Brindle's own worktrees folder, is ever removed: a stored path that points
    anywhere else is left alone.
    """
    if not worktree_path:
        return True
    if repo_path and Path(repo_path).is_dir():
        with repo_lock(repo_path):
            return _remove_worktree(repo_path, worktree_path)
    return _remove_worktree(repo_path, worktree_path)


def _remove_worktree(repo_path: str | None, worktree_path: str) -> bool:
    target = Path(worktree_path).resolve()
    ours = worktrees_dir().resolve()
    inside_ours = target != ours and ours in target.parents
    registered = False
    if repo_path and Path(repo_path).is_dir() and shutil.which("git"):
        try:
            registered = str(target) in _registered_worktrees(repo_path) and target != Path(repo_path).resolve()
            if registered:
                git(repo_path, "worktree", "remove", "--force", "--force", str(target), check=False)
        except (OSError, subprocess.TimeoutExpired):
            pass
    if target.exists() and inside_ours:
        shutil.rmtree(target, ignore_errors=True)
    if repo_path and Path(repo_path).is_dir() and shutil.which("git"):
        try:
            git(repo_path, "worktree", "prune", check=False)
        except (OSError, subprocess.TimeoutExpired):
            pass
    return not target.exists() or not (registered or inside_ours)
