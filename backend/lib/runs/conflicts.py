"""Whether a ticket's branch still merges cleanly: reported, never resolved.

With several runs at once, two tickets of one repository may change the same lines. When
a run sends its ticket to review, the worker asks git whether the ticket's branch merges
onto its base (the branch it was cut from, which "Merge into …" merges it into) and onto each other
branch in review for the same repository, with `git merge-tree --write-tree`, which
merges in the object store alone: nothing is written to the user's checkout, nor to any
worktree, index or branch.

What it finds is kept on the ticket as a JSON list, one entry per branch it conflicts
with, and shown on its card and in its facts ("conflicts with #12 in src/app.py"):

    [{"ticket": 12, "ref": "brindle/12-header", "files": ["src/app.py"]},
     {"ticket": null, "ref": "main", "files": ["README.md"]}]

A conflict goes both ways, so the other ticket's list gains (or loses) its entry about
this one at the same time. Checks of one repository are made one at a time, so that of
two runs that end together the second sees the first in review.
"""

from __future__ import annotations

import json
import logging
import os
import subprocess
from typing import Any

from backend.lib import settings as settings_store
from backend.lib.review import branches
from backend.lib.runs import store, worktrees

log = logging.getLogger("brindle.worker")

# At most this many files are kept per entry; the card shows one, the facts a few.
FILES_KEPT = 20


def merge_conflicts(repo: str, ours: str, theirs: str) -> list[str] | None:
    """The files that conflict when ``theirs`` is merged into ``ours``; [] when the two
    merge cleanly, None when git cannot tell (a missing branch, an old git)."""
    try:
        proc = worktrees.git(repo, "merge-tree", "--write-tree", "--name-only", "--no-messages", "-z",
                             ours, theirs, check=False)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if proc.returncode == 0:
        return []
    if proc.returncode != 1:
        return None
    # The merged tree's id, then each conflicted path, NUL-terminated.
    names = [n for n in proc.stdout.decode("utf-8", "replace").split("\0")[1:] if n]
    return list(dict.fromkeys(names))


def _base(repo: str, branch: str, recorded: str | None) -> tuple[str, str] | None:
    """(commit, name) of the branch the ticket's work would be merged into: the one it was
    cut from while that exists, else what the checkout is on (a branch, or the commit)."""
    name = branches.base_of(repo, branch, recorded)
    commit = branches.tip(repo, name) if name else None
    if name and commit:
        return commit, name
    head = worktrees.git(repo, "rev-parse", "--verify", "-q", "HEAD", check=False)
    if head.returncode != 0:
        return None
    commit = head.stdout.decode().strip()
    name = worktrees.git(repo, "symbolic-ref", "--short", "-q", "HEAD", check=False)
    return commit, (name.stdout.decode().strip() if name.returncode == 0 else commit[:12])


def read(value: str | None) -> list[dict[str, Any]]:
    """A ticket's stored conflicts; [] for none or anything unreadable."""
    try:
        entries = json.loads(value) if value else []
    except ValueError:
        return []
    return [e for e in entries if isinstance(e, dict)] if isinstance(entries, list) else []


def _entry(ticket: int | None, ref: str, files: list[str]) -> dict[str, Any]:
    return {"ticket": ticket, "ref": ref, "files": files[:FILES_KEPT]}


def check(database: Any, ticket_id: int) -> list[dict[str, Any]] | None:
    """Check the branch of a ticket in review and store what was found on it and on the
    tickets it conflicts with; returns its conflicts, or None when it was not checked."""
    with store.reading(database) as conn:
        row = conn.execute("SELECT status, repo_path, branch, base_branch FROM tickets WHERE id = ?", (ticket_id,)).fetchone()
    if row is None or row["status"] != "in_review" or not row["branch"] or not row["repo_path"]:
        return None
    repo = settings_store.repo_key(row["repo_path"])
    branch = row["branch"]
    if not os.path.isdir(repo) or not worktrees.is_git_repo(repo):
        return None
    with worktrees.repo_lock(repo):
        with store.reading(database) as conn:
            others = [dict(r) for r in conn.execute(
                "SELECT id, repo_path, branch FROM tickets WHERE status = 'in_review' AND branch IS NOT NULL"
                " AND id <> ? ORDER BY id", (ticket_id,))
                if settings_store.repo_key(r["repo_path"]) == repo]
        found: list[dict[str, Any]] = []
        base = _base(repo, branch, row["base_branch"])
        if base is not None:
            files = merge_conflicts(repo, branch, base[0])
            if files:
                found.append(_entry(None, base[1], files))
        pairs: dict[int, list[str] | None] = {}
        for other in others:
            if other["branch"] == branch:
                continue
            pairs[other["id"]] = merge_conflicts(repo, branch, other["branch"])
            if pairs[other["id"]]:
                found.append(_entry(other["id"], other["branch"], pairs[other["id"]]))
        with store.writing(database) as conn:
            cur = conn.execute(
                "UPDATE tickets SET conflicts = ? WHERE id = ? AND status = 'in_review' AND branch = ?",
                (json.dumps(found) if found else None, ticket_id, branch))
            if cur.rowcount == 0:
                return None  # moved on meanwhile: what was found no longer describes it
            for other_id, files in pairs.items():
                if files is None:
                    continue  # git could not tell: what the other ticket holds stays
                current = conn.execute("SELECT conflicts FROM tickets WHERE id = ?", (other_id,)).fetchone()
                if current is None:
                    continue
                entries = [e for e in read(current["conflicts"]) if e.get("ticket") != ticket_id]
                if files:
                    entries.append(_entry(ticket_id, branch, files))
                stored = json.dumps(entries) if entries else None
                if stored != current["conflicts"]:
                    conn.execute("UPDATE tickets SET conflicts = ? WHERE id = ?", (stored, other_id))
    if found:
        log.info("ticket %d conflicts with %s", ticket_id,
                 ", ".join(f"#{e['ticket']}" if e["ticket"] else e["ref"] for e in found))
    return found
