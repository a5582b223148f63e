"""Landing a ticket's branch on its base in the user's repository.

The merge is made without the user's working tree wherever that is possible: a
fast-forward is the branch's own commit, and a merge commit is built from the two
commits alone (``git merge-tree --write-tree``, then ``git commit-tree``), so a conflict
is found before anything changes. Then the base moves to it:

- when no checkout has the base checked out, by ``git update-ref`` with the commit the
  base was at, so a base that moved meanwhile is refused rather than overwritten;
- when the user's checkout (or another worktree) is on the base, by ``git merge
  --ff-only`` to that commit inside it, the standard safe way: git refuses rather than
  overwrite a file, and Brindle refuses first when the checkout has uncommitted changes.

Nothing is ever forced, and a refused merge leaves every branch and file as it was.
"""

from __future__ import annotations

import subprocess
import threading
from dataclasses import dataclass

from backend.lib.errors import Conflict
from backend.lib.review import branches
from backend.lib.review.branches import Place

MERGE_TIMEOUT_S = 120
# The identity of a merge commit when the repository has none configured; the user's own
# identity is used whenever there is one (the worker's commits do the same).
FALLBACK_IDENTITY = ("Brindle", "brindle@localhost")
# How many conflicting files a refusal names before it says "and N more".
CONFLICTS_NAMED = 5

# One merge at a time per repository: two would both read the base's commit and the
# second's update would then be refused, which is safe but says less than waiting does.
_locks: dict[str, threading.Lock] = {}
_locks_guard = threading.Lock()


def _lock(repo: str) -> threading.Lock:
    with _locks_guard:
        return _locks.setdefault(repo, threading.Lock())


@dataclass
class Plan:
    """What merging would do, before anything is done."""

    place: Place
    commits: int  # commits on the branch that the base does not have
    fast_forward: bool
    checkout: str | None  # the folder where the base is checked out, if any
    tree: str | None = None  # the merged tree of a merge commit
    refusal: str | None = None

    def preview(self) -> dict:
        return {
            "base": self.place.base,
            "branch": self.place.branch,
            "commits": self.commits,
            "fast_forward": self.fast_forward,
            "checkout": self.checkout,
            "can_merge": self.refusal is None,
            "reason": self.refusal,
        }


def _count(place: Place) -> int:
    proc = branches.git(place.repo, "rev-list", "--count", f"{place.base_tip}..{place.tip}")
    return int(branches.out(proc)) if proc.returncode == 0 and branches.out(proc).isdigit() else 0


def _dirty(checkout: str) -> bool:
    proc = branches.git(checkout, "status", "--porcelain", "--untracked-files=no", "-z")
    return proc.returncode != 0 or bool(proc.stdout.strip(b"\0"))


def _conflicts(output: bytes) -> list[str]:
    """The conflicted paths of ``merge-tree --write-tree --name-only -z``: after the tree id,
    one path per entry up to the empty entry that starts the messages."""
    names: list[str] = []
    for token in output.split(b"\0")[1:]:
        if not token:
            break
        name = token.decode("utf-8", "replace")
        if name not in names:
            names.append(name)
    return names


def plan(place: Place) -> Plan:
    """Decide how the branch would land on its base, or why it cannot."""
    commits = _count(place)
    checkout = branches.checkouts(place.repo).get(place.base)
    fast_forward = place.merge_base == place.base_tip
    result = Plan(place=place, commits=commits, fast_forward=fast_forward, checkout=checkout)
    if checkout is not None and _dirty(checkout):
        result.refusal = (f"Your checkout at {checkout} has uncommitted changes on {place.base}: commit or"
                          " stash them, then merge again")
        return result
    if commits == 0 or fast_forward:
        return result
    proc = branches.git(place.repo, "merge-tree", "--write-tree", "--name-only", "-z", "--no-messages",
                        place.base_tip, place.tip, timeout=MERGE_TIMEOUT_S)
    tree = proc.stdout.split(b"\0", 1)[0].decode("ascii", "replace").strip()
    if proc.returncode == 1:
        names = _conflicts(proc.stdout)
        shown = ", ".join(names[:CONFLICTS_NAMED]) + (
            f" and {len(names) - CONFLICTS_NAMED} more" if len(names) > CONFLICTS_NAMED else "")
        result.refusal = (f"Merging {place.branch} into {place.base} conflicts in {shown or 'some files'}:"
                          " send the ticket back with a comment, or merge it yourself")
    elif proc.returncode != 0 or not branches.is_sha(tree):
        result.refusal = f"git could not merge {place.branch} into {place.base}: {branches.err(proc)}"
    else:
        result.tree = tree
    return result


def _identity(repo: str) -> list[str]:
    if branches.out(branches.git(repo, "config", "user.email")):
        return []
    return ["-c", f"user.name={FALLBACK_IDENTITY[0]}", "-c", f"user.email={FALLBACK_IDENTITY[1]}"]


def merge(place: Place, ticket_id: int, title: str) -> dict:
    """Land the branch on its base; returns what was done, raises Conflict with the reason."""
    with _lock(place.repo):
        decided = plan(place)
        if decided.refusal:
            raise Conflict(decided.refusal)
        base_ref = f"refs/heads/{place.base}"
        if decided.commits == 0:
            return {**decided.preview(), "commit": place.base_tip, "merged": False}
        if decided.fast_forward:
            target = place.tip
        else:
            message = f"Merge branch '{place.branch}' into {place.base}\n\n#{ticket_id} {title}\n"
            made = branches.git(place.repo, *_identity(place.repo), "commit-tree", decided.tree,
                                "-p", place.base_tip, "-p", place.tip, "-F", "-", input=message.encode("utf-8"))
            target = branches.out(made)
            if made.returncode != 0 or not branches.is_sha(target):
                raise Conflict(f"git could not make the merge commit: {branches.err(made)}")
        if decided.checkout is None:
            moved = branches.git(place.repo, "update-ref", "-m", f"brindle: merge {place.branch}",
                                 base_ref, target, place.base_tip)
            if moved.returncode != 0:
                raise Conflict(f"{place.base} moved while merging; nothing was changed. Try again"
                               f" ({branches.err(moved)})")
        else:
            try:
                moved = branches.git(decided.checkout, "merge", "--ff-only", "--no-edit", "--quiet", target,
                                     timeout=MERGE_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                raise Conflict(f"git took too long to update your checkout at {decided.checkout}") from None
            if moved.returncode != 0:
                raise Conflict(f"Your checkout at {decided.checkout} could not take the merge, so nothing was"
                               f" changed: {branches.err(moved)}")
        return {**decided.preview(), "commit": target, "merged": True}
