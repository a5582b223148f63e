"""How tickets read: the columns the list and the drawer show, and their JSON shape."""

from __future__ import annotations

import json

from backend.lib.errors import NotFound
from backend.lib.runs import conflicts as run_conflicts

# Fields of a ticket that the list and the drawer show, in this order.
LIST_COLUMNS = (
    "id, title, status, priority, type, repo_path, agent, model, effort, prd_id, branch,"
    " worktree_path, pr_url, cancel_requested_at, pending_run_kind, last_run_kind,"
    " retry_count, created_at, updated_at, done_at, conflicts"
)


def ticket_shape(row, tags: list[str], blocked_by: list[int], current_run: dict | None = None,
                 conflicts: list[dict] | None = None) -> dict:
    return {
        "id": row["id"],
        "title": row["title"],
        "status": row["status"],
        "priority": row["priority"],
        "type": row["type"],
        "repo_path": row["repo_path"],
        "tags": tags,
        "agent": row["agent"],
        "params": _params(row),
        "blocked_by": blocked_by,
        "prd_id": row["prd_id"],
        "pr_url": row["pr_url"],
        "branch": row["branch"],
        "worktree_path": row["worktree_path"],
        "cancel_requested_at": row["cancel_requested_at"],
        "pending_run_kind": row["pending_run_kind"],
        "last_run_kind": row["last_run_kind"],
        "retry_count": row["retry_count"],
        "created_at": row["created_at"],
        "updated_at": row["updated_at"],
        "done_at": row["done_at"],
        # The run in flight (which agent, since when) while the ticket is in progress.
        "current_run": current_run,
        # What its branch does not merge cleanly with, while it waits in review.
        "conflicts": conflicts or [],
    }


def _params(row) -> dict:
    params: dict[str, str] = {}
    if row["model"]:
        params["model"] = row["model"]
    if row["effort"]:
        params["effort"] = row["effort"]
    return params


def shape_rows(conn, rows) -> list[dict]:
    """List shapes for ``rows``, with their tags and unfinished dependencies in two queries."""
    if not rows:
        return []
    ids = json.dumps([row["id"] for row in rows])
    tags: dict[int, list[str]] = {}
    for tag_row in conn.execute(
        "SELECT ticket_id, tag FROM ticket_tags WHERE ticket_id IN (SELECT value FROM json_each(?))"
        " ORDER BY ticket_id, tag",
        (ids,),
    ):
        tags.setdefault(tag_row["ticket_id"], []).append(tag_row["tag"])
    blocked: dict[int, list[int]] = {}
    for dep in conn.execute(
        "SELECT d.ticket_id, d.depends_on FROM dependencies d JOIN tickets t ON t.id = d.depends_on"
        " WHERE d.ticket_id IN (SELECT value FROM json_each(?))"
        " AND t.status NOT IN ('in_review', 'done') ORDER BY d.ticket_id, d.depends_on",
        (ids,),
    ):
        blocked.setdefault(dep["ticket_id"], []).append(dep["depends_on"])
    running: dict[int, dict] = {}
    in_progress = [row["id"] for row in rows if row["status"] == "in_progress"]
    if in_progress:
        for run in conn.execute(
            "SELECT id, ticket_id, agent, started_at FROM runs WHERE status = 'running'"
            " AND ticket_id IN (SELECT value FROM json_each(?)) ORDER BY id",
            (json.dumps(in_progress),),
        ):
            running[run["ticket_id"]] = {"id": run["id"], "agent": run["agent"], "started_at": run["started_at"]}
    conflicts = _conflicts(conn, rows)
    return [ticket_shape(row, tags.get(row["id"], []), blocked.get(row["id"], []), running.get(row["id"]),
                         conflicts.get(row["id"]))
            for row in rows]


def _conflicts(conn, rows) -> dict[int, list[dict]]:
    """The stored conflicts of the tickets in review, less those with a ticket that has
    left review since (merged, sent back, cancelled): its branch is no one's concern now."""
    found = {row["id"]: run_conflicts.read(row["conflicts"]) for row in rows
             if row["status"] == "in_review" and row["conflicts"]}
    named = {e["ticket"] for entries in found.values() for e in entries if isinstance(e.get("ticket"), int)}
    if not named:
        return found
    reviewing = {r[0] for r in conn.execute(
        "SELECT id FROM tickets WHERE status = 'in_review' AND id IN (SELECT value FROM json_each(?))",
        (json.dumps(sorted(named)),))}
    return {tid: [e for e in entries if e.get("ticket") is None or e.get("ticket") in reviewing]
            for tid, entries in found.items()}


def fetch_row(conn, ticket_id: int):
    row = conn.execute("SELECT * FROM tickets WHERE id = ?", (ticket_id,)).fetchone()
    if row is None:
        raise NotFound(f"Ticket #{ticket_id} not found")
    return row

