"""How git is run for a review, and which branch a ticket's branch is measured against.

A ticket's branch is cut by the worker from the user's checkout, and the branch that
checkout was on is recorded as the ticket's base (``tickets.base_branch``). Tickets
whose branch was cut before that was recorded, or whose base has since been deleted,
fall back on what a person would guess: the branch the checkout is on now, the remote's
default branch, then ``main`` and ``master``.

Branch names come from the database, never from a request, and are still checked and
always passed as full ``refs/heads/…`` names, so none can be read as an option.
"""

from __future__ import annotations

import os
import re
import subprocess
from dataclasses import dataclass
from pathlib import Path

from backend.lib.errors import Conflict

GIT_TIMEOUT_S = 60
# Names git could be told to use another repository or index by, which a backend started
# from inside a git command (a hook, a test) would otherwise pass on.
_REPOSITORY_ENV = ("GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                   "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE", "GIT_COMMON_DIR", "GIT_PREFIX")
_FALLBACK_BASES = ("main", "master")
_SHA = re.compile(r"[0-9a-f]{40}([0-9a-f]{24})?")


def git_env() -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k != "AUTH_TOKEN" and k not in _REPOSITORY_ENV}
    env["GIT_TERMINAL_PROMPT"] = "0"
    # Reading must not take the index lock of the user's checkout (git status would,
    # to refresh it), which could make one of their own commands fail meanwhile.
    env["GIT_OPTIONAL_LOCKS"] = "0"
    return env


def argv(cwd: str | Path, *args: str) -> list[str]:
    # Paths are shown as they are, not as octal escapes, so the board can name them.
    return ["git", "-C", str(cwd), "-c", "core.quotePath=false", *args]


def git(cwd: str | Path, *args: str, input: bytes | None = None,
        timeout: float = GIT_TIMEOUT_S) -> subprocess.CompletedProcess:
    return subprocess.run(argv(cwd, *args), input=input,
                          stdin=None if input is not None else subprocess.DEVNULL,
                          capture_output=True, env=git_env(), timeout=timeout)


def out(proc: subprocess.CompletedProcess) -> str:
    return proc.stdout.decode("utf-8", "replace").strip()


def err(proc: subprocess.CompletedProcess) -> str:
    return proc.stderr.decode("utf-8", "replace").strip() or f"git exited with status {proc.returncode}"


def is_sha(text: str) -> bool:
    return bool(_SHA.fullmatch(text))


def valid_branch(name: object) -> bool:
    """A name git accepts for a local branch, and that no git command could take for an option."""
    if not isinstance(name, str) or not name or len(name) > 255 or name.startswith("-"):
        return False
    if not name.isprintable() or any(c.isspace() for c in name):
        return False
    return git(".", "check-ref-format", f"refs/heads/{name}").returncode == 0


def tip(cwd: str | Path, branch: str) -> str | None:
    """The commit a local branch points at, or None when there is no such branch."""
    proc = git(cwd, "rev-parse", "--verify", "--quiet", f"refs/heads/{branch}^{{commit}}")
    text = out(proc)
    return text if proc.returncode == 0 and is_sha(text) else None


def checked_out(repo: str | Path) -> str | None:
    """The branch the repository's own checkout is on (None when detached or unreadable)."""
    try:
        proc = git(repo, "symbolic-ref", "--quiet", "HEAD")
    except (OSError, subprocess.TimeoutExpired):
        return None
    ref = out(proc)
    if proc.returncode != 0 or not ref.startswith("refs/heads/"):
        return None
    name = ref[len("refs/heads/"):]
    return name or None


def checkouts(repo: str | Path) -> dict[str, str]:
    """Every branch checked out in a worktree of the repository (its own checkout included),
    with the folder it is checked out in."""
    proc = git(repo, "worktree", "list", "--porcelain")
    found: dict[str, str] = {}
    current: str | None = None
    for line in proc.stdout.decode("utf-8", "replace").splitlines():
        if line.startswith("worktree "):
            current = line[len("worktree "):]
        elif line.startswith("branch refs/heads/") and current is not None:
            found.setdefault(line[len("branch refs/heads/"):], current)
        elif not line:
            current = None
    return found


def _default_branch(repo: str | Path) -> str | None:
    proc = git(repo, "symbolic-ref", "--quiet", "refs/remotes/origin/HEAD")
    ref = out(proc)
    if proc.returncode == 0 and ref.startswith("refs/remotes/origin/"):
        return ref[len("refs/remotes/origin/"):]
    return None


def base_of(repo: str | Path, branch: str, recorded: str | None) -> str | None:
    """The local branch that ``branch`` is reviewed against and merged into."""
    candidates = [recorded, checked_out(repo), _default_branch(repo), *_FALLBACK_BASES]
    for name in candidates:
        if name and name != branch and valid_branch(name) and tip(repo, name):
            return name
    return None


@dataclass(frozen=True)
class Place:
    """Where a ticket's branch is and what it is measured against."""

    repo: str  # the user's repository
    cwd: str  # where the changes are read: the ticket's worktree, or the repository once it is gone
    in_worktree: bool
    branch: str
    base: str
    tip: str  # the branch's commit
    base_tip: str  # the base branch's commit
    merge_base: str  # where the two meet: the changes are those since this commit


def locate(repo: str, branch: str | None, worktree: str | None, recorded_base: str | None) -> Place:
    """Find a ticket's branch, its base and where to read them; refusals say why."""
    if not branch:
        raise Conflict("This ticket has no branch yet: its changes appear once the worker has run it")
    if not valid_branch(branch):
        raise Conflict(f"The branch name {branch!r} is not one git accepts")
    branch_tip = tip(repo, branch)
    if branch_tip is None:
        raise Conflict(f"The branch {branch} is not in {repo} any more")
    base = base_of(repo, branch, recorded_base)
    if base is None:
        raise Conflict(f"Brindle cannot tell which branch {branch} was cut from: it has no main or master")
    base_tip = tip(repo, base)
    if base_tip is None:  # deleted between the two looks
        raise Conflict(f"The branch {base} is not in {repo} any more")
    meet = git(repo, "merge-base", base_tip, branch_tip)
    if meet.returncode != 0 or not is_sha(out(meet)):
        raise Conflict(f"The branches {branch} and {base} share no history")
    cwd, in_worktree = repo, False
    if worktree:
        path = Path(worktree)
        # Only a folder git lists as this branch's worktree is read from; a stored path that
        # points anywhere else, or a worktree the user removed, falls back on the repository.
        listed = checkouts(repo).get(branch)
        if listed and path.is_dir() and Path(listed).resolve() == path.resolve():
            cwd, in_worktree = str(path.resolve()), True
    return Place(repo=repo, cwd=cwd, in_worktree=in_worktree, branch=branch, base=base, tip=branch_tip,
                 base_tip=base_tip, merge_base=out(meet))
